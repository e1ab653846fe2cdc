#include "ecran/affichage.h"

#include <cstdio>

#include "commun/format.h"
#include "commun/texte.h"

namespace tavexo {

std::string sansControles(std::string_view s) {
  std::string sortie;
  sortie.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    const std::size_t n = decoderUtf8(s, i, cp);
    const bool invalide = n == 1 && cp == kRemplacement;
    char hex[8];
    if (invalide || cp < 0x20 || cp == 0x7F) {
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(s[i]));
      sortie += hex;
    } else if (cp >= 0x80 && cp <= 0x9F) {
      std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(cp));
      sortie += hex;
    } else if (cp == '\\') {
      sortie += "\\\\";
    } else {
      sortie.append(s.substr(i, n));
    }
    i += n;
  }
  return sortie;
}

namespace {

std::string decrireTouche(const Touche& t) {
  std::string texte =
      "  [" + sansControles(t.ID) + "] " + quoter(t.Libelle) + " — " + sansControles(t.Genre);
  if (!t.Icone.Emoji.empty()) {
    texte += ", icône " + sansControles(t.Icone.Emoji);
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
    if (!m.Erreur.empty()) texte += "\n  erreur de configuration : " + sansControles(m.Erreur);
    return texte;
  }
  if (m.Type == "etat") {
    std::string texte = "état " + sansControles(m.ID) + " : ";
    if (m.Ouverte) {
      texte += *m.Ouverte ? "ouverte" : "fermée";
    } else {
      texte += m.EnCours.value_or(false) ? "en cours" : "au repos";
      if (m.Dernier) {
        texte += ", dernier : " + sansControles(m.Dernier->Issue);
        if (!m.Dernier->Detail.empty()) texte += " (" + sansControles(m.Dernier->Detail) + ")";
        texte += ", il y a " + std::to_string(m.Dernier->Age) + " s";
      }
    }
    if (!m.Valeur.empty()) texte += ", valeur " + quoter(m.Valeur);
    if (m.Actif) texte += *m.Actif ? ", allumée" : ", éteinte";
    return texte;
  }
  if (m.Type == "compte_rendu") {
    std::string texte =
        "compte rendu n°" + std::to_string(m.Numero) + " : " + sansControles(m.Issue);
    if (!m.Detail.empty()) texte += " — " + sansControles(m.Detail);
    return texte;
  }
  if (m.Type == "battement") return "battement de l'agent";
  return "message de type " + quoter(m.Type) + " ignoré";
}

}  // namespace tavexo
