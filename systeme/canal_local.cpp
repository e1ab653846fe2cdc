#include "systeme/canal_local.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "commun/format.h"
#include "systeme/fichiers.h"
#include "systeme/prise.h"
#include "systeme/processus.h"
#include "systeme/tube.h"

namespace tavexo {

namespace {

using Horloge = std::chrono::steady_clock;

// Non bloquante, fermée à l'exécution, sans SIGPIPE : une écriture vers un bout parti
// rend une erreur au lieu de tuer le programme.
bool preparer(int fd) {
  if (!nonBloquantSansHeritage(fd)) return false;
#ifdef SO_NOSIGPIPE
  const int un = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &un, sizeof un);
#endif
  return true;
}

Resultat<sockaddr_un> adresseDe(const std::string& chemin) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The strict bound leaves room for the final zero byte, already there because the structure
  // starts zeroed. With a sun_path of 108 bytes, a path of 107 passes and one of 108 is refused.
  // An empty path is refused too.
  if (chemin.empty() || chemin.size() >= sizeof a.sun_path) {
    return {{}, Erreur("canal " + guillemets(chemin) + " : chemin trop long pour une socket (" +
                       std::to_string(sizeof a.sun_path - 1) + " octets au plus)")};
  }
  std::memcpy(a.sun_path, chemin.data(), chemin.size());
  return {a, {}};
}

// L'utilisateur de l'autre bout, tel que le noyau l'a vu à la connexion.
Resultat<uid_t> uidDuPair(int fd) {
#ifdef __APPLE__
  // macOS n'a pas SO_PEERCRED ; getpeereid lit la même chose (LOCAL_PEERCRED).
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return {0, Erreur::depuisErrno(errno, "getpeereid")};
  return {uid, {}};
#else
  ucred cred{};
  socklen_t taille = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &taille) != 0) {
    return {0, Erreur::depuisErrno(errno, "SO_PEERCRED")};
  }
  return {cred.uid, {}};
#endif
}

// Used by the server after accept and by the client after connect. The uids must be equal, so even
// root is refused by a process running under an ordinary account.
Erreur memeUtilisateur(int fd) {
  const Resultat<uid_t> uid = uidDuPair(fd);
  if (uid.erreur) return uid.erreur;
  if (uid.valeur != ::getuid()) {
    return Erreur("autre utilisateur (uid " + std::to_string(uid.valeur) + ")");
  }
  return {};
}

// Attend `evenement` sur `fd` jusqu'à `limite`. Faux : délai passé.
bool attendre(int fd, short evenement, Horloge::time_point limite) {
  for (;;) {
    // Recomputed on each turn from the absolute limit, so interruptions never extend the wait.
    // Rounding goes down: less than one millisecond left counts as expired.
    const auto reste =
        std::chrono::duration_cast<std::chrono::milliseconds>(limite - Horloge::now()).count();
    if (reste <= 0) return false;
    pollfd p{fd, evenement, 0};
    // Waits in slices of one second at most, which also keeps the value within an int; a slice
    // that ends without an event just loops.
    const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(reste, 1000)));
    // Also true for a hang-up or an error on the socket: the next send or recv reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // l'opération qui suit dira l'erreur
  }
}

// Sends first and waits only when the socket buffer is full, so the deadline is looked at only
// then. delai serves the message text alone; limite is what bounds the wait.
Erreur ecrireTout(int fd, const std::string& octets, Horloge::time_point limite,
                  const std::chrono::milliseconds& delai) {
  for (std::size_t fait = 0; fait < octets.size();) {
    const ssize_t n = ::send(fd, octets.data() + fait, octets.size() - fait, kSansSigpipe);
    if (n >= 0) {
      fait += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Erreur::depuisErrno(errno, "écriture");
    if (!attendre(fd, POLLOUT, limite)) return Erreur("écriture : délai dépassé (" + duree(delai) + ")");
  }
  return {};
}

// Lit jusqu'à `fin` (compris, puis ôté) ou la fin de fichier, `max` octets au plus.
Resultat<std::string> lireJusqua(int fd, char fin, std::size_t max, Horloge::time_point limite,
                                 const std::chrono::milliseconds& delai) {
  std::string lu;
  char tampon[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, tampon, sizeof tampon, 0);
    // End of file is a success and returns what has arrived, even without the terminator. The size
    // was already checked after the previous append.
    if (n == 0) return {std::move(lu), {}};
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return {{}, Erreur::depuisErrno(errno, "lecture")};
      if (!attendre(fd, POLLIN, limite)) {
        return {{}, Erreur("lecture : délai dépassé (" + duree(delai) + ")")};
      }
      continue;
    }
    lu.append(tampon, static_cast<std::size_t>(n));
    // A fin of '\0' means there is no terminator: the read goes on to end of file, and a zero byte
    // in the data is kept like any other.
    const auto i = fin != '\0' ? lu.find(fin) : std::string::npos;
    if (i != std::string::npos) {
      // Whatever follows the terminator is dropped. The terminator does not count towards max:
      // with max = 256, a line of 256 bytes plus its newline passes.
      lu.resize(i);
      if (lu.size() > max) break;
      return {std::move(lu), {}};
    }
    // Checked after each read, so lu holds at most max plus 4096 bytes.
    if (lu.size() > max) break;
  }
  return {{}, Erreur("lecture : plus de " + std::to_string(max) + " octets")};
}

Erreur dossierPrive(const std::string& chemin) {
  const auto barre = chemin.rfind('/');
  const std::string dossier = barre == std::string::npos ? "." : chemin.substr(0, std::max<std::size_t>(barre, 1));
  struct stat st {};
  if (::stat(dossier.c_str(), &st) != 0) {
    if (errno != ENOENT) return Erreur::depuisErrno(errno, guillemets(dossier));
    // « Library/Application Support » manque hors d'un Mac.
    if (Erreur e = creerDossiers(dossier, 0700)) return e;
    if (::stat(dossier.c_str(), &st) != 0) return Erreur::depuisErrno(errno, guillemets(dossier));
  }
  if (!S_ISDIR(st.st_mode)) return Erreur(guillemets(dossier) + " n'est pas un dossier");
  if (st.st_uid != ::getuid() || (st.st_mode & 022) != 0) {
    return Erreur(guillemets(dossier) +
                  " doit appartenir à l'utilisateur et n'être modifiable que par lui");
  }
  return {};
}

// Se connecte à la socket `chemin` ; l'erreur enveloppe ErrPersonneALEcoute quand
// personne n'y répond.
Resultat<Descripteur> connecter(const std::string& chemin) {
  const Resultat<sockaddr_un> a = adresseDe(chemin);
  if (a.erreur) return {Descripteur(), a.erreur};
  Descripteur fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd || !preparer(fd.fd())) return {Descripteur(), Erreur::depuisErrno(errno, "socket")};
  // Une socket Unix se connecte sans attendre, ou refuse aussitôt (file pleine :
  // EAGAIN, traité comme un serveur absent de fait).
  if (::connect(fd.fd(), reinterpret_cast<const sockaddr*>(&a.valeur), sizeof a.valeur) != 0) {
    // Saved at once, because building the messages below could change errno.
    const int e = errno;
    if (e == ENOENT || e == ECONNREFUSED || e == EAGAIN) {
      return {Descripteur(), Erreur::envelopper(
                                 "canal " + guillemets(chemin) + " : " +
                                     ErrPersonneALEcoute().message() + " (" + std::strerror(e) + ")",
                                 ErrPersonneALEcoute())};
    }
    return {Descripteur(), Erreur::depuisErrno(e, "canal " + guillemets(chemin))};
  }
  return {std::move(fd), {}};
}

}  // namespace

const Erreur& ErrPersonneALEcoute() {
  static const Erreur e("aucun tavexo-ecran n'écoute");
  return e;
}

struct ServeurCanal::Impl {
  std::string chemin;
  Repondre repondre;
  Refus refus;
  Repetee repetee;
  BornesCanal bornes;
  Descripteur ecoute;
  Descripteur reveilLecture, reveilEcriture;  // le destructeur y écrit pour arrêter le fil
  // Identity of the socket file as created, compared by the destructor before it deletes anything.
  dev_t dev = 0;
  ino_t ino = 0;
  std::thread fil;

  void dire(const std::string& raison) {
    if (refus) refus(raison);
  }
  void direRepetee(const std::string& sorte, const std::string& ligne, const std::string& pluriel) {
    if (repetee) {
      repetee(sorte, ligne, pluriel);
    } else {
      dire(ligne);
    }
  }
  void servir();
  void traiter(Descripteur client);
};

void ServeurCanal::Impl::servir() {
  bool enPause = false;  // accept en échec faute de descripteurs, déjà dit
  for (;;) {
    pollfd p[2] = {{ecoute.fd(), POLLIN, 0}, {reveilLecture.fd(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    if (p[0].revents == 0) continue;
    Descripteur client(::accept(ecoute.fd(), nullptr, nullptr));
    if (!client) {
      const int e = errno;
      if (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM) continue;  // parti entre-temps
      // Plus de descripteurs : la demande reste en file et poll la redonnerait aussitôt,
      // sans fin. Une ligne par épisode, et une pause que l'arrêt interrompt.
      if (!enPause) dire(std::string("canal : accept : ") + std::strerror(e) +
                         " ; demandes en pause, nouvel essai toutes les 500 ms");
      enPause = true;
      pollfd r = {reveilLecture.fd(), POLLIN, 0};
      if (::poll(&r, 1, 500) > 0) return;
      continue;
    }
    if (enPause) {
      enPause = false;
      dire("canal : descripteurs de nouveau disponibles, demandes reprises");
    }
    if (!preparer(client.fd())) continue;
    traiter(std::move(client));
  }
}

void ServeurCanal::Impl::traiter(Descripteur client) {
  // Chaque refus peut se répéter autant que l'autre bout se reconnecte : un autre
  // compte de la machine en ferait des milliers par seconde.
  if (Erreur e = memeUtilisateur(client.fd())) {
    direRepetee("canal refusé", "canal : connexion refusée : " + e.message(),
                "connexions au canal refusées");
    return;
  }
  const auto limite = Horloge::now() + bornes.delai;
  Resultat<std::string> demande = lireJusqua(client.fd(), '\n', bornes.demandeMax, limite, bornes.delai);
  if (demande.erreur) {
    direRepetee("canal demande", "canal : demande abandonnée : " + demande.erreur.message(),
                "demandes au canal abandonnées");
    return;
  }
  std::string reponse = repondre(demande.valeur);
  if (Erreur e = ecrireTout(client.fd(), reponse, limite, bornes.delai)) {
    direRepetee("canal réponse", "canal : réponse abandonnée : " + e.message(),
                "réponses du canal abandonnées");
  }
}

Resultat<std::unique_ptr<ServeurCanal>> ServeurCanal::ouvrir(const std::string& chemin,
                                                             Repondre repondre, Refus refus,
                                                             BornesCanal bornes, Repetee repetee) {
  const Resultat<sockaddr_un> a = adresseDe(chemin);
  if (a.erreur) return {nullptr, a.erreur};
  if (Erreur e = dossierPrive(chemin)) return {nullptr, Erreur::avecContexte("canal", e)};
  struct stat st {};
  if (::lstat(chemin.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      return {nullptr, Erreur("canal " + guillemets(chemin) + " : existe et n'est pas une socket")};
    }
    Resultat<Descripteur> autre = connecter(chemin);
    if (!autre.erreur) {
      return {nullptr, Erreur("canal " + guillemets(chemin) +
                              " : un autre tavexo-ecran de cet utilisateur y répond déjà")};
    }
    if (!autre.erreur.est(ErrPersonneALEcoute())) return {nullptr, autre.erreur};
    // Laissée par un écran arrêté sans avoir pu l'effacer (tué, panne).
    ::unlink(chemin.c_str());
  }

  auto impl = std::make_unique<Impl>();
  impl->chemin = chemin;
  impl->repondre = std::move(repondre);
  impl->refus = std::move(refus);
  impl->repetee = std::move(repetee);
  impl->bornes = bornes;
  impl->ecoute = Descripteur(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!impl->ecoute || !preparer(impl->ecoute.fd())) {
    return {nullptr, Erreur::depuisErrno(errno, "canal : socket")};
  }
  if (::bind(impl->ecoute.fd(), reinterpret_cast<const sockaddr*>(&a.valeur), sizeof a.valeur) != 0) {
    return {nullptr, Erreur::depuisErrno(errno, "canal " + guillemets(chemin))};
  }
  // Le dossier est déjà fermé aux autres et l'autre bout vérifié à chaque connexion :
  // l'instant entre bind et chmod n'ouvre rien.
  if (::chmod(chemin.c_str(), 0600) != 0 || ::lstat(chemin.c_str(), &st) != 0 ||
      ::listen(impl->ecoute.fd(), 8) != 0) {
    const Erreur e = Erreur::depuisErrno(errno, "canal " + guillemets(chemin));
    ::unlink(chemin.c_str());
    return {nullptr, e};
  }
  impl->dev = st.st_dev;
  impl->ino = st.st_ino;
  int tube[2];
  if (!ouvrirTube(tube, true)) {
    const Erreur e = Erreur::depuisErrno(errno, "canal : tube");
    ::unlink(chemin.c_str());
    return {nullptr, e};
  }
  impl->reveilLecture = Descripteur(tube[0]);
  impl->reveilEcriture = Descripteur(tube[1]);
  Impl* p = impl.get();
  impl->fil = std::thread([p] { p->servir(); });
  return {std::unique_ptr<ServeurCanal>(new ServeurCanal(std::move(impl))), {}};
}

ServeurCanal::ServeurCanal(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServeurCanal::~ServeurCanal() {
  const char un = 1;
  // Retried on interruption, since without this byte the thread would stay in poll and join would
  // never return.
  while (::write(impl_->reveilEcriture.fd(), &un, 1) < 0 && errno == EINTR) {
  }
  // Waits for the exchange in progress, if there is one, including its call to repondre.
  impl_->fil.join();
  // Un écran lancé après nous a pu remplacer la socket : on n'efface que la nôtre.
  struct stat st {};
  if (::lstat(impl_->chemin.c_str(), &st) == 0 && st.st_dev == impl_->dev &&
      st.st_ino == impl_->ino) {
    ::unlink(impl_->chemin.c_str());
  }
}

Resultat<std::string> demanderCanal(const std::string& chemin, const std::string& demande,
                                    const BornesCanal& bornes) {
  Resultat<Descripteur> fd = connecter(chemin);
  if (fd.erreur) return {{}, fd.erreur};
  const std::string contexte = "canal " + guillemets(chemin);
  // Le serveur doit être de ce compte : sinon, ce qu'il rendrait (un code) ne vaudrait rien.
  if (Erreur e = memeUtilisateur(fd.valeur.fd())) return {{}, Erreur::avecContexte(contexte, e)};
  const auto limite = Horloge::now() + bornes.delai;
  // The newline ends the request for the server, so one inside demande would cut it short there.
  if (Erreur e = ecrireTout(fd.valeur.fd(), demande + "\n", limite, bornes.delai)) {
    return {{}, Erreur::avecContexte(contexte, e)};
  }
  Resultat<std::string> reponse =
      lireJusqua(fd.valeur.fd(), '\0', bornes.reponseMax, limite, bornes.delai);
  if (reponse.erreur) return {{}, Erreur::avecContexte(contexte, reponse.erreur)};
  return reponse;
}

}  // namespace tavexo
