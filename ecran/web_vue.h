// La vue de la page : l'instantané du modèle en JSON, tel que ecran.js le lit.
#ifndef TAVEXO_ECRAN_WEB_VUE_H
#define TAVEXO_ECRAN_WEB_VUE_H

#include <chrono>
#include <nlohmann/json.hpp>

#include "ecran/modele.h"

namespace tavexo {

// La machine principale dans les champs simples (ceux d'un seul agent), et toutes les
// machines dans « machines », pour le sélecteur. Les âges sont ceux de `maintenant`.
// `reseau` : la page est ouverte au-delà de la boucle locale (la demande du jeton le
// dit, ou ne le dit pas quand seul --web-jeton le demande).
nlohmann::json vueJson(const Modele::Instantane& i, std::chrono::steady_clock::time_point maintenant,
                       bool jetonRequis, bool reseau);

}  // namespace tavexo

#endif
