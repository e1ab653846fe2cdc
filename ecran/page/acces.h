// Qui peut quoi sur la page : la table des routes et du crédit que chacune demande, et
// la décision pour une requête, en un seul endroit. Fonctions pures : le serveur leur
// donne ce que la requête apporte et ce qu'il sait (appareils, signature), et fait ce
// que dit le verdict.
//
// Quand un crédit est exigé (toute demande venue d'une autre machine, ou --web-jeton),
// il n'y en a qu'un : une demande signée par la clé d'un appareil appairé, ou d'une
// session ouverte par le jeton sur la boucle locale (voir signature.h). Aucun cookie,
// aucun en-tête, aucun paramètre que la demande porte en clair ne suffit : tout cela,
// un témoin du Wi-Fi le capte.
//
// Les crédits :
// - Aucun : la page et ses fichiers (rien de la machine), le lien d'appairage, les
//   défis (ils ne coûtent rien à donner) ;
// - Origine : un POST qui agit doit venir de la page elle-même : corps JSON (une page
//   d'un autre site ne peut l'envoyer sans permission préalable, jamais accordée) et
//   Origin, s'il est là, égal à l'hôte ;
// - Icone : une demande signée, ou le cookie d'un appareil appairé (une <img> ne signe
//   pas ; une icône ne dit rien que la grille, en clair sur le réseau, ne montre déjà) ;
// - Signee : une demande signée (le flux) ;
// - Appui : Origine, puis Signee.
// Toute requête passe d'abord l'en-tête Host (hoteWebAccepte, voir serveur_web.h).
#ifndef TAVEXO_ECRAN_PAGE_ACCES_H
#define TAVEXO_ECRAN_PAGE_ACCES_H

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavexo {

enum class Credit { Aucun, Origine, Icone, Signee, Appui };

struct RoutePage {
  std::string_view methode;  // « GET » (HEAD compris) ou « POST »
  std::string_view chemin;   // exact, ou préfixe quand il finit par « / »
  Credit credit;
};

// Vrai pour « / » et les fichiers de la page (ecran/page/fichiers/) : rien de la
// machine, servis sans crédit pour pouvoir en demander un. Le manifeste et ses icônes
// aussi : le navigateur les charge sans cookie quand on pose la page sur l'écran
// d'accueil.
bool estFichierDeLaPage(std::string_view chemin);

// La route de `methode` et `chemin` ; nullptr quand la page n'en a pas (404).
const RoutePage* routePage(std::string_view methode, std::string_view chemin);

// Ce que dit la vérification d'une signature (voir ContexteAcces::signature).
enum class Signature {
  Absente,          // ni appareil, ni défi, ni signature
  Valide,           // et le défi est désormais servi
  AppareilInconnu,  // l'identifiant n'est (plus) celui d'aucun appareil ni session
  Refusee,          // signature fausse, défi illisible, expiré ou déjà servi
};

// Ce qu'une requête apporte.
struct DemandeAcces {
  std::string methode;  // « GET », « HEAD », « POST »…
  std::string chemin;
  bool hoteAccepte = false;  // Host nomme l'écran (hoteWebAccepte)
  std::string host;          // pour comparer Origin
  std::string typeContenu;   // Content-Type
  std::optional<std::string> origine;
  std::string appareil;  // l'identifiant du cookie d'appareil, vide sans
};

// Ce que sait le serveur.
struct ContexteAcces {
  // Faux seulement pour une demande de la boucle locale sans --web-jeton.
  bool creditRequis = false;
  std::function<bool(const std::string&)> appareilReconnu;
  // Vérifie la signature de la demande (et consomme son défi) ; appelée au plus une
  // fois, et seulement quand la route en demande une.
  std::function<Signature()> signature;
};

enum class VerdictAcces {
  Accepte,
  HoteRefuse,        // 403, la page qui nomme le nom refusé
  CorpsPasJson,      // 415
  OrigineRefusee,    // 403
  AppairageRequis,   // 403 : rien de signé
  AppareilInconnu,   // 403 : la page peut oublier sa clé, elle ne sert plus
  SignatureRefusee,  // 403 : défi à redemander
  Introuvable,       // 404
};

VerdictAcces deciderAcces(const DemandeAcces& d, const ContexteAcces& c);

}  // namespace tavexo

#endif
