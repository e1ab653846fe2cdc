// Petits doubles partagés par les tests du protocole : une source en mémoire découpée
// en lectures de taille choisie, et un puits qui garde chaque écriture.
#ifndef TAVEXO_TESTS_PROTOCOLE_OUTILS_H
#define TAVEXO_TESTS_PROTOCOLE_OUTILS_H

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "protocole/protocole.h"

namespace tavexo::essai {

// Rend `donnees` par lectures d'au plus `morceau` octets, puis `fin` : la fin du flux
// (0 octet) si elle est vide, sinon cette erreur, à chaque appel suivant.
class SourceChaine : public Source {
 public:
  explicit SourceChaine(std::string donnees, std::size_t morceau = SIZE_MAX, Erreur fin = {})
      : donnees_(std::move(donnees)), morceau_(morceau), fin_(std::move(fin)) {}

  Resultat<std::size_t> lire(char* tampon, std::size_t n) override {
    ++appels;
    if (pos_ == donnees_.size()) {
      if (fin_) return {0, fin_};
      return {0, {}};
    }
    const std::size_t k = std::min({n, morceau_, donnees_.size() - pos_});
    std::memcpy(tampon, donnees_.data() + pos_, k);
    pos_ += k;
    return {k, {}};
  }

  int appels = 0;

 private:
  std::string donnees_;
  std::size_t pos_ = 0;
  std::size_t morceau_;
  Erreur fin_;
};

class PuitsMemoire : public Puits {
 public:
  explicit PuitsMemoire(Erreur echec = {}) : echec_(std::move(echec)) {}
  Erreur ecrire(std::string_view ligne) override {
    ecritures.emplace_back(ligne);
    return echec_;
  }
  std::vector<std::string> ecritures;

 private:
  Erreur echec_;
};

// Une « image » de `taille` octets qui commence par la signature PNG (ou ses premiers
// octets quand `taille` < 8), le reste variant d'un octet à l'autre.
inline Png fauxPng(std::size_t taille) {
  static const char kSignature[] = "\x89PNG\r\n\x1a\n";
  std::string b(taille, '\0');
  for (std::size_t i = 0; i < taille; ++i) {
    b[i] = i < 8 ? kSignature[i] : static_cast<char>((i * 131 + 7) & 0xFF);
  }
  return std::make_shared<const std::string>(std::move(b));
}

}  // namespace tavexo::essai

#endif
