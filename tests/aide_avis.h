// Un noyau factice pour AvisAdresses : des messages fabriqués des deux formes (netlink
// de Linux, route(4) de macOS), envoyés par une paire de sockets dont l'avis lit un
// bout. La lecture de la forme de macOS passe ainsi sous Linux par le même chemin que
// sur un Mac : socket non bloquante, lot borné, messages reconnus.
#ifndef TAVEXO_TESTS_AIDE_AVIS_H
#define TAVEXO_TESTS_AIDE_AVIS_H

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "systeme/avis_adresses.h"

namespace tavexo::essai {

// Les types des en-têtes du système (rtnetlink(7), route(4) de macOS).
constexpr std::uint16_t kNetlinkErreur = 2;
constexpr std::uint16_t kNetlinkDebordement = 4;
constexpr std::uint16_t kNetlinkNouveauLien = 16;
constexpr std::uint16_t kNetlinkLienRetire = 17;
constexpr std::uint16_t kNetlinkNouvelleAdresse = 20;
constexpr std::uint16_t kNetlinkAdresseRetiree = 21;
constexpr std::uint16_t kNetlinkNouvelleRoute = 24;
constexpr std::uint16_t kNetlinkNouveauVoisin = 28;

constexpr std::uint8_t kRouteVersion = 5;
constexpr std::uint8_t kRouteAjout = 0x1;
constexpr std::uint8_t kRouteResolution = 0xb;
constexpr std::uint8_t kRouteNouvelleAdresse = 0xc;
constexpr std::uint8_t kRouteAdresseRetiree = 0xd;
constexpr std::uint8_t kRouteInterface = 0xe;
constexpr std::uint8_t kRouteNouveauGroupe = 0xf;

// Un message netlink : nlmsghdr de longueur `longueur` (au moins l'en-tête) et de type
// `type`, suivi d'octets nuls, et du bourrage jusqu'au multiple de 4 suivant (le
// suivant commence là). `annoncee` remplace la longueur écrite dans l'en-tête.
inline std::string messageNetlink(std::uint16_t type, std::uint32_t longueur = 24,
                                  std::int64_t annoncee = -1) {
  std::string m((std::max<std::uint32_t>(longueur, 16) + 3) & ~3u, '\0');
  const auto ecrite = annoncee < 0 ? longueur : static_cast<std::uint32_t>(annoncee);
  std::memcpy(&m[0], &ecrite, sizeof ecrite);
  std::memcpy(&m[4], &type, sizeof type);
  return m;
}

// Un message de route(4) : longueur (par défaut celle d'un ifa_msghdr, 20 octets),
// version et type, suivis d'octets nuls. `annoncee` remplace la longueur écrite.
inline std::string messageRoute(std::uint8_t type, std::uint8_t version = kRouteVersion,
                                std::uint16_t longueur = 20, std::int32_t annoncee = -1) {
  std::string m(std::max<std::uint16_t>(longueur, 4), '\0');
  const auto ecrite = annoncee < 0 ? longueur : static_cast<std::uint16_t>(annoncee);
  std::memcpy(&m[0], &ecrite, sizeof ecrite);
  m[2] = static_cast<char>(version);
  m[3] = static_cast<char>(type);
  return m;
}

// La paire de sockets : avis() rend le bout lu (une fois), envoyer() écrit un
// datagramme dans l'autre, sans jamais attendre (une file pleine est un échec). Sous
// Linux, des paquets ordonnés : une file bornée en octets, et non à dix datagrammes
// comme les datagrammes locaux ; ailleurs, des datagrammes, la file agrandie.
class NoyauFactice {
 public:
  explicit NoyauFactice(FormatAvis format) : format_(format) {
#ifdef __linux__
    const int sorte = SOCK_SEQPACKET;
#else
    const int sorte = SOCK_DGRAM;
#endif
    if (::socketpair(AF_UNIX, sorte, 0, bouts_) != 0) {
      bouts_[0] = bouts_[1] = -1;
      return;
    }
    const int file = 256 * 1024;
    for (int fd : bouts_) {
      (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &file, sizeof file);
      (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &file, sizeof file);
    }
    (void)::fcntl(bouts_[1], F_SETFL, ::fcntl(bouts_[1], F_GETFL) | O_NONBLOCK);
  }
  ~NoyauFactice() {
    for (int fd : bouts_) {
      if (fd >= 0) ::close(fd);
    }
  }
  NoyauFactice(const NoyauFactice&) = delete;
  NoyauFactice& operator=(const NoyauFactice&) = delete;

  bool pret() const { return bouts_[1] >= 0; }
  AvisAdresses avis() {
    const int fd = bouts_[0];
    bouts_[0] = -1;
    return AvisAdresses::depuis(fd, format_);
  }
  bool envoyer(const std::string& datagramme) const {
    return ::send(bouts_[1], datagramme.data(), datagramme.size(), 0) ==
           static_cast<ssize_t>(datagramme.size());
  }
  // Une adresse ajoutée, dans la forme de ce noyau.
  std::string annonce() const {
    return format_ == FormatAvis::netlink ? messageNetlink(kNetlinkNouvelleAdresse)
                                          : messageRoute(kRouteNouvelleAdresse);
  }
  // Un message qui ne parle pas d'adresses : une route ajoutée.
  std::string bruit() const {
    return format_ == FormatAvis::netlink ? messageNetlink(kNetlinkNouvelleRoute)
                                          : messageRoute(kRouteAjout, kRouteVersion, 92);
  }

 private:
  FormatAvis format_;
  int bouts_[2] = {-1, -1};
};

}  // namespace tavexo::essai

#endif
