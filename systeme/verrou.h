// Un verrou exclusif sur un fichier, pour qu'un seul agent tourne par utilisateur.
//
// flock : le verrou appartient à la description de fichier ouverte, et le système le
// rend quand le processus meurt, de quelque façon que ce soit ; aucun fichier périmé
// ne bloque l'agent suivant. Le descripteur est fermé à l'exécution : aucun programme
// lancé par l'agent n'hérite du verrou.
#ifndef TAVEXO_SYSTEME_VERROU_H
#define TAVEXO_SYSTEME_VERROU_H

#include <string>

#include "commun/erreur.h"
#include "systeme/processus.h"  // Descripteur

namespace tavexo {

// L'erreur distinguée (Erreur::est) d'un verrou déjà tenu par un autre processus.
const Erreur& ErrVerrouPris();

// Un verrou tenu. Déplaçable, non copiable ; rendu à la destruction. Un seul fil à la
// fois.
class Verrou {
 public:
  // Prend sans attendre le verrou exclusif de `chemin`, créé en 0600 s'il manque, et y
  // écrit le numéro du processus. Rend l'erreur du système, ou, quand un autre le tient,
  // une erreur qui enveloppe ErrVerrouPris et dont le message nomme son pid (celui qu'il
  // y a écrit) : « tenu par le processus 1234 ».
  static Resultat<Verrou> prendre(const std::string& chemin);

  Verrou() = default;

 private:
  explicit Verrou(Descripteur fd) : fd_(std::move(fd)) {}
  Descripteur fd_;
};

}  // namespace tavexo

#endif
