// Les chemins des outils de macOS que l'agent lance, en un seul endroit.
//
// Par défaut, les chemins absolus du système. Les tests remplacent ces outils par de
// petits scripts : en cours de processus par `remplacerOutils`, et pour le binaire
// entier par la variable d'environnement TAVEXO_OUTILS, un dossier où chaque outil
// porte son nom de base (open, lsappinfo, mdfind, plutil, sips, launchctl).
#ifndef TAVEXO_AGENT_OUTILS_H
#define TAVEXO_AGENT_OUTILS_H

#include <string>

namespace tavexo {

struct Outils {
  std::string open = "/usr/bin/open";
  std::string lsappinfo = "/usr/bin/lsappinfo";
  std::string mdfind = "/usr/bin/mdfind";
  std::string plutil = "/usr/bin/plutil";
  std::string sips = "/usr/bin/sips";
  std::string launchctl = "/bin/launchctl";
};

// Les chemins en vigueur. Lus une fois (TAVEXO_OUTILS compris) au premier appel ; sûr
// entre fils tant que `remplacerOutils` n'est pas appelé en même temps.
const Outils& outils();

// Remplace les chemins en vigueur (tests seulement ; avant tout autre fil).
void remplacerOutils(const Outils& nouveaux);

}  // namespace tavexo

#endif
