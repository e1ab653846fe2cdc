// Les verbes de format des messages du programme, sous forme de fonctions.
//
// Les messages se construisent par concaténation : "appui " + std::to_string(n) +
// " sur " + quoter(touche, 40). Ces fonctions n'échouent pas et ne lèvent pas.
#ifndef TAVEXO_COMMUN_FORMAT_H
#define TAVEXO_COMMUN_FORMAT_H

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace tavexo {

// %q : le texte entre guillemets doubles. Les caractères imprimables (catégories
// Unicode L, M, N, P, S et l'espace ASCII) restent tels quels ; " et \ sont précédés
// d'une barre ; les autres s'écrivent \a \b \f \n \r \t \v, \xHH (octets de contrôle
// et octets invalides), \uHHHH ou \UHHHHHHHH, en hexadécimal minuscule.
std::string quoter(std::string_view s);

// %.Nq : les `max` premiers caractères de `s`, puis comme quoter.
std::string quoter(std::string_view s, std::size_t max);

// `s` entre guillemets français, tel quel : « s ». Pour un chemin ou un nom que
// l'utilisateur a lui-même écrits.
std::string guillemets(std::string_view s);

// %v d'une durée : « 1s », « 30s », « 1m0s », « 1m30s », « 1h0m0s » ; les durées
// plus courtes qu'une seconde s'écrivent « 250ms », « 10µs », « 0s ».
std::string duree(std::chrono::nanoseconds d);

// La même durée telle qu'une phrase la dit, arrondie vers le bas à l'unité qui tombe
// juste : « 1 min » (minutes entières), « 90 s », « 250 ms ».
std::string dureeArrondie(std::chrono::nanoseconds d);

}  // namespace tavexo

#endif
