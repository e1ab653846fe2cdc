// ecran.json : les réglages de tavexo-ecran, à côté du config.json de l'agent.
//
// Le fichier est écrit à la main et lu une fois, au démarrage, avant toute écoute : il
// garde le jeton hors de la ligne de commande (visible de tous par ps) et hors d'une
// liste de propriétés de launchd. Il suit les règles de config.json : droits 0600, un
// fichier ordinaire d'au plus 1 Mio, décodage strict (faute située par ligne et
// colonne, clé inconnue nommée). Les options de la ligne de commande l'emportent sur
// lui. Ce module n'a pas d'état : ses fonctions s'appellent de n'importe quel fil.
#ifndef TAVEXO_ECRAN_REGLAGES_H
#define TAVEXO_ECRAN_REGLAGES_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commun/erreur.h"

namespace tavexo {

struct ReglagesEcran {
  bool present = false;                          // le fichier existait
  std::optional<std::string> port;               // « [HÔTE:]PORT », comme --port
  std::optional<std::string> web;                // « [HÔTE:]PORT », comme --web
  std::optional<std::string> jeton;
  std::optional<std::vector<std::string>> noms;  // comme les --web-nom
};

// Le chemin de ecran.json : le dossier du config.json de l'agent, puis « ecran.json »
// (`home`/Library/Application Support/tavexo/ecran.json).
std::string cheminReglagesEcran(std::string_view home);

// Lit ecran.json. Absent : des réglages vides (present = false), sans erreur. Mode
// ouvert au groupe ou aux autres : refusé avec le même message que config.json (au nom
// de ecran.json, ErrDroits enveloppée). Décodage strict : « ecran.json illisible : ligne
// L, colonne C : … », clé inconnue refusée en la nommant. Les valeurs ne sont pas
// vérifiées ici (adresse, jeton) : elles le sont comme les options qu'elles remplacent.
Resultat<ReglagesEcran> lireReglagesEcran(const std::string& chemin);

}  // namespace tavexo

#endif
