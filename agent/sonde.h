// Ce qu'une sonde de touche dit, et ce qu'on retient de sa sortie.
//
// Une sonde est un programme que l'agent passe à intervalles réguliers pour qu'une touche
// montre un état sans qu'on l'appuie : son code de sortie dit oui (0) ou non (1), la
// première ligne de sa sortie standard une courte valeur. Rien ici ne lance de
// programme (voir sonde_unix.h) ; tout fil.
#ifndef TAVEXO_AGENT_SONDE_H
#define TAVEXO_AGENT_SONDE_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavexo {

// Le résultat d'un passage de sonde.
struct Sondage {
  std::string valeur;         // vide : rien à montrer
  std::optional<bool> actif;  // absent : inconnu
  // Pourquoi l'état est inconnu (« code 2 », « délai dépassé (2.5s) », l'échec du
  // lancement…), pour le journal ; vide quand la sonde a répondu 0 ou 1.
  std::string raison;
};

// Vrai quand les deux résultats montrent la même chose à l'écran (la raison n'y est pas).
inline bool memeAffichage(const Sondage& a, const Sondage& b) {
  return a.valeur == b.valeur && a.actif == b.actif;
}

// La première ligne de `sortie`, sans ses espaces (au sens Unicode) aux deux bouts, un CR
// final compris, raccourcie comme un libellé : au-delà de 40 caractères, les 39 premiers
// puis « … ».
std::string premiereLigne(std::string_view sortie);

// Le temps laissé à un passage d'une sonde qui passe toutes les `toutes` secondes : la
// moitié de l'intervalle, 5 s au plus. Un passage lent ne mange ainsi jamais le suivant.
std::chrono::milliseconds delaiSonde(std::int64_t toutes);

}  // namespace tavexo

#endif
