// Des octets tirés au hasard par le générateur cryptographique du système. Sert aux
// secrets que l'écran remet (codes d'appairage, identifiants d'appareils) : ni
// std::random_device, dont la qualité n'est pas garantie, ni un générateur à graine.
#ifndef TAVEXO_SYSTEME_ALEATOIRE_H
#define TAVEXO_SYSTEME_ALEATOIRE_H

#include <cstddef>
#include <string>

#include "commun/erreur.h"

namespace tavexo {

// `n` octets du générateur du système (getentropy). L'erreur, rare (système sans
// source d'entropie), nomme l'appel ; la valeur est alors vide. Sûr entre fils.
Resultat<std::string> octetsAleatoires(std::size_t n);

// `n` octets aléatoires écrits en base 32 minuscule sans remplissage (RFC 4648,
// alphabet « a-z2-7 ») : des caractères sûrs dans une adresse, un fragment, un cookie
// ou un code QR, sans casse à respecter.
Resultat<std::string> texteAleatoire(std::size_t n);

// Les octets `octets` en base 32 minuscule sans remplissage.
std::string base32(const std::string& octets);

}  // namespace tavexo

#endif
