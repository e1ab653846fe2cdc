// La politique d'accès de la page, seule : qui peut lire, qui peut appuyer. Une table
// de cas : chaque ligne est une porte qu'un attaquant pourrait pousser (un cookie seul,
// une demande rejouée, une autre origine, un nom d'hôte étranger).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ecran/page/acces.h"

namespace tavexo {
namespace {

struct Cas {
  const char* nom;
  DemandeAcces demande;
  bool creditRequis = true;
  Signature signature = Signature::Absente;  // ce que dirait la vérification
  VerdictAcces attendu;
  bool verifiee = false;  // la signature a-t-elle dû être vérifiée (et son défi consommé)
};

DemandeAcces demande(std::string methode, std::string chemin) {
  DemandeAcces d;
  d.methode = std::move(methode);
  d.chemin = std::move(chemin);
  d.hoteAccepte = true;
  d.host = "192.0.2.1:8080";
  if (d.methode == "POST") d.typeContenu = "application/json";
  return d;
}

template <typename F>
DemandeAcces avec(DemandeAcces d, F f) {
  f(d);
  return d;
}

TEST(AccesPage, ChaqueRouteDemandeSonCreditEtPasPlus) {
  const auto cookie = [](DemandeAcces& d) { d.appareil = "appareil-connu"; };
  const auto cookieEtranger = [](DemandeAcces& d) { d.appareil = "valeur-d-un-autre-service"; };
  using S = Signature;
  using V = VerdictAcces;
  const std::vector<Cas> cas = {
      {"un nom d'hôte étranger, même pour la page",
       avec(demande("GET", "/"), [](DemandeAcces& d) { d.hoteAccepte = false; }), true, S::Valide,
       V::HoteRefuse},
      {"la page, sans rien", demande("GET", "/"), true, S::Absente, V::Accepte},
      {"un fichier de la page en HEAD", demande("HEAD", "/ecran.css"), true, S::Absente, V::Accepte},
      {"le lien d'appairage", demande("GET", "/appairer"), true, S::Absente, V::Accepte},
      {"un défi, sans rien : il ne coûte rien", demande("GET", "/defi"), true, S::Absente, V::Accepte},
      {"le flux sans rien", demande("GET", "/evenements"), true, S::Absente, V::AppairageRequis, true},
      {"le flux, boucle locale sans --web-jeton", demande("GET", "/evenements"), false, S::Absente,
       V::Accepte},
      {"le flux avec le seul cookie d'appareil", avec(demande("GET", "/evenements"), cookie), true,
       S::Absente, V::AppairageRequis, true},
      {"le flux signé", demande("GET", "/evenements"), true, S::Valide, V::Accepte, true},
      {"le flux rejoué (défi servi) ou altéré", demande("GET", "/evenements"), true, S::Refusee,
       V::SignatureRefusee, true},
      {"le flux d'un appareil oublié", demande("GET", "/evenements"), true, S::AppareilInconnu,
       V::AppareilInconnu, true},
      {"une icône avec le seul cookie d'appareil", avec(demande("GET", "/icone/date"), cookie), true,
       S::Absente, V::Accepte},
      {"une icône avec un cookie étranger", avec(demande("GET", "/icone/date"), cookieEtranger), true,
       S::Absente, V::AppairageRequis, true},
      {"un appui sans rien", demande("POST", "/appui"), true, S::Absente, V::AppairageRequis, true},
      {"un appui avec le seul cookie", avec(demande("POST", "/appui"), cookie), true, S::Absente,
       V::AppairageRequis, true},
      {"un appui signé", demande("POST", "/appui"), true, S::Valide, V::Accepte, true},
      {"un appui rejoué ou altéré", demande("POST", "/appui"), true, S::Refusee, V::SignatureRefusee,
       true},
      {"un appui en texte brut (formulaire d'un autre site), même signé",
       avec(demande("POST", "/appui"), [](DemandeAcces& d) { d.typeContenu = "text/plain"; }), true,
       S::Valide, V::CorpsPasJson},
      {"un appui d'une autre origine, même signé",
       avec(demande("POST", "/appui"), [](DemandeAcces& d) { d.origine = "http://ailleurs.example"; }),
       true, S::Valide, V::OrigineRefusee},
      {"un appui de la page même, sur la boucle locale",
       avec(demande("POST", "/appui"), [](DemandeAcces& d) { d.origine = "http://192.0.2.1:8080"; }),
       false, S::Absente, V::Accepte},
      {"un appui en texte brut, même sur la boucle locale",
       avec(demande("POST", "/appui"), [](DemandeAcces& d) { d.typeContenu = "text/plain"; }), false,
       S::Absente, V::CorpsPasJson},
      {"le jeton : la route en décide (boucle locale seulement)", demande("POST", "/jeton"), true,
       S::Absente, V::Accepte},
      {"échanger un code, sans rien d'autre", demande("POST", "/appairer"), true, S::Absente, V::Accepte},
      {"échanger un code d'une autre origine",
       avec(demande("POST", "/appairer"), [](DemandeAcces& d) { d.origine = "http://ailleurs.example"; }),
       true, S::Absente, V::OrigineRefusee},
      {"une route inconnue ne se dit pas sans crédit", demande("GET", "/secret"), true, S::Absente,
       V::AppairageRequis, true},
      {"une route inconnue, signée", demande("GET", "/secret"), true, S::Valide, V::Introuvable, true},
      {"une icône sans id", demande("GET", "/icone/"), true, S::Valide, V::Introuvable, true},
      {"un POST inconnu", demande("POST", "/ailleurs"), true, S::Absente, V::Introuvable},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    ContexteAcces x;
    x.creditRequis = c.creditRequis;
    x.appareilReconnu = [](const std::string& id) { return id == "appareil-connu"; };
    int verifications = 0;
    x.signature = [&] {
      ++verifications;
      return c.signature;
    };
    EXPECT_EQ(static_cast<int>(deciderAcces(c.demande, x)), static_cast<int>(c.attendu));
    // Une vérification consomme le défi : jamais deux fois, jamais sans besoin.
    EXPECT_EQ(verifications, c.verifiee ? 1 : 0);
  }
}

// La table elle-même : chaque route de la page y est, avec la méthode qui la sert.
TEST(AccesPage, LaTableConnaitChaqueRouteEtRienDePlus) {
  struct Route {
    const char* methode;
    const char* chemin;
    bool existe;
  };
  const Route routes[] = {
      {"GET", "/", true},          {"GET", "/ecran.js", true},    {"GET", "/icone/a-1", true},
      {"GET", "/evenements", true}, {"POST", "/appui", true},     {"POST", "/jeton", true},
      {"GET", "/defi", true},      {"POST", "/defi", false},
      {"POST", "/appairer", true}, {"GET", "/appui", false},      {"POST", "/evenements", false},
      {"GET", "/ecran.jsx", false}, {"GET", "/icone", false},     {"GET", "/appairer/x", false},
  };
  for (const Route& r : routes) {
    EXPECT_EQ(routePage(r.methode, r.chemin) != nullptr, r.existe) << r.methode << " " << r.chemin;
  }
}

}  // namespace
}  // namespace tavexo
