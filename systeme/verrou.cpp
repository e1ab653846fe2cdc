#include "systeme/verrou.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tavexo {

const Erreur& ErrVerrouPris() {
  static const Erreur e("verrou déjà tenu");
  return e;
}

Resultat<Verrou> Verrou::prendre(const std::string& chemin) {
  Descripteur fd(::open(chemin.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return {{}, Erreur::depuisErrno(errno, "verrou « " + chemin + " »")};
  int rc;
  do {
    rc = ::flock(fd.fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) {
      return {{}, Erreur::depuisErrno(errno, "verrou « " + chemin + " »")};
    }
    // Le détenteur a écrit son numéro en prenant le verrou ; s'il ne l'a pas encore
    // fait, on le tait plutôt que d'en inventer un.
    char tampon[32] = {};
    const ssize_t n = ::pread(fd.fd(), tampon, sizeof tampon - 1, 0);
    const long pid = n > 0 ? std::strtol(tampon, nullptr, 10) : 0;
    const std::string qui =
        pid > 0 ? "tenu par le processus " + std::to_string(pid) : "tenu par un autre processus";
    return {{}, Erreur::envelopper(qui, ErrVerrouPris())};
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd.fd(), 0) == 0) {
    [[maybe_unused]] const ssize_t n = ::pwrite(fd.fd(), pid.data(), pid.size(), 0);
  }
  return {Verrou(std::move(fd)), {}};
}

}  // namespace tavexo
