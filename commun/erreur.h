// La valeur d'erreur du programme. Les erreurs ne traversent jamais un module sous forme
// d'exception : chaque fonction qui peut échouer rend une Erreur (vide quand tout va bien).
//
// Une erreur a un message, phrase en français, et peut en envelopper une autre (%w) :
// le contexte s'ajoute devant, séparé par " : ", et la cause reste reconnaissable par
// `est`, à travers autant d'enveloppes qu'il faut. Une erreur venue du système garde
// son numéro (errno), retrouvé par `numero` même sous des enveloppes.
//
// Une Erreur est une valeur immuable, copiable, et se partage entre fils sans verrou.
#ifndef TAVEXO_COMMUN_ERREUR_H
#define TAVEXO_COMMUN_ERREUR_H

#include <memory>
#include <string>
#include <string_view>

namespace tavexo {

class Erreur {
 public:
  // Pas d'erreur.
  Erreur() = default;
  // Une erreur nouvelle, distincte de toute autre (pour `est`), de message `message`.
  explicit Erreur(std::string message);

  // Une erreur du système : `numero` est l'errno, `message` son texte.
  static Erreur systeme(int numero, std::string message);
  // Une erreur du système dont le texte est celui du système pour `numero`, précédé de
  // `contexte` et " : " quand `contexte` n'est pas vide.
  static Erreur depuisErrno(int numero, std::string_view contexte = {});
  // %w : une erreur de message `message` (qui contient déjà le texte de la cause) qui
  // enveloppe `cause`.
  static Erreur envelopper(std::string message, const Erreur& cause);
  // "contexte : <message de la cause>", en enveloppant la cause.
  static Erreur avecContexte(std::string_view contexte, const Erreur& cause);

  // Vrai quand il y a une erreur.
  explicit operator bool() const { return noeud_ != nullptr; }
  // Le message ; vide quand il n'y a pas d'erreur.
  const std::string& message() const;
  // Vrai quand cette erreur, ou l'une de ses causes, est `cible` elle-même (même valeur
  // d'origine, pas seulement le même texte).
  bool est(const Erreur& cible) const;
  // L'errno de la première erreur système de la chaîne, 0 s'il n'y en a pas.
  int numero() const;

 private:
  struct Noeud {
    std::string message;
    int numero = 0;
    std::shared_ptr<const Noeud> cause;
  };
  explicit Erreur(std::shared_ptr<const Noeud> noeud) : noeud_(std::move(noeud)) {}
  std::shared_ptr<const Noeud> noeud_;
};

// Le résultat d'une opération qui rend une valeur ou une erreur. Quand `erreur` est
// présente, `valeur` n'a pas de sens (elle vaut sa valeur par défaut).
template <class T>
struct Resultat {
  T valeur{};
  Erreur erreur;
};

}  // namespace tavexo

#endif
