#include "ecran/reseau/ecoute.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "systeme/prise.h"

namespace tavexo {

Resultat<Descripteur> ouvrirEcoute(const std::string& hote, std::uint16_t port,
                                   const std::string& quoi) {
  addrinfo indices{};
  indices.ai_family = AF_UNSPEC;
  indices.ai_socktype = SOCK_STREAM;
  indices.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* adresses = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(hote.c_str(), service.c_str(), &indices, &adresses) != 0 || !adresses) {
    return {Descripteur(), Erreur(quoi + " : adresse " + hote + " illisible")};
  }
  const addrinfo a = *adresses;
  Descripteur s(::socket(a.ai_family, a.ai_socktype, a.ai_protocol));
  int e = errno;
  if (s) {
    const int oui = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &oui, sizeof oui);
    if (a.ai_family == AF_INET6) {
      const int non = 0;
      ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &non, sizeof non);
    }
    if (!nonBloquantSansHeritage(s.fd()) || ::bind(s.fd(), a.ai_addr, a.ai_addrlen) != 0 ||
        ::listen(s.fd(), 128) != 0) {
      e = errno;
      s.fermer();
    }
  }
  ::freeaddrinfo(adresses);
  if (!s) {
    const bool v6 = hote.find(':') != std::string::npos;
    return {Descripteur(), Erreur::depuisErrno(e, quoi + " : écoute impossible sur " +
                                                      (v6 ? "[" + hote + "]" : hote) + ":" +
                                                      service)};
  }
  return {std::move(s), {}};
}

std::uint16_t portLocal(int fd) {
  sockaddr_storage lie{};
  socklen_t taille = sizeof lie;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&lie), &taille) != 0) return 0;
  return static_cast<std::uint16_t>(portAdresse(reinterpret_cast<const sockaddr*>(&lie)));
}

std::string adressePair(int fd) {
  sockaddr_storage a{};
  socklen_t taille = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &taille) != 0) return {};
  return texteAdresse(reinterpret_cast<const sockaddr*>(&a));
}

bool reglerConnexion(int fd) {
  if (!nonBloquantSansHeritage(fd)) return false;
  const int oui = 1;
#ifdef __APPLE__
  // Linux : MSG_NOSIGNAL à chaque envoi ; macOS ne l'a pas, l'option de la socket si.
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &oui, sizeof oui) != 0) return false;
#endif
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &oui, sizeof oui);
  return true;
}

}  // namespace tavexo
