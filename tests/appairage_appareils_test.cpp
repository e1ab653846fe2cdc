// Les appareils appairés : leur clé retenue d'un démarrage à l'autre dans un fichier
// privé réécrit d'un seul renommage ; oubliés tous, ou un seul par son nom ou sa date ;
// le moins servi cède sa place ; jamais vidés sous un écran en marche.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "ecran/appairage/appareils.h"
#include "systeme/sha256.h"

namespace tavexo {
namespace {

constexpr std::int64_t kLe3Janvier = 1798970400;  // 2027-01-03, midi ou presque

class AppareilsFichier : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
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
  Appareils::Appareil ajouter(Appareils& a, const std::string& nom, std::int64_t quand = kLe3Janvier) {
    auto r = a.ajouter(nom, quand);
    EXPECT_FALSE(r.erreur) << r.erreur.message();
    return r.valeur;
  }
  std::string contenu() {
    std::ifstream f(chemin_);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  std::set<std::string> fichiers() {
    std::set<std::string> noms;
    for (const auto& e : std::filesystem::directory_iterator(dossier_ + "/tavexo")) {
      noms.insert(e.path().filename().string());
    }
    return noms;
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

TEST_F(AppareilsFichier, UnAppareilAppaireGardeSaCleApresUnRedemarrage) {
  Appareils::Appareil appareil;
  {
    auto a = ouvrir();
    EXPECT_EQ(a->nombre(), 0u);
    appareil = ajouter(*a, "iPad · Safari");
    ASSERT_EQ(appareil.identifiant.size(), 32u);
    EXPECT_EQ(a->cle(appareil.identifiant), appareil.cle);
  }
  auto relu = ouvrir();
  EXPECT_EQ(relu->cle(appareil.identifiant), appareil.cle);
  ASSERT_EQ(relu->liste().size(), 1u);
  EXPECT_EQ(relu->liste()[0].nom, "iPad · Safari");
  EXPECT_EQ(relu->liste()[0].appaire, kLe3Janvier);
}

TEST_F(AppareilsFichier, SeulUnIdentifiantExactDonneUneCle) {
  auto a = ouvrir();
  const auto un = ajouter(*a, "un");
  const auto deux = ajouter(*a, "deux");
  ASSERT_NE(un.cle, deux.cle);
  EXPECT_EQ(a->cle(deux.identifiant), deux.cle);
  std::string majuscules = un.identifiant;
  for (char& c : majuscules) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& essai : {std::string(), un.identifiant.substr(1), un.identifiant + "0",
                                   majuscules, hex(un.cle), empreinteHex(un.identifiant)}) {
    EXPECT_FALSE(a->cle(essai)) << essai;
  }
}

TEST_F(AppareilsFichier, LeFichierEstPriveEtDitChaqueAppareilSurUneLigne) {
  auto a = ouvrir();
  const auto appareil = ajouter(*a, "Android · Chrome");
  struct stat st {};
  ASSERT_EQ(::stat(chemin_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dossier_ + "/tavexo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);
  EXPECT_EQ(contenu(), "a1 " + appareil.identifiant + " " + hex(appareil.cle) + " " +
                           std::to_string(kLe3Janvier) + " " + std::to_string(kLe3Janvier) +
                           " Android · Chrome\n");
  // Rien d'autre que le fichier et le verrou de l'écran : aucun temporaire laissé.
  EXPECT_EQ(fichiers(), (std::set<std::string>{"ecran-appareils", "ecran-appareils.verrou"}));
}

TEST_F(AppareilsFichier, UnNomDejaPrisRecoitUnNumero) {
  auto a = ouvrir();
  ajouter(*a, "iPad · Safari");
  ajouter(*a, "ipad · safari");
  ajouter(*a, "iPad · Safari");
  ajouter(*a, "nom\ncoupé\x01 en deux");
  std::vector<std::string> noms;
  for (const auto& f : ouvrir()->liste()) noms.push_back(f.nom);
  EXPECT_EQ(noms, (std::vector<std::string>{"iPad · Safari", "ipad · safari 2", "iPad · Safari 3",
                                            "nomcoupé en deux"}));
}

TEST_F(AppareilsFichier, OublierTousVautAuFichierEtFaitAvancerLaGeneration) {
  auto a = ouvrir();
  const auto un = ajouter(*a, "un");
  const auto deux = ajouter(*a, "deux");
  const std::uint64_t avant = a->generation();
  const auto n = a->oublier();
  ASSERT_FALSE(n.erreur);
  EXPECT_EQ(n.valeur, 2u);
  EXPECT_GT(a->generation(), avant);
  EXPECT_FALSE(a->cle(un.identifiant));
  EXPECT_FALSE(a->cle(deux.identifiant));
  a.reset();
  EXPECT_EQ(ouvrir()->nombre(), 0u);
}

TEST_F(AppareilsFichier, OublierUnParSonNomOuSaDate) {
  struct Cas {
    std::string designation;
    std::vector<std::string> restent;  // vide : refusé, rien n'est oublié
    const char* motDuRefus;
  };
  const std::int64_t lendemain = kLe3Janvier + 24 * 3600;
  for (const Cas& c : std::vector<Cas>{
           {"iPad · Safari", {"iPhone · Safari", "Mac · Chrome"}, ""},
           {"IPHONE · SAFARI", {"iPad · Safari", "Mac · Chrome"}, ""},
           {texteDate(lendemain), {"iPad · Safari", "iPhone · Safari"}, ""},
           {"2027-01-04", {"iPad · Safari", "iPhone · Safari"}, ""},
           {"2027-01-03", {}, "plusieurs"},
           {"Android", {}, "aucun"},
           {"", {}, "aucun"},
       }) {
    std::filesystem::remove_all(dossier_ + "/tavexo");
    auto a = ouvrir();
    ajouter(*a, "iPad · Safari");
    ajouter(*a, "iPhone · Safari", kLe3Janvier + 60);
    ajouter(*a, "Mac · Chrome", lendemain);
    const std::uint64_t avant = a->generation();
    const auto r = a->oublierUn(c.designation);
    std::vector<std::string> restent;
    for (const auto& f : a->liste()) restent.push_back(f.nom);
    if (c.restent.empty()) {
      ASSERT_TRUE(r.erreur) << c.designation;
      EXPECT_NE(r.erreur.message().find(c.motDuRefus), std::string::npos) << r.erreur.message();
      EXPECT_EQ(restent.size(), 3u) << c.designation;
      EXPECT_EQ(a->generation(), avant);
    } else {
      ASSERT_FALSE(r.erreur) << c.designation << " : " << r.erreur.message();
      EXPECT_EQ(restent, c.restent) << c.designation;
      EXPECT_GT(a->generation(), avant);
      a.reset();
      EXPECT_EQ(ouvrir()->nombre(), 2u) << "l'oubli doit valoir au fichier";
    }
  }
}

TEST_F(AppareilsFichier, OublierSansEcranEstRefuseTantQuUnEcranTientLaListe) {
  auto ecran = ouvrir();
  const auto un = ajouter(*ecran, "un");
  const auto refus = oublierAppareils(chemin_, "");
  ASSERT_TRUE(refus.erreur);
  EXPECT_TRUE(refus.erreur.est(ErrEcranEnMarche())) << refus.erreur.message();
  EXPECT_EQ(ecran->cle(un.identifiant), un.cle);
  EXPECT_NE(contenu(), "") << "le fichier ne doit pas être vidé sous l'écran";
  ecran.reset();  // l'écran s'arrête
  const auto oublie = oublierAppareils(chemin_, "");
  ASSERT_FALSE(oublie.erreur) << oublie.erreur.message();
  EXPECT_EQ(oublie.valeur, 1u);
  EXPECT_EQ(ouvrir()->nombre(), 0u);
  // Sans fichier ni dossier, rien à oublier, et rien n'est créé.
  std::filesystem::remove_all(dossier_ + "/tavexo");
  EXPECT_FALSE(oublierAppareils(chemin_, "").erreur);
  EXPECT_FALSE(std::filesystem::exists(dossier_ + "/tavexo"));
}

TEST_F(AppareilsFichier, FichierOuvertAuxAutresRefuse) {
  ecrire("", 0644);
  const auto r = Appareils::ouvrir(chemin_);
  ASSERT_TRUE(r.erreur);
  EXPECT_NE(r.erreur.message().find("ecran-appareils"), std::string::npos) << r.erreur.message();
  EXPECT_NE(r.erreur.message().find("-rw-r--r--"), std::string::npos) << r.erreur.message();
}

TEST_F(AppareilsFichier, FichierTropGrosRefuseSansLeLireEnEntier) {
  ecrire(std::string((std::size_t{1} << 20) + 1, 'a'), 0600);
  EXPECT_TRUE(Appareils::ouvrir(chemin_).erreur);
}

TEST_F(AppareilsFichier, LignesAbimeesOuDAvantIgnoreesLesAutresGardees) {
  const std::string id(32, 'a'), cle(64, 'b');
  const std::string bonne = "a1 " + id + " " + cle + " 10 20 Mac · Safari";
  ecrire("n'importe quoi\n" + bonne + "\n" +
             empreinteHex("appareil") + " " + empreinteHex("preuve") + "\n" +  // version d'avant
             "a1 " + id + " " + cle + " 10 20\n" +                             // sans nom
             "a1 " + id.substr(1) + " " + cle + " 10 20 x\n" +
             "a1 " + id + " " + std::string(64, 'G') + " 10 20 x\n" +
             "a1 " + id + " " + cle + " -1 20 x\n" +
             "a2 " + id + " " + cle + " 10 20 x\n\n\x01\xff",
         0600);
  auto a = ouvrir();
  EXPECT_EQ(a->nombre(), 1u);
  EXPECT_EQ(a->ignorees(), 8u);
  ASSERT_TRUE(a->cle(id));
  EXPECT_EQ(hex(*a->cle(id)), cle);
  EXPECT_EQ(a->liste()[0].utilise, 20);
}

TEST_F(AppareilsFichier, ListePleineLeMoinsServiCedeSaPlace) {
  auto a = ouvrir();
  std::vector<Appareils::Appareil> appareils;
  for (std::size_t i = 0; i < Appareils::kAppareilsMax; ++i) {
    appareils.push_back(ajouter(*a, "t" + std::to_string(i), kLe3Janvier + static_cast<std::int64_t>(i)));
  }
  // Le premier appairé sert tous les jours ; le deuxième, jamais depuis.
  ASSERT_FALSE(a->utiliser(appareils[0].identifiant, kLe3Janvier + 7 * 24 * 3600));
  std::optional<Appareils::Fiche> oublie;
  ASSERT_FALSE(a->ajouter("nouveau", kLe3Janvier + 8 * 24 * 3600, &oublie).erreur);
  ASSERT_TRUE(oublie);
  EXPECT_EQ(oublie->nom, "t1");
  EXPECT_EQ(a->nombre(), Appareils::kAppareilsMax);
  EXPECT_TRUE(a->cle(appareils[0].identifiant));
  EXPECT_FALSE(a->cle(appareils[1].identifiant));
  a.reset();
  auto relu = ouvrir();
  EXPECT_TRUE(relu->cle(appareils[0].identifiant));
  EXPECT_FALSE(relu->cle(appareils[1].identifiant));
}

TEST_F(AppareilsFichier, UnUsageNEstEcritQuUneFoisParHeure) {
  auto a = ouvrir();
  const auto un = ajouter(*a, "un");
  const std::string avant = contenu();
  ASSERT_FALSE(a->utiliser(un.identifiant, kLe3Janvier + 60));
  EXPECT_EQ(contenu(), avant) << "un appui ne doit pas coûter une écriture";
  EXPECT_EQ(a->liste()[0].utilise, kLe3Janvier + 60);
  ASSERT_FALSE(a->utiliser(un.identifiant, kLe3Janvier + Appareils::kUsageEcritApres));
  a.reset();
  EXPECT_EQ(ouvrir()->liste()[0].utilise, kLe3Janvier + Appareils::kUsageEcritApres);
}

TEST_F(AppareilsFichier, EcritureImpossibleNeRetientRien) {
  auto a = ouvrir();
  // Un dossier à la place du fichier : le renommage échoue, même pour root.
  std::filesystem::create_directories(chemin_);
  const auto r = a->ajouter("un", kLe3Janvier);
  ASSERT_TRUE(r.erreur);
  EXPECT_NE(r.erreur.message().find("appareils appairés"), std::string::npos) << r.erreur.message();
  EXPECT_EQ(a->nombre(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(chemin_));
  EXPECT_EQ(fichiers(), (std::set<std::string>{"ecran-appareils", "ecran-appareils.verrou"}))
      << "fichier temporaire laissé";
}

TEST(NomDAppareil, LeSystemeEtLeNavigateurDuUserAgent) {
  struct Cas {
    const char* ua;
    const char* nom;
  };
  for (const Cas& c : std::vector<Cas>{
           {"Mozilla/5.0 (iPad; CPU OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/17.2 Mobile/15E148 Safari/604.1",
            "iPad · Safari"},
           {"Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
            "Version/17.2 Safari/605.1.15",
            "Mac · Safari"},
           {"Mozilla/5.0 (Linux; Android 14; SM-X710) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0 Safari/537.36",
            "Android · Chrome"},
           {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Linux · Firefox"},
           {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
            "Gecko) CriOS/120.0 Mobile/15E148 Safari/604.1",
            "iPhone · Chrome"},
           {"curl/8.5.0", "tablette"},
           {"", "tablette"},
       }) {
    EXPECT_EQ(nomDAppareil(c.ua), c.nom) << c.ua;
  }
}

TEST(CheminAppareils, ACoteDeEcranJson) {
  EXPECT_EQ(cheminAppareils("/Users/lea"),
            "/Users/lea/Library/Application Support/tavexo/ecran-appareils");
}

}  // namespace
}  // namespace tavexo
