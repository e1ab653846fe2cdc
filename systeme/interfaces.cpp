#include "systeme/interfaces.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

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

std::string adresseVers(const std::string& pair) {
  addrinfo indices{};
  indices.ai_family = AF_UNSPEC;
  indices.ai_socktype = SOCK_DGRAM;
  indices.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* trouvees = nullptr;
  // Le port ne sert qu'à former l'adresse : aucun datagramme ne part.
  if (::getaddrinfo(pair.c_str(), "9", &indices, &trouvees) != 0 || trouvees == nullptr) {
    return "";
  }
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> liste(trouvees, ::freeaddrinfo);
  struct Prise {
    int fd;
    ~Prise() {
      if (fd >= 0) ::close(fd);
    }
  } prise{::socket(liste->ai_family, liste->ai_socktype, liste->ai_protocol)};
  if (prise.fd < 0 || !nonBloquantSansHeritage(prise.fd)) return "";
  if (::connect(prise.fd, liste->ai_addr, liste->ai_addrlen) != 0) return "";
  return adresseLocaleDe(prise.fd);
}

bool estNumerique(const std::string& hote) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, hote.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, hote.c_str(), &v6) == 1;
}

}  // namespace tavexo
