// Les sondes de l'agent qui tournent : le calendrier (sonde_calendrier.h) sous un verrou,
// et deux fils qui passent les sondes qu'il laisse partir.
//
// Les fils ne naissent qu'au premier accueil d'une configuration qui a des sondes : sans
// sonde, rien ne tourne. Un résultat qui change ce que la touche montre est annoncé par
// `publier` (l'agent y renvoie l'état de la touche) ; une raison d'échec qui change
// s'écrit une fois au journal, jamais à chaque passage.
//
// Verrou : mu_ est une feuille. Aucun rappel (sonder, publier) n'est appelé sous lui ;
// l'agent peut donc appeler resultat sous son propre verrou. Toutes les méthodes : tout
// fil.
#ifndef TAVEXO_AGENT_SONDES_H
#define TAVEXO_AGENT_SONDES_H

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/config.h"
#include "agent/sonde.h"
#include "agent/sonde_calendrier.h"
#include "commun/journal.h"
#include "commun/mutex.h"
#include "systeme/signal.h"

namespace tavexo {

class Sondes {
 public:
  using Sonder =
      std::function<Sondage(const std::vector<std::string>& args, std::chrono::nanoseconds delai)>;
  using Publier = std::function<void(const std::string& id)>;

  // `journal` doit vivre plus longtemps que l'objet. `sonder` et `publier` sont appelés
  // des fils des sondes, jamais après la destruction.
  Sondes(Journal& journal, Sonder sonder, Publier publier, Calendrier::Reglages r = {},
         std::function<double()> alea = {});
  Sondes(const Sondes&) = delete;
  Sondes& operator=(const Sondes&) = delete;
  // Plus aucun départ ; attend la fin des passages en cours (chacun borné par sa limite).
  ~Sondes();

  void configurer(const std::vector<ToucheConfig>& touches) EXCLUDES(mu_);
  // Une session accueillie avec la configuration `touches` : les sondes partent.
  void accueillir(const std::vector<ToucheConfig>& touches) EXCLUDES(mu_);
  void quitter() EXCLUDES(mu_);
  void apresCommande(const std::string& id) EXCLUDES(mu_);
  // Le dernier résultat de la sonde de `id`, s'il y en a un.
  std::optional<Sondage> resultat(const std::string& id) const EXCLUDES(mu_);

 private:
  void lancerFils() REQUIRES(mu_);
  void travailler() EXCLUDES(mu_);
  // Réveille les fils qui attendent : le signal du moment part, un neuf le remplace.
  void reveiller() EXCLUDES(mu_);

  Journal& journal_;
  const Sonder sonder_;
  const Publier publier_;
  const int nombreFils_;
  mutable Mutex mu_;
  // Les fils attendent le signal du moment (poll, horloge monotone), jamais une
  // variable de condition à échéance : la libc++ d'Apple en ferait une échéance de
  // l'heure murale, qu'un changement d'heure allongerait. Un signal ne sert qu'une
  // fois ; reveiller() le déclenche et en met un neuf.
  std::shared_ptr<Signal> reveil_ GUARDED_BY(mu_) = std::make_shared<Signal>();
  Calendrier calendrier_ GUARDED_BY(mu_);
  bool arret_ GUARDED_BY(mu_) = false;
  std::vector<std::thread> fils_ GUARDED_BY(mu_);
};

}  // namespace tavexo

#endif
