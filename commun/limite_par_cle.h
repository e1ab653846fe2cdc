// Une limite de débit par clé (une adresse, une sorte de ligne, un nom d'hôte) : combien
// d'événements d'une même clé sont admis par fenêtre de temps, le compte de ceux qui ne
// l'ont pas été, et une mémoire bornée quel que soit le nombre de clés qu'invente le
// réseau.
//
// Deux sortes de fenêtres :
// - fixe : la fenêtre s'ouvre au premier événement admis et dure `duree` ; `admis`
//   événements y passent, les suivants sont tus (comptés) jusqu'à sa fin. Le compte des
//   tus est rendu avec l'événement admis qui ouvre la fenêtre suivante, ou par
//   oublierFinies. `forcer` admet un événement quoi qu'il en soit, et ouvre une fenêtre.
// - glissante : un événement est de trop quand `admis` autres de la même clé l'ont
//   précédé de moins de `duree` (tous comptent, admis ou non). Avec un `ecart`, la clé
//   qui en a un de trop est écartée ce temps-là (ecartee), une fois par écart.
//
// Au plus `clesMax` clés suivies. Une clé nouvelle qui ne trouve pas de place :
// - Partage : les clés dont la fenêtre est finie laissent la leur (leur bilan donné) ;
//   sinon elle est comptée avec toutes les autres sans place, sous une seule clé
//   commune (le verdict le dit : `partage`).
// - PlusAnciens : celles dont plus rien ne dépend (ni écartées, ni actives depuis
//   `duree`) partent ; sinon le quart le moins récemment actif, d'un coup, pour qu'une
//   clé nouvelle ne coûte pas un parcours entier à chaque fois.
//
// L'heure est donnée par l'appelant (horloge monotone, ou celle d'un essai). Pas de
// verrou ici : l'appelant tient le sien.
#ifndef TAVEXO_COMMUN_LIMITE_PAR_CLE_H
#define TAVEXO_COMMUN_LIMITE_PAR_CLE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tavexo {

class LimiteParCle {
 public:
  using Horloge = std::chrono::steady_clock;
  enum class Fenetre { Fixe, Glissante };
  enum class Debordement { Partage, PlusAnciens };

  struct Reglages {
    Fenetre fenetre = Fenetre::Fixe;
    std::chrono::nanoseconds duree = std::chrono::minutes(1);
    std::size_t admis = 1;  // par fenêtre et par clé ; 1 au moins
    std::size_t clesMax = 256;
    Debordement debordement = Debordement::Partage;
    std::chrono::nanoseconds ecart{0};  // glissante : durée de l'écart d'une clé de trop
    std::string noteCommune{};  // la note de la clé commune des sans-place
  };

  struct Verdict {
    bool admis = false;
    // Avec un événement admis : les tus de la fenêtre qui vient de finir, et la note
    // donnée à l'événement qui l'avait ouverte.
    std::uint64_t tus = 0;
    std::string note;
    bool partage = false;            // compté sous la clé commune des sans-place
    bool ecarteeMaintenant = false;  // cet événement fait écarter la clé
  };

  // Reçoit, pour une fenêtre finie qui a des tus, sa clé (vide pour la clé commune des
  // sans-place, dont la note est toujours noteCommune), ses tus et sa note.
  using Bilan = std::function<void(std::string_view cle, std::uint64_t tus, std::string_view note)>;

  explicit LimiteParCle(const Reglages& reglages) : reglages_(reglages) {
    if (reglages_.admis == 0) reglages_.admis = 1;
  }

  // Note un événement de `cle` à l'instant `t`. `note` est gardée avec la fenêtre qu'il
  // ouvre (le bilan la rend) ; `bilan` reçoit les fenêtres que la recherche d'une place
  // a fait oublier.
  Verdict noter(std::string_view cle, Horloge::time_point t, std::string_view note = {},
                bool forcer = false, const Bilan& bilan = {});

  // Fenêtre fixe : vrai quand la fenêtre de `cle` est ouverte à `t` et n'admet plus rien.
  bool pleine(std::string_view cle, Horloge::time_point t) const;
  // Fenêtre fixe : la fin de la fenêtre ouverte de `cle`, ou rien.
  Horloge::time_point finFenetre(std::string_view cle) const;
  // Vrai quand `cle` est écartée à l'instant `t`.
  bool ecartee(std::string_view cle, Horloge::time_point t) const;

  // Oublie les clés dont la fenêtre (fixe) est finie à `t`, en donnant à `bilan` celles
  // qui ont des tus ; de même, la clé commune voit ses tus rendus et remis à zéro.
  void oublierFinies(Horloge::time_point t, const Bilan& bilan);

  std::size_t suivies() const { return suivies_.size(); }

 private:
  struct Suivi {
    Horloge::time_point debut{};  // fixe : ouverture de la fenêtre
    std::size_t dansFenetre = 0;  // fixe : admis dans la fenêtre ouverte
    std::uint64_t tus = 0;
    std::string note;
    std::vector<Horloge::time_point> derniers;  // glissante : anneau des `admis` derniers
    std::uint64_t n = 0;                        // glissante : événements notés en tout
    Horloge::time_point ecarteeJusqua{};
    Horloge::time_point activite{};  // dernier événement
    bool ouvert = false;
  };

  Verdict noterDans(Suivi& s, Horloge::time_point t, std::string_view note, bool forcer);
  bool finie(const Suivi& s, Horloge::time_point t) const;
  void oublierClesFinies(Horloge::time_point t, const Bilan& bilan);
  void faireDeLaPlace(Horloge::time_point t, const Bilan& bilan);

  Reglages reglages_;
  std::map<std::string, Suivi, std::less<>> suivies_;
  Suivi commune_;  // les clés sans place, en débordement Partage
};

}  // namespace tavexo

#endif
