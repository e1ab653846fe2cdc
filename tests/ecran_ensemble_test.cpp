// L'écran monté en entier dans le processus : port des agents, page et appairage
// démarrés ensemble, un appui de la page qui arrive à l'agent, et un arrêt qui libère
// tout (les ports se rouvrent aussitôt).
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "ecran/appairage/appareils.h"
#include "ecran/ecran.h"
#include "systeme/fichiers.h"
#include "systeme/connexion.h"
#include "systeme/signal.h"
#include "tests/aide_http.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using Horloge = std::chrono::steady_clock;

class Ensemble : public ::testing::Test {
 protected:
  void SetUp() override {
    char modele[] = "/tmp/tavexo-ensemble-XXXXXX";
    ASSERT_NE(::mkdtemp(modele), nullptr);
    home_ = modele;
  }
  void TearDown() override { std::system(("rm -rf '" + home_ + "'").c_str()); }

  Ecran::Reglages reglages() {
    Ecran::Reglages r;
    r.agents.hote = "127.0.0.1";
    r.options.jeton = "jeton-ensemble";
    AdresseWeb web;
    web.hote = "127.0.0.1";
    r.web = web;
    r.home = home_;
    r.dire = [this](const std::string& l) {
      std::lock_guard<std::mutex> garde(mu_);
      lignes_.push_back(l);
    };
    return r;
  }
  bool dit(const std::string& morceau) {
    std::lock_guard<std::mutex> garde(mu_);
    for (const std::string& l : lignes_) {
      if (l.find(morceau) != std::string::npos) return true;
    }
    return false;
  }

  std::string home_;
  std::mutex mu_;  // garde lignes_
  std::vector<std::string> lignes_;
};

TEST_F(Ensemble, DemarreSertPuisSArreteEnRendantSesPorts) {
  std::uint16_t portAgents = 0;
  std::uint16_t portPage = 0;
  {
    Ecran::Demarrage d = Ecran::demarrer(reglages());
    ASSERT_FALSE(d.erreur) << d.erreur.message();
    Ecran& e = *d.ecran;
    portAgents = e.portAgents();
    portPage = e.portPage();
    ASSERT_NE(portAgents, 0);
    ASSERT_NE(portPage, 0);
    EXPECT_TRUE(dit("écran : à l'écoute sur 127.0.0.1:" + std::to_string(portAgents)));
    EXPECT_TRUE(dit("écran : page web sur http://127.0.0.1:" + std::to_string(portPage)));

    // Un agent accueilli, sa liste arrivée : l'appui de la page lui parvient.
    Signal jamais;
    auto c = Connexion::composer("127.0.0.1:" + std::to_string(portAgents), 5s, jamais);
    ASSERT_FALSE(c.erreur) << c.erreur.message();
    Lecteur lecteur = NouveauLecteur(*c.valeur);
    c.valeur->echeanceLecture(Horloge::now() + 30s);
    Message b;
    b.Type = "bonjour";
    b.Protocole = 1;
    b.Machine = "mac-ensemble";
    b.Jeton = "jeton-ensemble";
    ASSERT_FALSE(c.valeur->ecrire(EncoderLigne(b)));
    auto bienvenue = lecteur.Lire();
    ASSERT_FALSE(bienvenue.erreur) << bienvenue.erreur.message();
    EXPECT_EQ(bienvenue.valeur.Type, "bienvenue");
    Message liste;
    liste.Type = "touches";
    liste.Touches = {Touche{"date", "Date", "commande", {}, 60, false}};
    ASSERT_FALSE(c.valeur->ecrire(EncoderLigne(liste)));
    ASSERT_TRUE(e.modele().attendreTouches(Horloge::now() + 30s));

    essai::ClientHttp page("127.0.0.1", portPage);
    page.attente(30s);
    auto r = page.Post("/appui", {}, R"({"touche":"date"})", "application/json");
    ASSERT_TRUE(r) << r.erreur();
    EXPECT_EQ(r->status, 200) << r->body;
    auto appui = lecteur.Lire();
    ASSERT_FALSE(appui.erreur) << appui.erreur.message();
    EXPECT_EQ(appui.valeur.Type, "appui");
    EXPECT_EQ(appui.valeur.Touche, "date");
  }
  // Arrêté : les deux ports sont rendus, un second écran les reprend.
  Ecran::Reglages r = reglages();
  r.agents.port = portAgents;
  r.web->port = portPage;
  Ecran::Demarrage encore = Ecran::demarrer(std::move(r));
  ASSERT_FALSE(encore.erreur) << encore.erreur.message();
  EXPECT_EQ(encore.ecran->portAgents(), portAgents);
  EXPECT_EQ(encore.ecran->portPage(), portPage);
}

// Un écran tué pendant qu'il écrivait ses appareils laisse un temporaire : le suivant
// le retire en démarrant, et le dit ; le fichier lui-même reste.
TEST_F(Ensemble, LesRestesDUneEcritureTueeSontRetiresAuDemarrage) {
  const std::string dossier = home_ + "/Library/Application Support/tavexo";
  ASSERT_EQ(std::system(("mkdir -p '" + dossier + "'").c_str()), 0);
  const std::string appareils = cheminAppareils(home_);
  const std::string reste =
      dossier + "/" + std::string(kPrefixeEcriture) + "ecran-appareils.Ab12Cd";
  ASSERT_FALSE(remplacerFichier(appareils, ""));
  ASSERT_FALSE(ecrireFichier(reste, "à moitié", 0600));
  Ecran::Demarrage d = Ecran::demarrer(reglages());
  ASSERT_FALSE(d.erreur) << d.erreur.message();
  EXPECT_NE(::access(reste.c_str(), F_OK), 0) << "temporaire laissé";
  EXPECT_EQ(::access(appareils.c_str(), F_OK), 0);
  EXPECT_TRUE(dit("1 temporaire(s) d'une écriture interrompue retiré(s)"));
}

// Un port déjà pris, celui des agents ou celui de la page : l'écran ne démarre pas,
// dit lequel et propose la cause probable.
TEST_F(Ensemble, UnPortPrisEmpecheLeDemarrageEtLeDit) {
  Ecran::Demarrage premier = Ecran::demarrer(reglages());
  ASSERT_FALSE(premier.erreur) << premier.erreur.message();
  for (const bool page : {false, true}) {
    SCOPED_TRACE(page ? "page" : "agents");
    Ecran::Reglages r = reglages();
    if (page) {
      r.web->port = premier.ecran->portPage();
    } else {
      r.agents.port = premier.ecran->portAgents();
    }
    Ecran::Demarrage second = Ecran::demarrer(std::move(r));
    ASSERT_TRUE(second.erreur);
    EXPECT_EQ(second.statut, 1);
    const std::string message = second.erreur.message();
    EXPECT_NE(message.find(page ? "page web" : "port des agents"), std::string::npos) << message;
    EXPECT_NE(message.find("un autre tavexo-ecran tourne-t-il déjà ?"), std::string::npos)
        << message;
  }
}

}  // namespace
}  // namespace tavexo
