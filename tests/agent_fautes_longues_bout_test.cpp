// La plus longue des fautes : l'écran disparaît deux minutes. Ses attentes réelles
// (1 à 30 s) ne se raccourcissent pas dans le vrai binaire ; l'essai ne tourne donc
// que dans le flux de développement.
#include "tests/agent_reel.h"

namespace tavexo {
namespace {

using namespace essai;

TEST(Fautes, EcranAbsentDeuxMinutesPuisDeRetour) {
  std::uint16_t port;
  {
    auto provisoire = Ecouteur::ecouter("127.0.0.1", 0);
    ASSERT_FALSE(provisoire.erreur);
    port = provisoire.valeur.port();
  }  // plus personne n'écoute sur ce port
  AgentReel agent;
  agent.ecrireConfig(config("127.0.0.1:" + std::to_string(port), touchesCommande(2)));
  agent.lancer();
  // 1, 2, 4, 8, 16, 30, 30, 30 s : un peu plus de deux minutes sans écran.
  const auto lignes = agent.journal().attendre("nouvel essai", 8, 200s);
  ASSERT_EQ(lignes.size(), 8u);
  const std::vector<std::string> attendues = {"1s", "2s", "4s", "8s", "16s", "30s", "30s", "30s"};
  for (std::size_t i = 0; i < attendues.size(); ++i) {
    EXPECT_EQ(lignes.at(i).substr(lignes.at(i).rfind(' ') + 1), attendues[i]) << lignes.at(i);
  }
  auto e = Ecouteur::ecouter("127.0.0.1", port);
  ASSERT_FALSE(e.erreur) << e.erreur.message();
  {
    auto c = e.valeur.accepter(Horloge::now() + 60s);
    ASSERT_FALSE(c.erreur);
    CoteEcran s(c.valeur);
    accueilSain(s, 2);
  }  // l'écran coupe après l'accueil
  // L'accueil a remis l'attente à 1 s.
  const auto apres = agent.journal().attendre("nouvel essai", 9);
  ASSERT_EQ(apres.size(), 9u);
  EXPECT_EQ(apres.at(8), "écran : fin du flux — nouvel essai dans 1s");
  auto c = e.valeur.accepter(Horloge::now() + 60s);
  ASSERT_FALSE(c.erreur);
  CoteEcran s(c.valeur);
  accueilSain(s, 2);
  EXPECT_TRUE(agent.vivant());
}

}  // namespace
}  // namespace tavexo
