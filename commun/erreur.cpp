#include "commun/erreur.h"

#include <system_error>

namespace tavexo {

Erreur::Erreur(std::string message)
    : noeud_(std::make_shared<const Noeud>(Noeud{std::move(message), 0, nullptr})) {}

Erreur Erreur::systeme(int numero, std::string message) {
  return Erreur(std::make_shared<const Noeud>(Noeud{std::move(message), numero, nullptr}));
}

Erreur Erreur::depuisErrno(int numero, std::string_view contexte) {
  // error_code::message est sûr entre fils, au contraire de strerror.
  std::string texte = std::error_code(numero, std::generic_category()).message();
  if (!contexte.empty()) texte = std::string(contexte) + " : " + texte;
  return systeme(numero, std::move(texte));
}

Erreur Erreur::envelopper(std::string message, const Erreur& cause) {
  return Erreur(std::make_shared<const Noeud>(Noeud{std::move(message), 0, cause.noeud_}));
}

Erreur Erreur::avecContexte(std::string_view contexte, const Erreur& cause) {
  return envelopper(std::string(contexte) + " : " + cause.message(), cause);
}

const std::string& Erreur::message() const {
  static const std::string vide;
  return noeud_ ? noeud_->message : vide;
}

bool Erreur::est(const Erreur& cible) const {
  if (!cible.noeud_) return !noeud_;
  for (const Noeud* n = noeud_.get(); n != nullptr; n = n->cause.get()) {
    if (n == cible.noeud_.get()) return true;
  }
  return false;
}

int Erreur::numero() const {
  for (const Noeud* n = noeud_.get(); n != nullptr; n = n->cause.get()) {
    if (n->numero != 0) return n->numero;
  }
  return 0;
}

}  // namespace tavexo
