#include "systeme/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace tavexo {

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

Resultat<AdressesLocales> adressesLocales() {
  ifaddrs* liste = nullptr;
  if (::getifaddrs(&liste) != 0) {
    return {{}, Erreur::depuisErrno(errno, "getifaddrs")};
  }
  AdressesLocales adresses;
  for (const ifaddrs* i = liste; i != nullptr; i = i->ifa_next) {
    if ((i->ifa_flags & IFF_UP) == 0) continue;
    const std::string texte = texteAdresse(i->ifa_addr);
    if (!texte.empty()) adresses.insert(texte);
  }
  ::freeifaddrs(liste);
  return {std::move(adresses), {}};
}

std::string adresseLocaleDe(int fd) {
  sockaddr_storage adresse{};
  socklen_t taille = sizeof adresse;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&adresse), &taille) != 0) return "";
  return texteAdresse(reinterpret_cast<const sockaddr*>(&adresse));
}

}  // namespace tavexo
