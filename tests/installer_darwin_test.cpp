// L'installation dans le processus même, avec un shell de connexion et un launchctl
// remplacés par de petits scripts. Les chemins de démarrage relatifs et les liens se
// vérifient ici : sous Linux, le vrai binaire connaît toujours son chemin absolu.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/installer.h"
#include "agent/installer_darwin.h"
#include "systeme/outils.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using essai::DossierTemporaire;
using essai::lire;
using essai::reel;

class Installation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(d_.chemin().empty());
    // The installer resolves links in the program's path, so expected paths must start from a
    // resolved root too; on macOS the usual temporary directory sits behind a link.
    racine_ = reel(d_.chemin());
    home_ = racine_ + "/maison";
    ::mkdir(home_.c_str(), 0755);
    ::mkdir((racine_ + "/bin").c_str(), 0755);
    programme_ = d_.ecrire("bin/tavexo", "binaire", true);
    ::mkdir((racine_ + "/liens").c_str(), 0755);
    ::symlink("../bin/tavexo", (racine_ + "/liens/lien").c_str());
    // launchctl enregistre ses arguments et réussit.
    Outils o;
    // HOME is a direct child of racine_, so "$HOME/.." is racine_ itself. Calls are appended, one
    // line for each.
    o.launchctl =
        d_.ecrire("launchctl", "#!/bin/sh\necho \"$@\" >> \"$HOME/../launchctl.log\"\n", true);
    remplacerOutils(o);
    // The script receives "-lc" as $1 and the text to run as $2. The greeting printed first stands
    // for a talkative profile, and the "&" in PATH forces the property list to escape it.
    shell("echo 'Bonjour !'; PATH='/opt/a&b:/usr/bin' exec /bin/sh -c \"$2\"");
    ::setenv("HOME", home_.c_str(), 1);
    // Fixed so that the 0755 and 0644 checked further down do not depend on the umask of whoever
    // runs the tests.
    ancienMasque_ = ::umask(022);
  }
  void TearDown() override {
    ::umask(ancienMasque_);
    // The tools are shared by the process: without this, a later test would call a script from a
    // deleted directory.
    remplacerOutils(Outils{});
  }

  // Le shell de connexion : enregistre ses arguments, puis `corps`.
  void shell(const std::string& corps) {
    // printf reuses its format for each argument, giving one argument per line. They are recorded
    // before `corps` runs, so a body that fails or hangs still leaves them, and ">" keeps just the
    // latest call.
    std::string chemin = d_.ecrire(
        "shell", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$HOME/../shell.args\"\n" + corps + "\n",
        true);
    ::setenv("SHELL", chemin.c_str(), 1);
  }

  // installer(), la sortie standard redirigée dans `sortie`.
  Erreur installerCapture(const Demarrage& dem, std::string& sortie,
                          const RelancesChargement& relances = {}) {
    std::string fichier = racine_ + "/stdout";
    // The redirection is made on descriptor 1 itself, so it also catches what a child process
    // writes to its inherited output. This copy is what brings the real output back.
    int sauve = ::dup(1);
    // Close-on-exec applies to f alone: dup2 gives a descriptor 1 without that flag, which child
    // processes therefore inherit.
    int f = ::open(fichier.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(f, 1);
    ::close(f);
    // The result is kept rather than checked here, because a check that returned early would leave
    // the test's own output going to the file.
    Erreur e = installer(dem, relances);
    ::dup2(sauve, 1);
    ::close(sauve);
    sortie = lire(fichier);
    return e;
  }

  std::string plist() const { return lire(cheminPlistAgent(home_)); }
  bool plistExiste() const { return ::access(cheminPlistAgent(home_).c_str(), F_OK) == 0; }

  DossierTemporaire d_;
  std::string racine_, home_, programme_;
  mode_t ancienMasque_ = 0;
};

TEST_F(Installation, CheminDuProgrammeRenduAbsoluEtResolu) {
  struct Cas {
    std::string executable;
    Resultat<std::string> dossier;
  };
  // The relative paths are joined to the directory given in Demarrage, then resolved:
  // "./liens/lien" becomes racine_/liens/lien, a link to ../bin/tavexo, hence racine_/bin/tavexo.
  // The last case carries an error instead of a directory, and must succeed since an absolute path
  // has no use for it.
  const std::vector<Cas> cas = {
      {"./liens/lien", {racine_, {}}},
      {"liens/lien", {racine_, {}}},
      {"./liens/../liens/lien", {racine_, {}}},
      {racine_ + "/liens/lien", {{}, Erreur("sans importance : le chemin est absolu")}},
  };
  for (const auto& c : cas) {
    std::string sortie;
    Erreur e = installerCapture({c.executable, c.dossier}, sortie);
    ASSERT_FALSE(e) << c.executable << " : " << e.message();
    // Both the opening and closing array tags are part of the search, so the program must be the
    // one and only argument.
    EXPECT_NE(plist().find("<array><string>" + programme_ + "</string></array>"), std::string::npos)
        << c.executable;
  }
}

TEST_F(Installation, CheminDuProgrammeIntrouvable) {
  const Erreur dossierIllisible = Erreur::depuisErrno(ENOENT, "dossier de travail");
  struct Cas {
    Demarrage demarrage;
    std::string message;
  };
  // Three different stages fail: an empty name is refused even with a good directory, a relative
  // name passes on the directory's error unchanged, and an absolute path fails when it is
  // resolved.
  const std::vector<Cas> cas = {
      {{"", {racine_, {}}}, "cannot find executable path"},
      {{"tavexo", {{}, dossierIllisible}}, "dossier de travail : No such file or directory"},
      {{racine_ + "/absent", {racine_, {}}},
       "résolution de « " + racine_ + "/absent » : No such file or directory"},
  };
  for (const auto& c : cas) {
    std::string sortie;
    EXPECT_EQ(installerCapture(c.demarrage, sortie).message(), c.message);
    // The cases share one HOME, so a list written by an earlier case would be noticed here too.
    EXPECT_FALSE(plistExiste());
    EXPECT_EQ(sortie, "");
  }
}

TEST_F(Installation, PathDuShellDeConnexion) {
  std::string sortie;
  ASSERT_FALSE(installerCapture({programme_, {racine_, {}}}, sortie));
  // Le shell reçoit exactement « -lc » et le script de 34 caractères.
  EXPECT_EQ(lire(racine_ + "/shell.args"), "-lc\nprintf '<<PATH>>%s<<FIN>>' \"$PATH\"\n");
  // 7 characters for "printf " with its space, 19 for the quoted format, 1 space and 7 for "$PATH"
  // in its quotes: 34.
  EXPECT_EQ(scriptPath.size(), 34u);
  // Le salut du shell est ignoré, le PATH échappé.
  EXPECT_NE(plist().find("<key>PATH</key><string>/opt/a&amp;b:/usr/bin</string>"),
            std::string::npos);
  // Comparing the whole output also shows that the shell's greeting does not reach the user.
  EXPECT_EQ(sortie, "installé : " + home_ + "/Library/LaunchAgents/fr.tavexo.tavexo.plist" +
                        " — journal : " + home_ + "/Library/Logs/tavexo.log\n");
}

TEST_F(Installation, ShellSansBarreChercheDansLePath) {
  // Copied into a string at once: the pointer from getenv may no longer be valid after the setenv
  // that follows.
  std::string ancien = std::getenv("PATH");
  ::setenv("PATH", (racine_ + ":" + ancien).c_str(), 1);
  ::setenv("SHELL", "shell", 1);
  std::string sortie;
  // Checked after PATH is put back, so that the rest of the process finds its commands again
  // whatever the result. The bare name "shell" is found in racine_, placed first in PATH.
  Erreur e = installerCapture({programme_, {racine_, {}}}, sortie);
  ::setenv("PATH", ancien.c_str(), 1);
  EXPECT_FALSE(e) << e.message();
  EXPECT_TRUE(plistExiste());
}

TEST_F(Installation, ShellQuiNeDonnePasDePath) {
  struct Cas {
    std::string corps;
    std::string message;
  };
  // The third body prints a perfectly readable PATH and then exits with 3: the exit status wins
  // over the output.
  const std::vector<Cas> cas = {
      {"printf 'salut <<PATH>><<FIN>>'", "vide entre les marqueurs"},
      {"printf '<<PATH>>/usr/bin'", "marqueurs absents"},
      {"echo '<<PATH>>/x<<FIN>>'; exit 3", "exit status 3"},
      {"echo '<<PATH>>/x<<FIN>>' >&2", "marqueurs absents"},  // seule la sortie standard
  };
  for (const auto& c : cas) {
    shell(c.corps);
    std::string sortie;
    EXPECT_EQ(installerCapture({programme_, {racine_, {}}}, sortie).message(),
              "PATH du shell de connexion illisible : " + c.message)
        << c.corps;
    EXPECT_FALSE(plistExiste());
    EXPECT_NE(::access((home_ + "/Library").c_str(), F_OK), 0);  // aucun dossier créé
  }
}

// Un shell de connexion ou un launchctl qui ne répond pas arrête l'installation à la
// limite de l'outil, avec un message qui le nomme, au lieu de la retenir sans fin.
TEST_F(Installation, OutilEnPlanArreteALaLimite) {
  struct Cas {
    const char* nom;
    std::string shell;      // corps du shell de connexion
    std::string launchctl;  // corps de launchctl
    std::string message;
  };
  const std::string pathSain = "printf '<<PATH>>/usr/bin<<FIN>>'";
  // "exec" turns the script's own process into sleep, so no child outlives it when it is stopped.
  // The final "true" gives the other subcommands a status of 0, where the failed test before it
  // would give 1.
  const std::vector<Cas> cas = {
      {"shell de connexion en plan", "exec sleep 30", "true",
       "PATH du shell de connexion illisible : shell : délai dépassé (2s)"},
      {"bootout en plan", pathSain, "[ \"$1\" = bootout ] && exec sleep 30; true",
       "déchargement de l'ancien agent : launchctl : délai dépassé (2s)"},
      {"enable en plan", pathSain, "[ \"$1\" = enable ] && exec sleep 30; true",
       "activation du service : launchctl : délai dépassé (2s)"},
      // Pas relancé : il tiendrait l'installation autant de fois la limite.
      {"bootstrap en plan", pathSain, "[ \"$1\" = bootstrap ] && exec sleep 30; true",
       "launchctl bootstrap : launchctl : délai dépassé (2s)"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    shell(c.shell);
    Outils o;
    o.launchctl = d_.ecrire("launchctl", "#!/bin/sh\n" + c.launchctl + "\n", true);
    // Applies to the login shell as well as launchctl, and shows up as "(2s)" in the messages.
    o.delai = std::chrono::seconds(2);
    remplacerOutils(o);
    const auto debut = std::chrono::steady_clock::now();
    std::string sortie;
    EXPECT_EQ(installerCapture({programme_, {racine_, {}}}, sortie).message(), c.message);
    // Well above the 2 s limit, for a slow machine, yet below the 30 s of sleep: passing means
    // that the tool was cut short.
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(15));
    EXPECT_EQ(sortie, "");
  }
}

// Réinstaller : launchd refuse un moment le chargement qui suit le déchargement de
// l'ancien travail (erreur 5), et tout chargement d'un service désactivé. L'installation
// réactive le service, puis refait le chargement refusé par l'erreur 5, qu'il y ait eu
// un ancien travail ou non, et tout chargement refusé juste après un déchargement.
TEST_F(Installation, ChargementRefuseApresDechargementOuServiceDesactive) {
  struct Cas {
    const char* nom;
    std::string launchctl;  // après l'enregistrement des arguments
    std::string message;    // "" : installé
    std::string appels;     // les sous-commandes, dans l'ordre
  };
  // The blank line and the spaces around the text are deliberate: the expected messages have them
  // trimmed.
  const std::string refus = "printf '\\n  Bootstrap failed: 5: Input/output error \\n' >&2; exit 5";
  // Status 3 from bootout must not stop the installation; the cases using it still expect enable
  // and bootstrap afterwards.
  const std::string rienADecharger =
      "[ \"$1\" = bootout ] && { echo 'Boot-out failed: 3: No such process' >&2; exit 3; }\n";
  // The file "refuse" is the scripts' memory between calls. On the first bootstrap it is missing,
  // so the script creates it and exits with 5; on the second it is there and the script succeeds,
  // hence "bootout enable bootstrap bootstrap".
  const std::vector<Cas> cas = {
      {"refusé une fois, accepté ensuite",
       "if [ \"$1\" = bootstrap ] && [ ! -e \"$HOME/../refuse\" ]; then\n"
       "  : > \"$HOME/../refuse\"; " +
           refus + "\nfi",
       "", "bootout enable bootstrap bootstrap"},
      {"toujours refusé", "[ \"$1\" = bootstrap ] && { " + refus + "; }; true",
       "launchctl bootstrap : exit status 5 : Bootstrap failed: 5: Input/output error "
       "(3 essais)",
       "bootout enable bootstrap bootstrap bootstrap"},
      // Une première installation aussi reçoit l'erreur 5 : relancée de même.
      {"rien à décharger, refusé une fois par l'erreur 5, accepté ensuite",
       rienADecharger + "if [ \"$1\" = bootstrap ] && [ ! -e \"$HOME/../refuse\" ]; then\n"
       "  : > \"$HOME/../refuse\"; " + refus + "\nfi",
       "", "bootout enable bootstrap bootstrap"},
      {"rien à décharger, toujours refusé par l'erreur 5",
       rienADecharger + "[ \"$1\" = bootstrap ] && { " + refus + "; }; true",
       "launchctl bootstrap : exit status 5 : Bootstrap failed: 5: Input/output error "
       "(3 essais)",
       "bootout enable bootstrap bootstrap bootstrap"},
      {"rien à décharger, un autre refus est définitif",
       rienADecharger +
           "[ \"$1\" = bootstrap ] && { echo 'Bootstrap failed: 17: File exists' >&2; exit 17; }"
           "; true",
       "launchctl bootstrap : exit status 17 : Bootstrap failed: 17: File exists",
       "bootout enable bootstrap"},
      {"service désactivé, réactivé avant le chargement",
       "[ \"$1\" = enable ] && rm -f \"$HOME/../desactive\"\n"
       "if [ \"$1\" = bootstrap ] && [ -e \"$HOME/../desactive\" ]; then\n"
       "  echo 'Bootstrap failed: 119: Service is disabled' >&2; exit 119\nfi",
       "", "bootout enable bootstrap"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    ::unlink((racine_ + "/refuse").c_str());
    ::unlink((racine_ + "/launchctl.log").c_str());
    // The cases share one directory: "refuse" and the log must be gone, and "desactive" back,
    // since the enable of the last script deletes it.
    d_.ecrire("desactive", "");
    Outils o;
    o.launchctl = d_.ecrire(
        "launchctl", "#!/bin/sh\necho \"$1\" >> \"$HOME/../launchctl.log\"\n" + c.launchctl + "\n",
        true);
    remplacerOutils(o);
    std::string sortie;
    // The 3 counts all tries, the first included: a load that is refused every time gives three
    // bootstraps and "(3 essais)".
    const Erreur e =
        installerCapture({programme_, {racine_, {}}}, sortie, {3, std::chrono::milliseconds(10)});
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(sortie.empty(), !c.message.empty()) << sortie;
    std::string appels = lire(racine_ + "/launchctl.log");
    // Every call ends with a newline, so the joined text ends with a space, which the expected
    // value adds.
    std::replace(appels.begin(), appels.end(), '\n', ' ');
    EXPECT_EQ(appels, c.appels + " ");
  }
}

TEST_F(Installation, DossiersCreesEtDroitsDuFichierGardes) {
  std::string sortie;
  ASSERT_FALSE(installerCapture({programme_, {racine_, {}}}, sortie));
  struct stat st;
  ASSERT_EQ(::stat((home_ + "/Library").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((home_ + "/Library/LaunchAgents").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat(cheminPlistAgent(home_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // Ni le journal ni son dossier ne sont créés.
  EXPECT_NE(::access((home_ + "/Library/Logs").c_str(), F_OK), 0);

  // Réécrit par-dessus un texte plus long : vidé d'abord, droits gardés.
  const std::string premier = plist();
  d_.ecrire("maison/Library/LaunchAgents/fr.tavexo.tavexo.plist", premier + premier);
  ::chmod(cheminPlistAgent(home_).c_str(), 0600);
  ASSERT_FALSE(installerCapture({programme_, {racine_, {}}}, sortie));
  EXPECT_EQ(plist(), premier);
  ASSERT_EQ(::stat(cheminPlistAgent(home_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(Installation, HomeEchappeDansLaListe) {
  std::string home = racine_ + "/a&b";
  ::mkdir(home.c_str(), 0755);
  ::setenv("HOME", home.c_str(), 1);
  std::string sortie;
  ASSERT_FALSE(installerCapture({programme_, {racine_, {}}}, sortie));
  std::string p = lire(cheminPlistAgent(home));
  EXPECT_NE(p.find("<key>StandardOutPath</key><string>" + racine_ + "/a&amp;b/Library/Logs/"),
            std::string::npos);
}

TEST_F(Installation, DossierImpossibleACreer) {
  // A regular file where a directory is needed gives ENOTDIR, and the message names this level,
  // not the LaunchAgents below it.
  d_.ecrire("maison/Library", "un fichier, pas un dossier");
  std::string sortie;
  EXPECT_EQ(installerCapture({programme_, {racine_, {}}}, sortie).message(),
            "création de « " + home_ + "/Library » : Not a directory");
}

}  // namespace
}  // namespace tavexo
