// Les fichiers de la page (ecran/page/fichiers/), compilés dans le programme à la construction
// (ecran/incorporer.cmake) : tavexo-ecran reste un seul fichier.
#ifndef TAVEXO_ECRAN_PAGE_RESSOURCES_H
#define TAVEXO_ECRAN_PAGE_RESSOURCES_H

#include <string_view>

namespace tavexo {

struct RessourceWeb {
  std::string_view chemin;  // « /ecran.css » ; la page elle-même est « /index.html »
  std::string_view type;    // type MIME
  std::string_view contenu;
};

// La ressource de chemin `chemin`, ou nullptr.
const RessourceWeb* ressourceWeb(std::string_view chemin);

}  // namespace tavexo

#endif
