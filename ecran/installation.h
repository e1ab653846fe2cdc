// `tavexo-ecran installer` : faire démarrer l'écran avec la session de l'utilisateur.
// Sur le Mac, un agent de launchd, dans le même paquet que l'agent tavexo ; sous Linux
// (un Raspberry Pi qui sert d'écran), une unité systemd de l'utilisateur.
//
// Le jeton n'est jamais écrit dans la liste de propriétés ni dans l'unité, que
// d'autres comptes peuvent lire : l'écran le lit dans ecran.json (0600). Sans jeton
// là, l'installation est refusée.
#ifndef TAVEXO_ECRAN_INSTALLATION_H
#define TAVEXO_ECRAN_INSTALLATION_H

#include <string>
#include <string_view>

#include "commun/erreur.h"
#include "service/launchd.h"
#include "service/programme.h"

namespace tavexo {

// Qui démarre l'écran : launchd sur le Mac, systemd sous Linux.
enum class Lanceur { launchd, systemd };

// Le lanceur de cette machine, ou celui que nomme la variable d'environnement
// TAVEXO_LANCEUR (« launchd » ou « systemd ») : les essais sous Linux y prennent aussi le
// chemin du Mac, avec un launchctl remplaçant. Une autre valeur est une erreur.
// `choisi` reçoit vrai quand la variable a décidé.
Resultat<Lanceur> lanceurEnVigueur(bool& choisi);

// L'étiquette du travail de l'écran pour launchd. Il vit dans le même paquet que
// l'agent, qu'il nomme (kIdentifiantPaquet).
inline constexpr std::string_view etiquetteEcran = "fr.tavexo.ecran";

// La liste de propriétés de l'écran : son étiquette, le paquet de l'agent, pas de PATH
// (l'écran ne lance aucun outil).
std::string plistEcran(std::string_view executable, std::string_view journal);

// Le fichier de la liste de propriétés de l'écran, son journal, et le nom de son unité
// systemd.
std::string cheminPlistEcran(const std::string& home);
std::string cheminJournalEcran(const std::string& home);
inline constexpr const char* kUniteEcran = "tavexo-ecran.service";

// L'unité systemd de l'écran (uniteSystemd, service/systemd.h).
Resultat<std::string> uniteEcran(std::string_view executable);

// Installe l'écran avec `lanceur` : vérifie ecran.json (présent, 0600, un jeton, et un
// jeton assez fort pour les adresses qu'il ouvre au réseau), inscrit le programme (son
// chemin absolu, liens résolus, sans argument), et écrit sur la sortie standard
// « installé : FICHIER — journal : JOURNAL ». Rend l'erreur qui a arrêté
// l'installation, ou aucune ; `avertir` reçoit ce qui ne l'arrête pas. Lit HOME (et
// XDG_CONFIG_HOME pour systemd) ; un seul appel à la fois.
Erreur installerEcran(const Demarrage& d, Lanceur lanceur, const RelancesChargement& relances = {},
                      const Avertir& avertir = {});

// `tavexo-ecran installer` en entier, pour main : annonce les outils remplacés et le
// lanceur choisi, installe, écrit l'erreur sur la sortie d'erreur. Rend le statut de
// sortie : 0 installé, 1 sinon.
int commandeInstaller(const Demarrage& d);

}  // namespace tavexo

#endif
