// `tavexo installer` : inscrire le programme comme agent de session de launchd de
// l'utilisateur, avec le PATH de son shell de connexion et un journal dans
// ~/Library/Logs. Lance le shell de connexion et launchctl (outils().launchctl).
#ifndef TAVEXO_AGENT_INSTALLER_DARWIN_H
#define TAVEXO_AGENT_INSTALLER_DARWIN_H

#include <chrono>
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

// Juste après `launchctl bootout`, launchd peut encore tenir l'ancien travail : le
// `bootstrap` qui suit échoue alors (« Bootstrap failed: 5: Input/output error ») et
// réussit un instant plus tard. Il est donc refait jusqu'à `essais` fois, à `attente`
// d'intervalle, quand un ancien travail vient d'être déchargé. Les tests raccourcissent
// l'attente.
struct RelancesChargement {
  int essais = 5;
  std::chrono::nanoseconds attente = std::chrono::seconds(1);
};

// Installe l'agent : écrit ~/Library/LaunchAgents/<etiquette>.plist, décharge l'ancien
// travail, réactive le service (un service désactivé refuse d'être chargé), puis charge
// le nouveau avec launchctl, et écrit sur la sortie standard la ligne
// « installé : PLIST — journal : JOURNAL ». Chaque lancement de launchctl est borné
// (outils().bornes()). Rend l'erreur qui a arrêté l'installation (son message est la
// ligne fatale du journal), ou aucune. Lit HOME et SHELL ; un seul appel à la fois.
Erreur installer(const Demarrage& d, const RelancesChargement& relances = {});

}  // namespace tavexo

#endif
