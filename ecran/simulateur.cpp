#include "ecran/simulateur.h"

#include <chrono>
#include <thread>
#include <vector>

#include "commun/format.h"
#include "ecran/affichage.h"
#include "systeme/signal.h"

namespace tavexo {

using Horloge = std::chrono::steady_clock;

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

void Simulateur::accepter(std::shared_ptr<Connexion> c) {
  std::list<Fil> finis;
  bool refuse = false;
  {
    std::lock_guard<std::mutex> garde(mu_);
    for (auto it = fils_.begin(); it != fils_.end();) {
      auto suivant = std::next(it);
      if (it->fini->load()) finis.splice(finis.end(), fils_, it);
      it = suivant;
    }
    if (arrete_ || fils_.size() >= kConnexionsMax) {
      refuse = true;
    } else {
      auto fini = std::make_shared<std::atomic<bool>>(false);
      fils_.push_back(Fil{c, fini, std::thread([this, c, fini] {
                            servir(c);
                            fini->store(true);
                          })});
    }
  }
  // Ces fils ont rendu (ou vont rendre : fini est leur dernier geste).
  for (Fil& f : finis) f.fil.join();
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
  Lecteur lecteur = NouveauLecteur(*c);
  c->echeanceLecture(Horloge::now() + std::chrono::seconds(options_.silence));
  auto bonjour = lecteur.Lire();
  if (bonjour.erreur) {
    dire_("connexion perdue avant le bonjour : " + bonjour.erreur.message());
    c->fermer();
    return;
  }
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
    dire_("agent " + quoter(machine) + " refusé : mauvais jeton");
    return;
  }
  // Un nom déjà connecté garde sa place (il la reprend) ; un nouveau en prend une, s'il
  // en reste. La place est prise avant le bienvenue, pour que deux accueils simultanés
  // ne dépassent pas la borne, mais la liaison n'est publiée qu'après : aucun appui ne
  // doit partir avant le bienvenue.
  bool nouveau = false;
  bool plein = false;
  {
    std::lock_guard<std::mutex> garde(mu_);
    nouveau = agents_.count(machine) == 0;
    plein = nouveau && agents_.size() + enAccueil_ >= kAgentsMax;
    if (nouveau && !plein) ++enAccueil_;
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
  std::shared_ptr<Liaison> ancienne;
  {
    std::lock_guard<std::mutex> garde(mu_);
    if (nouveau) --enAccueil_;
    auto& place = agents_[machine];
    ancienne = std::move(place);
    liaison->ordre = ++ordre_;
    place = liaison;
  }
  // Accueillie dans le modèle avant de fermer l'ancienne : la perte que son fil va
  // noter porte une session déjà remplacée, et ne montre pas la machine partie.
  const std::uint64_t session = modele_.accueillir(machine);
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
      if (lu.erreur.message().rfind("message illisible", 0) == 0) {
        dire_(lu.erreur.message());
        continue;
      }
      fin = lu.erreur.est(ErrFinDeFlux())
                ? "l'agent " + quoter(machine) + " a fermé la connexion"
                : "connexion perdue avec " + quoter(machine) + " : " + lu.erreur.message();
      break;
    }
    modele_.recevoir(session, lu.valeur);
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
