// Exécution des commandes des touches, avec de vrais programmes (sh -c).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/commande.h"
#include "agent/commande_unix.h"
#include "commun/texte.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using essai::DossierTemporaire;
using essai::Environnement;
using Horloge = std::chrono::steady_clock;

std::string repete(char c, std::size_t n) { return std::string(n, c); }

Execution sh(const std::string& script, std::chrono::seconds delai = 30s) {
  return executerCommande({"sh", "-c", script}, delai);
}

TEST(DerniereLigne, DerniereLigneNonBlanche) {
  struct Cas {
    std::string entree;
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      {"", ""},
      {" \n\t\r\n \n", ""},
      {"une\ndeux\n\n  \n", "deux"},
      {"avant\r\nfin\r\n", "fin"},
      {"  milieu  \t", "milieu"},
      {"x\n\xc2\xa0y\xe2\x80\x83\n\xe3\x80\x80", "y"},  // espaces Unicode aux bouts
      {"a\n" + repete('z', 80), repete('z', 80)},
      {"a\n" + repete('z', 81), repete('z', 79) + "\xe2\x80\xa6"},
  };
  for (const auto& c : cas) EXPECT_EQ(derniereLigne(c.entree), c.attendu) << c.entree;
}

TEST(FinDe, LitLaFinParPositionSansBouger) {
  DossierTemporaire d;
  struct Cas {
    std::string contenu;
    std::string attendu;
  };
  std::string grand = repete('a', 1000) + repete('b', 4096);
  const std::vector<Cas> cas = {
      {"", ""},
      {"court", "court"},
      {repete('c', 4096), repete('c', 4096)},
      {grand, repete('b', 4096)},
  };
  for (const auto& c : cas) {
    int fd = ::open(d.ecrire("f", c.contenu).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(finDe(fd), c.attendu);
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 0);  // la position du fichier n'a pas bougé
    ::close(fd);
  }
  EXPECT_EQ(finDe(-1), "");  // taille illisible : rien
}

TEST(ExecuterCommande, IssueEtDetail) {
  struct Cas {
    std::string script;
    std::string issue;
    std::string detail;
  };
  const std::vector<Cas> cas = {
      {"echo bonjour; echo aie >&2", "fait", "code 0"},
      {"exit 1", "echoue", "code 1"},
      {"echo 'une ligne' >&2; echo >&2; exit 2", "echoue", "code 2 : une ligne"},
      {"printf 'avant\\r\\nderniere\\r\\n'; exit 3", "echoue", "code 3 : derniere"},
      {"echo " + repete('l', 100) + "; exit 4", "echoue",
       "code 4 : " + repete('l', 79) + "\xe2\x80\xa6"},
      // 10 000 octets sans saut de ligne : seuls les 4096 derniers (une espace puis des
      // « b ») sont examinés ; lire tout donnerait des « a ».
      {"head -c 5904 /dev/zero | tr '\\0' a; printf ' '; head -c 4095 /dev/zero | tr '\\0' b; "
       "exit 5",
       "echoue", "code 5 : " + repete('b', 79) + "\xe2\x80\xa6"},
      // Sorties standard et d'erreur partagent une position : « x » suit la première
      // ligne au lieu de l'écraser.
      {"echo 1234567890; echo x >&2; exit 6", "echoue", "code 6 : x"},
      {"echo mourant; kill -TERM $$", "echoue", "code -1 : mourant"},
      {"kill -KILL $$", "echoue", "code -1"},
  };
  for (const auto& c : cas) {
    Execution e = sh(c.script);
    EXPECT_EQ(e.issue, c.issue) << c.script;
    EXPECT_EQ(e.detail, c.detail) << c.script;
  }
}

TEST(ExecuterCommande, ProgrammeIntrouvable) {
  auto debut = Horloge::now();
  Execution e = executerCommande({"tavexo-programme-absent", "x"}, 3600s);
  EXPECT_EQ(e.issue, "echoue");
  EXPECT_EQ(e.detail, "programme « tavexo-programme-absent » introuvable");
  EXPECT_LT(Horloge::now() - debut, 5s);

  Execution longue = executerCommande({"/absent/" + repete('p', 100)}, 1s);
  EXPECT_EQ(longue.issue, "echoue");
  EXPECT_EQ(compterCaracteres(longue.detail), 80u);  // raccourci par tronquer
}

TEST(ExecuterCommande, DossierPersonnelSinonCeluiDeLAgent) {
  DossierTemporaire d;
  char reel[4096];
  ASSERT_NE(::realpath(d.chemin().c_str(), reel), nullptr);
  char courant[4096];
  ASSERT_NE(::getcwd(courant, sizeof courant), nullptr);
  struct Cas {
    const char* home;
    std::string issue;
    std::string detail;
  };
  const std::vector<Cas> cas = {
      {d.chemin().c_str(), "echoue", std::string("code 1 : ") + reel},
      {nullptr, "echoue", std::string("code 1 : ") + courant},
      {"", "echoue", std::string("code 1 : ") + courant},
      {"/tavexo-absent", "echoue",
       "dossier de travail « /tavexo-absent » inaccessible : No such file or directory"},
  };
  for (const auto& c : cas) {
    Environnement home("HOME", c.home);
    Execution e = sh("pwd -P; exit 1");
    EXPECT_EQ(e.issue, c.issue) << (c.home ? c.home : "(sans HOME)");
    EXPECT_EQ(e.detail, c.detail) << (c.home ? c.home : "(sans HOME)");
  }
}

TEST(ExecuterCommande, DelaiDepasseTueToutLeGroupe) {
  essai::recueillirLesOrphelins();
  DossierTemporaire d;
  const std::string script = "echo $$ > '" + d / "parent" + "'; sleep 30 & echo $! > '" +
                             d / "petit" + "'; wait; echo jamais";
  auto debut = Horloge::now();
  Execution e = sh(script, 1s);
  auto duree = Horloge::now() - debut;
  EXPECT_EQ(e.issue, "echoue");
  EXPECT_EQ(e.detail, "délai dépassé (1s)");
  EXPECT_GE(duree, 1s);
  EXPECT_LT(duree, 10s);

  pid_t parent = std::atoi(essai::lire(d / "parent").c_str());
  pid_t petit = std::atoi(essai::lire(d / "petit").c_str());
  ASSERT_GT(parent, 0);
  ASSERT_GT(petit, 0);
  // L'enfant est récolté (plus même un zombie), le petit-enfant du groupe est mort.
  errno = 0;
  EXPECT_EQ(::waitpid(parent, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_TRUE(essai::disparu(petit));
}

// Un programme qui a quitté son groupe de processus (setpgid vers le groupe de l'agent)
// n'échappe pas à sa limite : il est tué lui-même, en plus de son ancien groupe.
TEST(ExecuterCommande, ProgrammeSortiDeSonGroupeArreteALaLimite) {
  const auto debut = Horloge::now();
  Execution e = executerCommande({TAVEXO_SETSID, "--groupe-du-parent", "sleep", "30"}, 1s);
  const auto duree = Horloge::now() - debut;
  EXPECT_EQ(e.issue, "echoue");
  EXPECT_EQ(e.detail, "délai dépassé (1s)");
  EXPECT_GE(duree, 1s);
  EXPECT_LT(duree, 10s);
}

TEST(ExecuterCommande, FiniAvecSuccesMaisApresLaLimite) {
  // La limite court dès avant le lancement, et sleep dort au moins 1 s : le programme
  // finit toujours après elle, avec le code 0, qu'on ait eu le temps de le tuer ou non.
  Execution e = executerCommande({"sleep", "1"}, 1s);
  EXPECT_EQ(e.issue, "echoue");
  EXPECT_EQ(e.detail, "délai dépassé (1s)");
}

TEST(ExecuterCommande, GroupeLaissePasseQuandLeProgrammeFinitAvant) {
  essai::recueillirLesOrphelins();
  DossierTemporaire d;
  // Le petit-enfant garde la sortie ouverte : l'exécution ne l'attend pas pour autant.
  Execution e = sh("sleep 30 & echo $! > '" + d / "petit" + "'; exit 0");
  EXPECT_EQ(e.issue, "fait");
  pid_t petit = std::atoi(essai::lire(d / "petit").c_str());
  ASSERT_GT(petit, 0);
  EXPECT_EQ(::kill(petit, 0), 0);  // toujours vivant
  ::kill(petit, SIGKILL);
  EXPECT_TRUE(essai::disparu(petit));
}

TEST(ExecuterCommande, FichierDeSortiePriveEtSansNom) {
  DossierTemporaire d;
  Environnement tmp("TMPDIR", d.chemin().c_str());
  {
    Resultat<Descripteur> s = creerSortie();
    ASSERT_FALSE(s.erreur) << s.erreur.message();
    struct stat st;
    ASSERT_EQ(::fstat(s.valeur.fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_nlink, 0u);  // déjà retiré du dossier
    EXPECT_NE(::fcntl(s.valeur.fd(), F_GETFD) & FD_CLOEXEC, 0);
  }
  // Pendant l'exécution déjà, le dossier temporaire est vide.
  Execution e = sh("ls -A \"$TMPDIR\"; exit 1");
  EXPECT_EQ(e.detail, "code 1");
  EXPECT_TRUE(std::filesystem::is_empty(d.chemin()));

  Environnement absent("TMPDIR", (d / "absent").c_str());
  Execution rate = sh("true");
  EXPECT_EQ(rate.issue, "echoue");
  EXPECT_EQ(rate.detail, "sortie : No such file or directory");
}

TEST(ExecuterCommande, AucunDescripteurHerite) {
  // Le fichier de sortie et le pidfd de l'attente sont ouverts pendant l'exécution ;
  // ni eux ni les descripteurs close-on-exec du processus ne doivent passer.
  int tube[2];
  ASSERT_TRUE(essai::ouvrirTube(tube));
  int sock = essai::ouvrirSocket();
  ASSERT_GE(sock, 0);
  std::string attendu = "code 1 : descripteurs:";
#ifndef __APPLE__
  // Ce que l'environnement du test a légué sans close-on-exec passe, sous Linux.
  for (int fd : essai::descripteursHeritables()) attendu += " " + std::to_string(fd);
#endif
  Execution e = sh(essai::sondeDescripteurs(1));
  EXPECT_EQ(e.detail, attendu);
  ::close(sock);
  ::close(tube[0]);
  ::close(tube[1]);
}

TEST(ExecuterCommande, NiZombieNiDescripteurPerdusApresDeuxCentsExecutions) {
  auto ouverts = [] {
    int n = 0;
    for (int fd = 0; fd < 1024; ++fd) n += ::fcntl(fd, F_GETFD) != -1;
    return n;
  };
  // Les orphelins des autres tests, que ce processus recueille, ne comptent pas.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  int avant = ouverts();
  for (int i = 0; i < 200; ++i) {
    Execution e = i % 2 ? sh("exit 3") : executerCommande({"true"}, 5s);
    ASSERT_EQ(e.issue, i % 2 ? "echoue" : "fait");
  }
  EXPECT_EQ(ouverts(), avant);
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // aucun enfant, pas même zombie
  EXPECT_EQ(errno, ECHILD);
}

TEST(ExecuterCommande, ExecutionsSimultanees) {
  // Chaque exécution a son fichier, son groupe et sa limite.
  std::vector<Execution> r(4);
  std::vector<std::thread> fils;
  for (int i = 0; i < 4; ++i) {
    fils.emplace_back([&r, i] {
      r[i] = sh("echo fil" + std::to_string(i) + "; exit " + std::to_string(10 + i));
    });
  }
  for (auto& f : fils) f.join();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(r[i].detail, "code " + std::to_string(10 + i) + " : fil" + std::to_string(i));
  }
}

}  // namespace
}  // namespace tavexo
