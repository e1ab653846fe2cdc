// La connexion : fermeture depuis un autre fil, échéances, SIGPIPE, fermeture à
// l'exécution, abandon de la tentative.
#include "systeme/connexion.h"
#include "systeme/interfaces.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/aide_fils.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using Horloge = Connexion::Horloge;

// Une paire connectée sur la boucle locale : le client (côté agent) et le serveur.
struct Paire {
  Ecouteur ecouteur;
  std::shared_ptr<Connexion> client;
  std::shared_ptr<Connexion> serveur;
};

Paire relier() {
  Paire p;
  auto e = Ecouteur::ecouter("127.0.0.1", 0);
  EXPECT_FALSE(e.erreur) << e.erreur.message();
  p.ecouteur = std::move(e.valeur);
  Signal jamais;
  auto c = Connexion::composer("127.0.0.1:" + std::to_string(p.ecouteur.port()), 5s, jamais);
  EXPECT_FALSE(c.erreur) << c.erreur.message();
  p.client = c.valeur;
  auto s = p.ecouteur.accepter(Horloge::now() + 5s);
  EXPECT_FALSE(s.erreur) << s.erreur.message();
  p.serveur = s.valeur;
  return p;
}

std::set<int> descripteursOuverts() {
  std::set<int> fds;
  DIR* d = opendir("/dev/fd");
  if (d == nullptr) return fds;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') fds.insert(std::atoi(e->d_name));
  }
  closedir(d);
  return fds;
}

TEST(Connexion, FermerReveilleUneLectureBloqueeDansUnAutreFil) {
  // Une fermeture faite avant que la lecture n'attende ne montrerait rien : la lecture
  // verrait la connexion déjà fermée. Il faut voir le lecteur dans poll.
  if (!essai::vuSurCeSysteme()) {
    GTEST_SKIP() << "pas de /proc/self/task/ID/syscall ici : on ne peut pas voir la lecture "
                    "bloquée dans poll avant de fermer";
  }
  Paire p = relier();
  Erreur erreurLue;
  // Aucune donnée n'arrive : seule la fermeture peut rendre la main au lecteur, une fois
  // qu'il attend dans poll, bien avant l'échéance (qui borne l'essai quand la fermeture
  // ne réveille rien).
  const auto echeance = Horloge::now() + 30s;
  p.client->echeanceLecture(echeance);
  std::atomic<long> fil{-1};
  std::thread lecteur([&] {
    char tampon[16];
    fil = essai::filCourant();
    erreurLue = p.client->lire(tampon, sizeof tampon).erreur;
  });
  while (fil < 0) std::this_thread::yield();
  const bool bloque = essai::attendreUnFil(essai::dansPoll, 10s, fil);
  p.client->fermer();
  lecteur.join();
  ASSERT_TRUE(bloque) << "la lecture n'a jamais attendu dans poll";
  EXPECT_LT(Horloge::now(), echeance) << "la lecture n'est revenue qu'à son échéance";
  EXPECT_TRUE(erreurLue.est(ErrConnexionFermee())) << erreurLue.message();
  p.client->fermer();  // deux fois : sans effet
  EXPECT_TRUE(p.client->fermee());
}

TEST(Connexion, FermerReveilleUneEcritureBloquee) {
  Paire p = relier();
  Erreur erreurEcrite;
  std::thread ecrivain([&] {
    // Le serveur ne lit jamais : l'écriture finit par attendre de la place.
    const std::string gros(64 << 20, 'x');
    erreurEcrite = p.client->ecrire(gros);
  });
  p.client->fermer();
  ecrivain.join();
  EXPECT_TRUE(static_cast<bool>(erreurEcrite));
}

TEST(Connexion, EcheanceDeLectureDonneDelaiDepasse) {
  Paire p = relier();
  p.client->echeanceLecture(Horloge::now() + 50ms);
  char tampon[16];
  const auto lu = p.client->lire(tampon, sizeof tampon);
  EXPECT_TRUE(lu.erreur.est(ErrDelaiDepasse())) << lu.erreur.message();
  EXPECT_EQ(lu.erreur.message(), "lecture : délai dépassé");
  EXPECT_FALSE(p.client->fermee());  // une lecture en retard ne ferme rien
}

TEST(Connexion, EcritureSansProgresCoupeeFermeLaConnexion) {
  // L'échéance borne toute l'écriture ; la patience, le temps sans un octet accepté.
  // Contre un pair qui ne lit pas, l'une comme l'autre coupe la ligne.
  struct Cas {
    const char* nom;
    void (*regler)(Connexion&);
    const char* message;
  };
  const Cas cas[] = {
      {"échéance", [](Connexion& c) { c.echeanceEcriture(Horloge::now() + 100ms); },
       "écriture : délai dépassé"},
      // Sans progrès : une erreur à elle, que la session rapporte.
      {"patience", [](Connexion& c) { c.delaiEcriture(100ms); }, "écriture bloquée depuis 100ms"},
  };
  for (const Cas& k : cas) {
    SCOPED_TRACE(k.nom);
    Paire p = relier();
    k.regler(*p.client);
    const std::string gros(64 << 20, 'x');
    const Erreur e = p.client->ecrire(gros);
    EXPECT_TRUE(e.est(ErrDelaiDepasse())) << e.message();
    EXPECT_EQ(e.message(), k.message);
    // Une partie de la ligne est partie : la connexion ne doit plus servir, et elle
    // garde la raison de sa fermeture.
    EXPECT_TRUE(p.client->fermee());
    EXPECT_EQ(p.client->cause().message(), k.message);
    // Le système n'a gardé qu'une courte file d'octets pas encore partis : le pair
    // reçoit le début de la ligne, moins de 1 Mio, puis la fin du flux.
    std::size_t recus = 0;
    char tampon[1 << 16];
    p.serveur->echeanceLecture(Horloge::now() + 30s);
    for (;;) {
      const auto lu = p.serveur->lire(tampon, sizeof tampon);
      ASSERT_FALSE(lu.erreur) << lu.erreur.message();
      if (lu.valeur == 0) break;
      recus += lu.valeur;
    }
    EXPECT_GT(recus, 0u);
    EXPECT_LT(recus, std::size_t{1} << 20);
  }
}

TEST(Connexion, EcrireVersUnPairDisparuNeTuePasLeProcessus) {
  Paire p = relier();
  p.serveur->fermer();
  p.serveur.reset();
  Erreur e;
  for (int i = 0; i < 100 && !e; ++i) e = p.client->ecrire(std::string(65536, 'y'));
  // Sans MSG_NOSIGNAL / SO_NOSIGPIPE, SIGPIPE aurait déjà tué le test.
  EXPECT_TRUE(static_cast<bool>(e));
}

TEST(Connexion, LaFinDuFluxDonneZeroOctet) {
  Paire p = relier();
  ASSERT_FALSE(p.serveur->ecrire("ab"));
  p.serveur.reset();  // dernier détenteur : la socket est fermée
  char tampon[16];
  std::string recu;
  for (;;) {
    const auto lu = p.client->lire(tampon, sizeof tampon);
    ASSERT_FALSE(lu.erreur) << lu.erreur.message();
    if (lu.valeur == 0) break;
    recu.append(tampon, lu.valeur);
  }
  EXPECT_EQ(recu, "ab");
}

TEST(Connexion, SocketsFermeesALExecution) {
  const std::set<int> avant = descripteursOuverts();
  Paire p = relier();
  Signal s;
  s.descripteur();
  int nouveaux = 0;
  for (int fd : descripteursOuverts()) {
    if (avant.count(fd) != 0) continue;
    const int drapeaux = fcntl(fd, F_GETFD);
    if (drapeaux < 0) continue;  // le descripteur du dossier parcouru, déjà fermé
    ++nouveaux;
    EXPECT_TRUE(drapeaux & FD_CLOEXEC) << "descripteur " << fd;
  }
  EXPECT_GE(nouveaux, 3);  // au moins l'écouteur et les deux sockets
}

TEST(Connexion, TentativeAbandonneeQuandLArretEstDeclenche) {
  Signal arret;
  arret.declencher();
  auto c = Connexion::composer("localhost:9", 5s, arret);
  ASSERT_TRUE(static_cast<bool>(c.erreur));
  EXPECT_EQ(c.erreur.message(), "connexion à localhost:9 : abandonnée");
}

TEST(Connexion, PortFermeGardeLeNumeroDErreurDuSysteme) {
  // Un port que l'on vient de libérer : personne n'y écoute.
  std::uint16_t port;
  {
    auto e = Ecouteur::ecouter("127.0.0.1", 0);
    ASSERT_FALSE(e.erreur);
    port = e.valeur.port();
  }
  Signal jamais;
  auto c = Connexion::composer("127.0.0.1:" + std::to_string(port), 5s, jamais);
  ASSERT_TRUE(static_cast<bool>(c.erreur));
  EXPECT_EQ(c.erreur.numero(), ECONNREFUSED) << c.erreur.message();
}

TEST(Connexion, AdressesMalFormeesRefuseesSansTentative) {
  struct Cas {
    const char* adresse;
    const char* message;
  };
  const Cas cas[] = {
      {"ecran.local", "adresse : port manquant dans « ecran.local »"},
      {"ecran.local:", "adresse : port manquant dans « ecran.local: »"},
      {"::1:80",
       "adresse : trop de « : » dans « ::1:80 » (une adresse IPv6 s'écrit entre crochets : "
       "[::1]:7000)"},
      // Jamais jusqu'à getaddrinfo, qui le ramènerait en silence à 34463.
      {"127.0.0.1:99999", "adresse : port 99999 hors de 1 à 65535"},
  };
  Signal jamais;
  for (const Cas& c : cas) {
    auto r = Connexion::composer(c.adresse, 5s, jamais);
    EXPECT_EQ(r.erreur.message(), c.message);
  }
}

// La route vers un pair se lit sans rien envoyer, et seulement pour une adresse
// numérique : un nom irait au résolveur, qui peut tarder, dans le fil du guet.
TEST(Interfaces, RouteVersUnPairNumeriqueSeulement) {
  struct Cas {
    const char* pair;
    bool numerique;
    const char* route;
  };
  const Cas cas[] = {
      {"127.0.0.1", true, "127.0.0.1"},
      {"ecran.local", false, ""},
      {"localhost", false, ""},
      {"127.0.0.1:7000", false, ""},
      {"", false, ""},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.pair);
    EXPECT_EQ(estNumerique(c.pair), c.numerique);
    EXPECT_EQ(adresseVers(c.pair), c.route);
  }
  EXPECT_TRUE(estNumerique("2001:db8::7"));
}

TEST(Connexion, NomResoluParLeFilDeResolution) {
  auto e = Ecouteur::ecouter("127.0.0.1", 0);
  ASSERT_FALSE(e.erreur);
  Signal jamais;
  auto c = Connexion::composer("localhost:" + std::to_string(e.valeur.port()), 5s, jamais);
  // localhost peut d'abord donner ::1, où personne n'écoute : l'adresse suivante sert.
  EXPECT_FALSE(c.erreur) << c.erreur.message();
}

}  // namespace
}  // namespace tavexo
