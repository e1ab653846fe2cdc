// L'appairage d'une tablette, de bout en bout côté écran : l'écran en marche donne des
// codes par son canal local (`tavexo-ecran appairer`), la page en échange un contre un
// appareil (identifiant et clé chiffrée), et `tavexo-ecran appairer --oublier` les
// oublie, tous ou un seul.
//
// Fils : les fonctions de Appairage s'appellent de n'importe quel fil (celles des
// codes et des appareils ont chacune leur verrou, jamais tenus ensemble).
#ifndef TAVEXO_ECRAN_APPAIRAGE_APPAIRAGE_H
#define TAVEXO_ECRAN_APPAIRAGE_APPAIRAGE_H

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commun/erreur.h"
#include "ecran/appairage/appareils.h"
#include "ecran/appairage/codes_appairage.h"

namespace tavexo {

// La socket du canal : à côté de ecran.json (`home`/Library/Application
// Support/tavexo/ecran.sock).
std::string cheminCanalAppairage(std::string_view home);

// « http://HÔTE:PORT/appairer#CODE » pour l'adresse de page `url` (« http://HÔTE:PORT/ »).
// Le code est dans le fragment : le navigateur ne l'envoie à personne, ni dans la
// demande de la page, ni dans un Referer.
std::string lienAppairage(const std::string& url, const std::string& code);

// L'erreur distinguée d'un code refusé (déjà servi, inconnu, expiré) : son message
// est celui que la page montre.
const Erreur& ErrCodeRefuse();

class Appairage {
 public:
  // Lit les appareils de `cheminAppareils` (Appareils::ouvrir, verrou de l'écran pris).
  static Resultat<std::unique_ptr<Appairage>> ouvrir(
      std::string cheminAppareils,
      CodesAppairage::Horloge horloge = &std::chrono::steady_clock::now);

  CodesAppairage::Paire nouveauxCodes() { return codes_.nouveaux(); }

  struct AppareilDonne {
    std::string identifiant;
    std::string nom;
    // La clé de l'appareil, chiffrée pour la page : en hexadécimal, ses 32 octets
    // mêlés (ou exclusif) à HMAC(cleDeCode(code), « tavexo-appairage-chiffre\n » +
    // identifiant). Seul qui connaît le code la retrouve.
    std::string cleChiffree;
  };
  // Échange le code d'identifiant `identifiantCode` contre un appareil neuf nommé
  // d'après `nom` (Appareils::ajouter, dont `oublie`). Refusé : l'erreur enveloppe
  // ErrCodeRefuse, son message dit pourquoi et quoi faire.
  Resultat<AppareilDonne> echanger(std::string_view identifiantCode, std::string_view nom,
                                   std::int64_t maintenant,
                                   std::optional<Appareils::Fiche>* oublie = nullptr);

  Appareils& appareils() { return *appareils_; }

  // La réponse du canal à `demande` (une ligne) :
  // - « code » : {"lien": CODE, "code": CODE À TAPER, "adresses": [URL…]}, les
  //   adresses de `adresses()` ;
  // - « liste » : {"appareils": [{"nom", "appaire", "utilise"}…]}, dates écrites par
  //   texteDate ;
  // - « oublier » : {"oublies": N} après avoir oublié tous les appareils ;
  // - « oublier DÉSIGNATION » : {"oublies": 1, "nom": NOM} (Appareils::oublierUn) ;
  // - autre chose, ou un échec : {"erreur": "…"}.
  std::string repondreCanal(const std::string& demande,
                            const std::function<std::vector<std::string>()>& adresses);

 private:
  Appairage(std::unique_ptr<Appareils> a, CodesAppairage::Horloge h)
      : codes_(std::move(h)), appareils_(std::move(a)) {}
  CodesAppairage codes_;
  std::unique_ptr<Appareils> appareils_;
};

// `tavexo-ecran appairer [--liste | --oublier [DÉSIGNATION]]` : demande des codes à
// l'écran en marche et écrit sur `sortie` un lien d'appairage par adresse, le code QR
// du premier (`couleurs` : noir sur blanc forcé, pour un terminal) et le code à taper ;
// --liste montre les appareils appairés ; --oublier les oublie tous, ou celui que
// désigne son nom ou sa date. L'oubli ne se dit réussi que quand l'écran en marche a
// oublié (ou qu'aucun écran ne tourne et que le fichier est récrit). Rend le statut de
// sortie : 0, 1 (échec, dit sur `erreurs`), 2 (usage).
int commandeAppairer(const std::vector<std::string>& arguments, const std::string& home,
                     bool couleurs, std::FILE* sortie, std::FILE* erreurs);

}  // namespace tavexo

#endif
