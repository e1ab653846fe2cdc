#include "agent/installer_darwin.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "agent/installer.h"
#include "agent/outils.h"
#include "commun/format.h"
#include "commun/texte.h"
#include "systeme/processus.h"

namespace tavexo {

namespace {

// mkdir -p : crée `chemin` et ses parents manquants avec `mode` ; un dossier existant
// convient.
Erreur creerDossiers(const std::string& chemin, mode_t mode) {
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

// Écrit `contenu` d'un coup dans `chemin` : créé avec `mode` s'il manque, sinon vidé
// et réécrit en gardant ses droits.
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

}  // namespace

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

Erreur installer(const Demarrage& d, const RelancesChargement& relances) {
  // 1. Le chemin absolu du programme.
  std::string exe = d.executable;
  if (exe.empty()) return Erreur("cannot find executable path");
  if (exe.front() != '/') {
    if (d.dossier.erreur) return d.dossier.erreur;
    if (exe.size() > 2 && exe.compare(0, 2, "./") == 0) exe.erase(0, 2);
    exe = d.dossier.valeur + "/" + exe;
  }
  // 2. Tous les liens résolus : launchd lancera le fichier lui-même, même si le lien
  // par lequel on l'a installé change ou disparaît.
  std::unique_ptr<char, decltype(&std::free)> reel(::realpath(exe.c_str(), nullptr), &std::free);
  if (!reel) return Erreur::depuisErrno(errno, "résolution de " + guillemets(exe));
  exe = reel.get();

  // 3.
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Erreur("$HOME is not defined");

  // 4 à 6. Le PATH du shell de connexion : launchd ne donne aux agents qu'un PATH
  // minimal, sans les dossiers où l'utilisateur range ses outils.
  const char* s = std::getenv("SHELL");
  std::string shell = s != nullptr && *s != '\0' ? s : "/bin/zsh";
  // Un .zprofile qui attend une réponse du réseau ou du clavier ne retient pas
  // l'installation au-delà des bornes des outils.
  Capture c = capturer(shell, {"-lc", std::string(scriptPath)}, false, outils().bornes());
  if (c.erreur) return Erreur::avecContexte("PATH du shell de connexion illisible", c.erreur);
  Resultat<std::string> path = extrairePath(c.sortie);
  if (path.erreur) return Erreur::avecContexte("PATH du shell de connexion illisible", path.erreur);

  // 7 à 9. La liste de propriétés.
  const std::string dest = cheminPlist(home);
  if (Erreur e = creerDossiers(dest.substr(0, dest.rfind('/')), 0755)) return e;
  const std::string journal = cheminJournal(home);
  if (Erreur e = ecrireFichier(dest, plistAgent(exe, path.valeur, journal), 0644)) return e;

  // 10 à 12. Décharger l'ancien travail (échoue sans conséquence s'il n'y en a pas),
  // puis charger le nouveau.
  const std::string domaine = "gui/" + std::to_string(::getuid());
  const std::string& launchctl = outils().launchctl;
  // L'échec du déchargement est sans conséquence, mais un launchd qui ne répond pas
  // ne chargera pas davantage le nouveau travail : on s'arrête en le disant.
  const Capture o = capturer(launchctl, {"bootout", domaine, dest}, true, outils().bornes());
  if (arreteParSesBornes(o.erreur)) {
    return Erreur::avecContexte("déchargement de l'ancien agent", o.erreur);
  }
  // Un utilisateur qui a désactivé le service (launchctl disable, ou l'interrupteur des
  // éléments de connexion) le retrouverait refusé au chargement. Réinstaller, c'est
  // vouloir qu'il tourne : on le réactive. Sans service désactivé, la commande ne
  // change rien ; son échec n'arrête rien, le chargement dira ce qui ne va pas.
  const Capture a = capturer(launchctl, {"enable", domaine + "/" + std::string(etiquette)}, true,
                             outils().bornes());
  if (arreteParSesBornes(a.erreur)) return Erreur::avecContexte("activation du service", a.erreur);

  const int essais = o.erreur ? 1 : std::max(1, relances.essais);
  Capture b;
  for (int essai = 1;; ++essai) {
    b = capturer(launchctl, {"bootstrap", domaine, dest}, true, outils().bornes());
    // Un launchctl en plan n'est pas relancé : il le serait encore.
    if (!b.erreur || arreteParSesBornes(b.erreur) || essai == essais) break;
    std::this_thread::sleep_for(relances.attente);
  }
  if (arreteParSesBornes(b.erreur)) {
    return Erreur::avecContexte("launchctl bootstrap", b.erreur);
  }
  if (b.erreur) {
    std::string message = "launchctl bootstrap : " + b.erreur.message() + " : " +
                          std::string(rognerEspaces(b.sortie));
    if (essais > 1) message += " (" + std::to_string(essais) + " essais)";
    return Erreur::envelopper(message, b.erreur);
  }

  // 13.
  const std::string ligne = "installé : " + dest + " — journal : " + journal + "\n";
  for (std::size_t ecrits = 0; ecrits < ligne.size();) {
    ssize_t n = ::write(1, ligne.data() + ecrits, ligne.size() - ecrits);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // une sortie standard fermée n'annule pas l'installation
    ecrits += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace tavexo
