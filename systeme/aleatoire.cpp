/*
 * Draws random bytes from the system generator and spells them in lower-case base 32.
 * texteAleatoire chains the two steps and passes on a failed draw before encoding anything.
 */
#include "systeme/aleatoire.h"

#include <unistd.h>
// getentropy est déclarée dans <sys/random.h> sous macOS, dans <unistd.h> ailleurs.
#ifdef __APPLE__
#include <sys/random.h>
#endif

#include <algorithm>
#include <cerrno>

namespace tavexo {

Resultat<std::string> octetsAleatoires(std::size_t n) {
  std::string octets(n, '\0');
  // getentropy ne donne que 256 octets par appel.
  for (std::size_t fait = 0; fait < n;) {
    // For n = 600 the pieces are 256, 256 and 88 bytes.
    const std::size_t morceau = std::min<std::size_t>(256, n - fait);
    if (::getentropy(octets.data() + fait, morceau) != 0) {
      return {{}, Erreur::depuisErrno(errno, "getentropy")};
    }
    fait += morceau;
  }
  return {std::move(octets), {}};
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
    // Drops the bits already written; at most 4 remain, so tampon never exceeds 12 bits.
    tampon &= (1u << bits) - 1;
  }
  // Pads the last group with zero bits on the right: the single byte 0xff gives "74".
  if (bits > 0) texte += kAlphabet[(tampon << (5 - bits)) & 31];
  return texte;
}

// n counts bytes drawn, not characters: 16 bytes become 26 characters.
Resultat<std::string> texteAleatoire(std::size_t n) {
  Resultat<std::string> octets = octetsAleatoires(n);
  if (octets.erreur) return octets;
  return {base32(octets.valeur), {}};
}

}  // namespace tavexo
