// Les outils de texte, les verbes de format, la valeur d'erreur et le journal.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commun/erreur.h"
#include "commun/format.h"
#include "commun/journal.h"
#include "commun/texte.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;

TEST(CompterCaracteres, OctetInvalideCompteUn) {
  struct Cas {
    std::string texte;
    std::size_t attendu;
  };
  const std::vector<Cas> cas = {
      {"", 0},
      {"abc", 3},
      {"\xc3\xa9t\xc3\xa9", 3},           // été
      {"\xf0\x9f\x98\x80", 1},            // emoji de 4 octets
      {"\xff", 1},                        // octet seul invalide
      {"\xe2\x82", 2},                    // séquence tronquée : deux octets invalides
      {"\xed\xa0\x80", 3},                // substitut encodé : trois octets invalides
      {"\xc0\xaf", 2},                    // forme trop longue
      {"a\xf4\x90\x80\x80z", 6},          // au-delà de U+10FFFF
  };
  for (const auto& c : cas) EXPECT_EQ(compterCaracteres(c.texte), c.attendu) << quoter(c.texte);
}

TEST(MemeCle, PliageSimpleSansToucherAuxSeparateurs) {
  struct Cas {
    std::string cle, nom;
    bool attendu;
  };
  const std::vector<Cas> cas = {
      {"type", "type", true},          {"TYPE", "type", true},
      {"Type", "type", true},          {"\xe2\x84\xaa" "ey", "key", true},  // signe kelvin
      {"\xc5\xbf" "ecret", "secret", true},                              // s long
      {"\xc4\xb0" "d", "id", false},     // İ : pliage turc seulement
      {"EN_COURS", "en_cours", true},  {"en-cours", "en_cours", false},
      {"encours", "en_cours", false},  {"type ", "type", false},
      {"typ", "type", false},          {"", "type", false},
  };
  for (const auto& c : cas) EXPECT_EQ(memeCle(c.cle, c.nom), c.attendu) << quoter(c.cle);
}

TEST(EstUtf8Valide, RefuseToutOctetHorsSequence) {
  EXPECT_TRUE(estUtf8Valide("été \xf0\x9f\x98\x80"));
  EXPECT_TRUE(estUtf8Valide(""));
  EXPECT_FALSE(estUtf8Valide("a\xff"));
  EXPECT_FALSE(estUtf8Valide("\xed\xa0\x80"));  // substitut encodé
  EXPECT_FALSE(estUtf8Valide("\xe2\x82"));       // séquence coupée
}

TEST(Tronquer, CoupeA80CaracteresAvecPointsDeSuspension) {
  const std::string e80(80, 'e');
  EXPECT_EQ(tronquer(e80), e80);
  EXPECT_EQ(tronquer(e80 + "x"), std::string(79, 'e') + "\u2026");
  std::string accents;
  for (int i = 0; i < 81; ++i) accents += "\xc3\xa9";
  std::string attendu;
  for (int i = 0; i < 79; ++i) attendu += "\xc3\xa9";
  EXPECT_EQ(tronquer(accents), attendu + "\u2026");
  EXPECT_EQ(compterCaracteres(tronquer(accents)), 80u);
  // Un octet invalide conservé dans le texte coupé devient U+FFFD.
  const std::string invalide = "\xff" + std::string(90, 'a');
  EXPECT_EQ(tronquer(invalide), "\xef\xbf\xbd" + std::string(78, 'a') + "\u2026");
  // Sous la limite, les octets invalides restent tels quels.
  EXPECT_EQ(tronquer("\xff"), "\xff");
}

TEST(Joindre, SecondTexteVideDonneLePremier) {
  EXPECT_EQ(joindre("code 1", ""), "code 1");
  EXPECT_EQ(joindre("code 2", "boum"), "code 2 : boum");
}

TEST(RognerEspaces, EspacesUnicodeAuxDeuxBouts) {
  struct Cas {
    std::string texte, attendu;
  };
  const std::vector<Cas> cas = {
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\xa0x\xe2\x80\x83", "x"},   // espace insécable, cadratin
      {"\xe3\x80\x80\xe2\x80\xa8y", "y"},  // espace idéographique, séparateur de ligne
      {"   ", ""},
      {"\xff ", "\xff"},  // un octet invalide n'est pas un espace
      {" \xe2\x80\x8b ", "\xe2\x80\x8b"},  // espace sans chasse : Cf, pas un espace
  };
  for (const auto& c : cas) EXPECT_EQ(rognerEspaces(c.texte), c.attendu) << quoter(c.texte);
}

TEST(Quoter, EchappementsDesNonImprimables) {
  struct Cas {
    std::string texte, attendu;
  };
  const std::vector<Cas> cas = {
      {"", "\"\""},
      {"abc déf", "\"abc déf\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\0\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"\xc2\x85", "\"\\u0085\""},          // NEL : contrôle C1
      {"\xc2\xa0", "\"\\u00a0\""},          // espace insécable : Zs, non imprimable
      {"\xe2\x80\x8b", "\"\\u200b\""},      // Cf
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},  // Cf hors du plan de base
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji : So, imprimable
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD valide : imprimable
      {"\xcc\x81", "\"\xcc\x81\""},          // marque combinante : imprimable
  };
  for (const auto& c : cas) EXPECT_EQ(quoter(c.texte), c.attendu);
}

TEST(Quoter, PrecisionCoupeAvantDeCiter) {
  const std::string long_(50, 'x');
  EXPECT_EQ(quoter(long_, 40), "\"" + std::string(40, 'x') + "\"");
  std::string accents;
  for (int i = 0; i < 45; ++i) accents += "\xc3\xa9";
  EXPECT_EQ(compterCaracteres(quoter(accents, 40)), 42u);
  EXPECT_EQ(quoter("court", 200), "\"court\"");
}

TEST(Duree, FormeHeuresMinutesSecondes) {
  struct Cas {
    std::chrono::nanoseconds d;
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      {1s, "1s"},         {5s, "5s"},         {30s, "30s"},        {60s, "1m0s"},
      {90s, "1m30s"},     {3600s, "1h0m0s"},  {3661s, "1h1m1s"},   {0s, "0s"},
      {1500ms, "1.5s"},   {250ms, "250ms"},   {10us, "10\u00b5s"}, {7ns, "7ns"},
      {-2s, "-2s"},       {100h, "100h0m0s"},
  };
  for (const auto& c : cas) EXPECT_EQ(duree(c.d), c.attendu);
}

// Les bilans du journal disent « depuis 1 min » : une minute entière ne doit pas
// devenir « 60 s », ni une durée plus courte qu'une seconde « 0 s ».
TEST(DureeArrondie, UniteQuiTombeJuste) {
  struct Cas {
    std::chrono::nanoseconds d;
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      {60s, "1 min"}, {120s, "2 min"}, {90s, "90 s"}, {1s, "1 s"},
      {1500ms, "1 s"}, {250ms, "250 ms"}, {0s, "0 ms"},
  };
  for (const auto& c : cas) EXPECT_EQ(dureeArrondie(c.d), c.attendu) << c.attendu;
}

TEST(Erreur, EnveloppeGardeLaCauseReconnaissable) {
  const Erreur distinguee("ligne de plus de 6291456 octets");
  const Erreur memeTexte("ligne de plus de 6291456 octets");
  const Erreur une = Erreur::avecContexte("lecture", distinguee);
  const Erreur deux = Erreur::envelopper(une.message() + " (encore)", une);
  EXPECT_EQ(deux.message(), "lecture : ligne de plus de 6291456 octets (encore)");
  EXPECT_TRUE(deux.est(distinguee));
  EXPECT_TRUE(deux.est(une));
  EXPECT_FALSE(deux.est(memeTexte));  // même texte, autre valeur
  EXPECT_FALSE(Erreur().est(distinguee));
  EXPECT_FALSE(static_cast<bool>(Erreur()));
  EXPECT_EQ(Erreur().message(), "");
}

TEST(Erreur, NumeroSystemeTraverseLesEnveloppes) {
  const Erreur base = Erreur::depuisErrno(EHOSTUNREACH, "connexion");
  const Erreur enveloppee = Erreur::avecContexte("écran", base);
  EXPECT_EQ(enveloppee.numero(), EHOSTUNREACH);
  EXPECT_EQ(enveloppee.message().rfind("écran : connexion : ", 0), 0u);
  EXPECT_EQ(Erreur("x").numero(), 0);
}

class JournalFichier : public ::testing::Test {
 protected:
  void SetUp() override {
    char modele[] = "/tmp/tavexo-journal-XXXXXX";
    fd_ = mkstemp(modele);
    ASSERT_GE(fd_, 0);
    unlink(modele);
  }
  void TearDown() override { close(fd_); }
  std::string contenu() {
    std::string texte;
    char tampon[65536];
    ssize_t n;
    off_t pos = 0;
    while ((n = pread(fd_, tampon, sizeof tampon, pos)) > 0) {
      texte.append(tampon, static_cast<std::size_t>(n));
      pos += n;
    }
    return texte;
  }
  int fd_ = -1;
};

TEST_F(JournalFichier, LigneDateeSansAutrePrefixe) {
  Journal journal(fd_);
  journal.ecrire("écran : EOF — nouvel essai dans 1s");
  const std::string texte = contenu();
  EXPECT_TRUE(std::regex_match(
      texte, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} écran : EOF — nouvel essai "
                        "dans 1s\n")))
      << texte;
}

TEST_F(JournalFichier, LignesDeFilsDifferentsNeSeMelentPas) {
  Journal journal(fd_);
  const std::string longue(5000, 'z');
  std::vector<std::thread> fils;
  for (int f = 0; f < 4; ++f) {
    fils.emplace_back([&journal, &longue, f] {
      for (int i = 0; i < 100; ++i) journal.ecrire(std::to_string(f) + longue);
    });
  }
  for (auto& t : fils) t.join();
  const std::string texte = contenu();
  std::size_t lignes = 0, debut = 0;
  for (std::size_t fin; (fin = texte.find('\n', debut)) != std::string::npos; debut = fin + 1) {
    const std::string ligne = texte.substr(debut, fin - debut);
    ASSERT_EQ(ligne.size(), 20u + 1u + 5000u);
    ++lignes;
  }
  EXPECT_EQ(lignes, 400u);
}

TEST(JournalFatal, EcritPuisSortAvecUn) {
  EXPECT_EXIT(
      {
        Journal journal(2);
        journal.fatal("config.json : « ecran » manquant");
      },
      ::testing::ExitedWithCode(1), "[0-9][0-9]:[0-9][0-9]:[0-9][0-9] config.json : « ecran » manquant");
}

}  // namespace
}  // namespace tavexo
