// Ce que le simulateur d'écran affiche de chaque message reçu de l'agent.
#ifndef TAVEXO_ECRAN_AFFICHAGE_H
#define TAVEXO_ECRAN_AFFICHAGE_H

#include <string>

#include "protocole/protocole.h"

namespace tavexo {

// Des lignes lisibles, en français, sans fin de ligne finale.
std::string afficher(const Message& m);

}  // namespace tavexo

#endif
