#include "commun/adresse.h"

#include "commun/format.h"

namespace tavexo {

namespace {

// Entre guillemets français ; un texte qui porte des caractères de contrôle passe par
// %q, pour qu'aucun n'atteigne le journal tel quel.
std::string cite(std::string_view s) {
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return quoter(s, 40);
  }
  return guillemets(s);
}

bool chiffre(char c) { return c >= '0' && c <= '9'; }
bool lettre(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Un nom de service au sens de /etc/services (« http », « ssh ») : une lettre, puis
// lettres, chiffres et tirets, sans tiret final.
bool nomDeService(std::string_view s) {
  if (s.empty() || s.size() > 15 || !lettre(s.front()) || s.back() == '-') return false;
  for (const char c : s) {
    if (!lettre(c) && !chiffre(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

Resultat<Adresse> lireAdresse(std::string_view texte) {
  // Aucun hôte ni port ne porte d'espace. Une espace en queue faisait échouer le port,
  // une en tête partait au résolveur avec l'hôte : les deux sont refusées de même, avec
  // un message qui dit où est la faute.
  if (texte.find_first_of(" \t\n\r\v\f") != std::string_view::npos) {
    return {{}, Erreur("espace dans " + cite(texte) + " : une adresse s'écrit sans espace")};
  }
  const std::size_t deuxPoints = texte.rfind(':');
  if (deuxPoints == std::string_view::npos || deuxPoints + 1 == texte.size()) {
    return {{}, Erreur("port manquant dans " + cite(texte))};
  }
  Adresse a;
  std::string_view hote = texte.substr(0, deuxPoints);
  const std::string_view port = texte.substr(deuxPoints + 1);
  if (hote.size() >= 2 && hote.front() == '[' && hote.back() == ']') {
    hote = hote.substr(1, hote.size() - 2);
  } else if (hote.find(':') != std::string_view::npos) {
    return {{},
            Erreur("trop de « : » dans " + cite(texte) +
                   " (une adresse IPv6 s'écrit entre crochets : [::1]:7000)")};
  }
  if (hote.empty()) return {{}, Erreur("hôte manquant dans " + cite(texte))};

  bool queDesChiffres = true;
  for (const char c : port) queDesChiffres = queDesChiffres && chiffre(c);
  if (queDesChiffres) {
    // Plus de cinq chiffres significatifs dépassent 65535 sans qu'il faille compter.
    std::size_t debut = 0;
    while (debut + 1 < port.size() && port[debut] == '0') ++debut;
    unsigned long valeur = 0;
    const bool long_ = port.size() - debut > 5;
    for (std::size_t i = debut; !long_ && i < port.size(); ++i) {
      valeur = valeur * 10 + static_cast<unsigned long>(port[i] - '0');
    }
    if (long_ || valeur < 1 || valeur > 65535) {
      return {{}, Erreur("port " + std::string(port) + " hors de 1 à 65535")};
    }
  } else if (!nomDeService(port)) {
    return {{}, Erreur("port " + cite(port) + " : ni un nombre ni un nom de service")};
  }
  a.hote = std::string(hote);
  a.port = std::string(port);
  return {std::move(a), {}};
}

}  // namespace tavexo
