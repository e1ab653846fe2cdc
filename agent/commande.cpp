#include "agent/commande.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commun/texte.h"

namespace tavexo {

namespace {

// Au plus `taille` octets de `fd` à partir de `debut`, lus par position.
std::string lireA(int fd, off_t debut, std::size_t taille) {
  std::string octets(taille, '\0');
  std::size_t lus = 0;
  while (lus < octets.size()) {
    ssize_t n =
        ::pread(fd, octets.data() + lus, octets.size() - lus, debut + static_cast<off_t>(lus));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lus += static_cast<std::size_t>(n);
  }
  octets.resize(lus);
  return octets;
}

}  // namespace

std::string finDe(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return {};
  off_t debut = st.st_size > static_cast<off_t>(garde) ? st.st_size - static_cast<off_t>(garde) : 0;
  return lireA(fd, debut, static_cast<std::size_t>(st.st_size - debut));
}

std::string debutDe(int fd) { return lireA(fd, 0, garde); }

std::string derniereLigne(std::string_view b) {
  std::string_view texte = rognerEspaces(b);
  std::size_t saut = texte.rfind('\n');
  if (saut != std::string_view::npos) texte.remove_prefix(saut + 1);
  return tronquer(rognerEspaces(texte));
}

}  // namespace tavexo
