// Les lignes répétées du journal : une par sorte et par fenêtre, et un bilan de celles
// qui ont été tues.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commun/limiteur.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using Horloge = Limiteur::Horloge;

// Un journal sur /dev/null dont on garde les messages, dans l'ordre.
class Lignes {
 public:
  Lignes() : nul_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), journal_(nul_) {
    journal_.observer([this](std::string_view m) { lignes_.emplace_back(m); });
  }
  ~Lignes() { ::close(nul_); }
  Journal& journal() { return journal_; }
  const std::vector<std::string>& lignes() const { return lignes_; }

 private:
  int nul_;
  Journal journal_;
  std::vector<std::string> lignes_;  // sous le verrou du journal
};

TEST(Limiteur, UneLigneParSorteEtParFenetrePuisLeBilanDesTues) {
  // Un événement : à `t` depuis le début, une ligne de la sorte `sorte` (son message :
  // sorte et instant), ou un appel de bilan quand `sorte` est vide.
  struct Evenement {
    std::chrono::seconds t;
    std::string sorte;
  };
  struct Cas {
    const char* nom;
    std::vector<Evenement> evenements;
    std::vector<std::string> attendu;
  };
  const std::string refus = " connexions refusées depuis 1 min";
  const std::vector<Cas> cas = {
      {"une ligne seule", {{0s, "a"}}, {"a 0"}},
      {"répétitions tues, bilan à la fin de la fenêtre",
       {{0s, "a"}, {10s, "a"}, {20s, "a"}, {59s, "a"}, {59s, ""}, {60s, ""}, {61s, ""}},
       {"a 0", "3" + refus}},
      {"ligne après la fenêtre : le bilan la précède",
       {{0s, "a"}, {1s, "a"}, {61s, "a"}, {62s, "a"}, {121s, ""}},
       {"a 0", "1" + refus, "a 61", "1" + refus}},
      {"sortes séparées",
       {{0s, "a"}, {1s, "b"}, {2s, "a"}, {3s, "b"}, {4s, "b"}, {61s, ""}},
       {"a 0", "b 1", "1" + refus, "2" + refus}},
      {"fenêtre finie sans répétition : pas de bilan",
       {{0s, "a"}, {61s, ""}, {62s, "a"}},
       {"a 0", "a 62"}},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    Lignes l;
    Limiteur limiteur(l.journal());
    const Horloge::time_point debut{};
    for (const Evenement& e : c.evenements) {
      if (e.sorte.empty()) {
        limiteur.bilan(debut + e.t);
      } else {
        limiteur.ecrire(e.sorte, e.sorte + " " + std::to_string(e.t.count()),
                        "connexions refusées", debut + e.t);
      }
    }
    EXPECT_EQ(l.lignes(), c.attendu);
  }
}

// Une sorte par adresse, sous une attaque de mille adresses : la mémoire reste bornée,
// et les lignes sans place sont comptées ensemble, puis dites.
TEST(Limiteur, SortesSansFinBorneesEnMemoire) {
  Lignes l;
  Limiteur limiteur(l.journal());
  const Horloge::time_point debut{};
  constexpr std::size_t kSortes = Limiteur::kSortesMax + 100;
  for (std::size_t i = 0; i < kSortes; ++i) {
    limiteur.ecrire("adresse " + std::to_string(i), "refus " + std::to_string(i), "refus", debut);
  }
  // Une ligne par sorte qui a trouvé sa place, et la première des autres.
  ASSERT_EQ(l.lignes().size(), Limiteur::kSortesMax + 1);
  EXPECT_EQ(l.lignes().back(), "refus " + std::to_string(Limiteur::kSortesMax));
  limiteur.bilan(debut + 1min);
  ASSERT_EQ(l.lignes().size(), Limiteur::kSortesMax + 2);
  EXPECT_EQ(l.lignes().back(), "99 lignes d'autres sortes depuis 1 min");
  // Les fenêtres finies ont rendu leur place : une sorte nouvelle est écrite.
  EXPECT_TRUE(limiteur.ecrire("neuve", "neuve", "neuves", debut + 1min));
}

// Plusieurs fils à la fois sur la même sorte : une seule ligne écrite, toutes les autres
// comptées, aucune perdue.
TEST(Limiteur, FilsConcurrentsNiLigneEnTropNiComptePerdu) {
  Lignes l;
  Limiteur limiteur(l.journal());
  const Horloge::time_point debut{};
  constexpr int kFils = 4, kLignes = 1000;
  std::vector<std::thread> fils;
  for (int f = 0; f < kFils; ++f) {
    fils.emplace_back([&] {
      for (int i = 0; i < kLignes; ++i) limiteur.ecrire("a", "a", "refus", debut);
    });
  }
  for (auto& t : fils) t.join();
  limiteur.bilan(debut + 1min);
  EXPECT_EQ(l.lignes(),
            (std::vector<std::string>{"a", std::to_string(kFils * kLignes - 1) + " refus depuis 1 min"}));
}

}  // namespace
}  // namespace tavexo
