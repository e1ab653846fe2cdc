#include "systeme/veille.h"

#include <time.h>

namespace tavexo {

namespace {

bool lire(clockid_t horloge, std::chrono::nanoseconds& t) {
  timespec ts{};
  if (::clock_gettime(horloge, &ts) != 0) return false;
  t = std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  return true;
}

}  // namespace

std::chrono::nanoseconds tempsEnVeille() {
#ifdef __APPLE__
  // clock_gettime(3) de macOS : CLOCK_UPTIME_RAW avance « comme CLOCK_MONOTONIC_RAW,
  // mais pas pendant que le système dort » ; CLOCK_MONOTONIC_RAW, elle, continue. Deux
  // horloges brutes, sans correction de fréquence : entre elles, il n'y a que le
  // sommeil.
  const clockid_t avecVeille = CLOCK_MONOTONIC_RAW;
  const clockid_t sansVeille = CLOCK_UPTIME_RAW;
#else
  // Linux, clock_gettime(2) : CLOCK_BOOTTIME est CLOCK_MONOTONIC plus le temps passé en
  // suspension.
  const clockid_t avecVeille = CLOCK_BOOTTIME;
  const clockid_t sansVeille = CLOCK_MONOTONIC;
#endif
  std::chrono::nanoseconds a{}, b{};
  // Sans veille d'abord : l'écart entre les deux lectures ne peut que grossir le
  // résultat de quelques microsecondes, jamais le rendre négatif.
  if (!lire(sansVeille, b) || !lire(avecVeille, a)) return {};
  return a - b;
}

}  // namespace tavexo
