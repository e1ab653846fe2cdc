// Des octets tirés au hasard par le système (getentropy), pour ce qui ne doit pas se
// deviner ni se répéter : l'instance d'un agent, une valeur de session.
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

}  // namespace tavexo

#endif
