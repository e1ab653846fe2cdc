// `tavexo installer` : inscrire le programme comme agent de session de launchd de
// l'utilisateur, avec le PATH de son shell de connexion et un journal dans
// ~/Library/Logs. Lance le shell de connexion et launchctl (outils().launchctl) ;
// l'inscription elle-même est celle de service/launchd.h.
#ifndef TAVEXO_AGENT_INSTALLER_DARWIN_H
#define TAVEXO_AGENT_INSTALLER_DARWIN_H

#include <string>

#include "commun/erreur.h"
#include "service/launchd.h"
#include "service/programme.h"

namespace tavexo {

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
