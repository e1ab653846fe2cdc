// Passer une sonde : le programme lancé comme la commande d'une touche (sans shell, PATH
// de l'agent, dossier personnel, groupe à lui tué en entier à la limite), sa sortie
// standard dans un fichier temporaire anonyme dont seul le début est lu.
//
// Tout fil ; chaque passage a son fichier, son groupe et sa limite.
#ifndef TAVEXO_AGENT_SONDE_UNIX_H
#define TAVEXO_AGENT_SONDE_UNIX_H

#include <chrono>
#include <string>
#include <vector>

#include "agent/sonde.h"

namespace tavexo {

// Lance `args` et l'attend au plus `delai` :
// - code 0 : actif vrai ; code 1 : actif faux ; les deux sans raison ;
// - autre code : actif absent, raison « code N » ;
// - dans ces trois cas, valeur : premiereLigne des `garde` premiers octets de sa sortie
//   standard (sa sortie d'erreur va à /dev/null) ;
// - mort par un signal : raison « signal N » ; limite passée : « délai dépassé (2.5s) »,
//   même si le programme vient de finir, tout son groupe tué ; lancement impossible :
//   le texte de l'échec, raccourci. Ni valeur ni actif dans ces trois cas.
// Bloque au plus `delai`, plus ApresTuer::delai pour un programme tué.
Sondage executerSonde(const std::vector<std::string>& args, std::chrono::nanoseconds delai);

}  // namespace tavexo

#endif
