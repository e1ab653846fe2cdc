// Les demandes signées de la page : chaque appui et chaque ouverture du flux porte
// l'identifiant de son appareil, un défi que l'écran a donné, et la signature
// HMAC-SHA-256, par la clé de l'appareil, de « MÉTHODE\nCHEMIN\nDÉFI\nCORPS ». Un défi
// sert une fois et vaut kValidite : une demande captée ne se rejoue pas, et une demande
// changée (autre touche, autre machine, autre chemin) ne se signe pas sans la clé.
//
// Un défi se donne sans rien retenir : « T.R.M », l'instant T (en millisecondes de
// l'horloge monotone de l'écran), un aléa R, et M, le début d'un HMAC de « T.R » par une
// clé tirée au démarrage. N'importe qui peut en demander autant qu'il veut sans coûter
// de mémoire ; seuls les défis d'une demande bien signée sont retenus (kServisMax au
// plus, le temps de leur validité), pour qu'ils ne servent pas deux fois.
//
// Fil : celui de la boucle de la page (aucun verrou).
#ifndef TAVEXO_ECRAN_PAGE_SIGNATURE_H
#define TAVEXO_ECRAN_PAGE_SIGNATURE_H

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tavexo {

// Le texte que la page signe.
std::string texteASigner(std::string_view methode, std::string_view chemin,
                         std::string_view defi, std::string_view corps);

// Vrai quand `signatureHex` (64 caractères hexadécimaux minuscules) est la signature de
// texteASigner(...) par `cle`. Comparée en temps constant.
bool signatureValide(const std::array<unsigned char, 32>& cle, std::string_view methode,
                     std::string_view chemin, std::string_view defi, std::string_view corps,
                     std::string_view signatureHex);

class Defis {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Horloge = std::function<Instant()>;
  static constexpr std::chrono::seconds kValidite{60};
  static constexpr std::size_t kServisMax = 1024;

  explicit Defis(Horloge horloge = &std::chrono::steady_clock::now);

  std::string nouveau() const;

  enum class Issue {
    Valable,
    Illisible,  // pas un défi de cet écran (ou d'avant son redémarrage)
    Expire,     // donné il y a plus de kValidite
    DejaServi,
    Plein,      // kServisMax défis servis depuis moins de kValidite
  };
  // Vérifie `defi` sans le consommer.
  Issue verifier(std::string_view defi) const;
  // Vérifie `defi` et le retient comme servi : à n'appeler qu'après une signature
  // vérifiée, pour qu'un inconnu ne remplisse pas la table.
  Issue consommer(std::string_view defi);

 private:
  Horloge horloge_;
  const Instant origine_;
  const std::string cle_;  // 32 octets tirés au démarrage
  std::map<std::string, Instant, std::less<>> servis_;  // défi → fin de sa validité
};

}  // namespace tavexo

#endif
