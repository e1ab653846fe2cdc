#include "agent/sonde_calendrier.h"

#include <algorithm>
#include <random>

namespace tavexo {

Calendrier::Calendrier(Reglages r, std::function<double()> alea)
    : reglages_(r), alea_(std::move(alea)) {
  if (!alea_) {
    alea_ = [generateur = std::minstd_rand(std::random_device{}())]() mutable {
      return std::uniform_real_distribution<double>(-1.0, 1.0)(generateur);
    };
  }
}

std::chrono::nanoseconds Calendrier::periode(std::int64_t toutes) {
  const double facteur = 1.0 + 0.1 * std::clamp(alea_(), -1.0, 1.0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(static_cast<double>(toutes) * facteur));
}

void Calendrier::configurer(const std::vector<ToucheConfig>& touches,
                            Horloge::time_point maintenant) {
  std::map<std::string, Cle> cles;
  for (const ToucheConfig& t : touches) {
    if (t.Sonde.empty() || cles.count(t.ID) != 0) continue;
    const auto ancienne = cles_.find(t.ID);
    Cle c;
    if (ancienne != cles_.end() && ancienne->second.args == t.Sonde) {
      c = std::move(ancienne->second);
    } else {
      c.args = t.Sonde;
      c.echeance = maintenant;
      c.version = ++versions_;
    }
    // Jamais moins d'une seconde, même sans vérification : la boucle des échéances
    // sautées avance d'une période à chaque tour.
    c.toutes = std::max<std::int64_t>(t.Toutes.value_or(ToutesParDefaut), 1);
    cles.emplace(t.ID, std::move(c));
  }
  cles_ = std::move(cles);
}

void Calendrier::accueillir(Horloge::time_point maintenant) {
  accueilli_ = true;
  for (auto& [id, c] : cles_) {
    if (enVol_.count(id) != 0) {
      c.relancer = true;
    } else {
      c.echeance = maintenant;
    }
  }
}

void Calendrier::quitter() { accueilli_ = false; }

void Calendrier::apresCommande(const std::string& id, Horloge::time_point maintenant) {
  const auto c = cles_.find(id);
  if (c == cles_.end()) return;
  if (enVol_.count(id) != 0) {
    c->second.relancer = true;
  } else {
    c->second.echeance = maintenant;
  }
}

std::optional<Calendrier::Depart> Calendrier::partir(Horloge::time_point maintenant,
                                                     Horloge::time_point& reveil) {
  reveil = Horloge::time_point::max();
  if (!accueilli_ || enCours() >= reglages_.enMemeTemps) return std::nullopt;

  // La plus en retard des sondes qui ne passent pas déjà.
  auto choisie = cles_.end();
  for (auto c = cles_.begin(); c != cles_.end(); ++c) {
    if (enVol_.count(c->first) != 0) continue;
    if (choisie == cles_.end() || c->second.echeance < choisie->second.echeance) choisie = c;
  }
  if (choisie == cles_.end()) return std::nullopt;
  if (choisie->second.echeance > maintenant) {
    reveil = choisie->second.echeance;
    return std::nullopt;
  }
  // Les départs de la dernière fenêtre : le plus ancien en sort à partis_.front() + fenetre.
  const auto n = static_cast<std::size_t>(std::max(reglages_.departs, 1));
  if (partis_.size() >= n && partis_.front() + reglages_.fenetre > maintenant) {
    reveil = partis_.front() + reglages_.fenetre;
    return std::nullopt;
  }

  Cle& c = choisie->second;
  enVol_.insert(choisie->first);
  partis_.push_back(maintenant);
  if (partis_.size() > n) partis_.erase(partis_.begin());
  c.relancer = false;
  c.echeance = maintenant + periode(c.toutes);
  return Depart{choisie->first, c.args, delaiSonde(c.toutes), c.version};
}

Calendrier::Bilan Calendrier::finir(const Depart& d, Sondage resultat,
                                    Horloge::time_point maintenant) {
  enVol_.erase(d.id);
  const auto trouvee = cles_.find(d.id);
  if (trouvee == cles_.end() || trouvee->second.version != d.version) return {};
  Cle& c = trouvee->second;
  if (c.relancer) {
    c.relancer = false;
    c.echeance = maintenant;
  } else {
    // Les échéances passées pendant le passage sont sautées, pas rattrapées en rafale.
    while (c.echeance <= maintenant) c.echeance += periode(c.toutes);
  }
  Bilan b;
  const std::string avant = c.dernier ? c.dernier->raison : std::string();
  b.affichage = !c.dernier || !memeAffichage(*c.dernier, resultat);
  b.raison = resultat.raison != avant;
  // Un premier passage sans rien à montrer ne change rien à l'écran, qui n'a encore rien.
  if (!c.dernier && resultat.valeur.empty() && !resultat.actif) b.affichage = false;
  c.dernier = std::move(resultat);
  return b;
}

const Sondage* Calendrier::resultat(const std::string& id) const {
  const auto c = cles_.find(id);
  if (c == cles_.end() || !c->second.dernier) return nullptr;
  return &*c->second.dernier;
}

}  // namespace tavexo
