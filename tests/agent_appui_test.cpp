// Les appuis : réponses, ordre des messages, commandes en cours, tâches qui
// survivent à leur session.
#include <atomic>
#include <map>
#include <set>

#include "agent/macos_darwin.h"
#include "systeme/outils.h"
#include "tests/agent_outils.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using namespace essai;

Message appui(std::uint64_t numero, const std::string& touche) {
  Message m;
  m.Type = "appui";
  m.Numero = numero;
  m.Touche = touche;
  return m;
}

// Un agent qui tourne, accueilli par l'écran factice, liste et états déjà lus.
struct Accueilli {
  JournalObserve j;
  EcranFactice ecran;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<Marche> marche;
  std::unique_ptr<CoteEcran> s;

  // `preparer` règle l'agent (opérations d'hôte) avant qu'il ne tourne.
  Accueilli(std::vector<ToucheConfig> touches, const std::function<void(Agent&)>& preparer) {
    const std::size_t n = touches.size();
    agent = agentDeTest(j.journal(), ecran.adresse(), std::move(touches));
    preparer(*agent);
    marche = std::make_unique<Marche>(*agent);
    s = accueillir(n);
  }
  std::unique_ptr<CoteEcran> accueillir(std::size_t n) {
    auto cote = ecran.accepter();
    cote->accueillir();
    EXPECT_EQ(cote->lire().Type, "touches");
    for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(cote->lire().Type, "etat");
    return cote;
  }
  ~Accueilli() { marche.reset(); }
};

TEST(Appui, OrdreDesMessagesSelonLaTouche) {
  Signal porte;
  Accueilli a({toucheApplication("notes", "com.apple.Notes"),
               toucheApplication("absente", "com.example.Absente"),
               toucheCommande("build", {"make", "-j2"}, 30)},
              [](Agent& agent) {
                agent.ouvrir = [](const std::string& bundle) {
                  return bundle == "com.apple.Notes" ? Erreur() : Erreur("app introuvable");
                };
                agent.executer = [](const std::vector<std::string>& commande,
                                    std::chrono::seconds delai) {
                  EXPECT_EQ(commande, (std::vector<std::string>{"make", "-j2"}));
                  EXPECT_EQ(delai, 30s);
                  return Execution{"fait", "code 0"};
                };
              });
  a.s->ecrire(appui(1, "inconnue"));
  EXPECT_EQ(a.s->ligne(),
            "{\"type\":\"compte_rendu\",\"numero\":1,\"issue\":\"echoue\","
            "\"detail\":\"touche inconnue\"}\n");

  a.s->ecrire(appui(2, "notes"));
  EXPECT_EQ(a.s->ligne(), "{\"type\":\"compte_rendu\",\"numero\":2,\"issue\":\"pris\"}\n");
  EXPECT_EQ(a.s->ligne(), "{\"type\":\"compte_rendu\",\"numero\":2,\"issue\":\"fait\"}\n");

  a.s->ecrire(appui(3, "absente"));
  EXPECT_EQ(a.s->ligne(), "{\"type\":\"compte_rendu\",\"numero\":3,\"issue\":\"pris\"}\n");
  EXPECT_EQ(a.s->ligne(),
            "{\"type\":\"compte_rendu\",\"numero\":3,\"issue\":\"echoue\","
            "\"detail\":\"app introuvable\"}\n");

  a.s->ecrire(appui(4, "build"));
  EXPECT_EQ(a.s->ligne(), "{\"type\":\"compte_rendu\",\"numero\":4,\"issue\":\"pris\"}\n");
  EXPECT_EQ(a.s->ligne(), "{\"type\":\"etat\",\"id\":\"build\",\"en_cours\":true}\n");
  EXPECT_EQ(a.s->ligne(),
            "{\"type\":\"compte_rendu\",\"numero\":4,\"issue\":\"fait\",\"detail\":\"code 0\"}\n");
  EXPECT_EQ(a.s->ligne(),
            "{\"type\":\"etat\",\"id\":\"build\",\"en_cours\":false,"
            "\"dernier\":{\"issue\":\"fait\",\"detail\":\"code 0\"}}\n");

  a.j.attendre("appui 4 sur \"build\"");
  EXPECT_EQ(a.j.attendre("appui 1 ").at(0), "appui 1 sur \"inconnue\"");
}

TEST(Appui, LeJournalDitLIssueFinaleDeChaqueAppui) {
  Signal porte;
  Accueilli a({toucheApplication("notes", "com.apple.Notes"),
               toucheApplication("absente", "com.example.Absente"), toucheCommande("liste", {"ls"}),
               toucheCommande("lent", {"sleep"})},
              [&](Agent& agent) {
                agent.ouvrir = [](const std::string& bundle) {
                  return bundle == "com.apple.Notes" ? Erreur() : Erreur("app introuvable");
                };
                agent.executer = [&](const std::vector<std::string>& commande,
                                     std::chrono::seconds) {
                  if (commande.at(0) == "ls") {
                    return Execution{"echoue", "code 2 : ls: a\n\"b\""};
                  }
                  porte.attendre(kPatience);
                  return Execution{"fait", ""};
                };
              });
  const std::string longue(50, 't');
  struct Cas {
    std::uint64_t numero;
    std::string touche;
    std::string issue;  // ligne attendue après « appui N sur "touche" »
  };
  // Dans l'ordre des comptes rendus finaux ; le 5 ne finit qu'après le 6.
  const std::vector<Cas> cas = {
      {1, "inconnue", " : echoue \"touche inconnue\""},
      {2, "notes", " : fait"},
      {3, "absente", " : echoue \"app introuvable\""},
      {4, "liste", " : echoue \"code 2 : ls: a\\n\\\"b\\\"\""},  // une seule ligne
      {6, "lent", " : echoue \"déjà en cours\""},
      {5, "lent", " : fait"},
      {7, longue, " : echoue \"touche inconnue\""},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.numero);
    if (c.numero == 5) {
      porte.declencher();  // envoyé juste avant le 6, il tenait la commande
    } else {
      if (c.numero == 6) a.s->ecrire(appui(5, "lent"));
      a.s->ecrire(appui(c.numero, c.touche));
    }
    const std::string debut =
        "appui " + std::to_string(c.numero) + " sur \"" + c.touche.substr(0, 40) + "\"";
    a.j.attendre(debut + c.issue);
    // La ligne de l'appui, puis une seule ligne d'issue.
    EXPECT_EQ(a.j.attendre(debut), (std::vector<std::string>{debut, debut + c.issue}));
  }
}

TEST(Appui, DeuxAppuisRapidesDUneCommande) {
  Signal porte;
  std::atomic<int> executions{0};
  Accueilli a({toucheCommande("build", {"make"})}, [&](Agent& agent) {
    agent.executer = [&](const std::vector<std::string>&, std::chrono::seconds) {
      ++executions;
      porte.attendre(kPatience);
      return Execution{"echoue", "code 2 : raté"};
    };
  });
  a.s->ecrire(appui(1, "build"));
  a.s->ecrire(appui(2, "build"));
  EXPECT_EQ(a.s->ligne(), "{\"type\":\"compte_rendu\",\"numero\":1,\"issue\":\"pris\"}\n");
  EXPECT_EQ(a.s->ligne(), "{\"type\":\"etat\",\"id\":\"build\",\"en_cours\":true}\n");
  EXPECT_EQ(a.s->ligne(),
            "{\"type\":\"compte_rendu\",\"numero\":2,\"issue\":\"echoue\","
            "\"detail\":\"déjà en cours\"}\n");
  porte.declencher();
  EXPECT_EQ(a.s->lire().Issue, "echoue");  // compte rendu du 1
  const Message final = a.s->lire();
  EXPECT_EQ(final.EnCours, false);
  // Une fois la commande finie, un nouvel appui est pris, et l'état en cours montre
  // la dernière exécution.
  a.s->ecrire(appui(3, "build"));
  EXPECT_EQ(a.s->lire().Issue, "pris");
  EXPECT_EQ(a.s->ligne(),
            "{\"type\":\"etat\",\"id\":\"build\",\"en_cours\":true,"
            "\"dernier\":{\"issue\":\"echoue\",\"detail\":\"code 2 : raté\"}}\n");
  EXPECT_EQ(a.s->lire().Issue, "echoue");
  EXPECT_EQ(a.s->lire().EnCours, false);
  EXPECT_EQ(executions.load(), 2);
}

TEST(Appui, DeuxAppuisDUneApplicationOuvrentDeuxFois) {
  Signal porte;
  std::atomic<int> ouvertures{0};
  Accueilli a({toucheApplication("notes", "com.apple.Notes")}, [&](Agent& agent) {
    agent.ouvrir = [&](const std::string&) {
      // Les deux ouvertures se chevauchent : aucune ne finit avant que les deux aient
      // commencé.
      if (++ouvertures == 2) porte.declencher();
      porte.attendre(kPatience);
      return Erreur();
    };
  });
  a.s->ecrire(appui(1, "notes"));
  a.s->ecrire(appui(2, "notes"));
  std::map<std::uint64_t, std::vector<std::string>> issues;
  for (int i = 0; i < 4; ++i) {
    const Message m = a.s->lire();
    issues[m.Numero].push_back(m.Issue);
  }
  EXPECT_EQ(issues[1], (std::vector<std::string>{"pris", "fait"}));
  EXPECT_EQ(issues[2], (std::vector<std::string>{"pris", "fait"}));
  EXPECT_EQ(ouvertures.load(), 2);
}

TEST(Appui, OuverturesSimultaneesBorneesPuisRendues) {
  Signal porte;
  std::atomic<int> commencees{0};
  Signal deuxCommencees;
  Accueilli a({toucheApplication("notes", "com.apple.Notes")}, [&](Agent& agent) {
    agent.ouverturesMax = 2;
    agent.ouvrir = [&](const std::string&) {
      if (++commencees == 2) deuxCommencees.declencher();
      porte.attendre(kPatience);
      return Erreur();
    };
  });
  a.s->ecrire(appui(1, "notes"));
  a.s->ecrire(appui(2, "notes"));
  EXPECT_EQ(a.s->lire().Issue, "pris");
  EXPECT_EQ(a.s->lire().Issue, "pris");
  ASSERT_TRUE(deuxCommencees.attendre(kPatience));
  a.s->ecrire(appui(3, "notes"));
  EXPECT_EQ(a.s->ligne(),
            "{\"type\":\"compte_rendu\",\"numero\":3,\"issue\":\"echoue\","
            "\"detail\":\"trop d'ouvertures en cours\"}\n");
  porte.declencher();
  EXPECT_EQ(a.s->lire().Issue, "fait");
  EXPECT_EQ(a.s->lire().Issue, "fait");
  a.agent->attendreTaches();
  // Les places rendues servent de nouveau.
  a.s->ecrire(appui(4, "notes"));
  EXPECT_EQ(a.s->lire().Issue, "pris");
  EXPECT_EQ(a.s->lire().Issue, "fait");
}

// Un `open` qui ne finit pas (launchservicesd en plan) : chaque appui finit en échec à la
// limite de l'outil, sa place d'ouverture est rendue, et les appuis marchent de nouveau
// dès que `open` répond.
TEST(Appui, OpenEnPlanEchoueASaLimiteEtLesAppuisReprennent) {
  essai::DossierTemporaire d;
  const std::string open = d.ecrire("open", "#!/bin/sh\nexec sleep 30\n", true);
  Outils o;
  o.open = open;
  o.delai = 1s;
  remplacerOutils(o);
  {
    Accueilli a({toucheApplication("notes", "com.apple.Notes")}, [](Agent& agent) {
      agent.ouvrir = ouvrirApplication;
      agent.ouverturesMax = 2;
    });
    a.s->ecrire(appui(1, "notes"));
    a.s->ecrire(appui(2, "notes"));
    // Les deux « pris » et les deux échecs, dans l'ordre où les fils les écrivent.
    std::multiset<std::string> issues;
    for (int i = 0; i < 4; ++i) {
      const Message m = a.s->lire();
      issues.insert(std::to_string(m.Numero) + " " + m.Issue + " " + m.Detail);
    }
    EXPECT_EQ(issues, (std::multiset<std::string>{"1 pris ", "2 pris ",
                                                  "1 echoue open : délai dépassé (1s)",
                                                  "2 echoue open : délai dépassé (1s)"}));
    // Le journal nomme l'outil et la touche.
    a.j.attendre("appui 1 sur \"notes\" : echoue \"open : délai dépassé (1s)\"");
    a.agent->attendreTaches();

    // Le nouvel outil prend place d'un seul renommage : jamais un script à moitié écrit,
    // ni un fichier encore ouvert en écriture au moment de le lancer.
    d.ecrire("open.neuf", "#!/bin/sh\nexit 0\n", true);
    ASSERT_EQ(::rename((d / "open.neuf").c_str(), open.c_str()), 0);
    for (std::uint64_t n = 3; n <= 5; ++n) {
      a.s->ecrire(appui(n, "notes"));
      const std::string numero = std::to_string(n);
      EXPECT_EQ(a.s->ligne(),
                "{\"type\":\"compte_rendu\",\"numero\":" + numero + ",\"issue\":\"pris\"}\n");
      EXPECT_EQ(a.s->ligne(),
                "{\"type\":\"compte_rendu\",\"numero\":" + numero + ",\"issue\":\"fait\"}\n");
      a.agent->attendreTaches();
    }
  }
  remplacerOutils(Outils());
}

TEST(Appui, SansNumeroLesComptesRendusNenPortentPas) {
  Accueilli a({toucheApplication("notes", "com.apple.Notes")}, [](Agent&) {});
  a.s->ecrireBrut("{\"type\":\"appui\",\"touche\":\"notes\"}\n");
  EXPECT_EQ(a.s->ligne(), "{\"type\":\"compte_rendu\",\"issue\":\"pris\"}\n");
  EXPECT_EQ(a.s->ligne(), "{\"type\":\"compte_rendu\",\"issue\":\"fait\"}\n");
  EXPECT_EQ(a.j.attendre("appui 0").at(0), "appui 0 sur \"notes\"");
}

TEST(Appui, LaCommandeSurvitALaSessionEtSonResultatArriveALaSuivante) {
  Signal porte, commencee;
  Accueilli a({toucheCommande("build", {"make"})}, [&](Agent& agent) {
    agent.silence = 1h;
    agent.executer = [&](const std::vector<std::string>&, std::chrono::seconds) {
      commencee.declencher();
      porte.attendre(kPatience);
      return Execution{"fait", "code 0"};
    };
  });
  a.s->ecrire(appui(7, "build"));
  EXPECT_EQ(a.s->lire().Issue, "pris");
  EXPECT_EQ(a.s->lire().EnCours, true);
  ASSERT_TRUE(commencee.attendre(kPatience));
  a.s.reset();  // l'écran coupe pendant que la commande tourne
  a.j.attendre("nouvel essai");
  auto suivante = a.ecran.accepter();
  EXPECT_EQ(suivante->lire().Type, "bonjour");
  // Avant l'accueil, il n'y a pas de connexion courante : la fin de la commande
  // écrit son compte rendu sur l'ancienne connexion (perdu) et son état nulle part.
  porte.declencher();
  a.agent->attendreTaches();  // la commande est finie, son état final parti nulle part
  suivante->ecrireType("bienvenue");
  EXPECT_EQ(suivante->lire().Type, "touches");
  EXPECT_EQ(suivante->ligne(),
            "{\"type\":\"etat\",\"id\":\"build\",\"en_cours\":false,"
            "\"dernier\":{\"issue\":\"fait\",\"detail\":\"code 0\"}}\n");
}

TEST(Appui, ToucheRetireePendantSonExecution) {
  Signal porte, commencee;
  Accueilli a({toucheCommande("build", {"make"}), toucheCommande("autre", {"true"})},
              [&](Agent& agent) {
                agent.executer = [&](const std::vector<std::string>&, std::chrono::seconds) {
                  commencee.declencher();
                  porte.attendre(kPatience);
                  return Execution{"fait", "code 0"};
                };
              });
  a.s->ecrire(appui(1, "build"));
  EXPECT_EQ(a.s->lire().Issue, "pris");
  EXPECT_EQ(a.s->lire().EnCours, true);
  ASSERT_TRUE(commencee.attendre(kPatience));
  {
    Garde garde(a.agent->mu);
    a.agent->config.Touches.erase(a.agent->config.Touches.begin());
  }
  porte.declencher();
  EXPECT_EQ(a.s->ligne(),
            "{\"type\":\"compte_rendu\",\"numero\":1,\"issue\":\"fait\",\"detail\":\"code 0\"}\n");
  // Aucun état final pour une touche qui n'existe plus ; le message suivant est la
  // réponse à l'appui d'après.
  a.s->ecrire(appui(2, "build"));
  EXPECT_EQ(a.s->ligne(),
            "{\"type\":\"compte_rendu\",\"numero\":2,\"issue\":\"echoue\","
            "\"detail\":\"touche inconnue\"}\n");
  Garde garde(a.agent->mu);
  EXPECT_EQ(a.agent->derniers.count("build"), 1u);
  EXPECT_EQ(a.agent->enCours.count("build"), 0u);
}

TEST(Appui, FilRefuseParLeSystemeNeDevientPasUnDernierResultat) {
  std::atomic<bool> refuser{false};
  Accueilli a({toucheCommande("build", {"make"})}, [&](Agent& agent) {
    agent.executer = [](const std::vector<std::string>&, std::chrono::seconds) {
      return Execution{"fait", "code 0"};
    };
    // Le système à court de fils : le lancement échoue, rien ne tourne.
    agent.lancerFil = [&refuser, systeme = agent.lancerFil](std::function<void()> tache) {
      return refuser ? false : systeme(std::move(tache));
    };
  });
  auto refus = [](int numero) {
    return "{\"type\":\"compte_rendu\",\"numero\":" + std::to_string(numero) +
           ",\"issue\":\"echoue\",\"detail\":\"trop d'actions en cours\"}\n";
  };
  // Sans exécution passée : l'état final n'invente pas de dernier résultat.
  refuser = true;
  a.s->ecrire(appui(1, "build"));
  EXPECT_EQ(a.s->lire().Issue, "pris");
  EXPECT_EQ(a.s->ligne(), "{\"type\":\"etat\",\"id\":\"build\",\"en_cours\":true}\n");
  EXPECT_EQ(a.s->ligne(), refus(1));
  EXPECT_EQ(a.s->ligne(), "{\"type\":\"etat\",\"id\":\"build\",\"en_cours\":false}\n");
  // Une vraie exécution, puis un nouveau refus : le dernier résultat reste le sien, et
  // la touche n'est pas laissée « en cours ».
  refuser = false;
  a.s->ecrire(appui(2, "build"));
  EXPECT_EQ(a.s->lire().Issue, "pris");
  EXPECT_EQ(a.s->lire().EnCours, true);
  EXPECT_EQ(a.s->lire().Issue, "fait");
  EXPECT_EQ(a.s->lire().EnCours, false);
  a.agent->attendreTaches();
  refuser = true;
  a.s->ecrire(appui(3, "build"));
  EXPECT_EQ(a.s->lire().Issue, "pris");
  EXPECT_EQ(a.s->lire().EnCours, true);
  EXPECT_EQ(a.s->ligne(), refus(3));
  EXPECT_EQ(a.s->ligne(),
            "{\"type\":\"etat\",\"id\":\"build\",\"en_cours\":false,"
            "\"dernier\":{\"issue\":\"fait\",\"detail\":\"code 0\"}}\n");
  Garde garde(a.agent->mu);
  EXPECT_EQ(a.agent->enCours.count("build"), 0u);
  EXPECT_EQ(a.agent->derniers.at("build").issue.Issue, "fait");
}

TEST(Appui, SoixanteCommandesAppuyeesEnsemble) {
  std::vector<ToucheConfig> touches;
  for (int i = 0; i < 60; ++i) touches.push_back(toucheCommande("c" + std::to_string(i), {"x"}));
  Accueilli a(touches, [](Agent& agent) {
    agent.executer = [](const std::vector<std::string>& commande, std::chrono::seconds) {
      return Execution{"fait", "code 0 " + commande.at(0)};
    };
  });
  std::string rafale;
  for (int i = 0; i < 60; ++i) rafale += EncoderLigne(appui(100 + i, "c" + std::to_string(i)));
  a.s->ecrireBrut(rafale);
  std::map<std::uint64_t, std::vector<std::string>> comptes;
  std::map<std::string, std::vector<bool>> etats;
  for (int i = 0; i < 60 * 4; ++i) {
    const Message m = a.s->lire();
    if (m.Type == "compte_rendu") {
      comptes[m.Numero].push_back(m.Issue);
    } else {
      ASSERT_EQ(m.Type, "etat");
      etats[m.ID].push_back(m.EnCours.value_or(false));
      if (!m.EnCours.value_or(true)) {
        ASSERT_TRUE(m.Dernier.has_value()) << m.ID;
      }
    }
  }
  ASSERT_EQ(comptes.size(), 60u);
  for (const auto& [numero, issues] : comptes) {
    EXPECT_EQ(issues, (std::vector<std::string>{"pris", "fait"})) << numero;
  }
  ASSERT_EQ(etats.size(), 60u);
  for (const auto& [id, suite] : etats) EXPECT_EQ(suite, (std::vector<bool>{true, false})) << id;
}

}  // namespace
}  // namespace tavexo
