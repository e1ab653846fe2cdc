"""Un petit traceur de courbes en PNG, sans bibliothèque extérieure.

Une image RGB tenue en mémoire, des segments, des rectangles et une police bitmap de
5×7 points juste assez fournie pour les axes et les légendes ; le PNG est écrit à la
main avec zlib et struct. Un panneau par mesure, l'un sous l'autre, sur un même axe du
temps : les trois grandeurs n'ont ni la même unité ni le même ordre de grandeur.
"""

import math
import struct
import zlib

_POLICE = {
    "0": ".###. #...# #..## #.#.# ##..# #...# .###.",
    "1": "..#.. .##.. ..#.. ..#.. ..#.. ..#.. .###.",
    "2": ".###. #...# ....# ...#. ..#.. .#... #####",
    "3": "##### ...#. ..#.. ...#. ....# #...# .###.",
    "4": "...#. ..##. .#.#. #..#. ##### ...#. ...#.",
    "5": "##### #.... ####. ....# ....# #...# .###.",
    "6": "..##. .#... #.... ####. #...# #...# .###.",
    "7": "##### ....# ...#. ..#.. .#... .#... .#...",
    "8": ".###. #...# #...# .###. #...# #...# .###.",
    "9": ".###. #...# #...# .#### ....# ...#. .##..",
    "a": "..... ..... .###. ....# .#### #...# .####",
    "b": "#.... #.... #.##. ##..# #...# #...# ####.",
    "c": "..... ..... .###. #.... #.... #...# .###.",
    "d": "....# ....# .##.# #..## #...# #...# .####",
    "e": "..... ..... .###. #...# ##### #.... .###.",
    "f": "..##. .#..# .#... ###.. .#... .#... .#...",
    "g": "..... ..... .#### #...# #...# .#### ....# .###.",
    "h": "#.... #.... #.##. ##..# #...# #...# #...#",
    "i": "..#.. ..... .##.. ..#.. ..#.. ..#.. .###.",
    "j": "...#. ..... ..##. ...#. ...#. ...#. #..#. .##..",
    "k": "#.... #.... #..#. #.#.. ##... #.#.. #..#.",
    "l": ".##.. ..#.. ..#.. ..#.. ..#.. ..#.. .###.",
    "m": "..... ..... ##.#. #.#.# #.#.# #...# #...#",
    "n": "..... ..... #.##. ##..# #...# #...# #...#",
    "o": "..... ..... .###. #...# #...# #...# .###.",
    "p": "..... ..... ####. #...# #...# ####. #.... #....",
    "q": "..... ..... .#### #...# #...# .#### ....# ....#",
    "r": "..... ..... #.##. ##..# #.... #.... #....",
    "s": "..... ..... .###. #.... .###. ....# ####.",
    "t": ".#... .#... ###.. .#... .#... .#..# ..##.",
    "u": "..... ..... #...# #...# #...# #..## .##.#",
    "v": "..... ..... #...# #...# #...# .#.#. ..#..",
    "w": "..... ..... #...# #...# #.#.# #.#.# .#.#.",
    "x": "..... ..... #...# .#.#. ..#.. .#.#. #...#",
    "y": "..... ..... #...# #...# #...# .#### ....# .###.",
    "z": "..... ..... ##### ...#. ..#.. .#... #####",
    "é": "...#. ..#.. .###. #...# ##### #.... .###.",
    "(": "...#. ..#.. .#... .#... .#... ..#.. ...#.",
    ")": ".#... ..#.. ...#. ...#. ...#. ..#.. .#...",
    ".": "..... ..... ..... ..... ..... .##.. .##..",
    ",": "..... ..... ..... ..... ..... .##.. .##.. .#...",
    "-": "..... ..... ..... ##### ..... ..... .....",
    ":": "..... .##.. .##.. ..... .##.. .##.. .....",
    "/": "....# ...#. ...#. ..#.. .#... .#... #....",
    "%": "##..# ##.#. ...#. ..#.. .#... .#.## #..##",
    "+": "..... ..#.. ..#.. ##### ..#.. ..#.. .....",
    "'": "..#.. ..#.. ..... ..... ..... ..... .....",
    " ": "..... ..... ..... ..... ..... ..... .....",
}
# Sept rangées de cinq points par glyphe, séparées par des espaces pour rester
# lisibles ; une huitième, vide sauf pour les jambages de g, j, p, q, y et de la virgule.
_POLICE = {c: (g.replace(" ", "") + ".....")[:40] for c, g in _POLICE.items()}

BLANC = (255, 255, 255)
NOIR = (0, 0, 0)
GRIS_CLAIR = (232, 232, 232)
GRIS = (150, 150, 150)
ROUGE = (200, 40, 40)
COULEURS = [(31, 100, 180), (30, 140, 60), (220, 120, 20)]


class Image:
    def __init__(self, largeur, hauteur, fond=BLANC):
        self.largeur, self.hauteur = largeur, hauteur
        self.pixels = bytearray(bytes(fond) * (largeur * hauteur))

    def point(self, x, y, couleur):
        if 0 <= x < self.largeur and 0 <= y < self.hauteur:
            i = 3 * (y * self.largeur + x)
            self.pixels[i:i + 3] = bytes(couleur)

    def rectangle(self, x0, y0, x1, y1, couleur):
        x0, x1 = max(0, min(x0, x1)), min(self.largeur - 1, max(x0, x1))
        y0, y1 = max(0, min(y0, y1)), min(self.hauteur - 1, max(y0, y1))
        ligne = bytes(couleur) * (x1 - x0 + 1)
        for y in range(y0, y1 + 1):
            i = 3 * (y * self.largeur + x0)
            self.pixels[i:i + len(ligne)] = ligne

    def segment(self, x0, y0, x1, y1, couleur, epaisseur=1):
        # Bresenham ; l'épaisseur s'obtient en doublant le tracé vers le bas et la droite.
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        while True:
            for ex in range(epaisseur):
                for ey in range(epaisseur):
                    self.point(x0 + ex, y0 + ey, couleur)
            if x0 == x1 and y0 == y1:
                return
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += sx
            if e2 <= dx:
                err += dx
                y0 += sy

    def texte(self, x, y, texte, couleur=NOIR, echelle=2):
        for c in texte:
            glyphe = _POLICE.get(c, _POLICE[" "])
            for i, p in enumerate(glyphe):
                if p == "#":
                    gx, gy = x + (i % 5) * echelle, y + (i // 5) * echelle
                    self.rectangle(gx, gy, gx + echelle - 1, gy + echelle - 1, couleur)
            x += 6 * echelle

    def png(self):
        def morceau(genre, donnees):
            corps = genre + donnees
            return (struct.pack(">I", len(donnees)) + corps
                    + struct.pack(">I", zlib.crc32(corps) & 0xFFFFFFFF))
        rangee = 3 * self.largeur
        brut = b"".join(b"\x00" + bytes(self.pixels[y * rangee:(y + 1) * rangee])
                        for y in range(self.hauteur))
        entete = struct.pack(">IIBBBBB", self.largeur, self.hauteur, 8, 2, 0, 0, 0)
        return (b"\x89PNG\r\n\x1a\n" + morceau(b"IHDR", entete)
                + morceau(b"IDAT", zlib.compress(brut, 9)) + morceau(b"IEND", b""))


def largeur_texte(texte, echelle=2):
    return 6 * echelle * len(texte) - echelle


def graduations(bas, haut, nombre=4):
    """Des valeurs rondes (1, 2 ou 5 fois une puissance de dix) couvrant [bas, haut]."""
    brut = (haut - bas) / nombre
    puissance = 10 ** math.floor(math.log10(brut))
    # Les écarts d'arrondi (4,4 − 2,4 ne fait pas tout à fait 2) ne doivent pas faire
    # sauter au pas suivant, ni laisser tomber la dernière graduation.
    pas = next(k * puissance for k in (1, 2, 5, 10) if k * puissance >= brut * (1 - 1e-9))
    premier = math.ceil(bas / pas - 1e-9)
    valeurs = []
    i = premier
    while i * pas <= haut + pas * 1e-9:
        valeurs.append(round(i * pas, 9))
        i += 1
    return valeurs, pas


def _etiquette(v, pas):
    return str(int(round(v))) if pas >= 1 else f"{v:.1f}"


def tracer(temps, series, mise_en_train, coupures, largeur=900, hauteur_panneau=190):
    """Rend le PNG de `series` : une liste de (titre, valeurs, écart vertical minimal).

    L'écart minimal empêche un panneau de faire d'un bruit d'un fil ou de quelques kio
    une falaise : l'axe vertical couvre au moins cet écart autour des valeurs.
    """
    marge_g, marge_d, marge_h, entre = 90, 20, 34, 26
    bas_legende = 70
    hauteur = marge_h + len(series) * (hauteur_panneau + entre) + bas_legende
    img = Image(largeur, hauteur)
    t_max = max(temps[-1] if temps else 1, mise_en_train, 1)
    gx0, gx1 = marge_g, largeur - marge_d

    def x_de(t):
        return gx0 + round((gx1 - gx0) * t / t_max)

    img.texte(gx0, 8, "tavexo : mesures de l'agent pendant l'essai d'endurance")
    for k, (titre, valeurs, ecart_min) in enumerate(series):
        y0 = marge_h + k * (hauteur_panneau + entre) + 16
        y1 = y0 + hauteur_panneau - 16
        bas, haut = (min(valeurs), max(valeurs)) if valeurs else (0, 1)
        if haut - bas < ecart_min:
            milieu = (haut + bas) / 2
            bas, haut = milieu - ecart_min / 2, milieu + ecart_min / 2
        bas = max(0, bas - 0.05 * (haut - bas))
        haut = haut + 0.05 * (haut - bas)
        graduees, pas = graduations(bas, haut)
        bas, haut = min(bas, graduees[0]), max(haut, graduees[-1])

        def y_de(v):
            return y1 - round((y1 - y0) * (v - bas) / (haut - bas))

        img.rectangle(gx0, y0, x_de(mise_en_train), y1, GRIS_CLAIR)
        for v in graduees:
            y = y_de(v)
            img.segment(gx0, y, gx1, y, (215, 215, 215))
            etiquette = _etiquette(v, pas)
            img.texte(gx0 - 8 - largeur_texte(etiquette), y - 7, etiquette)
        for c in coupures:
            if 0 <= c <= t_max:
                img.segment(x_de(c), y0, x_de(c), y1, ROUGE)
        img.segment(gx0, y0, gx0, y1, NOIR)
        img.segment(gx0, y1, gx1, y1, NOIR)
        couleur = COULEURS[k % len(COULEURS)]
        points = [(x_de(t), y_de(v)) for t, v in zip(temps, valeurs)]
        for (xa, ya), (xb, yb) in zip(points, points[1:]):
            img.segment(xa, ya, xb, yb, couleur, epaisseur=2)
        for x, y in points:
            img.rectangle(x - 2, y - 2, x + 2, y + 2, couleur)
        img.texte(gx0 + 8, y0 - 16, titre, couleur)

    # Axe du temps, commun aux panneaux, sous le dernier.
    y_axe = marge_h + len(series) * (hauteur_panneau + entre) - entre
    graduees, pas = graduations(0, t_max, nombre=8)
    for t in graduees:
        if t > t_max:
            continue
        x = x_de(t)
        img.segment(x, y_axe, x, y_axe + 5, NOIR)
        etiquette = _etiquette(t, pas)
        img.texte(x - largeur_texte(etiquette) // 2, y_axe + 9, etiquette)
    img.texte(gx1 - largeur_texte("temps (s)"), y_axe + 30, "temps (s)")
    y_leg = y_axe + 30
    img.rectangle(gx0, y_leg, gx0 + 24, y_leg + 13, GRIS_CLAIR)
    img.texte(gx0 + 32, y_leg, "mise en train")
    x_leg = gx0 + 32 + largeur_texte("mise en train") + 30
    img.segment(x_leg, y_leg - 1, x_leg, y_leg + 14, ROUGE, epaisseur=2)
    img.texte(x_leg + 12, y_leg, "coupure du lien", ROUGE)
    return img.png()
