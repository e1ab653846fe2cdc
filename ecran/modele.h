// Ce que le simulateur d'écran sait de l'agent : un seul modèle, lu par deux vues.
//
// La session TCP y verse les messages de l'agent et les événements du lien (accueil,
// perte) ; la vue texte (lignes sur la sortie standard) est rappelée à chaque message,
// la vue web relit un instantané après chaque changement. Les attentes du scénario
// (--appuis) lisent aussi ce modèle.
//
// Toutes les méthodes sont sûres entre fils. Les rappels d'observation sont appelés
// dans le fil de la session, hors du verrou, dans l'ordre des messages.
//
// Les attentes sont celles de Signal (poll, délai relatif recalculé sur l'horloge
// monotone), jamais une variable de condition : la libc++ d'Apple change une attente
// sur l'horloge monotone en une échéance de l'heure murale, et le simulateur tourne
// aussi sur Mac.
//
// La mémoire est bornée quelle que soit la durée de la démonstration : seuls les
// appuis encore sans compte rendu final (256 au plus) sont suivis, et les fins d'appui
// des 256 plus récents.
#ifndef TAVEXO_ECRAN_MODELE_H
#define TAVEXO_ECRAN_MODELE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocole/protocole.h"
#include "systeme/signal.h"

namespace tavexo {

class Modele {
 public:
  using Horloge = std::chrono::steady_clock;

  // Le dernier état reçu d'une touche, et quand il est arrivé.
  struct EtatTouche {
    std::optional<bool> ouverte;
    std::optional<bool> enCours;
    std::optional<tavexo::Issue> dernier;  // Age : celui du fil, à l'arrivée
    Horloge::time_point recu;
  };

  // Un compte rendu reçu ; `sequence` croît de 1 à chaque compte rendu.
  struct CompteRendu {
    std::uint64_t sequence = 0;
    std::uint64_t numero = 0;
    std::string id;  // la touche de l'appui ; vide quand l'appui n'est pas d'ici
    std::string issue;
    std::string detail;
  };

  // Une copie cohérente du modèle, prise sous un seul verrou.
  struct Instantane {
    std::uint64_t version = 0;
    bool accueilli = false;
    std::string machine;          // de l'agent accueilli en dernier
    std::vector<Touche> touches;  // la dernière liste reçue
    std::string erreur;           // son « erreur »
    std::map<std::string, EtatTouche> etats;
    std::uint64_t dernierCompteRendu = 0;  // sequence du plus récent, 0 : aucun
  };

  // Vue texte et autres observateurs : rappelés pour chaque message versé.
  void observer(std::function<void(const Message&)> rappel);

  // Le lien : un agent accueilli (touches et états de l'agent précédent oubliés), puis
  // perdu (touches gardées pour la vue, marquées en attente).
  void accueillir(const std::string& machine);
  void perdre();
  // Un message de l'agent : touches, etat, compte_rendu (les autres ne changent rien).
  void recevoir(const Message& m);
  // Un appui envoyé d'ici, pour relier ses comptes rendus à sa touche. Oublié à son
  // compte rendu final, ou quand 256 appuis plus récents attendent le leur.
  void noterAppui(std::uint64_t numero, const std::string& id);

  Instantane instantane() const;
  // Ce que le modèle retient des appuis : ceux qui attendent leur compte rendu final,
  // plus les fins gardées pour le scénario. Borné (512 au plus), quel que soit le
  // nombre d'appuis.
  std::size_t suivis() const;
  // Les comptes rendus de séquence > `apres`, du plus ancien au plus récent (les 256
  // derniers au plus sont gardés).
  std::vector<CompteRendu> comptesRendusApres(std::uint64_t apres) const;
  // Le PNG de la touche `id` dans la dernière liste ; nullptr s'il n'y en a pas.
  Png icone(const std::string& id) const;

  // Attend une version différente de `version` jusqu'à `limite`, ou que `arret` soit
  // vrai (vérifié à chaque réveil). Rend la version courante. La limite se lit sur
  // l'horloge monotone sur tous les systèmes : déplacer l'heure murale n'y change rien.
  std::uint64_t attendreChangement(std::uint64_t version, Horloge::time_point limite,
                                   const std::atomic<bool>& arret) const;
  // Réveille ceux qui attendent un changement, pour qu'ils relisent leur `arret` :
  // l'appeler après avoir mis `arret` à vrai.
  void reveiller();

  // Attentes du scénario : une liste de touches reçue ; le compte rendu final (fait
  // ou echoue) de l'appui `numero` puis, pour une touche de commande, son état final,
  // qui le suit, pour l'un des 256 derniers appuis finis. Rendent faux à l'échéance.
  bool attendreTouches(Horloge::time_point limite) const;
  bool attendreFin(std::uint64_t numero, const std::string& id, Horloge::time_point limite) const;

 private:
  void changer();  // mu_ tenu : nouvelle version, réveil des attentes
  void reveillerAttentes();  // mu_ tenu : déclenche reveil_ et en arme un neuf
  // Attend que `condition` (évaluée sous mu_) soit vraie, jusqu'à `limite`. Rend la
  // dernière évaluation.
  bool attendreQue(const std::function<bool()>& condition, Horloge::time_point limite) const;

  // Garde tout ce qui suit ; jamais tenu pendant un rappel ni pendant une attente.
  mutable std::mutex mu_;
  // Déclenché à chaque changement puis remplacé : une attente garde le sien, pris sous
  // mu_ avec la condition qu'elle vient de lire fausse, et l'attend hors du verrou.
  std::shared_ptr<Signal> reveil_ = std::make_shared<Signal>();
  std::vector<std::function<void(const Message&)>> observateurs_;
  std::uint64_t version_ = 1;
  bool accueilli_ = false;
  std::string machine_;
  std::vector<Touche> touches_;
  std::string erreur_;
  std::map<std::string, EtatTouche> etats_;
  std::deque<CompteRendu> comptesRendus_;
  std::uint64_t sequence_ = 0;
  // Pour les attentes du scénario et le lien appui → touche.
  bool touchesRecues_ = false;
  std::map<std::uint64_t, std::string> appuis_;  // numéro → id, appuis sans compte rendu final
  std::map<std::uint64_t, int> finis_;  // numéro → états au repos de la touche à son compte rendu
  std::map<std::string, std::string> genres_;  // id → genre, d'après la dernière liste
  std::map<std::string, int> repos_;           // id → états « au repos » reçus
};

}  // namespace tavexo

#endif
