// Chargée par LD_PRELOAD (Linux seulement) devant la libc : un accept qui échoue une
// fois sur demande, comme macOS le fait quand le pair abandonne avant qu'on l'accepte
// (ECONNABORTED), ou avec l'erreur qu'on lui donne. Le test l'arme par
// tavexo_accept_echouer_une_fois, qu'il trouve avec dlsym ; sans préchargement, il ne
// la trouve pas et se saute en le disant.
#include <dlfcn.h>
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace {
std::atomic<int> arme{0};     // l'errno du prochain accept ; 0 : aucun échec
std::atomic<int> refus{0};    // tant que non nul : chaque accept échoue avec cet errno
std::atomic<long> appels{0};  // accept appelés
}

extern "C" {

__attribute__((visibility("default"))) void tavexo_accept_echouer_une_fois(int numero) {
  arme = numero;
}

// Sans rien accepter (la connexion reste en file) : comme à court de descripteurs.
__attribute__((visibility("default"))) void tavexo_accept_refuser(int numero) { refus = numero; }

__attribute__((visibility("default"))) long tavexo_accept_appels() { return appels.load(); }

namespace {
// Le résultat d'un vrai accept, passé par ce que le test a armé.
int apres(int r) {
  if (r >= 0) {
    const int numero = arme.exchange(0);
    if (numero != 0) {
      // La connexion est perdue pour le client, comme celle qu'un pair aurait abandonnée.
      ::close(r);
      errno = numero;
      return -1;
    }
  }
  return r;
}
}  // namespace

__attribute__((visibility("default"))) int accept(int fd, sockaddr* adresse, socklen_t* taille) {
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  static const Accept vrai = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept"));
  ++appels;
  if (const int numero = refus.load()) {
    errno = numero;
    return -1;
  }
  return apres(vrai(fd, adresse, taille));
}

// libevent accepte par accept4 (fermée à l'exécution, non bloquante d'un coup).
__attribute__((visibility("default"))) int accept4(int fd, sockaddr* adresse, socklen_t* taille,
                                                   int drapeaux) {
  using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
  static const Accept4 vrai = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
  ++appels;
  if (const int numero = refus.load()) {
    errno = numero;
    return -1;
  }
  return apres(vrai(fd, adresse, taille, drapeaux));
}
}
