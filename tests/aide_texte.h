// Lire un texte ligne à ligne dans les tests : les listes de propriétés et les unités
// sont comparées ligne par ligne, pour qu'une différence nomme sa ligne.
#ifndef TAVEXO_TESTS_AIDE_TEXTE_H
#define TAVEXO_TESTS_AIDE_TEXTE_H

#include <string>

namespace tavexo {
namespace essai {

// La ligne `n` (à partir de 1) d'un texte aux lignes terminées par LF.
inline std::string ligne(const std::string& texte, int n) {
  std::size_t debut = 0;
  for (int i = 1; i < n; ++i) debut = texte.find('\n', debut) + 1;
  return texte.substr(debut, texte.find('\n', debut) - debut);
}

}  // namespace essai
}  // namespace tavexo

#endif
