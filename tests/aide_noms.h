// Le nom des cas d'un essai paramétré : le champ `nom` de la structure du cas. Sans lui,
// GoogleTest nomme un cas par son rang, et ctest écrit l'octet près la structure entière
// (« GetParam() = 176-byte object <8D-7C …> ») : une ligne de trois cents colonnes qui
// ne dit pas quel cas a échoué. Le nom doit rester fait de [A-Za-z0-9_] et unique dans
// sa suite ; GoogleTest refuse l'exécutable sinon, dès la liste des cas.
#ifndef TAVEXO_TESTS_AIDE_NOMS_H
#define TAVEXO_TESTS_AIDE_NOMS_H

#include <gtest/gtest.h>

#include <string>

namespace tavexo {
namespace essai {

struct NomDuCas {
  template <class Cas>
  std::string operator()(const ::testing::TestParamInfo<Cas>& info) const {
    return info.param.nom;
  }
};

}  // namespace essai
}  // namespace tavexo

#endif
