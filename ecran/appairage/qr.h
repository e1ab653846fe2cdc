// Un code QR (libqrencode), et son dessin dans un terminal : `tavexo-ecran appairer`
// montre le lien d'appairage à viser avec l'appareil photo de la tablette.
#ifndef TAVEXO_ECRAN_APPAIRAGE_QR_H
#define TAVEXO_ECRAN_APPAIRAGE_QR_H

#include <string>
#include <string_view>
#include <vector>

#include "commun/erreur.h"

namespace tavexo {

struct CodeQr {
  int largeur = 0;              // modules par côté, sans marge
  std::vector<bool> modules;    // largeur × largeur, ligne après ligne ; vrai : noir
  bool noir(int x, int y) const {
    return x >= 0 && y >= 0 && x < largeur && y < largeur &&
           modules[static_cast<std::size_t>(y) * static_cast<std::size_t>(largeur) +
                   static_cast<std::size_t>(x)];
  }
};

// Le code QR de `texte` (octets tels quels, correction d'erreurs M, la plus petite
// version qui le tient). L'erreur : texte vide, contenant un octet nul, ou trop long
// pour un code QR.
Resultat<CodeQr> coderQr(std::string_view texte);

// La marge claire autour du code, en modules (4 selon la norme ; les lecteurs en
// demandent au moins autant pour trouver le code).
constexpr int kMargeQr = 4;

// Le code dessiné en demi-blocs Unicode (« ▀ », « ▄ », « █ », espace) : une ligne de
// texte pour deux rangées de modules, marge comprise, chaque ligne finie par « \n ».
// Avec `couleurs`, des séquences ANSI forcent du noir sur blanc, quel que soit le fond
// du terminal ; les blocs dessinent alors les modules noirs. Sans elles, les blocs
// dessinent les modules clairs, en couleur du texte : juste sur un terminal sombre,
// le cas ordinaire, que les lecteurs de codes lisent aussi inversé.
std::string dessinerQr(const CodeQr& code, bool couleurs);

}  // namespace tavexo

#endif
