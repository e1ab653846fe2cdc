// Les appareils appairés : retenus d'un démarrage à l'autre par leurs seules empreintes,
// dans un fichier privé réécrit d'un seul renommage ; oubliés tous ensemble ; la preuve
// d'un appareil ne vaut pas pour un autre.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ecran/appairage/appareils.h"

namespace tavexo {
namespace {

class AppareilsFichier : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string modele = (std::filesystem::temp_directory_path() / "tavexo-appareils-XXXXXX").string();
    ASSERT_NE(::mkdtemp(modele.data()), nullptr);
    dossier_ = modele;
    // Le dossier de ecran.json n'existe pas encore : le premier appairage le crée.
    chemin_ = dossier_ + "/tavexo/ecran-appareils";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dossier_, ec);
  }
  std::unique_ptr<Appareils> ouvrir() {
    auto r = Appareils::ouvrir(chemin_);
    EXPECT_FALSE(r.erreur) << r.erreur.message();
    return std::move(r.valeur);
  }
  std::string contenu() {
    std::ifstream f(chemin_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  void ecrire(const std::string& texte, mode_t mode) {
    std::filesystem::create_directories(dossier_ + "/tavexo");
    const int fd = ::open(chemin_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, texte.data(), texte.size()), static_cast<ssize_t>(texte.size()));
    ASSERT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
  }
  std::string dossier_, chemin_;
};

TEST_F(AppareilsFichier, UnAppareilAppaireEstReconnuApresUnRedemarrage) {
  Appareils::Appareil appareil;
  {
    auto a = ouvrir();
    EXPECT_EQ(a->nombre(), 0u);
    const auto r = a->ajouter();
    ASSERT_FALSE(r.erreur) << r.erreur.message();
    appareil = r.valeur;
    EXPECT_TRUE(a->reconnu(appareil.identifiant));
    EXPECT_TRUE(a->prouve(appareil.identifiant, appareil.preuve));
  }
  auto relu = ouvrir();
  EXPECT_TRUE(relu->reconnu(appareil.identifiant));
  EXPECT_TRUE(relu->prouve(appareil.identifiant, appareil.preuve));
}

TEST_F(AppareilsFichier, NiUnSecretVoisinNiLaPreuveDUnAutreNOuvrent) {
  auto a = ouvrir();
  const auto un = a->ajouter().valeur;
  const auto deux = a->ajouter().valeur;
  ASSERT_NE(un.identifiant, un.preuve);
  struct Cas {
    std::string identifiant, preuve;
    bool reconnu, prouve;
  };
  for (const Cas& c : std::vector<Cas>{
           {un.identifiant, "", true, false},
           {un.identifiant, deux.preuve, true, false},
           {un.identifiant, un.identifiant, true, false},
           {un.preuve, un.preuve, false, false},
           {"", un.preuve, false, false},
           {un.identifiant.substr(1), un.preuve, false, false},
           {empreinteHex(un.identifiant), un.preuve, false, false},  // l'empreinte n'ouvre rien
       }) {
    EXPECT_EQ(a->reconnu(c.identifiant), c.reconnu) << c.identifiant << " / " << c.preuve;
    EXPECT_EQ(a->prouve(c.identifiant, c.preuve), c.prouve) << c.identifiant << " / " << c.preuve;
  }
}

TEST_F(AppareilsFichier, LeFichierEstPriveEtNeGardeQueDesEmpreintes) {
  auto a = ouvrir();
  const auto appareil = a->ajouter().valeur;
  struct stat st {};
  ASSERT_EQ(::stat(chemin_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dossier_ + "/tavexo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  const std::string texte = contenu();
  EXPECT_EQ(texte.find(appareil.identifiant), std::string::npos);
  EXPECT_EQ(texte.find(appareil.preuve), std::string::npos);
  EXPECT_EQ(texte, empreinteHex(appareil.identifiant) + " " + empreinteHex(appareil.preuve) + "\n");
  // Aucun fichier temporaire laissé à côté.
  int fichiers = 0;
  for (const auto& e : std::filesystem::directory_iterator(dossier_ + "/tavexo")) {
    (void)e;
    ++fichiers;
  }
  EXPECT_EQ(fichiers, 1);
}

TEST_F(AppareilsFichier, OublierVautPourTousEtSurvitAuRedemarrage) {
  auto a = ouvrir();
  const std::string un = a->ajouter().valeur.identifiant;
  const std::string deux = a->ajouter().valeur.identifiant;
  ASSERT_FALSE(a->oublier());
  EXPECT_FALSE(a->reconnu(un));
  EXPECT_FALSE(a->reconnu(deux));
  EXPECT_FALSE(ouvrir()->reconnu(un));
}

TEST_F(AppareilsFichier, OublierSansEcranEnMarcheVideLeFichier) {
  const std::string un = ouvrir()->ajouter().valeur.identifiant;
  ASSERT_FALSE(oublierAppareils(chemin_));
  EXPECT_FALSE(ouvrir()->reconnu(un));
  EXPECT_EQ(contenu(), "");
  // Sans fichier ni dossier, rien à oublier, et rien n'est créé.
  std::filesystem::remove_all(dossier_ + "/tavexo");
  EXPECT_FALSE(oublierAppareils(chemin_));
  EXPECT_FALSE(std::filesystem::exists(dossier_ + "/tavexo"));
}

TEST_F(AppareilsFichier, FichierOuvertAuxAutresRefuse) {
  ecrire(empreinteHex("x") + " " + empreinteHex("y") + "\n", 0644);
  const auto r = Appareils::ouvrir(chemin_);
  ASSERT_TRUE(r.erreur);
  EXPECT_NE(r.erreur.message().find("ecran-appareils"), std::string::npos) << r.erreur.message();
  EXPECT_NE(r.erreur.message().find("-rw-r--r--"), std::string::npos) << r.erreur.message();
}

TEST_F(AppareilsFichier, FichierTropGrosRefuseSansLeLireEnEntier) {
  ecrire(std::string((std::size_t{1} << 20) + 1, 'a'), 0600);
  EXPECT_TRUE(Appareils::ouvrir(chemin_).erreur);
}

TEST_F(AppareilsFichier, LignesAbimeesIgnoreesLesAutresGardees) {
  const std::string bonne = empreinteHex("appareil") + " " + empreinteHex("preuve");
  const std::string g(64, 'G');
  ecrire("n'importe quoi\n" + bonne + "\n" + g + " " + g + "\n\n" + bonne.substr(2) + "\n" +
             empreinteHex("seul") + "\n" + bonne + " de trop\n\x01\xff",
         0600);
  auto a = ouvrir();
  EXPECT_EQ(a->nombre(), 1u);
  EXPECT_EQ(a->ignorees(), 6u);
  EXPECT_TRUE(a->prouve("appareil", "preuve"));
}

TEST_F(AppareilsFichier, AuDelaDuMaximumLePlusAncienEstOublie) {
  auto a = ouvrir();
  const std::string premier = a->ajouter().valeur.identifiant;
  const std::string second = a->ajouter().valeur.identifiant;
  for (std::size_t i = 2; i < Appareils::kAppareilsMax + 1; ++i) ASSERT_FALSE(a->ajouter().erreur);
  EXPECT_EQ(a->nombre(), Appareils::kAppareilsMax);
  EXPECT_FALSE(a->reconnu(premier));
  EXPECT_TRUE(a->reconnu(second));
  EXPECT_FALSE(ouvrir()->reconnu(premier));
}

TEST_F(AppareilsFichier, EcritureImpossibleNeRetientRien) {
  auto a = ouvrir();
  // Un dossier à la place du fichier : le renommage échoue, même pour root.
  std::filesystem::create_directories(chemin_);
  const auto r = a->ajouter();
  ASSERT_TRUE(r.erreur);
  EXPECT_NE(r.erreur.message().find("appareils appairés"), std::string::npos) << r.erreur.message();
  EXPECT_EQ(a->nombre(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(chemin_));
  int fichiers = 0;
  for (const auto& e : std::filesystem::directory_iterator(dossier_ + "/tavexo")) {
    (void)e;
    ++fichiers;
  }
  EXPECT_EQ(fichiers, 1) << "fichier temporaire laissé";
}

TEST(CheminAppareils, ACoteDeEcranJson) {
  EXPECT_EQ(cheminAppareils("/Users/lea"),
            "/Users/lea/Library/Application Support/tavexo/ecran-appareils");
}

}  // namespace
}  // namespace tavexo
