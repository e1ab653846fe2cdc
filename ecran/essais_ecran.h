// Pour essayer et tester l'écran (démonstration, essais de bout en bout) : un scénario
// d'appuis (--appuis, --puis-quitter), les appuis tapés au clavier (--clavier) et une
// durée de vie (--duree). Rien de cela ne sert à l'écran d'un utilisateur.
//
// Chacun tourne dans un fil à lui, détaché : `ecran` doit vivre jusqu'à la fin du
// processus (le programme ne rend jamais de main). `quitter` termine le processus.
#ifndef TAVEXO_ECRAN_ESSAIS_ECRAN_H
#define TAVEXO_ECRAN_ESSAIS_ECRAN_H

#include <functional>
#include <string>
#include <vector>

#include "ecran/ecran.h"

namespace tavexo {

struct EssaisEcran {
  // Appuyées l'une après l'autre, chacune une fois la précédente finie, chez le
  // dernier Mac accueilli.
  std::vector<std::string> appuis;
  bool puisQuitter = false;  // statut 0 à la fin du scénario
  bool clavier = false;      // une ligne de l'entrée standard : l'id d'une touche
  int duree = 0;             // secondes avant de quitter ; 0 : jamais
};

void lancerEssais(Ecran& ecran, const EssaisEcran& essais,
                  std::function<void(const std::string&)> dire,
                  std::function<void(int)> quitter);

}  // namespace tavexo

#endif
