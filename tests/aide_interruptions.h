// Une attente mise à l'épreuve des interruptions, pour les tests des attentes bornées.
#ifndef TAVEXO_TESTS_AIDE_INTERRUPTIONS_H
#define TAVEXO_TESTS_AIDE_INTERRUPTIONS_H

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace tavexo::essai {

inline void ignorerInterruption(int) {}

// Appelle `attente(debut)` pendant qu'un autre fil interrompt celui-ci par SIGUSR1
// toutes les 5 ms (un signal du système, sans SA_RESTART : poll et les attentes
// reviennent avant l'heure), et rend la durée de l'appel. Les interruptions cessent
// au bout de 5 s : une attente qui ne reverrait jamais sa limite finirait après.
template <typename Attente>
std::chrono::steady_clock::duration dureeSousInterruptions(Attente attente) {
  using Horloge = std::chrono::steady_clock;
  struct sigaction action = {}, ancienne = {};
  action.sa_handler = ignorerInterruption;
  sigemptyset(&action.sa_mask);
  EXPECT_EQ(::sigaction(SIGUSR1, &action, &ancienne), 0);
  std::atomic<bool> fini{false};
  const pthread_t cible = ::pthread_self();
  std::thread interrupteur([&] {
    const auto fin = Horloge::now() + std::chrono::seconds(5);
    while (!fini.load() && Horloge::now() < fin) {
      ::pthread_kill(cible, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  const auto debut = Horloge::now();
  attente(debut);
  const auto duree = Horloge::now() - debut;
  fini = true;
  interrupteur.join();
  ::sigaction(SIGUSR1, &ancienne, nullptr);
  return duree;
}

}  // namespace tavexo::essai

#endif
