// La vue de la page : l'instantané du modèle en JSON, tel que ecran.js le lit.
#ifndef TAVEXO_ECRAN_PAGE_VUE_H
#define TAVEXO_ECRAN_PAGE_VUE_H

#include <chrono>
#include <nlohmann/json.hpp>

#include "ecran/modele.h"

namespace tavexo {

// La machine principale dans les champs simples (ceux d'un seul agent), et toutes les
// machines dans « machines », pour le sélecteur. Les âges sont ceux de `maintenant`.
// `reseau` : la page est ouverte au-delà de la boucle locale (la demande du jeton le
// dit, ou ne le dit pas quand seul --web-jeton le demande).
// « version » : celle du modèle que la vue montre ; les deltas qui suivent partent de
// là. Les champs d'état d'une touche : « ouverte », « en_cours », « dernier » (issue,
// detail, age), et ce que dit sa sonde : « valeur », « actif » et, avec l'un d'eux,
// « depuis » (secondes depuis que la sonde dit cela) ; chacun omis quand il manque.
nlohmann::json vueJson(const Modele::Instantane& i, std::chrono::steady_clock::time_point maintenant,
                       bool jetonRequis, bool reseau);

// Un événement « delta » : {"de": V0, "a": V1, "touches": [...], "machines": [...]}.
// Appliqué à une vue de version v, de <= v < a, il la mène à la version a : chaque
// touche y porte son état courant (les champs d'état de la vue, sans les autres),
// repérée par « machine » et « id » ; chaque machine son en-tête (nom, accueilli,
// erreur). Une page dont la vue est plus ancienne que « de » a perdu quelque chose :
// elle redemande la vue entière. Listes vides omises.
nlohmann::json deltaJson(const Modele::Delta& d, std::chrono::steady_clock::time_point maintenant);

}  // namespace tavexo

#endif
