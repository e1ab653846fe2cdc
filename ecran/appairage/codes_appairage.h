// Les codes d'appairage : ce que `tavexo-ecran appairer` affiche (dans un lien et un
// code QR) pour qu'une tablette obtienne, une seule fois, son identifiant d'appareil.
//
// Un code est tiré au hasard (128 bits, générateur du système), sert une fois, et vaut
// kValidite ; ce n'est jamais le jeton de l'écran, qu'il ne fait pas connaître. Seules
// leurs empreintes sont gardées, au plus kCodesMax (les plus anciens cèdent la place) :
// une demande répétée de codes ne fait pas grossir l'écran. Toutes les fonctions sont
// sûres entre fils.
#ifndef TAVEXO_ECRAN_APPAIRAGE_CODES_APPAIRAGE_H
#define TAVEXO_ECRAN_APPAIRAGE_CODES_APPAIRAGE_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace tavexo {

class CodesAppairage {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // L'horloge : monotone, pour qu'un changement d'heure n'allonge ni n'abrège un code.
  // Les essais la remplacent.
  using Horloge = std::function<Instant()>;

  static constexpr std::chrono::minutes kValidite{10};
  static constexpr std::size_t kCodesMax = 16;

  explicit CodesAppairage(Horloge horloge = &std::chrono::steady_clock::now);

  // Un code neuf, valable kValidite à partir de maintenant ; 26 caractères [a-z2-7].
  std::string nouveau();

  enum class Issue {
    Accepte,  // le code était valable : il ne l'est plus
    Inconnu,  // jamais donné, déjà servi, ou oublié pour faire place à d'autres
    Expire,   // donné il y a plus de kValidite
  };
  // Consomme `code` : la première présentation d'un code valable est acceptée, toute
  // autre refusée. Un code expiré est oublié en même temps.
  Issue consommer(std::string_view code);

 private:
  Horloge horloge_;
  std::mutex mu_;  // garde fin_
  // Empreinte (SHA-256, hexadécimal) de chaque code donné → fin de sa validité.
  std::map<std::string, Instant> fin_;
};

// Le message français d'un refus, que la page montre tel quel.
std::string texteRefusCode(CodesAppairage::Issue issue);

}  // namespace tavexo

#endif
