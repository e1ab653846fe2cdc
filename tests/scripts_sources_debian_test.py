#!/usr/bin/env python3
"""Les listes apt privées de scripts/sources-debian, faites des sources d'une machine.

Fautes visées : sid demandé à l'archive de sécurité (qui ne l'a pas), un dépôt d'un
tiers repris (apt-get update échouerait), une source désactivée ou une ligne deb-src
prise pour une source, le format d'une ligne de sources.list mal lu.
usage : scripts_sources_debian_test.py CHEMIN/DE/sources-debian
"""
import os
import sys
import tempfile
import types
import unittest

CLE = "/usr/share/keyrings/debian-archive-keyring.gpg"

DEBIAN_SOURCES = f"""Types: deb
# un commentaire au milieu
URIs: http://archive.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: {CLE}

Types: deb
URIs: http://archive.example/debian-security
Suites: bookworm-security
Components: main
Signed-By: {CLE}
"""

TIERS_SOURCES = """Types: deb
URIs: https://tiers.example/apt
Suites: bookworm
Components: stable
Signed-By: /etc/apt/keyrings/tiers.asc
"""

ETEINTE_SOURCES = f"""Types: deb
URIs: http://eteinte.example/debian
Suites: bookworm
Components: main
Enabled: no
Signed-By: {CLE}

Types: deb-src
URIs: http://sources-seules.example/debian
Suites: bookworm
Components: main
Signed-By: {CLE}
"""

SOURCES_LIST = f"""# format d'une ligne
deb [arch=amd64 signed-by={CLE}] http://ligne.example/debian bookworm main contrib
deb-src http://ligne-src.example/debian bookworm main
deb http://ligne.example/debian-security bookworm-security main  # sécurité
"""


def charger(chemin):
    """Le script comme un module (il n'a pas de suffixe .py) ; main() n'est pas lancé."""
    module = types.ModuleType("sources_debian")
    module.__file__ = chemin
    with open(chemin, encoding="utf-8") as f:
        exec(compile(f.read(), chemin, "exec"), module.__dict__)
    return module


def strophes(texte):
    """[{champ: valeur}] d'un fichier .sources fait par le script."""
    return [dict(l.split(": ", 1) for l in bloc.splitlines()) for bloc in texte.strip().split("\n\n")]


class ListesPrivees(unittest.TestCase):
    module = None

    def machine(self, fichiers):
        racine = tempfile.mkdtemp()
        os.makedirs(os.path.join(racine, "sources.list.d"))
        for nom, contenu in fichiers.items():
            with open(os.path.join(racine, nom), "w", encoding="utf-8") as f:
                f.write(contenu)
        return racine

    def test_adresses_reprises_selon_la_suite(self):
        cas = [
            # (fichiers de la machine, suite, [(URIs, Suites)] attendus)
            ({"sources.list.d/debian.sources": DEBIAN_SOURCES}, "stable",
             [("http://archive.example/debian", "bookworm bookworm-updates"),
              ("http://archive.example/debian-security", "bookworm-security")]),
            ({"sources.list.d/debian.sources": DEBIAN_SOURCES}, "unstable",
             [("http://archive.example/debian", "sid")]),
            ({"sources.list.d/debian.sources": DEBIAN_SOURCES,
              "sources.list.d/tiers.sources": TIERS_SOURCES}, "unstable",
             [("http://archive.example/debian", "sid")]),
            ({"sources.list.d/debian.sources": DEBIAN_SOURCES,
              "sources.list.d/tiers.sources": TIERS_SOURCES}, "stable",
             [("http://archive.example/debian", "bookworm bookworm-updates"),
              ("http://archive.example/debian-security", "bookworm-security")]),
            ({"sources.list.d/eteinte.sources": ETEINTE_SOURCES, "sources.list": SOURCES_LIST},
             "stable",
             [("http://ligne.example/debian", "bookworm"),
              ("http://ligne.example/debian-security", "bookworm-security")]),
            ({"sources.list": SOURCES_LIST}, "unstable", [("http://ligne.example/debian", "sid")]),
        ]
        for fichiers, suite, attendu in cas:
            with self.subTest(fichiers=sorted(fichiers), suite=suite):
                texte = self.module.liste_privee(suite, self.machine(fichiers))
                lues = strophes(texte)
                self.assertEqual([(s["URIs"], s["Suites"]) for s in lues], attendu)
                for s in lues:
                    self.assertEqual(s["Types"], "deb-src")
                    self.assertEqual(s["Signed-By"], CLE)

    def test_composants_de_la_machine_gardes_en_stable_main_seul_pour_sid(self):
        racine = self.machine({"sources.list": SOURCES_LIST})
        self.assertEqual(strophes(self.module.liste_privee("stable", racine))[0]["Components"],
                         "main contrib")
        self.assertEqual(strophes(self.module.liste_privee("unstable", racine))[0]["Components"],
                         "main")

    def test_sans_source_de_debian_le_script_s_arrete(self):
        racine = self.machine({"sources.list.d/tiers.sources": TIERS_SOURCES})
        with self.assertRaises(SystemExit) as fin:
            self.module.liste_privee("unstable", racine)
        self.assertEqual(fin.exception.code, 1)


if __name__ == "__main__":
    ListesPrivees.module = charger(sys.argv.pop(1))
    unittest.main()
