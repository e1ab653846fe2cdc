#include "ecran/refus.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tavexo {

bool LimiteRefus::ecartee(const std::string& adresse, Horloge::time_point t) const {
  const auto s = suivis_.find(adresse);
  return s != suivis_.end() && t < s->second.ecarteeJusqua;
}

LimiteRefus::Decision LimiteRefus::refuser(const std::string& adresse, Horloge::time_point t) {
  if (suivis_.count(adresse) == 0 && suivis_.size() >= kAdressesMax) faireDeLaPlace(t);
  Suivi& s = suivis_[adresse];
  // Celui-ci et les kRefusMax - 1 précédents en moins d'une fenêtre : le plus ancien
  // d'entre eux est dans l'anneau à la place qui suit celle de ce refus.
  const bool cinqEnUneMinute =
      s.n + 1 >= kRefusMax && t - s.derniers[(s.n + 1) % kRefusMax] < kFenetre;
  s.derniers[s.n % kRefusMax] = t;
  ++s.n;
  s.activite = t;
  Decision d;
  if (cinqEnUneMinute && t >= s.ecarteeJusqua) {
    s.ecarteeJusqua = t + kFenetre;
    d.ecarteeMaintenant = true;
  }
  // L'écart se dit toujours (une fois par minute au plus, puisqu'il dure la minute),
  // avec le compte des refus tus jusque-là.
  if (d.ecarteeMaintenant || !s.aDit || t - s.derniereLigne >= kFenetre) {
    d.dire = true;
    d.tus = s.tus;
    s.aDit = true;
    s.derniereLigne = t;
    s.tus = 0;
  } else {
    ++s.tus;
  }
  return d;
}

void LimiteRefus::faireDeLaPlace(Horloge::time_point t) {
  // D'abord tout ce qui n'écarte plus personne et ne compte plus pour aucune fenêtre.
  for (auto it = suivis_.begin(); it != suivis_.end();) {
    const Suivi& s = it->second;
    if (t >= s.ecarteeJusqua && t - s.activite >= kFenetre) {
      it = suivis_.erase(it);
    } else {
      ++it;
    }
  }
  // Toutes comptent encore (un balayage d'adresses) : les plus anciennes partent, un
  // quart d'un coup, pour que chaque adresse nouvelle ne coûte pas un parcours entier.
  if (suivis_.size() < kAdressesMax) return;
  std::vector<std::map<std::string, Suivi>::iterator> parActivite;
  parActivite.reserve(suivis_.size());
  for (auto it = suivis_.begin(); it != suivis_.end(); ++it) parActivite.push_back(it);
  const std::size_t n = suivis_.size() / 4;
  std::nth_element(parActivite.begin(), parActivite.begin() + static_cast<std::ptrdiff_t>(n),
                   parActivite.end(),
                   [](const auto& a, const auto& b) { return a->second.activite < b->second.activite; });
  for (std::size_t k = 0; k < n; ++k) suivis_.erase(parActivite[k]);
}

}  // namespace tavexo
