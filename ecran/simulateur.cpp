#include "ecran/simulateur.h"

#include <chrono>
#include <thread>
#include <vector>

#include "commun/format.h"
#include "commun/texte.h"
#include "ecran/affichage.h"
#include "systeme/signal.h"

namespace tavexo {

using Horloge = std::chrono::steady_clock;

namespace {

// `t` coupé à `max` caractères, « … » compris.
void borner(std::string& t, std::size_t max) {
  if (t.size() <= max || compterCaracteres(t) <= max) return;
  t = std::string(premiersCaracteres(t, max - 1)) + "…";
}

// Ce qu'un agent envoie, ramené à ce que le modèle peut garder longtemps : une liste
// qui ne passe pas les règles du fil (celles que l'agent applique avant d'envoyer)
// est remplacée par son erreur ; chaque texte libre est borné. Faux pour un message
// que le modèle n'a pas à voir (type inconnu, id de touche impossible).
bool bornerMessage(Message& m) {
  if (m.Type == "touches") {
    if (Erreur e = VerifierTouches(m.Touches)) {
      m.Touches.clear();
      m.Erreur = "liste de touches refusée par l'écran : " + e.message();
    }
    borner(m.Erreur, Simulateur::kTexteMax);
    return true;
  }
  if (m.Type == "etat") {
    if (m.ID.empty() || m.ID.size() > 32) return false;  // aucune touche n'a cet id
    if (m.Dernier) {
      borner(m.Dernier->Issue, 16);
      borner(m.Dernier->Detail, Simulateur::kTexteMax);
    }
    return true;
  }
  if (m.Type == "compte_rendu") {
    borner(m.Issue, 16);
    borner(m.Detail, Simulateur::kTexteMax);
    borner(m.Touche, 32);
    return true;
  }
  return m.Type == "battement";
}

}  // namespace

Simulateur::Simulateur(OptionsEcran options, Modele& modele,
                       std::function<void(const std::string&)> dire)
    : options_(std::move(options)), modele_(modele), dire_(std::move(dire)) {}

Simulateur::~Simulateur() {
  std::list<Fil> fils;
  {
    std::lock_guard<std::mutex> garde(mu_);
    arrete_ = true;
    fils.swap(fils_);
  }
  // Fermer la connexion fait échouer la lecture en cours : chaque fil rend.
  for (Fil& f : fils) f.c->fermer();
  for (Fil& f : fils) f.fil.join();
}

Horloge::time_point Simulateur::maintenant() const {
  return options_.horloge ? options_.horloge() : Horloge::now();
}

void Simulateur::accepter(std::shared_ptr<Connexion> c) {
  std::list<Fil> finis;
  bool refuse = false;
  bool ecartee = false;
  std::shared_ptr<Connexion> evincee;
  const std::string adresse = c->pair();
  const Horloge::time_point t = maintenant();
  {
    std::lock_guard<std::mutex> garde(mu_);
    std::size_t actives = 0;
    auto muette = fils_.end();  // la plus ancienne qui n'a encore rien dit
    for (auto it = fils_.begin(); it != fils_.end();) {
      auto suivant = std::next(it);
      if (it->fini->load()) {
        finis.splice(finis.end(), fils_, it);
      } else if (!it->evincee) {
        ++actives;
        if (muette == fils_.end() && !it->parle->load()) muette = it;
      }
      it = suivant;
    }
    if (arrete_) {
      refuse = true;
    } else if (refus_.ecartee(adresse, t)) {
      ecartee = true;
    } else if (actives >= kConnexionsMax && muette == fils_.end()) {
      refuse = true;
    } else {
      if (actives >= kConnexionsMax) {
        muette->evincee = true;
        evincee = muette->c;
      }
      auto fini = std::make_shared<std::atomic<bool>>(false);
      auto parle = std::make_shared<std::atomic<bool>>(false);
      fils_.push_back(Fil{c, fini, parle, false, std::thread([this, c, fini, parle] {
                            servirConnexion(c, *parle);
                            fini->store(true);
                          })});
    }
  }
  // Ces fils ont rendu (ou vont rendre : fini est leur dernier geste).
  for (Fil& f : finis) f.fil.join();
  if (ecartee) {
    // Ni lecture ni ligne : qui essaie des jetons à la chaîne n'obtient rien, pas même
    // de quoi remplir le journal.
    c->fermer();
    return;
  }
  if (evincee) {
    // Son fil voit sa lecture échouer et finit de lui-même.
    evincee->fermer(Erreur("fermée pour faire place : " + std::to_string(kConnexionsMax) +
                           " connexions, toutes prises"));
  }
  if (refuse) {
    Message refus;
    refus.Type = "refus";
    refus.Raison =
        "trop de connexions sur cet écran (" + std::to_string(kConnexionsMax) + " au plus)";
    envoyerSeul(*c, refus);
    c->fermer();
    dire_("connexion refusée : " + refus.Raison);
  }
}

void Simulateur::servir(const std::shared_ptr<Connexion>& c) {
  std::atomic<bool> parle{false};
  servirConnexion(c, parle);
}

void Simulateur::noterRefus(const std::string& adresse, const std::string& machine) {
  LimiteRefus::Decision d;
  {
    std::lock_guard<std::mutex> garde(mu_);
    d = refus_.refuser(adresse, maintenant());
  }
  if (!d.dire && !d.ecarteeMaintenant) return;
  std::string ligne = "agent " + quoter(machine, 40) + " refusé depuis " +
                      (adresse.empty() ? std::string("une adresse inconnue") : adresse) +
                      " : mauvais jeton";
  if (d.tus > 0) {
    ligne += " (et " + std::to_string(d.tus) + " autre" + (d.tus > 1 ? "s" : "") +
             " depuis cette adresse, non dit" + (d.tus > 1 ? "s" : "") + ")";
  }
  if (d.ecarteeMaintenant) {
    ligne += " ; " + std::to_string(LimiteRefus::kRefusMax) +
             " refus en moins d'une minute : adresse écartée pour une minute";
  }
  dire_(ligne);
}

void Simulateur::servirConnexion(const std::shared_ptr<Connexion>& c, std::atomic<bool>& parle) {
  Lecteur lecteur = NouveauLecteur(*c);
  const std::string adresse = c->pair();
  // Une connexion nouvelle n'a que ce temps pour se présenter : au-delà, elle tient un
  // fil et une place pour rien.
  c->echeanceLecture(Horloge::now() + options_.delaiBonjour);
  auto bonjour = lecteur.Lire();
  if (bonjour.erreur) {
    if (bonjour.erreur.est(ErrDelaiDepasse())) {
      const auto ms = options_.delaiBonjour.count();
      dire_("connexion de " + adresse + " fermée : pas de bonjour en " +
            (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
    } else if (Erreur cause = c->cause()) {
      dire_("connexion de " + adresse + " " + cause.message() + " avant le bonjour");
    } else {
      dire_("connexion perdue avant le bonjour : " + bonjour.erreur.message());
    }
    c->fermer();
    return;
  }
  parle.store(true);
  const Message& b = bonjour.valeur;
  if (b.Type != "bonjour") {
    dire_("premier message inattendu : " + quoter(b.Type));
    c->fermer();
    return;
  }
  const std::string machine = b.Machine;
  if (b.Jeton != options_.jeton) {
    Message refus;
    refus.Type = "refus";
    refus.Raison = "jeton refusé";
    envoyerSeul(*c, refus);
    c->fermer();
    noterRefus(adresse, machine);
    return;
  }
  // La règle de l'agent lui-même : un nom vide, démesuré ou avec « = » ou « ; » ne
  // passe pas (un nom de 1 Mio serait recopié dans chaque vue de la page).
  if (Erreur e = VerifierNom(machine)) {
    Message refus;
    refus.Type = "refus";
    refus.Raison = e.message();
    borner(refus.Raison, 200);  // le message cite le nom entier
    envoyerSeul(*c, refus);
    c->fermer();
    dire_("agent refusé depuis " + adresse + " : " + refus.Raison);
    return;
  }
  // Un nom déjà connecté garde sa place (il la reprend) ; un nouveau en prend une, s'il
  // en reste. La place est prise avant le bienvenue, pour que deux accueils simultanés
  // ne dépassent pas la borne, mais la liaison n'est publiée qu'après : aucun appui ne
  // doit partir avant le bienvenue.
  std::string instance = b.Instance;
  borner(instance, 64);  // l'agent en tire 16 chiffres ; rien de plus ne se garde
  bool nouveau = false;
  bool plein = false;
  bool pris = false;  // par un autre agent, vivant : une autre instance, entendue à l'instant
  {
    const std::int64_t t = maintenant().time_since_epoch().count();
    std::lock_guard<std::mutex> garde(mu_);
    const auto place = agents_.find(machine);
    nouveau = place == agents_.end();
    plein = nouveau && agents_.size() + enAccueil_ >= kAgentsMax;
    if (nouveau && !plein) ++enAccueil_;
    if (!nouveau && !instance.empty() && !place->second->instance.empty() &&
        place->second->instance != instance) {
      const Horloge::duration silence(t - place->second->entendu.load());
      pris = silence < kEntenduRecemment;
    }
  }
  if (pris) {
    Message refus;
    refus.Type = "refus";
    refus.Raison = "nom de machine déjà pris par un autre agent";
    envoyerSeul(*c, refus);
    c->fermer();
    dire_("agent " + quoter(machine) + " refusé depuis " + adresse + " : " + refus.Raison);
    return;
  }
  if (plein) {
    Message refus;
    refus.Type = "refus";
    refus.Raison = "trop de machines sur cet écran (" + std::to_string(kAgentsMax) + " au plus)";
    envoyerSeul(*c, refus);
    c->fermer();
    dire_("agent " + quoter(machine) + " refusé : " + refus.Raison);
    return;
  }
  Message bienvenue;
  bienvenue.Type = "bienvenue";
  envoyerSeul(*c, bienvenue);
  auto liaison = std::make_shared<Liaison>();
  liaison->c = c;
  liaison->instance = instance;
  liaison->entendu.store(maintenant().time_since_epoch().count());
  std::shared_ptr<Liaison> ancienne;
  std::uint64_t session = 0;
  {
    std::lock_guard<std::mutex> garde(mu_);
    if (nouveau) --enAccueil_;
    auto& place = agents_[machine];
    ancienne = std::move(place);
    liaison->ordre = ++ordre_;
    place = liaison;
    // Dans la même section que la place : un autre bonjour du même nom ne peut pas
    // s'intercaler, et la session du modèle est celle de la liaison publiée. Avant de
    // fermer l'ancienne, aussi : la perte que son fil va noter porte une session déjà
    // remplacée, et ne montre pas la machine partie.
    session = modele_.accueillir(machine);
  }
  if (options_.crochetAccueil) options_.crochetAccueil(machine);
  if (ancienne) {
    ancienne->c->fermer();
    dire_("agent " + quoter(machine) + " : nouvelle connexion, l'ancienne est fermée");
  }
  dire_("agent " + quoter(machine) + " accueilli (protocole " + std::to_string(b.Protocole) + ")");
  Signal fini;
  std::thread battant([this, liaison, &fini] {
    const auto periode = std::chrono::seconds(options_.battement);
    while (!fini.attendre(periode)) {
      Message m;
      m.Type = "battement";
      if (envoyer(*liaison, m)) return;
    }
  });
  std::string fin;
  for (;;) {
    c->echeanceLecture(Horloge::now() + std::chrono::seconds(options_.silence));
    auto lu = lecteur.Lire();
    if (lu.erreur) {
      // Une ligne illisible n'empêche pas de lire la suivante.
      if (lu.erreur.est(ErrMessageIllisible())) {
        dire_(lu.erreur.message());
        continue;
      }
      fin = lu.erreur.est(ErrFinDeFlux())
                ? "l'agent " + quoter(machine) + " a fermé la connexion"
                : "connexion perdue avec " + quoter(machine) + " : " + lu.erreur.message();
      break;
    }
    liaison->entendu.store(maintenant().time_since_epoch().count());
    if (bornerMessage(lu.valeur)) modele_.recevoir(session, lu.valeur);
  }
  fini.declencher();
  battant.join();
  c->fermer();
  {
    std::lock_guard<std::mutex> garde(mu_);
    const auto place = agents_.find(machine);
    if (place != agents_.end() && place->second == liaison) agents_.erase(place);
  }
  modele_.perdre(session);
  // Dit une fois la perte notée partout : qui lit cette ligne voit l'écran à jour.
  dire_(fin);
}

std::uint64_t Simulateur::appuyer(const std::string& id) { return appuyer("", id); }

std::uint64_t Simulateur::appuyer(const std::string& machine, const std::string& id) {
  std::shared_ptr<Liaison> l;
  std::string nom;  // de l'agent choisi
  bool plusieurs;   // la ligne nomme la machine quand il y en a plusieurs
  std::uint64_t numero;
  {
    std::lock_guard<std::mutex> garde(mu_);
    if (machine.empty()) {
      for (const auto& [autreNom, autre] : agents_) {
        if (!l || autre->ordre > l->ordre) {
          l = autre;
          nom = autreNom;
        }
      }
    } else {
      const auto place = agents_.find(machine);
      if (place != agents_.end()) {
        l = place->second;
        nom = machine;
      }
    }
    plusieurs = agents_.size() > 1;
    numero = ++numero_;
  }
  if (!l) {
    dire_((machine.empty() ? std::string("pas d'agent connecté")
                           : "pas d'agent " + sansControles(machine) + " connecté") +
          " : appui sur " + sansControles(id) + " ignoré");
    return 0;
  }
  // Noté avant l'envoi : le compte rendu peut revenir avant que l'écriture ne rende.
  modele_.noterAppui(numero, id);
  Message m;
  m.Type = "appui";
  m.Numero = numero;
  m.Touche = id;
  // L'id vient d'une requête de la page ou du clavier : rien de brut au terminal.
  dire_("appui n°" + std::to_string(numero) + " sur " + sansControles(id) +
        (plusieurs ? " de " + sansControles(nom) : ""));
  if (envoyer(*l, m)) return 0;
  return numero;
}

Erreur Simulateur::envoyer(Liaison& l, const Message& m) {
  const std::string ligne = EncoderLigne(m);
  std::lock_guard<std::mutex> garde(l.ecriture);
  l.c->echeanceEcriture(Horloge::now() + std::chrono::seconds(5));
  return l.c->ecrire(ligne);
}

Erreur Simulateur::envoyerSeul(Connexion& c, const Message& m) {
  c.echeanceEcriture(Horloge::now() + std::chrono::seconds(5));
  return c.ecrire(EncoderLigne(m));
}

}  // namespace tavexo
