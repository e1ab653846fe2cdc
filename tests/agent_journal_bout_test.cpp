// Le journal du vrai binaire. Quand sa sortie d'erreur est HOME/Library/Logs/tavexo.log,
// comme sous launchd, le fichier tourne et reste borné, même sous le flot de lignes
// d'un écran hostile ; quand elle va ailleurs, rien ne tourne.
#include <algorithm>
#include <atomic>

#include "tests/agent_reel.h"
#include "tests/lignes_journal.h"

namespace tavexo {
namespace {

using namespace essai;

// La limite passée au binaire pour l'essai (TAVEXO_JOURNAL_MAX) : un flot de quelques
// centaines de Kio la fait tourner des dizaines de fois.
constexpr std::uint64_t kLimite = 16384;

// Après l'accueil, `n` messages d'un type que l'agent ne connaît pas, « inconnu-0 » à
// « inconnu-(n-1) » : chacun lui vaut une ligne « écran : type … ignoré ».
void inonder(CoteEcran& s, int n) {
  std::string lot;
  for (int i = 0; i < n; ++i) {
    lot += "{\"type\":\"inconnu-" + std::to_string(i) + "\"}\n";
    if (lot.size() > 60000 || i == n - 1) {
      s.ecrireBrut(lot);
      lot.clear();
    }
  }
}

// Appuie sur k0 (« true ») et attend son compte rendu final. L'agent traite les
// messages de l'écran dans l'ordre et écrit l'issue au journal avant de la rendre :
// toutes les lignes du flot qui précède, et celle de l'issue, sont alors écrites.
void appuyerEtAttendre(CoteEcran& s, std::uint64_t numero) {
  s.ecrireBrut("{\"type\":\"appui\",\"numero\":" + std::to_string(numero) +
               ",\"touche\":\"k0\"}\n");
  for (;;) {
    const Message m = s.lire();
    if (m.Type.empty()) return;  // lecture ratée, déjà signalée
    if (m.Type == "compte_rendu" && m.Numero == numero && m.Issue != "pris") {
      EXPECT_EQ(m.Issue, "fait");
      return;
    }
  }
}

// Les numéros des lignes « inconnu-N » de `lignes` se suivent sans trou, de la
// première trouvée jusqu'à `dernier`.
void suiteSansTrou(const std::vector<std::string>& lignes, int dernier) {
  int attendu = -1;
  for (const auto& l : lignes) {
    const auto p = l.find("\"inconnu-");
    if (p == std::string::npos) continue;
    const int n = std::atoi(l.c_str() + p + 9);
    EXPECT_EQ(l, "écran : type \"inconnu-" + std::to_string(n) + "\" ignoré");
    if (attendu >= 0) {
      EXPECT_EQ(n, attendu) << l;
    }
    attendu = n + 1;
  }
  EXPECT_EQ(attendu, dernier + 1);
}

TEST(JournalDeLAgent, FlotDeLignesDUnEcranHostileNeDepassePasLaBorne) {
  AgentReel agent;
  EcranFactice ecran;
  agent.ecrireConfig(config(ecran.adresse(), touchesCommande(1)));
  std::filesystem::create_directories(agent.home() + "/Library/Logs");
  const std::string chemin = agent.home() + "/Library/Logs/tavexo.log";
  {
    Descripteur fichier(::open(chemin.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    ASSERT_TRUE(fichier);
    agent.lancer({{"TAVEXO_JOURNAL_MAX", std::to_string(kLimite)}}, fichier.fd());
  }
  auto s = ecran.accepter();
  ASSERT_TRUE(s);
  accueilSain(*s, 1);

  // Pendant le flot, la taille des deux fichiers est relevée sans cesse.
  std::atomic<bool> fini{false};
  std::atomic<std::uint64_t> plusGrand{0};
  std::thread releve([&] {
    while (!fini) {
      const std::uint64_t t = std::max(taille(chemin), taille(chemin + ".1"));
      if (t > plusGrand) plusGrand = t;
      std::this_thread::sleep_for(1ms);
    }
  });
  constexpr int kLignes = 20000;  // environ 1,1 Mo de journal
  inonder(*s, kLignes);
  appuyerEtAttendre(*s, 1);
  fini = true;
  releve.join();

  EXPECT_LE(plusGrand.load(), kLimite);
  EXPECT_LE(taille(chemin), kLimite);
  EXPECT_LE(taille(chemin + ".1"), kLimite);
  // tavexo.log.1 a été rempli avant de tourner.
  EXPECT_GT(taille(chemin + ".1"), kLimite - 100);

  auto lignes = messages(lireFichier(chemin + ".1"));
  for (auto& l : messages(lireFichier(chemin))) lignes.push_back(std::move(l));
  suiteSansTrou(lignes, kLignes - 1);
  EXPECT_EQ(lignes.back(), "appui 1 sur \"k0\" : fait \"code 0\"");

  // Les sorties standard et d'erreur de l'agent désignent le tavexo.log rouvert.
  // Le système rend le chemin liens résolus (/tmp est un lien sous macOS).
  const std::string reel = std::filesystem::canonical(chemin).string();
  EXPECT_EQ(cheminDescripteur(agent.pid(), 1), reel);
  EXPECT_EQ(cheminDescripteur(agent.pid(), 2), reel);
  EXPECT_TRUE(agent.vivant());
}

// tavexo.log est un lien vers un fichier de l'utilisateur, ou un second nom d'un tel
// fichier, et launchd y ajoute la sortie d'erreur : ce fichier n'est jamais vidé, ni
// renommé, ni tronqué ; le journal s'y ajoute sans tourner, et le dit une fois.
TEST(JournalDeLAgent, JournalQuiNEstPasUnFichierSimpleJamaisVideNiRenomme) {
  struct Cas {
    const char* nom;
    bool lienSymbolique;  // sinon un lien physique
  };
  for (const Cas c : {Cas{"lien symbolique", true}, Cas{"lien physique", false}}) {
    SCOPED_TRACE(c.nom);
    AgentReel agent;
    EcranFactice ecran;
    agent.ecrireConfig(config(ecran.adresse(), touchesCommande(1)));
    std::filesystem::create_directories(agent.home() + "/Library/Logs");
    const std::string chemin = agent.home() + "/Library/Logs/tavexo.log";
    const std::string these = agent.home() + "/these.txt";
    const std::string contenu(11400, 'T');
    std::ofstream(these) << contenu;
    if (c.lienSymbolique) {
      std::filesystem::create_symlink(these, chemin);
    } else {
      std::filesystem::create_hard_link(these, chemin);
    }
    {
      Descripteur fichier(::open(chemin.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
      ASSERT_TRUE(fichier);
      agent.lancer({{"TAVEXO_JOURNAL_MAX", "4096"}}, fichier.fd());
    }
    auto s = ecran.accepter();
    ASSERT_TRUE(s);
    accueilSain(*s, 1);
    constexpr int kLignes = 300;  // environ 16 Kio, quatre fois la limite
    inonder(*s, kLignes);
    appuyerEtAttendre(*s, 1);

    const std::string texte = lireFichier(these);
    ASSERT_EQ(texte.compare(0, contenu.size(), contenu), 0)
        << "these.txt n'a plus son contenu : " << texte.size() << " octets, dont "
        << std::count(texte.begin(), texte.end(), 'T') << " de l'utilisateur";
    const auto lignes = messages(texte.substr(contenu.size()));
    ASSERT_FALSE(lignes.empty());
    EXPECT_EQ(std::count(lignes.begin(), lignes.end(),
                         "journal : " + chemin +
                             " n'est pas un fichier ordinaire à un seul lien — pas de rotation, "
                             "les lignes continuent dans le fichier ouvert"),
              1);
    suiteSansTrou(lignes, kLignes - 1);
    EXPECT_EQ(std::filesystem::is_symlink(chemin), c.lienSymbolique);
    EXPECT_FALSE(std::filesystem::exists(chemin + ".1"));
    EXPECT_FALSE(std::filesystem::exists(these + ".1"));
  }
}

TEST(JournalDeLAgent, SortieDErreurAilleursRienNeTourne) {
  struct Cas {
    const char* nom;
    bool fichier;  // la sortie d'erreur est un autre fichier ; sinon un tube
  };
  for (const Cas c : {Cas{"tube, comme un terminal", false}, Cas{"autre fichier", true}}) {
    SCOPED_TRACE(c.nom);
    AgentReel agent;
    EcranFactice ecran;
    agent.ecrireConfig(config(ecran.adresse(), touchesCommande(1)));
    std::filesystem::create_directories(agent.home() + "/Library/Logs");
    const std::string chemin = agent.home() + "/Library/Logs/tavexo.log";
    std::ofstream(chemin) << "ligne d'une course précédente\n";
    const std::string autre = agent.home() + "/autre.log";
    const std::map<std::string, std::string> env = {
        {"TAVEXO_JOURNAL_MAX", std::to_string(kLimite)}};
    if (c.fichier) {
      Descripteur fichier(::open(autre.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
      ASSERT_TRUE(fichier);
      agent.lancer(env, fichier.fd());
    } else {
      agent.lancer(env);
    }
    auto s = ecran.accepter();
    ASSERT_TRUE(s);
    accueilSain(*s, 1);
    constexpr int kLignes = 2000;  // environ 110 Kio, bien au-delà de la limite
    inonder(*s, kLignes);
    appuyerEtAttendre(*s, 1);

    EXPECT_EQ(lireFichier(chemin), "ligne d'une course précédente\n");
    EXPECT_FALSE(std::filesystem::exists(chemin + ".1"));
    if (c.fichier) {
      EXPECT_GT(taille(autre), kLimite);
      const auto lignes = messages(lireFichier(autre));
      suiteSansTrou(lignes, kLignes - 1);
      EXPECT_EQ(lignes.back(), "appui 1 sur \"k0\" : fait \"code 0\"");
    } else {
      agent.journal().attendre("appui 1 sur \"k0\" : fait \"code 0\"");
      suiteSansTrou(agent.journal().lignes(), kLignes - 1);
    }
  }
}

}  // namespace
}  // namespace tavexo
