// Les chemins des outils de macOS que l'agent lance, et les bornes de chaque lancement,
// en un seul endroit.
//
// Aucun outil n'est cru sur parole : launchservicesd occupé retient `open` et
// `lsappinfo`, Spotlight qui refait son index retient `mdfind`. Chaque lancement a donc
// une limite de temps, passé laquelle l'outil est tué avec son groupe, et une borne sur
// ce que l'on garde de sa sortie (Bornes, systeme/processus.h).
//
// Par défaut, les chemins absolus du système. Les tests remplacent ces outils par de
// petits scripts : en cours de processus par `remplacerOutils`, et pour le binaire
// entier par la variable d'environnement TAVEXO_OUTILS, un dossier où chaque outil
// porte son nom de base (open, lsappinfo, mdfind, plutil, sips, launchctl, osascript,
// systemctl, scutil). systemctl est le seul outil qui ne soit pas de macOS : `tavexo-ecran
// installer` s'en sert sous Linux. scutil donne à tavexo-ecran le nom .local du Mac.
#ifndef TAVEXO_SYSTEME_OUTILS_H
#define TAVEXO_SYSTEME_OUTILS_H

#include <chrono>
#include <cstddef>
#include <string>

#include "commun/erreur.h"
#include "systeme/processus.h"

namespace tavexo {

struct Outils {
  std::string open = "/usr/bin/open";
  std::string lsappinfo = "/usr/bin/lsappinfo";
  std::string mdfind = "/usr/bin/mdfind";
  std::string plutil = "/usr/bin/plutil";
  std::string sips = "/usr/bin/sips";
  std::string launchctl = "/bin/launchctl";
  // L'icône d'une application qui n'a que CFBundleIconName (JavaScript pour Automation).
  std::string osascript = "/usr/bin/osascript";
  std::string systemctl = "/usr/bin/systemctl";
  std::string scutil = "/usr/sbin/scutil";

  // Le temps laissé à chaque outil (open, lsappinfo, mdfind, plutil, osascript, launchctl,
  // systemctl, scutil, le shell de connexion de l'installation) : une réponse vient en bien
  // moins d'une seconde.
  std::chrono::nanoseconds delai = std::chrono::seconds(10);
  // sips convertit une image : plus lent, surtout pour une grande icône .icns.
  std::chrono::nanoseconds delaiSips = std::chrono::seconds(30);
  // Ce que l'on garde au plus de la sortie d'un outil. La plus longue réponse réelle,
  // `lsappinfo list` sur un Mac chargé, tient en quelques centaines de Kio.
  std::size_t sortieMax = std::size_t{4} << 20;

  Bornes bornes() const { return {delai, sortieMax}; }
  Bornes bornesSips() const { return {delaiSips, sortieMax}; }
};

// Le dossier que désigne TAVEXO_OUTILS, "" quand la variable est absente ou vide. Le
// programme y lancerait ses outils, launchctl compris : l'erreur le refuse quand il
// n'existe pas, n'est pas un dossier, ou quand lui-même ou l'un des outils qu'il contient
// est modifiable par le groupe ou les autres, ou n'appartient pas à l'utilisateur (la
// règle que ssh applique à ses fichiers). Un outil absent n'est pas une faute. Le
// message commence par « TAVEXO_OUTILS : ».
Resultat<std::string> dossierOutilsRemplaces();

// Les chemins en vigueur. Lus une fois (TAVEXO_OUTILS compris) au premier appel ; sûr
// entre fils tant que `remplacerOutils` n'est pas appelé en même temps.
const Outils& outils();

// Remplace les chemins en vigueur (tests seulement ; avant tout autre fil).
void remplacerOutils(const Outils& nouveaux);

}  // namespace tavexo

#endif
