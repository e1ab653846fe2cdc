// Ce que l'écran affiche de chaque message reçu de l'agent.
#ifndef TAVEXO_ECRAN_AFFICHAGE_H
#define TAVEXO_ECRAN_AFFICHAGE_H

#include <string>
#include <string_view>

#include "protocole/protocole.h"

namespace tavexo {

// Des lignes lisibles, en français, sans fin de ligne finale. Les textes venus de
// l'agent y passent par sansControles.
std::string afficher(const Message& m);

// `s` prêt pour le terminal de la personne qui regarde : un id tapé dans une requête
// ou la sortie d'une commande ne doit pas pouvoir y envoyer de séquence d'échappement
// (effacer l'écran, réécrire une ligne déjà affichée, changer le titre). Les caractères
// de contrôle (U+0000 à U+001F, U+007F) et les octets qui ne sont pas de l'UTF-8 valide
// s'écrivent \xHH, ceux de U+0080 à U+009F \u00HH, la barre oblique inverse \\ ;
// le reste est gardé tel quel.
std::string sansControles(std::string_view s);

}  // namespace tavexo

#endif
