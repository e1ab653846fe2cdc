// `tavexo-ecran appairer` contre un écran (son canal et son appairage) dans un HOME
// jetable : liens et code QR, oubli avec ou sans écran en marche, code d'un usage.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ecran/appairage/appairage.h"
#include "systeme/canal_local.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;

// Ce qu'une commande a écrit dans un fichier temporaire.
std::string lire(std::FILE* f) {
  std::string texte;
  std::rewind(f);
  char tampon[4096];
  for (std::size_t n; (n = std::fread(tampon, 1, sizeof tampon, f)) > 0;) texte.append(tampon, n);
  return texte;
}

class Appairer : public ::testing::Test {
 protected:
  void SetUp() override {
    char modele[] = "/tmp/tvx-home-XXXXXX";
    ASSERT_NE(::mkdtemp(modele), nullptr);
    home_ = modele;
    sortie_ = std::tmpfile();
    erreurs_ = std::tmpfile();
  }
  void TearDown() override {
    std::fclose(sortie_);
    std::fclose(erreurs_);
    std::filesystem::remove_all(home_);
  }
  // L'écran : son appairage et son canal.
  void demarrerEcran() {
    auto a = Appairage::ouvrir(cheminAppareils(home_), [this] { return maintenant_; });
    ASSERT_FALSE(a.erreur) << a.erreur.message();
    appairage_ = std::move(a.valeur);
    auto c = ServeurCanal::ouvrir(cheminCanalAppairage(home_), [this](const std::string& d) {
      return appairage_->repondreCanal(d, [] {
        return std::vector<std::string>{"http://mac.local:8080/", "http://192.0.2.7:8080/"};
      });
    });
    ASSERT_FALSE(c.erreur) << c.erreur.message();
    canal_ = std::move(c.valeur);
  }
  int appairer(std::vector<std::string> arguments) {
    std::rewind(sortie_);
    std::rewind(erreurs_);
    return commandeAppairer(arguments, home_, false, sortie_, erreurs_);
  }
  std::string home_;
  std::FILE* sortie_ = nullptr;
  std::FILE* erreurs_ = nullptr;
  CodesAppairage::Instant maintenant_{};
  std::unique_ptr<Appairage> appairage_;
  std::unique_ptr<ServeurCanal> canal_;
};

TEST_F(Appairer, UnLienParAdresseEtLeCodeQrDuPremier) {
  demarrerEcran();
  ASSERT_EQ(appairer({}), 0) << lire(erreurs_);
  const std::string texte = lire(sortie_);
  const auto debut = texte.find("http://mac.local:8080/appairer#");
  ASSERT_NE(debut, std::string::npos) << texte;
  const std::string code = texte.substr(debut + 31, 26);
  EXPECT_NE(texte.find("http://192.0.2.7:8080/appairer#" + code), std::string::npos) << texte;
  EXPECT_NE(texte.find("\u2588"), std::string::npos) << "pas de code QR";
  // Le code imprimé est celui que l'écran attend, une fois.
  const auto appareil = appairage_->echanger(code);
  ASSERT_FALSE(appareil.erreur) << appareil.erreur.message();
  EXPECT_TRUE(appairage_->appareils().prouve(appareil.valeur.identifiant, appareil.valeur.preuve));
  const auto encore = appairage_->echanger(code);
  ASSERT_TRUE(encore.erreur.est(ErrCodeRefuse()));
  EXPECT_NE(encore.erreur.message().find("déjà servi"), std::string::npos);
}

TEST_F(Appairer, UnCodeExpireEstRefuseEnLeDisant) {
  demarrerEcran();
  const std::string code = appairage_->nouveauCode();
  maintenant_ += CodesAppairage::kValidite;
  const auto r = appairage_->echanger(code);
  ASSERT_TRUE(r.erreur.est(ErrCodeRefuse()));
  EXPECT_NE(r.erreur.message().find("expiré"), std::string::npos);
  EXPECT_EQ(appairage_->appareils().nombre(), 0u);
}

TEST_F(Appairer, OublierAvecEtSansEcranEnMarche) {
  demarrerEcran();
  const auto un = appairage_->echanger(appairage_->nouveauCode()).valeur;
  ASSERT_EQ(appairer({"--oublier"}), 0) << lire(erreurs_);
  EXPECT_NE(lire(sortie_).find("appareils oubliés (1)"), std::string::npos);
  // L'écran en marche l'a oublié tout de suite, pas seulement dans son fichier.
  EXPECT_FALSE(appairage_->appareils().reconnu(un.identifiant));

  const auto deux = appairage_->echanger(appairage_->nouveauCode()).valeur;
  canal_.reset();
  appairage_.reset();
  ASSERT_EQ(appairer({"--oublier"}), 0) << lire(erreurs_);
  demarrerEcran();
  EXPECT_FALSE(appairage_->appareils().reconnu(deux.identifiant));
}

TEST_F(Appairer, SansEcranOuMalAppeleLeDit) {
  struct Cas {
    std::vector<std::string> arguments;
    int statut;
    const char* attendu;
  };
  for (const Cas& c : {Cas{{}, 1, "lancez d'abord l'écran"}, Cas{{"--autre"}, 2, "usage"}}) {
    EXPECT_EQ(appairer(c.arguments), c.statut);
    EXPECT_NE(lire(erreurs_).find(c.attendu), std::string::npos) << lire(erreurs_);
  }
}

TEST_F(Appairer, EcranSansAdresseJoignable) {
  auto a = Appairage::ouvrir(cheminAppareils(home_));
  ASSERT_FALSE(a.erreur);
  appairage_ = std::move(a.valeur);
  auto c = ServeurCanal::ouvrir(cheminCanalAppairage(home_), [this](const std::string& d) {
    return appairage_->repondreCanal(d, [] { return std::vector<std::string>{}; });
  });
  ASSERT_FALSE(c.erreur);
  canal_ = std::move(c.valeur);
  EXPECT_EQ(appairer({}), 1);
  EXPECT_NE(lire(erreurs_).find("pas d'adresse joignable"), std::string::npos) << lire(erreurs_);
}

}  // namespace
}  // namespace tavexo
