#include "systeme/processus_arret.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstddef>
#include <string>
#include <thread>

#include "systeme/processus_groupes.h"

namespace tavexo {

namespace {

sigset_t signauxDArret() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  sigaddset(&s, SIGHUP);
  return s;
}

const char* nomDuSignal(int numero) {
  switch (numero) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal inconnu";
  }
}

std::string groupesTues(std::size_t n) {
  if (n == 0) return "arrêt : aucune commande ni aucun outil en cours";
  if (n == 1) return "arrêt : 1 groupe de processus tué (commande ou outil en cours)";
  return "arrêt : " + std::to_string(n) + " groupes de processus tués (commandes et outils en cours)";
}

[[noreturn]] void guetter(Journal& journal, sigset_t signaux) {
  int numero = 0;
  while (::sigwait(&signaux, &numero) != 0) {
  }
  journal.ecrire(std::string("arrêt demandé (") + nomDuSignal(numero) + ")");
  journal.ecrire(groupesTues(groupes::toutTuer()));
  // Finir comme le signal l'aurait fait : disposition par défaut, débloqué dans ce fil
  // seul, puis envoyé à ce fil, qui le reçoit aussitôt ; le processus entier en meurt.
  ::signal(numero, SIG_DFL);
  sigset_t seul;
  sigemptyset(&seul);
  sigaddset(&seul, numero);
  ::pthread_sigmask(SIG_UNBLOCK, &seul, nullptr);
  ::raise(numero);
  // Jamais atteint ; si le signal ne tuait pas, le statut dirait encore lequel.
  ::_exit(128 + numero);
}

}  // namespace

void arreterSurSignal(Journal& journal) {
  const sigset_t signaux = signauxDArret();
  ::pthread_sigmask(SIG_BLOCK, &signaux, nullptr);
  std::thread([&journal, signaux] { guetter(journal, signaux); }).detach();
}

}  // namespace tavexo
