#include "agent/sonde_unix.h"

#include "agent/commande.h"
#include "agent/commande_unix.h"
#include "commun/format.h"
#include "commun/texte.h"

namespace tavexo {

Sondage executerSonde(const std::vector<std::string>& args, std::chrono::nanoseconds delai) {
  Sondage s;
  if (args.empty()) {
    s.raison = "sonde vide";
    return s;
  }
  // Un fichier plutôt qu'un tube : une sonde bavarde n'est jamais bloquée sur un tube
  // plein, et l'agent ne lit que ce qu'il garde.
  Resultat<Descripteur> sortie = creerSortie();
  if (sortie.erreur) {
    s.raison = tronquer("sortie : " + sortie.erreur.message());
    return s;
  }
  const auto limite = std::chrono::steady_clock::now() + delai;
  const Deroulement d = derouler(args, limite, sortie.valeur.fd(), -1);
  if (d.lancement) {
    s.raison = tronquer(d.lancement.message());
  } else if (d.depasse) {
    s.raison = "délai dépassé (" + duree(delai) + ")";
  } else if (d.fin.parSignal) {
    s.raison = "signal " + std::to_string(d.fin.signal);
  } else {
    s.valeur = premiereLigne(debutDe(sortie.valeur.fd()));
    if (d.fin.code == 0 || d.fin.code == 1) {
      s.actif = d.fin.code == 0;
    } else {
      s.raison = "code " + std::to_string(d.fin.code);
    }
  }
  return s;
}

}  // namespace tavexo
