// Le port des agents : accueille les agents qui présentent le bon jeton, un par nom de
// machine, refuse les autres en disant pourquoi, leur envoie des battements, verse leurs
// messages dans le modèle et leur envoie les appuis.
//
// Tout se passe dans le fil d'une boucle d'événements à lui (ecran/reseau/boucle.h) :
// aucune connexion ne tient de fil. Ce qu'un inconnu peut coûter avant son bonjour est
// borné : une première ligne de kPremiereLigneMax octets au plus, delaiBonjour pour la
// dire, kMuettesParAdresse connexions muettes par adresse et kConnexionsMax en tout
// (au-delà, la plus ancienne muette part). Un agent accueilli a droit aux lignes du
// protocole (LigneMax). Un bon jeton est toujours accueilli ; les mauvais sont comptés
// par adresse (LimiteRefus) : une ligne par minute et par adresse, et au-delà de
// kRefusMax en une minute, chaque refus attend attenteRefus avant de partir.
//
// `appuyer` est sûre entre fils (clavier, scénario, page) ; le reste ne s'appelle que
// du fil qui a créé le serveur. Le destructeur ferme tout et attend la boucle.
#ifndef TAVEXO_ECRAN_AGENTS_SERVEUR_AGENTS_H
#define TAVEXO_ECRAN_AGENTS_SERVEUR_AGENTS_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "commun/erreur.h"
#include "ecran/modele.h"

namespace tavexo {

// Le jeton quand --jeton n'est pas donné : connu de tous, il ne protège rien.
constexpr std::string_view kJetonParDefaut = "secret";

struct OptionsEcran {
  std::string jeton = std::string(kJetonParDefaut);
  int battement = 15;  // secondes entre deux battements
  int silence = 45;    // secondes sans rien lire avant d'abandonner la connexion
  // Temps laissé à une connexion nouvelle pour dire bonjour ; au-delà, fermée.
  std::chrono::milliseconds delaiBonjour{10000};
  // Ce qu'attend, avant de partir, un refus de jeton d'une adresse qui en a déjà eu
  // kRefusMax dans la minute : essayer des jetons à la chaîne devient lent, et le bon
  // jeton, lui, n'attend jamais.
  std::chrono::milliseconds attenteRefus{2000};
  // L'heure des refus de jeton et de la dernière ligne de chaque agent (horloge
  // monotone) ; vide : steady_clock::now. Les essais la remplacent pour faire passer la
  // minute sans l'attendre.
  std::function<std::chrono::steady_clock::time_point()> horloge;
  // Un Mac parti depuis ce temps, sans être revenu, est oublié : la page cesse de le
  // montrer. Assez pour une veille courte, un redémarrage ou un changement de réseau ;
  // l'oubli se fait au plus un quart de ce temps plus tard.
  std::chrono::milliseconds oubliParti{std::chrono::minutes(10)};
  // Les lignes qui se répètent sous une attaque (connexions muettes ou de trop, noms
  // refusés…) : `sorte` les regroupe, `pluriel` nomme celles qui sont tues. Vide :
  // dites comme les autres. Le programme y branche un Limiteur (commun/limiteur.h).
  // Appelée dans le fil de la boucle.
  std::function<void(const std::string& sorte, const std::string& ligne,
                     const std::string& pluriel)>
      direRepetee;
};

class ServeurAgents {
 public:
  // Agents accueillis à la fois ; au-delà, un nouveau nom est refusé (« refus »).
  static constexpr std::size_t kAgentsMax = Modele::kMachinesMax;
  // Un bonjour sous un nom connecté, d'une autre instance que celle de la connexion en
  // place, est refusé tant que celle-ci a parlé depuis moins que ceci : deux agents sous
  // un même nom (deux comptes d'un Mac) se remplaceraient sinon sans fin.
  static constexpr std::chrono::seconds kEntenduRecemment{20};
  // Connexions ouvertes à la fois, accueillies ou non ; au-delà, la plus ancienne de
  // celles qui n'ont pas encore dit bonjour est fermée pour faire place ; s'il n'y en a
  // pas, la nouvelle est refusée aussitôt.
  static constexpr std::size_t kConnexionsMax = 2 * kAgentsMax;
  // Connexions pas encore accueillies d'une même adresse ; au-delà, la plus ancienne
  // d'entre elles part : une adresse ne peut pas prendre la place des autres.
  static constexpr std::size_t kMuettesParAdresse = 4;
  // Octets de la première ligne (le bonjour), fin de ligne comprise.
  static constexpr std::size_t kPremiereLigneMax = 4096;
  // Au plus ce nombre de caractères pour un texte d'agent (erreur, détail, issue)
  // versé dans le modèle ; au-delà, coupé et terminé par « … ».
  static constexpr std::size_t kTexteMax = 500;

  // Écoute sur `hote` (numérique) et `port` (0 : un port libre). `dire` écrit une ligne
  // pour la personne qui regarde, dans le fil de la boucle.
  static Resultat<std::unique_ptr<ServeurAgents>> demarrer(
      const std::string& hote, std::uint16_t port, OptionsEcran options, Modele& modele,
      std::function<void(const std::string&)> dire);

  ServeurAgents(const ServeurAgents&) = delete;
  ServeurAgents& operator=(const ServeurAgents&) = delete;
  ~ServeurAgents();

  std::uint16_t port() const;

  // Appuie sur la touche `id` de l'agent de `machine` (vide : l'agent accueilli en
  // dernier encore connecté) avec le numéro suivant, unique entre les agents ; rend ce
  // numéro, ou 0 quand cet agent n'est pas là. L'appui part dans l'ordre des appels ;
  // une écriture qui échoue ensuite ferme la connexion de l'agent.
  std::uint64_t appuyer(const std::string& id);
  std::uint64_t appuyer(const std::string& machine, const std::string& id);

  // Connexions ouvertes (accueillies ou non) ; pour les essais et le bilan.
  std::size_t connexions() const;

  struct Impl;

 private:
  explicit ServeurAgents(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavexo

#endif
