// Le côté web de l'écran, sans navigateur : un faux agent sur une vraie connexion TCP,
// le vrai port des agents, le vrai serveur web, et un client HTTP.
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <array>
#include <memory>
#include <optional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "ecran/appairage/appairage.h"
#include "ecran/modele.h"
#include "ecran/page/ressources.h"
#include "ecran/agents/serveur_agents.h"
#include "ecran/page/serveur_web.h"
#include "ecran/page/signature.h"
#include "systeme/connexion.h"
#include "systeme/sha256.h"
#include "tests/aide_accept.h"
#include "tests/aide_http.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using Horloge = std::chrono::steady_clock;

TEST(LireAdresseWeb, FormesAccepteesEtRefusees) {
  struct Cas {
    std::string texte;
    bool valide;
    std::string hote;
    int port;
    bool boucle;
  };
  const std::vector<Cas> cas = {
      {"8080", true, "127.0.0.1", 8080, true},
      {"127.0.0.1:0", true, "127.0.0.1", 0, true},
      {"localhost:9000", true, "127.0.0.1", 9000, true},
      {"127.3.4.5:80", true, "127.3.4.5", 80, true},
      {"[::1]:8080", true, "::1", 8080, true},
      {"0.0.0.0:8080", true, "0.0.0.0", 8080, false},
      {"192.168.1.20:8080", true, "192.168.1.20", 8080, false},
      {"[::]:8080", true, "::", 8080, false},
      {"", false, "", 0, false},
      {":8080", false, "", 0, false},
      {"127.0.0.1:", false, "", 0, false},
      {"127.0.0.1:65536", false, "", 0, false},
      {"127.0.0.1:80x", false, "", 0, false},
      {"ecran.local:8080", false, "", 0, false},
      {"::1:8080", false, "", 0, false},
  };
  for (const Cas& c : cas) {
    const auto lue = lireAdresseWeb(c.texte);
    EXPECT_EQ(!lue.erreur, c.valide) << c.texte << " : " << lue.erreur.message();
    if (!c.valide || lue.erreur) continue;
    EXPECT_EQ(lue.valeur.hote, c.hote) << c.texte;
    EXPECT_EQ(lue.valeur.port, c.port) << c.texte;
    EXPECT_EQ(lue.valeur.boucleLocale, c.boucle) << c.texte;
  }
}

// DNS rebinding : un site fait pointer son propre nom sur la machine ; la page qu'il
// sert peut alors lire le flux, mais son nom reste dans Host.
TEST(HoteWebAccepte, SeulsLAdresseDEcouteEtLesNomsDonnes) {
  const auto adresse = [](const std::string& hote, bool boucle) {
    AdresseWeb a;
    a.hote = hote;
    a.port = 8080;
    a.boucleLocale = boucle;
    return a;
  };
  const AdresseWeb boucle = adresse("127.0.0.1", true);
  const AdresseWeb lan = adresse("192.168.1.20", false);
  const AdresseWeb joker4 = adresse("0.0.0.0", false);
  const AdresseWeb joker6 = adresse("::", false);
  const AdresseWeb lan6 = adresse("fd00::20", false);
  const std::vector<std::string> aucun;
  const std::vector<std::string> noms = {"ecran.local", "Mac-De-Lea.local"};
  struct Cas {
    const char* nom;
    const AdresseWeb& adresse;
    const std::vector<std::string>& noms;
    std::string host;
    bool accepte;
  };
  const std::vector<Cas> cas = {
      // Sur la boucle locale, comme avant.
      {"boucle : 127.0.0.1", boucle, aucun, "127.0.0.1:8080", true},
      {"boucle : localhost", boucle, aucun, "localhost:8080", true},
      {"boucle : [::1]", boucle, aucun, "[::1]:8080", true},
      {"boucle : nom étranger", boucle, aucun, "ailleurs.example:8080", false},
      {"boucle : nom qui commence comme la boucle", boucle, aucun, "127.ailleurs.example", false},
      {"boucle : nom donné", boucle, noms, "ecran.local:8080", true},
      // Au-delà : l'adresse d'écoute, ou un nom donné.
      {"réseau : adresse d'écoute", lan, aucun, "192.168.1.20:8080", true},
      {"réseau : sans port", lan, aucun, "192.168.1.20", true},
      {"réseau : autre adresse", lan, aucun, "192.168.1.21:8080", false},
      {"réseau : boucle locale", lan, aucun, "127.0.0.1:8080", false},
      {"réseau : nom étranger", lan, aucun, "ailleurs.example:8080", false},
      {"réseau : nom non donné", lan, aucun, "ecran.local:8080", false},
      {"réseau : nom donné", lan, noms, "ecran.local:8080", true},
      {"réseau : nom donné, autre casse", lan, noms, "mac-de-lea.LOCAL", true},
      {"réseau : nom qui finit comme un nom donné", lan, noms, "pas-ecran.local", false},
      {"réseau : nom qui prolonge un nom donné", lan, noms, "ecran.local.ailleurs.example", false},
      {"réseau : IPv6 d'écoute", lan6, aucun, "[fd00::20]:8080", true},
      {"réseau : IPv6 d'écoute, autre écriture", lan6, aucun, "[FD00:0::20]:8080", true},
      {"réseau : IPv6 sans crochet fermant", lan6, aucun, "[fd00::20:8080", false},
      // Sur toutes les adresses : toute adresse numérique, jamais un nom non donné.
      {"joker : adresse du réseau", joker4, aucun, "192.168.1.20:8080", true},
      {"joker : localhost", joker4, aucun, "localhost:8080", true},
      {"joker : nom étranger", joker4, aucun, "ailleurs.example:8080", false},
      {"joker : nom d'apparence numérique", joker4, aucun, "192.168.1.20.ailleurs.example", false},
      {"joker IPv6 : adresse", joker6, aucun, "[fd00::20]:8080", true},
      {"joker IPv6 : nom donné", joker6, noms, "ecran.local", true},
      // Sans Host (HTTP/1.0) : rien à vérifier, refusé.
      {"réseau : Host vide", lan, noms, "", false},
      {"boucle : Host vide", boucle, noms, "", false},
  };
  for (const Cas& c : cas) {
    EXPECT_EQ(hoteWebAccepte(c.adresse, c.noms, c.host), c.accepte) << c.nom;
  }
}

TEST(VerifierJetonWeb, JetonFaibleRefuseAuDelaDeLaBoucle) {
  AdresseWeb boucle;
  boucle.hote = "127.0.0.1";
  AdresseWeb reseau;
  reseau.hote = "0.0.0.0";
  reseau.boucleLocale = false;
  struct Cas {
    const char* nom;
    const AdresseWeb& adresse;
    std::string jeton;
    std::string morceau;  // vide : accepté
  };
  const std::vector<Cas> cas = {
      {"boucle, jeton par défaut", boucle, "secret", ""},
      {"boucle, jeton court", boucle, "a", ""},
      {"réseau, jeton par défaut", reseau, "secret", "« secret », est connu de tous"},
      {"réseau, 11 caractères", reseau, "jeton-ecran", "un jeton de 11 caractères"},
      {"réseau, vide", reseau, "", "un jeton de 0 caractères"},
      // Des caractères, pas des octets : 11 lettres accentuées font 22 octets.
      {"réseau, 11 caractères accentués", reseau, "ééééééééééé", "un jeton de 11 caractères"},
      {"réseau, 12 caractères", reseau, "jeton-ecran!", ""},
      {"réseau, long", reseau, "une phrase de passe assez longue", ""},
  };
  for (const Cas& c : cas) {
    const Erreur e = verifierJetonWeb(c.adresse, c.jeton);
    EXPECT_EQ(static_cast<bool>(e), !c.morceau.empty()) << c.nom << " : " << e.message();
    if (!e) continue;
    EXPECT_NE(e.message().find(c.morceau), std::string::npos) << c.nom << " : " << e.message();
    EXPECT_NE(e.message().find("12 caractères au moins"), std::string::npos) << e.message();
  }
}

// Le programme refuse de servir la page au réseau avec un jeton faible, avant toute
// écoute, et dit pourquoi.
TEST(VerifierJetonWeb, LeProgrammeSArreteEtDitPourquoi) {
  struct Cas {
    std::string options;
    std::string morceau;
  };
  const std::vector<Cas> cas = {
      {"--web 0.0.0.0:0", "le jeton par défaut"},
      {"--jeton court --web 0.0.0.0:0", "un jeton de 5 caractères"},
  };
  for (const Cas& c : cas) {
    const std::string commande =
        std::string(TAVEXO_ECRAN) + " --port 0 --duree 5 " + c.options + " 2>&1 </dev/null";
    FILE* sortie = ::popen(commande.c_str(), "r");
    ASSERT_NE(sortie, nullptr);
    std::string texte;
    char tampon[512];
    for (std::size_t n; (n = std::fread(tampon, 1, sizeof tampon, sortie)) > 0;) {
      texte.append(tampon, n);
    }
    const int statut = ::pclose(sortie);
    ASSERT_TRUE(WIFEXITED(statut)) << c.options;
    EXPECT_EQ(WEXITSTATUS(statut), 2) << c.options << " : " << texte;
    EXPECT_NE(texte.find(c.morceau), std::string::npos) << texte;
    // Rien n'a été servi : pas même l'écoute pour l'agent.
    EXPECT_EQ(texte.find("à l'écoute"), std::string::npos) << texte;
  }
}


constexpr auto kPatience = 30s;

// Un delta appliqué à une vue, comme la page le fait : les champs d'état des touches
// nommées, l'en-tête des machines nommées (et les champs simples quand c'est la
// principale). Faux quand il ne s'applique pas : il part d'après la version de la vue,
// ou nomme une machine ou une touche qu'elle n'a pas.
bool appliquerDelta(json& vue, const json& d) {
  const auto version = vue.value("version", std::uint64_t{0});
  if (d["a"].get<std::uint64_t>() <= version) return true;  // déjà dans la vue
  if (d["de"].get<std::uint64_t>() > version) return false;
  const auto poserEtat = [](json& t, const json& e) {
    for (const char* champ : {"ouverte", "en_cours", "dernier", "valeur", "actif", "depuis"}) {
      if (e.contains(champ)) {
        t[champ] = e[champ];
      } else {
        t.erase(champ);
      }
    }
  };
  const auto poserEnTete = [](json& m, const json& e) {
    m["accueilli"] = e["accueilli"];
    if (e.contains("erreur")) {
      m["erreur"] = e["erreur"];
    } else {
      m.erase("erreur");
    }
  };
  const auto machine = [&vue](const json& nom) -> json* {
    for (json& m : vue["machines"]) {
      if (m["nom"] == nom) return &m;
    }
    return nullptr;
  };
  const auto touche = [](json& touches, const json& id) -> json* {
    for (json& t : touches) {
      if (t["id"] == id) return &t;
    }
    return nullptr;
  };
  for (const json& e : d.value("touches", json::array())) {
    json* m = machine(e["machine"]);
    json* t = m == nullptr ? nullptr : touche((*m)["touches"], e["id"]);
    if (t == nullptr) return false;
    poserEtat(*t, e);
    if (e["machine"] == vue["machine"]) {
      json* p = touche(vue["touches"], e["id"]);
      if (p == nullptr) return false;
      poserEtat(*p, e);
    }
  }
  for (const json& e : d.value("machines", json::array())) {
    json* m = machine(e["nom"]);
    if (m == nullptr) return false;
    poserEnTete(*m, e);
    if (e["nom"] == vue["machine"]) poserEnTete(vue, e);
  }
  vue["version"] = d["a"];
  return true;
}

using essai::ClientHttp;
using essai::EntetesHttp;
using essai::ReponseHttp;
using essai::ResultatHttp;

// Le port des agents, un faux agent branché dessus, et la page web.
class CoteWeb : public ::testing::Test {
 protected:
  void SetUp() override {
    OptionsEcran o;
    o.jeton = "jeton-ecran";
    auto a = ServeurAgents::demarrer("127.0.0.1", 0, o, modele_, [](const std::string&) {});
    ASSERT_FALSE(a.erreur) << a.erreur.message();
    agents_ = std::move(a.valeur);
  }

  void TearDown() override {
    web_.reset();
    if (agent_) agent_->fermer();
    agents_.reset();
  }

  void demarrerWeb(bool boucleLocale = true, std::chrono::milliseconds battement = 50ms,
                   bool jetonToujours = false) {
    AdresseWeb a;
    a.hote = "127.0.0.1";
    a.port = 0;
    a.boucleLocale = boucleLocale;  // au-delà de la boucle, sans quitter la machine
    ServeurWeb::Reglages r;
    // Ouverte au réseau : chaque demande vient d'« ailleurs », comme d'une tablette.
    if (!boucleLocale) r.pairLocal = [](const std::string&) { return false; };
    if (!appairage_) {
      auto ouvert = Appairage::ouvrir(dossier_ / "ecran-appareils");
      ASSERT_FALSE(ouvert.erreur) << ouvert.erreur.message();
      appairage_ = std::move(ouvert.valeur);
    }
    r.appairage = appairage_.get();
    r.jeton = "jeton-ecran";
    r.battement = battement;
    r.jetonToujours = jetonToujours;
    r.noms = noms_;
    r.journal = [this](const std::string& ligne) {
      std::lock_guard<std::mutex> garde(journalMu_);
      journal_.push_back(ligne);
    };
    r.horloge = [this] { return Horloge::now() + std::chrono::seconds(decalage_.load()); };
    if (ajuster_) ajuster_(r);
    auto w = ServeurWeb::demarrer(
        a, modele_,
        [this](const std::string& machine, const std::string& id) {
          return agents_->appuyer(machine, id);
        },
        r);
    ASSERT_FALSE(w.erreur) << w.erreur.message();
    web_ = std::move(w.valeur);
    client_ = std::make_unique<ClientHttp>("127.0.0.1", web_->port());
    client_->attente(kPatience);
  }

  // Branche le faux agent et le fait accueillir.
  void brancherAgent() {
    Signal jamais;
    auto c = Connexion::composer("127.0.0.1:" + std::to_string(agents_->port()), 5s, jamais);
    ASSERT_FALSE(c.erreur) << c.erreur.message();
    agent_ = c.valeur;
    lecteur_ = std::make_unique<Lecteur>(NouveauLecteur(*agent_));
    Message b;
    b.Type = "bonjour";
    b.Protocole = 1;
    b.Machine = "mac-essai";
    b.Jeton = "jeton-ecran";
    envoyer(b);
    EXPECT_EQ(lire().Type, "bienvenue");
  }

  void envoyer(const Message& m) { ASSERT_FALSE(agent_->ecrire(EncoderLigne(m))); }
  // Une ligne écrite telle quelle, fin de ligne ajoutée : ce qu'un agent envoie.
  void brut(const std::string& ligne) { ASSERT_FALSE(agent_->ecrire(ligne + "\n")); }
  Message lire() {
    agent_->echeanceLecture(Horloge::now() + kPatience);
    auto lu = lecteur_->Lire();
    EXPECT_FALSE(lu.erreur) << lu.erreur.message();
    return lu.valeur;
  }

  // Lit le flux d'événements jusqu'à un événement qui satisfait `voulu` ; rend ses
  // données (null à l'échéance). Pour « vue », c'est la vue que tient la page : la
  // dernière vue entière, les deltas suivants appliqués ; un delta qui ne s'applique
  // pas est une faute.
  json attendreEvenement(const std::string& type, const std::function<bool(const json&)>& voulu,
                         const EntetesHttp& entetes = {}, const std::string& chemin = "/evenements") {
    std::string tampon;
    json trouve;
    json vue;
    const auto limite = Horloge::now() + kPatience;
    const auto donnees = [](const std::string& bloc, const std::string& genre) {
      const std::string entete = "event: " + genre + "\ndata: ";
      return bloc.rfind(entete, 0) == 0 ? json::parse(bloc.substr(entete.size()), nullptr, false)
                                        : json();
    };
    client_->Get(chemin, entetes, [&](const char* octets, std::size_t n) {
      tampon.append(octets, n);
      for (auto fin = tampon.find("\n\n"); fin != std::string::npos; fin = tampon.find("\n\n")) {
        const std::string bloc = tampon.substr(0, fin);
        tampon.erase(0, fin + 2);
        json j = donnees(bloc, type);
        if (type == "vue") {
          if (!j.is_null() && !j.is_discarded()) {
            vue = j;
          } else if (const json d = donnees(bloc, "delta"); !d.is_null() && !vue.is_null()) {
            if (d.is_discarded() || !appliquerDelta(vue, d)) {
              ADD_FAILURE() << "delta inapplicable à la vue " << vue.dump() << " : " << bloc;
              return false;
            }
          } else {
            continue;
          }
          j = vue;
        }
        if (!j.is_null() && !j.is_discarded() && voulu(j)) {
          trouve = j;
          return false;
        }
      }
      return Horloge::now() < limite;
    });
    return trouve;
  }

  ResultatHttp appuyer(const std::string& corps, EntetesHttp entetes = {},
                       const std::string& type = "application/json") {
    return client_->Post("/appui", entetes, corps, type);
  }

  // Statut du flux d'événements ouvert avec ces en-têtes ; le flux est refermé dès ses
  // premiers octets. `corps` reçoit ces octets, `entetes` les en-têtes de la réponse.
  int statutFlux(const EntetesHttp& h = {}, std::string* corps = nullptr,
                 EntetesHttp* entetes = nullptr, const std::string& chemin = "/evenements") {
    int statut = 0;
    client_->Get(
        chemin, h,
        [&](const ReponseHttp& r) {
          statut = r.status;
          if (entetes) *entetes = r.headers;
          return true;
        },
        [&](const char* d, std::size_t n) {
          if (corps) corps->append(d, n);
          return statut != 200;  // le corps d'un refus en entier ; du flux, le début
        });
    return statut;
  }

  // Envoie une liste avec une touche d'application munie d'une icône (« notes ») et
  // une commande (« date »), et attend que le modèle l'ait.
  void envoyerListe() {
    Message touches;
    touches.Type = "touches";
    Touche app{"notes", "Notes", "application", {}, 0, false};
    app.Icone.PNG =
        std::make_shared<const std::string>(std::string("\x89PNG\r\n\x1a\n", 8) + "octets");
    touches.Touches = {app, Touche{"date", "Date", "commande", {}, 60, false}};
    envoyer(touches);
    ASSERT_TRUE(modele_.attendreTouches(Horloge::now() + kPatience));
  }

  // Un crédit de la page : d'ailleurs, un appareil appairé par un code (comme le fait
  // la page : l'identifiant du code envoyé, la clé déchiffrée) ; de la machine même, la
  // session du jeton.
  struct Credit {
    std::string appareil;
    std::string cle;  // octets bruts
    std::string cookie;
  };
  Credit appairer() {
    const std::string code = appairage_->nouveauxCodes().saisie;
    auto r = client_->Post("/appairer", json{{"code", identifiantDeCode(code)}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : std::string("injoignable"));
    return creditDe(r, cleDeCode(code));
  }
  Credit ouvrirSession(const std::string& jeton = "jeton-ecran") {
    auto r = client_->Post("/jeton", json{{"jeton", jeton}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : std::string("injoignable"));
    return creditDe(r, std::nullopt);
  }
  Credit creditDe(const ResultatHttp& r, std::optional<std::array<unsigned char, 32>> cleCode) {
    Credit c;
    if (!r) return c;
    const json j = json::parse(r->body, nullptr, false);
    if (!j.is_object() || !j.contains("appareil") || !j.contains("cle")) return c;
    c.appareil = j["appareil"].get<std::string>();
    std::array<unsigned char, 32> cle{};
    EXPECT_TRUE(lireHex(j["cle"].get<std::string>(), cle)) << r->body;
    if (cleCode) cle = chiffrerCle(cle, *cleCode, c.appareil);
    c.cle.assign(reinterpret_cast<const char*>(cle.data()), cle.size());
    const std::string pose = r->get_header_value("Set-Cookie");
    c.cookie = pose.substr(0, pose.find(';'));
    return c;
  }
  std::string defi() {
    auto r = client_->Get("/defi");
    const json j = r ? json::parse(r->body, nullptr, false) : json();
    return j.is_object() ? j.value("defi", std::string()) : std::string();
  }
  std::string signer(const Credit& c, const std::string& methode, const std::string& chemin,
                     const std::string& d, const std::string& corps) {
    return hex(hmacSha256(c.cle, texteASigner(methode, chemin, d, corps)));
  }
  // Les en-têtes d'un appui signé de `corps`.
  EntetesHttp appuiSigne(const Credit& c, const std::string& corps) {
    const std::string d = defi();
    return {{"X-Tavexo-Appareil", c.appareil},
            {"X-Tavexo-Defi", d},
            {"X-Tavexo-Signature", signer(c, "POST", "/appui", d, corps)}};
  }
  // L'adresse d'un flux signé.
  std::string fluxSigne(const Credit& c) {
    const std::string d = defi();
    return "/evenements?appareil=" + c.appareil + "&defi=" + d +
           "&signature=" + signer(c, "GET", "/evenements", d, "");
  }

  // Les lignes que le serveur a écrites au journal, dans l'ordre.
  std::vector<std::string> lignesJournal() {
    std::lock_guard<std::mutex> garde(journalMu_);
    return journal_;
  }

  std::vector<std::string> noms_;
  essai::DossierTemporaire dossier_;
  std::unique_ptr<Appairage> appairage_;
  std::function<void(ServeurWeb::Reglages&)> ajuster_;  // avant demarrerWeb
  std::atomic<long long> decalage_{0};  // secondes ajoutées à l'horloge du serveur
  std::mutex journalMu_;  // garde journal_
  std::vector<std::string> journal_;
  Modele modele_;
  std::unique_ptr<ServeurAgents> agents_;
  std::unique_ptr<ServeurWeb> web_;
  std::unique_ptr<ClientHttp> client_;
  std::shared_ptr<Connexion> agent_;
  std::unique_ptr<Lecteur> lecteur_;
};

const json* toucheDe(const json& vue, const std::string& id) {
  for (const json& t : vue["touches"]) {
    if (t["id"] == id) return &t;
  }
  return nullptr;
}

TEST_F(CoteWeb, LeFluxPorteLaVueApresLesEtats) {
  demarrerWeb();
  brancherAgent();
  Message touches;
  touches.Type = "touches";
  touches.Erreur = "config.json : touche 3 : libellé vide";
  Touche app{"notes", "Notes", "application", {}, 0, false};
  app.Icone.PNG =
      std::make_shared<const std::string>(std::string("\x89PNG\r\n\x1a\n", 8) + "octets");
  Touche cmd{"sauver", "Sauver <tout>", "commande", {"💾", nullptr}, 60, true};
  Touche echec{"echec", "Échec", "commande", {}, 5, false};
  touches.Touches = {app, cmd, echec};
  envoyer(touches);
  Message ouverte;
  ouverte.Type = "etat";
  ouverte.ID = "notes";
  ouverte.Ouverte = true;
  envoyer(ouverte);
  Message enCours;
  enCours.Type = "etat";
  enCours.ID = "sauver";
  enCours.EnCours = true;
  envoyer(enCours);
  Message fini;
  fini.Type = "etat";
  fini.ID = "echec";
  fini.EnCours = false;
  fini.Dernier = Issue{"echoue", "code 3 : disque plein", 90};
  envoyer(fini);

  const json vue = attendreEvenement("vue", [](const json& v) {
    const json* e = toucheDe(v, "echec");
    return e != nullptr && e->contains("dernier");
  });
  ASSERT_FALSE(vue.is_null());
  EXPECT_EQ(vue["accueilli"], true);
  EXPECT_EQ(vue["machine"], "mac-essai");
  EXPECT_EQ(vue["erreur"], "config.json : touche 3 : libellé vide");
  EXPECT_EQ(vue["jeton_requis"], false);
  ASSERT_EQ(vue["touches"].size(), 3u);
  // L'ordre de la liste, les libellés tels quels, l'emoji et la confirmation.
  EXPECT_EQ(vue["touches"][0]["id"], "notes");
  EXPECT_EQ(vue["touches"][1]["libelle"], "Sauver <tout>");
  EXPECT_EQ(vue["touches"][1]["emoji"], "💾");
  EXPECT_EQ(vue["touches"][1]["confirmer"], true);
  EXPECT_EQ(vue["touches"][1]["en_cours"], true);
  EXPECT_FALSE(vue["touches"][1].contains("dernier"));
  EXPECT_EQ(vue["touches"][0]["ouverte"], true);
  EXPECT_FALSE(vue["touches"][0].contains("en_cours"));
  const json& dernier = vue["touches"][2]["dernier"];
  EXPECT_EQ(dernier["issue"], "echoue");
  EXPECT_EQ(dernier["detail"], "code 3 : disque plein");
  // L'âge du fil, plus le temps passé depuis l'arrivée (moins de la patience).
  EXPECT_GE(dernier["age"].get<int>(), 90);
  EXPECT_LT(dernier["age"].get<int>(), 90 + 30);

  // L'icône : une adresse qui rend les octets reçus de l'agent ; aucune sans PNG.
  ASSERT_TRUE(vue["touches"][0].contains("icone"));
  EXPECT_FALSE(vue["touches"][2].contains("icone"));
  auto image = client_->Get(vue["touches"][0]["icone"].get<std::string>());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->status, 200);
  EXPECT_EQ(image->get_header_value("Content-Type"), "image/png");
  EXPECT_EQ(image->body, *app.Icone.PNG);

  // La même machine dans « machines », que lit le sélecteur : ses touches et ses
  // états, et des adresses d'icône qui nomment la machine.
  ASSERT_EQ(vue["machines"].size(), 1u);
  const json& machine = vue["machines"][0];
  EXPECT_EQ(machine["nom"], "mac-essai");
  EXPECT_EQ(machine["accueilli"], true);
  EXPECT_EQ(machine["erreur"], vue["erreur"]);
  ASSERT_EQ(machine["touches"].size(), 3u);
  EXPECT_EQ(machine["touches"][2]["dernier"]["detail"], "code 3 : disque plein");
  const std::string icone = machine["touches"][0]["icone"].get<std::string>();
  EXPECT_NE(icone.find("machine=mac-essai"), std::string::npos) << icone;
  auto imageMachine = client_->Get(icone);
  ASSERT_TRUE(imageMachine);
  EXPECT_EQ(imageMachine->status, 200);
  EXPECT_EQ(imageMachine->body, *app.Icone.PNG);
  auto ailleurs = client_->Get("/icone/notes?machine=mac-absent");
  ASSERT_TRUE(ailleurs);
  EXPECT_EQ(ailleurs->status, 404);

  // L'agent perdu : la vue le dit, et garde les touches pour les montrer en attente.
  agent_->fermer();
  const json attente =
      attendreEvenement("vue", [](const json& v) { return v["accueilli"] == false; });
  ASSERT_FALSE(attente.is_null());
  EXPECT_EQ(attente["touches"].size(), 3u);
}

// Un âge venu de l'agent près de INT64_MAX, plus le temps écoulé depuis son arrivée :
// la vue le sature au lieu de déborder (âge négatif, comportement indéfini).
TEST_F(CoteWeb, UnAgeEnormeSatureSansDeborder) {
  demarrerWeb();
  brancherAgent();
  envoyerListe();
  struct Cas {
    std::int64_t age;
    std::int64_t attendu;  // une heure plus tard
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::vector<Cas> cas = {{max, max}, {max - 10, max}, {90, 90 + 3600}};
  decalage_ = 3600;
  for (const Cas& c : cas) {
    const std::string detail = "âge " + std::to_string(c.age);
    Message fini;
    fini.Type = "etat";
    fini.ID = "date";
    fini.EnCours = false;
    fini.Dernier = Issue{"fait", detail, c.age};
    envoyer(fini);
    const json vue = attendreEvenement("vue", [&](const json& v) {
      const json* e = toucheDe(v, "date");
      return e != nullptr && e->contains("dernier") && (*e)["dernier"]["detail"] == detail;
    });
    ASSERT_FALSE(vue.is_null());
    const json& age = (*toucheDe(vue, "date"))["dernier"]["age"];
    ASSERT_TRUE(age.is_number_integer()) << age;
    // Quelques secondes de marge au-dessus : l'état met un instant à arriver.
    const std::int64_t plafond = c.attendu > max - 5 ? max : c.attendu + 5;
    EXPECT_GE(age.get<std::int64_t>(), c.attendu) << c.age;
    EXPECT_LE(age.get<std::int64_t>(), plafond) << c.age;
  }
}

// Des pages qui arrivent ensemble reprennent la vue déjà écrite ; une page qui arrive
// plus tard, sans autre changement, reçoit les âges de son moment, pas ceux de la vue
// écrite pour une autre.
TEST_F(CoteWeb, UneVueRepriseNeGardePasSesAges) {
  demarrerWeb();
  brancherAgent();
  envoyerListe();
  Message fini;
  fini.Type = "etat";
  fini.ID = "date";
  fini.EnCours = false;
  fini.Dernier = Issue{"fait", "code 0", 90};
  envoyer(fini);
  const auto age = [](const json& v) { return (*toucheDe(v, "date"))["dernier"]["age"].get<long long>(); };
  const auto fin = [](const json& v) {
    const json* e = toucheDe(v, "date");
    return e != nullptr && e->contains("dernier");
  };
  const json avant = attendreEvenement("vue", fin);
  ASSERT_FALSE(avant.is_null());
  EXPECT_LT(age(avant), 90 + 30);
  decalage_ = 3600;
  const json apres = attendreEvenement("vue", fin);
  ASSERT_FALSE(apres.is_null());
  EXPECT_EQ(apres["version"], avant["version"]) << "rien n'a changé entre les deux";
  EXPECT_GE(age(apres), 90 + 3600);
}

// Ce que dit la sonde d'une touche, du fil à la vue : sa valeur (coupée comme un
// libellé quand l'agent ne l'a pas fait), son voyant, et « depuis », qui vieillit avec
// l'horloge de la page ; un état sans eux les retire, un état mal typé ne change rien.
TEST_F(CoteWeb, LaSondeArriveALaVueAvecSonAge) {
  demarrerWeb();
  brancherAgent();
  envoyerListe();
  const std::string longue(60, 'x');
  struct Cas {
    const char* quoi;
    std::string ligne;
    const char* id;
    std::optional<std::string> valeur;  // absente : nullopt
    std::optional<bool> actif;
    long long decalage;  // secondes ajoutées à l'horloge du serveur avant la ligne
    long long depuisMin;
  };
  const std::vector<Cas> cas = {
      {"allumée", R"({"type":"etat","id":"date","en_cours":false,"valeur":"45 %","actif":true})",
       "date", "45 %", true, 0, 0},
      {"répétée pendant un appui, une heure plus tard",
       R"({"type":"etat","id":"date","en_cours":true,"valeur":"45 %","actif":true})", "date", "45 %",
       true, 3600, 3600},
      {"trop longue", R"({"type":"etat","id":"date","en_cours":false,"valeur":")" + longue + R"("})",
       "date", std::string(39, 'x') + "…", std::nullopt, 0, 0},
      {"éteinte, sur une application", R"({"type":"etat","id":"notes","ouverte":true,"actif":false})",
       "notes", std::nullopt, false, 0, 0},
      {"effacée", R"({"type":"etat","id":"date","en_cours":false})", "date", std::nullopt,
       std::nullopt, 0, 0},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.quoi);
    decalage_ = c.decalage;
    brut(c.ligne);
    const json vue = attendreEvenement("vue", [&](const json& v) {
      const json* t = toucheDe(v, c.id);
      if (t == nullptr) return false;
      const bool valeur = c.valeur ? t->value("valeur", "") == *c.valeur : !t->contains("valeur");
      const bool actif = c.actif ? t->contains("actif") && (*t)["actif"] == *c.actif
                                 : !t->contains("actif");
      return valeur && actif;
    });
    ASSERT_FALSE(vue.is_null());
    const json& t = *toucheDe(vue, c.id);
    if (!c.valeur && !c.actif) {
      EXPECT_FALSE(t.contains("depuis")) << t;
      continue;
    }
    ASSERT_TRUE(t.contains("depuis")) << t;
    EXPECT_GE(t["depuis"].get<long long>(), c.depuisMin) << t;
    EXPECT_LT(t["depuis"].get<long long>(), c.depuisMin + kPatience.count()) << t;
  }
  // Une valeur qui n'est pas un texte : la ligne entière est écartée, comme tout champ
  // mal typé ; l'état d'avant reste. La ligne suivante, elle, est lue.
  brut(R"({"type":"etat","id":"notes","ouverte":false,"valeur":45,"actif":true})");
  brut(R"({"type":"etat","id":"date","en_cours":true})");
  const json vue = attendreEvenement("vue", [](const json& v) {
    const json* t = toucheDe(v, "date");
    return t != nullptr && t->value("en_cours", false);
  });
  ASSERT_FALSE(vue.is_null());
  const json& notes = *toucheDe(vue, "notes");
  EXPECT_EQ(notes["ouverte"], true) << notes;
  EXPECT_EQ(notes["actif"], false) << notes;
}

// Un config.json refusé : la vue le porte tant que l'agent qui l'a refusé est là, et
// plus du tout après son départ (la page montrait encore le bandeau de l'agent parti).
TEST_F(CoteWeb, LeRefusDeConfigPartAvecSonAgent) {
  demarrerWeb();
  brancherAgent();
  Message touches;
  touches.Type = "touches";
  touches.Touches = {Touche{"date", "Date", "commande", {}, 60, false}};
  touches.Erreur = "config.json : ligne 3 : « touches » attendu";
  envoyer(touches);
  const json refus = attendreEvenement("vue", [](const json& v) { return v.contains("erreur"); });
  ASSERT_FALSE(refus.is_null());
  EXPECT_EQ(refus["erreur"], touches.Erreur);

  agent_->fermer();
  const json parti =
      attendreEvenement("vue", [](const json& v) { return v["accueilli"] == false; });
  ASSERT_FALSE(parti.is_null());
  EXPECT_FALSE(parti.contains("erreur")) << parti.dump();
  EXPECT_EQ(parti["touches"].size(), 1u);
}

TEST_F(CoteWeb, UnAppuiDeLaPageArriveALAgentEtSonCompteRenduRevient) {
  demarrerWeb();
  brancherAgent();
  Message touches;
  touches.Type = "touches";
  touches.Touches = {Touche{"date", "Date", "commande", {}, 60, false}};
  envoyer(touches);
  ASSERT_FALSE(
      attendreEvenement("vue", [](const json& v) { return !v["touches"].empty(); }).is_null());

  for (std::uint64_t attendu : {1u, 2u}) {
    auto r = appuyer(R"({"touche":"date"})");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(json::parse(r->body)["numero"], attendu);
    const Message appui = lire();
    EXPECT_EQ(appui.Type, "appui");
    EXPECT_EQ(appui.Numero, attendu);
    EXPECT_EQ(appui.Touche, "date");
  }

  // Le compte rendu de l'agent revient sur la touche de l'appui.
  Message compteRendu;
  compteRendu.Type = "compte_rendu";
  compteRendu.Numero = 2;
  compteRendu.Issue = "echoue";
  compteRendu.Detail = "déjà en cours";
  // Le flux ne donne à une page que les comptes rendus arrivés après elle : on
  // l'ouvre d'abord, et l'agent répond une fois la première vue reçue.
  bool envoye = false;
  const json recu = [&] {
    std::string tampon;
    json trouve;
    client_->Get("/evenements", [&](const char* d, std::size_t n) {
      tampon.append(d, n);
      if (!envoye && tampon.find("event: vue") != std::string::npos) {
        envoye = true;
        envoyer(compteRendu);
      }
      const auto debut = tampon.find("event: compte_rendu\ndata: ");
      if (debut == std::string::npos) return true;
      const auto fin = tampon.find("\n\n", debut);
      if (fin == std::string::npos) return true;
      const auto donnees = debut + std::string("event: compte_rendu\ndata: ").size();
      trouve = json::parse(tampon.substr(donnees, fin - donnees));
      return false;
    });
    return trouve;
  }();
  ASSERT_FALSE(recu.is_null());
  EXPECT_EQ(recu["numero"], 2);
  EXPECT_EQ(recu["id"], "date");
  EXPECT_EQ(recu["issue"], "echoue");
  EXPECT_EQ(recu["detail"], "déjà en cours");
}

// Un compte rendu et l'état qui le suit arrivent ensemble quand une commande finit
// vite. Le flux qui les lisait en deux fois pouvait envoyer la vue d'après l'état sans
// le compte rendu, qui attendait alors le changement suivant : la page ne montrait
// jamais l'issue de l'appui. Chaque tour attend son compte rendu sur chaque flux, sans
// autre changement ; plusieurs flux multiplient les occasions de tomber entre deux.
TEST_F(CoteWeb, UnCompteRenduSuiviDeSonEtatNAttendPasLeChangementSuivant) {
  demarrerWeb();
  brancherAgent();
  envoyerListe();
  constexpr std::uint64_t kTours = 300;
  constexpr int kFlux = 4;

  // Les pages : des connexions brutes lues dans ce fil (un client HTTP par fil
  // ferait travailler sa bibliothèque, non instrumentée, en parallèle).
  struct Page {
    std::shared_ptr<Connexion> c;
    std::string lu;  // reçu, pas encore examiné
  };
  // Lit le flux jusqu'à une ligne qui satisfait `voulue` ; faux à l'échéance.
  const auto lireJusqua = [](Page& p, const std::function<bool(const std::string&)>& voulue) {
    p.c->echeanceLecture(Horloge::now() + kPatience);
    for (;;) {
      for (auto fin = p.lu.find('\n'); fin != std::string::npos; fin = p.lu.find('\n')) {
        const std::string ligne = p.lu.substr(0, fin);
        p.lu.erase(0, fin + 1);
        if (voulue(ligne)) return true;
      }
      char tampon[4096];
      const auto n = p.c->lire(tampon, sizeof tampon);
      if (n.erreur || n.valeur == 0) return false;
      p.lu.append(tampon, n.valeur);
    }
  };
  Signal jamais;
  const std::string adresse = "127.0.0.1:" + std::to_string(web_->port());
  std::vector<Page> pages;
  for (int i = 0; i < kFlux; ++i) {
    auto c = Connexion::composer(adresse, 5s, jamais);
    ASSERT_FALSE(c.erreur) << c.erreur.message();
    ASSERT_FALSE(c.valeur->ecrire("GET /evenements HTTP/1.1\r\nHost: " + adresse + "\r\n\r\n"));
    pages.push_back(Page{c.valeur, {}});
    // Une page ne reçoit que les comptes rendus d'après son arrivée : sa première vue
    // d'abord.
    ASSERT_TRUE(lireJusqua(pages.back(), [](const std::string& l) { return l == "event: vue"; }));
  }

  // Les trois lignes d'une fin rapide, en une écriture : lancée, compte rendu, repos.
  const auto finRapide = [this](std::uint64_t numero) {
    Message enCours;
    enCours.Type = "etat";
    enCours.ID = "date";
    enCours.EnCours = true;
    Message compteRendu;
    compteRendu.Type = "compte_rendu";
    compteRendu.Numero = numero;
    compteRendu.Issue = "echoue";
    compteRendu.Detail = "code 3 : disque plein";
    Message repos;
    repos.Type = "etat";
    repos.ID = "date";
    repos.EnCours = false;
    repos.Dernier = Issue{"echoue", "code 3 : disque plein", 0};
    return !agent_->ecrire(EncoderLigne(enCours) + EncoderLigne(compteRendu) + EncoderLigne(repos));
  };
  for (std::uint64_t tour = 1; tour <= kTours; ++tour) {
    ASSERT_TRUE(finRapide(tour));
    for (int i = 0; i < kFlux; ++i) {
      // Sans changement après lui, un compte rendu retenu ne part jamais : la lecture
      // s'arrête à son échéance.
      bool compteRendu = false;
      const bool recu = lireJusqua(pages[i], [&](const std::string& l) {
        if (l == "event: compte_rendu") {
          compteRendu = true;
          return false;
        }
        if (!compteRendu || l.rfind("data: ", 0) != 0) return false;
        compteRendu = false;
        const json j = json::parse(l.substr(6), nullptr, false);
        EXPECT_EQ(j.value("numero", std::uint64_t{0}), tour) << l;
        return true;
      });
      ASSERT_TRUE(recu) << "flux " << i << " : le compte rendu n°" << tour << " n'est jamais parti";
    }
  }
}

// Les âges courent avec l'horloge : deux vues d'un même état, lues à un instant
// d'écart, peuvent différer d'une seconde.
json sansAges(json j) {
  if (j.is_object()) {
    j.erase("age");
    j.erase("depuis");
    for (auto& [cle, valeur] : j.items()) valeur = sansAges(valeur);
  } else if (j.is_array()) {
    for (json& x : j) x = sansAges(x);
  }
  return j;
}

// Un état, un départ, un bandeau sur la même liste ne partent qu'en delta, de la
// version de la vue de la page à la suivante, sur la touche et la machine qui ont
// changé, en 512 octets au plus avec 60 touches (la vue entière en fait des milliers) ;
// une nouvelle liste repart en vue entière. Et la vue tenue à coups de deltas est
// celle qu'une page qui arrive reçoit entière.
TEST_F(CoteWeb, UnChangementNePartQuEnDeltaSaufUneNouvelleListe) {
  demarrerWeb();
  brancherAgent();
  Message liste;
  liste.Type = "touches";
  for (int n = 0; n < 60; ++n) {
    liste.Touches.push_back(Touche{"t" + std::to_string(n), "Touche " + std::to_string(n),
                                   n == 0 ? "application" : "commande", {}, 60, false});
  }
  envoyer(liste);
  ASSERT_TRUE(modele_.attendreTouches(Horloge::now() + kPatience));

  Signal jamais;
  const std::string adresse = "127.0.0.1:" + std::to_string(web_->port());
  auto c = Connexion::composer(adresse, 5s, jamais);
  ASSERT_FALSE(c.erreur) << c.erreur.message();
  ASSERT_FALSE(c.valeur->ecrire("GET /evenements HTTP/1.1\r\nHost: " + adresse + "\r\n\r\n"));
  std::string lu;
  // Le prochain événement du flux, commentaires et comptes rendus passés : son type et
  // son bloc entier, tel qu'il part (l'en-tête HTTP et le découpage en morceaux ôtés).
  const auto prochain = [&]() -> std::pair<std::string, std::string> {
    c.valeur->echeanceLecture(Horloge::now() + kPatience);
    for (;;) {
      for (auto debut = lu.find("event: "); debut != std::string::npos; debut = lu.find("event: ")) {
        const auto fin = lu.find("\n\n", debut);
        if (fin == std::string::npos) break;
        const std::string bloc = lu.substr(debut, fin + 2 - debut);
        lu.erase(0, fin + 2);
        const std::string type = bloc.substr(7, bloc.find('\n') - 7);
        if (type != "compte_rendu") return {type, bloc};
      }
      char tampon[4096];
      const auto n = c.valeur->lire(tampon, sizeof tampon);
      if (n.erreur || n.valeur == 0) return {};
      lu.append(tampon, n.valeur);
    }
  };
  const auto donnees = [](const std::string& bloc) {
    const auto d = bloc.find("\ndata: ") + 7;
    return json::parse(bloc.substr(d, bloc.size() - 2 - d));
  };
  auto [type, bloc] = prochain();
  ASSERT_EQ(type, "vue");
  json vue = donnees(bloc);
  ASSERT_EQ(vue["touches"].size(), 60u);

  const auto etat = [this](const char* id, std::optional<bool> ouverte, std::optional<bool> enCours,
                           std::optional<Issue> dernier) {
    Message m;
    m.Type = "etat";
    m.ID = id;
    m.Ouverte = ouverte;
    m.EnCours = enCours;
    m.Dernier = dernier;
    envoyer(m);
  };
  Message refus = liste;
  refus.Erreur = "config.json : ligne 3 : virgule attendue";
  Message autreListe = liste;
  autreListe.Touches.pop_back();
  struct Cas {
    const char* quoi;
    std::function<void()> faire;
    const char* evenement;  // attendu : delta ou vue
    const char* touche;     // la seule touche du delta ; nullptr : aucune
    const char* machine;    // la seule machine du delta ; nullptr : aucune
  };
  const std::vector<Cas> cas = {
      {"application ouverte", [&] { etat("t0", true, std::nullopt, std::nullopt); }, "delta", "t0",
       nullptr},
      {"commande lancée", [&] { etat("t7", std::nullopt, true, std::nullopt); }, "delta", "t7",
       nullptr},
      {"commande finie",
       [&] { etat("t7", std::nullopt, false, Issue{"echoue", "code 3 : disque plein", 0}); },
       "delta", "t7", nullptr},
      {"même liste, config refusée", [&] { envoyer(refus); }, "delta", nullptr, "mac-essai"},
      {"nouvelle liste", [&] { envoyer(autreListe); }, "vue", nullptr, nullptr},
      {"état sur la nouvelle liste", [&] { etat("t58", std::nullopt, true, std::nullopt); },
       "delta", "t58", nullptr},
      {"sonde allumée",
       [&] { brut(R"({"type":"etat","id":"t8","en_cours":false,"valeur":"45 %","actif":true})"); },
       "delta", "t8", nullptr},
      {"sonde éteinte, sans valeur", [&] { brut(R"({"type":"etat","id":"t8","en_cours":false,"actif":false})"); },
       "delta", "t8", nullptr},
      {"sonde effacée", [&] { brut(R"({"type":"etat","id":"t8","en_cours":false})"); }, "delta",
       "t8", nullptr},
      {"sonde d'une application", [&] { brut(R"({"type":"etat","id":"t0","ouverte":true,"valeur":"3 fenêtres"})"); },
       "delta", "t0", nullptr},
      {"départ de l'agent", [&] { agent_->fermer(); }, "delta", nullptr, "mac-essai"},
  };
  for (const Cas& k : cas) {
    SCOPED_TRACE(k.quoi);
    k.faire();
    std::tie(type, bloc) = prochain();
    ASSERT_EQ(type, k.evenement) << bloc;
    const json d = donnees(bloc);
    if (type == "vue") {
      vue = d;
    } else {
      EXPECT_LE(bloc.size(), 512u) << bloc;
      EXPECT_EQ(d["de"], vue["version"]) << "un delta part de la version déjà envoyée";
      EXPECT_EQ(d.value("touches", json::array()).size(), k.touche ? 1u : 0u) << bloc;
      if (k.touche) {
        EXPECT_EQ(d["touches"][0]["id"], k.touche);
        EXPECT_EQ(d["touches"][0]["machine"], "mac-essai");
      }
      EXPECT_EQ(d.value("machines", json::array()).size(), k.machine ? 1u : 0u) << bloc;
      if (k.machine) {
        EXPECT_EQ(d["machines"][0]["nom"], k.machine);
      }
      ASSERT_TRUE(appliquerDelta(vue, d)) << bloc;
    }
    // Une page qui arrive maintenant reçoit entière la vue que celle-ci a construite.
    const json entiere = attendreEvenement("vue", [](const json&) { return true; });
    ASSERT_FALSE(entiere.is_null());
    EXPECT_EQ(sansAges(entiere), sansAges(vue));
  }
  // Ce que chaque cas devait montrer est bien dans la vue tenue à coups de deltas.
  EXPECT_EQ(vue["accueilli"], false);
  EXPECT_FALSE(vue.contains("erreur"));
  EXPECT_EQ(vue["touches"].size(), 59u);
  EXPECT_EQ((*toucheDe(vue, "t58"))["en_cours"], true);
  EXPECT_EQ(*toucheDe(vue, "t8"), json::parse(R"({"id":"t8","libelle":"Touche 8","genre":"commande","confirmer":false,"en_cours":false})"));
  EXPECT_EQ((*toucheDe(vue, "t0"))["valeur"], "3 fenêtres");
  EXPECT_FALSE(toucheDe(vue, "t0")->contains("actif"));
}

TEST_F(CoteWeb, AppuisRefusesSansRienEnvoyerALAgent) {
  demarrerWeb();
  // Sans agent : rien ne peut partir.
  auto r = appuyer(R"({"touche":"date"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 409);
  EXPECT_EQ(json::parse(r->body)["erreur"], "pas d'agent connecté");

  brancherAgent();
  struct Cas {
    std::string nom;
    std::string corps;
    EntetesHttp entetes;
    std::string type;
    int statut;
  };
  const std::vector<Cas> cas = {
      // Un formulaire ou du texte brut part d'un autre site sans permission.
      {"texte brut", R"({"touche":"fuite"})", {}, "text/plain", 415},
      {"formulaire", "touche=date", {}, "application/x-www-form-urlencoded", 415},
      {"autre origine",
       R"({"touche":"fuite"})",
       {{"Origin", "http://ailleurs.example"}},
       "application/json",
       403},
      // Un nom d'un autre site qui pointerait sur la boucle locale.
      {"hôte étranger",
       R"({"touche":"fuite"})",
       {{"Host", "ailleurs.example"}},
       "application/json",
       403},
      {"hôte qui commence comme la boucle",
       R"({"touche":"fuite"})",
       {{"Host", "127.ailleurs.example:80"}},
       "application/json",
       403},
      {"JSON illisible", "{touche", {}, "application/json", 400},
      {"sans touche", R"({"numero":3})", {}, "application/json", 400},
      {"touche vide", R"({"touche":""})", {}, "application/json", 400},
      {"touche non texte", R"({"touche":7})", {}, "application/json", 400},
      {"machine non texte", R"({"touche":"fuite","machine":7})", {}, "application/json", 400},
      // Un Mac qui n'est pas connecté : l'appui ne part pas vers un autre.
      {"machine absente",
       R"({"touche":"fuite","machine":"mac-absent"})",
       {},
       "application/json",
       409},
  };
  for (const Cas& c : cas) {
    auto reponse = appuyer(c.corps, c.entetes, c.type);
    ASSERT_TRUE(reponse) << c.nom;
    EXPECT_EQ(reponse->status, c.statut) << c.nom << " : " << reponse->body;
  }
  // La même origine passe ; c'est le premier appui qui atteint l'agent (aucune
  // « fuite » avant lui).
  auto bon = appuyer(R"({"touche":"date"})",
                     {{"Origin", "http://127.0.0.1:" + std::to_string(web_->port())}});
  ASSERT_TRUE(bon);
  EXPECT_EQ(bon->status, 200) << bon->body;
  const Message appui = lire();
  EXPECT_EQ(appui.Type, "appui");
  EXPECT_EQ(appui.Touche, "date");
}

// Au-delà de la boucle locale (un appareil appairé), ou sur la boucle locale quand on
// le demande (--web-jeton, la session du jeton) : seul l'appui signé part.
class CreditExige : public CoteWeb, public ::testing::WithParamInterface<bool> {};

TEST_P(CreditExige, SeulLAppuiSignePart) {
  const bool boucleLocale = GetParam();
  demarrerWeb(boucleLocale, 50ms, /*jetonToujours=*/boucleLocale);
  brancherAgent();
  const Credit credit = boucleLocale ? ouvrirSession() : appairer();
  ASSERT_EQ(credit.cle.size(), 32u);
  // Le flux lui-même demande une signature.
  const json vue = attendreEvenement("vue", [](const json& v) { return v["accueilli"] == true; }, {},
                                     fluxSigne(credit));
  EXPECT_EQ(vue["jeton_requis"], true);
  // La page choisit son aide d'après ceci : faux avec --web-jeton sur la boucle locale.
  EXPECT_EQ(vue["reseau"], !boucleLocale);

  struct Cas {
    std::string nom;
    EntetesHttp entetes;
    int statut;
  };
  const std::string corps = R"({"touche":"fuite"})";
  EntetesHttp autreCorps = appuiSigne(credit, R"({"touche":"date"})");
  const std::vector<Cas> cas = {
      {"sans rien", {}, 403},
      {"le jeton en en-tête", {{"X-Tavexo-Jeton", "jeton-ecran"}}, 403},
      {"le cookie seul", {{"Cookie", credit.cookie}}, 403},
      {"signé pour un autre corps", autreCorps, 403},
  };
  for (const Cas& c : cas) {
    auto r = appuyer(corps, c.entetes);
    ASSERT_TRUE(r) << c.nom;
    EXPECT_EQ(r->status, c.statut) << c.nom << " : " << r->body;
  }
  auto r = appuyer(R"({"touche":"date"})", appuiSigne(credit, R"({"touche":"date"})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  // Seul l'appui signé a atteint l'agent : c'est le premier qu'il lit.
  EXPECT_EQ(lire().Touche, "date");
}

INSTANTIATE_TEST_SUITE_P(HorsBoucleOuDemande, CreditExige, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? std::string("BoucleLocaleSurDemande")
                                          : std::string("HorsDeLaBoucleLocale");
                         });

TEST_F(CoteWeb, LaPageEstServieDepuisLeProgramme) {
  demarrerWeb();
  struct Cas {
    std::string chemin;
    std::string type;
    std::string morceau;
  };
  const std::vector<Cas> cas = {
      {"/", "text/html; charset=utf-8", "L'agent du Mac est attendu"},
      {"/ecran.js", "text/javascript; charset=utf-8", "/evenements"},
      {"/ecran.css", "text/css; charset=utf-8", ".touche"},
      // Pris dans tiers/js-sha256, hors du dossier de la page.
      {"/sha256.js", "text/javascript; charset=utf-8", "sha256.hmac = "},
  };
  for (const Cas& c : cas) {
    auto r = client_->Get(c.chemin);
    ASSERT_TRUE(r) << c.chemin;
    EXPECT_EQ(r->status, 200) << c.chemin;
    EXPECT_EQ(r->get_header_value("Content-Type"), c.type) << c.chemin;
    EXPECT_NE(r->body.find(c.morceau), std::string::npos) << c.chemin;
  }
  // La bibliothèque de tiers/js-sha256 telle que publiée, octet pour octet (c'est ce
  // fichier que tests/page essaie), et mise en cache comme le reste de la page.
  std::ifstream f(std::string(TAVEXO_SOURCE) + "/tiers/js-sha256/sha256.js", std::ios::binary);
  const std::string publie((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto js = client_->Get("/sha256.js");
  const auto script = client_->Get("/ecran.js");
  ASSERT_TRUE(js && script);
  EXPECT_FALSE(publie.empty());
  EXPECT_TRUE(js->body == publie) << "/sha256.js diffère de tiers/js-sha256/sha256.js";
  EXPECT_EQ(js->get_header_value("Cache-Control"), script->get_header_value("Cache-Control"));
  auto absent = client_->Get("/icone/inconnue");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, 404);
}

// Posée sur l'écran d'accueil d'une tablette, la page a besoin de son manifeste et de
// ses icônes, que le navigateur charge sans cookie : servis sans jeton, même au-delà de
// la boucle locale, chacun du type que le manifeste annonce.
TEST_F(CoteWeb, ManifesteEtSesIconesServisSansJeton) {
  demarrerWeb(/*boucleLocale=*/false);
  const auto page = client_->Get("/");
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find(R"(<link rel="manifest" href="/manifeste.webmanifest">)"),
            std::string::npos);

  const auto r = client_->Get("/manifeste.webmanifest");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/manifest+json");
  const json manifeste = json::parse(r->body, nullptr, /*allow_exceptions=*/false);
  ASSERT_TRUE(manifeste.is_object()) << r->body;
  EXPECT_EQ(manifeste.value("start_url", ""), "/");
  EXPECT_EQ(manifeste.value("display", ""), "fullscreen");
  ASSERT_TRUE(manifeste["icons"].is_array());
  std::vector<std::string> tailles;
  for (const json& icone : manifeste["icons"]) {
    const std::string src = icone.value("src", "");
    SCOPED_TRACE(src);
    const auto i = client_->Get(src);
    ASSERT_TRUE(i);
    EXPECT_EQ(i->status, 200);
    EXPECT_EQ(i->get_header_value("Content-Type"), icone.value("type", ""));
    EXPECT_FALSE(i->body.empty());
    tailles.push_back(icone.value("sizes", ""));
  }
  // Android veut 192 et 512 pixels en PNG ; l'iPad prend l'icône de la page.
  for (const char* t : {"192x192", "512x512"}) {
    EXPECT_NE(std::find(tailles.begin(), tailles.end(), t), tailles.end()) << t;
  }
  EXPECT_NE(page->body.find(R"(<link rel="apple-touch-icon" href="/icone-appli-192.png">)"),
            std::string::npos);
  // Un nom de fichier qui n'est pas de la page reste inconnu, jeton ou pas.
  const auto absent = client_->Get("/config.json");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->status, 403);
}

TEST_F(CoteWeb, LArretNAttendPasLesFluxOuverts) {
  // Un battement d'une heure : seul le réveil de l'arrêt peut libérer le flux.
  demarrerWeb(true, std::chrono::hours(1));
  Signal vueRecue;
  std::thread page([this, &vueRecue] {
    ClientHttp c("127.0.0.1", web_->port());
    c.attente(std::chrono::hours(1));
    c.Get("/evenements", [&](const char*, std::size_t) {
      vueRecue.declencher();
      return true;
    });
  });
  ASSERT_TRUE(vueRecue.attendre(kPatience));
  const auto debut = Horloge::now();
  web_.reset();
  page.join();
  EXPECT_LT(Horloge::now() - debut, 10s);
}

// Un site qui mettrait la page dans un cadre invisible changerait les clics de ses
// visiteurs en appuis : aucune réponse ne se laisse encadrer, succès ou refus.
TEST_F(CoteWeb, AucuneReponseNeSeLaisseEncadrer) {
  demarrerWeb();
  brancherAgent();
  envoyerListe();
  struct Cas {
    std::string nom;
    std::function<ResultatHttp()> requete;
    int statut;
  };
  const std::vector<Cas> cas = {
      {"page", [&] { return client_->Get("/"); }, 200},
      {"script", [&] { return client_->Get("/ecran.js"); }, 200},
      {"style", [&] { return client_->Get("/ecran.css"); }, 200},
      {"icône de l'onglet", [&] { return client_->Get("/favicon.svg"); }, 200},
      {"icône", [&] { return client_->Get("/icone/notes"); }, 200},
      {"icône absente", [&] { return client_->Get("/icone/inconnue"); }, 404},
      {"route inconnue", [&] { return client_->Get("/nulle-part"); }, 404},
      {"appui", [&] { return appuyer(R"({"touche":"date"})"); }, 200},
      {"appui refusé", [&] { return appuyer("touche=date", {}, "text/plain"); }, 415},
      {"hôte refusé",
       [&] {
         return client_->Get("/", {{"Host", "ailleurs.example"}});
       },
       403},
      {"jeton", [&] { return client_->Post("/jeton", "{}", "application/json"); }, 204},
      {"défi", [&] { return client_->Get("/defi"); }, 200},
  };
  const auto verifier = [](const std::string& nom, const EntetesHttp& h) {
    const auto valeur = [&](const std::string& cle) {
      const auto e = h.find(cle);
      return e == h.end() ? std::string() : e->second;
    };
    EXPECT_EQ(valeur("X-Frame-Options"), "DENY") << nom;
    const std::string politique = valeur("Content-Security-Policy");
    for (const char* morceau : {"frame-ancestors 'none'", "default-src 'none'", "script-src 'self'",
                                "style-src 'self'", "connect-src 'self'", "img-src 'self'"}) {
      EXPECT_NE(politique.find(morceau), std::string::npos) << nom << " : " << politique;
    }
    EXPECT_EQ(politique.find("unsafe"), std::string::npos) << nom << " : " << politique;
    EXPECT_EQ(h.count("Content-Security-Policy"), 1u) << nom;
  };
  for (const Cas& c : cas) {
    auto r = c.requete();
    ASSERT_TRUE(r) << c.nom;
    EXPECT_EQ(r->status, c.statut) << c.nom << " : " << r->body;
    verifier(c.nom, r->headers);
  }
  EntetesHttp entetes;
  EXPECT_EQ(statutFlux({}, nullptr, &entetes), 200);
  verifier("flux", entetes);

  // La politique tient parce que la page n'a ni script, ni style, ni gestionnaire en
  // ligne : tout est dans ecran.js et ecran.css.
  const RessourceWeb* page = ressourceWeb("/index.html");
  ASSERT_NE(page, nullptr);
  const std::string html(page->contenu);
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(<script(?![^>]*\bsrc=))")));
  EXPECT_FALSE(std::regex_search(html, std::regex(R"(<style|\sstyle=|\son[a-z]+=)")));
}

// Au-delà de la boucle locale, le flux et les icônes portent le nom de la machine, les
// libellés, les erreurs et les dernières lignes des commandes : rien sans une demande
// signée d'un appareil appairé (le cookie de l'appareil suffit aux seules icônes, qu'une
// <img> ne signe pas), hors les fichiers de la page. Le jeton des agents, qui passe en
// clair dans leur « bonjour », n'y ouvre rien.
TEST_F(CoteWeb, HorsDeLaBoucleSeuleUneDemandeSigneeOuvre) {
  demarrerWeb(/*boucleLocale=*/false);
  brancherAgent();
  envoyerListe();
  const Credit credit = appairer();
  EXPECT_NE(credit.cookie.find("tavexo-appareil-"), std::string::npos) << credit.cookie;

  // Le jeton ne s'entre que sur la machine même.
  auto jeton = client_->Post("/jeton", json{{"jeton", "jeton-ecran"}}.dump(), "application/json");
  ASSERT_TRUE(jeton);
  EXPECT_EQ(jeton->status, 403);
  EXPECT_NE(jeton->body.find("appairez cette tablette"), std::string::npos) << jeton->body;

  const std::string nomCookie = credit.cookie.substr(0, credit.cookie.find('='));
  struct Cas {
    std::string nom;
    EntetesHttp entetes;
    bool icone;  // l'icône s'ouvre ; le flux et l'appui, jamais
  };
  const std::vector<Cas> cas = {
      {"rien", {}, false},
      {"le jeton en en-tête", {{"X-Tavexo-Jeton", "jeton-ecran"}}, false},
      {"le cookie d'appareil", {{"Cookie", "autre=1; " + credit.cookie}}, true},
      {"un cookie faux", {{"Cookie", nomCookie + "=0123456789abcdef0123456789abcdef"}}, false},
      {"le jeton en cookie", {{"Cookie", nomCookie + "=jeton-ecran"}}, false},
      {"l'identifiant seul", {{"X-Tavexo-Appareil", credit.appareil}}, false},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    EXPECT_EQ(statutFlux(c.entetes), 403);
    auto icone = client_->Get("/icone/notes", c.entetes);
    ASSERT_TRUE(icone);
    EXPECT_EQ(icone->status, c.icone ? 200 : 403);
    auto appui = appuyer(R"({"touche":"fuite"})", c.entetes);
    ASSERT_TRUE(appui);
    EXPECT_EQ(appui->status, 403) << appui->body;
    // La page elle-même, toujours : c'est elle qui demande l'appairage.
    for (const char* chemin : {"/", "/ecran.js", "/ecran.css"}) {
      auto page = client_->Get(chemin, c.entetes);
      ASSERT_TRUE(page);
      EXPECT_EQ(page->status, 200) << chemin;
    }
  }
  EntetesHttp reponse;
  EXPECT_EQ(statutFlux({}, nullptr, &reponse, fluxSigne(credit)), 200);
  // Le cookie se renouvelle à chaque flux : une tablette qui sert ne le perd jamais.
  EXPECT_NE(reponse.find("Set-Cookie") != reponse.end() ? reponse.find("Set-Cookie")->second.find("Max-Age=31536000")
                                                       : std::string::npos,
            std::string::npos);
  auto appui = appuyer(R"({"touche":"date"})", appuiSigne(credit, R"({"touche":"date"})"));
  ASSERT_TRUE(appui);
  EXPECT_EQ(appui->status, 200) << appui->body;
  // Aucun appui refusé n'a atteint l'agent.
  EXPECT_EQ(lire().Touche, "date");
}

// La page ouverte au réseau sert aussi le panneau de la machine même (127.0.0.1) : lui
// n'a rien à taper ni à appairer, sans --web-jeton.
TEST_F(CoteWeb, LePanneauDeLaMachineMemeNeDemandeRienQuandLaPageEstOuverteAuReseau) {
  ajuster_ = [](ServeurWeb::Reglages& r) { r.pairLocal = nullptr; };  // l'adresse le dit
  demarrerWeb(/*boucleLocale=*/false);
  brancherAgent();
  envoyerListe();
  EXPECT_EQ(statutFlux(), 200);
  auto appui = appuyer(R"({"touche":"date"})");
  ASSERT_TRUE(appui);
  EXPECT_EQ(appui->status, 200) << appui->body;
  EXPECT_EQ(lire().Touche, "date");
}

// Sur la boucle locale, le flux et les icônes restent ouverts sans --web-jeton ; avec
// lui, ils exigent la session du jeton comme les appuis : les autres comptes d'un Mac
// partagé atteignent 127.0.0.1, et le flux porte les libellés et les sorties des
// commandes.
TEST_F(CoteWeb, SurLaBoucleWebJetonFermeAussiLeFluxEtLesIcones) {
  struct Cas {
    const char* nom;
    bool jetonToujours;
    bool session;
    EntetesHttp entetes;
    int statut;
  };
  const std::vector<Cas> cas = {
      {"sans --web-jeton", false, false, {}, 200},
      {"--web-jeton, rien", true, false, {}, 403},
      {"--web-jeton, le jeton en en-tête", true, false, {{"X-Tavexo-Jeton", "jeton-ecran"}}, 403},
      {"--web-jeton, la session du jeton", true, true, {}, 200},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    demarrerWeb(true, 50ms, c.jetonToujours);
    if (!agent_) {
      brancherAgent();
      envoyerListe();
    }
    EntetesHttp entetes = c.entetes;
    std::string chemin = "/evenements";
    if (c.session) {
      const Credit s = ouvrirSession();
      chemin = fluxSigne(s);
      entetes.emplace("Cookie", s.cookie);
    }
    EXPECT_EQ(statutFlux(c.session ? EntetesHttp{} : entetes, nullptr, nullptr, chemin), c.statut);
    auto icone = client_->Get("/icone/notes", entetes);
    ASSERT_TRUE(icone);
    EXPECT_EQ(icone->status, c.statut);
    web_.reset();
  }
}

// Les essais de jeton faux sont bornés par adresse : au-delà de cinq par minute, 429
// (même pour le bon jeton, pour que deviner ne paie pas), Retry-After et un message ;
// une ligne au journal par minute et par adresse, qui la nomme.
TEST_F(CoteWeb, LesEssaisDeJetonSontBornesParAdresse) {
  demarrerWeb(true, 50ms, /*jetonToujours=*/true);
  const auto verifier = [this](const std::string& jeton) {
    auto r = client_->Post("/jeton", json{{"jeton", jeton}}.dump(), "application/json");
    EXPECT_TRUE(r);
    return r ? *r : ReponseHttp{};
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(verifier("essai-" + std::to_string(i)).status, 403) << i;
  const ReponseHttp bloque = verifier("jeton-ecran");
  EXPECT_EQ(bloque.status, 429);
  EXPECT_NE(bloque.body.find("trop d'essais de jeton faux"), std::string::npos) << bloque.body;
  const int attente = std::atoi(bloque.get_header_value("Retry-After").c_str());
  EXPECT_GE(attente, 1);
  EXPECT_LE(attente, 60);
  const auto refus = [this] {
    int n = 0;
    for (const std::string& l : lignesJournal()) {
      n += l.find("jeton refusé depuis 127.0.0.1") != std::string::npos;
    }
    return n;
  };
  EXPECT_EQ(refus(), 1);

  // Une minute plus tard : le bon jeton passe, et un faux est dit de nouveau.
  decalage_ = 61;
  EXPECT_EQ(verifier("jeton-ecran").status, 200);
  EXPECT_EQ(verifier("encore-faux").status, 403);
  EXPECT_EQ(refus(), 2);
}

// Hors de la boucle locale, Host doit nommer l'adresse d'écoute ou un nom donné
// (--web-nom) : le flux d'une page d'un autre site, dont le nom pointerait ici, est
// refusé avant même le jeton.
TEST_F(CoteWeb, HorsDeLaBoucleHostVerifie) {
  noms_ = {"ecran.local"};
  demarrerWeb(/*boucleLocale=*/false);
  const Credit credit = appairer();
  const std::string port = std::to_string(web_->port());
  struct Cas {
    std::string host;
    int statutPage;
    int statutFlux;
  };
  const std::vector<Cas> cas = {
      {"127.0.0.1:" + port, 200, 200},
      {"ecran.local:" + port, 200, 200},
      {"ailleurs.example:" + port, 403, 403},
      {"127.0.0.2:" + port, 403, 403},
  };
  for (const Cas& c : cas) {
    EntetesHttp entetes = {{"Host", c.host}};
    auto page = client_->Get("/", entetes);
    ASSERT_TRUE(page) << c.host;
    EXPECT_EQ(page->status, c.statutPage) << c.host;
    std::string corps;
    EXPECT_EQ(statutFlux(entetes, &corps, nullptr, fluxSigne(credit)), c.statutFlux) << c.host;
    if (c.statutFlux == 403) {
      EXPECT_NE(corps.find("hôte refusé"), std::string::npos) << corps;
    }
  }
}

// Chaque flux tient un fil du serveur. Flux au plafond, plus les connexions au repos
// d'un navigateur ou d'un client lent : un flux de plus est refusé en le disant, et un
// appui passe encore, tout de suite.
TEST_F(CoteWeb, FluxAuPlafondUnAppuiPasseEncore) {
  demarrerWeb();
  brancherAgent();
  envoyerListe();

  // Les pages : des connexions brutes, dans ce fil (un client HTTP par fil ferait
  // travailler sa bibliothèque, non instrumentée, en parallèle). Chacune lit son flux
  // jusqu'à la première vue.
  Signal jamais;
  const std::string adresse = "127.0.0.1:" + std::to_string(web_->port());
  std::vector<std::shared_ptr<Connexion>> pages;
  for (int i = 0; i < ServeurWeb::kFluxMax; ++i) {
    auto c = Connexion::composer(adresse, 5s, jamais);
    ASSERT_FALSE(c.erreur) << c.erreur.message();
    pages.push_back(c.valeur);
    ASSERT_FALSE(c.valeur->ecrire("GET /evenements HTTP/1.1\r\nHost: " + adresse + "\r\n\r\n"));
    c.valeur->echeanceLecture(Horloge::now() + kPatience);
    std::string lu;
    while (lu.find("event: vue") == std::string::npos) {
      char tampon[4096];
      auto n = c.valeur->lire(tampon, sizeof tampon);
      ASSERT_FALSE(n.erreur) << "flux " << i << " : " << n.erreur.message() << " après " << lu;
      lu.append(tampon, n.valeur);
    }
    ASSERT_EQ(lu.rfind("HTTP/1.1 200", 0), 0u) << lu;
  }
  // Huit connexions qui n'envoient rien (un navigateur en garde autant au repos).
  std::vector<std::shared_ptr<Connexion>> muettes;
  for (int i = 0; i < 8; ++i) {
    auto c = Connexion::composer(adresse, 5s, jamais);
    ASSERT_FALSE(c.erreur) << c.erreur.message();
    muettes.push_back(c.valeur);
  }

  // Sans fil libre, le refus comme l'appui attendraient qu'une connexion muette lâche
  // le sien (5 s).
  const auto debut = Horloge::now();
  std::string corps;
  EntetesHttp entetes;
  EXPECT_EQ(statutFlux({}, &corps, &entetes), 503);
  EXPECT_NE(corps.find("trop de pages ouvertes sur cet écran"), std::string::npos) << corps;
  EXPECT_EQ(entetes.count("Retry-After"), 1u);
  EXPECT_LT(Horloge::now() - debut, 3s) << "refus du flux";

  const auto avantAppui = Horloge::now();
  auto r = appuyer(R"({"touche":"date"})");
  EXPECT_LT(Horloge::now() - avantAppui, 3s) << "appui";
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(lire().Touche, "date");

  for (auto& m : muettes) m->fermer();
  for (auto& p : pages) p->fermer();
}

// Des connexions qui envoient leurs en-têtes un octet à la fois n'occupent pas le
// serveur : la page répond sans attendre qu'elles partent, et chacune est fermée quand
// le temps d'une requête entière est passé (ici 2 s), même si elle envoie encore.
TEST_F(CoteWeb, DesEnTetesAuCompteGouttesNeFermentPasLaPage) {
  static constexpr std::chrono::milliseconds kRequeteMax = 2s;
  ajuster_ = [](ServeurWeb::Reglages& r) { r.requeteMax = kRequeteMax; };
  demarrerWeb();
  Signal jamais;
  const std::string adresse = "127.0.0.1:" + std::to_string(web_->port());
  // Plus que les places d'une adresse : un serveur qui prendrait une connexion à son
  // premier octet et la garderait jusqu'à sa requête entière n'aurait plus de place.
  constexpr int kLentes = 24;
  std::vector<std::shared_ptr<Connexion>> lentes;
  for (int i = 0; i < kLentes; ++i) {
    auto c = Connexion::composer(adresse, 5s, jamais);
    ASSERT_FALSE(c.erreur) << c.erreur.message();
    ASSERT_FALSE(c.valeur->ecrire("GET / HTTP/1.1\r\nX-Lent: "));
    lentes.push_back(c.valeur);
  }
  // Un octet toutes les 100 ms sur chacune, tant que l'essai dure (borné par `fini`).
  Signal fini;
  std::thread goutte([&] {
    while (!fini.attendre(100ms)) {
      for (auto& c : lentes) (void)c->ecrire("a");
    }
  });

  // Un serveur qui ferait attendre la page derrière les lentes ne la servirait qu'une
  // fois la première fermée à sa borne, fermeture dite au journal : la trouver déjà
  // dite quand la page arrive, c'est que la page a attendu.
  ClientHttp page("127.0.0.1", web_->port());
  page.attente(kRequeteMax + 10s);
  const auto debut = Horloge::now();
  auto r = page.Get("/");
  const auto duree = std::chrono::duration_cast<std::chrono::milliseconds>(Horloge::now() - debut);
  const auto fermeesParLaBorne = [&] {
    std::size_t n = 0;
    for (const std::string& l : lignesJournal()) {
      n += l.find("requête pas arrivée en entier en " + std::to_string(kRequeteMax.count()) +
                  " ms") != std::string::npos;
    }
    return n;
  };
  EXPECT_TRUE(r) << "page injoignable sous " << kLentes << " connexions lentes";
  if (r) {
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_EQ(fermeesParLaBorne(), 0u) << "la page a attendu qu'une connexion lente soit fermée : "
                                     << "servie en " << duree.count() << " ms";

  // Chaque connexion lente est fermée par le serveur, bien avant la patience.
  const auto limite = Horloge::now() + 10s;
  for (auto& c : lentes) {
    c->echeanceLecture(limite);
    char tampon[512];
    auto n = c->lire(tampon, sizeof tampon);
    while (!n.erreur && n.valeur > 0) n = c->lire(tampon, sizeof tampon);
    EXPECT_FALSE(n.erreur.est(ErrDelaiDepasse())) << "connexion lente jamais fermée";
  }
  EXPECT_GT(fermeesParLaBorne(), 0u) << "la connexion trop lente n'est pas dite";
  fini.declencher();
  goutte.join();
  for (auto& c : lentes) c->fermer();
}

// Un corps de plus de 4 Kio est refusé (413) dès qu'il s'annonce, quelle que soit sa
// forme : longueur annoncée, morceaux (chunked), et sans longueur le reste n'est pas lu
// comme un corps. Aucun n'attend le corps entier : l'écran ne le lit pas.
TEST_F(CoteWeb, UnCorpsTropGrandEstRefuseSansEtreLu) {
  demarrerWeb();
  struct Cas {
    const char* nom;
    std::string requete;  // envoyée d'un coup, sans le reste du corps annoncé
    std::string statut;   // début de la réponse attendue
  };
  const std::string debut =
      "POST /appui HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const std::vector<Cas> cas = {
      {"longueur annoncée de 1 Go", debut + "Content-Length: 1000000000\r\n\r\n{",
       "HTTP/1.1 413"},
      {"morceaux de 5000 octets", debut + "Transfer-Encoding: chunked\r\n\r\n1388\r\n" +
                                       std::string(5000, 'a') + "\r\n",
       "HTTP/1.1 413"},
      // Sans longueur ni morceaux, une requête n'a pas de corps : l'appui est lu vide.
      {"sans longueur", debut + "\r\n", "HTTP/1.1 400"},
  };
  Signal jamais;
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    auto cx = Connexion::composer("127.0.0.1:" + std::to_string(web_->port()), 5s, jamais);
    ASSERT_FALSE(cx.erreur) << cx.erreur.message();
    ASSERT_FALSE(cx.valeur->ecrire(c.requete));
    cx.valeur->echeanceLecture(Horloge::now() + kPatience);
    std::string lu;
    char tampon[512];
    while (lu.size() < c.statut.size()) {
      auto n = cx.valeur->lire(tampon, sizeof tampon);
      if (n.erreur || n.valeur == 0) break;
      lu.append(tampon, n.valeur);
    }
    EXPECT_EQ(lu.substr(0, c.statut.size()), c.statut) << lu.substr(0, 200);
    cx.valeur->fermer();
  }
}

// Des connexions muettes en surnombre : les plus anciennes cèdent leur place, et la
// page répond sans attendre qu'aucune expire.
TEST_F(CoteWeb, DesConnexionsMuettesEnSurnombreCedentLaPlace) {
  ajuster_ = [](ServeurWeb::Reglages& r) { r.attentesMax = 8; };
  demarrerWeb();
  Signal jamais;
  const std::string adresse = "127.0.0.1:" + std::to_string(web_->port());
  std::vector<std::shared_ptr<Connexion>> muettes;
  for (int i = 0; i < 40; ++i) {
    auto c = Connexion::composer(adresse, 5s, jamais);
    ASSERT_FALSE(c.erreur) << c.erreur.message();
    muettes.push_back(c.valeur);
  }
  ClientHttp page("127.0.0.1", web_->port());
  page.attente(3s);
  auto r = page.Get("/");
  ASSERT_TRUE(r) << "page injoignable derrière 40 connexions muettes";
  EXPECT_EQ(r->status, 200);
  // La plus ancienne a été fermée par le serveur.
  muettes.front()->echeanceLecture(Horloge::now() + kPatience);
  char octet;
  auto n = muettes.front()->lire(&octet, 1);
  EXPECT_FALSE(n.erreur.est(ErrDelaiDepasse())) << "la plus ancienne muette reste ouverte";
  // Chaque fermeture par une borne se dit (au journal limité du programme).
  bool dite = false;
  for (const std::string& l : lignesJournal()) dite |= l.find("fermée pour faire place") != std::string::npos;
  EXPECT_TRUE(dite) << "la connexion évincée n'est pas dite";
  for (auto& c : muettes) c->fermer();
}

// Une page qui ne lit plus son flux (onglet endormi) le rend au bout d'un temps borné
// sans progrès : huit telles pages n'en gardent pas une neuvième dehors.
TEST_F(CoteWeb, UnFluxQuiNeLitPlusRendSaPlace) {
  ajuster_ = [](ServeurWeb::Reglages& r) { r.sansProgresMax = 300ms; };
  demarrerWeb(true, /*battement=*/10ms);
  brancherAgent();
  envoyerListe();
  std::vector<int> endormies;
  for (int i = 0; i < ServeurWeb::kFluxMax; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    endormies.push_back(fd);
    // Une fenêtre de réception minuscule : le pair qui ne lit pas se voit vite.
    int petite = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &petite, sizeof petite);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(web_->port());
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    const std::string requete = "GET /evenements HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(::send(fd, requete.data(), requete.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(requete.size()));
    // La page lit le début de son flux, puis s'endort. Une à la fois : la bibliothèque
    // HTTP, non instrumentée, n'initialise pas alors ses statiques dans deux fils (faux
    // rapport de TSan).
    timeval patience{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    char debut[16] = {};
    ASSERT_EQ(::recv(fd, debut, 15, MSG_WAITALL), 15);
    ASSERT_EQ(std::string(debut), "HTTP/1.1 200 OK") << "flux " << i;
  }
  // Les huit places prises, puis rendues : une neuvième page entre, en quelques
  // secondes (le temps de remplir la fenêtre, puis 300 ms sans progrès).
  const auto debut = Horloge::now();
  int statut = 0;
  while (Horloge::now() - debut < 8s) {
    statut = statutFlux();
    if (statut == 200) break;
    std::this_thread::sleep_for(100ms);  // une page réessaie d'elle-même, à son rythme
  }
  EXPECT_EQ(statut, 200) << "huit flux qui ne lisent pas gardent la neuvième page dehors";
  std::printf("neuvième page admise après %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(Horloge::now() - debut)
                      .count()));
  for (int fd : endormies) ::close(fd);
}

// Plus de descripteurs (EMFILE) : le serveur le dit une fois, se met en pause au lieu
// de tourner sur accept, puis sert la connexion restée en file dès qu'il en retrouve.
// Sous la bibliothèque préchargée (Linux) : abaisser la limite du processus priverait
// aussi les sanitizers des descripteurs dont ils ont besoin pour vérifier un type.
TEST_F(CoteWeb, SansDescripteursUneLigneEtUnePause) {
  const AcceptPrecharge precharge = acceptPrecharge();
  if (!precharge) {
    GTEST_SKIP() << "accept n'échoue que sous LD_PRELOAD de tavexo_aide_accept (Linux) : "
                    "voir l'essai ecran_web_accept_echoue";
  }
  const auto refuser = precharge.refuser;
  const auto appels = precharge.appels;
  demarrerWeb();
  refuser(EMFILE);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(web_->port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  const auto compter = [this](const std::string& morceau) {
    int n = 0;
    for (const std::string& l : lignesJournal()) n += l.find(morceau) != std::string::npos;
    return n;
  };
  const auto attendre = [&](const std::string& morceau) {
    const auto limite = Horloge::now() + kPatience;
    while (compter(morceau) == 0 && Horloge::now() < limite) std::this_thread::sleep_for(5ms);
    return compter(morceau) > 0;
  };
  ASSERT_TRUE(attendre("nouvelles connexions en pause")) << "rien au journal";
  // Quelques pauses passent (500 ms chacune) : une seule ligne, et une poignée
  // d'essais, pas une boucle serrée.
  const long avant = appels();
  std::this_thread::sleep_for(1500ms);
  const long essais = appels() - avant;
  EXPECT_EQ(compter("accept"), 1);
  EXPECT_LE(essais, 10) << "accept en boucle serrée";
  std::printf("%ld accept en 1,5 s sans descripteurs\n", essais);

  refuser(0);
  const std::string requete = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(::send(client, requete.data(), requete.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(requete.size()));
  timeval patience{30, 0};
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  char reponse[16] = {};
  const ssize_t n = ::recv(client, reponse, sizeof reponse - 1, MSG_WAITALL);
  EXPECT_EQ(std::string(reponse, n > 0 ? static_cast<std::size_t>(n) : 0), "HTTP/1.1 200 OK");
  EXPECT_TRUE(attendre("de nouveau disponibles"));
  ::close(client);
}

// Un accept qui échoue ne ferme pas la page : ECONNABORTED (le pair a abandonné avant
// d'être accepté, ce que macOS rend) ne concerne que cette connexion, que la boucle
// passe sans rien dire ; toute autre erreur (EPROTO) met les acceptations en pause,
// une ligne, puis elles reprennent. Le cas ne tourne que sous la bibliothèque qui fait
// échouer accept, préchargée (Linux).
TEST_F(CoteWeb, UneErreurDAcceptNeFermePasLaPage) {
  using Armer = void (*)(int);
  const auto armer = reinterpret_cast<Armer>(dlsym(RTLD_DEFAULT, "tavexo_accept_echouer_une_fois"));
  if (armer == nullptr) {
    GTEST_SKIP() << "accept n'échoue que sous LD_PRELOAD de tavexo_aide_accept (Linux) : "
                    "voir l'essai ecran_web_accept_echoue";
  }
  struct Cas {
    int numero;
    std::string ligne;  // ce que le journal en dit ; vide : rien
  };
  const std::vector<Cas> cas = {{ECONNABORTED, ""},
                                {EPROTO, "nouvelles connexions en pause, nouvel essai"}};
  for (const Cas& c : cas) {
    SCOPED_TRACE(std::strerror(c.numero));
    demarrerWeb();
    armer(c.numero);
    // Cette connexion-là est perdue ; la réponse n'importe pas.
    client_->Get("/");
    const auto limite = Horloge::now() + kPatience;
    const auto dite = [&] {
      for (const std::string& l : lignesJournal()) {
        if (l.find(c.ligne) != std::string::npos) return true;
      }
      return false;
    };
    if (!c.ligne.empty()) {
      while (!dite() && Horloge::now() < limite) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(dite()) << "rien au journal";
    }
    auto r = client_->Get("/");
    ASSERT_TRUE(r) << "la page ne répond plus après une erreur d'accept : "
                   << r.erreur();
    EXPECT_EQ(r->status, 200);
    web_.reset();
    std::lock_guard<std::mutex> garde(journalMu_);
    journal_.clear();
  }
}

}  // namespace
}  // namespace tavexo
