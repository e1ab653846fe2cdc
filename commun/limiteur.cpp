#include "commun/limiteur.h"

#include <string>

#include "commun/format.h"

namespace tavexo {

void Limiteur::direBilan(std::uint64_t tus, std::string_view pluriel) {
  journal_.ecrire(std::to_string(tus) + " " + std::string(pluriel) + " depuis " +
                  dureeArrondie(fenetre_));
}

bool Limiteur::ecrire(std::string_view sorte, std::string_view message, std::string_view pluriel,
                      Horloge::time_point maintenant) {
  Garde garde(mu_);
  const LimiteParCle::Verdict v =
      sortes_.noter(sorte, maintenant, pluriel, false,
                    [this](std::string_view, std::uint64_t tus, std::string_view note) {
                      direBilan(tus, note);
                    });
  if (!v.admis) return false;
  if (v.tus > 0) direBilan(v.tus, v.note);
  journal_.ecrire(message);
  return true;
}

void Limiteur::bilan(Horloge::time_point maintenant) {
  Garde garde(mu_);
  sortes_.oublierFinies(maintenant, [this](std::string_view, std::uint64_t tus,
                                           std::string_view note) { direBilan(tus, note); });
}

}  // namespace tavexo
