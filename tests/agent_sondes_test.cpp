// Les sondes dans l'agent : ce qui part sur le fil, quand, et les bornes des fils qui les
// passent.
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "agent/sonde_unix.h"
#include "agent/sondes.h"
#include "tests/agent_outils.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using namespace essai;

// Les lignes telles que l'agent les écrit, lues directement sur la connexion : les champs
// des sondes y sont, quel que soit le décodeur de l'écran.
class LignesBrutes {
 public:
  explicit LignesBrutes(Connexion& c) : c_(c) {}

  std::string suivante() {
    for (;;) {
      const std::size_t fin = tampon_.find('\n');
      if (fin != std::string::npos) {
        std::string ligne = tampon_.substr(0, fin + 1);
        tampon_.erase(0, fin + 1);
        return ligne;
      }
      char octets[4096];
      c_.echeanceLecture(Horloge::now() + kPatience);
      Resultat<std::size_t> n = c_.lire(octets, sizeof octets);
      if (n.erreur || n.valeur == 0) {
        ADD_FAILURE() << "plus de ligne : " << n.erreur.message();
        return {};
      }
      tampon_.append(octets, n.valeur);
    }
  }
  // La prochaine ligne qui contient `morceau`, les autres sautées.
  std::string jusqua(const std::string& morceau) {
    for (;;) {
      std::string l = suivante();
      if (l.empty() || l.find(morceau) != std::string::npos) return l;
    }
  }

 private:
  Connexion& c_;
  std::string tampon_;
};

ToucheConfig avecSonde(ToucheConfig t, std::vector<std::string> sonde, std::int64_t toutes) {
  t.Sonde = std::move(sonde);
  t.Toutes = toutes;
  return t;
}

// Un agent qui tourne, accueilli par l'écran factice, liste et états déjà lus (bruts).
struct EnSession {
  JournalObserve j;
  EcranFactice ecran;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<Marche> marche;
  std::unique_ptr<CoteEcran> cote;
  std::unique_ptr<LignesBrutes> lignes;

  EnSession(std::vector<ToucheConfig> touches, const std::function<void(Agent&)>& preparer,
            const std::string& chemin = "/chemin/absent") {
    const std::size_t n = touches.size();
    agent = agentDeTest(j.journal(), ecran.adresse(), std::move(touches), chemin);
    preparer(*agent);
    marche = std::make_unique<Marche>(*agent);
    cote = ecran.accepter();
    cote->accueillir();
    lignes = std::make_unique<LignesBrutes>(cote->connexion());
    EXPECT_NE(lignes->suivante().find("\"type\":\"touches\""), std::string::npos);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_NE(lignes->suivante().find("\"type\":\"etat\""), std::string::npos);
    }
  }
  ~EnSession() { marche.reset(); }
};

// Des résultats de sonde donnés un à un par l'essai ; le dernier se répète.
class SondeScriptee {
 public:
  explicit SondeScriptee(std::vector<Sondage> suite) : suite_(suite.begin(), suite.end()) {}
  Sondage operator()() {
    std::lock_guard<std::mutex> garde(mu_);
    ++appels_;
    cv_.notify_all();
    Sondage s = suite_.front();
    if (suite_.size() > 1) suite_.pop_front();
    return s;
  }
  int appels() {
    std::lock_guard<std::mutex> garde(mu_);
    return appels_;
  }
  bool attendreAppels(int n) {
    std::unique_lock<std::mutex> verrou(mu_);
    return cv_.wait_for(verrou, kPatience, [&] { return appels_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Sondage> suite_;
  int appels_ = 0;
};

// Chaque fin d'une vraie sonde, jusqu'aux champs de son état sur le fil.
TEST(SondesSurLeFil, ChaqueFinDonneSesChamps) {
  struct Cas {
    std::string nom;
    std::vector<std::string> sonde;
    std::string attendu;  // la fin de la ligne d'état, après « en_cours »
    std::string journal;  // la ligne du journal, pour les fins sans rien à montrer
  };
  const std::vector<Cas> cas = {
      {"code 0", {"sh", "-c", "echo '45 %'"}, ",\"valeur\":\"45 %\",\"actif\":true}\n", ""},
      {"code 1", {"sh", "-c", "echo muet; exit 1"}, ",\"valeur\":\"muet\",\"actif\":false}\n", ""},
      {"code 2", {"sh", "-c", "echo '?'; exit 2"}, ",\"valeur\":\"?\"}\n", ""},
      {"code 2 muet", {"sh", "-c", "exit 2"}, "}\n", ": code 2"},
      {"signal", {"sh", "-c", "echo x; kill -KILL $$"}, "}\n", ": signal 9"},
      {"limite", {"sh", "-c", "echo x; sleep 30"}, "}\n", ": délai dépassé (2.5s)"},
      {"introuvable", {"tavexo-sonde-absente"}, "}\n", "introuvable"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    EnSession s({avecSonde(toucheCommande("son", {"true"}), c.sonde, 5)},
                [](Agent& a) { a.sonder = executerSonde; });
    const std::string debut = "{\"type\":\"etat\",\"id\":\"son\",\"en_cours\":false";
    if (c.journal.empty()) {
      EXPECT_EQ(s.lignes->suivante(), debut + c.attendu);
    } else {
      EXPECT_NE(s.j.attendre("sonde de \"son\" : ").front().find(c.journal), std::string::npos);
      Garde garde(s.agent->mu);
      EXPECT_EQ(EncoderLigne(s.agent->etat(s.agent->config.touche("son"))), debut + c.attendu);
    }
  }
}

// Un résultat part quand ce que la touche montre change, et dans chaque lot complet ; il
// survit à une nouvelle session, et se perd avec la sonde retirée de la configuration.
TEST(SondesSurLeFil, EtatSeulementAuChangementEtDansChaqueLot) {
  DossierTemporaire d;
  auto sonde = std::make_shared<SondeScriptee>(
      std::vector<Sondage>{{"45 %", true, ""}, {"45 %", true, ""}, {"50 %", true, ""}});
  EnSession s(
      {avecSonde(toucheApplication("wifi", "com.apple.wifi"), {"x"}, 3600)},
      [&](Agent& a) {
        a.sonder = [sonde](const std::vector<std::string>&, std::chrono::nanoseconds) {
          return (*sonde)();
        };
      },
      d / "config.json");
  const std::string debut = "{\"type\":\"etat\",\"id\":\"wifi\",\"ouverte\":false";
  EXPECT_EQ(s.lignes->suivante(), debut + ",\"valeur\":\"45 %\",\"actif\":true}\n");
  // Le deuxième passage ne change rien : la ligne suivante est celle du troisième.
  s.agent->sondes->apresCommande("wifi");
  ASSERT_TRUE(sonde->attendreAppels(2));
  s.agent->sondes->apresCommande("wifi");
  EXPECT_EQ(s.lignes->suivante(), debut + ",\"valeur\":\"50 %\",\"actif\":true}\n");
  EXPECT_EQ(sonde->appels(), 3);

  s.agent->envoyerEtats();
  EXPECT_EQ(s.lignes->suivante(), debut + ",\"valeur\":\"50 %\",\"actif\":true}\n");

  // Une nouvelle session : le lot qui suit l'accueil porte déjà le dernier résultat.
  s.cote->connexion().fermer();
  auto deuxieme = s.ecran.accepter();
  deuxieme->accueillir();
  LignesBrutes lignes(deuxieme->connexion());
  EXPECT_NE(lignes.suivante().find("\"type\":\"touches\""), std::string::npos);
  EXPECT_EQ(lignes.suivante(), debut + ",\"valeur\":\"50 %\",\"actif\":true}\n");

  // La configuration relue sans la sonde : le lot qui suit ne la montre plus.
  const std::string config = "{\"ecran\":\"" + s.ecran.adresse() +
                             "\",\"machine\":\"mac-test\",\"jeton\":\"jeton-test\",\"touches\":["
                             "{\"id\":\"wifi\",\"libelle\":\"wifi\",\"application\":"
                             "\"com.apple.wifi\"}]}";
  ASSERT_EQ(::chmod(d.ecrire("config.json", config).c_str(), 0600), 0);
  ASSERT_TRUE(s.agent->relireConfig());
  EXPECT_EQ(lignes.jusqua("\"type\":\"etat\""), debut + "}\n");
}

// La commande d'une touche finie, sa sonde repasse aussitôt : la touche qui bascule
// montre son nouvel état sans attendre la période (ici une heure).
TEST(SondesSurLeFil, RepasseApresLaCommandeDeLaTouche) {
  std::atomic<bool> allume{false};
  std::atomic<int> passages{0};
  EnSession s({avecSonde(toucheCommande("son", {"basculer"}), {"etat-du-son"}, 3600)},
              [&](Agent& a) {
                a.executer = [&](const std::vector<std::string>&, std::chrono::seconds) {
                  allume = !allume;
                  return Execution{"fait", "code 0"};
                };
                a.sonder = [&](const std::vector<std::string>&, std::chrono::nanoseconds) {
                  ++passages;
                  return Sondage{"", allume.load(), ""};
                };
              });
  EXPECT_EQ(s.lignes->suivante(),
            "{\"type\":\"etat\",\"id\":\"son\",\"en_cours\":false,\"actif\":false}\n");
  Message appui;
  appui.Type = "appui";
  appui.Numero = 1;
  appui.Touche = "son";
  s.cote->ecrire(appui);
  EXPECT_EQ(s.lignes->jusqua("\"actif\":true"),
            "{\"type\":\"etat\",\"id\":\"son\",\"en_cours\":false,\"dernier\":{\"issue\":\"fait\","
            "\"detail\":\"code 0\"},\"actif\":true}\n");
  EXPECT_EQ(passages.load(), 2);
}

// Rien ne passe tant que l'écran n'a pas accueilli l'agent, ni après la fin de la
// session. Une sonde lancée trop tôt partirait aussitôt (elle est due dès le départ) :
// l'écran lui en laisse le temps avant d'accueillir.
TEST(SondesSurLeFil, RienHorsDUneSessionAccueillie) {
  JournalObserve j;
  EcranFactice ecran;
  std::atomic<bool> accueilli{false};
  std::atomic<int> horsSession{0};
  auto sonde = std::make_shared<SondeScriptee>(std::vector<Sondage>{{"1", true, ""}});
  auto agent = agentDeTest(j.journal(), ecran.adresse(),
                           {avecSonde(toucheCommande("a", {"true"}), {"x"}, 3600)});
  agent->sonder = [&, sonde](const std::vector<std::string>&, std::chrono::nanoseconds) {
    if (!accueilli) ++horsSession;
    return (*sonde)();
  };
  {
    Marche marche(*agent);
    auto premiere = ecran.accepter();
    EXPECT_EQ(premiere->lire().Type, "bonjour");
    std::this_thread::sleep_for(300ms);  // l'occasion d'une faute, rien à attendre
    accueilli = true;
    premiere->ecrireType("bienvenue");
    ASSERT_TRUE(sonde->attendreAppels(1));

    // Fin de session : la suivante se présente, et rien ne passe avant son accueil,
    // même une commande finie.
    accueilli = false;
    premiere->connexion().fermer();
    auto deuxieme = ecran.accepter();
    EXPECT_EQ(deuxieme->lire().Type, "bonjour");
    agent->sondes->apresCommande("a");
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(horsSession.load(), 0);
  EXPECT_EQ(sonde->appels(), 1);
}

// --- Les fils des sondes --------------------------------------------------------------

std::vector<ToucheConfig> sondees(int n) {
  std::vector<ToucheConfig> v;
  for (int i = 0; i < n; ++i) {
    v.push_back(avecSonde(toucheCommande("t" + std::to_string(i), {"true"}), {"x"}, 3600));
  }
  return v;
}

// Vingt touches à sonde : deux passages au plus à la fois, toutes passent, chacune une
// fois. Chaque passage attend que l'essai le laisse finir, un à la fois : à chaque pas,
// les deux places doivent être reprises.
TEST(FilsDesSondes, DeuxAuPlusAvecVingtTouches) {
  JournalObserve j;
  std::mutex mu;
  std::condition_variable cv;
  int enCours = 0, auPlus = 0, permis = 0, finis = 0;
  std::set<std::string> passees;
  BornesSondes bornes;
  bornes.fenetre = 1ms;  // la fenêtre des départs ne retarde pas l'essai
  Sondes sondes(
      j.journal(),
      [&](const std::vector<std::string>& args, std::chrono::nanoseconds) {
        std::unique_lock<std::mutex> verrou(mu);
        auPlus = std::max(auPlus, ++enCours);
        cv.notify_all();
        cv.wait_for(verrou, kPatience, [&] { return permis > 0; });
        --permis;
        --enCours;
        passees.insert(args.front());
        ++finis;
        cv.notify_all();
        return Sondage{"v", true, ""};
      },
      [](const std::string&) {}, bornes);
  std::vector<ToucheConfig> touches = sondees(20);
  for (ToucheConfig& t : touches) t.Sonde = {t.ID};
  sondes.accueillir(touches);
  for (int i = 0; i < 20; ++i) {
    std::unique_lock<std::mutex> verrou(mu);
    ASSERT_TRUE(cv.wait_for(verrou, kPatience,
                            [&] { return finis == i && enCours == std::min(2, 20 - i); }))
        << "pas " << i << " : " << finis << " finis, " << enCours << " en cours";
    ++permis;
    cv.notify_all();
  }
  std::unique_lock<std::mutex> verrou(mu);
  ASSERT_TRUE(cv.wait_for(verrou, kPatience, [&] { return finis == 20; }));
  EXPECT_EQ(auPlus, 2);
  EXPECT_EQ(passees.size(), 20u);
}

// Redemandée pendant son passage (sa commande vient de finir), une sonde repasse après
// lui, jamais à côté de lui.
TEST(FilsDesSondes, RedemandeePendantSonPassageRepasseApres) {
  JournalObserve j;
  std::mutex mu;
  std::condition_variable cv;
  int enCours = 0, auPlus = 0, appels = 0;
  bool permis = false;
  Sondes sondes(
      j.journal(),
      [&](const std::vector<std::string>&, std::chrono::nanoseconds) {
        std::unique_lock<std::mutex> verrou(mu);
        auPlus = std::max(auPlus, ++enCours);
        ++appels;
        cv.notify_all();
        if (appels == 1) cv.wait_for(verrou, kPatience, [&] { return permis; });
        --enCours;
        return Sondage{"v", true, ""};
      },
      [](const std::string&) {});
  sondes.accueillir(sondees(1));
  {
    std::unique_lock<std::mutex> verrou(mu);
    ASSERT_TRUE(cv.wait_for(verrou, kPatience, [&] { return appels == 1; }));
  }
  for (int i = 0; i < 3; ++i) sondes.apresCommande("t0");
  {
    // Un second passage à côté du premier partirait aussitôt : l'occasion lui en est
    // laissée, rien à attendre.
    std::unique_lock<std::mutex> verrou(mu);
    cv.wait_for(verrou, 200ms, [&] { return appels >= 2; });
    EXPECT_EQ(appels, 1);
    permis = true;
  }
  cv.notify_all();
  std::unique_lock<std::mutex> verrou(mu);
  ASSERT_TRUE(cv.wait_for(verrou, kPatience, [&] { return appels >= 2 && enCours == 0; }));
  EXPECT_EQ(auPlus, 1);
}

// Une sonde qui échoue toujours de même n'écrit qu'une ligne ; une par changement de
// raison, et une quand elle répond de nouveau.
TEST(FilsDesSondes, UneLigneParChangementDeRaison) {
  JournalObserve j;
  BornesSondes bornes;
  bornes.fenetre = 1ms;
  SondeScriptee sonde({{"", std::nullopt, "code 2"},
                       {"", std::nullopt, "code 2"},
                       {"", std::nullopt, "code 2"},
                       {"", std::nullopt, "signal 9"},
                       {"", std::nullopt, "signal 9"},
                       {"1", true, ""},
                       {"1", true, ""},
                       {"", std::nullopt, "code 3"}});
  Sondes sondes(
      j.journal(),
      [&](const std::vector<std::string>&, std::chrono::nanoseconds) { return sonde(); },
      [](const std::string&) {}, bornes);
  sondes.accueillir(sondees(1));
  for (int n = 1; n < 8; ++n) {
    ASSERT_TRUE(sonde.attendreAppels(n));
    sondes.apresCommande("t0");
  }
  j.attendre("code 3");
  std::vector<std::string> lignes;
  for (const std::string& l : j.lignes()) {
    if (l.find("sonde de") != std::string::npos) lignes.push_back(l);
  }
  EXPECT_EQ(lignes, (std::vector<std::string>{
                        "sonde de \"t0\" : code 2", "sonde de \"t0\" : signal 9",
                        "sonde de \"t0\" : répond de nouveau", "sonde de \"t0\" : code 3"}));
}

}  // namespace
}  // namespace tavexo
