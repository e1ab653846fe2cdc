// L'écran et l'agent sur deux machines : deux espaces de noms réseau reliés par une
// paire veth (192.0.2.1 pour l'écran, 192.0.2.2 pour l'agent), les vrais binaires, les
// outils du Mac remplacés par scripts/outils-simules. Sans root ni « ip », l'essai se
// passe en le disant.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "systeme/connexion.h"
#include "systeme/processus.h"
#include "tests/agent_outils.h"
#include "tests/aide_espaces_reseau.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using essai::DeuxMachines;
using Horloge = std::chrono::steady_clock;

constexpr const char* kJeton = "jeton-du-reseau-essai";
const std::string kPort = std::string(DeuxMachines::kAdresseA) + ":7000";

using Programme = essai::ProgrammeDansEspace;

class Reseau : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string raison = machines_.creer();
    if (!raison.empty()) GTEST_SKIP() << "essai entre deux machines passé : " << raison;
    std::filesystem::create_directories(home_ / "Library/Application Support/tavexo");
    std::filesystem::create_directories(home_ / "tmp");
  }

  Lancement ecran(const std::vector<std::string>& options) {
    Lancement l;
    l.programme = TAVEXO_ECRAN;
    l.arguments = options;
    return l;
  }
  std::unique_ptr<Programme> lancerEcran(const std::vector<std::string>& options) {
    return std::make_unique<Programme>(machines_, 0, ecran(options),
                                       std::vector<std::string>{"HOME=" + home_.chemin()});
  }
  std::unique_ptr<Programme> lancerAgent(const std::string& jeton = kJeton) {
    const std::string chemin = home_ / "Library/Application Support/tavexo/config.json";
    std::ofstream(chemin) << R"({"ecran":")" << kPort << R"(","machine":"mac-reseau","jeton":")"
                          << jeton
                          << R"(","touches":[{"id":"date","libelle":"Date","commande":["true"]}]})";
    ::chmod(chemin.c_str(), 0600);
    Lancement l;
    l.programme = TAVEXO_BINAIRE;
    return std::make_unique<Programme>(
        machines_, 1, l,
        std::vector<std::string>{"HOME=" + home_.chemin(), "TMPDIR=" + (home_ / "tmp"),
                                 std::string("TAVEXO_OUTILS=") + TAVEXO_SOURCE +
                                     "/scripts/outils-simules"});
  }

  // Depuis la machine de l'agent : une connexion au port de l'écran, un bonjour sous
  // `jeton` (rien quand il est vide), et la première réponse (ou l'erreur de lecture).
  Resultat<Message> bonjourDepuisB(const std::string& jeton, std::chrono::seconds patience = 30s) {
    Resultat<Message> r{{}, Erreur("pas entré dans l'espace de l'agent")};
    machines_.dansEspace(1, [&] {
      Signal jamais;
      auto c = Connexion::composer(kPort, 5s, jamais);
      if (c.erreur) {
        r.erreur = c.erreur;
        return;
      }
      if (!jeton.empty()) {
        Message b;
        b.Type = "bonjour";
        b.Protocole = 1;
        b.Machine = "mac-intrus";
        b.Jeton = jeton;
        if (Erreur e = c.valeur->ecrire(EncoderLigne(b))) {
          r.erreur = e;
          return;
        }
      }
      Lecteur lecteur = NouveauLecteur(*c.valeur);
      c.valeur->echeanceLecture(Horloge::now() + patience);
      r = lecteur.Lire();
    });
    return r;
  }

  DeuxMachines machines_;
  essai::DossierTemporaire home_;
};

// Au-delà de la boucle locale, un jeton par défaut ou court : statut 2, et le port
// n'a jamais écouté (une connexion depuis l'autre machine est refusée).
TEST_F(Reseau, UnJetonFaibleEstRefuseAvantTouteEcoute) {
  struct Cas {
    std::vector<std::string> options;
    const char* morceau;
  };
  const Cas cas[] = {
      {{"--port", kPort}, "le jeton par défaut"},
      {{"--port", kPort, "--jeton", "court"}, "un jeton de 5 caractères"},
      {{"--port", "127.0.0.1:7000", "--web", std::string(DeuxMachines::kAdresseA) + ":8080"},
       "la page web ouverte au réseau"},
  };
  for (const Cas& c : cas) {
    auto e = lancerEcran(c.options);
    EXPECT_EQ(e->statut(), 2);
    EXPECT_EQ(e->compter(c.morceau), 1u);
    EXPECT_EQ(e->compter("à l'écoute"), 0u);
  }
  auto r = bonjourDepuisB(kJeton);
  ASSERT_TRUE(r.erreur);
  EXPECT_EQ(r.erreur.numero(), ECONNREFUSED) << r.erreur.message();
}

// L'agent de l'autre machine est accueilli ; une connexion muette est fermée au bout
// de 10 s ; après cinq jetons refusés en une minute, les mauvais attendent leur refus
// et le bon entre aussitôt, sans que l'agent déjà accueilli en souffre.
TEST_F(Reseau, LAgentEstAccueilliEtLePortTientBon) {
  auto e = lancerEcran({"--port", kPort, "--jeton", kJeton, "--battement", "1"});
  e->attendre("à l'écoute sur " + kPort);
  auto agent = lancerAgent();
  e->attendre("agent \"mac-reseau\" accueilli");
  e->attendre("touches : 1");  // sa liste a traversé le lien
  agent->attendre("écran " + kPort + " : connecté comme \"mac-reseau\"");

  // Muette : fermée par l'écran à 10 s (la borne haute laisse du jeu à une machine
  // chargée ; la borne basse dit que ce n'est pas le silence de 45 s ni un refus).
  const auto debut = Horloge::now();
  auto muette = bonjourDepuisB("", 60s);
  const auto duree = Horloge::now() - debut;
  ASSERT_TRUE(muette.erreur);
  EXPECT_TRUE(muette.erreur.est(ErrFinDeFlux())) << muette.erreur.message();
  EXPECT_GE(duree, 9500ms);
  EXPECT_LT(duree, 30s);
  // La ligne suit la fermeture : elle s'attend, elle ne se compte pas aussitôt.
  EXPECT_EQ(e->attendre("connexion de 192.0.2.2 fermée : pas de bonjour en 10 s").size(),
            1u);

  // Cinq refus : les suivants de l'adresse attendent 2 s le leur ; le bon jeton, lui,
  // est accueilli aussitôt (ni attente ni écart).
  for (int k = 0; k < 5; ++k) {
    auto r = bonjourDepuisB("pas-le-bon-jeton");
    ASSERT_FALSE(r.erreur) << k << " : " << r.erreur.message();
    EXPECT_EQ(r.valeur.Type, "refus");
  }
  e->attendre("les suivants de cette adresse attendront 2 s leur réponse");
  const auto avantRalenti = Horloge::now();
  auto ralenti = bonjourDepuisB("pas-le-bon-jeton");
  ASSERT_FALSE(ralenti.erreur) << ralenti.erreur.message();
  EXPECT_EQ(ralenti.valeur.Type, "refus");
  // (À la milliseconde près : les minuteries de la boucle arrondissent.)
  EXPECT_GE(Horloge::now() - avantRalenti, 1950ms) << "un sixième mauvais jeton n'a pas attendu";
  auto bon = bonjourDepuisB(kJeton);
  ASSERT_FALSE(bon.erreur) << bon.erreur.message();
  EXPECT_EQ(bon.valeur.Type, "bienvenue") << "le bon jeton est tenu dehors par les refus";
  EXPECT_EQ(e->compter("refusé depuis 192.0.2.2 : mauvais jeton"), 2u)
      << "une ligne par minute, plus celle du ralentissement";

  // L'agent déjà accueilli n'a rien vu : toujours la même connexion.
  EXPECT_EQ(e->compter("agent \"mac-reseau\" accueilli"), 1u);
  EXPECT_EQ(agent->compter("connecté comme"), 1u);
  EXPECT_EQ(agent->compter("nouvel essai"), 0u);
}

// Une nouvelle adresse pour la machine de l'agent (nouveau Wi-Fi, nouveau bail DHCP) :
// sa connexion est morte sans que rien ne le dise, et l'agent y serait resté jusqu'au
// délai de silence (45 s). Le noyau de son espace l'avertit (netlink), son guet voit
// l'adresse disparue sans attendre son tic, et la session repart aussitôt, depuis la
// nouvelle adresse ; l'écran remplace l'ancienne connexion, de la même instance. La
// durée mesurée est écrite ; la borne de l'essai reste loin du délai de silence pour
// tenir sur une machine chargée (bench/ et docs/performances.md disent l'objectif).
TEST_F(Reseau, AdresseDeLAgentChangeeIlRevientAussitot) {
  auto e = lancerEcran({"--port", kPort, "--jeton", kJeton});
  e->attendre("à l'écoute sur " + kPort);
  auto agent = lancerAgent();
  agent->attendre("écran " + kPort + " : connecté comme \"mac-reseau\"");
  e->attendre("agent \"mac-reseau\" accueilli");

  const auto debut = Horloge::now();
  ASSERT_TRUE(machines_.changerAdresse(1, "192.0.2.3"));
  agent->attendre("écran " + kPort + " : connecté comme \"mac-reseau\"", 2);
  const auto duree = std::chrono::duration_cast<std::chrono::milliseconds>(Horloge::now() - debut);
  std::printf("adresse changée → nouvel accueil : %lld ms\n", static_cast<long long>(duree.count()));
  RecordProperty("nouvel_accueil_ms", static_cast<int>(duree.count()));
  EXPECT_LT(duree, 20s);
  EXPECT_EQ(agent->compter("adresse locale " + std::string(DeuxMachines::kAdresseB) +
                           " disparue : reconnexion — nouvel essai tout de suite"),
            1u);
  e->attendre("agent \"mac-reseau\" : nouvelle connexion, l'ancienne est fermée");
}

// Sur la machine de l'agent, une interface sans rapport avec l'écran (un pont, un
// conteneur) change d'adresse sans cesse, pendant que l'écran refuse l'agent. Chaque
// changement ramenait l'attente entre deux essais à 1 s : une connexion, et deux lignes
// de journal, par changement. Seul ce qui touche la route vers l'écran compte : ici,
// rien, et l'attente grandit comme sans interface (1, 2, 4, 8 s…).
TEST_F(Reseau, UneInterfaceSansRapportNeRameneLAttenteAuMinimum) {
  if (!machines_.ajouterInterface(1, "tvxpont")) {
    GTEST_SKIP() << "essai passé : pas de pont (bridge) dans ce noyau";
  }
  auto e = lancerEcran({"--port", kPort, "--jeton", kJeton});
  e->attendre("à l'écoute sur " + kPort);
  auto agent = lancerAgent("un-autre-jeton-que-le-sien");
  agent->attendre("nouvel essai dans 1s");

  // Un changement d'adresse toutes les 100 ms pendant 20 s (moins sur une machine
  // chargée : la borne ne compte que les attentes, qui ne font qu'en ralentir).
  constexpr auto kDuree = 20s;
  const auto debut = Horloge::now();
  int changements = 0;
  while (Horloge::now() - debut < kDuree) {
    ASSERT_TRUE(machines_.adresserInterface(1, "tvxpont", "192.0.2.200", changements % 2 == 0));
    ++changements;
    std::this_thread::sleep_for(100ms);
  }
  const std::size_t essais = agent->compter("nouvel essai");
  std::printf("%d changements d'adresse en %lld s : %zu essais, %zu lignes de journal\n",
              changements, static_cast<long long>(kDuree.count()), essais,
              agent->lignes().size());
  RecordProperty("essais", static_cast<int>(essais));
  // Attentes de 1, 2, 4 et 8 s, puis 16 : le premier essai et quatre autres en 20 s.
  EXPECT_LE(essais, 6u);
  EXPECT_EQ(agent->compter("nouvel essai tout de suite"), 0u);
}

}  // namespace
}  // namespace tavexo
