// `tavexo-ecran installer` de bout en bout : le vrai programme, un HOME jetable, et un
// launchctl et un systemctl remplacés par de petits scripts (TAVEXO_OUTILS) qui notent
// leurs arguments, et peuvent échouer, rester en plan ou inonder leur sortie comme les
// vrais. TAVEXO_LANCEUR fait prendre sous Linux le chemin de launchd du Mac.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commun/texte.h"
#include "ecran/installation.h"
#include "service/systemd.h"
#include "systeme/processus.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using essai::DossierTemporaire;
using essai::Environnement;
using essai::lire;
using essai::reel;

const std::string kJeton = "un-jeton-assez-long";

using Bilan = essai::SortiesDuProgramme;

class InstallerEcran : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(d_.chemin().empty());
    racine_ = reel(d_.chemin());
    home_ = racine_ + "/maison";
    std::filesystem::create_directories(home_ + "/Library/Application Support/tavexo");
    std::filesystem::create_directories(racine_ + "/outils");
    ::chmod((racine_ + "/outils").c_str(), 0755);
    outil("launchctl", "");
    outil("systemctl", "");
    reglages("{\"jeton\": \"" + kJeton + "\", \"web\": \"0.0.0.0:8080\"}");
  }

  // Un outil remplaçant : note ses arguments sur une ligne de racine/<nom>.log, puis
  // `corps`.
  void outil(const std::string& nom, const std::string& corps) {
    d_.ecrire("outils/" + nom,
              "#!/bin/sh\necho \"$@\" >> \"" + racine_ + "/" + nom + ".log\"\n" + corps + "\n",
              true);
  }
  std::string appels(const std::string& nom) const { return lire(racine_ + "/" + nom + ".log"); }

  std::string cheminReglages() const {
    return home_ + "/Library/Application Support/tavexo/ecran.json";
  }
  void reglages(const std::string& texte, mode_t mode = 0600) {
    d_.ecrire("maison/Library/Application Support/tavexo/ecran.json", texte);
    ::chmod(cheminReglages().c_str(), mode);
  }

  std::string plist() const { return home_ + "/Library/LaunchAgents/fr.tavexo.ecran.plist"; }
  std::string journal() const { return home_ + "/Library/Logs/tavexo-ecran.log"; }
  std::string unite() const { return home_ + "/.config/systemd/user/tavexo-ecran.service"; }
  std::string domaine() const { return "gui/" + std::to_string(::getuid()); }
  bool existe(const std::string& chemin) const { return ::access(chemin.c_str(), F_OK) == 0; }

  // Lance `tavexo-ecran installer` avec `lanceur` (TAVEXO_LANCEUR).
  Bilan lancer(const char* lanceur, const std::string& programme = TAVEXO_ECRAN) {
    Environnement home("HOME", home_.c_str());
    Environnement outils("TAVEXO_OUTILS", (racine_ + "/outils").c_str());
    Environnement choix("TAVEXO_LANCEUR", lanceur);
    Environnement xdg("XDG_CONFIG_HOME", xdg_.empty() ? nullptr : xdg_.c_str());
    Lancement l;
    l.programme = programme;
    l.arguments = {"installer"};
    return essai::executerAvecSorties(l, racine_);
  }

  // Les lignes que l'installation écrit toujours sur la sortie d'erreur avant le reste.
  std::string annonces(const std::string& lanceur) const {
    return "tavexo-ecran : outils pris dans \"" + racine_ +
           "/outils\" (TAVEXO_OUTILS), pas dans le système\n"
           "tavexo-ecran : installation par " +
           lanceur + " (TAVEXO_LANCEUR)\n";
  }
  std::string horsPaquet() const {
    const std::string exe = reel(TAVEXO_ECRAN);
    return "tavexo-ecran : attention : « " + exe +
           " » n'est pas dans un paquet .app : macOS ne donne la permission « Réseau local » "
           "qu'au programme du paquet ; installez depuis tavexo.app/Contents/MacOS/tavexo-ecran\n";
  }

  DossierTemporaire d_;
  std::string racine_, home_, xdg_;
};

// Le chemin du Mac : la liste de propriétés de l'écran, sans jeton, puis launchctl
// comme pour l'agent (décharger, réactiver, charger).
TEST_F(InstallerEcran, LaunchdInscritLEcranSansSonJeton) {
  Bilan r = lancer("launchd");
  EXPECT_EQ(r.code, 0) << r.erreurs;
  EXPECT_EQ(r.sortie, "installé : " + plist() + " — journal : " + journal() + "\n");
  EXPECT_EQ(r.erreurs, annonces("launchd") + horsPaquet());
  EXPECT_EQ(lire(plist()), plistEcran(reel(TAVEXO_ECRAN), journal()));
  EXPECT_EQ(lire(plist()).find(kJeton), std::string::npos);
  EXPECT_EQ(appels("launchctl"), "bootout " + domaine() + " " + plist() + "\nenable " + domaine() +
                                     "/fr.tavexo.ecran\nbootstrap " + domaine() + " " + plist() +
                                     "\n");
  EXPECT_FALSE(existe(racine_ + "/systemctl.log"));
  EXPECT_FALSE(existe(home_ + "/Library/Logs"));
}

// Le chemin de Linux : l'unité de l'utilisateur, dans ~/.config ou XDG_CONFIG_HOME, puis
// systemctl --user : relire les unités, activer, (re)démarrer.
TEST_F(InstallerEcran, SystemdInscritLUniteEtLaDemarre) {
  for (const std::string xdg : {"", "/xdg"}) {
    SCOPED_TRACE("XDG_CONFIG_HOME=" + xdg);
    std::filesystem::remove(racine_ + "/systemctl.log");
    xdg_ = xdg.empty() ? "" : racine_ + xdg;
    const std::string fichier =
        xdg.empty() ? unite() : racine_ + xdg + "/systemd/user/tavexo-ecran.service";
    Bilan r = lancer("systemd");
    EXPECT_EQ(r.code, 0) << r.erreurs;
    const std::string moi = nomUtilisateur();
    std::string attendu =
        "installé : " + fichier + " — journal : journalctl --user -u tavexo-ecran.service\n";
    if (!gardeSansSession(moi)) {
      attendu += "sur une machine sans session ouverte, « loginctl enable-linger " + moi +
                 " » (en administrateur) le démarre avec la machine\n";
    }
    EXPECT_EQ(r.sortie, attendu);
    EXPECT_EQ(r.erreurs, annonces("systemd"));
    const Resultat<std::string> texte = uniteEcran(reel(TAVEXO_ECRAN));
    ASSERT_FALSE(texte.erreur);
    EXPECT_EQ(lire(fichier), texte.valeur);
    EXPECT_EQ(lire(fichier).find(kJeton), std::string::npos);
    EXPECT_EQ(appels("systemctl"),
              "--user daemon-reload\n--user enable tavexo-ecran.service\n"
              "--user restart tavexo-ecran.service\n");
    EXPECT_FALSE(existe(racine_ + "/launchctl.log"));
  }
}

// Un écran installé sans jeton (ou avec un jeton trop faible pour ce qu'il ouvre au
// réseau) s'arrêterait aussitôt, relancé sans fin : refusé avant d'écrire quoi que ce
// soit, en disant quoi écrire.
TEST_F(InstallerEcran, SansJetonUtilisableRienNEstInstalle) {
  const std::string quoi = "écrivez-y {\"jeton\": \"…\", \"web\": \"0.0.0.0:8080\"}";
  struct Cas {
    const char* nom;
    std::string texte;  // vide : pas de ecran.json
    mode_t mode;
    std::string message;  // une partie de la ligne d'erreur
  };
  const std::vector<Cas> cas = {
      {"absent", "", 0600,
       "pas de jeton pour l'écran : « " + cheminReglages() + " » n'existe pas ; " + quoi},
      {"sans jeton", "{\"web\": \"0.0.0.0:8080\"}", 0600,
       "pas de jeton dans « " + cheminReglages() + " » ; " + quoi},
      {"jeton vide", "{\"jeton\": \"\"}", 0600, "pas de jeton dans « " + cheminReglages() + " »"},
      {"lisible par d'autres", "{\"jeton\": \"" + kJeton + "\"}", 0644,
       "tavexo-ecran : « " + cheminReglages() + " » : ecran.json est lisible par d'autres"},
      {"illisible", "{\"jeton\": ", 0600, "tavexo-ecran : « " + cheminReglages() + " » : "},
      {"jeton court ouvert au réseau", "{\"jeton\": \"court\", \"web\": \"0.0.0.0:8080\"}", 0600,
       "« web »"},
      // Chaque clé avec les mots de ce qu'elle ouvre : « port » est celui des agents.
      {"port ouvert au réseau, jeton court", "{\"jeton\": \"court\", \"port\": \"0.0.0.0:7000\"}",
       0600, "« port » : le port des agents ouvert au réseau (0.0.0.0)"},
      {"port illisible", "{\"jeton\": \"" + kJeton + "\", \"port\": \"huit\"}", 0600,
       "« port » : adresse du port des agents \"huit\""},
      {"adresse illisible", "{\"jeton\": \"" + kJeton + "\", \"web\": \"huit\"}", 0600, "« web »"},
  };
  for (const char* lanceur : {"launchd", "systemd"}) {
    for (const Cas& c : cas) {
      SCOPED_TRACE(std::string(lanceur) + " : " + c.nom);
      std::filesystem::remove(cheminReglages());
      if (!c.texte.empty()) reglages(c.texte, c.mode);
      Bilan r = lancer(lanceur);
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.sortie, "");
      EXPECT_NE(r.erreurs.find(c.message), std::string::npos) << r.erreurs;
      EXPECT_FALSE(existe(home_ + "/Library/LaunchAgents"));
      EXPECT_FALSE(existe(home_ + "/.config"));
      EXPECT_FALSE(existe(racine_ + "/launchctl.log"));
      EXPECT_FALSE(existe(racine_ + "/systemctl.log"));
    }
  }
}

// La commande que propose le refus se colle telle quelle dans un terminal, même avec
// l'espace de « Application Support » dans le chemin.
TEST_F(InstallerEcran, LaCommandeChmodProposeeSeColleTelleQuelle) {
  reglages("{\"web\": \"0.0.0.0:8080\"}", 0600);
  Bilan r = lancer("systemd");
  ASSERT_EQ(r.code, 1);
  const auto debut = r.erreurs.find("« chmod 600 ");
  ASSERT_NE(debut, std::string::npos) << r.erreurs;
  const auto fin = r.erreurs.find(" »", debut);
  ASSERT_NE(fin, std::string::npos) << r.erreurs;
  const std::string commande = r.erreurs.substr(debut + 3, fin - debut - 3);
  ::chmod(cheminReglages().c_str(), 0644);
  Lancement l;
  l.programme = "/bin/sh";
  l.arguments = {"-c", commande};
  const Bilan sh = essai::executerAvecSorties(l, racine_);
  EXPECT_EQ(sh.code, 0) << commande << "\n" << sh.erreurs;
  struct stat st {};
  ASSERT_EQ(::stat(cheminReglages().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << commande;
}

// Des outils qui échouent, restent en plan ou inondent : l'installation s'arrête à leur
// borne (10 s, 4 Mio) et dit laquelle ; sans systemd de l'utilisateur, elle le dit et
// indique loginctl enable-linger.
TEST_F(InstallerEcran, OutilsQuiEchouentRestentEnPlanOuInondent) {
  const std::string sansSystemd =
      "tavexo-ecran : pas de systemd de l'utilisateur ici (systemctl --user daemon-reload : ";
  const std::string suite = ") : l'unité « " + unite() +
                            " » est écrite, mais rien ne la démarrera. Lancez tavexo-ecran "
                            "installer dans une session de l'utilisateur (ni su ni sudo) ; sur "
                            "une machine sans écran de connexion, faites d'abord « loginctl "
                            "enable-linger " +
                            nomUtilisateur() + " » en administrateur\n";
  const std::string pasDeBus =
      "Failed to connect to user scope bus via local transport: $DBUS_SESSION_BUS_ADDRESS and "
      "$XDG_RUNTIME_DIR not defined (consider using --machine=<user>@.host --user to connect "
      "to bus of other user)";
  struct Cas {
    const char* nom;
    const char* lanceur;
    const char* outil;     // l'outil remplacé par `corps`
    std::string corps;     // vide : l'outil n'existe pas
    std::string derniere;  // la dernière ligne de la sortie d'erreur
  };
  const std::vector<Cas> cas = {
      {"systemctl absent", "systemd", "systemctl", "",
       sansSystemd + "programme « " + racine_ + "/outils/systemctl » introuvable" + suite},
      {"pas de bus de l'utilisateur", "systemd", "systemctl", "echo '" + pasDeBus + "' >&2; exit 1",
       sansSystemd + "exit status 1 : " + tronquer(pasDeBus) + suite},
      {"le démarrage échoue", "systemd", "systemctl",
       "[ \"$2\" = restart ] && { echo 'Job for tavexo-ecran.service failed.' >&2; exit 1; }; true",
       "tavexo-ecran : systemctl --user restart tavexo-ecran.service : exit status 1 : Job for "
       "tavexo-ecran.service failed.\n"},
      {"systemctl inonde", "systemd", "systemctl", "exec yes inondation",
       "tavexo-ecran : systemctl --user daemon-reload : systemctl : sortie trop longue (plus de "
       "4 Mio)\n"},
      {"systemctl en plan", "systemd", "systemctl", "exec sleep 60",
       "tavexo-ecran : systemctl --user daemon-reload : systemctl : délai dépassé (10s)\n"},
      {"launchctl inonde", "launchd", "launchctl", "[ \"$1\" = bootstrap ] && exec yes; true",
       "tavexo-ecran : launchctl bootstrap : launchctl : sortie trop longue (plus de 4 Mio)\n"},
      {"launchctl refuse toujours par l'erreur 5", "launchd", "launchctl",
       "[ \"$1\" = bootstrap ] && { echo 'Bootstrap failed: 5: Input/output error' >&2; exit 5; }"
       "; true",
       "tavexo-ecran : launchctl bootstrap : exit status 5 : Bootstrap failed: 5: Input/output "
       "error (5 essais)\n"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    std::filesystem::remove(racine_ + "/outils/" + c.outil);
    if (!c.corps.empty()) outil(c.outil, c.corps);
    const auto debut = std::chrono::steady_clock::now();
    Bilan r = lancer(c.lanceur);
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(30));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.sortie, "");
    const std::size_t avant = r.erreurs.rfind('\n', r.erreurs.size() - 2);
    EXPECT_EQ(r.erreurs.substr(avant == std::string::npos ? 0 : avant + 1), c.derniere);
    outil(c.outil, "");
  }
}

TEST_F(InstallerEcran, LanceurInconnuRefuse) {
  Bilan r = lancer("rc.local");
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.erreurs.find("tavexo-ecran : TAVEXO_LANCEUR : \"rc.local\" inconnu (launchd ou "
                           "systemd)\n"),
            std::string::npos)
      << r.erreurs;
  EXPECT_FALSE(existe(racine_ + "/launchctl.log"));
  EXPECT_FALSE(existe(racine_ + "/systemctl.log"));
}

// systemd lui-même relit l'unité : un ExecStart mal écrit (un chemin coupé à l'espace,
// un %c développé, un $$ laissé tel quel) nommerait un programme qui n'existe pas.
TEST_F(InstallerEcran, UniteAccepteeParSystemdAnalyze) {
  Capture version = capturer("systemd-analyze", {"--version"}, true,
                             {std::chrono::seconds(30), std::size_t{1} << 20});
  if (version.erreur) GTEST_SKIP() << "systemd-analyze absent : " << version.erreur.message();
  ASSERT_EQ(lancer("systemd").code, 0);
  std::filesystem::create_directories(racine_ + "/a b%c$d é");
  const std::string programme = d_.ecrire("a b%c$d é/tavexo-ecran", "#!/bin/sh\n", true);
  const Resultat<std::string> texte = uniteEcran(programme);
  ASSERT_FALSE(texte.erreur) << texte.erreur.message();
  std::filesystem::create_directories(racine_ + "/bizarre");
  const std::string autre = d_.ecrire("bizarre/tavexo-ecran.service", texte.valeur);
  for (const std::string& fichier : {unite(), autre}) {
    Capture c = capturer("systemd-analyze", {"verify", fichier}, true,
                         {std::chrono::seconds(60), std::size_t{1} << 20});
    EXPECT_FALSE(c.erreur) << fichier << " : " << c.erreur.message() << "\n" << c.sortie;
    EXPECT_EQ(c.sortie, "") << fichier;
  }
}

}  // namespace
}  // namespace tavexo
