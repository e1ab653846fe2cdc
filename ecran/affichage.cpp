#include "ecran/affichage.h"

#include "commun/format.h"

namespace tavexo {
namespace {

std::string decrireTouche(const Touche& t) {
  std::string texte = "  [" + t.ID + "] " + quoter(t.Libelle) + " — " + t.Genre;
  if (!t.Icone.Emoji.empty()) {
    texte += ", icône " + t.Icone.Emoji;
  } else if (t.Icone.taillePNG() > 0) {
    texte += ", icône PNG de " + std::to_string(t.Icone.taillePNG()) + " octets";
  } else {
    texte += ", sans icône";
  }
  if (t.Delai != 0) texte += ", délai " + std::to_string(t.Delai) + " s";
  if (t.Confirmer) texte += ", à confirmer";
  return texte;
}

}  // namespace

std::string afficher(const Message& m) {
  if (m.Type == "touches") {
    std::string texte = "touches : " + std::to_string(m.Touches.size());
    for (const Touche& t : m.Touches) {
      // Par morceaux : g++ 12 voit à tort un chevauchement (-Wrestrict) dans
      // "\n" + decrireTouche(t) en mode optimisé.
      texte += '\n';
      texte += decrireTouche(t);
    }
    if (!m.Erreur.empty()) texte += "\n  erreur de configuration : " + m.Erreur;
    return texte;
  }
  if (m.Type == "etat") {
    std::string texte = "état " + m.ID + " : ";
    if (m.Ouverte) return texte + (*m.Ouverte ? "ouverte" : "fermée");
    texte += m.EnCours.value_or(false) ? "en cours" : "au repos";
    if (m.Dernier) {
      texte += ", dernier : " + m.Dernier->Issue;
      if (!m.Dernier->Detail.empty()) texte += " (" + m.Dernier->Detail + ")";
      texte += ", il y a " + std::to_string(m.Dernier->Age) + " s";
    }
    return texte;
  }
  if (m.Type == "compte_rendu") {
    std::string texte = "compte rendu n°" + std::to_string(m.Numero) + " : " + m.Issue;
    if (!m.Detail.empty()) texte += " — " + m.Detail;
    return texte;
  }
  if (m.Type == "battement") return "battement de l'agent";
  return "message de type " + quoter(m.Type) + " ignoré";
}

}  // namespace tavexo
