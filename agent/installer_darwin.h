// `tavexo installer` : inscrire le programme comme agent de session de launchd de
// l'utilisateur, avec le PATH de son shell de connexion et un journal dans
// ~/Library/Logs. Lance le shell de connexion et launchctl (outils().launchctl).
// L'inscription elle-même (inscrireDansLaunchd) sert aussi à `tavexo-ecran installer`.
#ifndef TAVEXO_AGENT_INSTALLER_DARWIN_H
#define TAVEXO_AGENT_INSTALLER_DARWIN_H

#include <chrono>
#include <functional>
#include <string>

#include "commun/erreur.h"

namespace tavexo {

// Ce que le système dit du programme au démarrage, pris avant toute autre chose : le
// chemin du fichier du programme (tel que le système le donne, éventuellement relatif
// sous macOS, vide s'il ne le donne pas) et le dossier de travail d'alors (ou l'erreur
// qui a empêché de le lire).
struct Demarrage {
  std::string executable;
  Resultat<std::string> dossier;
};

// À appeler au tout début de main, dans le fil principal.
Demarrage capturerDemarrage();

// Le chemin absolu du programme, tous liens résolus : celui que launchd (ou systemd)
// lancera, même si le lien par lequel on l'a lancé change ou disparaît. Rend l'erreur
// du système, ou « cannot find executable path ».
Resultat<std::string> cheminProgramme(const Demarrage& d);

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
// Chaque lancement de launchctl est borné (outils().bornes()). Rend l'erreur qui a
// arrêté l'inscription, ou aucune. Un seul appel à la fois.
Erreur inscrireDansLaunchd(const TravailLaunchd& travail, const RelancesChargement& relances);

// Reçoit une ligne d'avertissement (sans date ni fin de ligne) : ce qui n'arrête pas
// l'installation mais que l'utilisateur doit savoir.
using Avertir = std::function<void(const std::string&)>;

// L'avertissement donné quand `executable` n'est pas dans un paquet d'application :
// vide s'il y est.
std::string avertissementHorsPaquet(const std::string& executable);

// Installe l'agent : écrit ~/Library/LaunchAgents/<etiquette>.plist avec le PATH du
// shell de connexion, l'inscrit (inscrireDansLaunchd), et écrit sur la sortie standard
// la ligne « installé : PLIST — journal : JOURNAL ». Un programme lancé hors d'un paquet
// est installé quand même, après un avertissement. Rend l'erreur qui a arrêté
// l'installation (son message est la ligne fatale du journal), ou aucune. Lit HOME et
// SHELL ; un seul appel à la fois.
Erreur installer(const Demarrage& d, const RelancesChargement& relances = {},
                 const Avertir& avertir = {});

}  // namespace tavexo

#endif
