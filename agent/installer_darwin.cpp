#include "agent/installer_darwin.h"

#include <cstdlib>

#include "agent/installer.h"
#include "systeme/fichiers.h"
#include "systeme/outils.h"
#include "systeme/processus.h"

namespace tavexo {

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
  const std::string dest = cheminPlistAgent(home);
  const std::string journal = cheminJournalAgent(home);
  if (Erreur e = inscrireDansLaunchd(
          {std::string(etiquette), dest, plistAgent(exe, path.valeur, journal)}, relances)) {
    return e;
  }

  // 13.
  ecrireSortie("installé : " + dest + " — journal : " + journal + "\n");
  return {};
}

}  // namespace tavexo
