// Les adresses des interfaces réseau de la machine, et celle d'un bout de socket, sous
// une même forme textuelle pour pouvoir les comparer.
//
// Sert à voir qu'une connexion a perdu son adresse locale (nouveau réseau Wi-Fi,
// nouveau bail DHCP) : le système ne le dit pas à la socket, qui attendrait sinon la
// fin du délai de silence ; et à voir si un changement d'adresses touche la route vers
// l'écran. Fonctions sûres entre fils.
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

// L'adresse locale que le système prendrait pour joindre `pair` (adresse numérique, sans
// port), sous la même forme : celle de sa route vers ce pair. Rien ne part sur le réseau
// (une socket UDP que l'on « connecte » ne fait que choisir sa route). Vide quand le
// système n'a pas de route vers `pair`, ou que `pair` n'est pas une adresse numérique.
// Quelques microsecondes, sans attente.
std::string adresseVers(const std::string& pair);

// Vrai quand `hote` est une adresse IPv4 ou IPv6 écrite en chiffres (et non un nom, qu'il
// faudrait résoudre).
bool estNumerique(const std::string& hote);

}  // namespace tavexo

#endif
