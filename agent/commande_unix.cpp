#include "agent/commande_unix.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "commun/format.h"
#include "commun/texte.h"

namespace tavexo {

Resultat<Descripteur> creerSortie() {
  const char* tmp = std::getenv("TMPDIR");
  std::string modele = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  if (modele.back() != '/') modele += '/';
  modele += "tavexo-XXXXXX";
  // mkostemp : création exclusive en 0600, et O_CLOEXEC pour qu'aucun autre programme
  // lancé entre-temps par l'agent n'en hérite.
  int fd = ::mkostemp(modele.data(), O_CLOEXEC);
  if (fd < 0) return {{}, Erreur::depuisErrno(errno)};
  // Sans nom, le fichier ne survit ni à l'exécution ni à une fin brutale de l'agent.
  // Un échec ici ne gêne pas l'exécution : on l'ignore.
  ::unlink(modele.c_str());
  return {Descripteur(fd), {}};
}

void enGroupe(Lancement& l) { l.nouveauGroupe = true; }

Deroulement derouler(const std::vector<std::string>& args,
                     std::chrono::steady_clock::time_point limite, int sortie, int erreurs) {
  Deroulement d;
  Lancement l;
  l.programme = args[0];
  l.arguments.assign(args.begin() + 1, args.end());
  if (const char* home = std::getenv("HOME"); home != nullptr) l.dossier = home;
  l.sortie = sortie;
  l.erreurs = erreurs;
  enGroupe(l);

  Resultat<Enfant> enfant = Enfant::lancer(l);
  if (enfant.erreur) {
    d.lancement = enfant.erreur;
    return d;
  }
  // Passé la limite, le groupe et le programme lui-même sont tués : un programme qui a
  // quitté son groupe (setpgid) n'en meurt pas moins à sa limite.
  attendreOuTuer(enfant.valeur, limite, d.fin);
  d.depasse = std::chrono::steady_clock::now() >= limite;
  return d;
}

Execution executerCommande(const std::vector<std::string>& args, std::chrono::seconds delai) {
  if (args.empty()) return {"echoue", "commande vide"};
  Resultat<Descripteur> sortie = creerSortie();
  if (sortie.erreur) return {"echoue", tronquer("sortie : " + sortie.erreur.message())};

  // Horloge monotone : changer l'heure du Mac ne déplace pas la limite.
  const auto limite = std::chrono::steady_clock::now() + delai;
  // Un seul descripteur pour les deux flux : une seule position, les écritures de l'un
  // et de l'autre s'enchaînent dans l'ordre.
  const Deroulement d = derouler(args, limite, sortie.valeur.fd(), sortie.valeur.fd());
  if (d.lancement) return {"echoue", tronquer(d.lancement.message())};
  if (d.depasse) return {"echoue", "délai dépassé (" + duree(delai) + ")"};
  if (!d.fin.reussie()) {
    int code = d.fin.parSignal ? -1 : d.fin.code;
    return {"echoue",
            joindre("code " + std::to_string(code), derniereLigne(finDe(sortie.valeur.fd())))};
  }
  return {"fait", "code 0"};
}

}  // namespace tavexo
