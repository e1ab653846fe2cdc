// ecran.json : chaque issue de lireReglagesEcran (fichier absent, droits, décodage
// strict, clé inconnue), et le chemin à côté de config.json.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "ecran/reglages.h"
#include "systeme/fichiers.h"
#include "tests/aide_noms.h"

namespace tavexo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Reglages : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string modele = (std::filesystem::temp_directory_path() / "tavexo-reglages-XXXXXX").string();
    ASSERT_NE(::mkdtemp(modele.data()), nullptr);
    dossier_ = modele;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dossier_, ec);
  }
  std::string ecrire(const std::string& contenu, mode_t mode = 0600) {
    const std::string chemin = dossier_ + "/ecran.json";
    const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, contenu.data(), contenu.size()), static_cast<ssize_t>(contenu.size()));
    EXPECT_EQ(::fchmod(fd, mode), 0);
    ::close(fd);
    return chemin;
  }
  std::string dossier_;
};

TEST(CheminReglages, ACoteDeConfigJson) {
  EXPECT_EQ(cheminReglagesEcran("/Users/lea"),
            "/Users/lea/Library/Application Support/tavexo/ecran.json");
}

TEST_F(Reglages, AbsentDonneDesReglagesVidesSansErreur) {
  const Resultat<ReglagesEcran> r = lireReglagesEcran(dossier_ + "/ecran.json");
  EXPECT_FALSE(r.erreur) << r.erreur.message();
  EXPECT_FALSE(r.valeur.present);
  EXPECT_FALSE(r.valeur.port || r.valeur.web || r.valeur.jeton || r.valeur.noms);
}

TEST_F(Reglages, DossierALaPlaceDuFichierRefuse) {
  ASSERT_EQ(::mkdir((dossier_ + "/ecran.json").c_str(), 0700), 0);
  const Resultat<ReglagesEcran> r = lireReglagesEcran(dossier_ + "/ecran.json");
  EXPECT_EQ(r.erreur.message(), "ecran.json n'est pas un fichier ordinaire : c'est un dossier");
}

// Les droits : les règles de config.json, au nom de ecran.json.
struct CasDroits {
  const char* nom;
  mode_t mode;
  const char* refus;  // nullptr : accepté
};

class DroitsReglages : public Reglages, public ::testing::WithParamInterface<CasDroits> {};

TEST_P(DroitsReglages, GroupeEtAutresSansAucunDroit) {
  const Resultat<ReglagesEcran> r = lireReglagesEcran(ecrire(R"({"jeton":"abc"})", GetParam().mode));
  if (GetParam().refus == nullptr) {
    EXPECT_FALSE(r.erreur) << r.erreur.message();
    EXPECT_TRUE(r.valeur.present);
    EXPECT_EQ(r.valeur.jeton, "abc");
    return;
  }
  EXPECT_EQ(r.erreur.message(),
            std::string("ecran.json est lisible par d'autres que son propriétaire : chmod 600 "
                        "(droits ") + GetParam().refus + ")");
  EXPECT_TRUE(r.erreur.est(ErrDroits()));
  EXPECT_FALSE(r.valeur.jeton);
}

INSTANTIATE_TEST_SUITE_P(Modes, DroitsReglages,
                         ::testing::Values(CasDroits{"groupe_lit", 0640, "-rw-r-----"},
                                           CasDroits{"autres_lisent", 0604, "-rw----r--"},
                                           CasDroits{"groupe_execute", 0610, "-rw---x---"},
                                           CasDroits{"proprietaire_seul", 0600, nullptr},
                                           CasDroits{"lecture_seule", 0400, nullptr}),
                         essai::NomDuCas());

// Le décodage : ce qui est lu, ou le message exact.
struct CasDecodage {
  const char* nom;
  const char* contenu;
  const char* erreur;  // vide : accepté
  std::optional<std::string> port;
  std::optional<std::string> web;
  std::optional<std::string> jeton;
  std::optional<std::vector<std::string>> noms;
};

class DecodageReglages : public Reglages, public ::testing::WithParamInterface<CasDecodage> {};

TEST_P(DecodageReglages, Issue) {
  const CasDecodage& c = GetParam();
  const Resultat<ReglagesEcran> r = lireReglagesEcran(ecrire(c.contenu));
  EXPECT_EQ(r.erreur.message(), c.erreur);
  // Aucun message ne cite une valeur du fichier : le jeton n'arrive jamais au journal.
  EXPECT_THAT(r.erreur.message(), Not(HasSubstr("s3cr3t")));
  if (r.erreur) {
    EXPECT_FALSE(r.valeur.present);  // un fichier fautif ne donne rien à demi
    EXPECT_FALSE(r.valeur.jeton || r.valeur.port);
    return;
  }
  EXPECT_TRUE(r.valeur.present);
  EXPECT_EQ(r.valeur.port, c.port);
  EXPECT_EQ(r.valeur.web, c.web);
  EXPECT_EQ(r.valeur.jeton, c.jeton);
  EXPECT_EQ(r.valeur.noms, c.noms);
}

using Noms = std::vector<std::string>;

INSTANTIATE_TEST_SUITE_P(
    Cas, DecodageReglages,
    ::testing::Values(
        CasDecodage{"complet",
                    R"({"port":"0.0.0.0:7000","web":"0.0.0.0:8080","jeton":"s3cr3t-assez-long",)"
                    R"("noms":["ecran.local","Mac-de-Lea.local"]})",
                    "", "0.0.0.0:7000", "0.0.0.0:8080", "s3cr3t-assez-long",
                    Noms{"ecran.local", "Mac-de-Lea.local"}},
        CasDecodage{"objet_vide", "{}", "", {}, {}, {}, {}},
        // null vaut absence : l'option ou la valeur par défaut s'appliquent.
        CasDecodage{"null_vaut_absence", R"({"port":null,"jeton":null,"noms":null})", "", {}, {},
                    {}, {}},
        CasDecodage{"liste_vide", R"({"noms":[]})", "", {}, {}, {}, Noms{}},
        CasDecodage{"cles_en_capitales", R"({"PORT":"7000","Jeton":"x"})", "", "7000", {}, "x",
                    {}},
        CasDecodage{"derniere_cle_l_emporte", R"({"noms":["a"],"noms":["b","c"]})", "", {}, {},
                    {}, Noms{"b", "c"}},
        CasDecodage{"cle_inconnue",
                    "{\"jeton\":\"s3cr3t\",\n  \"prot\":\"7000\"}",
                    "ecran.json illisible : ligne 2, colonne 3 : clé inconnue « prot » (clés "
                    "possibles : port, web, jeton, noms)", {}, {}, {}, {}},
        // Une clé de config.json n'en est pas une ici.
        CasDecodage{"cle_de_config_json", R"({"ecran":"127.0.0.1:7000"})",
                    "ecran.json illisible : ligne 1, colonne 2 : clé inconnue « ecran » (clés "
                    "possibles : port, web, jeton, noms)", {}, {}, {}, {}},
        CasDecodage{"port_en_nombre", R"({"port":7000})",
                    "ecran.json illisible : ligne 1, colonne 9 : port : il faut un texte, pas "
                    "un nombre", {}, {}, {}, {}},
        CasDecodage{"noms_en_texte", R"({"noms":"ecran.local"})",
                    "ecran.json illisible : ligne 1, colonne 9 : noms : il faut une liste de "
                    "textes, pas un texte", {}, {}, {}, {}},
        CasDecodage{"nom_pas_un_texte", R"({"noms":["a",{"b":1}]})",
                    "ecran.json illisible : ligne 1, colonne 14 : noms[2] : il faut un texte, "
                    "pas un objet", {}, {}, {}, {}},
        CasDecodage{"jeton_en_liste", R"({"jeton":["s3cr3t"]})",
                    "ecran.json illisible : ligne 1, colonne 10 : jeton : il faut un texte, pas "
                    "une liste", {}, {}, {}, {}},
        CasDecodage{"virgule_oubliee", "{\"jeton\":\"s3cr3t\"\n\"port\":\"7000\"}",
                    "ecran.json illisible : ligne 2, colonne 1 : il faut « } » ici, pas un texte "
                    "entre guillemets (virgule manquante à la fin de la ligne 1 ?)", {}, {}, {}, {}},
        CasDecodage{"texte_coupe", "{\"jeton\":\"s3cr3t",
                    "ecran.json illisible : ligne 1, colonne 17 : texte sans guillemet fermant", {}, {}, {}, {}},
        CasDecodage{"fichier_vide", "",
                    "ecran.json illisible : ligne 1, colonne 1 : fichier vide : il faut un objet "
                    "JSON", {}, {}, {}, {}},
        CasDecodage{"pas_un_objet", R"(["7000"])",
                    "ecran.json illisible : ligne 1, colonne 1 : il faut un objet, pas une liste", {}, {}, {}, {}}),
    essai::NomDuCas());

}  // namespace
}  // namespace tavexo
