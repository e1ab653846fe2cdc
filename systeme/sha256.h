// L'empreinte SHA-256 (FIPS 180-4), le code d'authentification HMAC-SHA-256 (RFC 2104)
// et une comparaison de secrets en temps constant. La bibliothèque qui les calcule
// dépend du système (CommonCrypto et la libc sur macOS, libcrypto d'OpenSSL ailleurs).
// Fonctions pures, sûres entre fils.
#ifndef TAVEXO_SYSTEME_SHA256_H
#define TAVEXO_SYSTEME_SHA256_H

#include <array>
#include <string>
#include <string_view>

namespace tavexo {

// L'empreinte des octets de `octets`. N'échoue pas : sans mémoire pour la calculer,
// le programme s'arrête, comme pour toute allocation impossible.
std::array<unsigned char, 32> sha256(std::string_view octets);

// Le HMAC-SHA-256 de `message` sous la clé `cle` (octets quelconques, de toute
// longueur, vide compris). N'échoue pas, aux mêmes conditions que sha256.
std::array<unsigned char, 32> hmacSha256(std::string_view cle, std::string_view message);

// Vrai si `a` et `b` sont les mêmes octets. La durée ne dépend ni du contenu ni de la
// longueur de l'un ou de l'autre : on compare leurs empreintes, de taille fixe, sans
// s'arrêter au premier écart. Pour un jeton, un code ou un HMAC reçu d'un pair.
bool egauxTempsConstant(std::string_view a, std::string_view b);

// `octets` en hexadécimal minuscule (64 caractères).
std::string hex(const std::array<unsigned char, 32>& octets);
// L'inverse : vrai, et `octets` rempli, quand `texte` fait exactement 64 chiffres
// hexadécimaux minuscules ; faux sinon (`octets` n'a alors pas de sens).
bool lireHex(std::string_view texte, std::array<unsigned char, 32>& octets);

}  // namespace tavexo

#endif
