#include "systeme/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

namespace tavexo {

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
