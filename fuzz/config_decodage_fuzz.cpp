// Cible de fuzzing du décodage de config.json : des octets quelconques passent par
// decoderConfig, puis la configuration obtenue par les vérifications et la liste de
// touches du fil, comme lireConfig le ferait. Aucune entrée ne doit planter ni lever ;
// toute faute de décodage doit dire où elle se trouve ; une configuration acceptée doit
// le rester quand on ajoute du texte après son objet, qui n'est pas lu.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  using namespace tavexo;
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);
  DecodageConfig d = decoderConfig(texte);
  if (d.erreur) {
    if (d.erreur.message().rfind("ligne ", 0) != 0) __builtin_trap();
    return 0;
  }
  const DecodageConfig suivi = decoderConfig(std::string(texte) + "\n}{\"x\":");
  if (suivi.erreur || suivi.config.Ecran != d.config.Ecran ||
      suivi.config.Touches.size() != d.config.Touches.size()) {
    __builtin_trap();
  }
  (void)verifierIdentite(d.config);
  if (!verifierTouches(d.config)) {
    // Acceptée : chaque touche de commande a un délai, et la liste du fil a une touche
    // par touche configurée.
    for (const ToucheConfig& t : d.config.Touches) {
      if (!t.Commande.empty() && t.Delai == 0) __builtin_trap();
    }
    if (d.config.touches().size() != d.config.Touches.size()) __builtin_trap();
  }
  return 0;
}
