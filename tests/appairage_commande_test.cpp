// `tavexo-ecran appairer` contre un écran (son canal et son appairage) dans un HOME
// jetable : liens, code QR et code à taper, d'un seul usage ; la clé qui revient
// chiffrée ; la liste ; l'oubli, de tous ou d'un seul, qui ne se dit réussi que fait.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "ecran/appairage/appairage.h"
#include "systeme/canal_local.h"
#include "systeme/sha256.h"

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
  void demarrerEcran(std::vector<std::string> adresses = {"http://mac.local:8080/",
                                                           "http://192.0.2.7:8080/"}) {
    auto a = Appairage::ouvrir(cheminAppareils(home_), [this] { return maintenant_; });
    ASSERT_FALSE(a.erreur) << a.erreur.message();
    appairage_ = std::move(a.valeur);
    auto c = ServeurCanal::ouvrir(cheminCanalAppairage(home_), [this, adresses](const std::string& d) {
      return appairage_->repondreCanal(d, [adresses] { return adresses; });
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

// Appaire un appareil par le code tapé d'une demande neuve, comme la page.
Appairage::AppareilDonne appairerUn(Appairage& a, const std::string& userAgent) {
  const auto r = a.echanger(identifiantDeCode(a.nouveauxCodes().saisie), nomDAppareil(userAgent),
                            1798970400);
  EXPECT_FALSE(r.erreur) << r.erreur.message();
  return r.valeur;
}

const char kIPad[] = "Mozilla/5.0 (iPad; CPU OS 17_2 like Mac OS X) Safari/604.1";
const char kAndroid[] = "Mozilla/5.0 (Linux; Android 14) Chrome/120.0 Safari/537.36";

TEST_F(Appairer, UnLienParAdresseLeCodeQrEtUnCodeATaperDUnSeulUsage) {
  demarrerEcran();
  ASSERT_EQ(appairer({}), 0) << lire(erreurs_);
  const std::string texte = lire(sortie_);
  const auto debut = texte.find("http://mac.local:8080/appairer#");
  ASSERT_NE(debut, std::string::npos) << texte;
  const std::string lien = texte.substr(debut + 31, 26);
  EXPECT_NE(texte.find("http://192.0.2.7:8080/appairer#" + lien + "\n"), std::string::npos) << texte;
  EXPECT_NE(texte.find("\u2588"), std::string::npos) << "pas de code QR";
  const auto tapez = texte.find("tapez ce code :\n  ");
  ASSERT_NE(tapez, std::string::npos) << texte;
  const std::string code = texte.substr(tapez + 18, 19);
  EXPECT_EQ(codeParGroupes(normaliserCode(code)), code);
  EXPECT_EQ(normaliserCode(code).size(), 16u) << code;

  // Le code du lien est celui que l'écran attend ; il use le code à taper.
  const auto appareil = appairage_->echanger(identifiantDeCode(lien), "iPad · Safari", 1798970400);
  ASSERT_FALSE(appareil.erreur) << appareil.erreur.message();
  const auto encore = appairage_->echanger(identifiantDeCode(normaliserCode(code)), "x", 1798970400);
  ASSERT_TRUE(encore.erreur.est(ErrCodeRefuse()));
  EXPECT_NE(encore.erreur.message().find("déjà servi"), std::string::npos);

  // La clé revient chiffrée : seul qui tient le code retrouve celle que l'écran garde.
  // Déchiffrée ici par la formule que suit la page, écrite à part.
  const auto cleCode = cleDeCode(lien);
  const auto masque = hmacSha256(std::string(reinterpret_cast<const char*>(cleCode.data()), 32),
                                 "tavexo-appairage-chiffre\n" + appareil.valeur.identifiant);
  const auto gardee = appairage_->appareils().cle(appareil.valeur.identifiant);
  ASSERT_TRUE(gardee);
  std::array<unsigned char, 32> dechiffree{};
  ASSERT_TRUE(lireHex(appareil.valeur.cleChiffree, dechiffree)) << appareil.valeur.cleChiffree;
  for (std::size_t i = 0; i < 32; ++i) dechiffree[i] ^= masque[i];
  EXPECT_EQ(dechiffree, *gardee);
  EXPECT_NE(appareil.valeur.cleChiffree, hex(*gardee));
  EXPECT_EQ(appareil.valeur.nom, "iPad · Safari");
}

TEST_F(Appairer, UnCodeExpireEstRefuseEnLeDisant) {
  demarrerEcran();
  const std::string code = appairage_->nouveauxCodes().saisie;
  maintenant_ += CodesAppairage::kValidite;
  const auto r = appairage_->echanger(identifiantDeCode(code), "x", 0);
  ASSERT_TRUE(r.erreur.est(ErrCodeRefuse()));
  EXPECT_NE(r.erreur.message().find("expiré"), std::string::npos);
  EXPECT_EQ(appairage_->appareils().nombre(), 0u);
}

TEST_F(Appairer, OublierAvecEtSansEcranEnMarche) {
  demarrerEcran();
  const auto un = appairerUn(*appairage_, kIPad);
  ASSERT_EQ(appairer({"--oublier"}), 0) << lire(erreurs_);
  EXPECT_NE(lire(sortie_).find("appareils oubliés (1)"), std::string::npos);
  // L'écran en marche l'a oublié tout de suite, pas seulement dans son fichier.
  EXPECT_FALSE(appairage_->appareils().cle(un.identifiant));

  const auto deux = appairerUn(*appairage_, kIPad);
  canal_.reset();
  appairage_.reset();
  ASSERT_EQ(appairer({"--oublier"}), 0) << lire(erreurs_);
  EXPECT_NE(lire(sortie_).find("aucun écran en marche"), std::string::npos) << lire(sortie_);
  demarrerEcran();
  EXPECT_FALSE(appairage_->appareils().cle(deux.identifiant));
}

TEST_F(Appairer, UnEcranDontLeCanalNeRepondPasNOublieRienEtLeDit) {
  demarrerEcran();
  const auto un = appairerUn(*appairage_, kIPad);
  // L'écran tourne (il tient sa liste), mais son canal est parti : un oubli au fichier
  // serait défait au prochain appairage.
  canal_.reset();
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--oublier"}, std::vector<std::string>{"--oublier", "iPad", "·", "Safari"}}) {
    EXPECT_EQ(appairer(arguments), 1);
    const std::string erreur = lire(erreurs_);
    EXPECT_NE(erreur.find("rien n'est oublié"), std::string::npos) << erreur;
    EXPECT_NE(erreur.find("canal local ne répond pas"), std::string::npos) << erreur;
    EXPECT_TRUE(appairage_->appareils().cle(un.identifiant));
  }
  appairage_.reset();
  auto relu = Appareils::ouvrir(cheminAppareils(home_), false);
  ASSERT_FALSE(relu.erreur);
  EXPECT_TRUE(relu.valeur->cle(un.identifiant)) << "le fichier a été vidé sous l'écran";
}

TEST_F(Appairer, OublierUnSeulParSonNomEtLaListeLeMontre) {
  demarrerEcran();
  const auto ipad = appairerUn(*appairage_, kIPad);
  const auto android = appairerUn(*appairage_, kAndroid);
  ASSERT_EQ(appairer({"--liste"}), 0) << lire(erreurs_);
  const std::string liste = lire(sortie_);
  EXPECT_NE(liste.find("iPad · Safari — appairé le "), std::string::npos) << liste;
  EXPECT_NE(liste.find("Android · Chrome — appairé le "), std::string::npos) << liste;

  ASSERT_EQ(appairer({"--oublier", "iPad", "·", "Safari"}), 0) << lire(erreurs_);
  EXPECT_NE(lire(sortie_).find("appareil « iPad · Safari » oublié"), std::string::npos) << lire(sortie_);
  EXPECT_FALSE(appairage_->appareils().cle(ipad.identifiant));
  EXPECT_TRUE(appairage_->appareils().cle(android.identifiant));

  EXPECT_EQ(appairer({"--oublier", "iPad"}), 1);
  EXPECT_NE(lire(erreurs_).find("aucun appareil appairé"), std::string::npos) << lire(erreurs_);
  EXPECT_TRUE(appairage_->appareils().cle(android.identifiant));
}

TEST_F(Appairer, SansEcranOuMalAppeleLeDit) {
  struct Cas {
    std::vector<std::string> arguments;
    int statut;
    const char* attendu;
  };
  for (const Cas& c : {Cas{{}, 1, "lancez d'abord l'écran"}, Cas{{"--autre"}, 2, "usage"},
                       Cas{{"--liste", "--oublier"}, 2, "usage"}, Cas{{"--liste", "x"}, 2, "usage"}}) {
    EXPECT_EQ(appairer(c.arguments), c.statut);
    EXPECT_NE(lire(erreurs_).find(c.attendu), std::string::npos) << lire(erreurs_);
  }
}

TEST_F(Appairer, UnePageSurLaBoucleLocaleNeDonnePasDeLienMaisDitQuoiEcrire) {
  demarrerEcran({"http://127.0.0.1:8080/"});
  EXPECT_EQ(appairer({}), 1);
  const std::string erreur = lire(erreurs_);
  EXPECT_NE(erreur.find("n'est pas ouverte au réseau"), std::string::npos) << erreur;
  EXPECT_NE(erreur.find("\"web\": \"0.0.0.0:8080\""), std::string::npos) << erreur;
  EXPECT_NE(erreur.find("sans appairage : http://127.0.0.1:8080/"), std::string::npos) << erreur;
  EXPECT_EQ(lire(sortie_).find("appairer#"), std::string::npos) << "lien d'appairage vers la boucle locale";
}

}  // namespace
}  // namespace tavexo
