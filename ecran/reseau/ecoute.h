// Les sockets du réseau de l'écran : l'écoute (agents, page) et les réglages de chaque
// connexion acceptée. Fonctions libres, sûres entre fils ; l'appelant possède les
// descripteurs rendus.
#ifndef TAVEXO_ECRAN_RESEAU_ECOUTE_H
#define TAVEXO_ECRAN_RESEAU_ECOUTE_H

#include <cstdint>
#include <string>

#include "commun/erreur.h"
#include "systeme/processus.h"  // Descripteur

namespace tavexo {

// Une socket d'écoute non bloquante, fermée à l'exécution, sur `hote` (numérique ;
// « :: » répond aussi en IPv4) et `port` (0 : un port libre). `quoi` commence le
// message d'erreur (« page web », « port des agents »).
Resultat<Descripteur> ouvrirEcoute(const std::string& hote, std::uint16_t port,
                                   const std::string& quoi);
// Le port local d'une socket ; 0 quand le système ne le dit pas.
std::uint16_t portLocal(int fd);
// L'adresse numérique du pair, sans le port, écrite comme partout (texteAdresse de
// systeme/prise.h). Vide sans pair.
std::string adressePair(int fd);
// Ce que chaque connexion acceptée reçoit : non bloquante, fermée à l'exécution, sans
// SIGPIPE (macOS), et TCP_NODELAY : une réponse ou une ligne part dès qu'elle est
// écrite, sans attendre l'accusé du paquet précédent (Nagle). Faux si le système
// refuse l'un des deux premiers.
bool reglerConnexion(int fd);

}  // namespace tavexo

#endif
