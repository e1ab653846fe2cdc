// Petits outils partagés par les tests qui lancent de vrais programmes.
#ifndef TAVEXO_TESTS_AIDE_PROCESSUS_H
#define TAVEXO_TESTS_AIDE_PROCESSUS_H

#include <fcntl.h>
#include <signal.h>  // kill : la <sys/wait.h> de la glibc l'apporte, pas celle d'Apple
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "systeme/processus.h"

namespace tavexo::essai {

// Un dossier temporaire propre au test, supprimé avec son contenu à la destruction.
class DossierTemporaire {
 public:
  DossierTemporaire() {
    std::string modele = std::filesystem::temp_directory_path().string() + "/tavexo-essai-XXXXXX";
    if (::mkdtemp(modele.data()) != nullptr) chemin_ = modele;
  }
  ~DossierTemporaire() {
    std::error_code ec;
    if (!chemin_.empty()) std::filesystem::remove_all(chemin_, ec);
  }
  DossierTemporaire(const DossierTemporaire&) = delete;
  DossierTemporaire& operator=(const DossierTemporaire&) = delete;

  const std::string& chemin() const { return chemin_; }
  std::string operator/(const std::string& nom) const { return chemin_ + "/" + nom; }

  // Écrit un fichier de ce dossier, exécutable quand `executable`. Rend son chemin.
  std::string ecrire(const std::string& nom, const std::string& contenu,
                     bool executable = false) const {
    std::string p = *this / nom;
    std::ofstream(p, std::ios::binary) << contenu;
    ::chmod(p.c_str(), executable ? 0755 : 0644);
    return p;
  }

 private:
  std::string chemin_;
};

// Le chemin sans lien symbolique de `chemin`, vide s'il n'existe pas.
inline std::string reel(const std::string& chemin) {
  char r[PATH_MAX];
  return ::realpath(chemin.c_str(), r) ? r : "";
}

// Un tube et une socket close-on-exec, comme l'agent ouvre les siens (macOS n'a ni
// pipe2 ni SOCK_CLOEXEC).
inline bool ouvrirTube(int tube[2]) {
  if (::pipe(tube) != 0) return false;
  ::fcntl(tube[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(tube[1], F_SETFD, FD_CLOEXEC);
  return true;
}
inline int ouvrirSocket() {
  int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (s >= 0) ::fcntl(s, F_SETFD, FD_CLOEXEC);
  return s;
}

// Vrai quand le processus `pid`, un descendant orphelin (un petit-enfant dont le parent
// est mort), a disparu. Sous Linux, le test se fait « récolteur » de ses descendants
// orphelins, les attend comme ses enfants et n'a rien à sonder. Ailleurs, il regarde
// à petits intervalles si le processus existe encore, au plus 10 s.
inline bool disparu(pid_t pid) {
#ifdef __linux__
  int statut;
  if (::waitpid(pid, &statut, 0) == pid) return true;
#endif
  auto debut = std::chrono::steady_clock::now();
  while (::kill(pid, 0) == 0) {
    if (std::chrono::steady_clock::now() - debut > std::chrono::seconds(10)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Vrai quand le processus `pid` (un descendant orphelin, comme pour disparu) a disparu
// dans les `duree` qui suivent ; faux s'il vit encore ensuite. Contrairement à disparu,
// ne bloque jamais au-delà de `duree`, même sous Linux : pour vérifier qu'un processus
// a été tué, et non qu'il finit un jour de lui-même.
inline bool finiDans(pid_t pid, std::chrono::milliseconds duree) {
  const auto limite = std::chrono::steady_clock::now() + duree;
  for (;;) {
    int statut;
    const pid_t r = ::waitpid(pid, &statut, WNOHANG);
    if (r == pid) return true;
    // Pas notre enfant (hors Linux, ou pas recueilli) : il a disparu quand il n'existe
    // plus du tout.
    if (r < 0 && ::kill(pid, 0) != 0) return true;
    if (std::chrono::steady_clock::now() >= limite) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// À appeler avant de lancer un programme dont on veut suivre les petits-enfants.
inline void recueillirLesOrphelins() {
#ifdef __linux__
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
#endif
}

// Règle une variable d'environnement le temps d'un test, puis la remet.
class Environnement {
 public:
  Environnement(const char* nom, const char* valeur) : nom_(nom) {
    if (const char* v = std::getenv(nom)) {
      ancienne_ = v;
      avait_ = true;
    }
    if (valeur) {
      ::setenv(nom, valeur, 1);
    } else {
      ::unsetenv(nom);
    }
  }
  ~Environnement() {
    if (avait_) {
      ::setenv(nom_.c_str(), ancienne_.c_str(), 1);
    } else {
      ::unsetenv(nom_.c_str());
    }
  }
  Environnement(const Environnement&) = delete;
  Environnement& operator=(const Environnement&) = delete;

 private:
  std::string nom_;
  std::string ancienne_;
  bool avait_ = false;
};

inline std::string lire(const std::string& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  std::ostringstream o;
  o << f.rdbuf();
  return o.str();
}

// Ce qu'un programme lancé par executerAvecSorties a laissé.
struct SortiesDuProgramme {
  int code = -1;  // son code de sortie, ou l'opposé du signal qui l'a tué
  std::string sortie;
  std::string erreurs;
};

// Lance `l`, sa sortie et ses erreurs dans les fichiers « sortie » et « erreurs » de
// `dossier` (recréés), attend sa fin et rend ce qu'il a écrit. Un lancement impossible
// fait échouer l'essai et rend code -1.
inline SortiesDuProgramme executerAvecSorties(Lancement l, const std::string& dossier) {
  SortiesDuProgramme r;
  Descripteur sortie(
      ::open((dossier + "/sortie").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  Descripteur erreurs(
      ::open((dossier + "/erreurs").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  l.sortie = sortie.fd();
  l.erreurs = erreurs.fd();
  auto e = Enfant::lancer(l);
  if (e.erreur) {
    ADD_FAILURE() << e.erreur.message();
    return r;
  }
  const Fin fin = e.valeur.attendre();
  r.code = fin.parSignal ? -fin.signal : fin.code;
  r.sortie = lire(dossier + "/sortie");
  r.erreurs = lire(dossier + "/erreurs");
  return r;
}

// Un script sh qui écrit sur une ligne « descripteurs: » suivi des numéros des
// descripteurs 3 à 255 qu'il a reçus ouverts, puis sort avec `code`. `[ -e /dev/fd/N ]`
// n'ouvre rien lui-même : la liste est exacte.
inline std::string sondeDescripteurs(int code = 0) {
  return "l=; n=3; while [ $n -lt 256 ]; do [ -e /dev/fd/$n ] && l=\"$l $n\"; n=$((n+1)); "
         "done; echo \"descripteurs:$l\"; exit " +
         std::to_string(code);
}

// Les descripteurs 3 à 255 du processus de test qui seraient hérités par un exec faute
// de close-on-exec (ceux que l'environnement du test lui a légués, par exemple).
inline std::set<int> descripteursHeritables() {
  std::set<int> r;
  for (int fd = 3; fd < 256; ++fd) {
    int d = ::fcntl(fd, F_GETFD);
    if (d != -1 && (d & FD_CLOEXEC) == 0) r.insert(fd);
  }
  return r;
}

// Les numéros écrits par sondeDescripteurs, lus dans `texte` après « descripteurs: ».
inline std::set<int> lireNumeros(const std::string& texte) {
  std::set<int> r;
  std::size_t debut = texte.find("descripteurs:");
  if (debut == std::string::npos) return {-1};  // sonde muette : jamais l'ensemble attendu
  std::istringstream in(texte.substr(debut + 13));
  for (int n; in >> n;) r.insert(n);
  return r;
}

}  // namespace tavexo::essai

#endif
