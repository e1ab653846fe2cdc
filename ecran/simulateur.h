// Le côté TCP du simulateur d'écran : accueille les agents qui présentent le bon jeton
// et refuse les autres, leur envoie des battements, verse leurs messages dans le modèle
// et leur envoie des appuis.
//
// Plusieurs Mac partagent un écran : un agent par nom de machine, kAgentsMax au plus.
// Un nouveau « bonjour » sous un nom déjà connecté remplace l'ancienne connexion (le
// Mac s'est reconnecté avant que l'écran ne voie l'ancienne mourir) : celle-ci est
// fermée, et ce qu'elle dirait encore est ignoré par le modèle.
//
// `accepter` sert chaque connexion dans un fil à elle, qui finit avec la connexion ;
// `servir` sert une connexion dans le fil appelant. `appuyer` peut être appelée
// depuis n'importe quel fil (clavier, scénario, page web).
#ifndef TAVEXO_ECRAN_SIMULATEUR_H
#define TAVEXO_ECRAN_SIMULATEUR_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "ecran/modele.h"
#include "systeme/connexion.h"

namespace tavexo {

// Le jeton quand --jeton n'est pas donné : connu de tous, il ne protège rien.
constexpr std::string_view kJetonParDefaut = "secret";

struct OptionsEcran {
  std::string jeton = std::string(kJetonParDefaut);
  int battement = 15;  // secondes entre deux battements
  int silence = 45;    // secondes sans rien lire avant d'abandonner la connexion
};

class Simulateur {
 public:
  // Agents accueillis à la fois ; au-delà, un nouveau nom est refusé (« refus »).
  static constexpr std::size_t kAgentsMax = Modele::kMachinesMax;
  // Connexions servies à la fois, celles qui n'ont pas encore dit bonjour comprises
  // (chacune tient un fil, 45 s au plus sans bonjour) ; au-delà, refus aussitôt.
  static constexpr std::size_t kConnexionsMax = 2 * kAgentsMax;

  // `dire` écrit une ligne pour la personne qui regarde (sortie standard).
  Simulateur(OptionsEcran options, Modele& modele, std::function<void(const std::string&)> dire);
  Simulateur(const Simulateur&) = delete;
  Simulateur& operator=(const Simulateur&) = delete;
  // Ferme les connexions servies par `accepter` et attend leurs fils.
  ~Simulateur();

  // Sert une connexion jusqu'à sa fin, dans le fil appelant.
  void servir(const std::shared_ptr<Connexion>& c);
  // Sert une connexion dans un fil à elle ; refuse au-delà de kConnexionsMax. Rend
  // aussitôt. Les fils des connexions finies sont attendus ici, au passage.
  void accepter(std::shared_ptr<Connexion> c);

  // Appuie sur la touche `id` de l'agent de `machine` (vide : l'agent accueilli en
  // dernier encore connecté) avec le numéro suivant, unique entre les agents ; rend
  // ce numéro, ou 0 quand cet agent n'est pas là ou que l'écriture a échoué.
  std::uint64_t appuyer(const std::string& id);
  std::uint64_t appuyer(const std::string& machine, const std::string& id);

 private:
  // Un agent accueilli : sa connexion, et le verrou de ses écritures (battements,
  // appuis), propre à lui pour qu'un agent lent ne retienne pas les autres.
  struct Liaison {
    std::shared_ptr<Connexion> c;
    std::uint64_t ordre = 0;  // croît à chaque accueil : le plus grand est le dernier
    std::mutex ecriture;      // garde les écritures sur c, une ligne entière à la fois
  };
  struct Fil {
    std::shared_ptr<Connexion> c;
    std::shared_ptr<std::atomic<bool>> fini;  // vrai quand servir() a rendu
    std::thread fil;
  };

  Erreur envoyer(Liaison& l, const Message& m);
  Erreur envoyerSeul(Connexion& c, const Message& m);  // avant l'accueil : un seul écrivain

  const OptionsEcran options_;
  Modele& modele_;
  const std::function<void(const std::string&)> dire_;

  // Ordre des verrous : mu_, puis jamais un autre tant qu'il est tenu. Une
  // Liaison::ecriture est prise seule (mu_ relâché), le temps d'une ligne ; le verrou
  // du modèle n'est jamais pris sous mu_.
  std::mutex mu_;  // garde agents_, enAccueil_, ordre_, numero_, fils_ et arrete_
  std::map<std::string, std::shared_ptr<Liaison>> agents_;  // par nom de machine
  std::size_t enAccueil_ = 0;  // nouveaux noms admis dont le bienvenue part
  std::uint64_t ordre_ = 0;
  std::uint64_t numero_ = 0;
  std::list<Fil> fils_;  // les connexions servies par accepter
  bool arrete_ = false;  // le destructeur a commencé : plus de nouveaux fils
};

}  // namespace tavexo

#endif
