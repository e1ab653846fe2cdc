// Quand passer quelle sonde : les bornes qui gardent les sondes légères, sans fil ni
// verrou ni horloge à lui (l'appelant donne l'heure), pour qu'un essai en décide.
//
// Bornes : jamais deux passages d'une même touche à la fois ; au plus `enMemeTemps`
// passages en cours et `departs` départs par `fenetre` pour tout l'agent ; rien ne part
// hors d'une session accueillie. Après l'accueil, chaque sonde part dès que les bornes le
// permettent (les plus en retard d'abord), puis toutes les `toutes` secondes à ±10 %
// près : le hasard étale des sondes configurées ensemble au lieu de les faire partir en
// rafale à chaque période. Un passage encore en cours à son échéance suivante fait
// sauter celle-ci.
//
// Un seul fil à la fois (Sondes le garde sous son verrou).
#ifndef TAVEXO_AGENT_SONDE_CALENDRIER_H
#define TAVEXO_AGENT_SONDE_CALENDRIER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/config.h"
#include "agent/sonde.h"

namespace tavexo {

// Les bornes des sondes pour tout l'agent.
struct BornesSondes {
  int enMemeTemps = 2;
  int departs = 2;
  std::chrono::nanoseconds fenetre = std::chrono::seconds(1);
};

class Calendrier {
 public:
  using Horloge = std::chrono::steady_clock;
  using Reglages = BornesSondes;

  // Un passage qui part : la touche, la sonde et sa limite de temps.
  struct Depart {
    std::string id;
    std::vector<std::string> args;
    std::chrono::nanoseconds delai{};
    std::uint64_t version = 0;  // la sonde telle qu'elle était au départ
  };

  // Ce qu'un passage fini a changé.
  struct Bilan {
    bool affichage = false;  // valeur ou actif ont changé : l'état est à renvoyer
    bool raison = false;     // la raison d'échec a changé : une ligne au journal
  };

  // `alea` rend un nombre de [-1, 1] à chaque appel ; vide : le hasard de la bibliothèque.
  explicit Calendrier(Reglages r = {}, std::function<double()> alea = {});

  // Les sondes des `touches` (vérifiées : Toutes rempli). Une touche dont la sonde
  // (programme et arguments) n'a pas changé garde son résultat et son échéance ; une
  // sonde nouvelle ou changée part au plus tôt, sans résultat ; une touche qui perd sa
  // sonde perd son résultat.
  void configurer(const std::vector<ToucheConfig>& touches, Horloge::time_point maintenant);
  // Une session est accueillie : chaque sonde est due tout de suite (celles en cours
  // repasseront à leur fin).
  void accueillir(Horloge::time_point maintenant);
  // La session est finie : plus aucun départ, les passages en cours finissent.
  void quitter();
  // La commande de la touche vient de finir : sa sonde repasse au plus tôt, ou à la fin
  // du passage en cours.
  void apresCommande(const std::string& id, Horloge::time_point maintenant);

  // Le passage que les bornes laissent partir à `maintenant`, noté parti. Sinon rien, et
  // `reveil` dit quand regarder de nouveau ; time_point::max() : pas avant un appel qui
  // change quelque chose (une fin de passage comprise).
  std::optional<Depart> partir(Horloge::time_point maintenant, Horloge::time_point& reveil);
  // La fin d'un passage parti par `partir`. Le résultat est jeté quand la sonde de la
  // touche a changé ou disparu depuis le départ.
  Bilan finir(const Depart& d, Sondage resultat, Horloge::time_point maintenant);

  // Le dernier résultat de la sonde de `id` ; nullptr sans sonde ou avant le premier.
  // Valable jusqu'au prochain appel qui modifie le calendrier.
  const Sondage* resultat(const std::string& id) const;
  bool vide() const { return cles_.empty(); }
  int enCours() const { return static_cast<int>(enVol_.size()); }

 private:
  struct Cle {
    std::vector<std::string> args;
    std::int64_t toutes = ToutesParDefaut;
    Horloge::time_point echeance;
    bool relancer = false;  // repasser dès la fin du passage en cours
    std::optional<Sondage> dernier;
    std::uint64_t version = 0;
  };
  // Une période tirée au hasard à ±10 % autour de `toutes` secondes.
  std::chrono::nanoseconds periode(std::int64_t toutes);

  Reglages reglages_;
  std::function<double()> alea_;
  std::map<std::string, Cle> cles_;
  std::set<std::string> enVol_;              // touches dont un passage est en cours
  std::vector<Horloge::time_point> partis_;  // les derniers départs, `departs` au plus
  std::uint64_t versions_ = 0;
  bool accueilli_ = false;
};

}  // namespace tavexo

#endif
