// Les lignes répétées du journal, bornées en nombre : sous une attaque, une ligne par
// connexion refusée en ferait des millions.
//
// Chaque ligne appartient à une sorte (« connexion refusée », « bonjour illisible »…),
// que l'appelant nomme. La première ligne d'une sorte est écrite, puis celles de la même
// sorte sont comptées sans être écrites jusqu'à la fin de la fenêtre (1 min) ; une ligne
// de bilan dit alors combien ont été tues : « 37 connexions refusées depuis 1 min ».
// Le bilan vient avant la ligne suivante de la sorte, ou au plus tard à l'appel de
// `bilan` qui suit la fin de la fenêtre : l'appelant l'appelle à intervalles réguliers
// (son battement), sans quoi un compte resterait en suspens.
//
// Toutes les méthodes peuvent être appelées depuis n'importe quel fil.
#ifndef TAVEXO_COMMUN_LIMITEUR_H
#define TAVEXO_COMMUN_LIMITEUR_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "commun/journal.h"
#include "commun/limite_par_cle.h"
#include "commun/mutex.h"

namespace tavexo {

class Limiteur {
 public:
  using Horloge = std::chrono::steady_clock;

  // Les sortes suivies à la fois au plus : une sorte nommée d'après ce qu'envoie le
  // réseau (une adresse) ne fait pas grandir la mémoire sans fin. Au-delà, les lignes
  // d'une sorte nouvelle sont comptées ensemble, sous « lignes d'autres sortes ».
  static constexpr std::size_t kSortesMax = 256;

  // Écrit dans `journal`, qui doit vivre plus longtemps que le limiteur.
  explicit Limiteur(Journal& journal, std::chrono::nanoseconds fenetre = std::chrono::minutes(1))
      : journal_(journal),
        fenetre_(fenetre),
        sortes_({.fenetre = LimiteParCle::Fenetre::Fixe,
                 .duree = fenetre,
                 .clesMax = kSortesMax,
                 .debordement = LimiteParCle::Debordement::Partage,
                 .noteCommune = "lignes d'autres sortes"}) {}
  Limiteur(const Limiteur&) = delete;
  Limiteur& operator=(const Limiteur&) = delete;

  // Écrit `message` quand la sorte `sorte` n'a pas eu de ligne écrite depuis une
  // fenêtre ; sinon le compte. `pluriel` nomme les lignes tues dans le bilan
  // (« connexions refusées »). Rend vrai quand la ligne a été écrite. `maintenant` :
  // l'horloge, qu'un essai fixe.
  bool ecrire(std::string_view sorte, std::string_view message, std::string_view pluriel,
              Horloge::time_point maintenant = Horloge::now()) EXCLUDES(mu_);

  // Écrit le bilan de chaque sorte dont la fenêtre est finie et qui a des lignes tues,
  // et oublie les sortes dont la fenêtre est finie.
  void bilan(Horloge::time_point maintenant = Horloge::now()) EXCLUDES(mu_);

 private:
  // « 37 connexions refusées depuis 1 min ».
  void direBilan(std::uint64_t tus, std::string_view pluriel);

  Journal& journal_;
  const std::chrono::nanoseconds fenetre_;
  Mutex mu_;  // pris avant celui du Journal, une feuille
  LimiteParCle sortes_ GUARDED_BY(mu_);
};

}  // namespace tavexo

#endif
