// Le côté TCP du simulateur d'écran : accueille les agents qui présentent le bon jeton
// et refuse les autres, leur envoie des battements, verse leurs messages dans le modèle
// et leur envoie des appuis.
//
// Plusieurs Mac partagent un écran : un agent par nom de machine, kAgentsMax au plus.
// Le port peut être ouvert au réseau : une connexion qui ne dit pas bonjour dans
// delaiBonjour est fermée ; un nom de machine que l'agent lui-même refuserait
// (VerifierNom) reçoit un « refus » ; les textes d'un agent sont bornés avant le
// modèle ; les jetons refusés sont comptés par adresse (LimiteRefus) : une ligne par
// minute et par adresse, et l'adresse écartée une minute après 5 refus en une minute.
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
#include <chrono>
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
#include "ecran/refus.h"
#include "systeme/connexion.h"

namespace tavexo {

// Le jeton quand --jeton n'est pas donné : connu de tous, il ne protège rien.
constexpr std::string_view kJetonParDefaut = "secret";

struct OptionsEcran {
  std::string jeton = std::string(kJetonParDefaut);
  int battement = 15;  // secondes entre deux battements
  int silence = 45;    // secondes sans rien lire avant d'abandonner la connexion
  // Temps laissé à une connexion nouvelle pour dire bonjour ; au-delà, fermée.
  std::chrono::milliseconds delaiBonjour{10000};
  // L'heure des refus de jeton et de la dernière ligne de chaque agent (horloge
  // monotone) ; vide : steady_clock::now. Les essais la remplacent pour faire passer la
  // minute sans l'attendre.
  std::function<std::chrono::steady_clock::time_point()> horloge;
  // Essais seulement : appelé dans le fil de la session, hors de tout verrou, juste
  // après qu'un agent a pris sa place ; élargit à volonté la fenêtre entre deux
  // bonjours du même nom.
  std::function<void(const std::string& machine)> crochetAccueil;
};

class Simulateur {
 public:
  // Agents accueillis à la fois ; au-delà, un nouveau nom est refusé (« refus »).
  static constexpr std::size_t kAgentsMax = Modele::kMachinesMax;
  // Un bonjour sous un nom connecté, d'une autre instance que celle de la connexion en
  // place, est refusé tant que celle-ci a parlé depuis moins que ceci : deux agents sous
  // un même nom (deux comptes d'un Mac) se remplaceraient sinon sans fin. Au-delà, la
  // connexion en place est tenue pour morte et remplacée. Les battements de l'agent
  // (15 s) la tiennent en deçà.
  static constexpr std::chrono::seconds kEntenduRecemment{20};
  // Connexions servies à la fois, celles qui n'ont pas encore dit bonjour comprises
  // (chacune tient un fil, delaiBonjour au plus sans bonjour). Au-delà, la plus
  // ancienne de celles qui n'ont encore rien dit est fermée pour faire place : des
  // connexions muettes ne peuvent pas tenir dehors un Mac qui revient. S'il n'y en a
  // pas, la nouvelle est refusée aussitôt.
  static constexpr std::size_t kConnexionsMax = 2 * kAgentsMax;
  // Au plus ce nombre de caractères pour un texte d'agent (erreur, détail, issue)
  // versé dans le modèle ; au-delà, coupé et terminé par « … ».
  static constexpr std::size_t kTexteMax = 500;

  // `dire` écrit une ligne pour la personne qui regarde (sortie standard).
  Simulateur(OptionsEcran options, Modele& modele, std::function<void(const std::string&)> dire);
  Simulateur(const Simulateur&) = delete;
  Simulateur& operator=(const Simulateur&) = delete;
  // Ferme les connexions servies par `accepter` et attend leurs fils.
  ~Simulateur();

  // Sert une connexion jusqu'à sa fin, dans le fil appelant.
  void servir(const std::shared_ptr<Connexion>& c);
  // Sert une connexion dans un fil à elle ; au-delà de kConnexionsMax, voir plus haut.
  // Une connexion d'une adresse écartée est fermée aussitôt, sans ligne. Rend aussitôt.
  // Les fils des connexions finies sont attendus ici, au passage.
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
    std::string instance;     // celle du bonjour ; vide pour un agent qui n'en dit pas
    // La dernière ligne lue de l'agent (maintenant(), en tics de l'horloge monotone).
    std::atomic<std::int64_t> entendu{0};
    std::mutex ecriture;      // garde les écritures sur c, une ligne entière à la fois
  };
  struct Fil {
    std::shared_ptr<Connexion> c;
    std::shared_ptr<std::atomic<bool>> fini;  // vrai quand servir() a rendu
    std::shared_ptr<std::atomic<bool>> parle;  // vrai dès le premier message lu
    bool evincee = false;  // fermée pour faire place : ne compte plus dans la borne
    std::thread fil;
  };

  void servirConnexion(const std::shared_ptr<Connexion>& c, std::atomic<bool>& parle);
  std::chrono::steady_clock::time_point maintenant() const;
  // Note un jeton refusé venu de `adresse` et dit une ligne si la minute le permet.
  void noterRefus(const std::string& adresse, const std::string& machine);
  Erreur envoyer(Liaison& l, const Message& m);
  Erreur envoyerSeul(Connexion& c, const Message& m);  // avant l'accueil : un seul écrivain

  const OptionsEcran options_;
  Modele& modele_;
  const std::function<void(const std::string&)> dire_;

  // Ordre des verrous : mu_, puis celui du modèle, qui est une feuille (le modèle ne
  // rappelle rien sous son verrou). L'accueil d'un agent se fait dans le modèle sous
  // mu_, dans la même section que sa place dans agents_ : deux bonjours d'un même nom
  // y passent l'un après l'autre, et le modèle suit toujours la dernière connexion
  // publiée. Une Liaison::ecriture est prise seule (mu_ relâché), le temps d'une ligne.
  std::mutex mu_;  // garde agents_, enAccueil_, ordre_, numero_, fils_, arrete_ et refus_
  std::map<std::string, std::shared_ptr<Liaison>> agents_;  // par nom de machine
  std::size_t enAccueil_ = 0;  // nouveaux noms admis dont le bienvenue part
  std::uint64_t ordre_ = 0;
  std::uint64_t numero_ = 0;
  std::list<Fil> fils_;  // les connexions servies par accepter
  bool arrete_ = false;  // le destructeur a commencé : plus de nouveaux fils
  LimiteRefus refus_;
};

}  // namespace tavexo

#endif
