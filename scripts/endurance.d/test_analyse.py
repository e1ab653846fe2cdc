"""Tests du dépouillement et du traceur de l'essai d'endurance.

python3 -B -m unittest discover -s scripts/endurance.d
"""

import struct
import unittest
import zlib

import analyse
import graphique

# Deux lancements du simulateur : le second reprend sa numérotation à 1, et son
# compte rendu n°2 ne doit pas passer pour celui du n°2 du premier.
SORTIE = [
    (0, 0.0, 'agent "mac" accueilli (protocole 1)'),
    (0, 1.0, "appui n°1 sur date"),
    (0, 1.0, "compte rendu n°1 : pris"),
    (0, 1.1, "compte rendu n°1 : fait — code 0"),
    (0, 2.0, "appui n°2 sur lent"),           # loin de la coupure : exigé, jamais rendu
    (0, 2.0, "compte rendu n°2 : pris"),
    (0, 8.0, "appui n°3 sur notes"),          # dans la marge, rendu quand même
    (0, 8.1, "compte rendu n°3 : pris"),
    (0, 8.2, "compte rendu n°3 : fait"),
    (0, 9.5, "appui n°4 sur lent"),           # dans la marge, perdu avec le lien
    (0, 9.5, "compte rendu n°4 : pris"),
    (1, 10.0, "écran : à l'écoute sur 127.0.0.1:4000"),
    (1, 10.2, "pas d'agent connecté : appui sur date ignoré"),
    (1, 11.0, 'agent "mac" accueilli (protocole 1)'),
    (1, 11.5, "appui n°1 sur echec"),
    (1, 11.6, "compte rendu n°1 : echoue — code 2 : x"),
    (1, 12.0, "appui n°2 sur vrai"),
    (1, 12.1, "compte rendu n°2 : fait — code 0"),
    (1, 13.0, "l'agent a fermé la connexion"),
]
COUPURES = {0: 10.0}


def relever(lignes):
    r = analyse.Releve()
    for n, t, ligne in lignes:
        r.lire(n, t, ligne)
    return r


class Classement(unittest.TestCase):
    def test_appuis_exiges_perdus_et_ignores(self):
        releve = relever(SORTIE)
        b = analyse.classer(releve, COUPURES, marge=3.0)
        self.assertEqual(b.envoyes, 6)
        self.assertEqual(b.ignores, 1)
        self.assertEqual(b.rendus, 4)
        self.assertEqual((b.dans_marge, b.perdus_coupure), (2, 1))
        self.assertEqual(b.exiges, 4)
        self.assertEqual([(a.lancement, a.numero, a.touche, a.pris) for a in b.manquants],
                         [(0, 2, "lent", True)])
        self.assertEqual(releve.accueils(), [0.0, 11.0])
        self.assertEqual(analyse.fins_imprevues(releve),
                         [(1, 13.0, "l'agent a fermé la connexion")])
        self.assertEqual(releve.anomalies, [])

    def test_sans_coupure_prevue_tout_appui_est_exige(self):
        b = analyse.classer(relever(SORTIE), {}, marge=3.0)
        self.assertEqual(b.dans_marge, 0)
        self.assertEqual(sorted((a.lancement, a.numero) for a in b.manquants),
                         [(0, 2), (0, 4)])

    def test_incoherences(self):
        cas = [
            ("rendu sans appui", ["compte rendu n°7 : fait"], "sans appui"),
            ("second final", ["appui n°1 sur vrai", "compte rendu n°1 : fait — code 0",
                              "compte rendu n°1 : echoue — code 1"], "second compte rendu"),
            ("pris après final", ["appui n°1 sur notes", "compte rendu n°1 : fait",
                                  "compte rendu n°1 : pris"], "après le compte rendu final"),
        ]
        for nom, lignes, attendu in cas:
            with self.subTest(nom):
                releve = relever([(0, float(i), l) for i, l in enumerate(lignes)])
                self.assertEqual(len(releve.anomalies), 1, releve.anomalies)
                self.assertIn(attendu, releve.anomalies[0])

    def test_second_final_ne_remplace_pas_le_premier(self):
        releve = relever([(0, 0.0, "appui n°1 sur vrai"),
                          (0, 0.1, "compte rendu n°1 : fait — code 0"),
                          (0, 0.2, "compte rendu n°1 : echoue — code 1")])
        a = releve.lancement(0).appuis[1]
        self.assertEqual((a.issue, a.detail, a.fin), ("fait", "code 0", 0.1))


class Tendances(unittest.TestCase):
    # Relevés toutes les 10 s pendant 600 s ; mise en train jusqu'à 120 s.
    TEMPS = [10.0 * i for i in range(61)]

    def juger(self, valeurs, absolu=512.0, relatif=0.05, fin=600.0):
        return analyse.juger(self.TEMPS, valeurs, 120.0, fin, absolu, relatif)

    def test_table(self):
        base = 5600
        cas = [
            # nom, valeurs, en hausse
            ("plat et bruité", [base + (i * 37 % 5) * 60 for i in range(61)], False),
            ("palier de l'allocateur pendant la mise en train",
             [base + (2000 if i >= 5 else 0) for i in range(61)], False),
            ("petit palier après la mise en train",
             [base + (256 if i >= 30 else 0) for i in range(61)], False),
            ("pic isolé dans le dernier tiers",
             [base + (3000 if i == 55 else 0) for i in range(61)], False),
            # 300 octets par appui à 10 appuis par seconde : à peine au-dessus du seuil.
            ("fuite de 3 Kio par seconde", [base + 30 * i for i in range(61)], True),
            ("baisse", [base + 2000 - 30 * i for i in range(61)], False),
        ]
        for nom, valeurs, hausse in cas:
            with self.subTest(nom):
                t = self.juger(valeurs)
                self.assertTrue(t.jugee)
                self.assertEqual(t.hausse, hausse, (t.premier, t.dernier, t.permis))

    def test_un_fil_perdu_par_coupure(self):
        fils = [4 + (i % 2) + i // 3 for i in range(61)]  # +1 toutes les 30 s
        self.assertTrue(self.juger(fils, absolu=3.0, relatif=0.0).hausse)
        bruit = [4 + (i * 7 % 4) for i in range(61)]
        self.assertFalse(self.juger(bruit, absolu=3.0, relatif=0.0).hausse)

    def test_releves_hors_fenetre(self):
        # Le relevé au repos, après la fin de la charge, ne compte pas.
        valeurs = [10] * 60 + [0]
        t = self.juger(valeurs, absolu=0.0, relatif=0.0, fin=595.0)
        self.assertEqual((t.premier, t.dernier), (10, 10))
        # Trop peu de relevés après la mise en train : pas de jugement.
        self.assertFalse(analyse.juger([0, 10, 20, 30], [1, 2, 3, 4], 0, 30, 0, 0).jugee)

    def test_pente(self):
        self.assertAlmostEqual(analyse.pente_par_minute([0, 60, 120], [1, 3, 5]), 2.0)
        self.assertEqual(analyse.pente_par_minute([5, 5], [1, 9]), 0.0)


class Journal(unittest.TestCase):
    def test_sortes(self):
        sortes = analyse.sortes_de_messages([
            '2024/01/02 03:04:05 appui 12 sur "notes"',
            '2024/01/02 03:04:06 appui 13 sur "a \\" b"',
            "2024/01/02 03:04:07 config relue : 6 touches",
            "ligne brute",
        ])
        self.assertEqual(sortes, {'appui # sur "…"': 2, "config relue : # touches": 1,
                                  "(sans horodatage) ligne brute": 1})


class Trace(unittest.TestCase):
    def test_png_valide(self):
        donnees = graphique.tracer([0, 10, 20], [("fils", [3, 4, 3], 6),
                                                 ("descripteurs", [8, 8, 8], 6)],
                                   10, [15])
        self.assertEqual(donnees[:8], b"\x89PNG\r\n\x1a\n")
        pos, morceaux = 8, {}
        while pos < len(donnees):
            (longueur,) = struct.unpack(">I", donnees[pos:pos + 4])
            genre = donnees[pos + 4:pos + 8]
            corps = donnees[pos + 8:pos + 8 + longueur]
            (crc,) = struct.unpack(">I", donnees[pos + 8 + longueur:pos + 12 + longueur])
            self.assertEqual(crc, zlib.crc32(genre + corps) & 0xFFFFFFFF, genre)
            morceaux[genre] = corps
            pos += 12 + longueur
        largeur, hauteur = struct.unpack(">II", morceaux[b"IHDR"][:8])
        brut = zlib.decompress(morceaux[b"IDAT"])
        self.assertEqual(len(brut), hauteur * (1 + 3 * largeur))
        # Les courbes sont bien dessinées : la couleur de la première série apparaît.
        self.assertIn(bytes(graphique.COULEURS[0]), brut)

    def test_graduations_rondes(self):
        for bas, haut, attendu in [(0, 120, [0, 50, 100]), (5480, 5760, [5500, 5600, 5700]),
                                   (2.4, 4.4, [2.5, 3, 3.5, 4])]:
            with self.subTest((bas, haut)):
                valeurs, _ = graphique.graduations(bas, haut)
                self.assertEqual(valeurs, attendu)


if __name__ == "__main__":
    unittest.main()
