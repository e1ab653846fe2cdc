// Le côté TCP du simulateur d'écran : accueille l'agent qui présente le bon jeton et
// refuse les autres, lui envoie des battements, verse ses messages dans le modèle et
// lui envoie des appuis.
//
// Une connexion est servie à la fois (`servir`, dans le fil qui accepte) ; `appuyer`
// peut être appelée depuis n'importe quel fil (clavier, scénario, page web).
#ifndef TAVEXO_ECRAN_SIMULATEUR_H
#define TAVEXO_ECRAN_SIMULATEUR_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "ecran/modele.h"
#include "systeme/connexion.h"

namespace tavexo {

// Le jeton quand --jeton n'est pas donné : connu de tous, il ne protège rien.
constexpr std::string_view kJetonParDefaut = "secret";

struct OptionsEcran {
  std::string jeton = std::string(kJetonParDefaut);
  int battement = 15;  // secondes entre deux battements
  int silence = 45;    // secondes sans rien lire avant d'abandonner la connexion
};

class Simulateur {
 public:
  // `dire` écrit une ligne pour la personne qui regarde (sortie standard).
  Simulateur(OptionsEcran options, Modele& modele, std::function<void(const std::string&)> dire);

  // Sert une connexion jusqu'à sa fin.
  void servir(const std::shared_ptr<Connexion>& c);

  // Appuie sur la touche `id` avec le numéro suivant ; rend ce numéro, ou 0 quand aucun
  // agent n'est accueilli ou que l'écriture a échoué.
  std::uint64_t appuyer(const std::string& id);

 private:
  Erreur envoyer(Connexion& c, const Message& m);

  const OptionsEcran options_;
  Modele& modele_;
  const std::function<void(const std::string&)> dire_;
  std::mutex ecriture_;  // sérialise les écritures sur la connexion
  std::mutex mu_;        // garde courante_ et numero_
  std::shared_ptr<Connexion> courante_;
  std::uint64_t numero_ = 0;
};

}  // namespace tavexo

#endif
