// Les jetons refusés, adresse par adresse : de quoi borner le journal et ralentir qui
// essaie des jetons à la chaîne.
//
// - Une ligne de journal par adresse et par minute au plus : la première d'une minute
//   le dit, les suivantes sont comptées et leur nombre part avec la ligne suivante ;
//   seul l'écart (une fois par minute au plus) a toujours sa ligne.
// - kRefusMax refus d'une même adresse en moins de kFenetre (fenêtre glissante) :
//   l'adresse est écartée kFenetre durant : le port des agents fait alors attendre
//   chacun de ses refus (jamais le bon jeton).
// - La mémoire est bornée : kAdressesMax adresses suivies au plus ; au-delà, celles
//   dont rien ne dépend plus sont oubliées, puis, s'il le faut, le quart le plus ancien.
//
// Deux limites par clé (commun/limite_par_cle.h) : la fenêtre glissante des écarts et la
// fenêtre fixe des lignes. L'heure est donnée par l'appelant (horloge monotone, ou celle
// d'un essai). Pas de verrou ici : le port des agents s'en sert dans le fil de sa boucle.
#ifndef TAVEXO_ECRAN_REFUS_H
#define TAVEXO_ECRAN_REFUS_H

#include <chrono>
#include <cstddef>
#include <string>

#include "commun/limite_par_cle.h"

namespace tavexo {

class LimiteRefus {
 public:
  using Horloge = std::chrono::steady_clock;
  static constexpr std::size_t kRefusMax = 5;
  static constexpr std::chrono::seconds kFenetre{60};
  static constexpr std::size_t kAdressesMax = 4096;

  // Vrai quand `adresse` est écartée à l'instant `t`.
  bool ecartee(const std::string& adresse, Horloge::time_point t) const;

  struct Decision {
    bool dire = false;         // écrire une ligne pour ce refus
    std::size_t tus = 0;       // refus non dits depuis la ligne précédente de l'adresse
    bool ecarteeMaintenant = false;  // ce refus fait écarter l'adresse
  };
  // Note un refus de `adresse` à l'instant `t`.
  Decision refuser(const std::string& adresse, Horloge::time_point t);

  std::size_t suivies() const { return ecarts_.suivies(); }

 private:
  // Les refus de chaque adresse dans la fenêtre glissante, et l'écart qu'ils valent.
  LimiteParCle ecarts_{{.fenetre = LimiteParCle::Fenetre::Glissante,
                        .duree = kFenetre,
                        .admis = kRefusMax - 1,
                        .clesMax = kAdressesMax,
                        .debordement = LimiteParCle::Debordement::PlusAnciens,
                        .ecart = kFenetre}};
  // Une ligne par adresse et par fenêtre. Les deux voient les mêmes refus et oublient
  // donc les mêmes adresses.
  LimiteParCle lignes_{{.fenetre = LimiteParCle::Fenetre::Fixe,
                        .duree = kFenetre,
                        .clesMax = kAdressesMax,
                        .debordement = LimiteParCle::Debordement::PlusAnciens}};
};

}  // namespace tavexo

#endif
