// « Se reconnecter maintenant » : après une veille de la machine ou quand la connexion
// perd son adresse locale, la session repart tout de suite, que l'agent soit connecté ou
// qu'il attende entre deux essais. Les horloges de veille et les adresses de la machine
// sont remplacées : aucune machine n'a à dormir, aucune interface à changer.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include "tests/agent_outils.h"

namespace tavexo {
namespace {

using namespace essai;

// Ce que voit le guet : le temps passé en veille et les adresses de la machine, réglés
// par l'essai ; chaque tic est compté, pour attendre qu'il ait vu un changement.
class MachineFactice {
 public:
  void brancher(Agent& agent) {
    agent.veille = [this] {
      std::lock_guard<std::mutex> garde(mu_);
      return veille_;
    };
    agent.lireAdresses = [this]() -> Resultat<AdressesLocales> {
      std::lock_guard<std::mutex> garde(mu_);
      ++lectures_;
      cv_.notify_all();
      return {adresses_, {}};
    };
  }
  void dormir(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> garde(mu_);
    veille_ += d;
  }
  void adresses(AdressesLocales a) {
    std::lock_guard<std::mutex> garde(mu_);
    adresses_ = std::move(a);
  }
  // Attend que le guet ait lu les adresses `n` fois de plus (deux tics entiers après
  // un changement suffisent pour qu'il l'ait jugé).
  bool attendreTics(int n) {
    std::unique_lock<std::mutex> verrou(mu_);
    const int voulu = lectures_ + n;
    return cv_.wait_for(verrou, kPatience, [&] { return lectures_ >= voulu; });
  }

 private:
  std::mutex mu_;  // garde veille_, adresses_, lectures_
  std::condition_variable cv_;
  std::chrono::nanoseconds veille_{0};
  AdressesLocales adresses_ = {"127.0.0.1", "::1"};
  int lectures_ = 0;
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
      {"nouvelle adresse, en attente", false,
       [](MachineFactice& m) { m.adresses({"127.0.0.1", "::1", "192.0.2.9"}); },
       "écran : adresses de la machine changées — nouvel essai tout de suite"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    EcranFactice ecran;
    JournalObserve j;
    MachineFactice machine;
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
    }
    ASSERT_TRUE(machine.attendreTics(2));  // le guet a vu l'état de départ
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

// Les interfaces qui vont et viennent d'elles-mêmes (Wi-Fi pair à pair, VPN) ne coupent
// pas une connexion dont l'adresse reste ; une veille de quelques secondes non plus (un
// tic en retard n'en est pas une) ; et rien ne se journalise à chaque tic.
TEST(Relance, CeQuiNeToucheNiLAdresseNiUnVraiSommeilNeCoupeRien) {
  EcranFactice ecran;
  JournalObserve j;
  MachineFactice machine;
  auto agent = agentRelance(j, ecran, machine);
  Marche marche(*agent);
  auto s = ecran.accepter();
  ASSERT_TRUE(s);
  s->accueillir();
  s->lire();
  ASSERT_TRUE(machine.attendreTics(2));
  const std::size_t avant = j.lignes().size();
  machine.adresses({"127.0.0.1", "::1", "fe80::1%7"});
  ASSERT_TRUE(machine.attendreTics(2));
  machine.adresses({"127.0.0.1"});
  ASSERT_TRUE(machine.attendreTics(2));
  machine.dormir(4s);  // sous le seuil de 5 s
  ASSERT_TRUE(machine.attendreTics(20));
  EXPECT_EQ(j.lignes().size(), avant) << j.lignes().back();
  // La session lit toujours.
  s->ecrireType("sonde");
  j.attendre("écran : type \"sonde\" ignoré");
}

}  // namespace
}  // namespace tavexo
