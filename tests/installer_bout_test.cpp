// `tavexo installer` de bout en bout : le vrai programme, un HOME jetable, un shell de
// connexion et un launchctl remplacés par de petits scripts (SHELL, TAVEXO_OUTILS).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/installer.h"
#include "systeme/processus.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using essai::DossierTemporaire;
using essai::Environnement;
using essai::lire;
using essai::reel;

struct Bilan {
  int code = -1;
  std::string sortie;
  std::string erreurs;  // le journal, moins la ligne qui annonce TAVEXO_OUTILS
  std::string outils;   // cette ligne, sans sa date ; vide sans elle
  std::vector<std::string> attentions;  // les lignes « attention : … », sans leur date
};

// Vrai quand `erreurs` est une seule ligne du journal : date, heure, puis `message`.
bool ligneDeJournal(const std::string& erreurs, const std::string& message) {
  static const std::regex date("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
  std::smatch m;
  return std::regex_search(erreurs, m, date) && erreurs.substr(m.length()) == message + "\n";
}

class InstallerBout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(d_.chemin().empty());
    racine_ = reel(d_.chemin());
    home_ = racine_ + "/maison";
    ::mkdir(home_.c_str(), 0755);
    ::mkdir((racine_ + "/outils").c_str(), 0755);
    ::mkdir((racine_ + "/vide").c_str(), 0755);
    // launchctl note ses arguments ; bootstrap échoue quand le fichier « echec » existe.
    d_.ecrire("outils/launchctl",
              "#!/bin/sh\n"
              "echo \"$@\" >> \"$HOME/../launchctl.log\"\n"
              "if [ \"$1\" = bootstrap ] && [ -e \"$HOME/../echec\" ]; then\n"
              "  printf '\\n  Bootstrap failed: 5: Input/output error \\n\\n' >&2; exit 5\n"
              "fi\n",
              true);
    // Le shell de connexion : un salut, puis le script reçu, avec un PATH connu.
    shell_ = d_.ecrire("shell",
                       "#!/bin/sh\n"
                       "printf '%s\\n' \"$@\" > \"$HOME/../shell.args\"\n"
                       "echo 'Bienvenue sur ce Mac'\n"
                       "PATH='/opt/outils & co:/usr/bin:/bin' exec /bin/sh -c \"$2\"\n",
                       true);
  }

  std::string dest() const { return home_ + "/Library/LaunchAgents/fr.tavexo.tavexo.plist"; }
  std::string journal() const { return home_ + "/Library/Logs/tavexo.log"; }
  std::string domaine() const { return "gui/" + std::to_string(::getuid()); }
  // Une installation : décharger, réactiver le service, charger.
  std::string appelsLaunchctl() const {
    return "bootout " + domaine() + " " + dest() + "\nenable " + domaine() +
           "/fr.tavexo.tavexo\nbootstrap " + domaine() + " " + dest() + "\n";
  }
  std::string lignePrevue() const {
    return "installé : " + dest() + " — journal : " + journal() + "\n";
  }
  std::string config() const {
    return home_ + "/Library/Application Support/tavexo/config.json";
  }
  std::string sansConfig() const {
    return "attention : pas de config.json en « " + config() +
           " » : l'agent s'arrêtera aussitôt, relancé par launchd toutes les 10 s jusqu'à ce "
           "qu'il existe";
  }
  static std::string horsPaquet(const std::string& exe) {
    return "attention : « " + exe +
           " » n'est pas dans un paquet .app : macOS ne donne la permission « Réseau local » "
           "qu'au programme du paquet ; installez depuis tavexo.app/Contents/MacOS/" +
           exe.substr(exe.rfind('/') + 1);
  }

  // Lance `programme` (chemin du binaire, d'un lien, ou relatif à `dossier`) avec
  // `arguments`, dans l'environnement du test réglé par défaut pour l'installation.
  Bilan lancer(const std::string& programme, const std::vector<std::string>& arguments,
               const std::string& dossier = "") {
    Environnement home("HOME", home_.c_str());
    Environnement shell("SHELL", shell_.c_str());
    Environnement outils("TAVEXO_OUTILS", (racine_ + "/outils").c_str());
    return lancerTel(programme, arguments, dossier);
  }

  // Comme lancer, mais l'environnement est celui du test tel quel.
  Bilan lancerTel(const std::string& programme, const std::vector<std::string>& arguments,
                  const std::string& dossier = "") {
    Lancement l;
    l.programme = programme;
    l.arguments = arguments;
    l.dossier = dossier;
    essai::SortiesDuProgramme x = essai::executerAvecSorties(l, racine_);
    Bilan r;
    r.code = x.code;
    r.sortie = std::move(x.sortie);
    r.erreurs = std::move(x.erreurs);
    // TAVEXO_OUTILS est annoncé en premier, avant l'issue de l'installation.
    static const std::regex annonce(
        "^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} (outils de macOS pris dans [^\n]*)\n");
    std::smatch m;
    if (std::regex_search(r.erreurs, m, annonce)) {
      r.outils = m[1];
      r.erreurs = m.suffix();
    }
    // Puis les avertissements, qui n'arrêtent pas l'installation.
    static const std::regex attention(
        "^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} (attention : [^\n]*)\n");
    while (std::regex_search(r.erreurs, m, attention)) {
      r.attentions.push_back(m[1]);
      r.erreurs = m.suffix();
    }
    return r;
  }

  bool existe(const std::string& chemin) const { return ::access(chemin.c_str(), F_OK) == 0; }

  DossierTemporaire d_;
  std::string racine_, home_, shell_;
  const std::string binaire_ = TAVEXO_BINAIRE;
};

TEST_F(InstallerBout, InstalleEtChargeLeTravail) {
  // Les arguments après « installer » ne changent rien.
  const std::vector<std::vector<std::string>> cas = {{"installer"},
                                                     {"installer", "--force", "Installer"}};
  for (const auto& arguments : cas) {
    std::filesystem::remove_all(home_ + "/Library");
    std::filesystem::remove(racine_ + "/launchctl.log");
    Bilan r = lancer(binaire_, arguments);
    EXPECT_EQ(r.code, 0) << r.erreurs;
    EXPECT_EQ(r.sortie, lignePrevue());
    // Des outils remplacés ne passent jamais en silence : un launchctl qui ne charge
    // rien ferait dire « installé » à tort.
    EXPECT_EQ(r.outils, "outils de macOS pris dans \"" + racine_ +
                            "/outils\" (TAVEXO_OUTILS), pas dans le système");
    EXPECT_EQ(r.erreurs, "");
    EXPECT_EQ(r.attentions,
              (std::vector<std::string>{sansConfig(), horsPaquet(reel(binaire_))}));
    EXPECT_EQ(lire(racine_ + "/shell.args"), "-lc\nprintf '<<PATH>>%s<<FIN>>' \"$PATH\"\n");
    EXPECT_EQ(lire(racine_ + "/launchctl.log"), appelsLaunchctl());
    const std::string p = lire(dest());
    EXPECT_NE(p.find("<array><string>" + reel(binaire_) + "</string></array>"), std::string::npos);
    EXPECT_NE(p.find("<string>/opt/outils &amp; co:/usr/bin:/bin</string>"), std::string::npos);
    EXPECT_NE(p.find("<key>StandardErrorPath</key><string>" + journal() + "</string>"),
              std::string::npos);
    EXPECT_FALSE(existe(home_ + "/Library/Logs"));
  }
}

TEST_F(InstallerBout, CasseDifferenteRefusee) {
  Bilan r = lancer(binaire_, {"Installer"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.sortie, "");
  EXPECT_TRUE(
      ligneDeJournal(r.erreurs, "commande \"Installer\" inconnue : tavexo, ou tavexo installer"))
      << r.erreurs;
  EXPECT_FALSE(existe(home_ + "/Library"));
  EXPECT_FALSE(existe(racine_ + "/launchctl.log"));
}

TEST_F(InstallerBout, SansShellDefiniLanceZsh) {
  for (const char* valeur : {static_cast<const char*>(nullptr), ""}) {
    Environnement home("HOME", home_.c_str());
    Environnement shell("SHELL", valeur);
    Environnement outils("TAVEXO_OUTILS", (racine_ + "/outils").c_str());
    Bilan r = lancerTel(binaire_, {"installer"});
    if (existe("/bin/zsh")) {
      // Le vrai shell de connexion de la machine : l'installation aboutit.
      EXPECT_EQ(r.code, 0) << r.erreurs;
      EXPECT_EQ(r.sortie, lignePrevue());
    } else {
      EXPECT_EQ(r.code, 1);
      EXPECT_TRUE(ligneDeJournal(
          r.erreurs, "PATH du shell de connexion illisible : programme « /bin/zsh » introuvable"))
          << r.erreurs;
      EXPECT_FALSE(existe(home_ + "/Library"));
    }
  }
}

TEST_F(InstallerBout, LienEtCheminRelatifDonnentLeFichierReel) {
  ASSERT_EQ(::symlink(binaire_.c_str(), (racine_ + "/lien-tavexo").c_str()), 0);
  const std::string dossierBinaire = binaire_.substr(0, binaire_.rfind('/'));
  const std::string nomBinaire = binaire_.substr(binaire_.rfind('/') + 1);
  struct Cas {
    std::string programme;
    std::string dossier;
  };
  const std::vector<Cas> cas = {
      {racine_ + "/lien-tavexo", ""},
      {"./lien-tavexo", racine_},
      {"./" + nomBinaire, dossierBinaire},
  };
  for (const auto& c : cas) {
    Bilan r = lancer(c.programme, {"installer"}, c.dossier);
    EXPECT_EQ(r.code, 0) << c.programme << " : " << r.erreurs;
    EXPECT_NE(lire(dest()).find("<array><string>" + reel(binaire_) + "</string></array>"),
              std::string::npos)
        << c.programme;
  }
}

// Lancé depuis le paquet, de quelque façon que ce soit, l'agent inscrit l'exécutable du
// paquet : c'est lui que launchd doit démarrer pour que la permission « Réseau local »
// s'applique. La liste reste celle de toujours, sans clé de plus.
TEST_F(InstallerBout, DepuisLePaquetInscritLExecutableDuPaquet) {
  const std::string paquet = TAVEXO_PAQUET;
  const std::string executable = reel(paquet + "/Contents/MacOS/tavexo");
  ASSERT_FALSE(executable.empty()) << paquet;
  // Un lien comme PRÉFIXE/bin/tavexo, et un lien vers le paquet entier, comme un
  // dossier d'applications qui renverrait ailleurs.
  ::mkdir((racine_ + "/bin").c_str(), 0755);
  ::mkdir((racine_ + "/Applications").c_str(), 0755);
  ASSERT_EQ(::symlink(executable.c_str(), (racine_ + "/bin/tavexo").c_str()), 0);
  ASSERT_EQ(::symlink(paquet.c_str(), (racine_ + "/Applications/tavexo.app").c_str()), 0);
  struct Cas {
    std::string programme;
    std::string dossier;
  };
  const std::vector<Cas> cas = {
      {paquet + "/Contents/MacOS/tavexo", ""},
      {"./tavexo", paquet + "/Contents/MacOS"},
      {racine_ + "/bin/tavexo", ""},
      {racine_ + "/Applications/tavexo.app/Contents/MacOS/tavexo", ""},
  };
  for (const auto& c : cas) {
    std::filesystem::remove(dest());
    Bilan r = lancer(c.programme, {"installer"}, c.dossier);
    EXPECT_EQ(r.code, 0) << c.programme << " : " << r.erreurs;
    EXPECT_EQ(r.sortie, lignePrevue());
    EXPECT_EQ(lire(dest()), plistAgent(executable, "/opt/outils & co:/usr/bin:/bin", journal()))
        << c.programme;
  }
}

TEST_F(InstallerBout, DeuxInstallationsReecriventLaMemeListe) {
  ASSERT_EQ(lancer(binaire_, {"installer"}).code, 0);
  const std::string premiere = lire(dest());
  ::chmod(dest().c_str(), 0600);
  Bilan r = lancer(binaire_, {"installer"});
  EXPECT_EQ(r.code, 0) << r.erreurs;
  EXPECT_EQ(r.sortie, lignePrevue());
  EXPECT_EQ(lire(dest()), premiere);
  struct stat st;
  ASSERT_EQ(::stat(dest().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // droits gardés
  // La seconde décharge le travail chargé par la première, puis le recharge.
  EXPECT_EQ(lire(racine_ + "/launchctl.log"), appelsLaunchctl() + appelsLaunchctl());
}

TEST_F(InstallerBout, SansHomeRienNEstEcrit) {
  for (const char* valeur : {static_cast<const char*>(nullptr), ""}) {
    Environnement home("HOME", valeur);
    Environnement shell("SHELL", shell_.c_str());
    Environnement outils("TAVEXO_OUTILS", (racine_ + "/outils").c_str());
    Bilan r = lancerTel(binaire_, {"installer"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.sortie, "");
    EXPECT_TRUE(ligneDeJournal(r.erreurs, "$HOME is not defined")) << r.erreurs;
  }
  EXPECT_TRUE(std::filesystem::is_empty(home_));
  EXPECT_FALSE(existe(racine_ + "/shell.args"));
  EXPECT_FALSE(existe(racine_ + "/launchctl.log"));
}

TEST_F(InstallerBout, EchecDuChargement) {
  d_.ecrire("echec", "");
  Bilan r = lancer(binaire_, {"installer"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.sortie, "");
  EXPECT_TRUE(ligneDeJournal(r.erreurs,
                             "launchctl bootstrap : exit status 5 : Bootstrap "
                             "failed: 5: Input/output error (5 essais)"))
      << r.erreurs;
  EXPECT_TRUE(existe(dest()));  // la nouvelle liste reste en place
}

TEST_F(InstallerBout, SansLaunchctl) {
  Environnement home("HOME", home_.c_str());
  Environnement shell("SHELL", shell_.c_str());
  Environnement outils("TAVEXO_OUTILS", (racine_ + "/vide").c_str());
  Bilan r = lancerTel(binaire_, {"installer"});
  EXPECT_EQ(r.code, 1);
  // Le message s'arrête à la cause : rien n'a été dit par un launchctl qui n'existe pas.
  EXPECT_TRUE(ligneDeJournal(r.erreurs, "launchctl bootstrap : programme « " + racine_ +
                                            "/vide/launchctl » introuvable"))
      << r.erreurs;
  EXPECT_TRUE(existe(dest()));
}

// Sans config.json, l'agent installé s'arrêterait aussitôt : l'installation le dit en
// une ligne, avec le chemin attendu, et se fait quand même. Présent, rien n'est dit.
TEST_F(InstallerBout, SansConfigDitOuElleEstAttendueEtInstalle) {
  for (const bool presente : {false, true}) {
    if (presente) {
      std::filesystem::create_directories(home_ + "/Library/Application Support/tavexo");
      d_.ecrire("maison/Library/Application Support/tavexo/config.json", "{}");
    }
    Bilan r = lancer(binaire_, {"installer"});
    EXPECT_EQ(r.code, 0) << r.erreurs;
    EXPECT_EQ(r.sortie, lignePrevue());
    EXPECT_EQ(std::count(r.attentions.begin(), r.attentions.end(), sansConfig()), presente ? 0 : 1)
        << "config.json présente : " << presente;
  }
}

// Hors du paquet, macOS refusera le réseau local à l'agent : l'installation le dit, et
// se fait quand même ; depuis le paquet, rien n'est dit.
TEST_F(InstallerBout, HorsDuPaquetDitQueLeReseauLocalDemandeLePaquet) {
  const std::string dansLePaquet = reel(std::string(TAVEXO_PAQUET) + "/Contents/MacOS/tavexo");
  ASSERT_FALSE(dansLePaquet.empty());
  struct Cas {
    std::string programme;
    bool averti;
  };
  for (const Cas& c : {Cas{reel(binaire_), true}, Cas{dansLePaquet, false}}) {
    Bilan r = lancer(c.programme, {"installer"});
    EXPECT_EQ(r.code, 0) << r.erreurs;
    EXPECT_EQ(std::count(r.attentions.begin(), r.attentions.end(), horsPaquet(c.programme)),
              c.averti ? 1 : 0)
        << c.programme;
  }
}

}  // namespace
}  // namespace tavexo
