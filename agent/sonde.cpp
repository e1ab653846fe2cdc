#include "agent/sonde.h"

#include <algorithm>

#include "commun/texte.h"
#include "protocole/protocole.h"

namespace tavexo {

std::string premiereLigne(std::string_view sortie) {
  return tronquer(rognerEspaces(sortie.substr(0, sortie.find('\n'))), LibelleMax);
}

std::chrono::milliseconds delaiSonde(std::int64_t toutes) {
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(5),
                                             std::chrono::milliseconds(toutes * 500));
}

}  // namespace tavexo
