// La liste des touches et les messages d'état envoyés à l'écran.
#include "agent/agent.h"

#include <utility>

namespace tavexo {

void Agent::envoyerTouches() {
  {
    Garde garde(mu);
    if (listeEnVol) {
      // Le fil qui écrit la liste en cours enverra la plus récente ensuite.
      listeAttendue = true;
      return;
    }
    listeEnVol = true;
  }
  for (;;) {
    Message m;
    m.Type = "touches";
    {
      Garde garde(mu);
      // Les octets des icônes sont partagés, pas copiés : le verrou reste bref.
      m.Touches = config.touches([this](const ToucheConfig& t) REQUIRES(mu) -> Png {
        const auto trouvee = icones.find(t.ID);
        return trouvee == icones.end() ? nullptr : trouvee->second;
      });
      m.Erreur = erreur;
    }
    envoyer(m);
    bool etats = false;
    {
      Garde garde(mu);
      if (listeAttendue) {
        // Demandée pendant l'envoi : elle part maintenant, à jour, et les états de ses
        // touches la suivront.
        listeAttendue = false;
        etatsAttendus = true;
        continue;
      }
      listeEnVol = false;
      etats = std::exchange(etatsAttendus, false);
    }
    if (etats) envoyerEtats();
    return;
  }
}

void Agent::envoyerEtats() {
  Garde lot(emission);
  std::vector<Message> etats;
  {
    Garde garde(mu);
    if (listeEnVol) {
      etatsAttendus = true;
      return;
    }
    etats.reserve(config.Touches.size());
    for (const ToucheConfig& t : config.Touches) etats.push_back(etat(t));
  }
  for (const Message& m : etats) envoyer(m);
}

void Agent::envoyerEtat(const std::string& id) {
  Garde lot(emission);
  Message m;
  {
    Garde garde(mu);
    const ToucheConfig t = config.touche(id);
    if (t.ID.empty()) return;
    if (listeEnVol) {
      // L'état le plus récent partira avec les autres, après la liste.
      etatsAttendus = true;
      return;
    }
    m = etat(t);
  }
  envoyer(m);
}

Message Agent::etat(const ToucheConfig& t) const {
  Message m;
  m.Type = "etat";
  m.ID = t.ID;
  if (!t.Sonde.empty()) {
    if (const std::optional<Sondage> s = sondes->resultat(t.ID)) {
      m.Valeur = s->valeur;
      m.Actif = s->actif;
    }
  }
  if (!t.Application.empty()) {
    const auto o = ouvertes.find(t.Application);
    m.Ouverte = o != ouvertes.end() && o->second;
    return m;
  }
  const auto e = enCours.find(t.ID);
  m.EnCours = e != enCours.end() && e->second;
  const auto d = derniers.find(t.ID);
  if (d != derniers.end()) {
    Issue dernier = d->second.issue;
    // L'âge suit l'heure murale, tronqué à la seconde, jamais négatif (heure reculée).
    const auto age = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now() - d->second.fin);
    dernier.Age = age.count() > 0 ? age.count() : 0;
    m.Dernier = dernier;
  }
  return m;
}

}  // namespace tavexo
