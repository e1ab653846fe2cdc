// Le calendrier des sondes, l'horloge donnée par l'essai : bornes, échéances, résultats.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/sonde_calendrier.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using Horloge = Calendrier::Horloge;
using Depart = Calendrier::Depart;

const Horloge::time_point t0 = Horloge::time_point() + 1h;

ToucheConfig sondee(const std::string& id, std::int64_t toutes = 30,
                    std::vector<std::string> sonde = {"true"}) {
  ToucheConfig t;
  t.ID = id;
  t.Libelle = id;
  t.Commande = {"true"};
  t.Sonde = std::move(sonde);
  t.Toutes = toutes;
  return t;
}

std::vector<ToucheConfig> touches(int n) {
  std::vector<ToucheConfig> v;
  for (int i = 0; i < n; ++i) v.push_back(sondee("t" + std::to_string(100 + i)));
  return v;
}

Sondage vu(const std::string& valeur, std::optional<bool> actif = true,
           const std::string& raison = "") {
  return Sondage{valeur, actif, raison};
}

// Un calendrier sans hasard (les périodes valent `toutes` tout juste), sauf demande.
struct Fixture {
  double alea = 0;
  Calendrier cal{{}, [this] { return alea; }};

  std::optional<Depart> partir(Horloge::time_point t) {
    Horloge::time_point reveil;
    return cal.partir(t, reveil);
  }
  Horloge::time_point reveil(Horloge::time_point t) {
    Horloge::time_point r;
    EXPECT_FALSE(cal.partir(t, r).has_value());
    return r;
  }
};

// Deux passages à la fois et deux départs par seconde au plus : 60 sondes accueillies
// ensemble ont toutes leur premier passage en 30 s, jamais plus vite.
TEST(Calendrier, BornesDuPremierTour) {
  Fixture f;
  f.cal.configurer(touches(60), t0);
  f.cal.accueillir(t0);
  std::vector<Horloge::time_point> departs;
  Horloge::time_point t = t0;
  while (departs.size() < 60 && t < t0 + 1min) {
    std::optional<Depart> d = f.partir(t);
    if (!d) {
      t = std::min(f.reveil(t), t + 10ms);  // une fin de passage peut libérer une place
      continue;
    }
    departs.push_back(t);
    ASSERT_LE(f.cal.enCours(), 2);
    // Chaque passage dure 10 ms : la fenêtre des départs, et non les places, borne.
    f.cal.finir(*d, vu("x"), t + 10ms);
  }
  ASSERT_EQ(departs.size(), 60u);
  for (std::size_t i = 2; i < departs.size(); ++i) {
    EXPECT_GE(departs[i] - departs[i - 2], 1s) << i;  // jamais trois dans une seconde
  }
  EXPECT_LE(departs.back() - t0, 30s);
}

TEST(Calendrier, DeuxPlacesAuPlus) {
  Fixture f;
  f.cal.configurer(touches(3), t0);
  f.cal.accueillir(t0);
  std::optional<Depart> a = f.partir(t0);
  std::optional<Depart> b = f.partir(t0 + 2s);
  ASSERT_TRUE(a && b);
  // Les deux places prises : rien avant qu'une fin ne change quelque chose.
  EXPECT_EQ(f.reveil(t0 + 5s), Horloge::time_point::max());
  f.cal.finir(*a, vu("x"), t0 + 5s);
  std::optional<Depart> c = f.partir(t0 + 5s);
  ASSERT_TRUE(c);
  EXPECT_NE(c->id, a->id);
  EXPECT_NE(c->id, b->id);
}

TEST(Calendrier, RienHorsDUneSessionAccueillie) {
  Fixture f;
  f.cal.configurer(touches(2), t0);
  EXPECT_EQ(f.reveil(t0), Horloge::time_point::max());  // configurée, pas accueillie
  f.cal.apresCommande("t100", t0);
  EXPECT_EQ(f.reveil(t0 + 1s), Horloge::time_point::max());
  f.cal.accueillir(t0 + 2s);
  std::optional<Depart> d = f.partir(t0 + 2s);
  ASSERT_TRUE(d);
  f.cal.quitter();
  EXPECT_EQ(f.reveil(t0 + 3s), Horloge::time_point::max());
  // Le passage en cours finit et garde son résultat ; rien ne part après lui.
  EXPECT_TRUE(f.cal.finir(*d, vu("x"), t0 + 3s).affichage);
  EXPECT_EQ(f.reveil(t0 + 10min), Horloge::time_point::max());
  ASSERT_NE(f.cal.resultat(d->id), nullptr);
}

// Une touche n'a jamais deux passages à la fois : la commande finie pendant un passage le
// fait suivre d'un autre, dès sa fin, et non à côté de lui.
TEST(Calendrier, ApresLaCommandeJamaisDeuxPassagesDUneTouche) {
  Fixture f;
  f.cal.configurer({sondee("son")}, t0);
  f.cal.accueillir(t0);
  std::optional<Depart> d = f.partir(t0);
  ASSERT_TRUE(d);
  f.cal.apresCommande("son", t0 + 100ms);
  EXPECT_EQ(f.reveil(t0 + 200ms), Horloge::time_point::max());
  f.cal.finir(*d, vu("45 %"), t0 + 300ms);
  std::optional<Depart> relance = f.partir(t0 + 300ms);
  ASSERT_TRUE(relance);
  EXPECT_EQ(relance->id, "son");
  f.cal.finir(*relance, vu("45 %"), t0 + 400ms);
  // Hors d'un passage, la commande finie fait repartir la sonde aussitôt (la fenêtre des
  // départs le permet à t0 + 1,4 s).
  f.cal.apresCommande("son", t0 + 1400ms);
  EXPECT_TRUE(f.partir(t0 + 1400ms).has_value());
}

// Puis toutes les `toutes` secondes à ±10 % ; une échéance passée pendant un passage
// trop long est sautée.
TEST(Calendrier, PeriodeAuHasardEtEcheancesSautees) {
  struct Cas {
    double alea;
    std::chrono::milliseconds periode;
  };
  for (const Cas& c : {Cas{-1, 27000ms}, Cas{0, 30000ms}, Cas{1, 33000ms}, Cas{0.5, 31500ms}}) {
    Fixture f;
    f.alea = c.alea;
    f.cal.configurer({sondee("a", 30)}, t0);
    f.cal.accueillir(t0);
    std::optional<Depart> d = f.partir(t0);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->delai, 5s);
    f.cal.finir(*d, vu("x"), t0 + 1s);
    EXPECT_EQ(f.reveil(t0 + 2s), t0 + c.periode) << c.alea;
    EXPECT_TRUE(f.partir(t0 + c.periode).has_value()) << c.alea;
  }

  Fixture f;
  f.cal.configurer({sondee("lent", 5)}, t0);
  f.cal.accueillir(t0);
  std::optional<Depart> d = f.partir(t0);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->delai, 2500ms);
  f.cal.finir(*d, vu("x"), t0 + 12s);  // échéances de t0 + 5 s et + 10 s passées
  EXPECT_EQ(f.reveil(t0 + 12s), t0 + 15s);
}

TEST(Calendrier, ResultatAnnonceSeulementQuandLAffichageChange) {
  Fixture f;
  f.cal.configurer({sondee("a", 5)}, t0);
  f.cal.accueillir(t0);
  struct Cas {
    Sondage r;
    bool affichage;
    bool raison;
  };
  const std::vector<Cas> cas = {
      {vu("", std::nullopt, "code 2"), false, true},   // rien à montrer, l'écran n'a rien
      {vu("", std::nullopt, "code 2"), false, false},  // même raison : pas de ligne
      {vu("", std::nullopt, "signal 9"), false, true},
      {vu("45 %", true), true, true},  // répond de nouveau
      {vu("45 %", true), false, false},
      {vu("45 %", false), true, false},
      {vu("50 %", false), true, false},
      {vu("", std::nullopt, "délai dépassé (2.5s)"), true, true},  // redevenue inconnue
  };
  Horloge::time_point t = t0;
  for (std::size_t i = 0; i < cas.size(); ++i) {
    std::optional<Depart> d = f.partir(t);
    ASSERT_TRUE(d) << i;
    const Calendrier::Bilan b = f.cal.finir(*d, cas[i].r, t + 1s);
    EXPECT_EQ(b.affichage, cas[i].affichage) << i;
    EXPECT_EQ(b.raison, cas[i].raison) << i;
    ASSERT_NE(f.cal.resultat("a"), nullptr);
    EXPECT_EQ(f.cal.resultat("a")->valeur, cas[i].r.valeur);
    t += 10s;
  }
}

// Relire la configuration garde le résultat d'une sonde inchangée ; une sonde changée ou
// retirée le perd, et un passage parti avant le changement ne le rend pas.
TEST(Calendrier, ConfigurationRelue) {
  Fixture f;
  f.cal.configurer({sondee("garde"), sondee("change"), sondee("retire")}, t0);
  f.cal.accueillir(t0);
  std::vector<Depart> partis;
  for (Horloge::time_point t = t0; partis.size() < 3; t += 1s) {
    while (std::optional<Depart> d = f.partir(t)) {
      partis.push_back(*d);
      f.cal.finir(*d, vu("avant"), t);
    }
  }
  std::optional<Depart> enVol = f.partir(t0 + 40s);  // « change », la plus en retard
  ASSERT_TRUE(enVol);

  f.cal.configurer({sondee("garde", 60), sondee("change", 30, {"false"})}, t0 + 41s);
  EXPECT_NE(f.cal.resultat("garde"), nullptr);
  EXPECT_EQ(f.cal.resultat("change"), nullptr);
  EXPECT_EQ(f.cal.resultat("retire"), nullptr);
  EXPECT_FALSE(f.cal.finir(*enVol, vu("ancienne sonde"), t0 + 42s).affichage);
  EXPECT_EQ(f.cal.resultat(enVol->id), nullptr);
  // La sonde changée part au plus tôt (après « garde », plus en retard qu'elle), avec
  // son nouveau programme.
  std::optional<Depart> premiere = f.partir(t0 + 42s);
  std::optional<Depart> neuve = f.partir(t0 + 42s);
  ASSERT_TRUE(premiere && neuve);
  EXPECT_EQ(premiere->id, "garde");
  EXPECT_EQ(neuve->id, "change");
  EXPECT_EQ(neuve->args, std::vector<std::string>{"false"});
}

}  // namespace
}  // namespace tavexo
