// L'installation comme agent de session de launchd : la partie sans outil (le texte de
// la liste de propriétés, le PATH tiré de la sortie du shell de connexion, les chemins).
//
// Fonctions pures : elles n'échouent que par leur valeur de retour et peuvent être
// appelées de n'importe quel fil.
#ifndef TAVEXO_AGENT_INSTALLER_H
#define TAVEXO_AGENT_INSTALLER_H

#include <optional>
#include <string>
#include <string_view>

#include "commun/erreur.h"

namespace tavexo {

// L'étiquette du travail pour launchd : la valeur de Label, et le nom de la liste de
// propriétés (suivie de « .plist »).
inline constexpr std::string_view etiquette = "fr.tavexo.tavexo";

// L'étiquette du travail de l'écran (tavexo-ecran), qui vit dans le même paquet : son
// travail nomme le paquet par `etiquette`, l'identifiant de tavexo.app.
inline constexpr std::string_view etiquetteEcran = "fr.tavexo.ecran";

// Le script passé au shell de connexion (après « -lc ») : il écrit son PATH entre deux
// marqueurs, pour que ce qu'écrivent les fichiers de démarrage du shell ne s'y mêle pas.
inline constexpr std::string_view scriptPath = "printf '<<PATH>>%s<<FIN>>' \"$PATH\"";

// Le texte entre le premier « <<PATH>> » et le « <<FIN>> » qui le suit, tel quel
// (espaces et sauts de ligne compris). Erreurs : « marqueurs absents », « vide entre
// les marqueurs ».
Resultat<std::string> extrairePath(std::string_view sortie);

// Un travail de launchd : son étiquette, le paquet qui en répond (l'identifiant de
// tavexo.app), le programme lancé sans argument, son PATH s'il en faut un, et le
// journal qui reçoit ses sorties standard et d'erreur.
struct DefinitionLaunchd {
  std::string_view etiquette;
  std::string_view paquet;
  std::string_view executable;
  std::optional<std::string_view> path;
  std::string_view journal;
};

// La liste de propriétés d'un travail, une clé par ligne, lignes terminées par LF.
// Les valeurs sont échappées pour du texte XML ; les caractères hors de XML 1.0 et les
// octets UTF-8 invalides deviennent U+FFFD. L'étiquette et le paquet ne le sont pas :
// ce sont des constantes du programme.
std::string plistLaunchd(const DefinitionLaunchd& d);

// La liste de propriétés de l'agent : 14 lignes, avec le PATH du shell de connexion.
std::string plistAgent(std::string_view executable, std::string_view path,
                       std::string_view journal);

// La liste de propriétés de l'écran : son étiquette, le paquet de l'agent, pas de PATH
// (l'écran ne lance aucun outil).
std::string plistEcran(std::string_view executable, std::string_view journal);

// Vrai quand `executable` (absolu, liens résolus) est le programme d'un paquet
// d'application : « …/X.app/Contents/MacOS/nom ». macOS n'accorde la permission
// « Réseau local » (et le pare-feu ne reconnaît) qu'un programme ainsi rangé.
bool dansUnPaquet(std::string_view executable);

// L'unité systemd de l'utilisateur qui lance `executable` sans argument et le relance
// quand il finit. Le chemin est écrit entre guillemets, « % » doublé, pour que systemd
// ne le coupe ni ne le développe. Erreur quand il ne peut pas s'y écrire tel quel :
// caractère de contrôle ou UTF-8 invalide, guillemets ou barre oblique inverse, que
// systemd refuse dans le nom d'un programme.
Resultat<std::string> uniteSystemd(std::string_view executable);

// HOME/Library/LaunchAgents/<travail>.plist, et HOME/Library/Logs/<fichier>,
// nettoyés sur le texte seul, sans regarder le disque : séparateurs répétés, « . » et
// « x/.. » retirés, « .. » ne remontant pas au-dessus de la racine.
std::string cheminPlist(std::string_view home, std::string_view travail = etiquette);
std::string cheminJournal(std::string_view home, std::string_view fichier = "tavexo.log");

}  // namespace tavexo

#endif
