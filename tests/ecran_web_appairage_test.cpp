// Le côté web de l'appairage : l'échange d'un code contre un appareil (cookie d'un an,
// HttpOnly, SameSite=Strict, et une preuve), ce que le cookie seul ouvre (les icônes)
// et n'ouvre pas (ni appui ni flux : un autre service de la machine le reçoit aussi),
// et la page d'un nom d'hôte refusé, dite au journal une fois par minute et par nom.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "ecran/appairage/appairage.h"
#include "ecran/page/serveur_web.h"
#include "systeme/connexion.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using Horloge = std::chrono::steady_clock;

class WebAppairage : public ::testing::Test {
 protected:
  void SetUp() override {
    auto a = Appairage::ouvrir(dossier_ / "ecran-appareils", [this] { return maintenant_.load(); });
    ASSERT_FALSE(a.erreur) << a.erreur.message();
    appairage_ = std::move(a.valeur);
  }
  void demarrer(bool avecAppairage = true) {
    ServeurWeb::Reglages r;
    r.jeton = "jeton-ecran";
    // Sur la boucle locale, --web-jeton : les mêmes exigences qu'ouverte au réseau.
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
  // Un appareil appairé par la page : le cookie posé, et la preuve rendue.
  struct Appareil {
    std::string cookie, preuve, setCookie;
  };
  Appareil appairer() {
    const std::string corps = R"({"code":")" + appairage_->nouveauCode() + R"("})";
    const std::string r =
        demander("POST /appairer", {"Content-Type: application/json"}, corps);
    EXPECT_EQ(statut(r), "HTTP/1.1 200 OK") << r;
    std::smatch c, p;
    Appareil a;
    if (std::regex_search(r, c, std::regex("Set-Cookie: ((tavexo-appareil-[0-9]+=[a-z2-7]+)[^\r]*)"))) {
      a.setCookie = c[1];
      a.cookie = c[2];
    }
    if (std::regex_search(r, p, std::regex(R"re("preuve":"([a-z2-7]+)")re"))) a.preuve = p[1];
    EXPECT_FALSE(a.cookie.empty() || a.preuve.empty()) << r;
    return a;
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

TEST_F(WebAppairage, UnCodeSEchangeUneFoisContreUnCookieDUnAnEtUnePreuve) {
  demarrer();
  const Appareil a = appairer();
  EXPECT_NE(a.setCookie.find("; Path=/; Max-Age=31536000; HttpOnly; SameSite=Strict"),
            std::string::npos) << a.setCookie;
  EXPECT_EQ(a.setCookie.find("jeton-ecran"), std::string::npos);

  const std::string code = appairage_->nouveauCode();
  const std::string corps = R"({"code":")" + code + R"("})";
  struct Cas {
    const char* nom;
    std::vector<std::string> entetes;
    std::string corps;
    std::string statut;
    const char* message;
  };
  const std::vector<Cas> cas = {
      {"texte brut", {"Content-Type: text/plain"}, corps, "HTTP/1.1 415 Unsupported Media Type", "JSON"},
      {"autre origine", {"Content-Type: application/json", "Origin: http://127.0.0.1:9999"}, corps,
       "HTTP/1.1 403 Forbidden", "origine refusée"},
      {"sans code", {"Content-Type: application/json"}, "{}", "HTTP/1.1 400 Bad Request", "« code »"},
      {"le jeton pour code", {"Content-Type: application/json"}, R"({"code":"jeton-ecran"})",
       "HTTP/1.1 403 Forbidden", "déjà servi ou n'existe pas"},
      // Les refus d'avant n'ont pas consommé le code.
      {"le bon code", {"Content-Type: application/json"}, corps, "HTTP/1.1 200 OK", "preuve"},
      {"le même, encore", {"Content-Type: application/json"}, corps, "HTTP/1.1 403 Forbidden",
       "déjà servi"},
  };
  for (const Cas& c : cas) {
    const std::string r = demander("POST /appairer", c.entetes, c.corps);
    EXPECT_EQ(statut(r), c.statut) << c.nom << "\n" << r;
    EXPECT_NE(r.find(c.message), std::string::npos) << c.nom << "\n" << r;
  }
  // Un code laissé dix minutes a expiré.
  const std::string vieux = R"({"code":")" + appairage_->nouveauCode() + R"("})";
  maintenant_ = maintenant_.load() + CodesAppairage::kValidite;
  const std::string r = demander("POST /appairer", {"Content-Type: application/json"}, vieux);
  EXPECT_EQ(statut(r), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(r.find("expiré"), std::string::npos) << r;
}

TEST_F(WebAppairage, LeCookieSeulNOuvreNiAppuiNiFlux) {
  demarrer();
  const Appareil a = appairer();
  const Appareil b = appairer();
  const std::string cookie = "Cookie: " + a.cookie;
  // La session que pose le jeton tapé : un cookie, lui aussi.
  const std::string pose =
      demander("POST /jeton", {"X-Tavexo-Jeton: jeton-ecran", "Content-Type: text/plain"}, "x");
  std::smatch s;
  ASSERT_TRUE(std::regex_search(pose, s, std::regex("Set-Cookie: (tavexo-session-[0-9]+=[0-9a-f]+)")))
      << pose;
  const std::string session = "Cookie: " + s[1].str();
  const std::string json = "Content-Type: application/json";
  const std::string appui = R"({"touche":"date"})";

  struct Cas {
    const char* nom;
    std::string ligne;
    std::vector<std::string> entetes;
    std::string statut;
  };
  const std::string ok = "HTTP/1.1 200 OK", refus = "HTTP/1.1 403 Forbidden";
  const std::vector<Cas> cas = {
      {"appui, rien", "POST /appui", {json}, refus},
      {"appui, cookie d'appareil seul", "POST /appui", {json, cookie}, refus},
      {"appui, cookie et sa preuve", "POST /appui", {json, cookie, "X-Tavexo-Preuve: " + a.preuve}, ok},
      {"appui, cookie et la preuve d'un autre", "POST /appui",
       {json, cookie, "X-Tavexo-Preuve: " + b.preuve}, refus},
      {"appui, preuve sans cookie", "POST /appui", {json, "X-Tavexo-Preuve: " + a.preuve}, refus},
      {"appui, cookie de session seul", "POST /appui", {json, session}, refus},
      {"appui, cookie de session et jeton", "POST /appui", {json, session, "X-Tavexo-Jeton: jeton-ecran"}, ok},
      {"flux, cookie d'appareil seul", "GET /evenements", {cookie}, refus},
      {"flux, cookie et sa preuve", "GET /evenements?preuve=" + a.preuve, {cookie}, ok},
      {"flux, cookie et la preuve d'un autre", "GET /evenements?preuve=" + b.preuve, {cookie}, refus},
      // Une icône absente (404) a passé la porte ; refusée, elle aurait 403.
      {"icône, cookie d'appareil seul", "GET /icone/date", {cookie}, "HTTP/1.1 404 Not Found"},
      {"icône, rien", "GET /icone/date", {}, refus},
  };
  for (const Cas& c : cas) {
    const bool flux = c.ligne.rfind("GET /evenements", 0) == 0;
    const std::string r = demander(c.ligne, c.entetes, c.ligne.rfind("POST", 0) == 0 ? appui : "", !flux);
    EXPECT_EQ(statut(r), c.statut) << c.nom << "\n" << r;
  }
  EXPECT_EQ(appuis_.load(), 2u);

  // Oublié, l'appareil n'ouvre plus rien, preuve ou non.
  ASSERT_FALSE(appairage_->appareils().oublier());
  EXPECT_EQ(statut(demander("POST /appui", {json, cookie, "X-Tavexo-Preuve: " + a.preuve}, appui)), refus);
  EXPECT_EQ(statut(demander("GET /icone/date", {cookie})), refus);
}

// Un appui refusé garde la connexion du navigateur utilisable : son corps est lu, et
// l'appui suivant sur la même connexion (keep-alive) n'en hérite pas.
TEST_F(WebAppairage, UnAppuiRefuseNeGateLaConnexionSuivante) {
  demarrer();
  const Appareil a = appairer();
  const std::string appui = R"({"touche":"date"})";
  const auto requete = [&](const std::string& preuve) {
    return "POST /appui HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
           "\r\nContent-Type: application/json\r\nCookie: " + a.cookie +
           (preuve.empty() ? "" : "\r\nX-Tavexo-Preuve: " + preuve) +
           "\r\nContent-Length: " + std::to_string(appui.size()) + "\r\n\r\n" + appui;
  };
  Signal jamais;
  auto c = Connexion::composer("127.0.0.1:" + port_, 5s, jamais);
  ASSERT_FALSE(c.erreur);
  ASSERT_FALSE(c.valeur->ecrire(requete("")));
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
  lireJusqua("jeton refusé", 1);
  ASSERT_EQ(statut(r), "HTTP/1.1 403 Forbidden") << r;
  ASSERT_FALSE(c.valeur->ecrire(requete(a.preuve)));
  lireJusqua("HTTP/1.1 ", 2);
  lireJusqua("numero", 1);
  const std::string seconde = r.substr(r.find("HTTP/1.1 ", 1));
  EXPECT_EQ(statut(seconde), "HTTP/1.1 200 OK") << r;
  EXPECT_EQ(appuis_.load(), 1u);
}

TEST_F(WebAppairage, SansAppairageLEchangeEstRefuse) {
  demarrer(/*avecAppairage=*/false);
  const std::string corps = R"({"code":")" + appairage_->nouveauCode() + R"("})";
  const std::string r = demander("POST /appairer", {"Content-Type: application/json"}, corps);
  EXPECT_EQ(statut(r), "HTTP/1.1 404 Not Found") << r;
  // La page du lien, elle, s'ouvre toujours : elle demandera le jeton.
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
