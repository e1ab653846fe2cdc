#include "ecran/appairage/codes_appairage.h"

#include <algorithm>

#include "ecran/appairage/appareils.h"
#include "systeme/hasard.h"

namespace tavexo {

CodesAppairage::CodesAppairage(Horloge horloge) : horloge_(std::move(horloge)) {}

std::string CodesAppairage::nouveau() {
  std::string code = base32AuHasard(16);
  const Instant maintenant = horloge_();
  std::lock_guard<std::mutex> garde(mu_);
  // Place faite d'abord aux codes périmés, puis à celui qui finit le plus tôt (le plus
  // ancien : tous ont la même validité).
  std::erase_if(fin_, [&](const auto& e) { return e.second <= maintenant; });
  while (fin_.size() >= kCodesMax) {
    fin_.erase(std::min_element(fin_.begin(), fin_.end(), [](const auto& a, const auto& b) {
      return a.second < b.second;
    }));
  }
  fin_[empreinteHex(code)] = maintenant + kValidite;
  return code;
}

CodesAppairage::Issue CodesAppairage::consommer(std::string_view code) {
  // L'empreinte, pas le code, sert de clé : la recherche ne compare jamais le secret
  // lui-même, et sa durée ne dit rien de lui.
  const std::string cle = empreinteHex(code);
  const Instant maintenant = horloge_();
  std::lock_guard<std::mutex> garde(mu_);
  const auto e = fin_.find(cle);
  if (e == fin_.end()) return Issue::Inconnu;
  const bool valable = maintenant < e->second;
  fin_.erase(e);
  return valable ? Issue::Accepte : Issue::Expire;
}

std::string texteRefusCode(CodesAppairage::Issue issue) {
  switch (issue) {
    case CodesAppairage::Issue::Expire:
      return "ce code d'appairage a expiré (il vaut 10 minutes) : demandez-en un nouveau "
             "sur le Mac avec « tavexo-ecran appairer »";
    case CodesAppairage::Issue::Inconnu:
      return "ce code d'appairage a déjà servi ou n'existe pas : demandez-en un nouveau "
             "sur le Mac avec « tavexo-ecran appairer »";
    case CodesAppairage::Issue::Accepte:
      break;
  }
  return "";
}

}  // namespace tavexo
