/*
 * Works out the http URLs under which a tablet can open the page. nomLocal gets the machine's
 * .local name, from a command on macOS or from the host name, and on other systems probes a PID
 * file to learn whether that name is announced. adressesPage turns a name, its announced flag and
 * the interface addresses it is given into an ordered list, each URL written by urlPage. Nothing
 * is kept between calls.
 */
#include "ecran/appairage/adresses_page.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "commun/format.h"

namespace tavexo {

namespace {

bool etiquetteDns(const std::string& s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-';
  });
}

bool estIpv6(const std::string& a) { return a.find(':') != std::string::npos; }

// La boucle locale (127/8, ::1) et les adresses de lien local IPv6 (fe80::/10, écrites
// avec leur interface) : aucune tablette ne les ouvre.
bool injoignable(const std::string& a) {
  if (a.rfind("127.", 0) == 0 || a == "::1") return true;
  if (a.find('%') != std::string::npos) return true;
  std::string debut = a.substr(0, 4);
  std::transform(debut.begin(), debut.end(), debut.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return debut == "fe80";
}

}  // namespace

std::string urlPage(const std::string& hote, std::uint16_t port) {
  return "http://" + (estIpv6(hote) ? "[" + hote + "]" : hote) + ":" + std::to_string(port) +
         "/";
}

std::string nomLocalDepuisHote(const std::string& hote) {
  // Without a dot, find returns npos and substr keeps the whole name; MacBook-Air.home ends up as
  // MacBook-Air.local.
  const std::string etiquette = hote.substr(0, hote.find('.'));
  if (!etiquetteDns(etiquette)) return "";
  return etiquette + ".local";
}

Resultat<std::string> nomLocalParScutil(const std::string& programme, const Bornes& bornes) {
  const Capture c = capturer(programme, {"--get", "LocalHostName"}, false, bornes);
  if (c.erreur) return {{}, c.erreur};
  std::string nom = c.sortie;
  while (!nom.empty() && (nom.back() == '\n' || nom.back() == '\r' || nom.back() == ' ')) {
    nom.pop_back();
  }
  if (!etiquetteDns(nom)) {
    return {{}, Erreur("scutil : nom Bonjour inutilisable " + guillemets(nom.substr(0, 40)))};
  }
  return {nom + ".local", {}};
}

NomLocal nomLocal() {
  // 255 octets au plus pour un nom d'hôte (POSIX) ; macOS n'a pas HOST_NAME_MAX.
  char tampon[256] = {};
  std::string hote;
  // Passing one byte less than the buffer leaves a final zero even if the name is truncated. On
  // failure hote stays empty, and nomLocalDepuisHote then gives an empty name.
  if (::gethostname(tampon, sizeof tampon - 1) == 0) hote = tampon;
  NomLocal r;
#ifdef __APPLE__
  // Le nom d'hôte d'un Mac suit souvent le réseau (« MacBook-Air.home ») ; le nom
  // Bonjour, réglé dans Partage, est celui auquel la machine répond en .local.
  Resultat<std::string> bonjour = nomLocalParScutil(outils().scutil, outils().bornes());
  if (!bonjour.erreur) {
    r.nom = bonjour.valeur;
    return r;
  }
  r.avertissement = bonjour.erreur;
#endif
  r.nom = nomLocalDepuisHote(hote);
#ifdef __APPLE__
  r.annonce = true;
#else
  r.annonce = demonEnMarche("/run/avahi-daemon/pid");
#endif
  return r;
}

bool demonEnMarche(const std::string& fichierPid) {
  // O_NONBLOCK keeps open from waiting on a FIFO that has no writer; O_NOFOLLOW refuses a path
  // whose last component is a symbolic link.
  const int fd = ::open(fichierPid.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return false;
  char tampon[32] = {};
  const ssize_t n = ::read(fd, tampon, sizeof tampon - 1);
  ::close(fd);
  if (n <= 0) return false;
  long pid = 0;
  // Takes the leading digits and stops at the first other byte. The bound is tested after each
  // digit, so pid cannot overflow at the next multiplication.
  for (ssize_t i = 0; i < n && tampon[i] >= '0' && tampon[i] <= '9'; ++i) {
    pid = pid * 10 + (tampon[i] - '0');
    if (pid > 1 << 30) return false;
  }
  // Without a leading digit pid is 0, and kill with 0 would probe the caller's own process group
  // instead of a daemon.
  if (pid <= 1) return false;
  // EPERM : il vit, sous un autre compte (le démon tourne en « avahi »).
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::vector<std::string> adressesPage(const std::string& hote, std::uint16_t port,
                                      const AdressesLocales& locales, const std::string& nom,
                                      bool nomAnnonce) {
  const bool jokerV4 = hote == "0.0.0.0";
  const bool jokerV6 = hote == "::";
  if (!jokerV4 && !jokerV6) return {urlPage(hote, port)};
  std::vector<std::string> adresses;
  // Order matters to a reader that keeps one address: commandeAppairer draws its QR code from the
  // first link.
  if (!nom.empty() && nomAnnonce) adresses.push_back(urlPage(nom, port));
  std::vector<std::string> v4, v6;
  for (const std::string& a : locales) {
    if (a.empty() || injoignable(a) || a == "0.0.0.0" || a == "::") continue;
    (estIpv6(a) ? v6 : v4).push_back(a);
  }
  for (const std::string& a : v4) adresses.push_back(urlPage(a, port));
  if (jokerV6) {
    for (const std::string& a : v6) adresses.push_back(urlPage(a, port));
  }
  if (!nom.empty() && !nomAnnonce) adresses.push_back(urlPage(nom, port));
  return adresses;
}

}  // namespace tavexo
