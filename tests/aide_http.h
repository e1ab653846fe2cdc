// Un client HTTP/1.1 bloquant pour les essais de la page, sur l'API cliente publique
// de libevent 2.1 (evhttp_connection, evhttp_request).
//
// Chaque demande vit dans l'appel : sa boucle d'événements, sa connexion et sa demande
// y sont créées puis libérées, sans fil ni état partagé. Régler un client se fait
// avant de s'en servir ; ensuite ses appels (const) peuvent venir de plusieurs fils.
//
// Rien ne dépend du pair pour finir : chaque appel est borné par `attente` (la
// connexion, puis chaque attente d'octets ; libevent 2.1 n'a qu'un délai pour les
// deux), par `dureeMax` (l'échange entier, flux compris) et par `octetsMax` (corps lu,
// en-têtes à part, bornés à 64 Kio). La borne atteinte est dite dans erreur().
//
// Les membres de la réponse gardent les noms que lisaient déjà les essais (status,
// headers, body, get_header_value), pour que leurs vérifications restent les mêmes.
#ifndef TAVEXO_TESTS_AIDE_HTTP_H
#define TAVEXO_TESTS_AIDE_HTTP_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace tavexo::essai {

// Les noms d'en-têtes se comparent sans casse (RFC 9110).
struct MoinsSansCasse {
  bool operator()(const std::string& a, const std::string& b) const;
};
using EntetesHttp = std::multimap<std::string, std::string, MoinsSansCasse>;

struct ReponseHttp {
  int status = -1;
  EntetesHttp headers;
  std::string body;  // vide quand un récepteur a pris le corps
  // La valeur du premier en-tête de ce nom, "" sans lui.
  std::string get_header_value(const std::string& nom) const;
};

// Une réponse reçue (vrai), ou la raison de son absence (faux, erreur()).
class ResultatHttp {
 public:
  ResultatHttp(ReponseHttp r) : reponse_(std::move(r)) {}
  static ResultatHttp echec(std::string raison) {
    ResultatHttp r;
    r.erreur_ = std::move(raison);
    return r;
  }
  explicit operator bool() const { return reponse_.has_value(); }
  const ReponseHttp& operator*() const { return *reponse_; }
  const ReponseHttp* operator->() const { return &*reponse_; }
  const std::string& erreur() const { return erreur_; }

 private:
  ResultatHttp() = default;
  std::optional<ReponseHttp> reponse_;
  std::string erreur_;
};

// Appelé une fois, les en-têtes reçus, avant le corps ; faux arrête l'échange.
using SurReponseHttp = std::function<bool(const ReponseHttp&)>;
// Appelé pour chaque morceau du corps, dans l'ordre ; faux arrête l'échange (un flux
// qui ne finit pas se lit ainsi). Un échange arrêté rend un résultat faux.
using RecepteurHttp = std::function<bool(const char* donnees, std::size_t n)>;

class ClientHttp {
 public:
  ClientHttp(std::string hote, int port);

  void attente(std::chrono::milliseconds d) { attente_ = d; }
  void dureeMax(std::chrono::milliseconds d) { dureeMax_ = d; }
  void octetsMax(std::size_t n) { octetsMax_ = n; }

  // Host vaut « hote:port » sauf s'il est dans `entetes` ; chaque demande porte
  // « Connection: close ».
  ResultatHttp Get(const std::string& chemin, const EntetesHttp& entetes = {}) const;
  ResultatHttp Get(const std::string& chemin, const RecepteurHttp& recepteur) const;
  ResultatHttp Get(const std::string& chemin, const EntetesHttp& entetes,
                   const RecepteurHttp& recepteur) const;
  ResultatHttp Get(const std::string& chemin, const EntetesHttp& entetes,
                   const SurReponseHttp& surReponse, const RecepteurHttp& recepteur) const;
  ResultatHttp Post(const std::string& chemin, const EntetesHttp& entetes, const std::string& corps,
                    const std::string& type) const;
  ResultatHttp Post(const std::string& chemin, const std::string& corps,
                    const std::string& type) const;

 private:
  struct Demande;
  ResultatHttp echanger(const Demande& d) const;

  std::string hote_;
  int port_;
  std::chrono::milliseconds attente_{std::chrono::seconds(30)};
  std::chrono::milliseconds dureeMax_{std::chrono::seconds(60)};
  std::size_t octetsMax_ = std::size_t{16} << 20;
};

}  // namespace tavexo::essai

#endif
