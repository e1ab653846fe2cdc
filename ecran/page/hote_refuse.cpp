#include "ecran/page/hote_refuse.h"

#include <algorithm>
#include <cctype>

namespace tavexo {

namespace {

std::string echapperHtml(std::string_view texte) {
  std::string r;
  for (char c : texte) {
    switch (c) {
      case '&': r += "&amp;"; break;
      case '<': r += "&lt;"; break;
      case '>': r += "&gt;"; break;
      case '"': r += "&quot;"; break;
      case '\'': r += "&#39;"; break;
      default:
        // Les caractères de contrôle n'ont rien à faire dans une page.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) r += "\xef\xbf\xbd";
        else r += c;
    }
  }
  return r;
}

}  // namespace

std::string nomDeHost(std::string_view host) {
  std::string_view nom = host;
  if (!nom.empty() && nom.front() == '[') {
    const auto fin = nom.find(']');
    if (fin == std::string_view::npos) return {};
    nom = nom.substr(1, fin - 1);
  } else if (std::count(nom.begin(), nom.end(), ':') == 1) {
    nom = nom.substr(0, nom.find(':'));
  }
  std::string r(nom);
  std::transform(r.begin(), r.end(), r.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return r;
}

std::string pageHoteRefuse(std::string_view nom) {
  // Le nom est borné : il vient du client.
  const std::string n = echapperHtml(nom.substr(0, 200));
  return "<!DOCTYPE html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\">"
         "<meta name=\"viewport\" content=\"width=device-width\">"
         "<title>Nom d'hôte refusé — tavexo</title></head><body>"
         "<h1>Nom d'hôte refusé</h1>"
         "<p>Cet écran ne répond pas sous le nom <strong>" + n + "</strong>.</p>"
         "<p>Pour l'accepter, relancez l'écran avec <code>--web-nom " + n +
         "</code>, ou ajoutez-le à la liste « noms » de <code>ecran.json</code>. "
         "Ouvrez sinon la page par l'une des adresses que l'écran affiche au démarrage "
         "ou avec <code>tavexo-ecran appairer</code>.</p>"
         "<p>Un nom inconnu est refusé pour qu'un autre site ne puisse pas se faire passer "
         "pour cet écran.</p></body></html>\n";
}

bool UneFoisParNom::aDire(const std::string& nom, Instant maintenant) {
  Garde garde(mu_);
  return dits_.noter(nom, maintenant).admis;
}

}  // namespace tavexo
