// Ce qui, dans le pilotage des applications et des icônes, ne lance aucun outil : lire
// la sortie de `open` et de `lsappinfo`, nommer le fichier d'icône d'une application,
// joindre et nettoyer des chemins.
//
// Fonctions pures, sans état : appelables depuis n'importe quel fil. Les opérations qui
// lancent les outils de macOS sont dans macos_darwin.h.
#ifndef TAVEXO_AGENT_MACOS_H
#define TAVEXO_AGENT_MACOS_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "commun/erreur.h"
#include "protocole/protocole.h"  // Png

namespace tavexo {

// Ce que rend une demande d'icône.
struct IconeDemandee {
  // Une icône sans autre renseignement (la taille est alors celle des octets).
  IconeDemandee(Png p = nullptr) : png(std::move(p)) {}  // NOLINT : conversion voulue

  // nullptr : pas d'icône ; une chaîne vide : zéro octet (deux résultats distincts).
  Png png;
  // La taille du fichier d'où viennent les octets, que la lecture bornée ne garde pas
  // tous ; 0 quand elle n'est pas connue.
  std::uint64_t tailleFichier = 0;
  // Pourquoi il n'y a pas d'icône, quand png est nul et qu'on le sait : le fichier qui
  // manque, l'application introuvable, l'outil qui a échoué, ou l'outil arrêté par ses
  // bornes (arreteParSesBornes : ErrDelaiOutil ou ErrSortieTropLongue). Vide sinon.
  Erreur raison;

  // La taille à rapporter : celle du fichier quand elle est connue, sinon celle des
  // octets.
  std::uint64_t taille() const {
    const std::uint64_t octets = png ? png->size() : 0;
    return tailleFichier > octets ? tailleFichier : octets;
  }
};

// Les bundle ids se comparent sans égard à la casse ASCII, comme LaunchServices les
// compare : « com.apple.notes » ouvre Notes, dont lsappinfo dit « com.apple.Notes ».
struct HachageSansCasse {
  std::size_t operator()(const std::string& s) const;
};
struct EgalSansCasse {
  bool operator()(const std::string& a, const std::string& b) const;
};

// Les applications ouvertes : bundle id → true. Un id absent est une application
// fermée. Les clés se comparent sans égard à la casse ASCII.
using Ouvertes = std::unordered_map<std::string, bool, HachageSansCasse, EgalSansCasse>;

// L'erreur à rapporter quand `open -b` a échoué. `sortie` est sa sortie standard et
// d'erreur mêlées, `err` l'erreur du lancement.
// - la sortie, rognée, contient « LSCopyApplicationURLsForBundleIdentifier » ou
//   « Unable to find application with bundle identifier » (aucune application n'a
//   cet id ; selon la version de macOS, l'un ou l'autre) : « app introuvable » ;
// - elle est vide (ou faite d'espaces) : `err` elle-même (« exit status N », …) ;
// - sinon : sa première ligne, passée par `tronquer` (80 caractères au plus).
Erreur erreurOpen(std::string_view sortie, const Erreur& err);
// L'erreur distinguée (Erreur::est) « app introuvable » de erreurOpen.
const Erreur& ErrAppIntrouvable();

// Les bundle ids d'un listage de `lsappinfo list`. Une ligne compte quand elle commence
// par des espaces (éventuellement aucun) puis bundleID="…" avec au moins un caractère
// entre les guillemets ; ce qui suit le guillemet fermant est ignoré. C'est, à la
// lettre, l'expression multiligne ^\s*bundleID="([^"]+)" prise sur tout le texte,
// correspondances sans chevauchement de gauche à droite :
// - \s ne vaut que [\t\n\f\r ] (ni \v, ni les espaces Unicode) et peut franchir des
//   fins de ligne : des lignes blanches avant la ligne bundleID ne gênent pas ;
// - la capture s'arrête au premier guillemet qui suit, fins de ligne comprises.
// Rend un ensemble vide (mais présent) quand rien ne correspond.
Ouvertes bundlesOuverts(std::string_view sortie);

// Le nom du fichier d'icône d'après la valeur brute de CFBundleIconFile : la valeur
// rognée, telle quelle quand son dernier élément (après le dernier « / ») contient un
// point (même final), sinon suivie de « .icns ». Une valeur vide donne « .icns ».
std::string nomIcns(std::string_view s);

// Le chemin nettoyé lexicalement, sans toucher au disque : séparateurs répétés
// fusionnés, éléments « . » retirés, « x/.. » résolus, « .. » en tête d'un chemin
// absolu retirés, « / » final retiré (sauf pour « / »). Le chemin vide donne « . ».
std::string nettoyerChemin(std::string_view chemin);

// Les éléments non vides joints par « / » puis nettoyés ; "" quand tous sont vides.
std::string joindreChemins(std::initializer_list<std::string_view> elements);

}  // namespace tavexo

#endif
