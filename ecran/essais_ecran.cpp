#include "ecran/essais_ecran.h"

#include <chrono>
#include <iostream>
#include <thread>

namespace tavexo {

void lancerEssais(Ecran& ecran, const EssaisEcran& essais,
                  std::function<void(const std::string&)> dire,
                  std::function<void(int)> quitter) {
  using Horloge = std::chrono::steady_clock;
  if (essais.duree > 0) {
    std::thread([d = essais.duree, dire, quitter] {
      std::this_thread::sleep_for(std::chrono::seconds(d));
      dire("écran : durée écoulée");
      quitter(0);
    }).detach();
  }
  if (!essais.appuis.empty()) {
    std::thread([&ecran, appuis = essais.appuis, puisQuitter = essais.puisQuitter, dire,
                 quitter] {
      Modele& modele = ecran.modele();
      const auto limite = Horloge::now() + std::chrono::minutes(10);
      if (!modele.attendreTouches(limite)) quitter(1);
      for (const std::string& id : appuis) {
        const std::uint64_t numero = ecran.appuyer("", id);
        if (numero == 0 ||
            !modele.attendreFin(numero, id, Horloge::now() + std::chrono::minutes(2))) {
          dire("scénario interrompu sur " + id);
          quitter(1);
        }
      }
      dire("scénario terminé");
      if (puisQuitter) quitter(0);
    }).detach();
  }
  if (essais.clavier) {
    std::thread([&ecran] {
      for (std::string ligne; std::getline(std::cin, ligne);) {
        if (!ligne.empty()) ecran.appuyer("", ligne);
      }
    }).detach();
  }
}

}  // namespace tavexo
