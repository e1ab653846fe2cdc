// Le client HTTP des essais de la page ne dépend pas du serveur pour finir : face à un
// serveur écrit à la main qui se tait, parle sans fin ou au compte-gouttes, chaque
// appel s'arrête à la borne qu'on lui a donnée, et dit laquelle.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "systeme/connexion.h"
#include "tests/aide_http.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using Horloge = std::chrono::steady_clock;

// Ce que le serveur fait de la connexion, jusqu'au départ du client (lecture ou
// écriture en échec) ou jusqu'à `limite`.
using Script = std::function<void(Connexion&, Horloge::time_point limite)>;

// Accepte une connexion, lit la demande jusqu'à la fin de ses en-têtes, puis joue son
// script, 10 s au plus : un client qui ne s'arrête pas fait échouer l'essai sans le
// bloquer.
class ServeurScripte {
 public:
  explicit ServeurScripte(Script script) {
    auto e = Ecouteur::ecouter("127.0.0.1", 0);
    EXPECT_FALSE(e.erreur) << e.erreur.message();
    ecouteur_ = std::move(e.valeur);
    fil_ = std::thread([this, script = std::move(script)] {
      const auto limite = Horloge::now() + 10s;
      auto c = ecouteur_.accepter(limite);
      if (c.erreur) return;
      c.valeur->echeanceLecture(limite);
      c.valeur->echeanceEcriture(limite);
      std::string demande;
      char tampon[1024];
      while (demande.find("\r\n\r\n") == std::string::npos && demande.size() < 65536) {
        auto n = c.valeur->lire(tampon, sizeof tampon);
        if (n.erreur || n.valeur == 0) return;
        demande.append(tampon, n.valeur);
      }
      script(*c.valeur, limite);
      c.valeur->fermer();
    });
  }
  ~ServeurScripte() { fil_.join(); }
  int port() const { return ecouteur_.port(); }

 private:
  Ecouteur ecouteur_;
  std::thread fil_;
};

// Attend que le client parte (fin de lecture), sans rien dire.
void seTaire(Connexion& c, Horloge::time_point) {
  char octet;
  for (;;) {
    auto n = c.lire(&octet, 1);
    if (n.erreur || n.valeur == 0) return;
  }
}

// Écrit `entete`, puis `bloc` tant que le client lit.
Script sansFin(std::string entete, std::string bloc) {
  return [entete = std::move(entete), bloc = std::move(bloc)](Connexion& c,
                                                              Horloge::time_point limite) {
    if (c.ecrire(entete)) return;
    while (Horloge::now() < limite && !c.ecrire(bloc)) {
    }
  };
}

TEST(ClientHttp, ChaqueAppelSArreteASaBorneQuelQueSoitLeServeur) {
  const std::string flux = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string morceau = "400\r\n" + std::string(1024, 'a') + "\r\n";
  struct Cas {
    const char* nom;
    Script script;
    std::function<void(essai::ClientHttp&)> regler;
    bool recepteurDitNon;
    std::string raison;  // un morceau de erreur()
  };
  const std::vector<Cas> cas = {
      {"muet après la demande", seTaire, [](essai::ClientHttp& c) { c.attente(300ms); }, false,
       "rien reçu ni écrit en 300 ms"},
      {"en-têtes sans fin",
       sansFin("HTTP/1.1 200 OK\r\n", "X-Long: " + std::string(1024, 'b') + "\r\n"),
       [](essai::ClientHttp&) {}, false,
       "en-têtes de réponse illisibles ou au-delà de 65536 octets"},
      {"flux sans fin", sansFin(flux, morceau), [](essai::ClientHttp& c) { c.octetsMax(8192); },
       false, "corps au-delà de 8192 octets"},
      {"corps annoncé plus long que la borne",
       sansFin("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n", std::string(1024, 'c')),
       [](essai::ClientHttp& c) { c.octetsMax(8192); }, false, "corps au-delà de 8192 octets"},
      {"corps jusqu'à la fermeture", sansFin("HTTP/1.1 200 OK\r\n\r\n", std::string(1024, 'd')),
       [](essai::ClientHttp& c) { c.octetsMax(8192); }, false, "corps au-delà de 8192 octets"},
      {"flux au compte-gouttes",
       [&](Connexion& c, Horloge::time_point limite) {
         if (c.ecrire(flux)) return;
         // Un octet toutes les 50 ms, jusqu'au départ du client.
         while (Horloge::now() < limite) {
           c.echeanceLecture(Horloge::now() + 50ms);
           char octet;
           auto n = c.lire(&octet, 1);
           if (!n.erreur.est(ErrDelaiDepasse()) || c.ecrire("1\r\na\r\n")) return;
         }
       },
       [](essai::ClientHttp& c) {
         c.attente(5s);
         c.dureeMax(400ms);
       },
       false, "échange plus long que 400 ms"},
      {"réponse coupée avant son corps",
       [](Connexion& c, Horloge::time_point) {
         (void)c.ecrire("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\ncourt");
       },
       [](essai::ClientHttp&) {}, false, "fermée par le serveur"},
      {"récepteur qui dit non", sansFin(flux, morceau), [](essai::ClientHttp&) {}, true,
       "arrêté par le récepteur"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    ServeurScripte serveur(c.script);
    essai::ClientHttp client("127.0.0.1", serveur.port());
    c.regler(client);
    int appels = 0;
    const auto debut = Horloge::now();
    const auto r = client.Get("/", {}, [&](const char*, std::size_t) {
      ++appels;
      return !c.recepteurDitNon;
    });
    // Les bornes réglées sont de moins d'une seconde ; sans elles, l'appel attendrait
    // les 30 s ou la minute par défaut.
    EXPECT_LT(Horloge::now() - debut, 5s);
    ASSERT_FALSE(r);
    EXPECT_NE(r.erreur().find(c.raison), std::string::npos) << r.erreur();
    if (c.recepteurDitNon) {
      EXPECT_EQ(appels, 1);
    }
  }
}

}  // namespace
}  // namespace tavexo
