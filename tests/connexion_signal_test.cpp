// Le signal à un coup : attente bornée sur l'horloge monotone, réveil au déclenchement.
// Le même code attend sous Linux et sous macOS : ces essais couvrent les deux.
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "systeme/signal.h"
#include "tests/aide_interruptions.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using Horloge = std::chrono::steady_clock;

TEST(Signal, AttenteTenueJusquALaLimite) {
  struct Cas {
    const char* nom;
    Horloge::duration decalage;
  };
  const Cas cas[] = {{"limite passée", -1s}, {"limite présente", 0ms}, {"150 ms", 150ms}};
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    Signal s;
    const auto debut = Horloge::now();
    EXPECT_FALSE(s.attendreJusqua(debut + c.decalage));
    const auto duree = Horloge::now() - debut;
    EXPECT_GE(duree, c.decalage);
    EXPECT_LT(duree, c.decalage + 3s);
  }
}

// Un descripteur que poll signale en faute à chaque appel (ici, le bout d'écriture d'un
// tube sans lecteur mis à sa place) : l'attente ne tourne pas à vide jusqu'à la limite.
TEST(Signal, DescripteurEnFauteNeFaitPasTournerLAttenteAVide) {
  Signal s;
  const int fd = s.descripteur();
  ASSERT_GE(fd, 0);
  int tube[2];
  ASSERT_EQ(::pipe(tube), 0);
  ::close(tube[0]);
  ASSERT_EQ(::dup2(tube[1], fd), fd);
  ::close(tube[1]);
  auto tempsDeCalcul = [] {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto calculAvant = tempsDeCalcul();
  const auto debut = Horloge::now();
  EXPECT_FALSE(s.attendre(500ms));
  EXPECT_GE(Horloge::now() - debut, 500ms);
  // Une boucle à vide brûlerait presque tout ce temps, même sur une machine chargée.
  EXPECT_LT(tempsDeCalcul() - calculAvant, 100ms);
  // Déclenché, le signal se voit encore. Son tube n'a plus de lecteur : l'écriture du
  // déclenchement échoue (EPIPE), ce qui ne doit pas tuer l'essai.
  struct sigaction ignorer {
  }, avant{};
  ignorer.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignorer, &avant);
  s.declencher();
  EXPECT_TRUE(s.attendre(0ms));
  ::sigaction(SIGPIPE, &avant, nullptr);
}

TEST(Signal, DeclenchementReveilleLAttente) {
  // Déclenché avant l'attente (avant même que son descripteur existe), puis pendant.
  Signal avant;
  avant.declencher();
  EXPECT_TRUE(avant.attendre(0ms));
  EXPECT_TRUE(avant.attendreJusqua(Horloge::now() - 1s));

  Signal pendant;
  const auto debut = Horloge::now();
  std::thread declencheur([&] {
    std::this_thread::sleep_for(50ms);
    pendant.declencher();
  });
  std::vector<std::thread> attentes;
  std::atomic<int> reveilles{0};
  for (int i = 0; i < 3; ++i) {
    attentes.emplace_back([&] { reveilles += pendant.attendre(30s); });
  }
  for (auto& a : attentes) a.join();
  declencheur.join();
  EXPECT_EQ(reveilles.load(), 3);
  EXPECT_LT(Horloge::now() - debut, 10s);
}

// L'attente qui guette aussi un descripteur de l'appelant : elle revient quand il est
// lisible (déjà, ou pendant l'attente) ou en faute, pas avant ; le déclenchement
// l'emporte sur lui.
TEST(Signal, UnDescripteurGuetteReveilleLAttente) {
  using Reveil = Signal::Reveil;
  enum class Geste { rien, ecrire, fermer };  // sur le bout d'écriture du tube guetté
  struct Cas {
    const char* nom;
    bool declencher;
    Geste avant;    // dans le fil de l'essai
    Geste pendant;  // dans un fil, 50 ms après le début de l'attente
    Reveil attendu;
  };
  const Cas cas[] = {
      {"rien", false, Geste::rien, Geste::rien, Reveil::limite},
      {"lisible d'avance", false, Geste::ecrire, Geste::rien, Reveil::lisible},
      {"lisible pendant l'attente", false, Geste::rien, Geste::ecrire, Reveil::lisible},
      {"bout d'écriture fermé", false, Geste::rien, Geste::fermer, Reveil::lisible},
      {"lisible et déclenché", true, Geste::ecrire, Geste::rien, Reveil::declenche},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    int tube[2];
    ASSERT_EQ(::pipe(tube), 0);
    auto faire = [&tube](Geste g) {
      if (g == Geste::ecrire) {
        EXPECT_EQ(::write(tube[1], "x", 1), 1);
      }
      if (g == Geste::fermer) {
        ::close(tube[1]);
        tube[1] = -1;
      }
    };
    Signal s;
    if (c.declencher) s.declencher();
    faire(c.avant);
    std::thread fil([&] {
      if (c.pendant == Geste::rien) return;
      std::this_thread::sleep_for(50ms);
      faire(c.pendant);
    });
    const auto limite = c.attendu == Reveil::limite ? 300ms : 30s;
    const auto debut = Horloge::now();
    EXPECT_EQ(s.attendreJusqua(debut + limite, tube[0]), c.attendu);
    const auto duree = Horloge::now() - debut;
    fil.join();
    if (c.attendu == Reveil::limite) {
      EXPECT_GE(duree, limite);
    }
    EXPECT_LT(duree, 10s);
    ::close(tube[0]);
    if (tube[1] >= 0) ::close(tube[1]);
  }
}

// Ce que le déclencheur écrit avant de déclencher se lit sans autre verrou après une
// attente réussie : le signal sert de point de rendez-vous entre fils. Sous
// ThreadSanitizer, une attente qui rendrait vrai sur la seule foi du tube (que le
// modèle mémoire ne connaît pas) serait signalée comme une course.
TEST(Signal, CeQuiPrecedeLeDeclenchementEstVuApresLAttente) {
  Signal s;
  int valeur = 0;  // ni atomique ni gardée : seul le signal ordonne l'accès
  std::thread declencheur([&] {
    valeur = 42;
    s.declencher();
  });
  ASSERT_TRUE(s.attendre(30s));
  EXPECT_EQ(valeur, 42);
  declencheur.join();
}

// Des interruptions répétées (un signal du système, sans SA_RESTART) réveillent poll
// avant l'heure : l'attente ne doit ni s'arrêter là, ni perdre de vue sa limite.
TEST(Signal, InterruptionsNiRaccourcissentNiAllongent) {
  Signal s;
  bool declenche = true;
  const auto duree = essai::dureeSousInterruptions(
      [&](Horloge::time_point debut) { declenche = s.attendreJusqua(debut + 300ms); });

  EXPECT_FALSE(declenche);
  EXPECT_GE(duree, 300ms);
  EXPECT_LT(duree, 3s);
}

// Sans descripteur libre, le signal ne peut ouvrir son tube : il attend quand même,
// sans revenir avant la limite et en se réveillant au déclenchement.
TEST(Signal, AttenteSansDescripteurLibre) {
  rlimit ancienne;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &ancienne), 0);
  const int libre = ::dup(0);  // le plus petit numéro libre
  ASSERT_GE(libre, 0);
  ::close(libre);
  rlimit basse = ancienne;
  basse.rlim_cur = static_cast<rlim_t>(libre);  // aucun descripteur de plus

  Signal s;
  // Le fil qui déclenche démarre avant que les descripteurs manquent et ne finit
  // qu'après : UBSan a besoin de descripteurs pour vérifier le début et la fin d'un fil.
  std::atomic<int> etape{0};  // 1 : fil démarré ; 2 : déclencher ; 3 : finir
  auto attendreEtape = [&](int n) {
    while (etape.load() < n) std::this_thread::sleep_for(1ms);
  };
  std::thread declencheur([&] {
    etape = 1;
    attendreEtape(2);
    std::this_thread::sleep_for(50ms);
    s.declencher();
    attendreEtape(3);
  });
  attendreEtape(1);

  const bool abaissee = ::setrlimit(RLIMIT_NOFILE, &basse) == 0;
  const bool descripteur = s.descripteur() >= 0;
  const auto debut = Horloge::now();
  const bool avantLimite = s.attendreJusqua(debut + 100ms);
  const auto duree = Horloge::now() - debut;
  etape = 2;
  const auto debut2 = Horloge::now();
  const bool reveille = s.attendre(30s);
  const auto duree2 = Horloge::now() - debut2;
  ::setrlimit(RLIMIT_NOFILE, &ancienne);
  etape = 3;
  declencheur.join();

  ASSERT_TRUE(abaissee);
  EXPECT_FALSE(descripteur);
  EXPECT_FALSE(avantLimite);
  EXPECT_GE(duree, 100ms);
  EXPECT_LT(duree, 3s);
  EXPECT_TRUE(reveille);
  EXPECT_LT(duree2, 10s);
}

}  // namespace
}  // namespace tavexo
