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
#include "agent/installer_fichiers.h"
#include "agent/outils.h"
#include "commun/format.h"
#include "commun/texte.h"
#include "systeme/processus.h"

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

namespace {

// launchctl dit « Bootstrap failed: 5: Input/output error » et sort avec le statut 5.
bool refusEntreesSorties(const Capture& c) {
  return c.erreur && !arreteParSesBornes(c.erreur) &&
         c.sortie.find("Bootstrap failed: 5:") != std::string::npos;
}

}  // namespace

Erreur inscrireDansLaunchd(const TravailLaunchd& travail, const RelancesChargement& relances) {
  const std::string& dest = travail.dest;
  if (Erreur e = creerDossiersInstallation(dest.substr(0, dest.rfind('/')), 0755)) return e;
  if (Erreur e = ecrireFichier(dest, travail.texte, 0644)) return e;

  // Décharger l'ancien travail (échoue sans conséquence s'il n'y en a pas), puis charger
  // le nouveau.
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
  const Capture a = capturer(launchctl, {"enable", domaine + "/" + travail.etiquette}, true,
                             outils().bornes());
  if (arreteParSesBornes(a.erreur)) return Erreur::avecContexte("activation du service", a.erreur);

  const int essais = std::max(1, relances.essais);
  Capture b;
  int essai = 1;
  for (;; ++essai) {
    b = capturer(launchctl, {"bootstrap", domaine, dest}, true, outils().bornes());
    // Un launchctl en plan n'est pas relancé : il le serait encore. Un autre refus que
    // l'erreur 5 n'est relancé que juste après un déchargement réussi.
    const bool passager = refusEntreesSorties(b) || (!o.erreur && !arreteParSesBornes(b.erreur));
    if (!b.erreur || !passager || essai == essais) break;
    std::this_thread::sleep_for(relances.attente);
  }
  if (arreteParSesBornes(b.erreur)) {
    return Erreur::avecContexte("launchctl bootstrap", b.erreur);
  }
  if (b.erreur) {
    // Sans rien sur sa sortie (launchctl introuvable), le message s'arrête à la cause.
    std::string message = joindre("launchctl bootstrap : " + b.erreur.message(),
                                  rognerEspaces(b.sortie));
    if (essai > 1) message += " (" + std::to_string(essai) + " essais)";
    return Erreur::envelopper(message, b.erreur);
  }
  return {};
}

std::string avertissementHorsPaquet(const std::string& executable) {
  if (dansUnPaquet(executable)) return {};
  const std::string nom = executable.substr(executable.rfind('/') + 1);
  return "attention : " + guillemets(executable) +
         " n'est pas dans un paquet .app : macOS ne donne la permission « Réseau local » "
         "qu'au programme du paquet ; installez depuis tavexo.app/Contents/MacOS/" + nom;
}

Erreur installer(const Demarrage& d, const RelancesChargement& relances, const Avertir& avertir) {
  // 1 et 2. Le chemin absolu du programme, liens résolus.
  const Resultat<std::string> programme = cheminProgramme(d);
  if (programme.erreur) return programme.erreur;
  const std::string& exe = programme.valeur;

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

  // Sans paquet, l'agent tournera mais ne joindra pas un écran du réseau local : on
  // installe quand même (un écran sur la boucle locale n'en a pas besoin), en le disant.
  if (const std::string a = avertissementHorsPaquet(exe); !a.empty() && avertir) avertir(a);

  // 7 à 12.
  const std::string dest = cheminPlist(home);
  const std::string journal = cheminJournal(home);
  if (Erreur e = inscrireDansLaunchd(
          {std::string(etiquette), dest, plistAgent(exe, path.valeur, journal)}, relances)) {
    return e;
  }

  // 13.
  ecrireSortie("installé : " + dest + " — journal : " + journal + "\n");
  return {};
}

}  // namespace tavexo
