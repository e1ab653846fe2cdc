// Cible de fuzzing de la lecture des sorties d'outils : les mêmes octets passent pour
// un listage de lsappinfo, une sortie de open, une valeur de CFBundleIconFile et un
// chemin. Rien ne doit planter, et :
// - bundlesOuverts trouve exactement ce que trouve une lecture naïve qui essaie
//   l'expression à chaque début de ligne (celle du module saute des lignes) ;
// - erreurOpen rend toujours une erreur, d'une ligne et de 80 caractères au plus quand
//   elle vient du texte ;
// - nomIcns rend un nom dont le dernier élément a une extension ;
// - nettoyerChemin rend un chemin déjà propre.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "agent/macos.h"
#include "commun/erreur.h"
#include "commun/texte.h"

namespace {

using namespace tavexo;

constexpr std::string_view kBundleID = "bundleID=\"";

bool blanc(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// ^\s*bundleID="([^"]+)" en mode multiligne, essayé à chaque début de ligne qui n'est
// pas couvert par la correspondance précédente.
// Les bundle ids se comparent sans égard à la casse ASCII : le modèle les range en
// minuscules, et l'ensemble rendu aussi avant comparaison.
std::string minuscules(std::string t) {
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return t;
}

std::set<std::string> reference(std::string_view s) {
  std::set<std::string> trouves;
  const std::size_t n = s.size();
  for (std::size_t p = 0; p < n; ++p) {
    if (p != 0 && s[p - 1] != '\n') continue;
    std::size_t q = p;
    while (q < n && blanc(s[q])) ++q;
    if (s.substr(q, kBundleID.size()) != kBundleID) continue;
    const std::size_t debut = q + kBundleID.size();
    std::size_t fin = debut;
    while (fin < n && s[fin] != '"') ++fin;
    if (fin == n || fin == debut) continue;
    trouves.insert(minuscules(std::string(s.substr(debut, fin - debut))));
    p = fin;  // la correspondance suivante commence après le guillemet fermant
  }
  return trouves;
}

void verifierBundles(std::string_view s) {
  const Ouvertes o = bundlesOuverts(s);
  std::set<std::string> cles;
  for (const auto& [cle, ouverte] : o) {
    if (!ouverte || cle.empty() || cle.find('"') != std::string::npos) __builtin_trap();
    // Deux clés qui ne diffèrent que par la casse n'en font qu'une.
    if (!cles.insert(minuscules(cle)).second) __builtin_trap();
  }
  if (cles != reference(s)) __builtin_trap();
}

void verifierErreurOpen(std::string_view s) {
  const Erreur lancement("exit status 1");
  const Erreur e = erreurOpen(s, lancement);
  if (!e) __builtin_trap();
  if (e.est(lancement)) {
    if (!rognerEspaces(s).empty()) __builtin_trap();
    return;
  }
  if (e.message() == "app introuvable") return;
  if (e.message().empty() || e.message().find('\n') != std::string::npos ||
      compterCaracteres(e.message()) > 80) {
    __builtin_trap();
  }
}

void verifierNomIcns(std::string_view s) {
  const std::string nom = nomIcns(s);
  const std::size_t barre = nom.rfind('/');
  const std::size_t point = nom.rfind('.');
  if (point == std::string::npos || (barre != std::string::npos && point < barre)) __builtin_trap();
}

void verifierChemin(std::string_view s) {
  const std::string propre = nettoyerChemin(s);
  if (propre.empty() || nettoyerChemin(propre) != propre) __builtin_trap();
  if (propre.find("//") != std::string::npos || propre.find("/./") != std::string::npos) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  const std::string_view s(reinterpret_cast<const char*>(donnees), taille);
  verifierBundles(s);
  verifierErreurOpen(s);
  verifierNomIcns(s);
  verifierChemin(s);
  return 0;
}
