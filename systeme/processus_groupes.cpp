#include "systeme/processus_groupes.h"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>
#include <set>

namespace tavexo::groupes {

namespace {

// Ordre des verrous : celui du récolteur (processus_recolteur.cpp) peut être tenu en
// prenant celui-ci, jamais l'inverse. Celui-ci ne se tient que le temps d'appels qui ne
// bloquent pas (kill, waitpid WNOHANG).
struct Registre {
  std::mutex mu;          // garde vivants, arrete
  std::set<pid_t> vivants;
  bool arrete = false;
};

// Jamais détruit : le fil d'arrêt peut s'en servir pendant la sortie du processus.
Registre& registre() {
  static Registre* r = new Registre;
  return *r;
}

}  // namespace

void inscrire(pid_t pid) {
  Registre& r = registre();
  std::lock_guard<std::mutex> garde(r.mu);
  r.vivants.insert(pid);
  if (r.arrete) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
}

pid_t recolter(pid_t pid, bool tuerLeGroupe, int& statut) {
  Registre& r = registre();
  std::lock_guard<std::mutex> garde(r.mu);
  if (tuerLeGroupe) ::kill(-pid, SIGKILL);
  pid_t p;
  do {
    p = ::waitpid(pid, &statut, WNOHANG);
  } while (p < 0 && errno == EINTR);
  if (p != 0) r.vivants.erase(pid);
  return p;
}

std::size_t toutTuer() {
  Registre& r = registre();
  std::lock_guard<std::mutex> garde(r.mu);
  r.arrete = true;
  for (pid_t pid : r.vivants) {
    // Le groupe d'abord, puis le chef, au cas où il l'aurait quitté (Enfant::tuer).
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  return r.vivants.size();
}

}  // namespace tavexo::groupes
