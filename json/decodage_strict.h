// Le cadre des décodages stricts de JSON (config.json, ecran.json) : un seul passage de
// l'analyseur SAX de nlohmann sur le texte, qui remplit ce que décrit un schéma comme
// le ferait un décodage tolérant (clé inconnue ou valeur du mauvais type : sautée, le
// reste rempli) et retient la première faute, celle où un décodage strict se serait
// arrêté.
//
// Le cadre tient la pile des objets et des listes ouverts, saute les valeurs refusées,
// situe chaque faute (ligne, colonne, chemin de la valeur comme touches[2].delai) et la
// dit en français sans jamais citer une valeur du texte : un jeton ne peut pas s'y
// retrouver. Le schéma, lui, dit quelles clés existent et ce que devient chaque valeur.
//
// Ne lève pas et ne s'appelle pas récursivement : n'importe quelle suite d'octets, même
// très imbriquée, rend un résultat. Sans état partagé : un appel par fil à la fois pour
// un même schéma.
#ifndef TAVEXO_JSON_DECODAGE_STRICT_H
#define TAVEXO_JSON_DECODAGE_STRICT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "commun/erreur.h"

namespace tavexo {

// Ce qu'une valeur JSON rencontrée est.
enum class GenreJson { Null, Booleen, Entier, Nombre, Texte, Objet, Liste };

// Où va la valeur qui commence : dans l'objet `cadre`, au champ de sa dernière clé, ou
// élément de la liste `cadre` ; `cadre` vaut kRacine hors de tout objet. Les cadres et
// les champs sont les nombres que le schéma a choisis.
struct PlaceJson {
  static constexpr int kRacine = -1;
  int cadre = kRacine;
  int champ = -1;
  bool liste = false;
};

// Le schéma d'un fichier. kRefus (-1) dit « pas de tel champ » pour une clé, et « refusé
// ici » pour un objet ou une liste : le cadre en fait une faute et saute la valeur.
class SchemaJson {
 public:
  static constexpr int kRefus = -1;
  virtual ~SchemaJson() = default;

  // Le champ de `cle` dans un objet `cadre` (comparaison au choix du schéma), ou kRefus.
  virtual int champ(int cadre, std::string_view cle) const = 0;
  // Le nom d'un champ dans les messages, et les clés d'un objet (« a, b, c »).
  virtual std::string_view nomChamp(int champ) const = 0;
  virtual std::string clesPossibles(int cadre) const = 0;
  // Ce qu'attend la place (« un entier », « une liste de textes »…), pour les messages.
  virtual std::string_view attendu(const PlaceJson& p) const = 0;

  // Un objet ou une liste qui commence à `p` : le cadre qui le décrit, ou kRefus.
  virtual int objet(const PlaceJson& p) = 0;
  virtual int liste(const PlaceJson& p) = 0;
  // Un null : toujours accepté (en général, la valeur vide).
  virtual void null(const PlaceJson& p) = 0;
  // Un texte : faux quand la place n'en prend pas.
  virtual bool texte(const PlaceJson& p, std::string& valeur) = 0;
  // Vrai quand la place prend un booléen (GenreJson::Booleen) ou un entier
  // (GenreJson::Entier) ; la valeur suit alors, sauf si elle est fautive (un nombre trop
  // grand, à virgule).
  virtual bool accepte(const PlaceJson& p, GenreJson g) const = 0;
  virtual void booleen(const PlaceJson& p, bool valeur) = 0;
  virtual void entier(const PlaceJson& p, std::int64_t valeur) = 0;
};

// Décode `texte` (seule la première valeur JSON est lue ; ce qui la suit est ignoré) dans
// `schema`. Comme sur le fil, les octets UTF-8 invalides et les \u de demi-caractère isolés
// deviennent U+FFFD ; une marque d'ordre des octets (BOM) en tête est sautée ; un nombre
// au-delà de tout double (1e999) est une valeur refusée, pas une faute de syntaxe, et la
// suite est lue. Rend la première faute (« ligne L, colonne C : … »), ou aucune.
Erreur decoderStrict(std::string_view texte, SchemaJson& schema);

}  // namespace tavexo

#endif
