// L'appairage d'une tablette, de bout en bout côté écran : l'écran en marche donne des
// codes par son canal local (`tavexo-ecran appairer`), la page les échange contre un
// appareil (identifiant et preuve), et `tavexo-ecran appairer --oublier` les oublie tous.
//
// Fils : les fonctions de Appairage s'appellent de n'importe quel fil (celles des
// codes et des appareils ont chacune leur verrou, jamais tenus ensemble).
#ifndef TAVEXO_ECRAN_APPAIRAGE_APPAIRAGE_H
#define TAVEXO_ECRAN_APPAIRAGE_APPAIRAGE_H

#include <cstdio>
#include <functional>
#include <memory>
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
  // Lit les appareils de `cheminAppareils` (Appareils::ouvrir).
  static Resultat<std::unique_ptr<Appairage>> ouvrir(
      std::string cheminAppareils,
      CodesAppairage::Horloge horloge = &std::chrono::steady_clock::now);

  std::string nouveauCode() { return codes_.nouveau(); }

  // Échange `code` contre un appareil neuf. Refusé : l'erreur enveloppe ErrCodeRefuse,
  // son message dit pourquoi et quoi faire.
  Resultat<Appareils::Appareil> echanger(std::string_view code);

  Appareils& appareils() { return *appareils_; }

  // La réponse du canal à `demande` (une ligne JSON) :
  // - « code » : {"code": CODE, "adresses": [URL…]}, les adresses de `adresses()` ;
  // - « oublier » : {"oublies": N} après avoir oublié tous les appareils ;
  // - autre chose, ou un échec : {"erreur": "…"}.
  std::string repondreCanal(const std::string& demande,
                            const std::function<std::vector<std::string>()>& adresses);

 private:
  Appairage(std::unique_ptr<Appareils> a, CodesAppairage::Horloge h)
      : codes_(std::move(h)), appareils_(std::move(a)) {}
  CodesAppairage codes_;
  std::unique_ptr<Appareils> appareils_;
};

// `tavexo-ecran appairer [--oublier]` : demande un code à l'écran en marche et écrit
// sur `sortie` un lien d'appairage par adresse, puis le code QR du premier (`couleurs` :
// noir sur blanc forcé, pour un terminal) ; avec --oublier, fait oublier tous les
// appareils (au fichier même quand aucun écran ne tourne). Rend le statut de sortie :
// 0, 1 (échec, dit sur `erreurs`), 2 (usage).
int commandeAppairer(const std::vector<std::string>& arguments, const std::string& home,
                     bool couleurs, std::FILE* sortie, std::FILE* erreurs);

}  // namespace tavexo

#endif
