// Les avis du noyau sur les adresses : les messages reconnus, des deux formes, sur des
// octets fabriqués ; la lecture sans attente et bornée, par un noyau factice ; et,
// dans un espace de noms réseau créé par l'essai (root), le vrai noyau Linux.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "systeme/avis_adresses.h"
#include "tests/aide_avis.h"
#include "tests/aide_espaces_reseau.h"

namespace tavexo {
namespace {

using namespace essai;

bool annonce(FormatAvis f, const std::string& octets) {
  return annonceChangement(f, octets.data(), octets.size());
}

bool lisible(int fd, int ms) {
  pollfd p = {fd, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1 && (p.revents & POLLIN) != 0;
}

TEST(AvisAdresses, SeulsLesAdressesEtLesInterfacesAnnoncentUnChangement) {
  struct Cas {
    const char* nom;
    FormatAvis format;
    std::string octets;
    bool attendu;
  };
  const FormatAvis nl = FormatAvis::netlink;
  const FormatAvis rt = FormatAvis::route;
  const std::vector<Cas> cas = {
      {"netlink : adresse ajoutée", nl, messageNetlink(kNetlinkNouvelleAdresse), true},
      {"netlink : adresse retirée", nl, messageNetlink(kNetlinkAdresseRetiree), true},
      {"netlink : lien nouveau ou changé", nl, messageNetlink(kNetlinkNouveauLien, 1200), true},
      {"netlink : lien retiré", nl, messageNetlink(kNetlinkLienRetire), true},
      {"netlink : messages perdus", nl, messageNetlink(kNetlinkDebordement, 16), true},
      {"netlink : route", nl, messageNetlink(kNetlinkNouvelleRoute), false},
      {"netlink : voisin", nl, messageNetlink(kNetlinkNouveauVoisin), false},
      {"netlink : erreur", nl, messageNetlink(kNetlinkErreur, 36), false},
      // Le second message commence à la longueur du premier arrondie à 4 (21 → 24).
      {"netlink : adresse après une route de longueur impaire", nl,
       messageNetlink(kNetlinkNouvelleRoute, 21) + messageNetlink(kNetlinkNouvelleAdresse), true},
      {"netlink : longueur nulle, rien après elle", nl,
       messageNetlink(kNetlinkNouvelleRoute, 24, 0) + messageNetlink(kNetlinkNouvelleAdresse),
       false},
      {"netlink : message tronqué", nl, messageNetlink(kNetlinkNouvelleAdresse, 24, 4096), false},
      {"netlink : moins qu'un en-tête", nl, messageNetlink(kNetlinkNouvelleAdresse).substr(0, 12),
       false},
      {"netlink : vide", nl, "", false},
      {"route : adresse ajoutée", rt, messageRoute(kRouteNouvelleAdresse), true},
      {"route : adresse retirée", rt, messageRoute(kRouteAdresseRetiree), true},
      {"route : interface montée ou descendue", rt, messageRoute(kRouteInterface, kRouteVersion, 112),
       true},
      {"route : route ajoutée", rt, messageRoute(kRouteAjout, kRouteVersion, 92), false},
      {"route : résolution", rt, messageRoute(kRouteResolution, kRouteVersion, 92), false},
      {"route : groupe multicast", rt, messageRoute(kRouteNouveauGroupe), false},
      {"route : autre version", rt, messageRoute(kRouteNouvelleAdresse, 4), false},
      // Pas de bourrage entre deux messages de route(4) : le second est à 93.
      {"route : adresse après une route", rt,
       messageRoute(kRouteAjout, kRouteVersion, 93) + messageRoute(kRouteNouvelleAdresse), true},
      {"route : version inconnue sautée par sa longueur", rt,
       messageRoute(kRouteNouvelleAdresse, 9, 40) + messageRoute(kRouteAdresseRetiree), true},
      {"route : longueur nulle, rien après elle", rt,
       messageRoute(kRouteAjout, kRouteVersion, 20, 0) + messageRoute(kRouteNouvelleAdresse),
       false},
      {"route : message tronqué", rt, messageRoute(kRouteNouvelleAdresse, kRouteVersion, 20, 400),
       false},
      {"route : moins qu'un en-tête", rt, messageRoute(kRouteNouvelleAdresse).substr(0, 3), false},
  };
  for (const Cas& c : cas) {
    EXPECT_EQ(annonce(c.format, c.octets), c.attendu) << c.nom;
  }
}

// Par un noyau factice, pour les deux formes : rien n'attend, une annonce se voit une
// fois, et un flot ne se lit que par lots, la file laissée lisible.
TEST(AvisAdresses, LectureSansAttenteEtParLotsBornes) {
  for (const FormatAvis format : {FormatAvis::netlink, FormatAvis::route}) {
    SCOPED_TRACE(format == FormatAvis::netlink ? "netlink" : "route");
    NoyauFactice noyau(format);
    ASSERT_TRUE(noyau.pret());
    AvisAdresses avis = noyau.avis();
    ASSERT_TRUE(avis.ouvert());

    AvisAdresses::Releve r = avis.lire();  // file vide : revient sans attendre
    EXPECT_FALSE(r.erreur) << r.erreur.message();
    EXPECT_FALSE(r.changement);

    ASSERT_TRUE(noyau.envoyer(noyau.bruit()));
    EXPECT_FALSE(avis.lire().changement) << "une route n'est pas une adresse";

    // L'annonce au milieu du bruit se voit, et la file est vidée derrière elle.
    ASSERT_TRUE(noyau.envoyer(noyau.bruit()));
    ASSERT_TRUE(noyau.envoyer(noyau.annonce()));
    ASSERT_TRUE(noyau.envoyer(noyau.bruit()));
    EXPECT_TRUE(avis.lire().changement);
    EXPECT_FALSE(lisible(avis.descripteur(), 0));
    EXPECT_FALSE(avis.lire().changement);

    // Un flot de bruit : un lot par lecture, le reste compté comme un changement
    // possible, jusqu'à ce que la file se vide.
    const int flot = 2 * AvisAdresses::kLotMax + 5;
    for (int i = 0; i < flot; ++i) ASSERT_TRUE(noyau.envoyer(noyau.bruit())) << i;
    EXPECT_TRUE(avis.lire().changement);
    EXPECT_TRUE(lisible(avis.descripteur(), 0)) << "le premier lot a tout lu";
    EXPECT_TRUE(avis.lire().changement);
    EXPECT_FALSE(avis.lire().changement) << "les 5 derniers ne disent rien";
    EXPECT_FALSE(lisible(avis.descripteur(), 0));

    // Un datagramme plus grand que ce que lit l'avis arrive tronqué : ce qui manque
    // pouvait être une annonce.
    ASSERT_TRUE(noyau.envoyer(std::string(20000, '\0')));
    EXPECT_TRUE(avis.lire().changement);
  }
}

TEST(AvisAdresses, UneSocketIllisibleEstUneErreurEtPasUneAttente) {
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  AvisAdresses avis = AvisAdresses::depuis(fd, FormatAvis::netlink);
  const AvisAdresses::Releve r = avis.lire();
  EXPECT_TRUE(r.erreur);
  EXPECT_EQ(r.erreur.numero(), ENOTSOCK) << r.erreur.message();

  AvisAdresses ferme;
  EXPECT_TRUE(ferme.lire().erreur);
}

// La socket appartient à un seul avis à la fois et se ferme avec le dernier.
TEST(AvisAdresses, LaSocketSeFermeUneFoisAvecSonDernierProprietaire) {
  NoyauFactice noyau(FormatAvis::route);
  ASSERT_TRUE(noyau.pret());
  int fd;
  {
    AvisAdresses a = noyau.avis();
    fd = a.descripteur();
    AvisAdresses b = std::move(a);
    EXPECT_FALSE(a.ouvert());  // NOLINT(bugprone-use-after-move) : ce qu'on vérifie
    EXPECT_EQ(b.descripteur(), fd);
    AvisAdresses c;
    c = std::move(b);
    EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "ouvert tant que c vit";
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

// Le vrai noyau : une socket ouverte dans un espace réseau créé pour l'essai y voit
// les changements d'adresses et de lien (la socket reste dans son espace, quel que
// soit le fil qui la lit).
TEST(AvisAdresses, LeNoyauLinuxAnnonceAdressesEtLiens) {
#ifndef __linux__
  GTEST_SKIP() << "netlink n'existe que sous Linux (la forme de macOS est lue plus haut)";
#endif
  DeuxMachines machines;
  const std::string raison = machines.creer();
  if (!raison.empty()) GTEST_SKIP() << "essai du vrai noyau passé : " << raison;
  Resultat<AvisAdresses> ouverts{{}, Erreur("pas entré dans l'espace")};
  ASSERT_TRUE(machines.dansEspace(1, [&] { ouverts = AvisAdresses::ouvrir(); }));
  ASSERT_FALSE(ouverts.erreur) << ouverts.erreur.message();
  AvisAdresses& avis = ouverts.valeur;
  (void)avis.lire();  // ce que la création des espaces a pu laisser

  struct Cas {
    const char* nom;
    std::function<bool()> changer;
  };
  const Cas cas[] = {
      {"nouvelle adresse", [&] { return machines.changerAdresse(1, "192.0.2.3"); }},
      {"lien coupé", [&] { return machines.couper(); }},
      {"lien rétabli", [&] { return machines.retablir(); }},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    ASSERT_TRUE(c.changer());
    ASSERT_TRUE(lisible(avis.descripteur(), 10000));
    const AvisAdresses::Releve r = avis.lire();
    EXPECT_FALSE(r.erreur) << r.erreur.message();
    EXPECT_TRUE(r.changement);
  }
}

}  // namespace
}  // namespace tavexo
