#include "systeme/hasard.h"

#include <unistd.h>
#ifdef __APPLE__
// getentropy(2) est déclaré dans <sys/random.h> sous macOS, pas dans <unistd.h>.
#include <sys/random.h>
#endif

#include <cstdlib>

namespace tavexo {

std::string hexaAuHasard(std::size_t octets) {
  static const char chiffres[] = "0123456789abcdef";
  std::string texte;
  texte.reserve(2 * octets);
  unsigned char tampon[256];
  while (octets > 0) {
    // getentropy ne rend jamais plus de 256 octets d'un coup.
    const std::size_t n = octets < sizeof tampon ? octets : sizeof tampon;
    if (::getentropy(tampon, n) != 0) std::abort();
    for (std::size_t i = 0; i < n; ++i) {
      texte.push_back(chiffres[tampon[i] >> 4]);
      texte.push_back(chiffres[tampon[i] & 15]);
    }
    octets -= n;
  }
  return texte;
}

}  // namespace tavexo
