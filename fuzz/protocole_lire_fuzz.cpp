// Cible de fuzzing du lecteur : des octets quelconques, découpés en lectures de taille
// variable, passent par un Lecteur jusqu'à la fin du flux. Aucune entrée ne doit
// planter, lever, ni dépasser un tampon de LigneMax ; et tout message décodé, réécrit
// par Ecrire, doit se relire à l'identique.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocole/protocole.h"

namespace {

using namespace tavexo;

// Le premier octet fixe la taille des lectures (1 à 256 octets), pour que les fins de
// ligne tombent n'importe où par rapport aux lectures.
class SourceMemoire : public Source {
 public:
  SourceMemoire(std::string_view d, std::size_t morceau) : d_(d), morceau_(morceau) {}
  Resultat<std::size_t> lire(char* tampon, std::size_t n) override {
    const std::size_t k = std::min({n, morceau_, d_.size()});
    std::memcpy(tampon, d_.data(), k);
    d_.remove_prefix(k);
    return {k, {}};
  }

 private:
  std::string_view d_;
  std::size_t morceau_;
};

bool memePng(const Png& a, const Png& b) {
  const std::string_view va = a ? std::string_view(*a) : std::string_view();
  const std::string_view vb = b ? std::string_view(*b) : std::string_view();
  return va == vb;
}

bool memesTouches(const std::vector<Touche>& a, const std::vector<Touche>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const Touche &x = a[i], &y = b[i];
    if (x.ID != y.ID || x.Libelle != y.Libelle || x.Genre != y.Genre || x.Delai != y.Delai ||
        x.Confirmer != y.Confirmer || x.Icone.Emoji != y.Icone.Emoji ||
        !memePng(x.Icone.PNG, y.Icone.PNG)) {
      return false;
    }
  }
  return true;
}

bool memesIssues(const std::optional<Issue>& a, const std::optional<Issue>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->Issue == b->Issue && a->Detail == b->Detail && a->Age == b->Age);
}

bool memes(const Message& a, const Message& b) {
  return a.Type == b.Type && a.Protocole == b.Protocole && a.Machine == b.Machine &&
         a.Jeton == b.Jeton && a.Raison == b.Raison && memesTouches(a.Touches, b.Touches) &&
         a.Erreur == b.Erreur && a.ID == b.ID && a.Ouverte == b.Ouverte && a.EnCours == b.EnCours &&
         memesIssues(a.Dernier, b.Dernier) && a.Numero == b.Numero && a.Touche == b.Touche &&
         a.Issue == b.Issue && a.Detail == b.Detail && a.Valeur == b.Valeur && a.Actif == b.Actif;
}

void verifierAllerRetour(const Message& m) {
  const std::string ligne = EncoderLigne(m);
  // Une ligne écrite ne contient qu'un seul \n, le dernier.
  if (ligne.empty() || ligne.back() != '\n' || ligne.find('\n') != ligne.size() - 1)
    __builtin_trap();
  const auto relu = Lecteur::decoder(std::string_view(ligne).substr(0, ligne.size() - 1));
  if (relu.erreur || !memes(m, relu.valeur)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille) {
  if (taille == 0) return 0;
  const std::size_t morceau = std::size_t{donnees[0]} + 1;
  SourceMemoire source(std::string_view(reinterpret_cast<const char*>(donnees) + 1, taille - 1),
                       morceau);
  Lecteur lecteur = NouveauLecteur(source);
  for (;;) {
    auto r = lecteur.Lire();
    if (lecteur.capaciteTampon() > LigneMax) __builtin_trap();
    if (r.erreur.est(ErrFinDeFlux()) || r.erreur.est(ErrLigneTropLongue())) {
      // Définitive : la lecture suivante rend la même erreur.
      if (!lecteur.Lire().erreur.est(r.erreur)) __builtin_trap();
      break;
    }
    if (r.erreur) {
      if (r.erreur.message().rfind("message illisible : ", 0) != 0) __builtin_trap();
      continue;
    }
    verifierAllerRetour(r.valeur);
    (void)VerifierTouches(r.valeur.Touches);
    (void)VerifierNom(r.valeur.Machine);
  }
  return 0;
}
