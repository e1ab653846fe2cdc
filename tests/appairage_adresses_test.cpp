// Les adresses où une tablette ouvre la page : jamais 0.0.0.0, ni la boucle locale, ni
// un lien local IPv6 ; et le nom .local, par scutil (remplacé ici par un script) ou
// par le nom d'hôte.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ecran/appairage/adresses_page.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using Liste = std::vector<std::string>;

TEST(AdressesPage, ChaqueInterfaceJoignableEtLeNomLocalJamaisLeJoker) {
  const AdressesLocales locales = {"127.0.0.1",   "::1",         "fe80::1%2", "FE80::2%3",
                                   "192.0.2.7",   "10.0.0.3",    "2001:db8::7", "198.51.100.1",
                                   "127.0.1.1"};
  struct Cas {
    std::string hote;
    std::string nom;
    Liste attendu;
    bool annonce = true;
  };
  const std::vector<Cas> cas = {
      // Un nom qu'aucun démon n'annonce ne mène nulle part : en dernier.
      {"0.0.0.0", "debian.local",
       {"http://10.0.0.3:8080/", "http://192.0.2.7:8080/", "http://198.51.100.1:8080/",
        "http://debian.local:8080/"},
       false},
      {"0.0.0.0", "mac-de-lea.local",
       {"http://mac-de-lea.local:8080/", "http://10.0.0.3:8080/", "http://192.0.2.7:8080/",
        "http://198.51.100.1:8080/"}},
      {"0.0.0.0", "", {"http://10.0.0.3:8080/", "http://192.0.2.7:8080/", "http://198.51.100.1:8080/"}},
      {"::", "mac.local",
       {"http://mac.local:8080/", "http://10.0.0.3:8080/", "http://192.0.2.7:8080/",
        "http://198.51.100.1:8080/", "http://[2001:db8::7]:8080/"}},
      // Une adresse précise : elle seule, le nom .local pouvant mener ailleurs.
      {"192.0.2.7", "mac.local", {"http://192.0.2.7:8080/"}},
      {"2001:db8::7", "mac.local", {"http://[2001:db8::7]:8080/"}},
      {"127.0.0.1", "mac.local", {"http://127.0.0.1:8080/"}},
  };
  for (const Cas& c : cas) {
    EXPECT_EQ(adressesPage(c.hote, 8080, locales, c.nom, c.annonce), c.attendu) << c.hote << " " << c.nom;
  }
  // Une machine sans réseau : rien à montrer, et surtout pas le joker.
  EXPECT_EQ(adressesPage("0.0.0.0", 8080, {"127.0.0.1", "::1"}, ""), Liste{});
}

// Le nom .local n'est donné en premier que si avahi-daemon l'annonce : son fichier pid
// doit nommer un processus en vie.
TEST(AdressesPage, UnDemonNeCompteQueSIlVit) {
  essai::DossierTemporaire dossier;
  const pid_t mort = ::fork();
  ASSERT_GE(mort, 0);
  if (mort == 0) ::_exit(0);
  int statut = 0;
  ASSERT_EQ(::waitpid(mort, &statut, 0), mort);
  struct Cas {
    const char* nom;
    std::string contenu;
    bool enMarche;
  };
  for (const Cas& c : std::vector<Cas>{
           {"ce processus", std::to_string(::getpid()) + "\n", true},
           {"un processus fini", std::to_string(mort) + "\n", false},
           {"du texte", "avahi\n", false},
           {"vide", "", false},
           {"un nombre démesuré", std::string(40, '9'), false},
       }) {
    const std::string chemin = dossier / "pid";
    std::FILE* f = std::fopen(chemin.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(c.contenu.c_str(), f);
    std::fclose(f);
    EXPECT_EQ(demonEnMarche(chemin), c.enMarche) << c.nom;
  }
  EXPECT_FALSE(demonEnMarche(dossier / "absent"));
}

TEST(AdressesPage, LesVraiesInterfacesNeDonnentQueDesAdressesJoignables) {
  const auto locales = adressesLocales();
  ASSERT_FALSE(locales.erreur) << locales.erreur.message();
  for (const std::string& url : adressesPage("::", 1, locales.valeur, "")) {
    EXPECT_EQ(url.find("0.0.0.0"), std::string::npos) << url;
    EXPECT_EQ(url.find("127."), std::string::npos) << url;
    EXPECT_EQ(url.find("[::1]"), std::string::npos) << url;
    EXPECT_EQ(url.find('%'), std::string::npos) << url;
  }
}

TEST(NomLocal, DepuisLeNomDHote) {
  struct Cas {
    std::string hote, attendu;
  };
  for (const Cas& c : std::vector<Cas>{{"mac-de-lea", "mac-de-lea.local"},
                                       {"MacBook-Air.home", "MacBook-Air.local"},
                                       {"mac.local", "mac.local"},
                                       {"", ""},
                                       {"nom avec espace", ""},
                                       {"-tiret", ""},
                                       {std::string(64, 'a'), ""}}) {
    EXPECT_EQ(nomLocalDepuisHote(c.hote), c.attendu) << c.hote;
  }
}

class Scutil : public ::testing::Test {
 protected:
  void SetUp() override {
    char modele[] = "/tmp/tvx-scutil-XXXXXX";
    ASSERT_NE(::mkdtemp(modele), nullptr);
    dossier_ = modele;
  }
  void TearDown() override { std::filesystem::remove_all(dossier_); }
  std::string script(const std::string& corps) {
    const std::string chemin = dossier_ + "/scutil";
    std::ofstream(chemin) << "#!/bin/sh\n" << corps << "\n";
    ::chmod(chemin.c_str(), 0700);
    return chemin;
  }
  std::string dossier_;
};

TEST_F(Scutil, LeNomBonjourSuiviDePointLocal) {
  const auto r = nomLocalParScutil(
      script("[ \"$1 $2\" = '--get LocalHostName' ] || exit 9\necho Mac-de-Lea"),
      Bornes{10s, 4096});
  ASSERT_FALSE(r.erreur) << r.erreur.message();
  EXPECT_EQ(r.valeur, "Mac-de-Lea.local");
}

TEST_F(Scutil, ChaqueEchecEstNommeEtBorne) {
  struct Cas {
    const char* corps;
    const char* attendu;
  };
  for (const Cas& c : {Cas{"exec sleep 30", "délai dépassé"},
                       Cas{"yes Mac", "sortie trop longue"},
                       Cas{"echo 'nom avec espace'", "nom Bonjour inutilisable"},
                       Cas{"echo ''", "nom Bonjour inutilisable"},
                       Cas{"echo 'No such key' >&2; exit 1", "exit status 1"}}) {
    const auto r = nomLocalParScutil(script(c.corps), Bornes{300ms, 4096});
    ASSERT_TRUE(r.erreur) << c.corps;
    EXPECT_NE(r.erreur.message().find(c.attendu), std::string::npos) << r.erreur.message();
  }
}

}  // namespace
}  // namespace tavexo
