#include "service/programme.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "commun/format.h"

namespace tavexo {

Demarrage capturerDemarrage() {
  Demarrage d;
#ifdef __APPLE__
  // macOS n'a pas /proc : dyld garde le chemin par lequel le programme a été lancé
  // (parfois relatif, d'où le dossier de travail pris aussi).
  uint32_t taille = 0;
  _NSGetExecutablePath(nullptr, &taille);
  std::string chemin(taille, '\0');
  if (_NSGetExecutablePath(chemin.data(), &taille) == 0) d.executable = chemin.c_str();
#else
  char chemin[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", chemin, sizeof chemin);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof chemin) d.executable.assign(chemin, n);
#endif
  std::vector<char> dossier(PATH_MAX);
  while (::getcwd(dossier.data(), dossier.size()) == nullptr) {
    if (errno != ERANGE) {
      d.dossier.erreur = Erreur::depuisErrno(errno, "dossier de travail");
      return d;
    }
    dossier.resize(dossier.size() * 2);
  }
  d.dossier.valeur = dossier.data();
  return d;
}

Resultat<std::string> cheminProgramme(const Demarrage& d) {
  std::string exe = d.executable;
  if (exe.empty()) return {{}, Erreur("cannot find executable path")};
  if (exe.front() != '/') {
    if (d.dossier.erreur) return {{}, d.dossier.erreur};
    if (exe.size() > 2 && exe.compare(0, 2, "./") == 0) exe.erase(0, 2);
    exe = d.dossier.valeur + "/" + exe;
  }
  // Tous les liens résolus : launchd lancera le fichier lui-même, même si le lien par
  // lequel on l'a installé change ou disparaît.
  std::unique_ptr<char, decltype(&std::free)> reel(::realpath(exe.c_str(), nullptr), &std::free);
  if (!reel) return {{}, Erreur::depuisErrno(errno, "résolution de " + guillemets(exe))};
  return {reel.get(), {}};
}

}  // namespace tavexo
