// La politique d'accès de la page, seule : qui peut lire, qui peut appuyer, et ce
// qu'un refus compte. Une table de cas : chaque ligne est une porte qu'un attaquant
// pourrait pousser (un cookie rejoué, une autre origine, un nom d'hôte étranger).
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
  bool jetonRequis = true;
  bool essaisEpuises = false;
  VerdictAcces attendu;
  bool jetonFaux = false;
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
  const auto session = [](DemandeAcces& d) { d.session = "session-bonne"; };
  const auto appareil = [](DemandeAcces& d) { d.appareil = "appareil-connu"; };
  const auto prouve = [](DemandeAcces& d) {
    d.appareil = "appareil-connu";
    d.preuve = "preuve-bonne";
  };
  const auto bonJeton = [](DemandeAcces& d) { d.jeton = "jeton-bon"; };
  const auto fauxJeton = [](DemandeAcces& d) { d.jeton = "jeton-faux"; };
  const std::vector<Cas> cas = {
      {"un nom d'hôte étranger, même pour la page", avec(demande("GET", "/"), [](DemandeAcces& d) {
         d.hoteAccepte = false;
       }), true, false, VerdictAcces::HoteRefuse},
      {"la page, sans rien", demande("GET", "/"), true, false, VerdictAcces::Accepte},
      {"un fichier de la page en HEAD", demande("HEAD", "/ecran.css"), true, false,
       VerdictAcces::Accepte},
      {"le lien d'appairage", demande("GET", "/appairer"), true, false, VerdictAcces::Accepte},
      {"le flux sans rien", demande("GET", "/evenements"), true, false, VerdictAcces::JetonRefuse},
      {"le flux, boucle locale sans --web-jeton", demande("GET", "/evenements"), false, false,
       VerdictAcces::Accepte},
      {"le flux avec le cookie de session", avec(demande("GET", "/evenements"), session), true,
       false, VerdictAcces::Accepte},
      {"le flux avec le seul cookie d'appareil", avec(demande("GET", "/evenements"), appareil),
       true, false, VerdictAcces::JetonRefuse},
      {"le flux avec l'appareil et sa preuve", avec(demande("GET", "/evenements"), prouve), true,
       false, VerdictAcces::Accepte},
      {"une icône avec le seul cookie d'appareil", avec(demande("GET", "/icone/date"), appareil),
       true, false, VerdictAcces::Accepte},
      {"le flux avec un jeton faux : compté", avec(demande("GET", "/evenements"), fauxJeton), true,
       false, VerdictAcces::JetonRefuse, true},
      {"le bon jeton, essais épuisés", avec(demande("GET", "/evenements"), bonJeton), true, true,
       VerdictAcces::TropDEssais},
      {"vérifier le bon jeton", avec(demande("POST", "/jeton"), bonJeton), true, false,
       VerdictAcces::Accepte},
      {"un appui avec le seul cookie de session", avec(demande("POST", "/appui"), session), true,
       false, VerdictAcces::JetonRefuse},
      {"un appui avec le bon jeton", avec(demande("POST", "/appui"), bonJeton), true, false,
       VerdictAcces::Accepte},
      {"un appui d'un appareil prouvé", avec(demande("POST", "/appui"), prouve), true, false,
       VerdictAcces::Accepte},
      {"un appui en texte brut (formulaire d'un autre site)",
       avec(demande("POST", "/appui"), [](DemandeAcces& d) {
         d.typeContenu = "text/plain";
         d.jeton = "jeton-bon";
       }), true, false, VerdictAcces::CorpsPasJson},
      {"un appui d'une autre origine", avec(demande("POST", "/appui"), [](DemandeAcces& d) {
         d.origine = "http://ailleurs.example";
         d.jeton = "jeton-bon";
       }), true, false, VerdictAcces::OrigineRefusee},
      {"un appui de la page même, sur la boucle locale",
       avec(demande("POST", "/appui"), [](DemandeAcces& d) { d.origine = "http://192.0.2.1:8080"; }),
       false, false, VerdictAcces::Accepte},
      {"un appui en texte brut, même sur la boucle locale",
       avec(demande("POST", "/appui"), [](DemandeAcces& d) { d.typeContenu = "text/plain"; }),
       false, false, VerdictAcces::CorpsPasJson},
      {"échanger un code, sans rien d'autre", demande("POST", "/appairer"), true, false,
       VerdictAcces::Accepte},
      {"échanger un code d'une autre origine",
       avec(demande("POST", "/appairer"), [](DemandeAcces& d) { d.origine = "http://x.example"; }),
       true, false, VerdictAcces::OrigineRefusee},
      {"une route inconnue ne se dit pas sans crédit", demande("GET", "/secret"), true, false,
       VerdictAcces::JetonRefuse},
      {"une route inconnue, avec crédit", avec(demande("GET", "/secret"), session), true, false,
       VerdictAcces::Introuvable},
      {"une icône sans id", avec(demande("GET", "/icone/"), session), true, false,
       VerdictAcces::Introuvable},
      {"un POST inconnu", demande("POST", "/ailleurs"), true, false, VerdictAcces::Introuvable},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    ContexteAcces ctx;
    ctx.jetonRequis = c.jetonRequis;
    ctx.essaisEpuises = c.essaisEpuises;
    ctx.memeJeton = [](const std::string& j) { return j == "jeton-bon"; };
    ctx.memeSession = [](const std::string& s) { return s == "session-bonne"; };
    ctx.appareilReconnu = [](const std::string& id) { return id == "appareil-connu"; };
    ctx.appareilProuve = [](const std::string& id, const std::string& p) {
      return id == "appareil-connu" && p == "preuve-bonne";
    };
    const DecisionAcces d = deciderAcces(c.demande, ctx);
    EXPECT_EQ(static_cast<int>(d.verdict), static_cast<int>(c.attendu));
    EXPECT_EQ(d.jetonFaux, c.jetonFaux);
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
      {"POST", "/appairer", true}, {"GET", "/appui", false},      {"POST", "/evenements", false},
      {"GET", "/ecran.jsx", false}, {"GET", "/icone", false},     {"GET", "/appairer/x", false},
  };
  for (const Route& r : routes) {
    EXPECT_EQ(routePage(r.methode, r.chemin) != nullptr, r.existe) << r.methode << " " << r.chemin;
  }
}

}  // namespace
}  // namespace tavexo
