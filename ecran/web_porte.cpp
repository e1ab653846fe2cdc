/*
 * Accepts TCP connections on one thread and holds each until its HTTP request has arrived whole,
 * then passes it to the servir callback. ouvrir binds the socket and starts boucle, which polls a
 * wake-up pipe, the listening socket and the waiting connections. New connections from accepter
 * and those handed back through rendre both enter by ajouterAttente; lire then adds bytes until
 * complete is satisfied. Once the thread runs, attentes_ and the listening socket belong to it;
 * only rendues_ is shared, under mu_. Dropping a ConnexionWeb closes its socket, so leaving a list
 * without being moved means being closed.
 */
#include "ecran/web_porte.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

namespace tavexo {

namespace {

using Horloge = std::chrono::steady_clock;

// Les erreurs d'accept qui ne concernent que la connexion en cours : le pair est parti
// avant d'être accepté, ou le réseau a dit non pour elle seule.
bool erreurDUneConnexion(int e) {
  // On Linux, accept also reports network errors already pending on the new connection, so these
  // values say nothing against the listening socket. An errno that is neither here nor handled
  // earlier in accepter makes it close that socket.
  return e == ECONNABORTED || e == EPROTO || e == EPERM || e == ENETDOWN || e == ENETUNREACH ||
         e == EHOSTUNREACH || e == EHOSTDOWN || e == ENOPROTOOPT || e == EOPNOTSUPP ||
         e == ETIMEDOUT;
}

// The loops around accept, recv and the pipe's read run until the call has nothing left; on a
// blocking descriptor that last call would freeze the only thread. FD_CLOEXEC keeps the descriptor
// out of programs started by exec.
bool rendreNonBloquant(int fd) {
  const int drapeaux = ::fcntl(fd, F_GETFL);
  return drapeaux >= 0 && ::fcntl(fd, F_SETFL, drapeaux | O_NONBLOCK) == 0 &&
         ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

std::string texteAdresse(const sockaddr_storage& a) {
  char texte[INET6_ADDRSTRLEN] = "?";
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, texte, sizeof texte);
  } else if (a.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, texte,
                sizeof texte);
  }
  return texte;
}

int millisecondesJusqua(Horloge::time_point limite, Horloge::time_point maintenant) {
  if (limite <= maintenant) return 0;
  // duration_cast truncates, so one is added: with 0.4 ms left the result is 1, not 0, and poll
  // does not spin until the deadline. The cap of 60000 keeps the value within an int.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(limite - maintenant).count() + 1;
  return static_cast<int>(std::min<long long>(ms, 60000));
}

// La valeur de Content-Length dans les en-têtes `entetes` (sans la casse) ; -1 sans
// elle, -2 quand elle n'est pas un nombre.
long long longueurAnnoncee(const std::string& entetes) {
  static const char kNom[] = "content-length:";
  const std::size_t n = sizeof kNom - 1;
  // Each candidate starts just after a line feed, so the request line itself is never examined.
  for (std::size_t debut = entetes.find('\n'); debut != std::string::npos;
       debut = entetes.find('\n', debut + 1)) {
    const std::size_t d = debut + 1;
    if (entetes.size() - d < n) break;
    bool egal = true;
    for (std::size_t i = 0; i < n && egal; ++i) {
      egal = std::tolower(static_cast<unsigned char>(entetes[d + i])) == kNom[i];
    }
    if (!egal) continue;
    std::size_t i = d + n;
    while (i < entetes.size() && (entetes[i] == ' ' || entetes[i] == '\t')) ++i;
    long long valeur = 0;
    bool chiffre = false;
    // The bound is tested before each multiplication: valeur is below 2^40 when multiplied by 10,
    // so it cannot overflow, and an endless run of digits still yields at least 2^40.
    while (i < entetes.size() && entetes[i] >= '0' && entetes[i] <= '9' && valeur < (1LL << 40)) {
      valeur = valeur * 10 + (entetes[i++] - '0');
      chiffre = true;
    }
    return chiffre ? valeur : -2;
  }
  return -1;
}

}  // namespace

Resultat<std::unique_ptr<PorteWeb>> PorteWeb::ouvrir(const std::string& hote, std::uint16_t port,
                                                    Reglages reglages,
                                                    std::function<void(ConnexionWeb)> servir) {
  std::unique_ptr<PorteWeb> p(new PorteWeb(hote, std::move(reglages), std::move(servir)));
  int tube[2];
  if (::pipe(tube) != 0) return {nullptr, Erreur::depuisErrno(errno, "page web : tube")};
  p->reveilLu_ = Descripteur(tube[0]);
  p->reveilEcrit_ = Descripteur(tube[1]);
  // The read end must not block, or draining it would never finish. The write end must not either:
  // when the pipe is full, a wake-up is already pending and the lost byte does not matter.
  if (!rendreNonBloquant(tube[0]) || !rendreNonBloquant(tube[1])) {
    return {nullptr, Erreur::depuisErrno(errno, "page web : tube")};
  }
  if (Erreur e = p->ecouter(port)) return {nullptr, e};
  // The thread starts last, once the pipe, ecoute_ and port_ are set; on an earlier failure there
  // is no thread to join. The raw pointer stays valid when the unique_ptr is moved, and the
  // destructor joins before the object goes.
  PorteWeb* brut = p.get();
  p->fil_ = std::thread([brut] { brut->boucle(); });
  return {std::move(p), {}};
}

PorteWeb::PorteWeb(std::string hote, Reglages reglages, std::function<void(ConnexionWeb)> servir)
    : hote_(std::move(hote)), reglages_(std::move(reglages)), servir_(std::move(servir)) {}

PorteWeb::~PorteWeb() {
  // The stop is raised before the byte is written, so the woken loop sees it. Without the byte,
  // poll could sleep on for up to 60 seconds.
  arret_.declencher();
  if (fil_.joinable()) {
    const char octet = 0;
    (void)!::write(reveilEcrit_.fd(), &octet, 1);
    fil_.join();
  }
}

void PorteWeb::dire(const std::string& ligne) const {
  if (reglages_.journal) reglages_.journal(ligne);
}

Erreur PorteWeb::ecouter(std::uint16_t port) {
  addrinfo indices{};
  indices.ai_family = AF_UNSPEC;
  indices.ai_socktype = SOCK_STREAM;
  indices.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* adresses = nullptr;
  const std::string service = std::to_string(port);
  const auto refus = [&](int e) {
    return Erreur::depuisErrno(e, "page web : écoute impossible sur " + hote_ + ":" + service);
  };
  if (::getaddrinfo(hote_.c_str(), service.c_str(), &indices, &adresses) != 0 || !adresses) {
    return Erreur("page web : adresse " + hote_ + " illisible");
  }
  // Only the structure is copied: ai_addr still points into the list, which therefore is freed
  // after bind.
  const addrinfo a = *adresses;
  Descripteur s(::socket(a.ai_family, a.ai_socktype, a.ai_protocol));
  int e = errno;
  if (s) {
    const int oui = 1;
    ::setsockopt(s.fd(), SOL_SOCKET, SO_REUSEADDR, &oui, sizeof oui);
    if (a.ai_family == AF_INET6) {
      // « :: » répond aussi en IPv4, comme avant.
      const int non = 0;
      ::setsockopt(s.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &non, sizeof non);
    }
    if (!rendreNonBloquant(s.fd()) || ::bind(s.fd(), a.ai_addr, a.ai_addrlen) != 0 ||
        ::listen(s.fd(), 128) != 0) {
      e = errno;
      s.fermer();
    }
  }
  ::freeaddrinfo(adresses);
  if (!s) return refus(e);
  // With port 0 the system picks one; port_ keeps the real number, which boucle needs to reopen a
  // lost listener on the same port.
  sockaddr_storage lie{};
  socklen_t taille = sizeof lie;
  if (::getsockname(s.fd(), reinterpret_cast<sockaddr*>(&lie), &taille) != 0) return refus(errno);
  port_ = ntohs(lie.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(lie).sin6_port
                                          : reinterpret_cast<sockaddr_in&>(lie).sin_port);
  ecoute_ = std::move(s);
  return {};
}

// The connection is queued before the byte is written. The other way round, the loop could drain
// the byte, find rendues_ empty and go back to sleep with the connection unnoticed.
void PorteWeb::rendre(ConnexionWeb c) {
  {
    std::lock_guard<std::mutex> garde(mu_);
    rendues_.push_back(std::move(c));
  }
  const char octet = 0;
  (void)!::write(reveilEcrit_.fd(), &octet, 1);
}

void PorteWeb::ajouterAttente(ConnexionWeb c) {
  bool tropGrande = false;
  // Tested before any waiting, because a connection handed back may already hold its whole next
  // request in lu, and poll would not signal bytes already read. servir_ runs here on the loop's
  // thread, so a slow callback delays every other connection.
  if (complete(c, tropGrande)) {
    servir_(std::move(c));
    return;
  }
  if (tropGrande) return;  // fermée
  // With attentesMax at 32, the 33rd connection evicts one and the count stays at 32. The empty
  // test covers a limit of 0, where there would be nothing to erase.
  if (attentes_.size() >= reglages_.attentesMax && !attentes_.empty()) {
    // La plus ancienne cède sa place : une connexion honnête envoie sa requête d'un
    // coup, elle ne reste pas longtemps ici.
    const auto vieille = std::min_element(
        attentes_.begin(), attentes_.end(),
        [](const ConnexionWeb& a, const ConnexionWeb& b) { return a.arrivee < b.arrivee; });
    attentes_.erase(vieille);
  }
  attentes_.push_back(std::move(c));
}

void PorteWeb::boucle() {
  std::vector<pollfd> attente;
  while (!arret_.declenche()) {
    auto maintenant = Horloge::now();
    std::vector<ConnexionWeb> rendues;
    {
      std::lock_guard<std::mutex> garde(mu_);
      // Swapping keeps the lock short and lets servir_ run without mu_, which rendre also takes.
      rendues.swap(rendues_);
    }
    for (ConnexionWeb& c : rendues) {
      c.arrivee = maintenant;
      c.commencee = !c.lu.empty();
      // Bytes left in lu mean the next request has begun and gets the request time; otherwise the
      // idle time applies until lire sees a first byte.
      c.echeance = maintenant + (c.commencee ? reglages_.requeteMax : reglages_.reposMax);
      ajouterAttente(std::move(c));
    }
    // Les échues partent.
    attentes_.erase(std::remove_if(attentes_.begin(), attentes_.end(),
                                   [&](const ConnexionWeb& c) { return c.echeance <= maintenant; }),
                    attentes_.end());

    Horloge::time_point prochaine = maintenant + std::chrono::seconds(60);
    attente.clear();
    attente.push_back({reveilLu_.fd(), POLLIN, 0});
    const bool accepte = ecoute_ && maintenant >= pauseJusqua_;
    // poll ignores a descriptor of -1. The entry is kept anyway so that the connections start at
    // index 2.
    attente.push_back({accepte ? ecoute_.fd() : -1, POLLIN, 0});
    // When the listener has just been closed, pauseJusqua_ is normally past, the timeout becomes 0
    // and the reopening follows at once. After a failed reopening, it lies ahead and spaces out
    // the attempts.
    if (!accepte) prochaine = std::min(prochaine, pauseJusqua_);
    if (!ecoute_) prochaine = std::min(prochaine, maintenant + reglages_.pauseDescripteurs);
    for (const ConnexionWeb& c : attentes_) {
      attente.push_back({c.socket.fd(), POLLIN, 0});
      prochaine = std::min(prochaine, c.echeance);
    }
    const int n = ::poll(attente.data(), attente.size(), millisecondesJusqua(prochaine, maintenant));
    if (n < 0 && errno != EINTR) {
      dire(std::string("page web : poll : ") + std::strerror(errno));
      arret_.attendre(reglages_.pauseDescripteurs);
      continue;
    }
    if (attente[0].revents != 0) {
      char vide[64];
      while (::read(reveilLu_.fd(), vide, sizeof vide) > 0) {
      }
    }
    if (arret_.declenche()) break;
    maintenant = Horloge::now();
    // Les lectures d'abord (les indices suivent attentes_), puis les nouvelles.
    std::vector<ConnexionWeb> gardees;
    gardees.reserve(attentes_.size());
    for (std::size_t i = 0; i < attentes_.size(); ++i) {
      ConnexionWeb& c = attentes_[i];
      // Any event counts, not just POLLIN: a hang-up or an error also goes to lire, where recv
      // reveals it.
      if (attente[i + 2].revents != 0) {
        if (!lire(c)) continue;
      }
      gardees.push_back(std::move(c));
    }
    // gardees now holds the old entries, and its destruction at the end of the turn closes the
    // sockets that were not moved. accepter comes after this, since it changes attentes_ and would
    // break the match with the poll indices.
    attentes_.swap(gardees);
    if (!ecoute_) {
      // Une écoute perdue se rouvre sur le même port, en boucle lente s'il le faut.
      if (Erreur e = ecouter(port_)) {
        dire(e.message());
        pauseJusqua_ = maintenant + reglages_.pauseDescripteurs;
      } else {
        dire("page web : écoute rouverte sur le port " + std::to_string(port_));
      }
    } else if (attente[1].revents != 0) {
      accepter(maintenant);
    }
  }
  attentes_.clear();
}

void PorteWeb::accepter(Horloge::time_point maintenant) {
  // Un nombre borné par tour : les attentes sont lues entre deux rafales.
  for (int i = 0; i < 64; ++i) {
    sockaddr_storage a{};
    socklen_t taille = sizeof a;
    const int fd = ::accept(ecoute_.fd(), reinterpret_cast<sockaddr*>(&a), &taille);
    if (fd < 0) {
      const int e = errno;
      if (e == EAGAIN || e == EWOULDBLOCK || e == EINTR) return;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Rien à gagner à réessayer tout de suite : une pause, une ligne par épisode.
        if (!sansDescripteurs_) {
          dire(std::string("page web : accept : ") + std::strerror(e) +
               " ; nouvelles connexions en pause tant que cela dure");
          sansDescripteurs_ = true;
        }
        // The pending connection keeps the listener readable, so without this pause poll would
        // return immediately, turn after turn.
        pauseJusqua_ = maintenant + reglages_.pauseDescripteurs;
        return;
      }
      if (erreurDUneConnexion(e)) {
        // Cette connexion-là seulement : dite, au plus une ligne par minute.
        ++erreursTues_;
        // For failures at 0, 10 and 70 seconds, the first is logged with a count of 1, the second
        // is silent, and the third is logged with a count of 2.
        if (derniereErreurDite_ == Horloge::time_point{} ||
            maintenant - derniereErreurDite_ >= std::chrono::minutes(1)) {
          dire(std::string("page web : accept : ") + std::strerror(e) + " (" +
               std::to_string(erreursTues_) + " connexion(s) perdue(s) avant d'être acceptée(s))");
          derniereErreurDite_ = maintenant;
          erreursTues_ = 0;
        }
        continue;
      }
      // L'écoute elle-même ne vaut plus rien : on en ouvre une autre au tour suivant.
      dire(std::string("page web : accept : ") + std::strerror(e) +
           " ; nouvelle écoute sur le port " + std::to_string(port_));
      ecoute_.fermer();
      return;
    }
    if (sansDescripteurs_) {
      dire("page web : descripteurs de nouveau disponibles, connexions reprises");
      sansDescripteurs_ = false;
    }
    ConnexionWeb c;
    // Ownership is taken before the next step can fail, so the continue below closes the socket.
    c.socket = Descripteur(fd);
    if (!rendreNonBloquant(fd)) continue;
#ifdef __APPLE__
    // Écrire vers un pair parti ne doit pas lever SIGPIPE (Linux : MSG_NOSIGNAL à l'envoi).
    const int oui = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &oui, sizeof oui);
#endif
    c.pair = texteAdresse(a);
    c.arrivee = maintenant;
    c.echeance = maintenant + reglages_.requeteMax;
    ajouterAttente(std::move(c));
  }
}

// Returns true to keep waiting; false means the connection must leave the list, either moved to
// servir_ or to be closed. Size is checked after each block of at most 4096 bytes, so lu cannot
// grow unchecked while a peer keeps sending.
bool PorteWeb::lire(ConnexionWeb& c) {
  char tampon[4096];
  for (;;) {
    const ssize_t n = ::recv(c.socket.fd(), tampon, sizeof tampon, 0);
    if (n > 0) {
      if (!c.commencee) {
        // Le premier octet d'une requête suivante (keep-alive) : son temps court d'ici.
        c.commencee = true;
        c.echeance = Horloge::now() + reglages_.requeteMax;
      }
      c.lu.append(tampon, static_cast<std::size_t>(n));
      bool tropGrande = false;
      if (complete(c, tropGrande)) {
        servir_(std::move(c));
        return false;
      }
      if (tropGrande) return false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;  // fin ou erreur : fermée
  }
}

bool PorteWeb::complete(const ConnexionWeb& c, bool& tropGrande) const {
  tropGrande = false;
  std::size_t fin = c.lu.find("\r\n\r\n");
  std::size_t separateur = 4;
  if (fin == std::string::npos) {
    fin = c.lu.find("\n\n");
    separateur = 2;
  }
  if (fin == std::string::npos) {
    tropGrande = c.lu.size() > reglages_.enTetesMax;
    return false;
  }
  // The limit also applies when the end of the headers has arrived, as oversized headers may come
  // in together with their blank line.
  if (fin > reglages_.enTetesMax) {
    tropGrande = true;
    return false;
  }
  // Le corps annoncé, s'il est de ceux qu'on accepte, arrive ici aussi : un corps au
  // compte-gouttes ne tient pas un fil non plus. Plus grand, ou sans longueur (envoi
  // par morceaux), le serveur le lit et le refuse lui-même, dans le temps qui reste.
  const long long corps = longueurAnnoncee(c.lu.substr(0, fin + 2));
  if (corps <= 0 || static_cast<unsigned long long>(corps) > reglages_.corpsMax) return true;
  // With fin at 100, a CRLF separator and an announced body of 20, the request is complete from
  // 124 bytes. Bytes beyond that do not hold it back.
  return c.lu.size() >= fin + separateur + static_cast<std::size_t>(corps);
}

}  // namespace tavexo
