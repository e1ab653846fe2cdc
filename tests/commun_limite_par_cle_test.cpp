// Ce que la limite par clé fait au-delà de ce qu'en tirent le Limiteur du journal, les
// refus de l'écran et les noms d'hôte refusés (leurs tests) : plusieurs admis par
// fenêtre fixe, un événement forcé, et une fenêtre glissante sans écart.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commun/limite_par_cle.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using Fenetre = LimiteParCle::Fenetre;
const LimiteParCle::Horloge::time_point t0{};

// Un événement de la clé « a » à `t` depuis t0, et ce qu'il doit rendre.
struct Cas {
  std::chrono::seconds t;
  bool forcer;
  bool admis;
  std::uint64_t tus;
};

void rejouer(LimiteParCle& limite, const std::vector<Cas>& cas) {
  for (const Cas& c : cas) {
    const LimiteParCle::Verdict v = limite.noter("a", t0 + c.t, {}, c.forcer);
    EXPECT_EQ(v.admis, c.admis) << "à " << c.t.count() << " s";
    EXPECT_EQ(v.tus, c.tus) << "à " << c.t.count() << " s";
  }
}

// Trois essais par minute : la fenêtre ouverte au premier les compte, refuse le
// quatrième, et rend le compte des refusés avec le premier admis d'après.
TEST(LimiteParCle, FenetreFixeAdmetPlusieursPuisRendLesTus) {
  LimiteParCle limite({.fenetre = Fenetre::Fixe, .duree = 60s, .admis = 3, .clesMax = 8});
  rejouer(limite, {{0s, false, true, 0},
                   {10s, false, true, 0},
                   {20s, false, true, 0},
                   {30s, false, false, 0},
                   {59s, false, false, 0},
                   {60s, false, true, 2}});
  EXPECT_FALSE(limite.pleine("a", t0 + 60s));
  limite.noter("a", t0 + 61s);
  limite.noter("a", t0 + 62s);
  EXPECT_TRUE(limite.pleine("a", t0 + 62s));
  EXPECT_FALSE(limite.pleine("a", t0 + 120s));  // la fenêtre ouverte à 60 s est finie
  EXPECT_EQ(limite.finFenetre("a"), t0 + 120s);
  EXPECT_FALSE(limite.pleine("b", t0));
  EXPECT_EQ(limite.finFenetre("b"), LimiteParCle::Horloge::time_point{});
}

// Un événement forcé passe au milieu d'une fenêtre, emporte les tus et en ouvre une
// nouvelle à son instant.
TEST(LimiteParCle, ForcerOuvreUneFenetreNeuve) {
  LimiteParCle limite({.fenetre = Fenetre::Fixe, .duree = 60s, .admis = 1, .clesMax = 8});
  rejouer(limite, {{0s, false, true, 0},
                   {10s, false, false, 0},
                   {20s, true, true, 1},
                   {70s, false, false, 0},
                   {80s, false, true, 1}});
}

// Sans écart, la fenêtre glissante refuse seulement ce qui dépasse : deux par
// 60 s, comptés sur les 60 s qui précèdent chaque événement.
TEST(LimiteParCle, FenetreGlissanteSansEcart) {
  LimiteParCle limite({.fenetre = Fenetre::Glissante, .duree = 60s, .admis = 2, .clesMax = 8});
  rejouer(limite, {{0s, false, true, 0},
                   {30s, false, true, 0},
                   {59s, false, false, 0},
                   {61s, false, false, 0},  // 30 s et 59 s le précèdent
                   {120s, false, true, 2}});
  EXPECT_FALSE(limite.ecartee("a", t0 + 61s));
}

// Les clés sans place partagent une clé commune, dont la note est toujours la même, et
// les fenêtres finies laissent la leur en donnant leur bilan.
TEST(LimiteParCle, DebordementPartageEtBilan) {
  LimiteParCle limite({.fenetre = Fenetre::Fixe,
                       .duree = 60s,
                       .admis = 1,
                       .clesMax = 2,
                       .noteCommune = "autres"});
  EXPECT_TRUE(limite.noter("a", t0, "na").admis);
  EXPECT_FALSE(limite.noter("a", t0 + 1s, "na").admis);
  EXPECT_TRUE(limite.noter("b", t0 + 30s, "nb").admis);
  const LimiteParCle::Verdict c = limite.noter("c", t0 + 30s, "nc");
  EXPECT_TRUE(c.admis);
  EXPECT_TRUE(c.partage);
  EXPECT_FALSE(limite.noter("d", t0 + 31s, "nd").admis);
  // À 60 s, « a » a fini sa fenêtre : elle laisse sa place à « e », avec son bilan.
  std::vector<std::string> bilans;
  const auto noterBilan = [&](std::string_view cle, std::uint64_t tus, std::string_view note) {
    bilans.push_back(std::string(cle) + ":" + std::to_string(tus) + ":" + std::string(note));
  };
  EXPECT_TRUE(limite.noter("e", t0 + 60s, "ne", false, noterBilan).admis);
  EXPECT_EQ(bilans, std::vector<std::string>{"a:1:na"});
  EXPECT_EQ(limite.suivies(), 2u);
  // À 90 s, la clé commune rend ses tus sous sa note, sans être oubliée.
  bilans.clear();
  limite.oublierFinies(t0 + 90s, noterBilan);
  // « b », fini sans tus, part sans bilan.
  EXPECT_EQ(bilans, std::vector<std::string>{":1:autres"});
  EXPECT_EQ(limite.suivies(), 1u);
}

}  // namespace
}  // namespace tavexo
