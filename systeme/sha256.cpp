#include "systeme/sha256.h"

#include <cstdlib>

// macOS fournit SHA-256 et HMAC dans le système (CommonCrypto) ; y lier OpenSSL
// imposerait une bibliothèque de plus à installer, d'où cette seule branche propre à Apple.
#ifdef __APPLE__
#include <CommonCrypto/CommonDigest.h>
#include <string.h>  // timingsafe_bcmp

#include <algorithm>
#include <cstdint>
#if __has_include(<CommonCrypto/CommonHMAC.h>)
#include <CommonCrypto/CommonHMAC.h>
#else
// Les en-têtes macOS de la chaîne croisée (Zig) n'ont que CommonDigest.h, alors que
// libSystem exporte bien CCHmac. Déclaration telle que la documente CCHmac(3cc) ;
// sur un Mac, c'est l'en-tête du système qui sert.
extern "C" {
typedef uint32_t CCHmacAlgorithm;
enum { kCCHmacAlgSHA256 = 2 };
void CCHmac(CCHmacAlgorithm algorithm, const void* key, size_t keyLength, const void* data,
            size_t dataLength, void* macOut);
}
#endif
#else
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>
#endif

namespace tavexo {

std::array<unsigned char, 32> sha256(std::string_view octets) {
  std::array<unsigned char, 32> empreinte{};
#ifdef __APPLE__
  static_assert(CC_SHA256_DIGEST_LENGTH == 32);
  // CC_LONG est sur 32 bits : un texte plus long passe par morceaux.
  CC_SHA256_CTX ctx;
  CC_SHA256_Init(&ctx);
  while (!octets.empty()) {
    const std::size_t n = std::min<std::size_t>(octets.size(), 1u << 30);
    CC_SHA256_Update(&ctx, octets.data(), static_cast<CC_LONG>(n));
    octets.remove_prefix(n);
  }
  CC_SHA256_Final(empreinte.data(), &ctx);
#else
  unsigned int taille = 0;
  // EVP_Digest n'échoue que faute de mémoire pour son contexte.
  const int ok =
      EVP_Digest(octets.data(), octets.size(), empreinte.data(), &taille, EVP_sha256(), nullptr);
  if (ok != 1 || taille != empreinte.size()) std::abort();
#endif
  return empreinte;
}

std::array<unsigned char, 32> hmacSha256(std::string_view cle, std::string_view message) {
  std::array<unsigned char, 32> code{};
  // Une vue vide peut n'avoir aucune adresse ; les deux bibliothèques veulent un pointeur
  // valide même pour zéro octet.
  static const unsigned char kRien = 0;
  const void* octetsCle = cle.empty() ? &kRien : static_cast<const void*>(cle.data());
  const void* octetsMessage =
      message.empty() ? &kRien : static_cast<const void*>(message.data());
#ifdef __APPLE__
  CCHmac(kCCHmacAlgSHA256, octetsCle, cle.size(), octetsMessage, message.size(), code.data());
#else
  // HMAC() en un appel : l'interface HMAC_CTX est dépréciée depuis OpenSSL 3, pas
  // celle-ci. Sa clé se donne en `int` ; une clé plus longue qu'un bloc est de toute
  // façon remplacée par son empreinte (RFC 2104), ce qu'on fait ici au-delà d'INT_MAX.
  std::array<unsigned char, 32> empreinteCle{};
  int tailleCle = static_cast<int>(cle.size());
  if (cle.size() > static_cast<std::size_t>(INT_MAX)) {
    empreinteCle = sha256(cle);
    octetsCle = empreinteCle.data();
    tailleCle = static_cast<int>(empreinteCle.size());
  }
  unsigned int taille = 0;
  const unsigned char* ok =
      HMAC(EVP_sha256(), octetsCle, tailleCle, static_cast<const unsigned char*>(octetsMessage),
           message.size(), code.data(), &taille);
  if (ok == nullptr || taille != code.size()) std::abort();
#endif
  return code;
}

bool egauxTempsConstant(std::string_view a, std::string_view b) {
  // Les empreintes ont la même taille quelle que soit celle des textes : comparer des
  // longueurs d'abord dirait, par la durée, si la longueur d'un secret est la bonne.
  const auto ea = sha256(a);
  const auto eb = sha256(b);
#ifdef __APPLE__
  return timingsafe_bcmp(ea.data(), eb.data(), ea.size()) == 0;
#else
  return CRYPTO_memcmp(ea.data(), eb.data(), ea.size()) == 0;
#endif
}

std::string hex(const std::array<unsigned char, 32>& octets) {
  static const char kChiffres[] = "0123456789abcdef";
  std::string texte;
  texte.reserve(octets.size() * 2);
  for (const unsigned char o : octets) {
    texte += kChiffres[o >> 4];
    texte += kChiffres[o & 15];
  }
  return texte;
}

bool lireHex(std::string_view texte, std::array<unsigned char, 32>& octets) {
  if (texte.size() != 2 * octets.size()) return false;
  const auto valeur = [](char c) {
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
  };
  for (std::size_t i = 0; i < octets.size(); ++i) {
    const int fort = valeur(texte[2 * i]), faible = valeur(texte[2 * i + 1]);
    if (fort < 0 || faible < 0) return false;
    octets[i] = static_cast<unsigned char>(fort * 16 + faible);
  }
  return true;
}

}  // namespace tavexo
