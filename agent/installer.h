// L'installation comme agent de session de launchd : la partie sans outil (le texte de
// la liste de propriétés, le PATH tiré de la sortie du shell de connexion, les chemins).
//
// Fonctions pures : elles n'échouent que par leur valeur de retour et peuvent être
// appelées de n'importe quel fil.
#ifndef TAVEXO_AGENT_INSTALLER_H
#define TAVEXO_AGENT_INSTALLER_H

#include <string>
#include <string_view>

#include "commun/erreur.h"

namespace tavexo {

// L'étiquette du travail pour launchd : la valeur de Label, et le nom de la liste de
// propriétés (suivie de « .plist »).
inline constexpr std::string_view etiquette = "fr.tavexo.tavexo";

// Le script passé au shell de connexion (après « -lc ») : il écrit son PATH entre deux
// marqueurs, pour que ce qu'écrivent les fichiers de démarrage du shell ne s'y mêle pas.
inline constexpr std::string_view scriptPath = "printf '<<PATH>>%s<<FIN>>' \"$PATH\"";

// Le texte entre le premier « <<PATH>> » et le « <<FIN>> » qui le suit, tel quel
// (espaces et sauts de ligne compris). Erreurs : « marqueurs absents », « vide entre
// les marqueurs ».
Resultat<std::string> extrairePath(std::string_view sortie);

// La liste de propriétés du travail : 13 lignes terminées par LF. Les trois valeurs
// sont échappées pour du texte XML ; les caractères hors de XML 1.0 et les octets UTF-8
// invalides deviennent U+FFFD.
std::string plistAgent(std::string_view executable, std::string_view path,
                       std::string_view journal);

// HOME/Library/LaunchAgents/<etiquette>.plist, et HOME/Library/Logs/tavexo.log,
// nettoyés sur le texte seul, sans regarder le disque : séparateurs répétés, « . » et
// « x/.. » retirés, « .. » ne remontant pas au-dessus de la racine.
std::string cheminPlist(std::string_view home);
std::string cheminJournal(std::string_view home);

}  // namespace tavexo

#endif
