// Les adresses des interfaces réseau de la machine, et celle d'un bout de socket, sous
// une même forme textuelle pour pouvoir les comparer.
//
// Sert à voir qu'une connexion a perdu son adresse locale (nouveau réseau Wi-Fi,
// nouveau bail DHCP) : le système ne le dit pas à la socket, qui attendrait sinon la
// fin du délai de silence. Fonctions sûres entre fils.
#ifndef TAVEXO_SYSTEME_INTERFACES_H
#define TAVEXO_SYSTEME_INTERFACES_H

#include <set>
#include <string>

#include "commun/erreur.h"
#include "systeme/prise.h"

namespace tavexo {

using AdressesLocales = std::set<std::string>;

// Les adresses IPv4 et IPv6 de toutes les interfaces (getifaddrs), boucle locale
// comprise, celles des interfaces arrêtées exclues. Un appel coûte quelques
// microsecondes (voir bench/) : assez peu pour chaque tic du guet.
Resultat<AdressesLocales> adressesLocales();

// L'adresse locale de la socket `fd` (getsockname), sous la forme de texteAdresse ; vide si le
// système ne la donne pas.
std::string adresseLocaleDe(int fd);

}  // namespace tavexo

#endif
