// « Se reconnecter maintenant » : après une veille de la machine ou quand la connexion
// perd son adresse locale, la session repart tout de suite, que l'agent soit connecté ou
// qu'il attende entre deux essais. Les horloges de veille, les adresses de la machine et
// les avis du noyau sont remplacés : aucune machine n'a à dormir, aucune interface à
// changer.
#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/agent_outils.h"
#include "tests/aide_avis.h"

namespace tavexo {
namespace {

using namespace essai;

// D'où le guet apprend que les adresses ont changé : il les relit à chaque tic (pas
// d'avis du noyau), ou sur un avis de la forme de Linux ou de macOS.
enum class Avis { aucun, netlink, route };

const char* nomAvis(Avis a) {
  return a == Avis::aucun ? "sans avis" : a == Avis::netlink ? "avis netlink" : "avis route";
}

// Ce que voit le guet : le temps passé en veille et les adresses de la machine, réglés
// par l'essai, et les avis d'un noyau factice, qui annonce chaque changement des
// adresses. Les tics et les lectures sont comptés, pour attendre que le guet ait jugé.
class MachineFactice {
 public:
  explicit MachineFactice(Avis avis)
      : avis_(avis), noyau_(avis == Avis::route ? FormatAvis::route : FormatAvis::netlink) {}

  void brancher(Agent& agent) {
    agent.veille = [this] {
      std::lock_guard<std::mutex> garde(mu_);
      return veille_;
    };
    agent.lireAdresses = [this]() -> Resultat<AdressesLocales> {
      std::lock_guard<std::mutex> garde(mu_);
      ++lectures_;
      lue_ = version_;
      cv_.notify_all();
      return {adresses_, {}};
    };
    agent.aChaqueTic = [this] {
      std::lock_guard<std::mutex> garde(mu_);
      ++tics_;
      // Ce qui a été lu avant ce tic est jugé : le guet juge aussitôt après avoir lu.
      jugee_ = lue_;
      cv_.notify_all();
    };
    agent.routeVers = [this](const std::string&) {
      std::lock_guard<std::mutex> garde(mu_);
      return route_;
    };
    agent.ouvrirAvis = [this]() -> Resultat<AvisAdresses> {
      if (avis_ == Avis::aucun) return {{}, Erreur("pas d'avis dans cet essai")};
      return {noyau_.avis(), {}};
    };
  }
  void dormir(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> garde(mu_);
    veille_ += d;
  }
  // La route vers l'écran que le système prendra désormais (l'adresse locale par où
  // elle passe ; vide : aucune). À poser avant le changement d'adresses qui l'annonce.
  void route(std::string r) {
    std::lock_guard<std::mutex> garde(mu_);
    route_ = std::move(r);
  }
  void adresses(AdressesLocales a) {
    {
      std::lock_guard<std::mutex> garde(mu_);
      adresses_ = std::move(a);
      ++version_;
    }
    if (avis_ != Avis::aucun) {
      EXPECT_TRUE(noyau_.envoyer(noyau_.annonce()));
    }
  }
  // Un avis de changement qui n'en est pas un pour les adresses (un Wi-Fi qui balaie
  // annonce ainsi son lien).
  bool annoncer() { return noyau_.envoyer(noyau_.annonce()); }
  // Un avis qui ne parle pas d'adresses (une route ajoutée).
  void bruit() {
    if (avis_ != Avis::aucun) {
      EXPECT_TRUE(noyau_.envoyer(noyau_.bruit()));
    }
  }
  // Attend que le guet ait lu les adresses telles qu'elles sont, puis commencé un tic :
  // ce qu'il a lu est alors jugé.
  bool attendreJuge() {
    std::unique_lock<std::mutex> verrou(mu_);
    return cv_.wait_for(verrou, kPatience, [&] { return jugee_ == version_; });
  }
  // Attend `n` tics de plus.
  bool attendreTics(int n) {
    std::unique_lock<std::mutex> verrou(mu_);
    const int voulu = tics_ + n;
    return cv_.wait_for(verrou, kPatience, [&] { return tics_ >= voulu; });
  }
  int lectures() {
    std::lock_guard<std::mutex> garde(mu_);
    return lectures_;
  }
  // Attend `n` lectures des adresses en tout.
  bool attendreLectures(int n) {
    std::unique_lock<std::mutex> verrou(mu_);
    return cv_.wait_for(verrou, kPatience, [&] { return lectures_ >= n; });
  }

 private:
  const Avis avis_;
  NoyauFactice noyau_;
  std::mutex mu_;  // garde veille_, adresses_ et les compteurs
  std::condition_variable cv_;
  std::chrono::nanoseconds veille_{0};
  AdressesLocales adresses_ = {"127.0.0.1", "::1"};
  std::string route_ = "127.0.0.1";
  int version_ = 0;   // changements des adresses
  int lectures_ = 0;
  int lue_ = -1;      // la version rendue par la dernière lecture
  int jugee_ = -1;    // la version lue avant le dernier tic
  int tics_ = 0;
};

std::unique_ptr<Agent> agentRelance(JournalObserve& j, const EcranFactice& ecran,
                                    MachineFactice& machine) {
  auto agent = agentDeTest(j.journal(), ecran.adresse(), {});
  agent->periode = 10ms;
  // Sans relance, la session suivante attendrait une heure : un nouveau bonjour dans le
  // délai de l'essai ne peut venir que d'elle.
  agent->attenteMin = 1h;
  agent->attenteMax = 1h;
  agent->silence = 1h;
  machine.brancher(*agent);
  return agent;
}

constexpr Avis kAvis[] = {Avis::aucun, Avis::netlink, Avis::route};

// Les deux raisons de repartir, connecté ou entre deux essais : la session suivante
// part sans attendre, et le journal dit pourquoi.
TEST(Relance, VeilleOuAdresseDisparueRecomposeAussitot) {
  struct Cas {
    const char* nom;
    bool accueilli;  // connecté au moment du changement ; sinon, refusé et en attente
    std::function<void(MachineFactice&)> changer;
    std::string ligne;
  };
  const std::vector<Cas> cas = {
      {"veille, connecté", true, [](MachineFactice& m) { m.dormir(30s); },
       "écran : veille de 30 s : reconnexion — nouvel essai tout de suite"},
      {"veille, en attente", false, [](MachineFactice& m) { m.dormir(4000s); },
       "écran : veille de 4000 s : reconnexion — nouvel essai tout de suite"},
      {"adresse disparue, connecté", true, [](MachineFactice& m) { m.adresses({"::1", "192.0.2.9"}); },
       "écran : adresse locale 127.0.0.1 disparue : reconnexion — nouvel essai tout de suite"},
      {"route vers l'écran changée, en attente", false,
       [](MachineFactice& m) {
         m.route("192.0.2.9");
         m.adresses({"127.0.0.1", "::1", "192.0.2.9"});
       },
       "écran : route vers l'écran changée (par 192.0.2.9) — nouvel essai tout de suite"},
  };
  for (const Avis avis : kAvis) {
    for (const Cas& c : cas) {
      SCOPED_TRACE(std::string(nomAvis(avis)) + ", " + c.nom);
      EcranFactice ecran;
      JournalObserve j;
      MachineFactice machine(avis);
      auto agent = agentRelance(j, ecran, machine);
      Marche marche(*agent);
      auto s = ecran.accepter();
      ASSERT_TRUE(s);
      if (c.accueilli) {
        s->accueillir();
        s->lire();  // la liste
      } else {
        s->lire();
        s->ecrireType("refus", "pas encore");
        j.attendre("nouvel essai dans 1h");
        ASSERT_TRUE(attendreAttente(*agent));
      }
      ASSERT_TRUE(machine.attendreJuge());  // le guet a vu l'état de départ
      c.changer(machine);
      auto suivante = ecran.accepter();
      ASSERT_TRUE(suivante);
      EXPECT_EQ(suivante->lire().Type, "bonjour");
      j.attendre(c.ligne);
      if (c.accueilli) {
        // L'ancienne connexion est fermée, pas laissée au délai de silence.
        EXPECT_TRUE(s->lireErreur());
      }
    }
  }
}

// Pendant l'attente entre deux essais, seul ce qui touche la route vers l'écran
// l'abrège : une interface sans rapport qui change d'adresse (un conteneur, un VPN) la
// laisse courir, et une route perdue aussi (un essai de plus échouerait). L'écran
// nommé jamais joint n'a pas de route connue : seul un réseau qui revient compte. Le
// guet est mené à la main, l'attente posée comme Tourner la pose.
TEST(Relance, EnAttenteSeulCeQuiToucheLaRouteVersLEcranAbrege) {
  struct Cas {
    const char* nom;
    std::string pair;   // l'écran attendu ; vide : nommé, jamais joint
    AdressesLocales avant, apres;
    std::string routeApres;  // la route au début de l'attente est 127.0.0.1
    std::string raison;      // vide : l'attente continue
  };
  const AdressesLocales boucle = {"127.0.0.1", "::1"};
  const AdressesLocales lan = {"127.0.0.1", "::1", "192.0.2.5"};
  const AdressesLocales lanEtPont = {"127.0.0.1", "::1", "192.0.2.5", "192.0.2.200"};
  const Cas cas[] = {
      {"interface sans rapport ajoutée", "192.0.2.1", lan, lanEtPont, "127.0.0.1", ""},
      {"interface sans rapport retirée", "192.0.2.1", lanEtPont, lan, "127.0.0.1", ""},
      {"route perdue", "192.0.2.1", lan, boucle, "", ""},
      {"route changée", "192.0.2.1", lan, lanEtPont, "192.0.2.200",
       "route vers l'écran changée (par 192.0.2.200)"},
      {"nommé : lien local ajouté", "", boucle, {"127.0.0.1", "::1", "fe80::1%2"}, "", ""},
      {"nommé : second réseau", "", lan, lanEtPont, "", ""},
      {"nommé : réseau retrouvé", "", boucle, lan, "", "réseau de la machine retrouvé"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    JournalObserve j;
    auto agent = agentDeTest(j.journal(), "127.0.0.1:9", {});
    agent->veille = [] { return std::chrono::nanoseconds(0); };
    AdressesLocales adresses = c.avant;
    std::string route = "127.0.0.1";
    agent->lireAdresses = [&]() -> Resultat<AdressesLocales> { return {adresses, {}}; };
    agent->routeVers = [&](const std::string& pair) {
      EXPECT_EQ(pair, c.pair);
      return route;
    };
    agent->veillerReseau(true);  // la première lecture
    auto attente = std::make_shared<Signal>();
    {
      Garde garde(agent->mu);
      agent->attenteSession = attente;
      agent->pairAttente = c.pair;
      agent->routeAttente = "127.0.0.1";
    }
    adresses = c.apres;
    route = c.routeApres;
    agent->veillerReseau(true);
    // Un second changement dans la même attente ne l'abrège pas une seconde fois.
    adresses = c.avant;
    agent->veillerReseau(true);
    Garde garde(agent->mu);
    EXPECT_EQ(attente->declenche(), !c.raison.empty());
    EXPECT_EQ(agent->relance.message(), c.raison);
    EXPECT_EQ(agent->attenteSession == nullptr, !c.raison.empty());
  }
}

// L'attente grandit contre un écran qui refuse, même quand une interface sans rapport
// change d'adresse sans cesse : avant, chaque changement la ramenait au minimum, et
// l'agent se reconnectait à chaque seconde.
TEST(Relance, UneInterfaceQuiChangeSansCesseNeRameneRienAuMinimum) {
  for (const Avis avis : kAvis) {
    SCOPED_TRACE(nomAvis(avis));
    EcranFactice ecran;
    JournalObserve j;
    MachineFactice machine(avis);
    auto agent = agentRelance(j, ecran, machine);
    agent->attenteMin = 5ms;
    agent->attenteMax = 1h;
    agent->repitAvis = 1ms;
    {
      Marche marche(*agent);
      // Déclaré après l'agent en marche, l'agitateur s'arrête avant lui, sur toutes les
      // sorties : ses avis n'auraient plus de lecteur.
      struct Agitateur {
        std::atomic<bool> fini{false};
        std::thread fil;
        ~Agitateur() {
          fini = true;
          fil.join();
        }
      } agitateur;
      agitateur.fil = std::thread([&] {
        for (int i = 0; !agitateur.fini.load(); ++i) {
          machine.adresses({"127.0.0.1", "::1", "192.0.2." + std::to_string(100 + i % 100)});
          std::this_thread::sleep_for(1ms);
        }
      });
      for (int i = 0; i < 6; ++i) {
        auto s = ecran.accepter();
        ASSERT_TRUE(s);
        s->lire();
        s->ecrireType("refus", "pas encore");
      }
      j.attendre("nouvel essai", 6);
    }
    std::vector<std::string> essais;
    for (const std::string& l : j.lignes()) {
      if (l.find("nouvel essai") != std::string::npos) essais.push_back(l);
    }
    ASSERT_GE(essais.size(), 6u);
    const char* attentes[] = {"5ms", "10ms", "20ms", "40ms", "80ms", "160ms"};
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(essais[i], std::string("écran : refusé : \"pas encore\" — nouvel essai dans ") +
                               attentes[i]);
    }
  }
}

// Une relance demandée pendant que la session se connecte vaut pour cette connexion :
// la session la laisse sans se présenter et la suivante part aussitôt. Gardée jusqu'à la
// fin de la session suivante, elle la disait des heures plus tard et effaçait l'attente
// due à la vraie raison de cette fin.
TEST(Relance, DemandeePendantLaConnexionNeSurvitPasALaSessionSuivante) {
  EcranFactice ecran;
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), ecran.adresse(), {});
  // Pendant la connexion, personne d'autre n'est là pour la prendre : rien n'est
  // encore connecté, et l'attente n'a pas commencé. C'est ce que voit une relance
  // demandée avant la première session.
  agent->relancer(Erreur("veille de 40 s : reconnexion"));
  Marche marche(*agent);
  {
    auto abandonnee = ecran.accepter();
    ASSERT_TRUE(abandonnee);
    EXPECT_TRUE(abandonnee->lireErreur().est(ErrFinDeFlux()));  // sans bonjour
  }
  j.attendre("écran : veille de 40 s : reconnexion — nouvel essai tout de suite");
  {
    auto s = ecran.accepter();
    ASSERT_TRUE(s);
    s->accueillir();
    s->lire();  // la liste
    j.attendre("connecté comme");
  }  // l'écran ferme
  const std::vector<std::string> essais = j.attendre("nouvel essai", 2);
  ASSERT_GE(essais.size(), 2u);
  EXPECT_EQ(essais[1], "écran : fin du flux — nouvel essai dans 5ms");
}

// Les interfaces qui vont et viennent d'elles-mêmes (Wi-Fi pair à pair, VPN) ne coupent
// pas une connexion dont l'adresse reste ; une veille de quelques secondes non plus (un
// tic en retard n'en est pas une) ; et rien ne se journalise à chaque tic.
TEST(Relance, CeQuiNeToucheNiLAdresseNiUnVraiSommeilNeCoupeRien) {
  for (const Avis avis : kAvis) {
    SCOPED_TRACE(nomAvis(avis));
    EcranFactice ecran;
    JournalObserve j;
    MachineFactice machine(avis);
    auto agent = agentRelance(j, ecran, machine);
    Marche marche(*agent);
    auto s = ecran.accepter();
    ASSERT_TRUE(s);
    s->accueillir();
    s->lire();
    ASSERT_TRUE(machine.attendreJuge());
    const std::size_t avant = j.lignes().size();
    machine.adresses({"127.0.0.1", "::1", "fe80::1%7"});
    ASSERT_TRUE(machine.attendreJuge());
    machine.adresses({"127.0.0.1"});
    ASSERT_TRUE(machine.attendreJuge());
    machine.dormir(4s);  // sous le seuil de 5 s
    machine.bruit();
    const int lectures = machine.lectures();
    ASSERT_TRUE(machine.attendreTics(20));
    EXPECT_EQ(j.lignes().size(), avant) << j.lignes().back();
    // Sur avis, les adresses ne se relisent que quand il annonce un changement : ni à
    // chaque tic, ni pour une route.
    if (avis != Avis::aucun) {
      EXPECT_EQ(machine.lectures(), lectures);
    }
    // La session lit toujours.
    s->ecrireType("sonde");
    j.attendre("écran : type \"sonde\" ignoré");
  }
}

// Un flot d'avis ne fait relire les adresses qu'une fois par répit au plus (et non à
// chaque avis), et n'empêche pas de voir le vrai changement qui le suit.
TEST(Relance, UnFlotDAvisCouteAuPlusUneLectureParRepit) {
  for (const Avis avis : {Avis::netlink, Avis::route}) {
    SCOPED_TRACE(nomAvis(avis));
    EcranFactice ecran;
    JournalObserve j;
    MachineFactice machine(avis);
    auto agent = agentRelance(j, ecran, machine);
    agent->periode = 1h;  // pas de tic : seuls les avis font relire
    agent->repitAvis = 50ms;
    Marche marche(*agent);
    auto s = ecran.accepter();
    ASSERT_TRUE(s);
    s->accueillir();
    s->lire();
    ASSERT_TRUE(machine.attendreLectures(1));  // celle du départ du guet
    const int avant = machine.lectures();
    // Un avis par milliseconde pendant une demi-seconde (moins sur une machine chargée,
    // mais la borne suit la durée vraie).
    int envoyes = 0;
    const auto debut = Horloge::now();
    while (Horloge::now() - debut < 500ms) {
      ASSERT_TRUE(machine.annoncer());
      ++envoyes;
      std::this_thread::sleep_for(1ms);
    }
    const auto duree = Horloge::now() - debut;
    const int lues = machine.lectures() - avant;
    EXPECT_GE(lues, 1);
    EXPECT_LE(lues, duree / 50ms + 2) << envoyes << " avis en " << (duree / 1ms) << " ms";
    machine.adresses({"::1", "192.0.2.9"});
    auto suivante = ecran.accepter();
    ASSERT_TRUE(suivante);
    j.attendre("écran : adresse locale 127.0.0.1 disparue : reconnexion — nouvel essai tout de suite");
  }
}

// Sans avis du noyau (la socket refusée à l'ouverture, ou devenue illisible), le guet le
// dit une fois, relit les adresses à chaque tic, et voit toujours l'adresse disparue.
TEST(Relance, SansAvisLeGuetLeDitUneFoisEtRelitAChaqueTic) {
  struct Cas {
    const char* nom;
    std::function<Resultat<AvisAdresses>()> ouvrir;  // nul : le refus de MachineFactice
    std::string ligne;
  };
  const Cas cas[] = {
      {"ouverture refusée", nullptr,
       "réseau : pas d'avis du noyau (pas d'avis dans cet essai) — adresses relues à chaque tic"},
      {"socket illisible",
       [] {
         return Resultat<AvisAdresses>{
             AvisAdresses::depuis(::open("/dev/null", O_RDONLY | O_CLOEXEC), FormatAvis::netlink),
             {}};
       },
       "réseau : avis du noyau perdus (lecture des avis du noyau : "},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    EcranFactice ecran;
    JournalObserve j;
    MachineFactice machine(Avis::aucun);
    auto agent = agentRelance(j, ecran, machine);
    if (c.ouvrir) agent->ouvrirAvis = c.ouvrir;
    Marche marche(*agent);
    auto s = ecran.accepter();
    ASSERT_TRUE(s);
    s->accueillir();
    s->lire();
    j.attendre(c.ligne);
    const int lectures = machine.lectures();
    ASSERT_TRUE(machine.attendreTics(10));
    EXPECT_GE(machine.lectures(), lectures + 9);
    EXPECT_EQ(j.attendre(c.ligne).size(), 1u);
    machine.adresses({"::1", "192.0.2.9"});
    auto suivante = ecran.accepter();
    ASSERT_TRUE(suivante);
    j.attendre("écran : adresse locale 127.0.0.1 disparue : reconnexion — nouvel essai tout de suite");
  }
}

}  // namespace
}  // namespace tavexo
