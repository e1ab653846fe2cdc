// Base64 standard (RFC 4648 : alphabet A-Z a-z 0-9 + /, remplissage « = »), tel que
// le fil l'emploie pour les icônes PNG. Interne au module protocole.
#ifndef TAVEXO_PROTOCOLE_BASE64_H
#define TAVEXO_PROTOCOLE_BASE64_H

#include <cstddef>
#include <string>
#include <string_view>

namespace tavexo::base64 {

// Taille de l'encodage de `n` octets, remplissage compris.
constexpr std::size_t tailleEncodee(std::size_t n) { return (n + 2) / 3 * 4; }

// Écrit l'encodage de `octets` à partir de `sortie`, qui doit avoir la place de
// tailleEncodee(octets.size()) caractères. Rend la fin de ce qui a été écrit. Écrire
// directement dans le tampon de la ligne évite de copier une icône de plus.
char* encoder(std::string_view octets, char* sortie);

// Décode `texte` dans `sortie`. Les retours chariot et sauts de ligne sont ignorés
// où qu'ils soient ; le remplissage « = » est exigé ; les bits de bourrage non nuls
// du dernier groupe sont tolérés. Rend faux (et `sortie` vide) si le texte n'est pas
// du base64.
bool decoder(std::string_view texte, std::string& sortie);

}  // namespace tavexo::base64

#endif
