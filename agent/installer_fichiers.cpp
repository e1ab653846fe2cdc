#include "agent/installer_fichiers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "commun/format.h"
#include "systeme/processus.h"

namespace tavexo {

Erreur creerDossiersInstallation(const std::string& chemin, mode_t mode) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = chemin.find('/', pos + 1);
    std::string partie = chemin.substr(0, pos);
    struct stat st;
    if (::stat(partie.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Erreur::depuisErrno(ENOTDIR, "création de " + guillemets(partie));
    }
    if (::mkdir(partie.c_str(), mode) != 0 && errno != EEXIST) {
      return Erreur::depuisErrno(errno, "création de " + guillemets(partie));
    }
  }
  return {};
}

Erreur ecrireFichier(const std::string& chemin, const std::string& contenu, mode_t mode) {
  Descripteur f(::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!f) return Erreur::depuisErrno(errno, "écriture de " + guillemets(chemin));
  std::size_t ecrits = 0;
  while (ecrits < contenu.size()) {
    ssize_t n = ::write(f.fd(), contenu.data() + ecrits, contenu.size() - ecrits);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Erreur::depuisErrno(errno, "écriture de " + guillemets(chemin));
    ecrits += static_cast<std::size_t>(n);
  }
  // Une erreur d'écriture différée peut n'apparaître qu'à la fermeture.
  if (::close(f.relacher()) != 0)
    return Erreur::depuisErrno(errno, "écriture de " + guillemets(chemin));
  return {};
}

void ecrireSortie(const std::string& ligne) {
  for (std::size_t ecrits = 0; ecrits < ligne.size();) {
    ssize_t n = ::write(1, ligne.data() + ecrits, ligne.size() - ecrits);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ecrits += static_cast<std::size_t>(n);
  }
}

}  // namespace tavexo
