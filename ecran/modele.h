// Ce que l'écran sait des agents : un seul modèle, lu par deux vues.
//
// Plusieurs Mac peuvent partager l'écran : le modèle garde une machine par nom, avec
// sa liste, ses états et son lien. Chaque accueil ouvre une session (un numéro) ; les
// sessions TCP y versent les messages de leur agent et la perte de leur lien sous ce
// numéro, et ceux d'une session remplacée (nouveau bonjour sous le même nom) sont
// ignorés : l'ancienne connexion, qui finit de mourir, ne défait rien de la nouvelle.
// La machine « principale » est celle accueillie en dernier encore connectée : c'est
// celle que montrent les champs simples de l'instantané, celle des appuis sans nom de
// machine et du scénario (un seul agent, comme avant).
//
// La vue texte (lignes sur la sortie standard) est rappelée à chaque message, la vue
// web relit un instantané après chaque changement. Les attentes du scénario (--appuis)
// lisent aussi ce modèle.
//
// Toutes les méthodes sont sûres entre fils. Les rappels d'observation sont appelés
// dans le fil de la session, hors du verrou, dans l'ordre des messages.
//
// Les attentes sont celles de Signal (poll, délai relatif recalculé sur l'horloge
// monotone), jamais une variable de condition : la libc++ d'Apple change une attente
// sur l'horloge monotone en une échéance de l'heure murale, et l'écran tourne
// aussi sur Mac.
//
// La mémoire est bornée quelle que soit la durée de la démonstration et quoi que les
// agents envoient : 16 machines au plus ; pour chacune, sa dernière liste (que le côté
// TCP borne) et les états des seules touches de cette liste (un état d'une autre id est
// ignoré, ceux d'une touche retirée oubliés) ; les appuis encore sans compte rendu
// final (256 au plus), et les fins d'appui des 256 plus récents.
#ifndef TAVEXO_ECRAN_MODELE_H
#define TAVEXO_ECRAN_MODELE_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commun/mutex.h"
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
    // Ce que dit la sonde de la touche (vide, absent : rien ou on ne sait pas), et
    // depuis quand : l'arrivée du premier état qui a porté cette valeur et ce voyant.
    // Un état qui les répète ne change pas `sondeDepuis`, même le premier d'une
    // nouvelle connexion du même Mac ; un état sans eux les efface.
    std::string valeur;
    std::optional<bool> actif;
    Horloge::time_point sondeDepuis;
  };

  // Un compte rendu reçu ; `sequence` croît de 1 à chaque compte rendu.
  struct CompteRendu {
    std::uint64_t sequence = 0;
    std::uint64_t numero = 0;
    std::string machine;  // l'agent qui l'a envoyé
    std::string id;  // la touche de l'appui ; vide quand l'appui n'est pas d'ici
    std::string issue;
    std::string detail;
  };

  // Ce que l'écran sait d'une machine.
  struct Machine {
    std::string nom;
    bool accueilli = false;       // son lien est ouvert
    std::vector<Touche> touches;  // sa dernière liste reçue
    // L'empreinte de l'icône de touches[i] (vide sans PNG), calculée une fois à
    // l'arrivée de la liste : l'adresse de l'image change avec elle.
    std::vector<std::string> empreintes;
    std::string erreur;           // son « erreur »
    std::map<std::string, EtatTouche> etats;
  };

  // Une copie cohérente du modèle, prise sous un seul verrou.
  struct Instantane {
    std::uint64_t version = 0;
    // La machine principale (voir plus haut) ; tout vide avant le premier accueil.
    bool accueilli = false;
    std::string machine;
    std::vector<Touche> touches;
    std::vector<std::string> empreintes;  // voir Machine
    std::string erreur;
    std::map<std::string, EtatTouche> etats;
    std::vector<Machine> machines;         // toutes, par nom
    std::uint64_t dernierCompteRendu = 0;  // sequence du plus récent, 0 : aucun
    // Ceux qu'a demandés instantaneApres, du plus ancien au plus récent ; vide sinon.
    std::vector<CompteRendu> comptesRendus;
  };

  // Ce qu'une version du modèle a changé : la page ne reçoit que cela. Une liste de
  // touches, une machine accueillie (ses touches oubliées) ou une principale qui change
  // demandent la vue entière ; un état, un départ ou un bandeau, un mot.
  enum class Genre { Etat, Machine, CompteRendu, Entiere };
  struct Changement {
    std::uint64_t version = 0;
    Genre genre = Genre::Entiere;
    std::string machine;  // Etat, Machine
    std::string id;       // Etat
  };

  // Ce qui a changé de la version `de` à la version `a`, lu sous un seul verrou : l'état
  // courant de chaque touche changée et l'en-tête de chaque machine changée, une fois
  // chacun. `entier` est rempli quand la page a besoin de la vue entière.
  struct Delta {
    std::uint64_t de = 0;
    std::uint64_t a = 0;
    struct Etat {
      std::string machine;
      std::string id;
      EtatTouche etat;
    };
    std::vector<Etat> etats;
    struct EnTete {
      std::string nom;
      bool accueilli = false;
      std::string erreur;
    };
    std::vector<EnTete> machines;
    std::optional<Instantane> entier;
    std::vector<CompteRendu> comptesRendus;  // comme instantaneApres
  };

  // Changements retenus au plus : au-delà, une page en retard reçoit la vue entière.
  static constexpr std::size_t kJournalMax = 512;

  // Machines retenues au plus : les connectées (le port des agents en accueille
  // kMachinesMax au plus) et les parties les plus récentes, dont la page montre
  // encore les touches en attente.
  static constexpr std::size_t kMachinesMax = 8;
  static constexpr std::size_t kMachinesRetenues = 2 * kMachinesMax;

  // Vue texte et autres observateurs : rappelés pour chaque message versé, avec le nom
  // de la machine qui parle quand plusieurs sont connectées (vide quand elle est seule,
  // pour que la vue texte d'un seul agent reste celle d'avant).
  using Observateur = std::function<void(const std::string& machine, const Message&)>;
  void observer(Observateur rappel);

  // Le lien : un agent accueilli sous `machine` (touches et états de la connexion
  // précédente de ce nom oubliés) ; rend le numéro de sa session. Puis perdu (touches
  // gardées pour la vue, marquées en attente) ; sans effet quand la session a déjà été
  // remplacée.
  std::uint64_t accueillir(const std::string& machine);
  void perdre(std::uint64_t session, Horloge::time_point quand = Horloge::now());
  // Oublie les machines parties à `limite` ou avant, et qui ne sont pas revenues depuis :
  // la page cesse de les montrer. Rend leurs noms. La principale oubliée laisse la place
  // à la plus récemment accueillie des connectées, ou à rien.
  std::vector<std::string> oublierPartiesAvant(Horloge::time_point limite);
  // Un message de l'agent de `session` : touches, etat, compte_rendu (les autres ne
  // changent rien). Ignoré quand la session a été remplacée.
  void recevoir(std::uint64_t session, const Message& m);
  // Un appui envoyé d'ici, pour relier ses comptes rendus à sa touche. Oublié à son
  // compte rendu final, ou quand 256 appuis plus récents attendent le leur.
  void noterAppui(std::uint64_t numero, const std::string& id);

  Instantane instantane() const;
  // La version courante, sans rien copier.
  std::uint64_t version() const EXCLUDES(mu_);
  // Le même, avec les comptes rendus de séquence > `apres` (les 256 derniers au plus
  // sont gardés), lus sous le même verrou.
  // Le flux de la page s'en sert : lus en deux fois, un compte rendu arrivé entre les
  // deux lectures serait compté dans la version de la vue sans avoir été envoyé, et
  // attendrait le changement suivant.
  Instantane instantaneApres(std::uint64_t apres) const;
  // Ce qui a changé après la version `version` (et les comptes rendus de séquence >
  // `compteRendu`), sous le même verrou ; la vue entière quand le journal ne remonte
  // plus jusque-là ou qu'un des changements la demande.
  Delta deltaApres(std::uint64_t version, std::uint64_t compteRendu) const EXCLUDES(mu_);
  // Les changements retenus : kJournalMax au plus, quel que soit leur nombre.
  std::size_t changementsRetenus() const EXCLUDES(mu_);
  // Ce que le modèle retient des appuis : ceux qui attendent leur compte rendu final,
  // plus les fins gardées pour le scénario. Borné (512 au plus), quel que soit le
  // nombre d'appuis.
  std::size_t suivis() const;
  // Les états de touches retenus, toutes machines comprises : au plus deux par touche
  // des listes courantes (son état, et ce que sa sonde disait sur le lien précédent
  // jusqu'à son premier état), quel que soit le nombre d'ids que les agents envoient.
  std::size_t etatsRetenus() const;
  // L'empreinte qui versionne l'adresse d'une icône (FNV-1a 64 bits, en hexadécimal).
  static std::string empreinteIcone(const std::string& octets);
  // Le PNG de la touche `id` dans la dernière liste de `machine` (vide : la
  // principale) ; nullptr s'il n'y en a pas.
  Png icone(const std::string& machine, const std::string& id) const;

  // Attend une version différente de `version` jusqu'à `limite`, ou que `arret` soit
  // vrai (vérifié à chaque réveil). Rend la version courante. La limite se lit sur
  // l'horloge monotone sur tous les systèmes : déplacer l'heure murale n'y change rien.
  std::uint64_t attendreChangement(std::uint64_t version, Horloge::time_point limite,
                                   const std::atomic<bool>& arret) const;
  // Rappelle `rappel` après chaque changement de version, sous le verrou du modèle :
  // il ne doit que réveiller (un verrou feuille au plus, jamais le modèle lui-même).
  // `cle` le désigne pour le remplacer ; nul : le retire. La page s'en sert pour
  // réveiller sa boucle, sans fil qui attende.
  void surChangement(std::uintptr_t cle, std::function<void()> rappel) EXCLUDES(mu_);
  // Réveille ceux qui attendent un changement, pour qu'ils relisent leur `arret` :
  // l'appeler après avoir mis `arret` à vrai.
  void reveiller();

  // Attentes du scénario : une liste de touches reçue ; le compte rendu final (fait
  // ou echoue) de l'appui `numero` puis, pour une touche de commande, son état final,
  // qui le suit, pour l'un des 256 derniers appuis finis. Rendent faux à l'échéance.
  bool attendreTouches(Horloge::time_point limite) const;
  bool attendreFin(std::uint64_t numero, const std::string& id, Horloge::time_point limite) const;

 private:
  // Nouvelle version, notée au journal avec ce qu'elle change ; réveil des attentes.
  void changer(Genre genre, const std::string& machine = {}, const std::string& id = {})
      REQUIRES(mu_);
  void reveillerAttentes() REQUIRES(mu_);  // déclenche reveil_ et en arme un neuf
  // Attend que `condition` (évaluée sous mu_) soit vraie, jusqu'à `limite`. Rend la
  // dernière évaluation.
  bool attendreQue(const std::function<bool()>& condition, Horloge::time_point limite) const
      EXCLUDES(mu_);

  struct Suivie {
    Machine vue;
    std::uint64_t session = 0;  // la session qui parle pour cette machine
    std::uint64_t perdue = 0;   // ordre de la perte du lien, pour oublier les plus vieilles
    Horloge::time_point partie{};  // l'heure de la perte du lien
    // Les états de la connexion précédente qui portaient une sonde, par id : le premier
    // état de chaque touche de la nouvelle y reprend son « depuis » quand la sonde dit
    // la même chose. Consommés par cet état, ou retirés avec leur touche de la liste.
    std::map<std::string, EtatTouche> sondesAvant;
  };
  // La machine de `session`, nullptr quand elle a été remplacée ou oubliée.
  Suivie* deSession(std::uint64_t session) REQUIRES(mu_);
  // `empreintes` : celles des icônes de m.Touches, calculées hors du verrou.
  void recevoirSous(const std::string& machine, Suivie& s, const Message& m,
                    std::vector<std::string> empreintes) REQUIRES(mu_);
  Instantane instantaneSousVerrou() const REQUIRES(mu_);
  // Retire la machine et les états au repos de ses touches.
  void oublierMachine(std::map<std::string, Suivie>::iterator it) REQUIRES(mu_);

  // Garde tout ce qui suit ; jamais tenu pendant un rappel ni pendant une attente.
  mutable Mutex mu_;
  // Déclenché à chaque changement puis remplacé : une attente garde le sien, pris sous
  // mu_ avec la condition qu'elle vient de lire fausse, et l'attend hors du verrou.
  std::shared_ptr<Signal> reveil_ GUARDED_BY(mu_) = std::make_shared<Signal>();
  std::vector<Observateur> observateurs_ GUARDED_BY(mu_);
  std::map<std::uintptr_t, std::function<void()>> changements_ GUARDED_BY(mu_);
  std::uint64_t version_ GUARDED_BY(mu_) = 1;
  // Un changement par version, les kJournalMax derniers, du plus ancien au plus récent.
  std::deque<Changement> journal_ GUARDED_BY(mu_);
  std::map<std::string, Suivie> machines_ GUARDED_BY(mu_);  // par nom ; kMachinesRetenues au plus
  std::string principale_ GUARDED_BY(mu_);      // vide avant le premier accueil
  std::uint64_t sessions_ GUARDED_BY(mu_) = 0;  // dernier numéro de session donné
  std::uint64_t pertes_ GUARDED_BY(mu_) = 0;    // dernier ordre de perte donné
  std::deque<CompteRendu> comptesRendus_ GUARDED_BY(mu_);
  std::uint64_t sequence_ GUARDED_BY(mu_) = 0;
  // Pour les attentes du scénario et le lien appui → touche.
  bool touchesRecues_ GUARDED_BY(mu_) = false;
  // numéro → id, appuis sans compte rendu final
  std::map<std::uint64_t, std::string> appuis_ GUARDED_BY(mu_);
  struct Fin {
    std::string machine;
    int repos = 0;  // états au repos de la touche à son compte rendu
  };
  std::map<std::uint64_t, Fin> finis_ GUARDED_BY(mu_);  // numéro → fin
  // machine, '\n', id → états « au repos » reçus, pour les touches de la liste
  // courante de cette machine seulement
  std::map<std::string, int> repos_ GUARDED_BY(mu_);
};

}  // namespace tavexo

#endif
