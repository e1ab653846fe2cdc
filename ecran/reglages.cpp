#include "ecran/reglages.h"

#include <cerrno>

#include "agent/config.h"

namespace tavexo {

std::string cheminReglagesEcran(std::string_view home) {
  return std::string(home) + "/Library/Application Support/tavexo/ecran.json";
}

Resultat<ReglagesEcran> lireReglagesEcran(const std::string& chemin) {
  // Même lecture que config.json : mêmes limites, mêmes droits, mêmes messages.
  Resultat<std::string> contenu = lireFichierPrive(chemin, "ecran.json");
  if (contenu.erreur) {
    // Sans fichier, l'écran tourne sur ses options : ce n'est pas une faute. Un lien
    // qui ne mène nulle part est traité de même (stat suit les liens).
    if (contenu.erreur.numero() == ENOENT) return {};
    return {{}, contenu.erreur};
  }
  DecodageReglages d = decoderReglages(contenu.valeur);
  // Contrairement à l'agent, l'écran ne démarre pas sur une lecture tolérante : un
  // fichier fautif pourrait laisser tomber le jeton ou l'adresse voulus.
  if (d.erreur) return {{}, Erreur::avecContexte("ecran.json illisible", d.erreur)};
  ReglagesEcran r;
  r.present = true;
  r.port = std::move(d.reglages.port);
  r.web = std::move(d.reglages.web);
  r.jeton = std::move(d.reglages.jeton);
  r.noms = std::move(d.reglages.noms);
  return {std::move(r), {}};
}

}  // namespace tavexo
