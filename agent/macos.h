// Ce qui, dans le pilotage des applications et des icônes, ne lance aucun outil : lire
// la sortie de `open` et de `lsappinfo`, nommer le fichier d'icône d'une application,
// joindre et nettoyer des chemins.
//
// Fonctions pures, sans état : appelables depuis n'importe quel fil. Les opérations qui
// lancent les outils de macOS sont dans macos_darwin.h.
#ifndef TAVEXO_AGENT_MACOS_H
#define TAVEXO_AGENT_MACOS_H

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "commun/erreur.h"

namespace tavexo {

// Les applications ouvertes : bundle id → true. Un id absent est une application
// fermée. Les clés se comparent octet à octet (la casse compte).
using Ouvertes = std::unordered_map<std::string, bool>;

// L'erreur à rapporter quand `open -b` a échoué. `sortie` est sa sortie standard et
// d'erreur mêlées, `err` l'erreur du lancement.
// - la sortie, rognée, contient « LSCopyApplicationURLsForBundleIdentifier » (aucune
//   application n'a cet id) : « app introuvable » ;
// - elle est vide (ou faite d'espaces) : `err` elle-même (« exit status N », …) ;
// - sinon : sa première ligne, passée par `tronquer` (80 caractères au plus).
Erreur erreurOpen(std::string_view sortie, const Erreur& err);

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
