// Les avis du noyau sur les adresses de la machine : une socket qui devient lisible
// quand une adresse ou une interface change (netlink de routage sous Linux, PF_ROUTE
// sous macOS). Le guet ne relit les adresses (getifaddrs) que sur un tel avis, et le
// voit dans l'attente qu'il fait déjà, au lieu de les relire à chaque tic.
//
// AvisAdresses possède sa socket, la ferme à sa destruction, se déplace et ne se copie
// pas. Un seul fil à la fois s'en sert. Rien n'y attend : le descripteur se surveille
// avec poll (Signal::attendreJusqua), et lire() ne prend que ce qui est déjà arrivé.
#ifndef TAVEXO_SYSTEME_AVIS_ADRESSES_H
#define TAVEXO_SYSTEME_AVIS_ADRESSES_H

#include <cstddef>

#include "commun/erreur.h"

namespace tavexo {

// La forme des messages que livre la socket : celle du noyau Linux (netlink de
// routage) ou celle des BSD et de macOS (route(4)).
enum class FormatAvis { netlink, route };

// Ce que dit un datagramme du noyau de la forme `format` : vrai si l'un de ses messages
// annonce une adresse ajoutée ou retirée, ou une interface changée (montée, descendue,
// apparue, disparue), ou que des messages ont été perdus. Les autres (routes, groupes
// multicast, voisins), ceux d'une autre version et ce qui dépasse le datagramme ne
// disent rien. Ne lit jamais au-delà de `taille` octets. Pure, sûre entre fils.
bool annonceChangement(FormatAvis format, const void* octets, std::size_t taille);

class AvisAdresses {
 public:
  // Datagrammes lus au plus par lire() : un flot de messages (un Wi-Fi qui balaie, une
  // table de routes qui change) ne coûte jamais plus que ceci par appel. Ce qui reste
  // compte comme un changement, que la relecture des adresses tranchera.
  static constexpr int kLotMax = 64;

  // La socket du système, abonnée aux changements d'adresses IPv4 et IPv6 et
  // d'interfaces ; l'erreur quand le système n'en a pas ou la refuse.
  static Resultat<AvisAdresses> ouvrir();
  // Prend possession de `fd`, une socket de datagrammes de la forme `format`
  // (essais : l'une des deux d'une socketpair). Il devient non bloquant.
  static AvisAdresses depuis(int fd, FormatAvis format);

  AvisAdresses() = default;  // sans socket : ouvert() est faux
  AvisAdresses(AvisAdresses&& autre) noexcept;
  AvisAdresses& operator=(AvisAdresses&& autre) noexcept;
  AvisAdresses(const AvisAdresses&) = delete;
  AvisAdresses& operator=(const AvisAdresses&) = delete;
  ~AvisAdresses();

  bool ouvert() const { return fd_ >= 0; }
  // Lisible quand un avis attend ; -1 sans socket.
  int descripteur() const { return fd_; }

  struct Releve {
    // Un avis de changement est arrivé, ou des avis ont pu se perdre (file du noyau
    // pleine, lot épuisé) : les adresses sont à relire.
    bool changement = false;
    // La socket ne sait plus lire : il n'y aura plus d'avis.
    Erreur erreur;
  };
  // Prend sans attendre les datagrammes arrivés, kLotMax au plus.
  Releve lire();

 private:
  AvisAdresses(int fd, FormatAvis format) : fd_(fd), format_(format) {}

  int fd_ = -1;
  FormatAvis format_ = FormatAvis::netlink;
};

}  // namespace tavexo

#endif
