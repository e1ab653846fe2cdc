// Les appuis de l'écran : réponse immédiate, action dans un fil à elle, compte rendu.
#include "agent/agent.h"
#include "commun/format.h"

namespace tavexo {

void Agent::appui(const std::shared_ptr<Connexion>& c, const Message& m) {
  const std::uint64_t numero = m.Numero;
  ToucheConfig t;
  bool commande = false;
  bool dejaEnCours = false;
  {
    // Trouver la touche, tester et poser enCours sous une seule prise du verrou : de
    // deux appuis d'une même commande, un seul est pris.
    Garde garde(mu);
    t = config.touche(m.Touche);
    commande = !t.ID.empty() && !t.Commande.empty();
    if (commande) {
      const auto e = enCours.find(t.ID);
      dejaEnCours = e != enCours.end() && e->second;
      if (!dejaEnCours) enCours[t.ID] = true;
    }
  }
  journal.ecrire("appui " + std::to_string(numero) + " sur " + quoter(m.Touche, 40));

  // Les comptes rendus partent sur la connexion de l'appui, même si une autre
  // session a commencé entre-temps : ils s'y perdent alors, sans retenter.
  // L'issue finale va aussi au journal, avec le numéro et la touche de l'appui : c'est
  // là que l'on cherche pourquoi une touche « ne fait rien ». Le détail est cité, car
  // la sortie d'une commande peut tenir sur plusieurs lignes.
  auto rendre = [this, c, numero, touche = m.Touche](const std::string& issue,
                                                     const std::string& detail) {
    if (issue != "pris") {
      std::string ligne =
          "appui " + std::to_string(numero) + " sur " + quoter(touche, 40) + " : " + issue;
      if (!detail.empty()) ligne += " " + quoter(detail, 200);
      journal.ecrire(ligne);
    }
    Message r;
    r.Type = "compte_rendu";
    r.Numero = numero;
    r.Issue = issue;
    r.Detail = detail;
    if (Erreur e = envoyerSur(*c, r)) c->fermer(e);
  };

  if (t.ID.empty()) {
    rendre("echoue", "touche inconnue");
    return;
  }
  if (dejaEnCours) {
    rendre("echoue", "déjà en cours");
    return;
  }

  if (!commande) {
    // Une rafale d'appuis ne doit pas lancer des milliers de fils et de processus.
    if (!reserverOuverture()) {
      rendre("echoue", "trop d'ouvertures en cours");
      return;
    }
    rendre("pris", "");
    const bool lancee = lancerTache([this, rendre, bundle = t.Application] {
      const Erreur e = ouvrir(bundle);
      if (e) {
        rendre("echoue", e.message());
      } else {
        rendre("fait", "");
      }
      // La place se rend quand le fil n'a plus rien à faire : le nombre de fils
      // reste borné même quand les comptes rendus attendent leur tour d'écriture.
      rendreOuverture();
    });
    if (!lancee) {
      rendreOuverture();
      rendre("echoue", "trop d'actions en cours");
    }
    return;
  }

  rendre("pris", "");

  // L'état « en cours » part avant que le fil ne démarre : l'état final ne peut pas
  // le devancer.
  envoyerEtat(t.ID);
  auto terminer = [this, rendre, id = t.ID](const Execution& r) {
    {
      Garde garde(mu);
      enCours.erase(id);
      derniers[id] = resultat{Issue{r.issue, r.detail, 0}, std::chrono::system_clock::now()};
    }
    rendre(r.issue, r.detail);
    envoyerEtat(id);
    // Une touche qui bascule montre aussitôt son nouvel état.
    sondes->apresCommande(id);
  };
  const bool lancee = lancerTache([this, terminer, t] {
    terminer(executer(t.Commande, std::chrono::seconds(t.Delai)));
  });
  if (!lancee) {
    // Rien n'a tourné : l'appui est refusé, mais la dernière exécution reste celle
    // que l'écran montrait.
    {
      Garde garde(mu);
      enCours.erase(t.ID);
    }
    rendre("echoue", "trop d'actions en cours");
    envoyerEtat(t.ID);
  }
}

}  // namespace tavexo
