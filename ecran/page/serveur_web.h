// Le côté web de l'écran : une page qui montre les touches comme une vraie
// grille, tenue à jour par un flux d'événements (Server-Sent Events), et qui renvoie
// les appuis par POST.
//
// Routes :
// - GET /, /ecran.css, /ecran.js, /favicon.svg : la page, compilée dans le programme ;
//   rien de la machine n'y figure, elle est servie sans crédit pour pouvoir en demander un ;
// - GET /evenements : le flux ; « vue » porte l'instantané du modèle en JSON à
//   l'ouverture et après chaque nouvelle liste de touches (ou accueil, ou changement
//   de machine principale), « delta » ce qui a changé d'une version à l'autre (états
//   de touches, départs, bandeaux ; voir vue.h), « compte_rendu » chaque compte
//   rendu reçu de l'agent ; chaque événement est écrit une fois et partagé par tous
//   les flux. Une page qui voit un delta partir d'après sa version rouvre le flux ;
//   au-delà de kFluxMax flux ouverts, refus 503 ;
// - GET /icone/ID[?machine=NOM] : le PNG de la touche ID (de la machine NOM, ou de la
//   principale) ;
// - POST /appui {"touche": ID, "machine": NOM} : appuie sur la touche de l'agent de
//   NOM (sans « machine » : le dernier accueilli) ; rend {"numero": N} ;
// - GET /defi : un défi neuf, à signer (signature.h), qui ne coûte rien à donner ;
// - POST /jeton {"jeton": J} : sur la machine même seulement, avec --web-jeton, ouvre
//   une session : {"appareil": ID, "cle": CLÉ}, que l'onglet garde et dont il signe ;
// - GET /appairer : la page, ouverte par le lien de `tavexo-ecran appairer` (le code
//   dans le fragment, que le navigateur n'envoie pas) ; POST /appairer {"code": ID}
//   échange l'identifiant d'un code contre un appareil : {"appareil": ID, "cle": CLÉ
//   CHIFFRÉE} (codes_appairage.h), et le cookie d'appareil des icônes.
//
// Qui peut quoi : acces.h. En bref, une demande venue d'une autre machine (ou toute
// demande, avec --web-jeton) n'ouvre le flux ni n'appuie que signée par la clé d'un
// appareil appairé ou d'une session ; aucun cookie, aucun en-tête ni paramètre en clair
// n'y suffit, le jeton des agents non plus. Une demande de la machine même, sans
// --web-jeton, n'a besoin de rien : le panneau d'un kiosque s'ouvre tel quel. Les flux
// d'un appareil oublié sont fermés dans le dixième de seconde. Les essais de jeton faux
// sont bornés par adresse (essaisMax par fenetreEssais, puis 429), et dits au journal
// une fois par minute et par adresse. Au-delà de la boucle locale, l'en-tête Host doit
// nommer l'adresse d'écoute (toute adresse numérique quand elle est 0.0.0.0 ou ::) ou
// l'un des noms donnés (Reglages::noms) : un site qui ferait pointer son nom sur la
// machine (DNS rebinding) est refusé, par une petite page qui nomme le nom refusé et
// dit comment l'accepter ; le journal le dit une fois par minute et par nom.
// Dans tous les cas, un appui doit venir de la page elle-même : corps JSON (une page
// d'un autre site ne peut l'envoyer sans permission préalable, jamais accordée) et
// Origin, s'il est présent, égal à l'hôte ; sur la boucle locale, l'en-tête Host doit
// nommer la boucle locale (une page d'un autre site qui ferait pointer son nom sur
// 127.0.0.1 est refusée) ou l'un des noms donnés.
// Aucune réponse ne se laisse afficher dans un cadre d'un autre site
// (X-Frame-Options, Content-Security-Policy frame-ancestors 'none') : sous un cadre
// invisible, les clics d'un visiteur deviendraient des appuis ; la page n'exécute que
// ses propres fichiers (politique stricte, aucun script en ligne).
#ifndef TAVEXO_ECRAN_PAGE_SERVEUR_WEB_H
#define TAVEXO_ECRAN_PAGE_SERVEUR_WEB_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commun/erreur.h"
#include "ecran/modele.h"

namespace tavexo {

class Appairage;

struct AdresseWeb {
  std::string hote;        // numérique : « 127.0.0.1 », « 0.0.0.0 », « ::1 »
  std::uint16_t port = 0;  // 0 : un port libre choisi par le système
  bool boucleLocale = true;
};

// Vrai pour une adresse numérique de la boucle locale (127.0.0.0/8, ::1).
bool estBoucleLocale(const std::string& hote);

// « PORT », « HÔTE:PORT » ou « [IPv6]:PORT ». Sans hôte : 127.0.0.1 ; « localhost »
// vaut 127.0.0.1. L'hôte doit être numérique.
Resultat<AdresseWeb> lireAdresseWeb(std::string_view texte);
// La même règle pour toute adresse d'écoute (celle des agents, --port, comme celle de
// la page) ; `quoi` commence le message d'erreur (« adresse web », « port des agents »).
Resultat<AdresseWeb> lireAdresseEcoute(std::string_view texte, std::string_view quoi);

// Au moins ce nombre de caractères pour un jeton qui ouvre la page au réseau.
constexpr std::size_t kJetonWebMin = 12;

// Une erreur, en français, quand `jeton` ne suffit pas à protéger une page servie à
// `adresse` : au-delà de la boucle locale, ni le jeton par défaut ni un jeton de moins
// de kJetonWebMin caractères (points de code). Sur la boucle locale, tout jeton va.
Erreur verifierJetonWeb(const AdresseWeb& adresse, std::string_view jeton);
// La même règle pour le port des agents ouvert au réseau : un agent accueilli reçoit
// les appuis de la page, et la page montre ses touches.
Erreur verifierJetonPort(const AdresseWeb& adresse, std::string_view jeton);

// Vrai quand l'en-tête Host `host` (port compris ou non) nomme le serveur qui écoute à
// `adresse` : sur la boucle locale, une adresse de la boucle ou localhost ; au-delà,
// l'adresse d'écoute elle-même (n'importe quelle adresse numérique, ou localhost,
// quand c'est 0.0.0.0 ou ::) ; partout, l'un des `noms`, sans la casse. Une page d'un
// autre site qui ferait pointer son propre nom sur cette machine porte ce nom dans
// Host : elle est refusée.
bool hoteWebAccepte(const AdresseWeb& adresse, const std::vector<std::string>& noms,
                    std::string_view host);

// Le serveur de la page : evhttp de libevent, dans le fil d'une boucle d'événements à
// lui (ecran/reseau/boucle.h) ; aucune connexion ne tient de fil. Ce qu'une connexion
// peut coûter avant d'avoir rien prouvé est borné : en-têtes de 16 Kio et corps de
// 4 Kio au plus (413 aussitôt, quelle que soit la façon dont il s'annonce), la requête
// entière dans requeteMax, attentesParAdresse connexions en attente de leur requête par
// adresse et attentesMax en tout (la plus ancienne part), 32 Kio lus d'avance.
// Construit et détruit dans un même fil ; les rappels (appuyer, journal, horloge) sont
// appelés dans le fil de la boucle.
class ServeurWeb {
 public:
  // Flux ouverts au plus : au-delà, les suivants sont refusés (503).
  static constexpr int kFluxMax = 8;

  struct Reglages {
    // Le jeton de l'écran : il n'ouvre la page que depuis la machine même, et avec
    // jetonToujours (--web-jeton) ; d'ailleurs, seul un appairage l'ouvre (acces.h).
    std::string jeton;
    // Un crédit exigé aussi sur la boucle locale, du flux et des icônes comme des
    // appuis : sur un Mac partagé, les autres comptes de la machine atteignent 127.0.0.1.
    bool jetonToujours = false;
    // Noms d'hôte acceptés dans l'en-tête Host en plus de l'adresse d'écoute (ou de
    // la boucle locale) : « ecran.local », « mac-de-lea.local ». Comparés sans la
    // casse, port ôté.
    std::vector<std::string> noms;
    // Un commentaire part sur chaque flux resté muet ce temps : une page disparue est
    // ainsi oubliée, et les relais ne coupent pas un flux calme.
    std::chrono::milliseconds battement{15000};
    // Une requête entière, en-têtes et corps, arrive dans ce temps à compter de son
    // premier octet (de la connexion, pour la première) ; sinon la connexion est
    // fermée : un client qui envoie un octet toutes les trois secondes perd sa place
    // d'attente au bout de ce temps, quoi qu'il envoie.
    std::chrono::milliseconds requeteMax{10000};
    // Une connexion gardée ouverte entre deux requêtes (keep-alive) attend la suivante
    // ce temps au plus.
    std::chrono::milliseconds reposMax{2000};
    // Une écriture (un flux d'événements surtout) dont le pair ne prend plus rien ce
    // temps est abandonnée, et sa place rendue : un onglet endormi, une page qui ne
    // lit pas.
    std::chrono::milliseconds sansProgresMax{30000};
    // Connexions dont la requête n'est pas encore arrivée en entier (ou qui attendent
    // la suivante), au plus : au-delà, la plus ancienne est fermée. Et de même par
    // adresse : une adresse ne prend pas la place des autres.
    std::size_t attentesMax = 32;
    std::size_t attentesParAdresse = 8;
    // Les lignes du journal du serveur (erreurs d'accept, descripteurs épuisés, jeton
    // faux) ; appelée dans le fil du serveur. Par défaut, la sortie d'erreur.
    std::function<void(const std::string&)> journal;
    // Les connexions fermées par une borne (place, requête trop lente, flux qui ne lit
    // plus) : `sorte` les regroupe, `pluriel` nomme celles qui sont tues, comme pour le
    // port des agents ; le programme y branche son Limiteur. Vide : journal.
    std::function<void(const std::string& sorte, const std::string& ligne,
                       const std::string& pluriel)>
        direRepetee;
    // Essais de jeton faux admis par adresse et par fenêtre ; au-delà, 429 jusqu'à la
    // fin de la fenêtre.
    int essaisMax = 5;
    std::chrono::seconds fenetreEssais{60};
    // Les appareils appairés et les codes d'appairage ; nul : pas d'appairage (POST
    // /appairer refusé). Non possédé : doit vivre plus longtemps que le serveur.
    Appairage* appairage = nullptr;
    // Vrai pour un pair de la machine même (adresse de boucle) : il n'a besoin de
    // rien sans --web-jeton, et lui seul peut entrer le jeton. Vide : l'adresse le dit.
    // Les essais le remplacent pour jouer une tablette d'ailleurs sans quitter la
    // machine.
    std::function<bool(const std::string& pair)> pairLocal;
    // L'horloge des fenêtres d'essais et des âges de la vue ; les essais la remplacent.
    std::function<std::chrono::steady_clock::time_point()> horloge;
  };

  // Écoute sur `adresse` et sert dans un fil à lui. `appuyer(machine, id)` envoie un
  // appui à l'agent de la machine (vide : le dernier accueilli) et rend son numéro, 0
  // quand il n'a pas pu partir ; elle est appelée dans le fil du serveur et ne doit pas
  // bloquer.
  static Resultat<std::unique_ptr<ServeurWeb>> demarrer(
      const AdresseWeb& adresse, Modele& modele,
      std::function<std::uint64_t(const std::string&, const std::string&)> appuyer,
      Reglages reglages);

  ServeurWeb(const ServeurWeb&) = delete;
  ServeurWeb& operator=(const ServeurWeb&) = delete;
  // Arrête le serveur, ferme les flux ouverts et attend son fil.
  ~ServeurWeb();

  // Le port d'écoute réel.
  std::uint16_t port() const;

  struct Impl;

 private:
  explicit ServeurWeb(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavexo

#endif
