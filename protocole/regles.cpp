// Les règles qu'une liste de touches et un nom de machine passent avant publication.
// Leurs messages finissent devant l'utilisateur de l'écran : ce sont des phrases.
#include <string>
#include <unordered_set>

#include "commun/format.h"
#include "commun/texte.h"
#include "protocole/protocole.h"

namespace tavexo {
namespace {

// Counted in bytes, which equals characters here because idValide admits ASCII alone.
constexpr std::size_t kIdMax = 32;
// Counted in characters by VerifierNom, so an accented name can take more than 40 bytes.
constexpr std::size_t kNomMax = 40;

// ^[a-z0-9-]{1,32}$ sur tout l'id ; vérifié à la main, l'expression est trop simple
// pour justifier std::regex.
bool idValide(std::string_view id) {
  if (id.empty() || id.size() > kIdMax) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace

// Stops at the first broken rule and returns its sentence; an empty Erreur means the key passes.
// VerifierTouches adds the position of the key in front.
Erreur verifierTouche(const Touche& t) {
  if (!idValide(t.ID)) {
    return Erreur("id " + quoter(t.ID, 40) + " : minuscules, chiffres et tirets, 1 à 32");
  }
  if (t.Libelle.empty()) return Erreur("libellé vide");
  if (compterCaracteres(t.Libelle) > LibelleMax) {
    return Erreur("libellé de plus de " + std::to_string(LibelleMax) + " caractères");
  }
  if (t.Genre != "application" && t.Genre != "commande") {
    return Erreur("genre " + quoter(t.Genre, 40) + " inconnu");
  }
  // The delay is bounded for commands alone: 0 is refused for a "commande", while an "application"
  // passes whatever its Delai holds.
  if (t.Genre == "commande" && (t.Delai < DelaiMin || t.Delai > DelaiMax)) {
    return Erreur("délai de " + std::to_string(t.Delai) + " s, de " + std::to_string(DelaiMin) +
                  " à " + std::to_string(DelaiMax));
  }
  if (t.Icone.Emoji.size() > EmojiMax) {
    return Erreur("emoji de plus de " + std::to_string(EmojiMax) + " octets");
  }
  const std::size_t png = t.Icone.taillePNG();
  // The message shows the limit in Kio: 65536 / 1024 gives 64.
  if (png > IconeMax) return Erreur("icône de plus de " + std::to_string(IconeMax / 1024) + " Kio");
  // A null or an empty PNG both give size 0 and mean no icon, so neither is tested. An icon of 1
  // to 7 bytes fails, being shorter than the signature.
  if (png > 0 && !EstPNG(t.Icone.PNG)) return Erreur("icône qui n'est pas un PNG");
  return {};
}

Erreur VerifierTouches(const std::vector<Touche>& touches) {
  if (touches.size() > TouchesMax) {
    return Erreur(std::to_string(touches.size()) + " touches, " + std::to_string(TouchesMax) +
                  " au plus");
  }
  // The views point into the ID strings of touches, which must stay unchanged for the whole call.
  std::unordered_set<std::string_view> vus;
  for (std::size_t i = 0; i < touches.size(); ++i) {
    const Touche& t = touches[i];
    const std::string n = std::to_string(i + 1);
    // Runs before the insertion, so a malformed id is reported as such and not as a duplicate.
    // Positions count from 1.
    if (Erreur e = verifierTouche(t)) return Erreur::avecContexte("touche " + n, e);
    if (!vus.insert(t.ID).second)
      return Erreur("touche " + n + " : id " + quoter(t.ID) + " en double");
  }
  return {};
}

Erreur VerifierNom(std::string_view nom) {
  // Trimming serves this test alone: surrounding spaces still count towards kNomMax below.
  if (rognerEspaces(nom).empty()) return Erreur("nom de machine vide");
  if (nom.find_first_of("=;") != std::string_view::npos) {
    return Erreur("nom de machine " + quoter(nom) + " : ni « = » ni « ; »");
  }
  if (compterCaracteres(nom) > kNomMax) {
    return Erreur("nom de machine de plus de " + std::to_string(kNomMax) + " caractères");
  }
  return {};
}

}  // namespace tavexo
