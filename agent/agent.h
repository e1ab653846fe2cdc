// L'agent : l'unique enregistrement du processus et ses opérations.
//
// L'agent se connecte à l'écran (session), lui publie la liste des touches et leurs
// états, exécute les appuis, passe les sondes des touches, et surveille son fichier de
// configuration et les applications ouvertes. Il agit sur le Mac uniquement par ses
// cinq opérations d'hôte (ouvrir, apps, icone, executer, sonder), que les tests
// peuvent remplacer.
//
// Fils : le fil de Tourner (sessions et premières réponses aux appuis), un fil de
// guet (surveiller), un fil de battement par session accueillie, un fil par appui
// pris, et deux fils de sondes dès qu'une session accueillie en a (agent/sondes.h). Le
// destructeur arrête les sondes, puis attend la fin des fils d'appui encore en cours.
//
// Verrous : tous dans l'Agent, leur ordre dit là où ils sont déclarés ; clang vérifie
// (-Wthread-safety) quel verrou garde quel champ.
#ifndef TAVEXO_AGENT_AGENT_H
#define TAVEXO_AGENT_AGENT_H

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/commande.h"  // Execution, ce que rend executer
#include "agent/config.h"
#include "agent/sondes.h"
#include "systeme/avis_adresses.h"
#include "systeme/connexion.h"
#include "agent/macos.h"  // Ouvertes
#include "systeme/hasard.h"
#include "systeme/interfaces.h"
#include "systeme/signal.h"
#include "systeme/veille.h"
#include "commun/erreur.h"
#include "commun/mutex.h"
#include "commun/journal.h"
#include "protocole/protocole.h"

namespace tavexo {

// La dernière exécution terminée d'une touche de commande.
struct resultat {
  Issue issue;                                // Age vaut 0 tant qu'il est rangé
  std::chrono::system_clock::time_point fin;  // heure murale de l'enregistrement
};

// Lance `tache` dans un fil détaché ; faux si le système refuse le fil.
bool lancerFilDetache(std::function<void()> tache);

class Agent {
 public:
  using Ouvrir = std::function<Erreur(const std::string& bundle)>;
  using Apps = std::function<Resultat<Ouvertes>()>;
  // IconeDemandee::png nullptr : pas d'icône ; une chaîne vide : zéro octet (deux
  // résultats distincts). Ne dépend que de l'Icone et de l'Application de la touche.
  // Appelée de plusieurs fils à la fois par calculerIcones (iconesMax au plus).
  using IconeOp = std::function<IconeDemandee(const ToucheConfig& t)>;
  using Executer =
      std::function<Execution(const std::vector<std::string>& commande, std::chrono::seconds delai)>;
  using Sonder = Sondes::Sonder;

  Agent(std::string chemin, Config config, std::string erreur, Journal& journal);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  // --- Ne changent pas après la construction (les tests les règlent avant Tourner).
  const std::string chemin;
  Journal& journal;
  Ouvrir ouvrir;
  Apps apps;
  IconeOp icone;
  Executer executer;
  // Passe la sonde d'une touche ; appelée des fils des sondes, deux au plus à la fois.
  Sonder sonder;
  std::chrono::nanoseconds periode = std::chrono::seconds(2);     // guet
  std::chrono::nanoseconds battement = std::chrono::seconds(15);  // battements de l'agent
  std::chrono::nanoseconds silence = std::chrono::seconds(45);    // attente d'une ligne
  std::chrono::nanoseconds attenteMin = std::chrono::seconds(1);  // entre deux sessions
  std::chrono::nanoseconds attenteMax = std::chrono::seconds(30);
  std::chrono::nanoseconds delaiConnexion = std::chrono::seconds(5);  // résolution comprise
  // L'instance de ce processus, dans chaque « bonjour » : tirée au hasard à la
  // construction, la même pour toutes ses sessions. L'écran y reconnaît l'agent qui
  // revient (nouveau réseau) d'un autre agent sous le même nom de machine.
  std::string instance = hexaAuHasard(8);
  // Le temps passé en veille (systeme/veille.h), lu à chaque tic du guet, et les
  // adresses de la machine (systeme/interfaces.h), lues au départ du guet puis sur avis
  // du noyau (systeme/avis_adresses.h), ouverts par le guet ; sans avis, à chaque tic.
  // Les tests les remplacent.
  std::function<std::chrono::nanoseconds()> veille = tempsEnVeille;
  std::function<Resultat<AdressesLocales>()> lireAdresses = adressesLocales;
  std::function<Resultat<AvisAdresses>()> ouvrirAvis = AvisAdresses::ouvrir;
  // L'adresse locale par où passe la route vers un pair (systeme/interfaces.h), ou vide
  // sans route : ce qui dit si un changement d'adresses touche l'écran. Appelée du fil
  // de Tourner et du guet ; les tests la remplacent.
  std::function<std::string(const std::string& pair)> routeVers = adresseVers;
  // Après un réveil du guet par un avis, le temps pendant lequel les suivants attendent
  // sans le réveiller : un flot d'avis (un Wi-Fi qui balaie) coûte au plus une lecture
  // des adresses par répit, et un vrai changement n'en attend pas plus, de ce fait.
  std::chrono::nanoseconds repitAvis = std::chrono::milliseconds(100);
  // Une veille plus longue que ceci entre deux tics du guet relance la session : le
  // délai de silence et l'attente entre deux essais, comptés sur une horloge qui
  // s'arrête pendant le sommeil (macOS), ne l'ont pas vue.
  std::chrono::nanoseconds veilleMin = std::chrono::seconds(5);
  // Patience d'une écriture : temps sans progrès (Connexion::delaiEcriture) au-delà
  // duquel la session se termine (« écriture bloquée depuis 5s »).
  std::chrono::nanoseconds delaiEcriture = std::chrono::seconds(5);
  // Ouvertures d'applications en cours au plus : au-delà, un appui est refusé tout de
  // suite (« trop d'ouvertures en cours ») au lieu d'empiler fils et processus. Les
  // commandes n'en ont pas besoin : une seule exécution par touche, 60 touches au plus.
  int ouverturesMax = 32;
  // Démarre un fil détaché pour une tâche d'appui ; faux quand le système refuse un fil
  // de plus. Les tests le remplacent pour simuler ce refus.
  std::function<bool(std::function<void()>)> lancerFil = lancerFilDetache;
  // Appelé par le fil du guet au début de chaque tic, s'il est posé : main y vérifie que
  // le verrou de l'agent tient toujours. Doit rester bref, et ne rien écrire au journal
  // quand rien n'a changé.
  std::function<void()> aChaqueTic;

  // Demandes d'icônes menées côte à côte au plus, dans une passe de calculerIcones :
  // chacune lance ses outils l'un après l'autre, c'est donc aussi la borne des fils et
  // des outils qui tournent à la fois. Mesuré (README, « Performances ») : avec 8, la
  // passe de 60 touches d'application est 6 à 7 fois plus courte ; 16 gagne encore,
  // mais lancerait 16 conversions sips, gourmandes en calcul, sur un Mac de 8 cœurs.
  int iconesMax = 8;
  // Le temps d'une passe d'icônes au-delà duquel plus aucune demande ne part : les
  // touches qui attendent encore partent avec leur libellé seul, et leur icône vient à
  // la passe suivante (reprendreIcones, au tic suivant du guet). Les demandes déjà
  // parties finissent, chacune dans les bornes de ses outils. Ainsi le premier
  // « bonjour » ne tarde jamais plus que ce budget et une demande, même quand chaque
  // outil reste en plan jusqu'à sa limite.
  std::chrono::nanoseconds budgetIcones = std::chrono::seconds(20);
  // Dit si la passe d'icônes a usé son budget (`limite` : son début plus budgetIcones).
  // L'horloge par défaut ; un essai le remplace pour décider sans dépendre de la vitesse
  // de la machine qui le passe.
  std::function<bool(std::chrono::steady_clock::time_point limite)> budgetIconesUse =
      [](std::chrono::steady_clock::time_point limite) {
        return std::chrono::steady_clock::now() >= limite;
      };

  // --- Données changeantes.
  // Ordre de prise des verrous : emission, puis mu (relâché avant toute écriture), puis
  // ecriture. mu n'est jamais tenu pendant qu'on prend emission ou ecriture, ni pendant
  // une lecture de fichier, un lancement d'outil ou une écriture réseau ; ecriture n'est
  // jamais tenu pendant qu'on prend un autre verrou. tachesMu_ est une feuille.
  Mutex emission;  // tenu autour d'un lot entier de messages d'état
  Mutex mu ACQUIRED_AFTER(emission);  // garde les champs qui suivent
  Config config GUARDED_BY(mu);
  std::string erreur GUARDED_BY(mu);
  std::unordered_map<std::string, Png> icones GUARDED_BY(mu);
  // Les touches dont la dernière passe n'a pas eu le temps de demander l'icône.
  std::vector<std::string> iconesRemises GUARDED_BY(mu);
  // config.json tel que le guet l'a vu la dernière fois : date de modification (ns depuis
  // 1970), taille, et mode (type et droits : un chmod seul compte comme un changement,
  // pour que suivre le conseil « chmod 600 » suffise). Sans date : le fichier a été
  // trouvé absent, ce qui est déjà signalé ; une date à l'époque même est une vraie date.
  std::optional<std::chrono::nanoseconds> dateConfig GUARDED_BY(mu);
  std::int64_t tailleConfig GUARDED_BY(mu) = 0;
  mode_t modeConfig GUARDED_BY(mu) = 0;
  Ouvertes ouvertes GUARDED_BY(mu);
  std::unordered_map<std::string, bool> enCours GUARDED_BY(mu);
  std::unordered_map<std::string, resultat> derniers GUARDED_BY(mu);
  std::shared_ptr<Connexion> conn GUARDED_BY(mu);
  // La connexion d'une session qui s'est présentée et attend encore « bienvenue ». Le
  // guet la ferme quand l'identité change : l'agent ne doit pas être accueilli sous un
  // nom ou un jeton que sa configuration n'a plus.
  std::shared_ptr<Connexion> accueil GUARDED_BY(mu);
  // Une liste de touches part (elle peut peser des Mo et passer lentement vers un écran
  // lent). Pendant ce temps, rien ne s'empile derrière elle : une autre demande de liste
  // est seulement notée (listeAttendue), et le fil qui écrit envoie ensuite la liste la
  // plus récente ; les états demandés sont notés (etatsAttendus) et partent, tous, après
  // la dernière liste. Seuls les comptes rendus d'appui et les battements attendent leur
  // tour d'écriture : aucun ne doit se perdre.
  bool listeEnVol GUARDED_BY(mu) = false;
  bool listeAttendue GUARDED_BY(mu) = false;
  bool etatsAttendus GUARDED_BY(mu) = false;
  // « Se reconnecter maintenant, pour cette raison » (veille, réseau changé), demandé
  // par relancer et pas encore pris par la boucle de Tourner ; vide sinon. Demandée
  // pendant que la session se connecte, elle vaut pour la connexion qui se fait : la
  // session la laisse aussitôt faite, sans se présenter, et ne la garde pas pour la
  // fin d'une session suivante, peut-être des heures plus tard.
  Erreur relance GUARDED_BY(mu);
  // L'attente entre deux sessions en cours, que relancer abrège ; nul hors d'elle.
  std::shared_ptr<Signal> attenteSession GUARDED_BY(mu);
  // L'adresse de l'écran à la dernière connexion faite, accueillie ou non ; vide avant
  // la première, et dès que config.json désigne un autre écran.
  std::string dernierPair GUARDED_BY(mu);
  // L'écran visé pendant l'attente en cours (dernierPair, ou l'hôte de config.Ecran
  // quand il est numérique ; vide s'il n'a jamais été joint sous son nom) et la route
  // vers lui au début de l'attente. Un changement d'adresses n'abrège l'attente que
  // quand il change cette route.
  std::string pairAttente GUARDED_BY(mu);
  std::string routeAttente GUARDED_BY(mu);

  Mutex ecriture ACQUIRED_AFTER(mu);  // tenu pour l'écriture d'un message sur une connexion

  // Les sondes des touches et leurs derniers résultats (leur verrou est une feuille, pris
  // sous mu par etat). Elles ne passent que pendant une session accueillie ; le
  // destructeur les arrête avant tout le reste.
  std::unique_ptr<Sondes> sondes;

  // --- Session (fil de Tourner).
  // Tourne jusqu'au déclenchement de `arret` : icônes, applications, guet, puis une
  // session après l'autre avec une attente croissante.
  void Tourner(Signal& arret);
  struct FinSession {
    bool accueilli = false;
    Erreur erreur;  // jamais vide
    // L'identité de config (écran, machine, jeton) n'est plus celle sous laquelle la
    // session s'est présentée : la suivante part après l'attente minimale.
    bool identiteChangee = false;
  };
  FinSession session(Signal& arret);
  // Le battement d'une session ; rend la main quand `fini` est déclenché ou qu'un
  // battement ne peut pas s'écrire (la connexion est alors fermée).
  void battre(const std::shared_ptr<Connexion>& c, Signal& fini);
  // Le seul chemin « se reconnecter maintenant » : ferme la connexion de la session en
  // cours (accueillie ou qui attend « bienvenue ») avec `raison` pour cause, ou abrège
  // l'attente entre deux sessions. La session suivante part aussitôt, l'attente revenue
  // au minimum, et le journal dit `raison`. Tout fil.
  void relancer(const Erreur& raison);

  // --- Écriture (tout fil).
  Erreur envoyerSur(Connexion& c, const Message& m);
  // Sur la connexion courante s'il y en a une ; une écriture ratée ferme celle-ci.
  void envoyer(const Message& m);

  // --- Liste de touches et états (tout fil).
  // La liste la plus récente ; si une autre part déjà, la demande est notée et la
  // liste partira après elle (voir listeEnVol), sans attendre ici.
  void envoyerTouches();
  // Les états de toutes les touches, en un lot ; notés pour plus tard quand une liste
  // part (ils suivront la dernière liste).
  void envoyerEtats();
  void envoyerEtat(const std::string& id);
  // L'état d'une touche.
  Message etat(const ToucheConfig& t) const REQUIRES(mu);

  // --- Appuis (fil de la session ; l'action part dans un fil à elle).
  void appui(const std::shared_ptr<Connexion>& c, const Message& m);

  // Attend la fin des fils d'appui en cours (ceux lancés pendant l'attente compris).
  void attendreTaches();

  // --- Guet (fil de guet ; relire* et calculerIcones peuvent venir de tout fil).
  void surveiller(Signal& arret);
  // Un tic du guet : veillerReseau (les adresses relues quand `avis` est fermé ou dit
  // un changement), puis config.json, les applications et les icônes remises. Des avis
  // devenus illisibles se ferment, et le journal le dit. Fil de guet seulement.
  void ticDeGuet(AvisAdresses& avis);
  // La veille du réseau : une veille de plus de veilleMin, ou une connexion dont
  // l'adresse locale n'est plus à la machine (relue si `relireAdresses`, ou si elle ne
  // l'a jamais été), relance la session ; pendant l'attente entre deux sessions, un
  // changement des adresses qui touche la route vers l'écran l'abrège, une fois (voir
  // changementVersLEcran). Ne journalise rien par lui-même. Fil de guet seulement.
  void veillerReseau(bool relireAdresses);
  // Relit config.json s'il a changé ; rend vrai quand il a été relu (et les icônes
  // recalculées).
  bool relireConfig();
  void relireApplications();
  // Une passe d'icônes pour toutes les touches : la nouvelle table remplace l'ancienne.
  void calculerIcones();
  // Une passe pour les seules touches de iconesRemises, dont les icônes s'ajoutent à la
  // table. Rend vrai quand il y avait de telles touches (la liste est alors à renvoyer).
  bool reprendreIcones();

 private:
  // La passe de calculerIcones (reprise fausse) ou de reprendreIcones (vraie).
  bool passeIcones(bool reprise);
  // L'attente entre deux sessions, abrégée par relancer ou par l'arrêt ; vrai si arrêt.
  bool attendreEntreSessions(Signal& arret, std::chrono::nanoseconds attente);
  // Prend la relance demandée (sous mu) ; vide s'il n'y en a pas.
  Erreur prendreRelance();
  // Abrège l'attente entre deux sessions en cours, pour `raison`, une fois par attente
  // au plus ; faux hors d'une attente, ou si elle l'est déjà. Hors d'une attente, rien
  // n'est noté : la session en cours ou la suivante voit elle-même ce qui a changé.
  bool abregerAttente(const Erreur& raison);
  // Ce qui, dans un changement des adresses de la machine (`avant` → adressesVues_),
  // touche la route vers l'écran attendu : la raison d'abréger l'attente, vide sinon.
  // Fil de guet.
  Erreur changementVersLEcran(const AdressesLocales& avant);

  // Lit les avis ; vrai s'ils disent de relire les adresses. Des avis illisibles se
  // ferment (le guet relit alors à chaque tic), et le journal le dit, une fois.
  bool avisDisentChangement(AvisAdresses& avis);

  // Ce que veillerReseau a vu au tic précédent ; fil de guet seulement.
  std::optional<std::chrono::nanoseconds> veilleVue_;
  std::optional<AdressesLocales> adressesVues_;
  bool relireAuTic_ = false;  // la dernière lecture des adresses a échoué
  // La session précédente a reçu une réponse HTTP, dont l'explication est déjà au
  // journal. Fil de Tourner seulement.
  bool httpDejaDit_ = false;
  // Lance `tache` dans un fil détaché, compté pour que le destructeur l'attende.
  // Rend faux si le système refuse un fil de plus.
  bool lancerTache(std::function<void()> tache);
  // Réserve une place parmi les ouvertures d'applications ; faux si elles sont toutes
  // prises. Chaque réservation réussie se rend par rendreOuverture.
  bool reserverOuverture();
  void rendreOuverture();

  Mutex tachesMu_;
  Condition tachesCv_;
  int taches_ GUARDED_BY(tachesMu_) = 0;
  // Ouvertures d'applications réservées et pas encore finies.
  int ouvertures_ GUARDED_BY(tachesMu_) = 0;
};

// Construit l'agent avec ses opérations d'hôte réelles.
std::unique_ptr<Agent> nouvelAgent(std::string chemin, Config config, std::string erreur,
                                   Journal& journal);

// L'erreur de connexion, avec une indication pour l'utilisateur quand l'écran est
// injoignable (EHOSTUNREACH : souvent la permission « Réseau local » de macOS).
Erreur expliquer(const Erreur& err);

// La raison d'une nouvelle présentation quand config.json change d'identité (écran,
// machine, jeton).
Erreur identiteChangee();

}  // namespace tavexo

#endif
