#!/usr/bin/env python3
"""Ce que l'essai de la capture du lien tire d'une capture, sur des trames écrites ici.

Fautes visées : une retransmission comptée deux fois (une requête rejouée en double, ou
coupée en son milieu), des segments pris dans l'ordre d'arrivée plutôt que des numéros,
un numéro qui repasse par zéro, le client pris pour le serveur ; une réponse de flux en
morceaux jamais finie prise pour complète ou son événement manqué ; un secret vu dans une
seule réponse jamais essayé dans une requête forgée (le rejeu prouverait moins qu'il ne
dit).
"""
import os
import socket
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import capture_lien  # noqa: E402
import rejouer  # noqa: E402

CLIENT = ("192.0.2.2", 40000)
SERVEUR = ("192.0.2.1", 8080)
SYN, ACK = 0x02, 0x10


def trame(src, dst, seq, drapeaux, donnees=b""):
    tcp = struct.pack("!HHIIBBHHH", src[1], dst[1], seq, 0, 5 << 4, drapeaux, 65535, 0, 0) + donnees
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 0, 0, 64, 6, 0,
                     socket.inet_aton(src[0]), socket.inet_aton(dst[0])) + tcp
    return b"\x02" * 6 + b"\x04" * 6 + b"\x08\x00" + ip


def ecrire_pcap(chemin, trames):
    with open(chemin, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 262144, 1))
        for t in trames:
            f.write(struct.pack("<IIII", 0, 0, len(t), len(t)) + t)


class Fichier(unittest.TestCase):
    def setUp(self):
        self.dossier = tempfile.TemporaryDirectory()
        self.chemin = os.path.join(self.dossier.name, "lien.pcap")

    def tearDown(self):
        self.dossier.cleanup()

    def connexions(self, trames):
        ecrire_pcap(self.chemin, trames)
        return capture_lien.connexions(self.chemin)


class Reassemblage(Fichier):
    def test_chaque_sens_remis_dans_l_ordre_des_numeros(self):
        c, s = CLIENT, SERVEUR
        isn = 0xFFFFFFF0  # les numéros repassent par zéro au milieu du message
        poignee = [trame(c, s, isn - 1, SYN), trame(s, c, 999, SYN | ACK)]
        cas = [
            ("dans l'ordre",
             [trame(c, s, isn, ACK, b"GET / HT"), trame(c, s, isn + 8, ACK, b"TP/1.1\r\n")],
             b"GET / HTTP/1.1\r\n", 0),
            ("dans le désordre",
             [trame(c, s, isn + 8, ACK, b"TP/1.1\r\n"), trame(c, s, isn, ACK, b"GET / HT")],
             b"GET / HTTP/1.1\r\n", 0),
            ("une retransmission, gardée une fois",
             [trame(c, s, isn, ACK, b"GET / HT"), trame(c, s, isn, ACK, b"GET / HT"),
              trame(c, s, isn + 8, ACK, b"TP/1.1\r\n")],
             b"GET / HTTP/1.1\r\n", 0),
            ("une retransmission qui recouvre et prolonge",
             [trame(c, s, isn, ACK, b"GET / HT"), trame(c, s, isn + 4, ACK, b"/ HTTP/1.1\r\n")],
             b"GET / HTTP/1.1\r\n", 0),
            ("un segment jamais vu : un trou de sa longueur",
             [trame(c, s, isn, ACK, b"GET / HT"), trame(c, s, isn + 12, ACK, b"1.1\r\n")],
             b"GET / HT\0\0\0\0" + b"1.1\r\n", 4),
        ]
        for nom, segments, attendu, trous in cas:
            with self.subTest(nom):
                [connexion] = self.connexions(poignee + segments + [trame(s, c, 1000, ACK, b"HTTP/1.1 200")])
                self.assertEqual(connexion["client"], "192.0.2.2:40000")
                self.assertEqual(connexion["serveur"], "192.0.2.1:8080")
                self.assertEqual(connexion["aller"], attendu)
                self.assertEqual(connexion["retour"], b"HTTP/1.1 200")
                self.assertEqual(connexion["trous"], trous)

    def test_le_client_est_celui_du_syn_meme_vu_apres_la_reponse(self):
        # Le SYN-ACK vu seul (la capture a commencé au milieu) désigne aussi le client.
        [connexion] = self.connexions([trame(SERVEUR, CLIENT, 5, SYN | ACK),
                                       trame(CLIENT, SERVEUR, 100, ACK, b"x")])
        self.assertEqual(connexion["client"], "192.0.2.2:40000")
        self.assertEqual(connexion["aller"], b"x")

    def test_ce_qui_n_est_pas_tcp_sur_ipv4_est_ignore(self):
        arp = b"\xff" * 6 + b"\x04" * 6 + b"\x08\x06" + b"\0" * 28
        udp = bytearray(trame(CLIENT, SERVEUR, 0, 0, b"dns"))
        udp[14 + 9] = 17
        self.assertEqual(self.connexions([arp, bytes(udp)]), [])


class Reponses(unittest.TestCase):
    def test_lecture_des_reponses(self):
        flux = (b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                b"Transfer-Encoding: chunked\r\n\r\n")
        cas = [
            ("deux réponses à la suite, la seconde coupée",
             b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 403 Forbidden\r\n"
             b"Content-Length: 10\r\n\r\nrefu",
             [(200, True, False), (403, False, False)]),
            ("un flux ouvert qui a donné un événement",
             flux + b"1a\r\nevent: vue\ndata: {\"a\":1}\n\n\r\n",
             [(200, False, True)]),
            ("un flux ouvert qui n'a encore rien donné",
             flux + b"3\r\n: \n\r\n", [(200, False, False)]),
            ("« data: » dans un fichier de la page n'est pas un événement",
             b"HTTP/1.1 200 OK\r\nContent-Type: text/javascript\r\nContent-Length: 9\r\n\r\ndata: 1\n\n",
             [(200, True, False)]),
        ]
        for nom, octets, attendu in cas:
            with self.subTest(nom):
                reponses = rejouer.lire_reponses(octets)
                self.assertEqual([(r[0], r[3], rejouer.evenement(r)) for r in reponses], attendu)


class Forge(Fichier):
    def test_un_secret_vu_dans_une_seule_reponse_est_essaye_partout(self):
        c, s = CLIENT, SERVEUR
        appairage = b'POST /appairer HTTP/1.1\r\nHost: 192.0.2.1:8080\r\nContent-Length: 13\r\n\r\n{"code":"c1"}'
        reponse = (b"HTTP/1.1 200 OK\r\nSet-Cookie: appareil=id1; HttpOnly\r\n"
                   b"Content-Type: application/json\r\nContent-Length: 26\r\n\r\n"
                   b'{"preuve":"secret-unique"}')
        appui = (b"POST /appui HTTP/1.1\r\nHost: 192.0.2.1:8080\r\nX-Preuve: vieille\r\n"
                 b"Content-Length: 2\r\n\r\n{}")
        flux = b"GET /evenements?p=vieille HTTP/1.1\r\nHost: 192.0.2.1:8080\r\n\r\n"
        ecrire_pcap(os.path.join(self.dossier.name, "lien.pcap"), [
            trame(c, s, 0, SYN), trame(s, c, 0, SYN | ACK),
            trame(c, s, 1, ACK, appairage), trame(s, c, 1, ACK, reponse),
            trame(c, s, 1 + len(appairage), ACK, appui + flux),
        ])
        capture = rejouer.Capture(self.chemin, "192.0.2.1:8080")
        forgees, coupee = capture.forger(1000)
        self.assertFalse(coupee)
        textes = [o.decode("latin-1") for o, _ in forgees]
        for voulu in [
            ("POST /appui HTTP/1.1", "X-Preuve: secret-unique", "Cookie: appareil=id1"),
            ("POST /appui?p=secret-unique HTTP/1.1", "Cookie: appareil=id1"),
            ("GET /evenements?p=secret-unique HTTP/1.1", "Cookie: appareil=id1"),
            ("GET /evenements HTTP/1.1", "X-Preuve: secret-unique"),
        ]:
            with self.subTest(voulu[0]):
                self.assertTrue(any(all(v in t for v in voulu) for t in textes), voulu)
        # Tout garde l'hôte capturé (l'écran le vérifie), et le corps de l'appui.
        self.assertTrue(all("Host: 192.0.2.1:8080\r\n" in t for t in textes))
        self.assertTrue(all(t.endswith("\r\n\r\n{}") for t in textes if t.startswith("POST")))
        self.assertEqual(len(textes), len(set(textes)))
        # Bornées : la liste s'arrête au maximum et le dit.
        bornees, coupee = capture.forger(5)
        self.assertEqual((len(bornees), coupee), (5, True))


if __name__ == "__main__":
    unittest.main()
