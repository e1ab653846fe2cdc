// La liste de touches et les états : contenu, âges, et lots qui ne se mêlent jamais.
#include "tests/agent_outils.h"

namespace tavexo {
namespace {

using namespace essai;

// Un agent relié directement à une connexion d'écran, sans boucle de session.
struct Relie {
  JournalObserve j;
  std::unique_ptr<Agent> agent;
  EcranFactice ecran;
  std::unique_ptr<CoteEcran> cote;

  explicit Relie(std::vector<ToucheConfig> touches) {
    agent = agentDeTest(j.journal(), ecran.adresse(), std::move(touches));
    cote = relier(*agent, ecran);
  }
};

TEST(Etat, AgeTronqueALaSecondeEtJamaisNegatif) {
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), "127.0.0.1:9", {toucheCommande("build", {"make"})});
  struct Cas {
    std::chrono::milliseconds ilYA;
    std::int64_t age;
  };
  const Cas cas[] = {
      {0ms, 0}, {500ms, 0}, {1900ms, 1}, {90s, 90}, {-1h, 0},  // heure murale reculée
  };
  for (const Cas& c : cas) {
    Garde garde(agent->mu);
    agent->derniers["build"] =
        resultat{Issue{"fait", "code 0", 0}, std::chrono::system_clock::now() - c.ilYA};
    const Message m = agent->etat(agent->config.touche("build"));
    ASSERT_TRUE(m.Dernier.has_value());
    EXPECT_EQ(m.Dernier->Age, c.age) << c.ilYA.count() << " ms";
    EXPECT_EQ(EncoderLigne(m).find("\"age\"") != std::string::npos, c.age != 0);
  }
}

TEST(Etat, ContenuSelonLeGenreDeLaTouche) {
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), "127.0.0.1:9",
                           {toucheApplication("notes", "com.apple.Notes"),
                            toucheApplication("mail", "com.apple.mail"),
                            toucheCommande("build", {"make"}), toucheCommande("test", {"ctest"})});
  Garde garde(agent->mu);
  agent->ouvertes["com.apple.Notes"] = true;
  // Autre casse, même application : LaunchServices ne distingue pas la casse.
  agent->ouvertes["com.apple.Mail"] = true;
  agent->enCours["test"] = true;
  agent->derniers["test"] = resultat{Issue{"echoue", "code 2 : raté", 0},
                                     std::chrono::system_clock::now()};
  // Appelée sous la garde prise plus haut.
  auto ligne = [&](const char* id) REQUIRES(agent->mu) {
    return EncoderLigne(agent->etat(agent->config.touche(id)));
  };
  EXPECT_EQ(ligne("notes"), "{\"type\":\"etat\",\"id\":\"notes\",\"ouverte\":true}\n");
  EXPECT_EQ(ligne("mail"), "{\"type\":\"etat\",\"id\":\"mail\",\"ouverte\":true}\n");
  EXPECT_EQ(ligne("build"), "{\"type\":\"etat\",\"id\":\"build\",\"en_cours\":false}\n");
  EXPECT_EQ(ligne("test"),
            "{\"type\":\"etat\",\"id\":\"test\",\"en_cours\":true,"
            "\"dernier\":{\"issue\":\"echoue\",\"detail\":\"code 2 : raté\"}}\n");
}

TEST(EnvoyerTouches, ErreurEtListeEnsembleOuSeules) {
  Relie r({toucheCommande("a", {"true"})});
  {
    Garde garde(r.agent->mu);
    r.agent->erreur = "config.json : touche 2 : commande vide";
  }
  r.agent->envoyerTouches();
  EXPECT_EQ(r.cote->ligne(),
            "{\"type\":\"touches\",\"touches\":[{\"id\":\"a\",\"libelle\":\"a\","
            "\"genre\":\"commande\",\"icone\":{},\"delai\":60}],"
            "\"erreur\":\"config.json : touche 2 : commande vide\"}\n");
  {
    Garde garde(r.agent->mu);
    r.agent->config.Touches.clear();
    r.agent->erreur.clear();
  }
  r.agent->envoyerTouches();
  r.agent->envoyerEtats();  // aucune touche : aucun état
  r.agent->envoyerEtat("a");  // touche disparue : rien
  r.agent->envoyerTouches();
  EXPECT_EQ(r.cote->ligne(), "{\"type\":\"touches\"}\n");
  EXPECT_EQ(r.cote->ligne(), "{\"type\":\"touches\"}\n");
}

TEST(EnvoyerEtats, LesLotsNeSeMelentJamais) {
  std::vector<ToucheConfig> touches;
  for (int i = 0; i < 20; ++i) touches.push_back(toucheCommande("k" + std::to_string(i), {"x"}));
  Relie r(touches);
  constexpr int kFils = 8, kLots = 25;
  std::vector<std::thread> fils;
  for (int f = 0; f < kFils; ++f) {
    fils.emplace_back([&r] {
      for (int i = 0; i < kLots; ++i) r.agent->envoyerEtats();
    });
  }
  // Des états isolés se glissent entre les lots, jamais dedans.
  fils.emplace_back([&r] {
    for (int i = 0; i < kLots; ++i) r.agent->envoyerEtat("k7");
  });
  int isoles = 0;
  for (int lot = 0; lot < kFils * kLots;) {
    const Message m = r.cote->lire();
    if (m.ID == "k7") {  // hors d'un lot : un état isolé
      ++isoles;
      continue;
    }
    ASSERT_EQ(m.ID, "k0");
    for (int i = 1; i < 20; ++i) {
      const Message suivant = r.cote->lire();
      ASSERT_EQ(suivant.ID, "k" + std::to_string(i)) << "lot " << lot << " coupé";
    }
    ++lot;
  }
  for (auto& t : fils) t.join();
  // Les états isolés partis après le dernier lot.
  while (isoles < kLots) {
    ASSERT_EQ(r.cote->lire().ID, "k7");
    ++isoles;
  }
  EXPECT_EQ(isoles, kLots);
}

}  // namespace
}  // namespace tavexo
