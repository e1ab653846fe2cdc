// Inscrire un programme comme agent de session de launchd (macOS) : le texte de sa
// liste de propriétés, où elle se range, et son chargement par launchctl. Sert à
// l'agent comme à l'écran, chacun avec son étiquette, son programme et son journal.
//
// Les fonctions de texte sont pures et s'appellent de n'importe quel fil ;
// inscrireDansLaunchd lance launchctl (outils().launchctl, borné par outils().bornes()),
// un seul appel à la fois.
#ifndef TAVEXO_SERVICE_LAUNCHD_H
#define TAVEXO_SERVICE_LAUNCHD_H

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "commun/erreur.h"

namespace tavexo {

// L'identifiant de tavexo.app, le paquet où vivent les deux programmes : le travail de
// chacun le nomme (AssociatedBundleIdentifiers).
inline constexpr std::string_view kIdentifiantPaquet = "fr.tavexo.tavexo";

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

// Vrai quand `executable` (absolu, liens résolus) est le programme d'un paquet
// d'application : « …/X.app/Contents/MacOS/nom ». macOS n'accorde la permission
// « Réseau local » (et le pare-feu ne reconnaît) qu'un programme ainsi rangé.
bool dansUnPaquet(std::string_view executable);

// L'avertissement donné quand `executable` n'est pas dans un paquet d'application :
// vide s'il y est.
std::string avertissementHorsPaquet(const std::string& executable);

// HOME/Library/LaunchAgents/<travail>.plist, et HOME/Library/Logs/<fichier>,
// nettoyés sur le texte seul, sans regarder le disque : séparateurs répétés, « . » et
// « x/.. » retirés, « .. » ne remontant pas au-dessus de la racine.
std::string cheminPlist(std::string_view home, std::string_view travail);
std::string cheminJournal(std::string_view home, std::string_view fichier);

// Le chargement par launchctl est refait jusqu'à `essais` fois, à `attente`
// d'intervalle, quand il échoue par l'erreur 5 (« Bootstrap failed: 5: Input/output
// error ») ou juste après le déchargement d'un ancien travail. launchd la donne tant
// qu'il tient encore l'ancien travail, et aussi, parfois, à une première installation
// où il n'y avait rien à décharger. Les tests raccourcissent l'attente.
struct RelancesChargement {
  int essais = 5;
  std::chrono::nanoseconds attente = std::chrono::seconds(1);
};

// Un travail à inscrire dans le domaine de session de l'utilisateur.
struct TravailLaunchd {
  std::string etiquette;
  std::string dest;   // le chemin de la liste de propriétés
  std::string texte;  // la liste elle-même
};

// Écrit la liste (dossiers créés en 0755, fichier créé en 0644 ou réécrit en gardant
// ses droits), décharge l'ancien travail, réactive le service (un service désactivé
// refuse d'être chargé), puis charge le nouveau, avec les relances dites plus haut.
// Rend l'erreur qui a arrêté l'inscription, ou aucune.
Erreur inscrireDansLaunchd(const TravailLaunchd& travail, const RelancesChargement& relances);

}  // namespace tavexo

#endif
