#include "systeme/avis_adresses.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif

namespace tavexo {

namespace {

// La file de réception : de quoi garder les avis d'un changement de réseau entier
// (quelques dizaines de messages) pendant que le guet fait autre chose, une passe
// d'icônes par exemple. Le noyau la borne à son maximum ; un refus laisse la sienne.
constexpr int kFileReception = 256 * 1024;

Erreur rendreNonBloquante(int fd) {
  const int drapeaux = ::fcntl(fd, F_GETFL);
  if (drapeaux < 0 || ::fcntl(fd, F_SETFL, drapeaux | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return Erreur::depuisErrno(errno, "fcntl");
  }
  return {};
}

}  // namespace

Resultat<AvisAdresses> AvisAdresses::ouvrir() {
#if defined(__linux__)
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) return {{}, Erreur::depuisErrno(errno, "socket netlink")};
  AvisAdresses avis(fd, FormatAvis::netlink);
  sockaddr_nl abonnement{};
  abonnement.nl_family = AF_NETLINK;
  abonnement.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&abonnement), sizeof abonnement) != 0) {
    return {{}, Erreur::depuisErrno(errno, "abonnement netlink")};
  }
#elif defined(__APPLE__)
  // route(4) : AF_UNSPEC donne les messages de toutes les familles, IPv4 et IPv6
  // compris. Rien ne s'écrit sur cette socket.
  const int fd = ::socket(PF_ROUTE, SOCK_RAW, AF_UNSPEC);
  if (fd < 0) return {{}, Erreur::depuisErrno(errno, "socket PF_ROUTE")};
  AvisAdresses avis(fd, FormatAvis::route);
  if (Erreur e = rendreNonBloquante(fd)) return {{}, Erreur::avecContexte("socket PF_ROUTE", e)};
#else
  return {{}, Erreur("ce système ne donne pas d'avis des adresses")};
#endif
#if defined(__linux__) || defined(__APPLE__)
  const int file = kFileReception;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &file, sizeof file);
  return {std::move(avis), {}};
#endif
}

AvisAdresses AvisAdresses::depuis(int fd, FormatAvis format) {
  (void)rendreNonBloquante(fd);
  return AvisAdresses(fd, format);
}

AvisAdresses::AvisAdresses(AvisAdresses&& autre) noexcept
    : fd_(std::exchange(autre.fd_, -1)), format_(autre.format_) {}

AvisAdresses& AvisAdresses::operator=(AvisAdresses&& autre) noexcept {
  if (this != &autre) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(autre.fd_, -1);
    format_ = autre.format_;
  }
  return *this;
}

AvisAdresses::~AvisAdresses() {
  if (fd_ >= 0) ::close(fd_);
}

AvisAdresses::Releve AvisAdresses::lire() {
  Releve r;
  if (fd_ < 0) {
    r.erreur = Erreur("avis du noyau : pas de socket");
    return r;
  }
  // Assez pour le plus gros message d'un lien (netlink(7) conseille 8 Kio) ; un
  // datagramme plus gros arrive tronqué, et compte comme un changement.
  unsigned char tampon[8192];
  for (int lus = 0; lus < kLotMax; ++lus) {
    iovec morceau{tampon, sizeof tampon};
    msghdr m{};
    m.msg_iov = &morceau;
    m.msg_iovlen = 1;
    const ssize_t n = ::recvmsg(fd_, &m, 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return r;
      if (errno == EINTR) continue;
      // La file du noyau a débordé : des avis se sont perdus, les suivants viendront.
      if (errno == ENOBUFS) {
        r.changement = true;
        continue;
      }
      r.erreur = Erreur::depuisErrno(errno, "lecture des avis du noyau");
      return r;
    }
    // Lire jusqu'au bout même après un changement : la socket vidée ne réveille plus
    // l'attente pour des avis déjà pris en compte.
    if ((m.msg_flags & MSG_TRUNC) != 0 ||
        annonceChangement(format_, tampon, static_cast<std::size_t>(n))) {
      r.changement = true;
    }
  }
  // Le lot est épuisé sans que la file le soit peut-être : ce qui reste peut dire un
  // changement.
  r.changement = true;
  return r;
}

}  // namespace tavexo
