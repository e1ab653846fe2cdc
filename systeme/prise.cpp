#include "systeme/prise.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>

#include <cstring>

namespace tavexo {

bool nonBloquantSansHeritage(int fd) {
  const int drapeaux = ::fcntl(fd, F_GETFL);
  return drapeaux >= 0 && ::fcntl(fd, F_SETFL, drapeaux | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

std::string texteAdresse(const sockaddr* adresse) {
  if (adresse == nullptr) return "";
  char tampon[INET6_ADDRSTRLEN] = {};
  if (adresse->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(adresse);
    if (::inet_ntop(AF_INET, &v4->sin_addr, tampon, sizeof tampon) == nullptr) return "";
    return tampon;
  }
  if (adresse->sa_family != AF_INET6) return "";
  const auto* v6 = reinterpret_cast<const sockaddr_in6*>(adresse);
  if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
    in_addr v4;
    std::memcpy(&v4, &v6->sin6_addr.s6_addr[12], sizeof v4);
    if (::inet_ntop(AF_INET, &v4, tampon, sizeof tampon) == nullptr) return "";
    return tampon;
  }
  if (::inet_ntop(AF_INET6, &v6->sin6_addr, tampon, sizeof tampon) == nullptr) return "";
  std::string texte = tampon;
  // Une adresse de lien local n'a de sens qu'avec son interface : la même peut revenir
  // sur une autre.
  if (v6->sin6_scope_id != 0) texte += "%" + std::to_string(v6->sin6_scope_id);
  return texte;
}

int portAdresse(const sockaddr* adresse) {
  if (adresse == nullptr) return 0;
  if (adresse->sa_family == AF_INET) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(adresse)->sin_port);
  }
  if (adresse->sa_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(adresse)->sin6_port);
  }
  return 0;
}

}  // namespace tavexo
