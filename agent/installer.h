// L'installation de l'agent comme agent de session de launchd : la partie sans outil (sa
// liste de propriétés, le PATH tiré de la sortie du shell de connexion, ses chemins).
// L'inscription elle-même, commune à l'écran, est dans service/launchd.h.
//
// Fonctions pures : elles n'échouent que par leur valeur de retour et peuvent être
// appelées de n'importe quel fil.
#ifndef TAVEXO_AGENT_INSTALLER_H
#define TAVEXO_AGENT_INSTALLER_H

#include <string>
#include <string_view>

#include "commun/erreur.h"
#include "service/launchd.h"

namespace tavexo {

// L'étiquette du travail pour launchd : la valeur de Label, et le nom de la liste de
// propriétés (suivie de « .plist ») ; c'est aussi l'identifiant du paquet
// (kIdentifiantPaquet), que la construction lit ici pour l'Info.plist.
inline constexpr std::string_view etiquette = "fr.tavexo.tavexo";
static_assert(etiquette == kIdentifiantPaquet, "l'agent porte l'identifiant du paquet");

// Le script passé au shell de connexion (après « -lc ») : il écrit son PATH entre deux
// marqueurs, pour que ce qu'écrivent les fichiers de démarrage du shell ne s'y mêle pas.
inline constexpr std::string_view scriptPath = "printf '<<PATH>>%s<<FIN>>' \"$PATH\"";

// Le texte entre le premier « <<PATH>> » et le « <<FIN>> » qui le suit, tel quel
// (espaces et sauts de ligne compris). Erreurs : « marqueurs absents », « vide entre
// les marqueurs ».
Resultat<std::string> extrairePath(std::string_view sortie);

// La liste de propriétés de l'agent : 14 lignes, avec le PATH du shell de connexion.
std::string plistAgent(std::string_view executable, std::string_view path,
                       std::string_view journal);

// La liste de propriétés de l'agent et son journal, pour HOME (service/launchd.h).
std::string cheminPlistAgent(std::string_view home);
std::string cheminJournalAgent(std::string_view home);

}  // namespace tavexo

#endif
