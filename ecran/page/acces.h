// Qui peut quoi sur la page : la table des routes et du crédit que chacune demande, et
// la décision pour une requête, en un seul endroit. Fonctions pures : le serveur leur
// donne ce que la requête apporte et ce qu'il sait (jeton, session, appareils), et fait
// ce que dit le verdict (répondre, compter un jeton faux).
//
// Les crédits :
// - Aucun : la page et ses fichiers (rien de la machine), le lien d'appairage ;
// - Origine : un POST qui agit doit venir de la page elle-même : corps JSON (une page
//   d'un autre site ne peut l'envoyer sans permission préalable, jamais accordée) et
//   Origin, s'il est là, égal à l'hôte ;
// - Lecture : ce qui dit ce qui se passe sur le Mac (flux, icônes), et la vérification
//   du jeton. Quand le jeton est exigé : le cookie de session, un appareil appairé qui
//   joint sa preuve, pour les icônes le seul cookie d'un appareil reconnu (une <img> ne
//   joint rien), ou le jeton en en-tête (un faux est compté) ;
// - Appui : Origine, puis Lecture, puis plus qu'un cookie : le jeton en en-tête ou la
//   preuve d'un appareil (les cookies ne sont pas séparés par port : un autre service
//   de la machine les reçoit et pourrait les rejouer).
// Toute requête passe d'abord l'en-tête Host (hoteWebAccepte, voir serveur_web.h).
#ifndef TAVEXO_ECRAN_PAGE_ACCES_H
#define TAVEXO_ECRAN_PAGE_ACCES_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavexo {

enum class Credit { Aucun, Origine, Lecture, Appui };

struct RoutePage {
  std::string_view methode;  // « GET » (HEAD compris) ou « POST »
  std::string_view chemin;   // exact, ou préfixe quand il finit par « / »
  Credit credit;
};

// Vrai pour « / » et les fichiers de la page (ecran/page/fichiers/) : rien de la
// machine, servis sans jeton pour pouvoir le demander. Le manifeste et ses icônes
// aussi : le navigateur les charge sans cookie quand on pose la page sur l'écran
// d'accueil.
bool estFichierDeLaPage(std::string_view chemin);

// La route de `methode` et `chemin` ; nullptr quand la page n'en a pas (404).
const RoutePage* routePage(std::string_view methode, std::string_view chemin);

// Ce qu'une requête apporte.
struct DemandeAcces {
  std::string methode;  // « GET », « HEAD », « POST »…
  std::string chemin;
  bool hoteAccepte = false;      // Host nomme l'écran (hoteWebAccepte)
  std::string host;              // pour comparer Origin
  std::string typeContenu;       // Content-Type
  std::optional<std::string> origine;
  std::string session;           // la valeur du cookie de session, vide sans
  std::string appareil;          // l'identifiant du cookie d'appareil, vide sans
  std::optional<std::string> jeton;  // l'en-tête X-Tavexo-Jeton
  std::string preuve;            // la preuve d'appareil (en-tête, ou paramètre du flux)
};

// Ce que sait le serveur.
struct ContexteAcces {
  bool jetonRequis = false;  // au-delà de la boucle locale, ou --web-jeton
  std::function<bool(const std::string&)> memeJeton;    // le jeton de l'écran ?
  std::function<bool(const std::string&)> memeSession;  // le cookie de session posé ?
  std::function<bool(const std::string&)> appareilReconnu;
  std::function<bool(const std::string& id, const std::string& preuve)> appareilProuve;
  bool essaisEpuises = false;  // l'adresse a épuisé ses jetons faux de la fenêtre
};

enum class VerdictAcces {
  Accepte,
  HoteRefuse,      // 403, la page qui nomme le nom refusé
  CorpsPasJson,    // 415
  OrigineRefusee,  // 403
  JetonRefuse,     // 403
  TropDEssais,     // 429
  Introuvable,     // 404
};

struct DecisionAcces {
  VerdictAcces verdict = VerdictAcces::Accepte;
  bool jetonFaux = false;  // un jeton faux présenté : à compter pour l'adresse
};

DecisionAcces deciderAcces(const DemandeAcces& d, const ContexteAcces& c);

}  // namespace tavexo

#endif
