"""Tests du dépouillement et du traceur de l'essai d'endurance.

python3 -B -m unittest discover -s scripts/endurance.d
"""

import struct
import unittest

import analyse
import graphique

# Deux lancements de l'écran : le second reprend sa numérotation à 1, et son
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

    def test_appuis_et_issues_comptes_a_part(self):
        self.assertEqual(analyse.appuis_du_journal([
            '2024/01/02 03:04:05 appui 12 sur "notes"',
            '2024/01/02 03:04:05 appui 12 sur "notes" : fait',
            '2024/01/02 03:04:06 appui 13 sur "a \\" : b"',
            '2024/01/02 03:04:06 appui 13 sur "a \\" : b" : echoue "code 2 : x"',
            "2024/01/02 03:04:07 écran : type \"appui 3 sur\" ignoré",
            'appui 14 sur "sans date"',
        ]), (2, 2))


def _matplotlib_present():
    try:
        import matplotlib  # noqa: F401
        return True
    except ImportError:
        return False


@unittest.skipUnless(_matplotlib_present(),
                     "matplotlib absent : scripts/installer-dependances --endurance")
class Trace(unittest.TestCase):
    TEMPS = [0, 10, 20, 30, 40]

    def test_panneaux_mise_en_train_et_coupures(self):
        series = graphique.series_de({"rss_kio": [5000, 5400, 5410, 5405, 5408],
                                      "fils": [3, 4, 3, 3, 4],
                                      "descripteurs": [8, 8, 9, 8, 8]})
        # Une coupure hors de l'essai n'est pas marquée.
        fig = graphique.figure(self.TEMPS, series, 15, [12, 33, 900])
        axes = fig.get_axes()
        self.assertEqual([a.get_ylabel() for a in axes],
                         ["mémoire résidente (Kio)", "fils", "descripteurs"])
        for ax, (_, valeurs, ecart_min) in zip(axes, series):
            with self.subTest(ax.get_ylabel()):
                courbes = [l for l in ax.get_lines() if list(l.get_xdata()) == self.TEMPS]
                self.assertEqual(len(courbes), 1)
                self.assertEqual(list(courbes[0].get_ydata()), valeurs)
                traits = sorted(l.get_xdata()[0] for l in ax.get_lines() if l not in courbes)
                self.assertEqual(traits, [12, 33])
                ombre = ax.patches[0].get_extents().transformed(ax.transData.inverted())
                self.assertAlmostEqual(ombre.x0, 0, places=6)
                self.assertAlmostEqual(ombre.x1, 15, places=6)
                # Un bruit d'un fil ne remplit pas le panneau : l'axe couvre l'écart minimal.
                bas, haut = ax.get_ylim()
                self.assertGreaterEqual(haut - bas, ecart_min)
                self.assertLessEqual(bas, min(valeurs))
                self.assertGreaterEqual(haut, max(valeurs))
        self.assertEqual(axes[-1].get_xlabel(), "temps (s)")

    def test_png_redessine_depuis_les_csv(self):
        import os
        import tempfile
        with tempfile.TemporaryDirectory() as d:
            mesures, coupures, sortie = (os.path.join(d, n) for n in
                                         ("mesures.csv", "coupures.csv", "m.png"))
            with open(mesures, "w") as f:
                f.write("temps_s,rss_kio,fils,descripteurs\n0.0,5000,3,8\n10.0,5100,4,9\n")
            with open(coupures, "w") as f:
                f.write("temps_s\n5.0\n")
            graphique.main([mesures, coupures, sortie, "--mise-en-train", "3"])
            with open(sortie, "rb") as f:
                donnees = f.read()
        self.assertEqual(donnees[:8], b"\x89PNG\r\n\x1a\n")
        largeur, hauteur = struct.unpack(">II", donnees[16:24])
        self.assertEqual((largeur, hauteur), (900, 790))


if __name__ == "__main__":
    unittest.main()
