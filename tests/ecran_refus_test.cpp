// Les refus de jeton par adresse, sur une horloge d'essai : la fenêtre glissante de
// l'écart, la ligne par minute, et la mémoire bornée.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ecran/refus.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using T = LimiteRefus::Horloge::time_point;

// Chaque refus à son instant (secondes depuis t0) : dit-on une ligne, combien de tus
// porte-t-elle, l'adresse est-elle écartée par lui, l'est-elle juste après.
struct Pas {
  int seconde;
  bool dire;
  std::size_t tus;
  bool ecarteeMaintenant;
};

TEST(LimiteRefus, CinqRefusDansUneFenetreGlissanteEcartentLAdresse) {
  const T t0{};
  const Pas pas[] = {
      {0, true, 0, false},   {10, false, 0, false}, {20, false, 0, false},
      {30, false, 0, false},
      // 4 refus en 30 s, puis le cinquième à 65 s : le premier est sorti de la fenêtre.
      {65, true, 3, false},
      // 10, 20, 30, 65, 69 : cinq en moins d'une minute, écartée jusqu'à 129.
      {69, true, 0, true},   {80, false, 0, false},
  };
  LimiteRefus l;
  for (const Pas& p : pas) {
    const T t = t0 + std::chrono::seconds(p.seconde);
    const LimiteRefus::Decision d = l.refuser("192.0.2.7", t);
    EXPECT_EQ(d.dire, p.dire) << p.seconde;
    EXPECT_EQ(d.tus, p.tus) << p.seconde;
    EXPECT_EQ(d.ecarteeMaintenant, p.ecarteeMaintenant) << p.seconde;
  }
  EXPECT_TRUE(l.ecartee("192.0.2.7", t0 + 128s));
  EXPECT_FALSE(l.ecartee("192.0.2.7", t0 + 129s));
  EXPECT_FALSE(l.ecartee("192.0.2.8", t0 + 100s)) << "une autre adresse n'y est pour rien";
}

TEST(LimiteRefus, LaMemoireResteBorneeSousUnBalayageDAdresses) {
  LimiteRefus l;
  const T t0{};
  // Un balayage de beaucoup d'adresses dans la même minute (IPv6 en donne à volonté).
  for (std::size_t k = 0; k < 3 * LimiteRefus::kAdressesMax; ++k) {
    l.refuser("a" + std::to_string(k), t0 + 10s);
    ASSERT_LE(l.suivies(), LimiteRefus::kAdressesMax);
  }
}

}  // namespace
}  // namespace tavexo
