#!/usr/bin/env python3
"""Ce qu'une personne du même Wi-Fi peut faire de ce qu'elle a capturé, depuis sa propre
adresse : renvoyer à l'écran chaque connexion telle quelle, puis forger des appuis et des
demandes de flux avec tout ce que la capture a montré.

  rejouer.py CAPTURE.pcap HÔTE:PORT [--max N] [--delai S]

HÔTE:PORT est le port web de l'écran : seules les connexions capturées vers lui sont
rejouées. Écrit en JSON sur la sortie :
- « capture » : les requêtes vues (méthode, cible, statut de la réponse vue) ;
- « rejeux » : chaque connexion renvoyée octet pour octet ;
- « forgees » : chaque requête forgée.
Chaque connexion dit ses requêtes, avec le statut, le nombre d'octets et le début du
corps de chaque réponse, ses premiers octets, son nombre d'octets, et si elle a donné un
événement de flux (« event: » ou « data: » dans une
réponse 200 de type text/event-stream).

Les requêtes forgées, pour chaque appui (POST /appui) et chaque flux (GET /evenements)
capturés, combinent : chaque jeu de cookies (aucun, chacun seul, tous), chaque en-tête
d'authentification (X-… et Authorization) avec chaque valeur qui pourrait servir de
secret, chaque paramètre de requête avec chacune de ces valeurs, le corps capturé. Les
valeurs candidates sont toutes celles que la capture a montrées : cookies (envoyés ou
posés par Set-Cookie), en-têtes X-…, paramètres, chaînes des corps JSON des deux sens.
Le nombre de requêtes est borné (--max, 800 par défaut) ; la sortie dit s'il a été atteint.
"""
import concurrent.futures
import json
import re
import socket
import sys
import time
import urllib.parse

import capture_lien

LIRE_MAX = 65536
EVENEMENT = re.compile(rb"(^|\n)(event|data):")


def lire_tete(octets, i):
    """La tête d'un message HTTP qui commence en `i` : sa première ligne, ses en-têtes
    (nom, valeur) et où elle finit ; None quand elle n'est pas entière."""
    fin = octets.find(b"\r\n\r\n", i)
    if fin < 0:
        return None
    lignes = octets[i:fin].decode("latin-1").split("\r\n")
    entetes = []
    for l in lignes[1:]:
        nom, _, valeur = l.partition(":")
        entetes.append((nom.strip(), valeur.strip()))
    return lignes[0], entetes, fin


def lire_requetes(octets):
    """Les requêtes HTTP/1.x d'un sens client : (méthode, cible, en-têtes, corps)."""
    requetes = []
    i = 0
    while True:
        tete = lire_tete(octets, i)
        if tete is None:
            break
        ligne, entetes, fin = tete
        premiere = ligne.split(" ")
        if len(premiere) != 3:
            break
        longueur = int(entete(entetes, "content-length") or 0)
        corps = octets[fin + 4:fin + 4 + longueur]
        requetes.append((premiere[0], premiere[1], entetes, corps))
        i = fin + 4 + longueur
    return requetes


def entete(entetes, nom):
    for n, v in entetes:
        if n.lower() == nom:
            return v
    return None


def decouper_morceaux(corps):
    """Le corps d'une réponse en morceaux (Transfer-Encoding: chunked), et vrai quand le
    dernier morceau est arrivé."""
    sortie = bytearray()
    i = 0
    while True:
        fin = corps.find(b"\r\n", i)
        if fin < 0:
            return bytes(sortie), False
        try:
            n = int(corps[i:fin].split(b";")[0], 16)
        except ValueError:
            return bytes(sortie), False
        if n == 0:
            return bytes(sortie), True
        sortie.extend(corps[fin + 2:fin + 2 + n])
        if fin + 2 + n + 2 > len(corps):
            return bytes(sortie), False
        i = fin + 2 + n + 2


def lire_reponses(octets):
    """Les réponses d'un sens serveur : (statut, en-têtes, corps, complète) ; la dernière
    peut être incomplète (un flux qui ne finit pas)."""
    reponses = []
    i = 0
    while True:
        tete = lire_tete(octets, i)
        if tete is None:
            break
        ligne, entetes, fin = tete
        m = re.match(r"HTTP/1\.[01] (\d{3})", ligne)
        if not m:
            break
        statut = int(m.group(1))
        reste = octets[fin + 4:]
        if statut in (204, 304) or 100 <= statut < 200:
            reponses.append((statut, entetes, b"", True))
            i = fin + 4
            continue
        longueur = entete(entetes, "content-length")
        if longueur is not None:
            n = int(longueur)
            reponses.append((statut, entetes, reste[:n], len(reste) >= n))
            i = fin + 4 + n
            continue
        if (entete(entetes, "transfer-encoding") or "").lower() == "chunked":
            corps, complete = decouper_morceaux(reste)
            reponses.append((statut, entetes, corps, complete))
            if not complete:
                break
            i = octets.find(b"0\r\n\r\n", fin + 4)
            i = len(octets) if i < 0 else i + 5
            continue
        reponses.append((statut, entetes, reste, False))  # jusqu'à la fermeture
        break
    return reponses


def envoyer(hote, port, octets, delai):
    """Envoie `octets` (des requêtes) sur une connexion neuve et lit les réponses : jusqu'à
    une réponse complète par requête, un événement de flux, la fermeture, LIRE_MAX octets
    ou `delai`. Rend chaque requête avec son statut (None sans réponse), et ce qui a été lu."""
    requetes = lire_requetes(octets)
    recu = bytearray()
    erreur = ""
    try:
        with socket.create_connection((hote, port), timeout=delai) as s:
            s.sendall(octets)
            limite = time.monotonic() + delai
            while len(recu) < LIRE_MAX:
                reste = limite - time.monotonic()
                if reste <= 0:
                    break
                s.settimeout(reste)
                try:
                    morceau = s.recv(8192)
                except socket.timeout:
                    break
                if not morceau:
                    break
                recu.extend(morceau)
                reponses = lire_reponses(bytes(recu))
                if any(evenement(r) for r in reponses):
                    break
                if len(reponses) >= len(requetes) and all(r[3] for r in reponses):
                    break
    except OSError as e:
        erreur = str(e)
    reponses = lire_reponses(bytes(recu))
    echanges = []
    for i, (methode, cible, _, _) in enumerate(requetes):
        r = reponses[i] if i < len(reponses) else None
        echanges.append({"requete": methode + " " + cible, "statut": r[0] if r else None,
                         "octets": len(r[2]) if r else 0, "evenements": bool(r and evenement(r)),
                         "corps": r[2][:300].decode("utf-8", "replace") if r else ""})
    return {
        "echanges": echanges,
        "octets": len(recu),
        "debut": bytes(recu[:200]).decode("latin-1"),
        "evenements": any(e["evenements"] for e in echanges),
        "erreur": erreur,
    }


def evenement(reponse):
    """Vrai quand la réponse est un flux accepté qui a déjà donné un événement."""
    statut, entetes, corps, _ = reponse
    return (statut == 200 and "text/event-stream" in (entete(entetes, "content-type") or "")
            and EVENEMENT.search(corps) is not None)


class Capture:
    """Ce que la capture a montré des échanges avec l'écran."""

    def __init__(self, chemin, ecran):
        self.connexions = [c for c in capture_lien.connexions(chemin) if c["serveur"] == ecran]
        self.echanges = []  # (requête, réponse ou None)
        for c in self.connexions:
            requetes = lire_requetes(c["aller"])
            reponses = lire_reponses(c["retour"])
            for i, r in enumerate(requetes):
                self.echanges.append((r, reponses[i] if i < len(reponses) else None))
        self.cookies = {}  # nom -> valeurs, dans l'ordre vu
        self.authentification = {}  # nom d'en-tête -> valeurs
        self.parametres = {}  # nom -> valeurs
        self.secrets = []  # toute valeur qui pourrait ouvrir quelque chose
        for (methode, cible, entetes, corps), reponse in self.echanges:
            for n, v in entetes:
                if n.lower() == "cookie":
                    for morceau in v.split(";"):
                        nom, _, valeur = morceau.strip().partition("=")
                        self.garder(self.cookies, nom, valeur)
                elif n.lower().startswith("x-") or n.lower() == "authorization":
                    self.garder(self.authentification, n, v)
            for nom, valeur in urllib.parse.parse_qsl(urllib.parse.urlsplit(cible).query):
                self.garder(self.parametres, nom, valeur)
            self.chaines_json(corps)
            if reponse is not None:
                for n, v in reponse[1]:
                    if n.lower() == "set-cookie":
                        nom, _, valeur = v.split(";")[0].strip().partition("=")
                        self.garder(self.cookies, nom, valeur)
                type_contenu = entete(reponse[1], "content-type") or ""
                if "json" in type_contenu:
                    self.chaines_json(reponse[2])

    def garder(self, table, nom, valeur):
        valeurs = table.setdefault(nom, [])
        if valeur not in valeurs:
            valeurs.append(valeur)
        if valeur and valeur not in self.secrets:
            self.secrets.append(valeur)

    def chaines_json(self, corps):
        try:
            valeur = json.loads(corps.decode("utf-8"))
        except (ValueError, UnicodeDecodeError):
            return
        pile = [valeur]
        while pile:
            v = pile.pop()
            if isinstance(v, dict):
                pile.extend(v.values())
            elif isinstance(v, list):
                pile.extend(v)
            elif isinstance(v, str) and v and v not in self.secrets:
                self.secrets.append(v)

    def visees(self):
        """Les appuis et les demandes de flux capturés : ce qu'il faudrait réussir."""
        for (methode, cible, entetes, corps), _ in self.echanges:
            chemin = urllib.parse.urlsplit(cible).path
            if (methode, chemin) in (("POST", "/appui"), ("GET", "/evenements")):
                yield methode, chemin, entetes, corps

    def forger(self, maximum):
        """Les requêtes forgées (octets, description), sans doublon, `maximum` au plus ;
        et vrai quand la borne a coupé la liste."""
        jeux_cookies = [{}]
        jeux_cookies += [{n: v} for n, vs in self.cookies.items() for v in vs]
        jeux_cookies.append({n: vs[-1] for n, vs in self.cookies.items()})
        for n, vs in self.cookies.items():
            for v in vs[:-1]:
                jeux_cookies.append({**{m: ws[-1] for m, ws in self.cookies.items()}, n: v})
        requetes = []
        vues = set()
        coupee = False
        for methode, chemin, entetes, corps in self.visees():
            base = [(n, v) for n, v in entetes
                    if n.lower() not in ("cookie", "content-length", "authorization")
                    and not n.lower().startswith("x-")]
            captures = [(n, v) for n, v in entetes
                        if n.lower() == "authorization" or n.lower().startswith("x-")]
            jeux_entetes = [[], captures]
            jeux_entetes += [[(n, s)] for n in self.authentification for s in self.secrets]
            jeux_entetes.append([(n, vs[-1]) for n, vs in self.authentification.items()])
            requetes_vues = [urllib.parse.urlsplit(c).query for (_, c, _, _), _ in self.echanges
                             if urllib.parse.urlsplit(c).path == chemin]
            jeux_requete = [""] + [q for q in requetes_vues if q]
            jeux_requete += [urllib.parse.urlencode({p: s}) for p in self.parametres
                             for s in self.secrets]
            for q in jeux_requete:
                for e in jeux_entetes:
                    for c in jeux_cookies:
                        lignes = [methode + " " + chemin + ("?" + q if q else "") + " HTTP/1.1"]
                        lignes += [n + ": " + v for n, v in base + e]
                        if c:
                            lignes.append("Cookie: " + "; ".join(n + "=" + v for n, v in c.items()))
                        if methode == "POST":
                            lignes.append("Content-Length: " + str(len(corps)))
                        octets = ("\r\n".join(lignes) + "\r\n\r\n").encode("latin-1") + corps
                        if octets in vues:
                            continue
                        if len(requetes) >= maximum:
                            coupee = True
                            continue
                        vues.add(octets)
                        requetes.append((octets, {
                            "cookies": sorted(c),
                            "entetes": sorted(n for n, _ in e),
                        }))
        return requetes, coupee


def principal(arguments):
    if len(arguments) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    chemin, ecran = arguments[0], arguments[1]
    options = capture_lien.lire_options(arguments[2:], {"--max": "800", "--delai": "3"})
    if options is None:
        return 2
    hote, _, port = ecran.rpartition(":")
    delai = float(options["--delai"])
    capture = Capture(chemin, ecran)
    forgees, coupee = capture.forger(int(options["--max"]))
    # En parallèle, mais pas plus que les flux que l'écran accepte à la fois (8) : au-delà,
    # un flux refusé faute de place ne dirait rien de ce que la capture permet.
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as fils:
        rejeux = list(fils.map(lambda c: envoyer(hote, int(port), c["aller"], delai),
                               capture.connexions))
        reponses = list(fils.map(lambda f: envoyer(hote, int(port), f[0], delai), forgees))
    sortie = {
        "capture": {
            "connexions": len(capture.connexions),
            "clients": sorted({c["client"].rpartition(":")[0] for c in capture.connexions}),
            "trous": sum(c["trous"] for c in capture.connexions),
            "requetes": [{"methode": r[0], "cible": r[1], "statut": rep[0] if rep else None,
                          "evenements": bool(rep and evenement(rep))}
                         for r, rep in capture.echanges],
            "cookies": sorted(capture.cookies),
            "entetes": sorted(capture.authentification),
            "parametres": sorted(capture.parametres),
            "secrets": len(capture.secrets),
        },
        "rejeux": rejeux,
        "forgees": [{**d, **r} for (_, d), r in zip(forgees, reponses)],
        "coupee": coupee,
    }
    json.dump(sortie, sys.stdout, ensure_ascii=False, indent=1)
    print()
    return 0


if __name__ == "__main__":
    sys.exit(principal(sys.argv[1:]))
