// La lecture des messages du noyau, pour les deux formes, compilée partout : celle de
// macOS se vérifie ainsi sous Linux, sur des octets fabriqués. Les constantes sont
// celles des en-têtes du système, recopiées parce que chaque système n'a que les
// siennes ; là où l'en-tête existe, la compilation vérifie qu'elles lui sont égales.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "systeme/avis_adresses.h"

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#endif
#ifdef __APPLE__
#include <sys/socket.h>  // avant net/route.h, qui en a besoin
#include <net/if.h>
#include <net/route.h>
#endif

namespace tavexo {

namespace {

// netlink(7) : chaque message commence par un nlmsghdr de 16 octets (longueur sur 32
// bits, type sur 16, dans l'ordre de la machine), et le suivant commence à la longueur
// arrondie au multiple de 4. rtnetlink(7) : les types des liens et des adresses.
constexpr std::size_t kNetlinkEntete = 16;
constexpr std::size_t kNetlinkAlignement = 4;
constexpr std::uint16_t kNetlinkDebordement = 4;  // NLMSG_OVERRUN : des messages perdus
constexpr std::uint16_t kNetlinkNouveauLien = 16;
constexpr std::uint16_t kNetlinkLienRetire = 17;
constexpr std::uint16_t kNetlinkNouvelleAdresse = 20;
constexpr std::uint16_t kNetlinkAdresseRetiree = 21;

#ifdef __linux__
static_assert(sizeof(nlmsghdr) == kNetlinkEntete && offsetof(nlmsghdr, nlmsg_type) == 4);
static_assert(NLMSG_ALIGNTO == kNetlinkAlignement && NLMSG_OVERRUN == kNetlinkDebordement);
static_assert(RTM_NEWLINK == kNetlinkNouveauLien && RTM_DELLINK == kNetlinkLienRetire);
static_assert(RTM_NEWADDR == kNetlinkNouvelleAdresse && RTM_DELADDR == kNetlinkAdresseRetiree);
#endif

// route(4) de macOS : chaque message commence par sa longueur (16 bits, ordre de la
// machine, « pour sauter les messages qu'on ne comprend pas »), sa version et son type,
// un octet chacun ; il n'y a pas de bourrage entre deux messages. RTM_NEWADDR et
// RTM_DELADDR : une adresse ajoutée à une interface ou retirée ; RTM_IFINFO : une
// interface qui monte, descend ou change de drapeaux. Les routes (RTM_ADD,
// RTM_DELETE…), les résolutions et les groupes multicast ne touchent pas aux adresses.
constexpr std::size_t kRouteEntete = 4;
constexpr std::uint8_t kRouteVersion = 5;
constexpr std::uint8_t kRouteNouvelleAdresse = 0xc;
constexpr std::uint8_t kRouteAdresseRetiree = 0xd;
constexpr std::uint8_t kRouteInterface = 0xe;

#ifdef __APPLE__
static_assert(offsetof(rt_msghdr, rtm_msglen) == 0 && sizeof(rt_msghdr::rtm_msglen) == 2);
static_assert(offsetof(rt_msghdr, rtm_version) == 2 && offsetof(rt_msghdr, rtm_type) == 3);
static_assert(RTM_VERSION == kRouteVersion && RTM_IFINFO == kRouteInterface);
static_assert(RTM_NEWADDR == kRouteNouvelleAdresse && RTM_DELADDR == kRouteAdresseRetiree);
#endif

bool netlinkAnnonce(const unsigned char* octets, std::size_t taille) {
  std::size_t debut = 0;
  while (taille - debut >= kNetlinkEntete) {
    std::uint32_t longueur;
    std::uint16_t type;
    std::memcpy(&longueur, octets + debut, sizeof longueur);
    std::memcpy(&type, octets + debut + 4, sizeof type);
    // Une longueur plus courte que l'en-tête ferait tourner en rond ; plus longue que
    // le reste, le message est tronqué : on s'arrête.
    if (longueur < kNetlinkEntete || longueur > taille - debut) return false;
    switch (type) {
      case kNetlinkDebordement:
      case kNetlinkNouveauLien:
      case kNetlinkLienRetire:
      case kNetlinkNouvelleAdresse:
      case kNetlinkAdresseRetiree:
        return true;
      default:
        break;
    }
    const std::size_t pas = (longueur + kNetlinkAlignement - 1) & ~(kNetlinkAlignement - 1);
    if (pas >= taille - debut) return false;
    debut += pas;
  }
  return false;
}

bool routeAnnonce(const unsigned char* octets, std::size_t taille) {
  std::size_t debut = 0;
  while (taille - debut >= kRouteEntete) {
    std::uint16_t longueur;
    std::memcpy(&longueur, octets + debut, sizeof longueur);
    if (longueur < kRouteEntete || longueur > taille - debut) return false;
    const std::uint8_t version = octets[debut + 2];
    const std::uint8_t type = octets[debut + 3];
    // Une autre version peut ranger ses champs autrement : seule la longueur, en tête
    // de toutes, sert encore, à passer au suivant.
    if (version == kRouteVersion &&
        (type == kRouteNouvelleAdresse || type == kRouteAdresseRetiree || type == kRouteInterface)) {
      return true;
    }
    debut += longueur;
  }
  return false;
}

}  // namespace

bool annonceChangement(FormatAvis format, const void* octets, std::size_t taille) {
  const auto* o = static_cast<const unsigned char*>(octets);
  return format == FormatAvis::netlink ? netlinkAnnonce(o, taille) : routeAnnonce(o, taille);
}

}  // namespace tavexo
