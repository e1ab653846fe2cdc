// Des octets tirés au hasard par le système (getentropy), pour ce qui ne doit pas se
// deviner ni se répéter : l'instance d'un agent, une valeur de session, un code
// d'appairage, l'identifiant d'un appareil.
#ifndef TAVEXO_SYSTEME_HASARD_H
#define TAVEXO_SYSTEME_HASARD_H

#include <cstddef>
#include <string>

namespace tavexo {

// `octets` octets du générateur du système, écrits en hexadécimal minuscule (deux
// chiffres par octet). Sûre entre fils. Le système ne refuse getentropy qu'à une
// demande mal formée : en ce cas impossible, le processus s'arrête plutôt que de rendre
// une valeur prévisible.
std::string hexaAuHasard(std::size_t octets);

// `octets` octets bruts du même générateur, aux mêmes conditions.
std::string octetsAuHasard(std::size_t octets);

// `octets` octets du même générateur, écrits en base 32 minuscule sans remplissage
// (RFC 4648, alphabet « a-z2-7 ») : plus court que l'hexadécimal, sans casse à
// respecter, sûr dans une adresse, un fragment, un cookie ou un code QR.
std::string base32AuHasard(std::size_t octets);

// `octets` en base 32 minuscule sans remplissage.
std::string base32(const std::string& octets);

}  // namespace tavexo

#endif
