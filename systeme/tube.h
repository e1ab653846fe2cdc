// Un tube que nul programme lancé n'hérite, ouvert au même endroit pour tout l'agent :
// le signal d'arrêt, la résolution de noms, la capture de la sortie d'un outil.
#ifndef TAVEXO_SYSTEME_TUBE_H
#define TAVEXO_SYSTEME_TUBE_H

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tavexo {

// Ouvre un tube dont les deux bouts sont fermés à l'exécution, et non bloquants quand
// `nonBloquant`. Rend faux quand le système le refuse (errno dit pourquoi), sans rien
// laisser ouvert.
inline bool ouvrirTube(int tube[2], bool nonBloquant) {
#ifdef __APPLE__
  // macOS n'a pas pipe2 : fcntl aussitôt après. Un lancement fait entre-temps par un
  // autre fil n'hérite de rien pour autant : nos lancements posent
  // POSIX_SPAWN_CLOEXEC_DEFAULT.
  if (::pipe(tube) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    const int drapeaux = ::fcntl(tube[i], F_GETFL);
    if (::fcntl(tube[i], F_SETFD, FD_CLOEXEC) != 0 || drapeaux < 0 ||
        (nonBloquant && ::fcntl(tube[i], F_SETFL, drapeaux | O_NONBLOCK) != 0)) {
      const int e = errno;
      ::close(tube[0]);
      ::close(tube[1]);
      errno = e;
      return false;
    }
  }
  return true;
#else
  return ::pipe2(tube, O_CLOEXEC | (nonBloquant ? O_NONBLOCK : 0)) == 0;
#endif
}

}  // namespace tavexo

#endif
