// Cible de fuzzing de l'installation : les octets reçus servent de sortie du shell de
// connexion (extrairePath) et, coupés en trois, de chemin du programme, de PATH et de
// chemin du journal (plistAgent). Rien ne doit planter, et :
// - un PATH extrait se trouve entre les deux marqueurs de la sortie ;
// - la liste de propriétés est de l'UTF-8 valide, en 14 lignes terminées par LF, sans
//   caractère de contrôle hors du LF et des tabulations d'en-tête : toute valeur
//   insérée est échappée.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/installer.h"
#include "commun/texte.h"

namespace {

using namespace tavexo;

void verifier(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view texte(reinterpret_cast<const char*>(donnees), taille);

  const Resultat<std::string> path = extrairePath(texte);
  if (!path.erreur) {
    verifier(!path.valeur.empty());
    verifier(texte.find("<<PATH>>" + path.valeur + "<<FIN>>") != std::string_view::npos);
  }

  const std::size_t tiers = taille / 3;
  const std::string plist =
      plistAgent(texte.substr(0, tiers), texte.substr(tiers, tiers), texte.substr(2 * tiers));
  verifier(utf8Valide(plist) == plist);
  std::size_t lignes = 0;
  for (std::size_t i = 0; i < plist.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(plist[i]);
    if (c == '\n') {
      ++lignes;
    } else if (c == '\t') {
      verifier(i > 0 && plist[i - 1] == '\n');  // seule tabulation : en tête de ligne
    } else {
      verifier(c >= 0x20);
    }
  }
  verifier(lignes == 14 && plist.back() == '\n');
  return 0;
}
