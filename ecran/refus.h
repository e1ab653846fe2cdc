// Les jetons refusés, adresse par adresse : de quoi borner le journal et écarter qui
// essaie des jetons à la chaîne.
//
// - Une ligne de journal par adresse et par minute au plus : la première d'une minute
//   le dit, les suivantes sont comptées et leur nombre part avec la ligne suivante ;
//   seul l'écart (une fois par minute au plus) a toujours sa ligne.
// - kRefusMax refus d'une même adresse en moins de kFenetre (fenêtre glissante) :
//   l'adresse est écartée kFenetre durant ; ses connexions sont fermées dès l'accept,
//   sans rien lire.
// - La mémoire est bornée : kAdressesMax adresses suivies au plus ; au-delà, celles
//   dont rien ne dépend plus sont oubliées, puis, s'il le faut, le quart le plus ancien.
//
// L'heure est donnée par l'appelant (horloge monotone, ou celle d'un essai). Pas de
// verrou ici : le port des agents s'en sert dans le fil de sa boucle.
#ifndef TAVEXO_ECRAN_REFUS_H
#define TAVEXO_ECRAN_REFUS_H

#include <array>
#include <chrono>
#include <cstddef>
#include <map>
#include <string>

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

  std::size_t suivies() const { return suivis_.size(); }

 private:
  struct Suivi {
    std::array<Horloge::time_point, kRefusMax> derniers{};  // anneau des derniers refus
    std::size_t n = 0;                                      // refus notés en tout
    bool aDit = false;
    Horloge::time_point derniereLigne{};
    std::size_t tus = 0;
    Horloge::time_point ecarteeJusqua{};
    Horloge::time_point activite{};  // dernier refus
  };
  void faireDeLaPlace(Horloge::time_point t);

  std::map<std::string, Suivi> suivis_;
};

}  // namespace tavexo

#endif
