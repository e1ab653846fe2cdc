#include <arpa/inet.h>

#include <charconv>

#include "commun/format.h"
#include "commun/texte.h"
#include "ecran/agents/serveur_agents.h"
#include "ecran/page/hote_refuse.h"
#include "ecran/page/serveur_web.h"

namespace tavexo {

bool estBoucleLocale(const std::string& hote) {
  in_addr v4{};
  if (::inet_pton(AF_INET, hote.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;  // 127.0.0.0/8
  }
  in6_addr v6{};
  return ::inet_pton(AF_INET6, hote.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

namespace {

bool estNumerique(const std::string& hote) {
  in_addr v4{};
  in6_addr v6{};
  return ::inet_pton(AF_INET, hote.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, hote.c_str(), &v6) == 1;
}

// Une adresse numérique en octets (4 ou 16) ; vide si `nom` n'en est pas une.
std::string octetsAdresse(const std::string& nom) {
  in_addr v4{};
  if (::inet_pton(AF_INET, nom.c_str(), &v4) == 1) {
    return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, nom.c_str(), &v6) == 1) {
    return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
  }
  return {};
}

}  // namespace

bool hoteWebAccepte(const AdresseWeb& adresse, const std::vector<std::string>& noms,
                    std::string_view host) {
  const std::string nom = nomDeHost(host);
  if (nom.empty()) return false;
  for (const std::string& n : noms) {
    if (nomDeHost(n) == nom) return true;
  }
  // Un nom qui ne fait que commencer par « 127. » (« 127.ailleurs.example ») n'est pas
  // une adresse : inet_pton le refuse.
  if (adresse.boucleLocale) return nom == "localhost" || estBoucleLocale(nom);
  const std::string octets = octetsAdresse(nom);
  const std::string ecoute = octetsAdresse(adresse.hote);
  // 0.0.0.0 ou :: : le serveur répond sur toutes les adresses de la machine, et toute
  // adresse numérique est l'une d'elles ou ne l'atteint pas. Un nom, seul un site qui
  // le ferait pointer ici pourrait l'envoyer sans qu'on l'ait donné.
  if (ecoute.find_first_not_of('\0') == std::string::npos) {
    return nom == "localhost" || !octets.empty();
  }
  return !octets.empty() && octets == ecoute;
}

Resultat<AdresseWeb> lireAdresseWeb(std::string_view texte) {
  return lireAdresseEcoute(texte, "adresse web");
}

Resultat<AdresseWeb> lireAdresseEcoute(std::string_view texte, std::string_view quoi) {
  const auto refus = [&](const std::string& pourquoi) {
    return Resultat<AdresseWeb>{
        {}, Erreur(std::string(quoi) + " " + quoter(texte) + " : " + pourquoi)};
  };
  std::string hote = "127.0.0.1";
  std::string_view port = texte;
  const auto deuxPoints = texte.rfind(':');
  if (deuxPoints != std::string_view::npos) {
    hote = std::string(texte.substr(0, deuxPoints));
    port = texte.substr(deuxPoints + 1);
    if (hote.size() >= 2 && hote.front() == '[' && hote.back() == ']') {
      hote = hote.substr(1, hote.size() - 2);
    } else if (hote.find(':') != std::string::npos) {
      return refus("une adresse IPv6 s'écrit entre crochets, [::1]:8080");
    }
    if (hote == "localhost") hote = "127.0.0.1";
    if (hote.empty()) return refus("hôte vide");
    if (!estNumerique(hote)) return refus("l'hôte doit être une adresse numérique");
  }
  unsigned valeur = 0;
  const auto [fin, ec] = std::from_chars(port.data(), port.data() + port.size(), valeur);
  if (port.empty() || ec != std::errc() || fin != port.data() + port.size() || valeur > 65535) {
    return refus("port de 0 à 65535 attendu");
  }
  AdresseWeb a;
  a.hote = hote;
  a.port = static_cast<std::uint16_t>(valeur);
  a.boucleLocale = estBoucleLocale(hote);
  return {a, {}};
}

namespace {

// La règle commune aux deux ports : au-delà de la boucle locale, le jeton est tout ce
// qui protège le Mac ; il doit être à soi, et assez long pour ne pas se deviner.
// `pourquoi` dit ce que le port ouvre à qui connaît le jeton.
Erreur verifierJetonReseau(const AdresseWeb& adresse, std::string_view jeton,
                           const std::string& pourquoi) {
  if (adresse.boucleLocale) return {};
  if (jeton == kJetonParDefaut) {
    return Erreur(pourquoi + " ; le jeton par défaut, « " + std::string(kJetonParDefaut) +
                  " », est connu de tous : donnez-en un avec --jeton ou « jeton » dans "
                  "ecran.json, de " +
                  std::to_string(kJetonWebMin) + " caractères au moins");
  }
  const std::size_t n = compterCaracteres(jeton);
  if (n < kJetonWebMin) {
    return Erreur(pourquoi + " ; un jeton de " + std::to_string(n) +
                  " caractères se devine trop vite : donnez-en un de " +
                  std::to_string(kJetonWebMin) +
                  " caractères au moins avec --jeton ou « jeton » dans ecran.json");
  }
  return {};
}

}  // namespace

Erreur verifierJetonWeb(const AdresseWeb& adresse, std::string_view jeton) {
  return verifierJetonReseau(
      adresse, jeton,
      "la page web ouverte au réseau (" + adresse.hote +
          ") lance des commandes sur le Mac pour qui connaît le jeton de l'écran");
}

Erreur verifierJetonPort(const AdresseWeb& adresse, std::string_view jeton) {
  return verifierJetonReseau(
      adresse, jeton,
      "le port des agents ouvert au réseau (" + adresse.hote +
          ") accueille quiconque connaît le jeton de l'écran, et lui envoie les appuis");
}

}  // namespace tavexo
