// Le journal de l'écran sous launchd : sa sortie est ~/Library/Logs/tavexo-ecran.log,
// qui doit rester borné des mois durant, même sous une attaque. Lignes datées, fichier
// qui tourne comme celui de l'agent, lignes répétées tues au-delà d'une par minute.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "protocole/protocole.h"
#include "systeme/connexion.h"
#include "systeme/processus.h"
#include "systeme/signal.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using Horloge = std::chrono::steady_clock;

constexpr std::uint64_t kLimite = 4096;

std::string lireFichier(const std::string& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::uint64_t taille(const std::string& chemin) {
  struct stat st {};
  return ::stat(chemin.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

std::size_t compter(const std::string& texte, const std::string& morceau) {
  std::size_t n = 0;
  for (auto p = texte.find(morceau); p != std::string::npos; p = texte.find(morceau, p + 1)) ++n;
  return n;
}

// Attend (30 s au plus) que le fichier contienne `morceau` ; rend son contenu.
std::string attendreDans(const std::string& chemin, const std::string& morceau) {
  const auto limite = Horloge::now() + 30s;
  for (;;) {
    std::string texte = lireFichier(chemin);
    if (texte.find(morceau) != std::string::npos || Horloge::now() > limite) return texte;
    std::this_thread::sleep_for(10ms);  // un fichier ne se guette pas : on le relit
  }
}

// Une connexion au port de l'écran, une ligne envoyée, puis ce que l'écran répond
// jusqu'à ce qu'il ferme, ou jusqu'au bienvenue (la connexion se ferme alors en sortant).
void envoyerPuisAttendreLaFin(const std::string& adresse, const std::string& ligne) {
  Signal jamais;
  auto c = Connexion::composer(adresse, 5s, jamais);
  ASSERT_FALSE(c.erreur) << c.erreur.message();
  ASSERT_FALSE(c.valeur->ecrire(ligne));
  Lecteur lecteur = NouveauLecteur(*c.valeur);
  for (;;) {
    c.valeur->echeanceLecture(Horloge::now() + 30s);
    auto lu = lecteur.Lire();
    if (lu.erreur) {
      EXPECT_TRUE(lu.erreur.est(ErrFinDeFlux())) << lu.erreur.message();
      return;
    }
    if (lu.valeur.Type == "bienvenue") return;  // l'agent s'en va aussitôt (fermé ici)
  }
}

// Lance tavexo-ecran par env (`arguments` : les variables, le programme, ses options),
// sa sortie et ses erreurs ajoutées au fichier `chemin`.
void lancerEcran(const std::string& chemin, std::vector<std::string> arguments, Enfant& ecran) {
  Descripteur fichier(::open(chemin.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  ASSERT_TRUE(fichier);
  Lancement l;
  l.programme = "/usr/bin/env";
  l.arguments = std::move(arguments);
  l.sortie = l.erreurs = fichier.fd();
  auto lance = Enfant::lancer(l);
  ASSERT_FALSE(lance.erreur) << lance.erreur.message();
  ecran = std::move(lance.valeur);
}

TEST(JournalDeLEcran, SousLaunchdLignesDateesFichierBorneRepetitionsTues) {
  essai::DossierTemporaire home;
  std::filesystem::create_directories(home / "Library/Logs");
  const std::string chemin = home / "Library/Logs/tavexo-ecran.log";
  Enfant ecran;
  ASSERT_NO_FATAL_FAILURE(lancerEcran(chemin,
                                      {"HOME=" + home.chemin(),
                                       "TAVEXO_JOURNAL_MAX=" + std::to_string(kLimite), TAVEXO_ECRAN,
                                       "--port", "127.0.0.1:0", "--jeton", "jeton-journal-essai"},
                                      ecran));
  const std::string debut = attendreDans(chemin, "à l'écoute sur 127.0.0.1:");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(debut, m, std::regex("à l'écoute sur (127\\.0\\.0\\.1:[0-9]+)")))
      << debut;
  const std::string adresse = m[1];

  // 30 connexions au premier message inattendu : une ligne, les autres comptées.
  for (int i = 0; i < 30; ++i) envoyerPuisAttendreLaFin(adresse, "{\"type\":\"autre\"}\n");
  EXPECT_EQ(compter(lireFichier(chemin), "premier message inattendu"), 1u);

  // 60 agents qui arrivent et repartent, deux lignes chacun : le fichier tourne.
  for (int i = 0; i < 60; ++i) {
    envoyerPuisAttendreLaFin(adresse, "{\"type\":\"bonjour\",\"protocole\":1,\"machine\":\"mac-" +
                                          std::to_string(i) +
                                          "\",\"jeton\":\"jeton-journal-essai\"}\n");
  }
  attendreDans(chemin, "\"mac-59\" a fermé la connexion");
  ::kill(ecran.pid(), SIGKILL);
  ecran.attendre();

  EXPECT_LE(taille(chemin), kLimite);
  EXPECT_LE(taille(chemin + ".1"), kLimite);
  EXPECT_GT(taille(chemin + ".1"), 0u) << "le fichier n'a pas tourné";
  // Chaque ligne est datée, comme celles du journal de l'agent.
  const std::regex date("^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*");
  for (const std::string& f : {chemin + ".1", chemin}) {
    std::istringstream lignes(lireFichier(f));
    for (std::string l; std::getline(lignes, l);) EXPECT_TRUE(std::regex_match(l, date)) << l;
  }
}

// Un autre compte de la machine qui frappe sans fin au canal d'appairage : chaque
// connexion est refusée, mais le journal n'en dit qu'une, les autres comptées pour le
// bilan de la minute.
TEST(JournalDeLEcran, UnAutreCompteAuCanalNeRemplitPasLeJournal) {
  if (::geteuid() != 0) GTEST_SKIP() << "il faut root pour se connecter sous un autre uid";
  essai::DossierTemporaire home;
  const std::string dossier = home / "Library/Application Support/tavexo";
  std::filesystem::create_directories(dossier);
  const std::string socket = dossier + "/ecran.sock";
  const std::string chemin = home / "sortie";
  Enfant ecran;
  ASSERT_NO_FATAL_FAILURE(lancerEcran(chemin,
                                      {"HOME=" + home.chemin(), TAVEXO_ECRAN, "--port",
                                       "127.0.0.1:0", "--web", "127.0.0.1:0", "--jeton",
                                       "jeton-journal-essai"},
                                      ecran));
  // Le canal s'ouvre après la page : on attend la socket elle-même.
  const auto limite = Horloge::now() + 30s;
  struct stat st {};
  while (::lstat(socket.c_str(), &st) != 0 && Horloge::now() < limite) {
    std::this_thread::sleep_for(10ms);  // un fichier ne se guette pas
  }
  ASSERT_EQ(::lstat(socket.c_str(), &st), 0) << lireFichier(chemin);
  // Le dossier et la socket ouverts à tous : ne reste que la vérification de l'autre bout.
  for (const std::string& d :
       {home.chemin(), home / "Library", home / "Library/Application Support", dossier}) {
    ASSERT_EQ(::chmod(d.c_str(), 0711), 0);
  }
  ASSERT_EQ(::chmod(socket.c_str(), 0666), 0);

  constexpr int kEssais = 500;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, socket.c_str(), socket.size());
    for (int i = 0; i < kEssais; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(4);
      // Fermée par l'écran une fois le refus dit : la fin de fichier en est le signe.
      char c;
      if (::recv(fd, &c, 1, 0) > 0) ::_exit(5);
      ::close(fd);
    }
    ::_exit(0);
  }
  int statut = 0;
  ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
  ASSERT_TRUE(WIFEXITED(statut));
  ASSERT_EQ(WEXITSTATUS(statut), 0);
  ::kill(ecran.pid(), SIGKILL);
  ecran.attendre();
  const std::string texte = lireFichier(chemin);
  EXPECT_EQ(compter(texte, "canal : connexion refusée : autre utilisateur (uid 65534)"), 1u)
      << texte.substr(0, 2000);
  EXPECT_LT(texte.size(), 4096u) << "journal de " << texte.size() << " octets pour " << kEssais
                                 << " connexions";
}

}  // namespace
}  // namespace tavexo
