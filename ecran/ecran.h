// L'écran en marche : le modèle, le port des agents, la page et l'appairage, montés
// ensemble dans le bon ordre et arrêtés ensemble par le destructeur.
//
// `demarrer` écoute, dit ses lignes de démarrage (« à l'écoute sur… », « page web
// sur… ») et rend l'écran, ou l'erreur et le statut de sortie qu'elle vaut (1 : une
// écoute impossible ; 2 : un fichier à corriger). Tout tourne ensuite dans les boucles
// du port et de la page ; `appuyer` et `modele` sont sûres entre fils. Sert au
// programme comme aux essais, dans le processus.
#ifndef TAVEXO_ECRAN_ECRAN_H
#define TAVEXO_ECRAN_ECRAN_H

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commun/erreur.h"
#include "ecran/agents/serveur_agents.h"
#include "ecran/modele.h"
#include "ecran/page/serveur_web.h"

namespace tavexo {

class Appairage;
class ServeurCanal;

class Ecran {
 public:
  struct Reglages {
    AdresseWeb agents;              // où attendre les agents
    OptionsEcran options;           // le jeton, et les réglages fins du port
    std::optional<AdresseWeb> web;  // absente : pas de page
    bool webJeton = false;          // la page demande le jeton même sur la boucle locale
    std::vector<std::string> webNoms;
    // Le dossier de l'utilisateur : appareils appairés et canal de `appairer` ; vide :
    // pas d'appairage.
    std::string home;
    // Les lignes pour qui regarde ; appelée depuis n'importe quel fil.
    std::function<void(const std::string&)> dire;
  };

  struct Demarrage;
  static Demarrage demarrer(Reglages reglages);

  Ecran(const Ecran&) = delete;
  Ecran& operator=(const Ecran&) = delete;
  ~Ecran();

  Modele& modele() { return modele_; }
  std::uint16_t portAgents() const;
  std::uint16_t portPage() const;  // 0 sans page
  // Voir ServeurAgents::appuyer.
  std::uint64_t appuyer(const std::string& machine, const std::string& id);

 private:
  Ecran() = default;

  // Dans l'ordre de la construction ; détruits à rebours : le canal et la page avant
  // l'appairage qu'ils lisent, le port avant le modèle.
  Modele modele_;
  std::unique_ptr<ServeurAgents> agents_;
  std::unique_ptr<Appairage> appairage_;
  std::unique_ptr<ServeurWeb> page_;
  std::unique_ptr<ServeurCanal> canal_;
};

struct Ecran::Demarrage {
  std::unique_ptr<Ecran> ecran;
  Erreur erreur;
  int statut = 0;  // de sortie, quand `erreur`
};

}  // namespace tavexo

#endif
