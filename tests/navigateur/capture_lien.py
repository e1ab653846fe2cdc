#!/usr/bin/env python3
"""Ce qu'une personne branchée sur le même Wi-Fi voit passer : une capture du lien, et
ce qu'elle en tire, connexion TCP par connexion.

  capture_lien.py capturer FICHIER.pcap [--ports PRÉFIXE] [--duree-max S] [--taille-max O]
      Lance une capture (AF_PACKET, tout protocole) sur les ports du pont de l'espace
      courant, et écrit chaque trame dans FICHIER.pcap (format pcap classique, lisible par
      tcpdump et wireshark). Dit « capture : prête » une fois à l'écoute ; s'arrête sur
      SIGTERM ou SIGINT après avoir vidé ce qui attend encore dans sa file, ou à la
      première borne atteinte (durée, taille), qu'elle dit.
  capture_lien.py reassembler FICHIER.pcap
      Écrit en JSON, par connexion, les octets de chaque sens remis dans l'ordre.

Une trame traverse le pont en entrant par un port et en sortant par un autre : seule
l'entrée est gardée (une sortie la répéterait). Le pont n'a pas d'adresse : la capture
est invisible des machines qu'elle écoute.
"""
import base64
import json
import os
import select
import signal
import socket
import struct
import sys
import time

ETH_P_ALL = 0x0003
PACKET_OUTGOING = 4
LINKTYPE_ETHERNET = 1
# Une trame de veth peut porter un segment TCP non découpé (jusqu'à 64 Kio d'un coup).
TRAME_MAX = 262144


def capturer(chemin, prefixe, duree_max, taille_max):
    prise = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    prise.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8 << 20)
    prise.setblocking(False)
    arret = []
    for s in (signal.SIGTERM, signal.SIGINT):
        signal.signal(s, lambda *_: arret.append(True))
    fin = time.monotonic() + duree_max
    ecrites = 0
    taille = 24
    borne = ""
    with open(chemin, "wb") as sortie:
        sortie.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, TRAME_MAX, LINKTYPE_ETHERNET))
        sortie.flush()
        print("capture : prête", flush=True)
        while True:
            # Sur un arrêt demandé, ce qui est déjà dans la file est encore lu : une trame
            # entrée par un port avant l'arrêt est dans la capture.
            if not arret:
                if time.monotonic() >= fin:
                    borne = "durée de %d s atteinte" % duree_max
                    break
                select.select([prise], [], [], 0.1)
            try:
                trame, adresse = prise.recvfrom(TRAME_MAX)
            except BlockingIOError:
                if arret:
                    break
                continue
            interface, _, sorte = adresse[0], adresse[1], adresse[2]
            if not interface.startswith(prefixe) or sorte == PACKET_OUTGOING:
                continue
            if taille + 16 + len(trame) > taille_max:
                borne = "taille de %d octets atteinte" % taille_max
                break
            t = time.time()
            sortie.write(struct.pack("<IIII", int(t), int((t % 1) * 1e6), len(trame), len(trame)))
            sortie.write(trame)
            sortie.flush()
            taille += 16 + len(trame)
            ecrites += 1
    prise.close()
    print("capture : %d trames%s" % (ecrites, " ; arrêtée : " + borne if borne else ""), flush=True)
    return 1 if borne else 0


def lire_pcap(chemin):
    """Les trames Ethernet du fichier, dans l'ordre."""
    with open(chemin, "rb") as f:
        donnees = f.read()
    if len(donnees) < 24 or struct.unpack("<I", donnees[:4])[0] != 0xA1B2C3D4:
        raise ValueError(chemin + " n'est pas une capture pcap de ce programme")
    i = 24
    while i + 16 <= len(donnees):
        _, _, incluse, _ = struct.unpack("<IIII", donnees[i:i + 16])
        i += 16
        if i + incluse > len(donnees):
            break  # la dernière trame, coupée par un arrêt brutal
        yield donnees[i:i + incluse]
        i += incluse


def segments_tcp(trames):
    """(source, destination, seq, drapeaux, données) de chaque segment TCP sur IPv4."""
    for t in trames:
        if len(t) < 14 + 20 or struct.unpack("!H", t[12:14])[0] != 0x0800:
            continue
        ip = t[14:]
        ihl = (ip[0] & 0x0F) * 4
        longueur = struct.unpack("!H", ip[2:4])[0]
        # Une trame qui porte un segment non découpé annonce 0 ou moins que ce qu'elle a.
        if longueur < ihl or longueur > len(ip):
            longueur = len(ip)
        if ip[9] != 6 or len(ip) < ihl + 20:
            continue
        tcp = ip[ihl:longueur]
        src = socket.inet_ntoa(ip[12:16]) + ":" + str(struct.unpack("!H", tcp[0:2])[0])
        dst = socket.inet_ntoa(ip[16:20]) + ":" + str(struct.unpack("!H", tcp[2:4])[0])
        seq = struct.unpack("!I", tcp[4:8])[0]
        decalage = (tcp[12] >> 4) * 4
        yield src, dst, seq, tcp[13], bytes(tcp[decalage:])


SYN, ACK = 0x02, 0x10


class Sens:
    """Un sens d'une connexion : ses segments, remis dans l'ordre des numéros."""

    def __init__(self):
        self.initial = None  # le numéro du SYN ; sans SYN vu, le plus petit vu
        self.segments = []

    def ajouter(self, seq, drapeaux, donnees):
        if drapeaux & SYN:
            self.initial = (seq + 1) & 0xFFFFFFFF
        if donnees:
            self.segments.append((seq, donnees))

    def octets(self):
        """Les octets du sens, et le nombre de trous (octets jamais vus)."""
        if not self.segments:
            return b"", 0
        base = self.initial
        if base is None:
            base = min(s for s, _ in self.segments)
        rang = sorted(((s - base) & 0xFFFFFFFF, d) for s, d in self.segments)
        sortie = bytearray()
        trous = 0
        for debut, d in rang:
            fin = debut + len(d)
            if fin <= len(sortie):
                continue  # une retransmission de ce qu'on a déjà
            if debut > len(sortie):
                trous += debut - len(sortie)
                sortie.extend(b"\0" * (debut - len(sortie)))
            sortie.extend(d[len(sortie) - debut:])
        return bytes(sortie), trous


def connexions(chemin):
    """Chaque connexion TCP de la capture, dans l'ordre de son premier segment : client
    (celui qui a envoyé le SYN, sinon le premier à parler), serveur, et les octets de
    chaque sens."""
    vues = {}
    ordre = []
    for src, dst, seq, drapeaux, donnees in segments_tcp(lire_pcap(chemin)):
        cle = frozenset((src, dst))
        if cle not in vues:
            client, serveur = (dst, src) if drapeaux & SYN and drapeaux & ACK else (src, dst)
            vues[cle] = {"client": client, "serveur": serveur, client: Sens(), serveur: Sens()}
            ordre.append(cle)
        vues[cle][src].ajouter(seq, drapeaux, donnees)
    resultat = []
    for cle in ordre:
        v = vues[cle]
        aller, trous_aller = v[v["client"]].octets()
        retour, trous_retour = v[v["serveur"]].octets()
        resultat.append({"client": v["client"], "serveur": v["serveur"], "aller": aller,
                         "retour": retour, "trous": trous_aller + trous_retour})
    return resultat


def lire_options(arguments, options):
    """`options` (nom -> valeur par défaut) complétées des « --nom valeur » d'`arguments` ;
    None, l'erreur dite, sur une option inconnue."""
    options = dict(options)
    while len(arguments) >= 2 and arguments[0] in options:
        options[arguments[0]] = arguments[1]
        arguments = arguments[2:]
    if arguments:
        print("option inconnue : " + arguments[0], file=sys.stderr)
        return None
    return options


def principal(arguments):
    if len(arguments) >= 2 and arguments[0] == "capturer":
        options = lire_options(arguments[2:], {"--ports": "p-", "--duree-max": "300",
                                               "--taille-max": str(64 << 20)})
        if options is None:
            return 2
        return capturer(arguments[1], options["--ports"], float(options["--duree-max"]),
                        int(options["--taille-max"]))
    if len(arguments) == 2 and arguments[0] == "reassembler":
        sortie = []
        for c in connexions(arguments[1]):
            c = dict(c)
            c["aller"] = base64.b64encode(c["aller"]).decode()
            c["retour"] = base64.b64encode(c["retour"]).decode()
            sortie.append(c)
        json.dump(sortie, sys.stdout, indent=1)
        print()
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(principal(sys.argv[1:]))
