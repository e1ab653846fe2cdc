#include "systeme/hasard.h"

#include <unistd.h>
#ifdef __APPLE__
// getentropy(2) est déclaré dans <sys/random.h> sous macOS, pas dans <unistd.h>.
#include <sys/random.h>
#endif

#include <cstdlib>

namespace tavexo {

std::string octetsAuHasard(std::size_t octets) {
  std::string tire(octets, '\0');
  for (std::size_t fait = 0; fait < octets;) {
    // getentropy ne rend jamais plus de 256 octets d'un coup.
    const std::size_t n = octets - fait < 256 ? octets - fait : 256;
    if (::getentropy(tire.data() + fait, n) != 0) std::abort();
    fait += n;
  }
  return tire;
}

std::string hexaAuHasard(std::size_t octets) {
  static const char chiffres[] = "0123456789abcdef";
  std::string texte;
  texte.reserve(2 * octets);
  for (unsigned char c : octetsAuHasard(octets)) {
    texte.push_back(chiffres[c >> 4]);
    texte.push_back(chiffres[c & 15]);
  }
  return texte;
}

std::string base32(const std::string& octets) {
  static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string texte;
  unsigned tampon = 0;
  int bits = 0;
  for (unsigned char c : octets) {
    tampon = (tampon << 8) | c;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      texte += kAlphabet[(tampon >> bits) & 31];
    }
    tampon &= (1u << bits) - 1;
  }
  if (bits > 0) texte += kAlphabet[(tampon << (5 - bits)) & 31];
  return texte;
}

std::string base32AuHasard(std::size_t octets) { return base32(octetsAuHasard(octets)); }

}  // namespace tavexo
