// Le passage d'une sonde, avec de vrais programmes (sh -c) : ce que chaque fin donne, ce
// qui est lu de la sortie, et la limite qui tue tout le groupe.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/sonde.h"
#include "agent/sonde_unix.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using essai::DossierTemporaire;
using Horloge = std::chrono::steady_clock;

const std::string kPoints = "\xe2\x80\xa6";  // « … »

Sondage sh(const std::string& script, std::chrono::nanoseconds delai = 30s) {
  return executerSonde({"sh", "-c", script}, delai);
}

TEST(PremiereLigne, CouperCommeUnLibelle) {
  struct Cas {
    std::string sortie;
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      {"", ""},
      {"45 %\n", "45 %"},
      {"  45 %  \r\nsuite\n", "45 %"},  // la première ligne, pas la dernière
      {"\nsuite\n", ""},                // une première ligne vide ne montre rien
      {"\u00a0actif\u2003", "actif"},   // espaces Unicode aux bouts
      {std::string(40, 'v'), std::string(40, 'v')},
      {std::string(41, 'v'), std::string(39, 'v') + kPoints},
      {std::string(40, 'e') + "\xc3\xa9", std::string(39, 'e') + kPoints},  // 41 caractères
  };
  for (const Cas& c : cas) EXPECT_EQ(premiereLigne(c.sortie), c.attendu) << c.sortie;
}

TEST(DelaiSonde, MoitieDeLIntervalleCinqSecondesAuPlus) {
  EXPECT_EQ(delaiSonde(5), 2500ms);
  EXPECT_EQ(delaiSonde(9), 4500ms);
  EXPECT_EQ(delaiSonde(10), 5s);
  EXPECT_EQ(delaiSonde(3600), 5s);
}

// Chaque sorte de fin : ce que la touche montre (valeur, actif) et ce que le journal dira.
TEST(ExecuterSonde, ChaqueFin) {
  struct Cas {
    std::string script;
    std::string valeur;
    std::optional<bool> actif;
    std::string raison;
  };
  const std::vector<Cas> cas = {
      {"echo '45 %'", "45 %", true, ""},
      {"echo coupé; exit 1", "coupé", false, ""},
      {"exit 0", "", true, ""},
      {"echo '  en panne '; exit 2", "en panne", std::nullopt, "code 2"},
      {"exit 255", "", std::nullopt, "code 255"},
      // Seule la sortie standard compte : ce qu'écrit la sortie d'erreur n'apparaît pas.
      {"echo bruit >&2; echo vrai", "vrai", true, ""},
      {"echo bruit >&2; exit 1", "", false, ""},
      {"echo " + std::string(60, 'x'), std::string(39, 'x') + kPoints, true, ""},
      {"echo mourant; kill -TERM $$", "", std::nullopt, "signal 15"},
  };
  for (const Cas& c : cas) {
    const Sondage s = sh(c.script);
    EXPECT_EQ(s.valeur, c.valeur) << c.script;
    EXPECT_EQ(s.actif, c.actif) << c.script;
    EXPECT_EQ(s.raison, c.raison) << c.script;
  }
}

TEST(ExecuterSonde, ProgrammeIntrouvableSansAttendre) {
  const auto debut = Horloge::now();
  const Sondage s = executerSonde({"tavexo-sonde-absente"}, 5s);
  EXPECT_LT(Horloge::now() - debut, 5s);
  EXPECT_EQ(s.valeur, "");
  EXPECT_FALSE(s.actif.has_value());
  EXPECT_EQ(s.raison, "programme « tavexo-sonde-absente » introuvable");
}

// Seuls les 4 Kio du début sont lus : une première ligne de 5000 espaces suivies de « x »
// ne montre rien (lire plus donnerait « x »), et une sortie de 1 Mio ne coûte pas plus.
TEST(ExecuterSonde, SeulsLesQuatrePremiersKioSontLus) {
  const Sondage blanc = sh("printf '%5000s' ''; echo x");
  EXPECT_EQ(blanc.valeur, "");
  EXPECT_EQ(blanc.actif, true);

  const Sondage long_ = sh("head -c 1048576 /dev/zero | tr '\\0' a");
  EXPECT_EQ(long_.valeur, std::string(39, 'a') + kPoints);
  EXPECT_EQ(long_.actif, true);
}

TEST(ExecuterSonde, SondePendueTueeALaLimiteAvecSonGroupe) {
  essai::recueillirLesOrphelins();
  DossierTemporaire d;
  const std::string script = "echo $$ > '" + d / "parent" + "'; sleep 30 & echo $! > '" +
                             d / "petit" + "'; echo 'trop tard'; wait";
  const auto debut = Horloge::now();
  const Sondage s = sh(script, 1s);
  const auto duree = Horloge::now() - debut;
  EXPECT_EQ(s.raison, "délai dépassé (1s)");
  EXPECT_EQ(s.valeur, "");  // ce qu'elle a écrit avant sa limite ne compte pas
  EXPECT_FALSE(s.actif.has_value());
  EXPECT_GE(duree, 1s);
  EXPECT_LT(duree, 10s);

  const pid_t parent = std::atoi(essai::lire(d / "parent").c_str());
  const pid_t petit = std::atoi(essai::lire(d / "petit").c_str());
  ASSERT_GT(parent, 0);
  ASSERT_GT(petit, 0);
  errno = 0;
  EXPECT_EQ(::waitpid(parent, nullptr, WNOHANG), -1);  // récoltée, pas même un zombie
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(essai::disparu(petit));  // le petit-enfant de son groupe est mort aussi
}

}  // namespace
}  // namespace tavexo
