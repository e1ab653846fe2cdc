#include "ecran/refus.h"

namespace tavexo {

bool LimiteRefus::ecartee(const std::string& adresse, Horloge::time_point t) const {
  return ecarts_.ecartee(adresse, t);
}

LimiteRefus::Decision LimiteRefus::refuser(const std::string& adresse, Horloge::time_point t) {
  Decision d;
  d.ecarteeMaintenant = ecarts_.noter(adresse, t).ecarteeMaintenant;
  // L'écart se dit toujours (une fois par minute au plus, puisqu'il dure la minute),
  // avec le compte des refus tus jusque-là.
  const LimiteParCle::Verdict ligne = lignes_.noter(adresse, t, {}, d.ecarteeMaintenant);
  d.dire = ligne.admis;
  d.tus = ligne.tus;
  return d;
}

}  // namespace tavexo
