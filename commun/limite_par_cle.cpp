#include "commun/limite_par_cle.h"

#include <algorithm>

namespace tavexo {

bool LimiteParCle::finie(const Suivi& s, Horloge::time_point t) const {
  return t - s.debut >= reglages_.duree;
}

LimiteParCle::Verdict LimiteParCle::noterDans(Suivi& s, Horloge::time_point t,
                                              std::string_view note, bool forcer) {
  Verdict v;
  s.activite = t;
  if (reglages_.fenetre == Fenetre::Glissante) {
    const std::size_t taille = reglages_.admis;
    if (s.derniers.size() != taille) s.derniers.assign(taille, Horloge::time_point{});
    // Le plus ancien des `admis` précédents est à la place que prend celui-ci.
    Horloge::time_point& place = s.derniers[s.n % taille];
    const bool deTrop = s.n >= taille && t - place < reglages_.duree;
    place = t;
    ++s.n;
    if (deTrop && reglages_.ecart.count() > 0 && t >= s.ecarteeJusqua) {
      s.ecarteeJusqua = t + reglages_.ecart;
      v.ecarteeMaintenant = true;
    }
    v.admis = !deTrop || forcer;
  } else if (!s.ouvert || forcer || finie(s, t)) {
    v.admis = true;
    v.note = std::move(s.note);
    s.debut = t;
    s.dansFenetre = 1;
    s.note = note;
    s.ouvert = true;
  } else if (s.dansFenetre < reglages_.admis) {
    v.admis = true;
    ++s.dansFenetre;
  }
  if (v.admis) {
    v.tus = s.tus;
    s.tus = 0;
  } else {
    ++s.tus;
  }
  return v;
}

LimiteParCle::Verdict LimiteParCle::noter(std::string_view cle, Horloge::time_point t,
                                          std::string_view note, bool forcer,
                                          const Bilan& bilan) {
  auto it = suivies_.find(cle);
  if (it == suivies_.end()) {
    if (suivies_.size() >= reglages_.clesMax) faireDeLaPlace(t, bilan);
    if (suivies_.size() >= reglages_.clesMax) {
      Verdict v = noterDans(commune_, t, reglages_.noteCommune, forcer);
      v.partage = true;
      return v;
    }
    it = suivies_.emplace(std::string(cle), Suivi{}).first;
  }
  return noterDans(it->second, t, note, forcer);
}

bool LimiteParCle::pleine(std::string_view cle, Horloge::time_point t) const {
  const auto it = suivies_.find(cle);
  return it != suivies_.end() && it->second.ouvert && !finie(it->second, t) &&
         it->second.dansFenetre >= reglages_.admis;
}

LimiteParCle::Horloge::time_point LimiteParCle::finFenetre(std::string_view cle) const {
  const auto it = suivies_.find(cle);
  if (it == suivies_.end() || !it->second.ouvert) return {};
  return it->second.debut + reglages_.duree;
}

bool LimiteParCle::ecartee(std::string_view cle, Horloge::time_point t) const {
  const auto it = suivies_.find(cle);
  return it != suivies_.end() && t < it->second.ecarteeJusqua;
}

void LimiteParCle::oublierClesFinies(Horloge::time_point t, const Bilan& bilan) {
  for (auto it = suivies_.begin(); it != suivies_.end();) {
    Suivi& s = it->second;
    if (finie(s, t)) {
      if (s.tus > 0 && bilan) bilan(it->first, s.tus, s.note);
      it = suivies_.erase(it);
    } else {
      ++it;
    }
  }
}

void LimiteParCle::oublierFinies(Horloge::time_point t, const Bilan& bilan) {
  oublierClesFinies(t, bilan);
  // La clé commune n'est pas oubliée : sa fenêtre finie, ses tus partent et se remettent
  // à zéro.
  if (commune_.ouvert && finie(commune_, t) && commune_.tus > 0) {
    if (bilan) bilan({}, commune_.tus, commune_.note);
    commune_.tus = 0;
  }
}

void LimiteParCle::faireDeLaPlace(Horloge::time_point t, const Bilan& bilan) {
  if (reglages_.debordement == Debordement::Partage) {
    oublierClesFinies(t, bilan);
    return;
  }
  // D'abord tout ce qui n'écarte plus personne et ne compte plus pour aucune fenêtre.
  for (auto it = suivies_.begin(); it != suivies_.end();) {
    const Suivi& s = it->second;
    if (t >= s.ecarteeJusqua && t - s.activite >= reglages_.duree) {
      it = suivies_.erase(it);
    } else {
      ++it;
    }
  }
  // Toutes comptent encore (un balayage d'adresses) : les moins récemment actives
  // partent, un quart d'un coup.
  if (suivies_.size() < reglages_.clesMax) return;
  std::vector<decltype(suivies_)::iterator> parActivite;
  parActivite.reserve(suivies_.size());
  for (auto it = suivies_.begin(); it != suivies_.end(); ++it) parActivite.push_back(it);
  const std::size_t n = std::max<std::size_t>(1, suivies_.size() / 4);
  std::nth_element(parActivite.begin(), parActivite.begin() + static_cast<std::ptrdiff_t>(n),
                   parActivite.end(),
                   [](const auto& a, const auto& b) { return a->second.activite < b->second.activite; });
  for (std::size_t k = 0; k < n; ++k) suivies_.erase(parActivite[k]);
}

}  // namespace tavexo
