// Le texte d'une valeur JSON tel que les deux programmes l'envoient : compact, sur une
// ligne, et toujours écrit même si un texte n'était pas de l'UTF-8 valide (remplacé par
// U+FFFD) : une réponse ne lève jamais. Sans état, de n'importe quel fil.
#ifndef TAVEXO_JSON_ECRITURE_H
#define TAVEXO_JSON_ECRITURE_H

#include <nlohmann/json.hpp>

#include <string>

namespace tavexo {

inline std::string texteJson(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tavexo

#endif
