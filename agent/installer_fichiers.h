// Les fichiers qu'écrit une installation (liste de propriétés de launchd, unité de
// systemd), et ce qu'elle écrit sur la sortie standard. Appelable de n'importe quel fil.
#ifndef TAVEXO_AGENT_INSTALLER_FICHIERS_H
#define TAVEXO_AGENT_INSTALLER_FICHIERS_H

#include <sys/types.h>

#include <string>

#include "commun/erreur.h"

namespace tavexo {

// mkdir -p : crée `chemin` et ses parents manquants avec `mode` ; un dossier existant
// convient. L'erreur nomme la partie du chemin qui n'a pu être créée.
Erreur creerDossiersInstallation(const std::string& chemin, mode_t mode);

// Écrit `contenu` d'un coup dans `chemin` : créé avec `mode` s'il manque, sinon vidé
// et réécrit en gardant ses droits.
Erreur ecrireFichier(const std::string& chemin, const std::string& contenu, mode_t mode);

// Écrit `ligne` sur la sortie standard ; une sortie fermée n'est pas une erreur (elle
// n'annule pas l'installation faite).
void ecrireSortie(const std::string& ligne);

}  // namespace tavexo

#endif
