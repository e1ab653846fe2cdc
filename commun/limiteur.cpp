#include "commun/limiteur.h"

namespace tavexo {

namespace {

// « 1 min », « 90 s » : la fenêtre telle que le bilan la nomme.
std::string duree(std::chrono::nanoseconds d) {
  const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secondes >= 60 && secondes % 60 == 0) return std::to_string(secondes / 60) + " min";
  if (secondes >= 1) return std::to_string(secondes) + " s";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace

void Limiteur::direBilan(Sorte& s) {
  if (s.tues == 0) return;
  journal_.ecrire(std::to_string(s.tues) + " " + s.pluriel + " depuis " + duree(fenetre_));
  s.tues = 0;
}

bool Limiteur::ecrire(std::string_view sorte, std::string_view message, std::string_view pluriel,
                      Horloge::time_point maintenant) {
  std::lock_guard<std::mutex> garde(mu_);
  auto it = sortes_.find(sorte);
  if (it == sortes_.end()) {
    if (sortes_.size() >= kSortesMax) {
      // Plus de place : les sortes finies laissent la leur ; sinon la ligne est comptée
      // avec les autres sans place, sous une seule fenêtre.
      oublierFinies(maintenant);
    }
    if (sortes_.size() >= kSortesMax) {
      if (autres_.pluriel.empty() || maintenant - autres_.debut >= fenetre_) {
        direBilan(autres_);
        autres_.debut = maintenant;
        autres_.pluriel = "lignes d'autres sortes";
        journal_.ecrire(message);
        return true;
      }
      ++autres_.tues;
      return false;
    }
    Sorte& s = sortes_[std::string(sorte)];
    s.debut = maintenant;
    s.pluriel = pluriel;
    journal_.ecrire(message);
    return true;
  }
  Sorte& s = it->second;
  if (maintenant - s.debut < fenetre_) {
    ++s.tues;
    return false;
  }
  direBilan(s);
  s.debut = maintenant;
  s.pluriel = pluriel;
  journal_.ecrire(message);
  return true;
}

void Limiteur::oublierFinies(Horloge::time_point maintenant) {
  for (auto i = sortes_.begin(); i != sortes_.end();) {
    if (maintenant - i->second.debut >= fenetre_) {
      direBilan(i->second);
      i = sortes_.erase(i);
    } else {
      ++i;
    }
  }
}

void Limiteur::bilan(Horloge::time_point maintenant) {
  std::lock_guard<std::mutex> garde(mu_);
  oublierFinies(maintenant);
  if (!autres_.pluriel.empty() && maintenant - autres_.debut >= fenetre_) direBilan(autres_);
}

}  // namespace tavexo
