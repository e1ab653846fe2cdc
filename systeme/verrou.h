// Un verrou exclusif sur un fichier, pour qu'un seul agent tourne par utilisateur.
//
// flock : le verrou appartient à la description de fichier ouverte, et le système le
// rend quand le processus meurt, de quelque façon que ce soit ; aucun fichier périmé
// ne bloque l'agent suivant. Le descripteur est fermé à l'exécution : aucun programme
// lancé par l'agent n'hérite du verrou.
//
// Le fichier n'est écrit (vidé, puis le numéro du processus) que s'il est un fichier
// ordinaire à un seul lien qui appartient à l'utilisateur : un lien physique posé là
// mènerait sinon à vider un fichier de l'utilisateur. Tout autre chose à ce chemin (un
// lien symbolique, un dossier, un fichier d'un autre utilisateur) est verrouillé tel
// quel par une ouverture en lecture seule, sans rien y écrire, quand c'est possible :
// deux agents se verrouillent encore l'un l'autre.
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
  // écrit le numéro du processus quand le fichier s'y prête (voir plus haut). Rend
  // l'erreur du système, ou, quand un autre le tient, une erreur qui enveloppe
  // ErrVerrouPris et dont le message nomme son pid (celui qu'il y a écrit) : « tenu par
  // le processus 1234 ». Quand `chemin` ne peut être ouvert ni en écriture ni en lecture
  // (un lien vers rien, un tube, un fichier interdit), l'erreur le dit ; l'appelant dira
  // de le retirer. Un fichier remplacé entre l'ouverture et la prise est repris.
  static Resultat<Verrou> prendre(const std::string& chemin);

  Verrou() = default;

  // Vrai quand `chemin` désigne encore le fichier verrouillé : un nettoyeur qui l'efface
  // laisserait un second agent en créer et en verrouiller un autre. Un fstat et un stat,
  // sans plus : assez léger pour chaque tic du guet. Faux pour un verrou vide.
  bool enPlace() const;

  // Vrai quand le numéro du processus a été écrit dans le fichier ; faux quand le verrou
  // a été pris sans rien y écrire.
  bool ecrit() const { return ecrit_; }

 private:
  Verrou(Descripteur fd, std::string chemin, bool ecrit)
      : fd_(std::move(fd)), chemin_(std::move(chemin)), ecrit_(ecrit) {}
  Descripteur fd_;
  std::string chemin_;
  bool ecrit_ = false;
};

}  // namespace tavexo

#endif
