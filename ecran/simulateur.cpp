#include "ecran/simulateur.h"

#include <chrono>
#include <thread>

#include "commun/format.h"
#include "ecran/affichage.h"
#include "systeme/signal.h"

namespace tavexo {

using Horloge = std::chrono::steady_clock;

Simulateur::Simulateur(OptionsEcran options, Modele& modele,
                       std::function<void(const std::string&)> dire)
    : options_(std::move(options)), modele_(modele), dire_(std::move(dire)) {}

void Simulateur::servir(const std::shared_ptr<Connexion>& c) {
  Lecteur lecteur = NouveauLecteur(*c);
  c->echeanceLecture(Horloge::now() + std::chrono::seconds(options_.silence));
  auto bonjour = lecteur.Lire();
  if (bonjour.erreur) {
    dire_("connexion perdue avant le bonjour : " + bonjour.erreur.message());
    return;
  }
  const Message& b = bonjour.valeur;
  if (b.Type != "bonjour") {
    dire_("premier message inattendu : " + quoter(b.Type));
    return;
  }
  if (b.Jeton != options_.jeton) {
    Message refus;
    refus.Type = "refus";
    refus.Raison = "jeton refusé";
    envoyer(*c, refus);
    dire_("agent " + quoter(b.Machine) + " refusé : mauvais jeton");
    return;
  }
  Message bienvenue;
  bienvenue.Type = "bienvenue";
  envoyer(*c, bienvenue);
  dire_("agent " + quoter(b.Machine) + " accueilli (protocole " + std::to_string(b.Protocole) +
        ")");
  modele_.accueillir(b.Machine);
  {
    std::lock_guard<std::mutex> garde(mu_);
    courante_ = c;
  }
  Signal fini;
  std::thread battant([this, c, &fini] {
    const auto periode = std::chrono::seconds(options_.battement);
    while (!fini.attendre(periode)) {
      Message m;
      m.Type = "battement";
      if (envoyer(*c, m)) return;
    }
  });
  for (;;) {
    c->echeanceLecture(Horloge::now() + std::chrono::seconds(options_.silence));
    auto lu = lecteur.Lire();
    if (lu.erreur) {
      // Une ligne illisible n'empêche pas de lire la suivante.
      if (lu.erreur.message().rfind("message illisible", 0) == 0) {
        dire_(lu.erreur.message());
        continue;
      }
      dire_(lu.erreur.est(ErrFinDeFlux()) ? "l'agent a fermé la connexion"
                                          : "connexion perdue : " + lu.erreur.message());
      break;
    }
    modele_.recevoir(lu.valeur);
  }
  fini.declencher();
  battant.join();
  c->fermer();
  {
    std::lock_guard<std::mutex> garde(mu_);
    if (courante_ == c) courante_.reset();
  }
  modele_.perdre();
}

std::uint64_t Simulateur::appuyer(const std::string& id) {
  std::shared_ptr<Connexion> c;
  std::uint64_t numero;
  {
    std::lock_guard<std::mutex> garde(mu_);
    c = courante_;
    numero = ++numero_;
  }
  if (!c) {
    dire_("pas d'agent connecté : appui sur " + sansControles(id) + " ignoré");
    return 0;
  }
  // Noté avant l'envoi : le compte rendu peut revenir avant que l'écriture ne rende.
  modele_.noterAppui(numero, id);
  Message m;
  m.Type = "appui";
  m.Numero = numero;
  m.Touche = id;
  // L'id vient d'une requête de la page ou du clavier : rien de brut au terminal.
  dire_("appui n°" + std::to_string(numero) + " sur " + sansControles(id));
  if (envoyer(*c, m)) return 0;
  return numero;
}

Erreur Simulateur::envoyer(Connexion& c, const Message& m) {
  const std::string ligne = EncoderLigne(m);
  std::lock_guard<std::mutex> garde(ecriture_);
  c.echeanceEcriture(Horloge::now() + std::chrono::seconds(5));
  return c.ecrire(ligne);
}

}  // namespace tavexo
