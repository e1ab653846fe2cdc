// Petits outils de texte UTF-8 partagés par tous les modules.
//
// Les textes sont des octets UTF-8 qui peuvent être invalides (sortie d'un programme,
// ligne venue du réseau). Règle commune : un octet qui n'appartient à aucune séquence
// valide compte pour un caractère. Aucune de ces fonctions n'échoue ni ne lève.
#ifndef TAVEXO_COMMUN_TEXTE_H
#define TAVEXO_COMMUN_TEXTE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace tavexo {

// Le caractère de remplacement U+FFFD.
constexpr char32_t kRemplacement = 0xFFFD;

// Décode le caractère qui commence à `s[pos]` (pos < s.size()). Rend sa longueur en
// octets (1 à 4) et le point de code dans `cp`. Une séquence invalide (tronquée, trop
// longue, substitut, au-delà de U+10FFFF) rend 1 et kRemplacement.
std::size_t decoderUtf8(std::string_view s, std::size_t pos, char32_t& cp);

// Ajoute l'encodage UTF-8 de `cp` à `sortie`.
void encoderUtf8(char32_t cp, std::string& sortie);

// Nombre de caractères (points de code) de `s`.
std::size_t compterCaracteres(std::string_view s);

// Les `n` premiers caractères de `s`, tels quels (octets invalides compris).
std::string_view premiersCaracteres(std::string_view s, std::size_t n);

// `s` où chaque octet invalide devient U+FFFD.
std::string utf8Valide(std::string_view s);

// Vrai quand `s` est déjà de l'UTF-8 valide (le cas courant, qui évite une copie).
bool estUtf8Valide(std::string_view s);

// Un texte JSON tel que l'analyseur l'accepte, selon la règle commune au fil et à
// config.json : chaque octet qui n'est pas de l'UTF-8 valide devient U+FFFD, et chaque
// échappement \uD800 à \uDFFF qui ne forme pas une paire devient \ufffd (même
// longueur, remplacé sur place). Rend `texte` lui-même quand rien ne change ; sinon une
// vue sur `copie`, qui doit vivre aussi longtemps qu'elle.
std::string_view preparerJson(std::string_view texte, std::string& copie);

// Vrai quand la clé JSON `cle` (UTF-8 valide) désigne le champ `nom` (ASCII minuscule)
// à la casse près, par pliage simple d'Unicode : « K » (U+212A, signe kelvin) vaut
// « k », « ſ » vaut « s » ; İ et ı, dont le pliage n'existe qu'en turc, ne valent pas i.
// « _ » et « - » n'ont pas de casse : ils doivent être ceux du nom.
bool memeCle(std::string_view cle, std::string_view nom);

// Vrai pour l'espace blanc au sens Unicode : \t \n \v \f \r, espace, U+0085, U+00A0
// et la catégorie Zs (espaces), plus U+2028 et U+2029.
bool estEspace(char32_t cp);

// `s` sans ses espaces blancs (au sens Unicode) aux deux bouts.
std::string_view rognerEspaces(std::string_view s);

// Au plus `max` caractères (80 par défaut, 40 pour ce qui se montre sur une touche) :
// au-delà, les max - 1 premiers puis « … » (U+2026) ; dans le texte raccourci, chaque
// octet invalide conservé devient U+FFFD. `max` vaut au moins 1.
std::string tronquer(std::string_view s, std::size_t max = 80);

// `a`, ou `a` + " : " + `b` quand `b` n'est pas vide.
std::string joindre(std::string_view a, std::string_view b);

}  // namespace tavexo

#endif
