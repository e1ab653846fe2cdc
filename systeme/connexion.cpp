#include "systeme/connexion.h"
#include "systeme/interfaces.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "commun/adresse.h"
#include "commun/format.h"
#include "systeme/prise.h"
#include "systeme/tube.h"

namespace tavexo {

const Erreur& ErrConnexionFermee() {
  static const Erreur e("connexion fermée");
  return e;
}

const Erreur& ErrDelaiDepasse() {
  static const Erreur e("délai dépassé");
  return e;
}

const Erreur& ErrEcritureBloquee() {
  static const Erreur e = Erreur::envelopper("écriture bloquée", ErrDelaiDepasse());
  return e;
}

namespace {

using Horloge = Connexion::Horloge;

int nouvelleSocket(int famille) {
#ifdef __APPLE__
  const int fd = ::socket(famille, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  // SO_NOSIGPIPE protège toute écriture sur la socket, send ou non ; MSG_NOSIGNAL, que
  // le SDK de macOS 13 définit aussi (sys/socket.h), s'ajoute à chaque send.
  const int un = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &un, sizeof un);
  if (!nonBloquantSansHeritage(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
#else
  return ::socket(famille, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
#endif
}

// Octets écrits mais pas encore partis sur le réseau au-delà desquels une écriture
// attend (TCP_NOTSENT_LOWAT) : assez pour ne pas brider un réseau local.
constexpr int kSeuilNonEnvoyes = 128 << 10;

// Millisecondes à attendre jusqu'à `echeance` pour poll : -1 sans échéance, arrondi
// au-dessus pour ne pas revenir un peu avant l'heure.
int delaiPoll(std::int64_t echeance) {
  if (echeance == Horloge::time_point::max().time_since_epoch().count()) return -1;
  const auto reste = Horloge::time_point(Horloge::duration(echeance)) - Horloge::now();
  if (reste <= Horloge::duration::zero()) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(reste).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

struct AdresseSocket {
  sockaddr_storage adresse{};
  socklen_t longueur = 0;
  int famille = 0;
};

// Sépare « hôte:port » et « [v6]:port », vérifiés comme l'est « ecran » dans
// config.json.
Erreur separer(std::string_view texte, std::string& hote, std::string& port) {
  Resultat<Adresse> a = lireAdresse(texte);
  if (a.erreur) return Erreur::avecContexte("adresse", a.erreur);
  hote = std::move(a.valeur.hote);
  port = std::move(a.valeur.port);
  return {};
}

// La résolution de noms ne se laisse pas interrompre : elle tourne dans un fil à part,
// que l'on abandonne s'il dépasse le délai. L'état partagé survit à l'abandon et se
// libère quand le fil a fini.
struct Resolution {
  std::mutex mu;  // garde adresses, erreur
  std::vector<AdresseSocket> adresses;
  std::string erreur;
  int tube[2] = {-1, -1};  // le fil écrit un octet dans tube[1] quand il a fini ; nul ne
                           // le lit, si bien que tous ceux qui attendent le voient
  ~Resolution() {
    for (int fd : tube) {
      if (fd >= 0) ::close(fd);
    }
  }
};

// Au plus une résolution en cours par nom : quand le système ne répond plus, chaque
// tentative (toutes les 30 s) ajouterait sinon un fil bloqué de plus, pendant des jours.
// Une tentative rejoint la résolution en cours du même nom. Jamais détruite : un fil
// abandonné peut encore s'en servir à la sortie du programme.
std::mutex& resolutionsMu() {  // garde resolutions()
  static auto* mu = new std::mutex;
  return *mu;
}
std::map<std::string, std::shared_ptr<Resolution>>& resolutions() {
  static auto* carte = new std::map<std::string, std::shared_ptr<Resolution>>;
  return *carte;
}

void resoudre(const std::shared_ptr<Resolution>& r, const std::string& cle,
              const std::string& hote, const std::string& port) {
  addrinfo indices{};
  indices.ai_family = AF_UNSPEC;
  indices.ai_socktype = SOCK_STREAM;
  addrinfo* liste = nullptr;
  const int code = ::getaddrinfo(hote.empty() ? nullptr : hote.c_str(), port.c_str(), &indices,
                                 &liste);
  {
    std::lock_guard<std::mutex> garde(r->mu);
    if (code != 0) {
      r->erreur = code == EAI_SYSTEM
                      ? std::error_code(errno, std::generic_category()).message()
                      : ::gai_strerror(code);
    } else {
      for (addrinfo* a = liste; a != nullptr; a = a->ai_next) {
        AdresseSocket s;
        std::memcpy(&s.adresse, a->ai_addr, a->ai_addrlen);
        s.longueur = a->ai_addrlen;
        s.famille = a->ai_family;
        r->adresses.push_back(s);
      }
      ::freeaddrinfo(liste);
    }
  }
  {
    std::lock_guard<std::mutex> garde(resolutionsMu());
    auto trouvee = resolutions().find(cle);
    if (trouvee != resolutions().end() && trouvee->second == r) resolutions().erase(trouvee);
  }
  const char octet = 1;
  [[maybe_unused]] ssize_t n = ::write(r->tube[1], &octet, 1);
}

// La résolution en cours pour hote:port, ou une nouvelle ; nullptr si le système
// refuse le tube ou le fil.
std::shared_ptr<Resolution> resolutionPour(const std::string& hote, const std::string& port) {
  const std::string cle = hote + ":" + port;
  std::lock_guard<std::mutex> garde(resolutionsMu());
  std::shared_ptr<Resolution>& r = resolutions()[cle];
  if (r) return r;
  auto nouvelle = std::make_shared<Resolution>();
  try {
    if (!ouvrirTube(nouvelle->tube, true)) throw std::runtime_error("tube");
    std::thread(resoudre, nouvelle, cle, hote, port).detach();
  } catch (const std::exception&) {
    resolutions().erase(cle);
    return nullptr;
  }
  r = nouvelle;
  return r;
}

bool adresseNumerique(const std::string& hote, const std::string& port, AdresseSocket& s) {
  char* fin = nullptr;
  const unsigned long numero = std::strtoul(port.c_str(), &fin, 10);
  if (port.empty() || *fin != '\0' || numero > 65535) return false;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&s.adresse);
  if (::inet_pton(AF_INET, hote.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(numero));
    s.longueur = sizeof(sockaddr_in);
    s.famille = AF_INET;
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&s.adresse);
  if (::inet_pton(AF_INET6, hote.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(numero));
    s.longueur = sizeof(sockaddr_in6);
    s.famille = AF_INET6;
    return true;
  }
  return false;
}

// Attend qu'un de `fds` soit prêt, jusqu'à `limite`. Rend l'indice du premier prêt,
// -1 à l'échéance.
int attendreParmi(std::vector<pollfd>& fds, Horloge::time_point limite) {
  for (;;) {
    const int ms = delaiPoll(limite.time_since_epoch().count());
    const int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (ms == 0 || n < 0) return -1;
      continue;  // poll arrondit : on revérifie l'échéance
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].revents != 0) return static_cast<int>(i);
    }
  }
}

}  // namespace

Resultat<std::shared_ptr<Connexion>> Connexion::composer(std::string_view adresse,
                                                         std::chrono::nanoseconds delai,
                                                         Signal& arret) {
  const auto limite = Horloge::now() + delai;
  const std::string contexte = "connexion à " + std::string(adresse);
  std::string hote, port;
  if (Erreur e = separer(adresse, hote, port)) return {nullptr, e};
  if (arret.declenche()) return {nullptr, Erreur(contexte + " : abandonnée")};

  const int fdArret = arret.descripteur();
  std::vector<AdresseSocket> adresses;
  AdresseSocket numerique;
  if (adresseNumerique(hote, port, numerique)) {
    adresses.push_back(numerique);
  } else {
    const std::shared_ptr<Resolution> r = resolutionPour(hote, port);
    if (!r) return {nullptr, Erreur(contexte + " : résolution impossible à lancer")};
    std::vector<pollfd> fds = {{r->tube[0], POLLIN, 0}, {fdArret, POLLIN, 0}};
    const int pret = attendreParmi(fds, limite);
    if (pret < 0) return {nullptr, Erreur(contexte + " : délai de " + duree(delai) + " dépassé")};
    if (pret == 1) return {nullptr, Erreur(contexte + " : abandonnée")};
    std::lock_guard<std::mutex> garde(r->mu);
    if (!r->erreur.empty()) return {nullptr, Erreur(contexte + " : " + r->erreur)};
    adresses = r->adresses;
  }

  Erreur derniere(contexte + " : aucune adresse");
  for (const AdresseSocket& a : adresses) {
    const int fd = nouvelleSocket(a.famille);
    if (fd < 0) {
      derniere = Erreur::depuisErrno(errno, contexte);
      continue;
    }
    int code = 0;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.adresse), a.longueur) != 0) {
      code = errno;
      if (code == EINPROGRESS || code == EINTR) {
        std::vector<pollfd> fds = {{fd, POLLOUT, 0}, {fdArret, POLLIN, 0}};
        const int pret = attendreParmi(fds, limite);
        if (pret != 0) {
          ::close(fd);
          if (pret == 1) return {nullptr, Erreur(contexte + " : abandonnée")};
          return {nullptr, Erreur(contexte + " : délai de " + duree(delai) + " dépassé")};
        }
        socklen_t longueur = sizeof code;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &code, &longueur) != 0) code = errno;
      }
    }
    if (code != 0) {
      ::close(fd);
      derniere = Erreur::depuisErrno(code, contexte);
      continue;
    }
    auto c = adopter(fd);
    return c;
  }
  return {nullptr, derniere};
}

Resultat<std::shared_ptr<Connexion>> Connexion::adopter(int fd) {
  int tube[2];
  if (!ouvrirTube(tube, true)) {
    const int e = errno;
    ::close(fd);
    return {nullptr, Erreur::depuisErrno(e, "connexion")};
  }
#ifdef __APPLE__
  const int un = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &un, sizeof un);
#endif
  nonBloquantSansHeritage(fd);
  const int un_ = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &un_, sizeof un_);
#ifdef TCP_NOTSENT_LOWAT
  // Sans ce seuil, le système ne signale la place libre qu'une fois vidé un tiers d'un
  // tampon d'envoi qui grandit jusqu'à plusieurs Mo : vers un écran lent, des secondes
  // passeraient sans réveil alors que des octets partent, et la patience d'écriture
  // lâcherait un écran qui avance. Avec lui, la file des octets pas encore partis
  // reste courte, chaque réveil suit le progrès réel, et la mémoire du système par
  // connexion reste bornée. Linux et macOS le connaissent ; ailleurs, sans effet.
  const int seuil = kSeuilNonEnvoyes;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &seuil, sizeof seuil);
#endif
  return {std::shared_ptr<Connexion>(new Connexion(fd, tube[0], tube[1])), {}};
}

Connexion::Connexion(int fd, int reveilLecture, int reveilEcriture)
    : fd_(fd), reveil_{reveilLecture, reveilEcriture} {}

Connexion::~Connexion() {
  ::close(fd_);
  ::close(reveil_[0]);
  ::close(reveil_[1]);
}

void Connexion::fermer(const Erreur& cause) {
  {
    // Une connexion déjà fermée l'a été pour une autre raison : elle reste la sienne.
    std::lock_guard<std::mutex> garde(causeMu_);
    if (!fermee_.load() && !cause_) cause_ = cause;
  }
  fermer();
}

Erreur Connexion::cause() const {
  std::lock_guard<std::mutex> garde(causeMu_);
  return cause_;
}

std::string Connexion::adresseLocale() const { return adresseLocaleDe(fd_); }

void Connexion::fermer() {
  if (fermee_.exchange(true)) return;
  // Le tube reste plein : toute attente présente ou future revient aussitôt.
  const char octet = 1;
  [[maybe_unused]] ssize_t n = ::write(reveil_[1], &octet, 1);
  ::shutdown(fd_, SHUT_RDWR);
}

Erreur Connexion::attendre(short evenement, std::int64_t echeance) {
  for (;;) {
    if (fermee_.load()) return ErrConnexionFermee();
    pollfd fds[2] = {{fd_, evenement, 0}, {reveil_[0], POLLIN, 0}};
    const int ms = delaiPoll(echeance);
    const int n = ::poll(fds, 2, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Erreur::depuisErrno(errno, "poll");
    }
    if (fds[1].revents != 0 || fermee_.load()) return ErrConnexionFermee();
    if (fds[0].revents != 0) return {};
    if (n == 0 && ms == 0) return ErrDelaiDepasse();
  }
}

Resultat<std::size_t> Connexion::lire(char* tampon, std::size_t n) {
  for (;;) {
    if (fermee_.load()) return {0, ErrConnexionFermee()};
    const ssize_t lu = ::recv(fd_, tampon, n, 0);
    if (lu >= 0) return {static_cast<std::size_t>(lu), {}};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      return {0, Erreur::depuisErrno(errno, "lecture")};
    }
    if (Erreur e = attendre(POLLIN, lecture_.load())) {
      return {0, e.est(ErrDelaiDepasse()) ? Erreur::avecContexte("lecture", e) : e};
    }
  }
}

Erreur Connexion::ecrire(std::string_view ligne) {
  const Horloge::duration patience(patience_.load());
  auto progres = Horloge::now();  // dernier octet accepté (ou début de l'écriture)
  std::size_t envoye = 0;
  while (envoye < ligne.size()) {
    if (fermee_.load()) return ErrConnexionFermee();
    const ssize_t n = ::send(fd_, ligne.data() + envoye, ligne.size() - envoye, kSansSigpipe);
    if (n > 0) {
      envoye += static_cast<std::size_t>(n);
      progres = Horloge::now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Erreur::depuisErrno(errno, "écriture");
    }
    std::int64_t echeance = ecriture_.load();
    bool parPatience = false;
    if (patience < Horloge::time_point::max() - progres) {
      const std::int64_t finPatience = (progres + patience).time_since_epoch().count();
      parPatience = finPatience <= echeance;
      echeance = std::min<std::int64_t>(echeance, finPatience);
    }
    if (Erreur e = attendre(POLLOUT, echeance)) {
      if (!e.est(ErrDelaiDepasse())) return e;
      const Erreur echec = parPatience
                               ? Erreur::envelopper("écriture bloquée depuis " + duree(patience),
                                                    ErrEcritureBloquee())
                               : Erreur::avecContexte("écriture", e);
      if (envoye > 0) fermer(echec);
      return echec;
    }
  }
  return {};
}

Ecouteur::Ecouteur(Ecouteur&& autre) noexcept : fd_(autre.fd_), port_(autre.port_) {
  autre.fd_ = -1;
}

Ecouteur& Ecouteur::operator=(Ecouteur&& autre) noexcept {
  if (this != &autre) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = autre.fd_;
    port_ = autre.port_;
    autre.fd_ = -1;
  }
  return *this;
}

std::string Connexion::pair() const {
  sockaddr_storage a{};
  socklen_t longueur = sizeof a;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &longueur) != 0) return {};
  return texteAdresse(reinterpret_cast<const sockaddr*>(&a));
}

Ecouteur::~Ecouteur() {
  if (fd_ >= 0) ::close(fd_);
}

Resultat<Ecouteur> Ecouteur::ecouter(const std::string& hote, std::uint16_t port) {
  AdresseSocket a;
  if (!adresseNumerique(hote, std::to_string(port), a)) {
    return {{}, Erreur("adresse d'écoute " + quoter(hote) + " : pas une adresse numérique")};
  }
  Ecouteur e;
  e.fd_ = nouvelleSocket(a.famille);
  if (e.fd_ < 0) return {{}, Erreur::depuisErrno(errno, "socket")};
  const int un = 1;
  ::setsockopt(e.fd_, SOL_SOCKET, SO_REUSEADDR, &un, sizeof un);
  if (::bind(e.fd_, reinterpret_cast<const sockaddr*>(&a.adresse), a.longueur) != 0 ||
      ::listen(e.fd_, 64) != 0) {
    return {{}, Erreur::depuisErrno(errno, "écoute sur " + hote + ":" + std::to_string(port))};
  }
  sockaddr_storage locale{};
  socklen_t longueur = sizeof locale;
  ::getsockname(e.fd_, reinterpret_cast<sockaddr*>(&locale), &longueur);
  e.port_ = ntohs(locale.ss_family == AF_INET6
                      ? reinterpret_cast<const sockaddr_in6*>(&locale)->sin6_port
                      : reinterpret_cast<const sockaddr_in*>(&locale)->sin_port);
  return {std::move(e), {}};
}

Resultat<std::shared_ptr<Connexion>> Ecouteur::accepter(Connexion::Horloge::time_point limite) {
  for (;;) {
#ifdef __APPLE__
    const int fd = ::accept(fd_, nullptr, nullptr);  // pas d'accept4 sous macOS
#else
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
#endif
    if (fd >= 0) return Connexion::adopter(fd);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {nullptr, Erreur::depuisErrno(errno, "accept")};
    pollfd p = {fd_, POLLIN, 0};
    std::vector<pollfd> fds = {p};
    if (attendreParmi(fds, limite) < 0) return {nullptr, ErrDelaiDepasse()};
  }
}

}  // namespace tavexo
