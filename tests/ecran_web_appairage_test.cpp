// Le côté web de l'appairage : l'échange d'un code (son identifiant seul) contre un
// appareil dont la clé revient chiffrée ; ce qu'ouvre une demande signée et ce que
// n'ouvrent ni un cookie, ni le jeton, ni une demande rejouée ou changée ; la fin des
// flux d'un appareil oublié ; la session du jeton sur la boucle locale (UTF-8) ; et la
// page d'un nom d'hôte refusé, dite au journal une fois par minute et par nom.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "ecran/appairage/appairage.h"
#include "ecran/page/serveur_web.h"
#include "ecran/page/signature.h"
#include "systeme/connexion.h"
#include "systeme/sha256.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using Horloge = std::chrono::steady_clock;
using json = nlohmann::json;

Appareils::Cle deHex(const std::string& h) {
  Appareils::Cle c{};
  EXPECT_TRUE(lireHex(h, c)) << h;
  return c;
}

std::string corpsDe(const std::string& reponse) {
  const auto i = reponse.find("\r\n\r\n");
  return i == std::string::npos ? std::string() : reponse.substr(i + 4);
}

class WebAppairage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Appairage::ouvrir(dossier_ / "ecran-appareils", [this] { return maintenant_.load(); });
    ASSERT_FALSE(a.erreur) << a.erreur.message();
    appairage_ = std::move(a.valeur);
  }
  void demarrer(bool avecAppairage = true, const std::string& jeton = "jeton-ecran") {
    ServeurWeb::Reglages r;
    r.jeton = jeton;
    // Sur la boucle locale, --web-jeton : les mêmes exigences qu'ouverte au réseau,
    // le jeton en plus.
    r.jetonToujours = true;
    r.appairage = avecAppairage ? appairage_.get() : nullptr;
    r.journal = [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu_);
      journal_.push_back(l);
    };
    r.horloge = [this] { return maintenant_.load(); };
    auto s = ServeurWeb::demarrer({"127.0.0.1", 0, true}, modele_,
                                  [this](const std::string&, const std::string&) { return ++appuis_; },
                                  r);
    ASSERT_FALSE(s.erreur) << s.erreur.message();
    serveur_ = std::move(s.valeur);
    port_ = std::to_string(serveur_->port());
  }
  // Une demande écrite à la main, que le serveur ferme après sa réponse ; la réponse
  // jusqu'à la fin des en-têtes (un flux ne finit pas), ou entière. En HTTP/1.1 : à
  // une demande HTTP/1.0, un serveur peut répondre en 1.0 comme en 1.1, et la ligne
  // d'état comparée ici dépendrait de la bibliothèque qui le sert.
  std::string demander(const std::string& ligne, const std::vector<std::string>& entetes,
                       const std::string& corps = "", bool entiere = true) {
    Signal jamais;
    auto c = Connexion::composer("127.0.0.1:" + port_, 5s, jamais);
    EXPECT_FALSE(c.erreur);
    if (c.erreur) return "";
    std::string d =
        ligne + " HTTP/1.1\r\nConnection: close\r\nHost: 127.0.0.1:" + port_ + "\r\n";
    for (const std::string& e : entetes) d += e + "\r\n";
    if (!corps.empty()) d += "Content-Length: " + std::to_string(corps.size()) + "\r\n";
    d += "\r\n" + corps;
    EXPECT_FALSE(c.valeur->ecrire(d));
    c.valeur->echeanceLecture(Horloge::now() + 10s);
    std::string r;
    char tampon[4096];
    while (entiere || r.find("\r\n\r\n") == std::string::npos) {
      auto n = c.valeur->lire(tampon, sizeof tampon);
      if (n.erreur || n.valeur == 0) break;
      r.append(tampon, n.valeur);
    }
    return r;
  }
  static std::string statut(const std::string& reponse) {
    return reponse.substr(0, reponse.find("\r\n"));
  }
  // Un appareil appairé comme le fait la page : l'identifiant du code envoyé, la clé
  // déchiffrée de la réponse, le cookie posé.
  struct Appareil {
    std::string identifiant, cookie, setCookie;
    Appareils::Cle cle{};
  };
  Appareil appairer() {
    const std::string code = appairage_->nouveauxCodes().saisie;
    const std::string r = demander("POST /appairer", {"Content-Type: application/json"},
                                   json{{"code", identifiantDeCode(code)}}.dump());
    EXPECT_EQ(statut(r), "HTTP/1.1 200 OK") << r;
    Appareil a;
    std::smatch c;
    if (std::regex_search(r, c, std::regex("Set-Cookie: ((tavexo-appareil-[0-9]+=[0-9a-f]+)[^\r]*)"))) {
      a.setCookie = c[1];
      a.cookie = c[2];
    }
    const json j = json::parse(corpsDe(r), nullptr, false);
    if (!j.is_object() || !j.contains("appareil") || !j.contains("cle")) {
      ADD_FAILURE() << r;
      return a;
    }
    a.identifiant = j["appareil"].get<std::string>();
    a.cle = chiffrerCle(deHex(j["cle"].get<std::string>()), cleDeCode(code), a.identifiant);
    return a;
  }
  std::string defi() {
    const json j = json::parse(corpsDe(demander("GET /defi", {})), nullptr, false);
    return j.is_object() ? j.value("defi", std::string()) : std::string();
  }
  static std::string signature(const Appareils::Cle& cle, const std::string& methode,
                               const std::string& chemin, const std::string& defi,
                               const std::string& corps) {
    return hex(hmacSha256(std::string(reinterpret_cast<const char*>(cle.data()), 32),
                          texteASigner(methode, chemin, defi, corps)));
  }
  // Les en-têtes d'un appui signé de `corps`.
  std::vector<std::string> appuiSigne(const std::string& id, const Appareils::Cle& cle,
                                      const std::string& corps) {
    const std::string d = defi();
    return {"Content-Type: application/json", "X-Tavexo-Appareil: " + id, "X-Tavexo-Defi: " + d,
            "X-Tavexo-Signature: " + signature(cle, "POST", "/appui", d, corps)};
  }
  std::string fluxSigne(const std::string& id, const Appareils::Cle& cle) {
    const std::string d = defi();
    return "GET /evenements?appareil=" + id + "&defi=" + d +
           "&signature=" + signature(cle, "GET", "/evenements", d, "");
  }
  std::vector<std::string> journal() {
    std::lock_guard<std::mutex> g(mu_);
    return journal_;
  }

  essai::DossierTemporaire dossier_;
  std::atomic<Horloge::time_point> maintenant_{Horloge::time_point{} + 1000h};
  std::unique_ptr<Appairage> appairage_;
  Modele modele_;
  std::atomic<std::uint64_t> appuis_{0};
  std::unique_ptr<ServeurWeb> serveur_;
  std::string port_;
  std::mutex mu_;  // garde journal_
  std::vector<std::string> journal_;
};

const char kAppui[] = R"({"touche":"date"})";

TEST_F(WebAppairage, UnCodeSEchangeUneFoisContreUneCleQuiNePassePasEnClair) {
  demarrer();
  const Appareil a = appairer();
  EXPECT_NE(a.setCookie.find("; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict"),
            std::string::npos) << a.setCookie;
  EXPECT_EQ(appairage_->appareils().cle(a.identifiant), a.cle) << "la clé déchiffrée n'est pas la sienne";

  const CodesAppairage::Paire codes = appairage_->nouveauxCodes();
  const std::string corps = json{{"code", identifiantDeCode(codes.saisie)}}.dump();
  struct Cas {
    const char* nom;
    std::vector<std::string> entetes;
    std::string corps;
    std::string statut;
    const char* message;
  };
  const std::string jsonCt = "Content-Type: application/json";
  const std::vector<Cas> cas = {
      {"texte brut", {"Content-Type: text/plain"}, corps, "HTTP/1.1 415 Unsupported Media Type", "JSON"},
      {"autre origine", {jsonCt, "Origin: http://127.0.0.1:9999"}, corps, "HTTP/1.1 403 Forbidden",
       "origine refusée"},
      {"sans code", {jsonCt}, "{}", "HTTP/1.1 400 Bad Request", "« code »"},
      {"le jeton pour code", {jsonCt}, R"({"code":"jeton-ecran"})", "HTTP/1.1 403 Forbidden",
       "déjà servi ou n'existe pas"},
      {"le code en clair", {jsonCt}, json{{"code", codes.saisie}}.dump(), "HTTP/1.1 403 Forbidden",
       "déjà servi ou n'existe pas"},
      // Les refus d'avant n'ont pas consommé le code.
      {"le bon code", {jsonCt}, corps, "HTTP/1.1 200 OK", "\"cle\""},
      {"le même, encore", {jsonCt}, corps, "HTTP/1.1 403 Forbidden", "déjà servi"},
      {"son jumeau du lien", {jsonCt}, json{{"code", identifiantDeCode(codes.lien)}}.dump(),
       "HTTP/1.1 403 Forbidden", "déjà servi"},
  };
  for (const Cas& c : cas) {
    const std::string r = demander("POST /appairer", c.entetes, c.corps);
    EXPECT_EQ(statut(r), c.statut) << c.nom << "\n" << r;
    EXPECT_NE(r.find(c.message), std::string::npos) << c.nom << "\n" << r;
    for (const auto& f : appairage_->appareils().liste()) {
      EXPECT_EQ(r.find(hex(*appairage_->appareils().cle(f.identifiant))), std::string::npos)
          << "une clé d'appareil est passée en clair : " << c.nom;
    }
  }
  // Un code laissé dix minutes a expiré.
  const std::string vieux = json{{"code", identifiantDeCode(appairage_->nouveauxCodes().lien)}}.dump();
  maintenant_ = maintenant_.load() + CodesAppairage::kValidite;
  const std::string r = demander("POST /appairer", {jsonCt}, vieux);
  EXPECT_EQ(statut(r), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(r.find("expiré"), std::string::npos) << r;
}

TEST_F(WebAppairage, SeuleUneDemandeSigneeNeuveOuvreAppuiEtFlux) {
  demarrer();
  const Appareil a = appairer();
  const Appareil b = appairer();
  const std::string cookie = "Cookie: " + a.cookie;
  const std::string jsonCt = "Content-Type: application/json";
  const std::string ok = "HTTP/1.1 200 OK", refus = "HTTP/1.1 403 Forbidden";

  // Une demande signée, captée telle quelle : elle vaut une fois.
  const std::vector<std::string> capte = appuiSigne(a.identifiant, a.cle, kAppui);
  const std::string fluxCapte = fluxSigne(a.identifiant, a.cle);
  std::vector<std::string> autreTouche = appuiSigne(a.identifiant, a.cle, kAppui);
  std::vector<std::string> cleDeB = appuiSigne(a.identifiant, b.cle, kAppui);
  std::vector<std::string> avecLeCookie = appuiSigne(a.identifiant, a.cle, kAppui);
  avecLeCookie.push_back(cookie);
  const std::string d = defi();
  const std::vector<std::string> signeePourLeFlux = {
      jsonCt, "X-Tavexo-Appareil: " + a.identifiant, "X-Tavexo-Defi: " + d,
      "X-Tavexo-Signature: " + signature(a.cle, "GET", "/evenements", d, "")};
  const std::string dd = defi();
  const std::string fluxSigneCommeUnAppui = "GET /evenements?appareil=" + a.identifiant + "&defi=" + dd +
                                            "&signature=" + signature(a.cle, "POST", "/appui", dd, kAppui);
  struct Cas {
    const char* nom;
    std::string ligne;
    std::vector<std::string> entetes;
    std::string corps;
    std::string statut;
    const char* refus = "";
  };
  const std::vector<Cas> cas = {
      {"appui, rien", "POST /appui", {jsonCt}, kAppui, refus, "appairage requis"},
      {"appui, cookie d'appareil seul", "POST /appui", {jsonCt, cookie}, kAppui, refus, "appairage requis"},
      {"appui, le jeton des agents", "POST /appui", {jsonCt, "X-Tavexo-Jeton: jeton-ecran"}, kAppui, refus,
       "appairage requis"},
      {"appui signé", "POST /appui", capte, kAppui, ok},
      {"le même appui, rejoué", "POST /appui", capte, kAppui, refus, "signature refusée"},
      {"appui signé, corps changé", "POST /appui", autreTouche, R"({"touche":"autre"})", refus,
       "signature refusée"},
      {"appui signé par la clé d'un autre", "POST /appui", cleDeB, kAppui, refus, "signature refusée"},
      {"appui signé pour le flux", "POST /appui", signeePourLeFlux, kAppui, refus, "signature refusée"},
      {"appui signé, cookie en plus", "POST /appui", avecLeCookie, kAppui, ok},
      {"flux, cookie d'appareil seul", "GET /evenements", {cookie}, "", refus, "appairage requis"},
      {"flux signé", fluxCapte, {}, "", ok},
      {"le même flux, rejoué", fluxCapte, {cookie}, "", refus, "signature refusée"},
      {"flux signé comme un appui", fluxSigneCommeUnAppui, {}, "", refus, "signature refusée"},
      // Une icône absente (404) a passé la porte ; refusée, elle aurait 403.
      {"icône, cookie d'appareil seul", "GET /icone/date", {cookie}, "", "HTTP/1.1 404 Not Found"},
      {"icône, rien", "GET /icone/date", {}, "", refus},
  };
  for (const Cas& c : cas) {
    const bool flux = c.ligne.rfind("GET /evenements", 0) == 0;
    const std::string r = demander(c.ligne, c.entetes, c.corps, !flux);
    EXPECT_EQ(statut(r), c.statut) << c.nom << "\n" << r;
    EXPECT_NE(r.find(c.refus), std::string::npos) << c.nom << "\n" << r;
    // Seul « appareil inconnu » fait oublier sa clé à la page.
    EXPECT_EQ(r.find("\"oublie\""), std::string::npos) << c.nom << "\n" << r;
  }
  EXPECT_EQ(appuis_.load(), 2u);

  // Un défi expiré ne vaut plus, même bien signé.
  const std::vector<std::string> tard = appuiSigne(a.identifiant, a.cle, kAppui);
  maintenant_ = maintenant_.load() + Defis::kValidite;
  EXPECT_EQ(statut(demander("POST /appui", tard, kAppui)), refus);

  // Oublié, l'appareil n'ouvre plus rien, et la page l'apprend.
  ASSERT_FALSE(appairage_->appareils().oublier().erreur);
  const std::string r = demander("POST /appui", appuiSigne(a.identifiant, a.cle, kAppui), kAppui);
  EXPECT_EQ(statut(r), refus);
  EXPECT_NE(r.find("\"oublie\":true"), std::string::npos) << r;
  EXPECT_EQ(statut(demander("GET /icone/date", {cookie})), refus);
  EXPECT_EQ(appuis_.load(), 2u);
}

TEST_F(WebAppairage, LeFluxDUnAppareilOublieSeFerme) {
  demarrer();
  const Appareil a = appairer();
  const Appareil b = appairer();
  const auto ouvrir = [&](const Appareil& x) {
    Signal jamais;
    auto c = Connexion::composer("127.0.0.1:" + port_, 5s, jamais);
    EXPECT_FALSE(c.erreur);
    EXPECT_FALSE(c.valeur->ecrire(fluxSigne(x.identifiant, x.cle) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                                  port_ + "\r\n\r\n"));
    return std::move(c.valeur);
  };
  auto fluxA = ouvrir(a);
  auto fluxB = ouvrir(b);
  // Lit jusqu'à la vue (le flux est ouvert), puis jusqu'à `fin` ou la fermeture.
  const auto lire = [](Connexion& c, std::chrono::seconds delai) {
    c.echeanceLecture(Horloge::now() + delai);
    std::string r;
    char tampon[4096];
    for (;;) {
      auto n = c.lire(tampon, sizeof tampon);
      if (n.erreur) return r + "[délai]";
      if (n.valeur == 0) return r + "[fin]";
      r.append(tampon, n.valeur);
      if (r.find("event: vue") != std::string::npos && r.find("\n\n", r.find("event: vue")) != std::string::npos) {
        return r;
      }
    }
  };
  ASSERT_NE(lire(*fluxA, 10s).find("event: vue"), std::string::npos);
  ASSERT_NE(lire(*fluxB, 10s).find("event: vue"), std::string::npos);
  const auto t0 = Horloge::now();
  ASSERT_FALSE(appairage_->appareils().oublierUn(appairage_->appareils().liste()[0].nom).erreur);
  // Le flux de l'oublié finit (le serveur revoit ses flux tous les dixièmes de seconde ;
  // la borne ici ne sert qu'à ne pas attendre toujours).
  const std::string suite = lire(*fluxA, 10s);
  EXPECT_NE(suite.find("[fin]"), std::string::npos) << suite;
  std::printf("# flux de l'appareil oublié fermé en %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Horloge::now() - t0).count()));
  // L'autre reste ouvert : un battement ne l'a pas fermé, la lecture attend.
  fluxB->echeanceLecture(Horloge::now() + 300ms);
  char octet;
  const auto n = fluxB->lire(&octet, 1);
  EXPECT_TRUE(n.erreur) << "le flux d'un appareil gardé s'est fermé";
}

TEST_F(WebAppairage, LeJetonSurLaBoucleLocaleOuvreUneSessionSigneeEnUtf8) {
  const std::string jeton = "un jeton à moi, assez long, € compris";
  demarrer(true, jeton);
  const std::string jsonCt = "Content-Type: application/json";
  struct Cas {
    const char* nom;
    std::vector<std::string> entetes;
    std::string corps;
    std::string statut;
  };
  for (const Cas& c : std::vector<Cas>{
           {"dans l'en-tête, comme avant", {jsonCt, "X-Tavexo-Jeton: " + jeton}, "{}",
            "HTTP/1.1 400 Bad Request"},
           {"faux", {jsonCt}, json{{"jeton", "un jeton a moi, assez long, E compris"}}.dump(),
            "HTTP/1.1 403 Forbidden"},
           {"en Latin-1", {jsonCt}, "{\"jeton\":\"un jeton \xe0 moi\"}", "HTTP/1.1 400 Bad Request"},
       }) {
    EXPECT_EQ(statut(demander("POST /jeton", c.entetes, c.corps)), c.statut) << c.nom;
  }
  const std::string r = demander("POST /jeton", {jsonCt}, json{{"jeton", jeton}}.dump());
  ASSERT_EQ(statut(r), "HTTP/1.1 200 OK") << r;
  const json j = json::parse(corpsDe(r), nullptr, false);
  ASSERT_TRUE(j.is_object() && j.contains("appareil") && j.contains("cle")) << r;
  const std::string id = j["appareil"].get<std::string>();
  // Le cookie de la session n'ouvre que les icônes : il irait aussi à tout autre
  // service de la machine.
  std::smatch cookie;
  ASSERT_TRUE(std::regex_search(r, cookie, std::regex("Set-Cookie: (tavexo-appareil-[0-9]+=session-[0-9a-f]+)")))
      << r;
  EXPECT_EQ(statut(demander("POST /appui", {jsonCt, "Cookie: " + cookie[1].str()}, kAppui)),
            "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(statut(demander("POST /appui", appuiSigne(id, deHex(j["cle"]), kAppui), kAppui)),
            "HTTP/1.1 200 OK");
  EXPECT_EQ(appuis_.load(), 1u);
  // Après cinq jetons faux de la fenêtre, l'adresse attend.
  for (int i = 0; i < 5; ++i) demander("POST /jeton", {jsonCt}, R"({"jeton":"faux"})");
  EXPECT_EQ(statut(demander("POST /jeton", {jsonCt}, json{{"jeton", jeton}}.dump())),
            "HTTP/1.1 429 Too Many Requests");
}

TEST_F(WebAppairage, LaTabletteEnTropFaitPartirLaMoinsServieEtLeDit) {
  demarrer();
  std::vector<Appareil> appareils;
  for (std::size_t i = 0; i < Appareils::kAppareilsMax; ++i) appareils.push_back(appairer());
  // Toutes servent, sauf la deuxième.
  for (std::size_t i = 0; i < appareils.size(); ++i) {
    if (i == 1) continue;
    ASSERT_FALSE(appairage_->appareils().utiliser(appareils[i].identifiant, std::time(nullptr) + 7200));
  }
  const Appareil nouveau = appairer();
  EXPECT_TRUE(appairage_->appareils().cle(nouveau.identifiant));
  EXPECT_TRUE(appairage_->appareils().cle(appareils[0].identifiant));
  EXPECT_FALSE(appairage_->appareils().cle(appareils[1].identifiant));
  int dites = 0;
  for (const std::string& l : journal()) dites += l.find("oublié pour faire place") != std::string::npos;
  EXPECT_EQ(dites, 1) << ::testing::PrintToString(journal());
}

// Un appui refusé garde la connexion du navigateur utilisable : son corps est lu, et
// l'appui suivant sur la même connexion (keep-alive) n'en hérite pas.
TEST_F(WebAppairage, UnAppuiRefuseNeGateLaConnexionSuivante) {
  demarrer();
  const Appareil a = appairer();
  const std::string appui = kAppui;
  const auto requete = [&](const std::vector<std::string>& entetes) {
    std::string d = "POST /appui HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\n";
    for (const std::string& e : entetes) d += e + "\r\n";
    return d + "Content-Length: " + std::to_string(appui.size()) + "\r\n\r\n" + appui;
  };
  const auto signe = appuiSigne(a.identifiant, a.cle, kAppui);
  Signal jamais;
  auto c = Connexion::composer("127.0.0.1:" + port_, 5s, jamais);
  ASSERT_FALSE(c.erreur);
  ASSERT_FALSE(c.valeur->ecrire(requete({"Content-Type: application/json", "Cookie: " + a.cookie})));
  c.valeur->echeanceLecture(Horloge::now() + 10s);
  // La première réponse, entière (son corps est court), puis la seconde demande.
  std::string r;
  char tampon[4096];
  const auto lireJusqua = [&](const std::string& fin, std::size_t fois) {
    while (true) {
      std::size_t n = 0;
      for (auto i = r.find(fin); i != std::string::npos; i = r.find(fin, i + 1)) ++n;
      if (n >= fois) return;
      auto lu = c.valeur->lire(tampon, sizeof tampon);
      if (lu.erreur || lu.valeur == 0) return;
      r.append(tampon, lu.valeur);
    }
  };
  lireJusqua("appairage requis", 1);
  ASSERT_EQ(statut(r), "HTTP/1.1 403 Forbidden") << r;
  ASSERT_FALSE(c.valeur->ecrire(requete(signe)));
  lireJusqua("HTTP/1.1 ", 2);
  lireJusqua("numero", 1);
  const std::string seconde = r.substr(r.find("HTTP/1.1 ", 1));
  EXPECT_EQ(statut(seconde), "HTTP/1.1 200 OK") << r;
  EXPECT_EQ(appuis_.load(), 1u);
}

TEST_F(WebAppairage, SansAppairageLEchangeEstRefuse) {
  demarrer(/*avecAppairage=*/false);
  const std::string corps = json{{"code", identifiantDeCode(appairage_->nouveauxCodes().saisie)}}.dump();
  const std::string r = demander("POST /appairer", {"Content-Type: application/json"}, corps);
  EXPECT_EQ(statut(r), "HTTP/1.1 404 Not Found") << r;
  // La page du lien, elle, s'ouvre toujours : elle dira qu'il faut appairer.
  EXPECT_EQ(statut(demander("GET /appairer", {})), "HTTP/1.1 200 OK");
}

TEST_F(WebAppairage, UnNomRefuseADroitAUnePageEtAUneLigneParMinute) {
  demarrer();
  const auto refuse = [&](const std::string& host) {
    Signal jamais;
    auto c = Connexion::composer("127.0.0.1:" + port_, 5s, jamais);
    EXPECT_FALSE(c.erreur);
    EXPECT_FALSE(
        c.valeur->ecrire("GET / HTTP/1.1\r\nConnection: close\r\nHost: " + host + "\r\n\r\n"));
    c.valeur->echeanceLecture(Horloge::now() + 10s);
    std::string r;
    char tampon[4096];
    for (;;) {
      auto n = c.valeur->lire(tampon, sizeof tampon);
      if (n.erreur || n.valeur == 0) break;
      r.append(tampon, n.valeur);
    }
    return r;
  };
  const std::string r = refuse("Mac-De-Lea.local:" + port_);
  EXPECT_EQ(statut(r), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(r.find("Content-Type: text/html; charset=utf-8"), std::string::npos) << r;
  EXPECT_NE(r.find("<strong>mac-de-lea.local</strong>"), std::string::npos) << r;
  EXPECT_NE(r.find("--web-nom mac-de-lea.local"), std::string::npos) << r;
  refuse("mac-de-lea.local");
  refuse("autre.example");
  maintenant_ = maintenant_.load() + 59s;
  refuse("mac-de-lea.local");
  const auto compter = [&](const std::string& nom) {
    int n = 0;
    for (const std::string& l : journal()) n += l.find("nom d'hôte refusé \"" + nom + "\"") != std::string::npos;
    return n;
  };
  EXPECT_EQ(compter("mac-de-lea.local"), 1) << ::testing::PrintToString(journal());
  EXPECT_EQ(compter("autre.example"), 1);
  maintenant_ = maintenant_.load() + 1s;
  refuse("mac-de-lea.local");
  EXPECT_EQ(compter("mac-de-lea.local"), 2) << ::testing::PrintToString(journal());
}

}  // namespace
}  // namespace tavexo
