// Les flux standard d'un processus lancé sans eux.
#ifndef TAVEXO_SYSTEME_FLUX_STANDARD_H
#define TAVEXO_SYSTEME_FLUX_STANDARD_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavexo {

// Ouvre /dev/null sur chacun des descripteurs 0, 1 et 2 qui est fermé. À appeler au tout
// début de main, avant toute autre ouverture, dans le seul fil du processus : un
// lanceur peut fermer ces flux, et le premier tube ou la première socket de l'agent
// prendrait alors leur numéro ; le journal, qui écrit sur 2, écrirait dans ce tube.
// Les programmes lancés n'en héritent pas : le lancement (preparer, dans processus.cpp)
// leur donne toujours /dev/null ou un tube sur 0, 1 et 2.
inline void garnirFluxStandard() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Les numéros plus petits sont déjà pris : l'ouverture rend `fd` lui-même.
    const int nul = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (nul >= 0 && nul != fd) {
      ::dup2(nul, fd);
      ::close(nul);
    }
  }
}

}  // namespace tavexo

#endif
