// Le guet : configuration relue quand le fichier change, identité, applications
// ouvertes et fermées, icônes.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <set>
#include <utility>

#include "agent/macos_darwin.h"
#include "systeme/fichier.h"
#include "systeme/outils.h"

#include "tests/agent_outils.h"

namespace tavexo {
namespace {

using namespace essai;

std::string configJson(const std::string& ecran, const std::string& jeton,
                       const std::string& touches) {
  return "{\"ecran\":\"" + ecran + "\",\"machine\":\"mac-test\",\"jeton\":\"" + jeton +
         "\",\"touches\":[" + touches + "]}";
}

const char kDeuxTouches[] =
    "{\"id\":\"notes\",\"libelle\":\"Notes\",\"application\":\"com.apple.Notes\"},"
    "{\"id\":\"build\",\"libelle\":\"Build\",\"commande\":[\"make\"]}";

// Un dossier temporaire avec un config.json, et un agent qui le guette.
class Guet : public ::testing::Test {
 protected:
  void SetUp() override {
    char modele[] = "/tmp/tavexo-guet-XXXXXX";
    ASSERT_NE(mkdtemp(modele), nullptr);
    dossier_ = modele;
    chemin_ = dossier_ + "/config.json";
    ecrire(configJson(ecran_.adresse(), "j1", kDeuxTouches));
    agent_ = agentDeTest(j_.journal(), ecran_.adresse(), {}, chemin_);
    // Chaque touche a une icône : le journal ne parle que de la configuration.
    agent_->icone = [](const ToucheConfig&) {
      return std::make_shared<const std::string>("\x89PNG\r\n\x1a\n");
    };
    auto lu = lireConfig(chemin_);
    ASSERT_FALSE(lu.erreur) << lu.erreur.message();
    Garde garde(agent_->mu);
    agent_->config = lu.config;
  }
  void TearDown() override {
    marche_.reset();
    agent_.reset();
    std::remove(chemin_.c_str());
    ::rmdir(dossier_.c_str());
  }

  // Écrit le fichier en place (0600) et lui donne une date nouvelle.
  void ecrire(const std::string& contenu) {
    {
      std::ofstream f(chemin_, std::ios::trunc | std::ios::binary);
      f << contenu;
    }
    ::chmod(chemin_.c_str(), 0600);
    avancerDate();
  }
  // Donne au fichier une date de modification jamais vue, sans changer son contenu.
  void avancerDate() {
    ++secondes_;
    timespec dates[2] = {{secondes_, 0}, {secondes_, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin_.c_str(), dates, 0), 0);
  }
  void garderDate(time_t s) {
    timespec dates[2] = {{s, 0}, {s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin_.c_str(), dates, 0), 0);
  }

  void relier() { s_ = essai::relier(*agent_, ecran_); }

  JournalObserve j_;
  EcranFactice ecran_;
  std::string dossier_, chemin_;
  std::unique_ptr<Agent> agent_;
  std::unique_ptr<Marche> marche_;
  std::unique_ptr<CoteEcran> s_;
  time_t secondes_ = 1700000000;
};

TEST_F(Guet, FichierToucheRelitEtRenvoieListeEtEtats) {
  agent_->periode = 20ms;
  marche_ = std::make_unique<Marche>(*agent_);
  auto s = ecran_.accepter();
  s->accueillir();
  EXPECT_EQ(s->lire().Type, "touches");
  s->lire();
  s->lire();
  avancerDate();  // même contenu, date nouvelle
  EXPECT_EQ(j_.attendre("config relue").at(0), "config relue : 2 touches");
  const Message touches = s->lire();
  EXPECT_EQ(touches.Type, "touches");
  EXPECT_EQ(touches.Touches.size(), 2u);
  EXPECT_EQ(s->lire().ID, "notes");
  EXPECT_EQ(s->lire().ID, "build");
}

TEST_F(Guet, ContenuChangeSansChangerNiDateNiTailleNEstPasVu) {
  relier();
  struct stat avant {};
  ASSERT_EQ(::stat(chemin_.c_str(), &avant), 0);
  std::string autre = configJson(ecran_.adresse(), "j1", kDeuxTouches);
  autre.replace(autre.find("Notes\""), 5, "Nitos");  // même taille
  {
    std::ofstream f(chemin_, std::ios::trunc | std::ios::binary);
    f << autre;
  }
  garderDate(horodatageModification(avant).tv_sec);
  agent_->relireConfig();
  EXPECT_TRUE(j_.lignes().empty());
  Garde garde(agent_->mu);
  EXPECT_EQ(agent_->config.Touches.at(0).Libelle, "Notes");
}

TEST_F(Guet, JsonInvalideSignaleUneFoisAvecLesTouchesPrecedentes) {
  relier();
  ecrire("{\"ecran\": ");
  agent_->relireConfig();
  const auto lignes = j_.lignes();
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_EQ(lignes[0].rfind("config : config.json illisible : ", 0), 0u) << lignes[0];
  EXPECT_NE(lignes[0].find(" — la précédente reste"), std::string::npos);
  const Message touches = s_->lire();
  EXPECT_EQ(touches.Touches.size(), 2u);
  EXPECT_EQ(touches.Erreur.rfind("config.json illisible : ", 0), 0u) << touches.Erreur;
  EXPECT_EQ(s_->lire().ID, "notes");
  EXPECT_EQ(s_->lire().ID, "build");
  // Les tours suivants se taisent jusqu'au prochain changement.
  agent_->relireConfig();
  agent_->relireConfig();
  EXPECT_EQ(j_.lignes().size(), 1u);
  agent_->envoyerTouches();
  EXPECT_EQ(s_->lire().Type, "touches");  // rien ne s'est glissé avant
}

// Une adresse d'écran fautive à la relecture : la configuration précédente reste, la
// connexion aussi, et l'écran comme le journal reçoivent l'erreur.
TEST_F(Guet, AdresseFautiveGardeLaConnexionEtLaConfiguration) {
  relier();
  struct Cas {
    std::string ecran;
    std::string erreur;
  };
  const std::vector<Cas> cas = {
      {"127.0.0.1", "config.json : « ecran » : port manquant dans « 127.0.0.1 »"},
      {"127.0.0.1:99999", "config.json : « ecran » : port 99999 hors de 1 à 65535"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.ecran);
    ecrire(configJson(c.ecran, "j1", kDeuxTouches));
    EXPECT_TRUE(agent_->relireConfig());
    EXPECT_EQ(j_.lignes().back(), "config : " + c.erreur + " — la précédente reste");
    const Message touches = s_->lire();
    EXPECT_EQ(touches.Type, "touches");
    EXPECT_EQ(touches.Touches.size(), 2u);
    EXPECT_EQ(touches.Erreur, c.erreur);
    EXPECT_EQ(s_->lire().ID, "notes");
    EXPECT_EQ(s_->lire().ID, "build");
    Garde garde(agent_->mu);
    EXPECT_EQ(agent_->config.Ecran, ecran_.adresse());
    EXPECT_TRUE(agent_->conn);
  }
  // La connexion sert toujours.
  agent_->envoyerTouches();
  EXPECT_EQ(s_->lire().Type, "touches");
}

TEST_F(Guet, FichierSupprimePuisRemis) {
  relier();
  const std::string contenu = configJson(ecran_.adresse(), "j1", kDeuxTouches);
  ASSERT_EQ(std::remove(chemin_.c_str()), 0);
  agent_->relireConfig();
  agent_->relireConfig();
  const auto lignes = j_.lignes();
  ASSERT_EQ(lignes.size(), 1u);
  EXPECT_EQ(lignes[0],
            "config : stat " + chemin_ + " : No such file or directory — la précédente reste");
  const Message touches = s_->lire();
  EXPECT_EQ(touches.Erreur,
            "config.json introuvable : stat " + chemin_ + " : No such file or directory");
  EXPECT_EQ(touches.Touches.size(), 2u);
  // Remis à l'identique, même à sa date d'avant : il compte comme changé.
  {
    std::ofstream f(chemin_, std::ios::binary);
    f << contenu;
  }
  ::chmod(chemin_.c_str(), 0600);
  agent_->relireConfig();
  EXPECT_EQ(j_.lignes().at(1), "config relue : 2 touches");
  const Message retour = s_->lire();
  EXPECT_EQ(retour.Type, "touches");
  EXPECT_EQ(retour.Erreur, "");
}

// Le fichier est là mais ne se lit pas (une boucle de liens) : « illisible », pas
// « introuvable », qui enverrait chercher un fichier qui existe.
TEST_F(Guet, BoucleDeLiensDiteIllisible) {
  relier();
  ASSERT_EQ(std::remove(chemin_.c_str()), 0);
  const std::string autre = dossier_ + "/autre.json";
  ASSERT_EQ(::symlink(autre.c_str(), chemin_.c_str()), 0);
  ASSERT_EQ(::symlink(chemin_.c_str(), autre.c_str()), 0);
  agent_->relireConfig();
  const Message touches = s_->lire();
  EXPECT_EQ(touches.Erreur,
            "config.json illisible : stat " + chemin_ + " : Too many levels of symbolic links");
  EXPECT_EQ(touches.Touches.size(), 2u);
  std::remove(autre.c_str());
}

// Une date de modification à l'époque même (touch -d @0) est une date comme une autre :
// elle ne doit pas passer pour « fichier absent », sans quoi la suppression qui suit
// n'était jamais signalée.
TEST_F(Guet, FichierDateDeLEpoquePuisSupprimeEstSignale) {
  relier();
  garderDate(0);
  agent_->relireConfig();
  EXPECT_EQ(j_.attendre("config relue").at(0), "config relue : 2 touches");
  EXPECT_EQ(s_->lire().Erreur, "");
  s_->lire();
  s_->lire();
  ASSERT_EQ(std::remove(chemin_.c_str()), 0);
  agent_->relireConfig();
  EXPECT_EQ(j_.lignes().back(),
            "config : stat " + chemin_ + " : No such file or directory — la précédente reste");
  EXPECT_EQ(s_->lire().Erreur,
            "config.json introuvable : stat " + chemin_ + " : No such file or directory");
}

// Le message des droits trop larges conseille « chmod 600 » ; le chmod ne change ni la
// date ni la taille, mais doit suffire pour que le fichier soit relu au tour suivant.
TEST_F(Guet, ChmodSeulEstUnChangement) {
  relier();
  {
    std::ofstream f(chemin_, std::ios::trunc | std::ios::binary);
    f << configJson(ecran_.adresse(), "j1", kDeuxTouches);
  }
  ASSERT_EQ(::chmod(chemin_.c_str(), 0644), 0);
  avancerDate();
  agent_->relireConfig();
  EXPECT_EQ(s_->lire().Erreur,
            "config.json est lisible par d'autres que son propriétaire : chmod 600 (droits "
            "-rw-r--r--)");
  s_->lire();
  s_->lire();
  struct stat avant {};
  ASSERT_EQ(::stat(chemin_.c_str(), &avant), 0);

  ASSERT_EQ(::chmod(chemin_.c_str(), 0600), 0);
  struct stat apres {};
  ASSERT_EQ(::stat(chemin_.c_str(), &apres), 0);
  ASSERT_EQ(dateModification(apres), dateModification(avant));
  ASSERT_EQ(apres.st_size, avant.st_size);
  agent_->relireConfig();
  EXPECT_EQ(j_.lignes().back(), "config relue : 2 touches");
  const Message touches = s_->lire();
  EXPECT_EQ(touches.Erreur, "");
  EXPECT_EQ(touches.Touches.size(), 2u);
  // Puis plus rien tant que rien ne change.
  agent_->relireConfig();
  EXPECT_EQ(j_.lignes().size(), 2u);
}

// Un tube nommé à la place du fichier bloquait le guet pour toujours : plus de
// relecture, plus d'états d'applications. Il est refusé tout de suite, comme tout
// fichier refusé : une ligne, l'erreur à l'écran, la configuration précédente reste.
TEST_F(Guet, TubeALaPlaceDuFichierRefuseSansBloquer) {
  relier();
  ASSERT_EQ(std::remove(chemin_.c_str()), 0);
  ASSERT_EQ(::mkfifo(chemin_.c_str(), 0600), 0);
  auto tour = std::async(std::launch::async, [&] { agent_->relireConfig(); });
  if (tour.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    const int fd = ::open(chemin_.c_str(), O_WRONLY | O_NONBLOCK);  // débloque le guet
    if (fd >= 0) ::close(fd);
    FAIL() << "relireConfig bloque sur un tube nommé";
  }
  const std::string refus =
      "config.json n'est pas un fichier ordinaire : c'est un tube nommé (FIFO)";
  EXPECT_EQ(j_.lignes(),
            (std::vector<std::string>{"config : " + refus + " — la précédente reste"}));
  const Message touches = s_->lire();
  EXPECT_EQ(touches.Erreur, refus);
  EXPECT_EQ(touches.Touches.size(), 2u);
  Garde garde(agent_->mu);
  EXPECT_EQ(agent_->config.Jeton, "j1");
}

TEST_F(Guet, JetonChangePendantLaConnexionCoupeSansRienEnvoyer) {
  relier();
  ecrire(configJson(ecran_.adresse(), "j2", kDeuxTouches));
  agent_->relireConfig();
  EXPECT_TRUE(s_->lireErreur().est(ErrFinDeFlux()));
  Garde garde(agent_->mu);
  EXPECT_EQ(agent_->config.Jeton, "j2");
}

TEST_F(Guet, IdentiteChangeePendantLAttenteDeLAccueilCoupeEtRepartAussitot) {
  marche_ = std::make_unique<Marche>(*agent_);
  // Deux refus d'abord : l'attente entre deux essais a grandi (5, puis 10 ms).
  for (int i = 0; i < 2; ++i) {
    auto s = ecran_.accepter();
    s->lire();
    s->ecrireType("refus", "pas encore");
  }
  auto s = ecran_.accepter();
  EXPECT_EQ(s->lire().Machine, "mac-test");
  // L'écran retient son accueil ; la machine change entre-temps.
  std::string neuve = configJson(ecran_.adresse(), "j1", kDeuxTouches);
  neuve.replace(neuve.find("mac-test"), 8, "mac-neuf");
  ecrire(neuve);
  agent_->relireConfig();
  EXPECT_EQ(j_.attendre("config relue").at(0), "config relue : 2 touches");
  // Sans attendre l'accueil, l'agent ferme la connexion présentée sous l'ancien nom :
  // l'écran voit la fin du flux, sans liste ni états.
  const Erreur fin = s->lireErreur();
  EXPECT_TRUE(fin.est(ErrFinDeFlux())) << fin.message();
  // La nouvelle identité se présente après l'attente minimale, pas après 20 ms.
  auto suivante = ecran_.accepter();
  ASSERT_TRUE(suivante);
  EXPECT_EQ(suivante->lire().Machine, "mac-neuf");
  const auto essais = j_.attendre("nouvel essai", 3);
  ASSERT_EQ(essais.size(), 3u);
  EXPECT_EQ(essais[2], "écran : connexion fermée — nouvel essai dans 5ms");
}

// Un jeton corrigé après des refus : l'attente avait grandi (ici, une heure), et la
// nouvelle identité attendait sa fin pour se présenter. Relue, elle se présente
// aussitôt ; une relecture qui ne change pas l'identité laisse l'attente courir.
TEST_F(Guet, IdentiteChangeePendantLAttenteSePresenteAussitot) {
  agent_->attenteMin = 1h;
  agent_->attenteMax = 1h;
  marche_ = std::make_unique<Marche>(*agent_);
  {
    auto s = ecran_.accepter();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->lire().Jeton, "j1");
    s->ecrireType("refus", "jeton refusé");
  }
  j_.attendre("nouvel essai dans 1h");
  ASSERT_TRUE(attendreAttente(*agent_));
  ecrire(configJson(ecran_.adresse(), "j1", "{\"id\":\"seule\",\"libelle\":\"Seule\",\"commande\":[\"true\"]}"));
  agent_->relireConfig();
  {
    Garde garde(agent_->mu);
    EXPECT_TRUE(agent_->attenteSession) << "une relecture sans nouvelle identité a abrégé l'attente";
  }
  ecrire(configJson(ecran_.adresse(), "j2", kDeuxTouches));
  agent_->relireConfig();
  auto s = ecran_.accepter();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->lire().Jeton, "j2");
  j_.attendre(
      "écran : identité changée dans config.json : nouvelle présentation — nouvel essai tout de "
      "suite");
}

TEST_F(Guet, IdentiteChangeeHorsConnexionServiraALaProchaine) {
  agent_->relireConfig();  // rien n'a changé : rien ne se passe
  ecrire(configJson(ecran_.adresse(), "j2", kDeuxTouches));
  agent_->relireConfig();
  EXPECT_EQ(j_.lignes().at(0), "config relue : 2 touches");
  marche_ = std::make_unique<Marche>(*agent_);
  auto s = ecran_.accepter();
  EXPECT_EQ(s->lire().Jeton, "j2");
}

TEST_F(Guet, RecritureEnPlaceAMoitieLuePuisRetablie) {
  relier();
  const std::string complet =
      configJson(ecran_.adresse(), "j1", std::string(kDeuxTouches) + "," +
                                             "{\"id\":\"trois\",\"libelle\":\"3\","
                                             "\"commande\":[\"true\"]}");
  ecrire(complet.substr(0, complet.size() / 2));  // l'éditeur n'a pas fini d'écrire
  agent_->relireConfig();
  EXPECT_EQ(s_->lire().Touches.size(), 2u);
  s_->lire();
  s_->lire();
  ecrire(complet);
  agent_->relireConfig();
  EXPECT_EQ(j_.lignes().size(), 2u);
  EXPECT_EQ(j_.lignes().at(1), "config relue : 3 touches");
  const Message touches = s_->lire();
  EXPECT_EQ(touches.Touches.size(), 3u);
  EXPECT_EQ(touches.Erreur, "");
}

TEST_F(Guet, ApplicationsOuvertesPuisFermeesPourDeuxTouchesDuMemeBundle) {
  std::mutex mu;
  Resultat<Ouvertes> liste;
  agent_->apps = [&] {
    std::lock_guard<std::mutex> garde(mu);
    return liste;
  };
  {
    Garde garde(agent_->mu);
    // Le même bundle écrit dans une autre casse : LaunchServices l'ouvre, et lsappinfo le
    // dit ouvert sous la casse de l'application.
    agent_->config.Touches.push_back(toucheApplication("notes2", "com.apple.notes"));
  }
  relier();
  auto poser = [&](Resultat<Ouvertes> r) {
    std::lock_guard<std::mutex> garde(mu);
    liste = std::move(r);
  };
  poser({{{"com.apple.Notes", true}}, {}});
  agent_->relireApplications();
  EXPECT_EQ(s_->ligne(), "{\"type\":\"etat\",\"id\":\"notes\",\"ouverte\":true}\n");
  EXPECT_EQ(s_->ligne(), "{\"type\":\"etat\",\"id\":\"notes2\",\"ouverte\":true}\n");
  poser({{}, Erreur("exit status 1")});  // liste ratée : rien, l'ensemble reste
  agent_->relireApplications();
  poser({{{"com.apple.Notes", true}, {"com.other", true}}, {}});  // rien de changé
  agent_->relireApplications();
  poser({{}, {}});
  agent_->relireApplications();
  EXPECT_EQ(s_->ligne(), "{\"type\":\"etat\",\"id\":\"notes\",\"ouverte\":false}\n");
  EXPECT_EQ(s_->ligne(), "{\"type\":\"etat\",\"id\":\"notes2\",\"ouverte\":false}\n");
}

TEST_F(Guet, ListeDuDemarrageNEnvoieRienAvantLAccueil) {
  agent_->apps = [] { return Resultat<Ouvertes>{{{"com.apple.Notes", true}}, {}}; };
  marche_ = std::make_unique<Marche>(*agent_);
  auto s = ecran_.accepter();
  EXPECT_EQ(s->lire().Type, "bonjour");
  s->ecrireType("bienvenue");
  EXPECT_EQ(s->lire().Type, "touches");
  EXPECT_EQ(s->ligne(), "{\"type\":\"etat\",\"id\":\"notes\",\"ouverte\":true}\n");
}

TEST_F(Guet, IconesRetenuesOuLaisseesDeCote) {
  const std::string signature = "\x89PNG\r\n\x1a\n";
  std::mutex mu;  // garde demandes
  std::multiset<std::string> demandes;
  agent_->icone = [&](const ToucheConfig& t) -> Png {
    {
      std::lock_guard<std::mutex> garde(mu);
      demandes.insert(t.ID);
    }
    // Les premières touches répondent les dernières : le journal doit tout de même
    // suivre l'ordre des touches.
    std::this_thread::sleep_for(std::chrono::milliseconds(t.ID == "absente" ? 60 : 0) +
                                std::chrono::milliseconds(t.ID == "nue" ? 80 : 0));
    if (t.ID == "juste")
      return std::make_shared<const std::string>(signature + std::string(65528, 'x'));
    if (t.ID == "trop")
      return std::make_shared<const std::string>(signature + std::string(65529, 'x'));
    if (t.ID == "faux") return std::make_shared<const std::string>("GIF89a");
    if (t.ID == "vide") return std::make_shared<const std::string>();
    return nullptr;
  };
  auto avecIcone = [](ToucheConfig t, const std::string& icone) {
    t.Icone = icone;
    return t;
  };
  {
    Garde garde(agent_->mu);
    agent_->config.Touches = {
        avecIcone(toucheCommande("emoji", {"x"}), "🎵"),
        toucheCommande("nue", {"x"}),
        avecIcone(toucheCommande("absente", {"x"}), "/nulle/part.png"),
        toucheApplication("sansicone", "com.example.Rien"),
        avecIcone(toucheCommande("juste", {"x"}), "juste.png"),
        avecIcone(toucheCommande("trop", {"x"}), "trop.PNG"),
        avecIcone(toucheCommande("faux", {"x"}), "faux.png"),
        avecIcone(toucheCommande("vide", {"x"}), "vide.png"),
    };
  }
  agent_->calculerIcones();
  // Un emoji ne demande rien ; une commande sans icône demande, et se tait. Chaque
  // autre touche est demandée une fois.
  EXPECT_EQ(demandes, (std::multiset<std::string>{"nue", "absente", "sansicone", "juste", "trop",
                                                  "faux", "vide"}));
  EXPECT_EQ(j_.lignes(), (std::vector<std::string>{
                             "absente : pas d'icône, libellé seul",
                             "sansicone : pas d'icône, libellé seul",
                             "trop : icône laissée de côté (65537 octets), libellé seul",
                             "faux : icône laissée de côté (6 octets), libellé seul",
                             "vide : icône laissée de côté (0 octets), libellé seul",
                         }));
  Garde garde(agent_->mu);
  ASSERT_EQ(agent_->icones.size(), 1u);
  EXPECT_EQ(agent_->icones.at("juste")->size(), 65536u);
}

// Une passe qui dépasse son budget ne lance plus de demande : les touches qui attendent
// partent avec leur libellé seul, et le tic suivant du guet les reprend, puis renvoie
// la liste avec leurs icônes.
TEST_F(Guet, PasseTropLongueRemetLesIconesAuTicSuivant) {
  const Png png = std::make_shared<const std::string>("\x89PNG\r\n\x1a\n");
  std::mutex mu;  // garde demandes
  std::vector<std::string> demandes;
  agent_->iconesMax = 1;
  agent_->budgetIcones = 50ms;  // ne sert plus qu'au texte de la ligne
  // La première demande use tout le budget de la passe : dit par le crochet, pas par
  // l'horloge, pour qu'une machine chargée ne l'épuise pas avant elle.
  std::atomic<bool> epuise{false};
  agent_->budgetIconesUse = [&](std::chrono::steady_clock::time_point) { return epuise.load(); };
  bool premiere = true;  // sous mu
  agent_->icone = [&](const ToucheConfig& t) -> Png {
    std::lock_guard<std::mutex> garde(mu);
    demandes.push_back(t.ID);
    if (std::exchange(premiere, false)) epuise = true;
    return png;
  };
  std::vector<ToucheConfig> touches;
  for (int i = 0; i < 5; ++i) {
    ToucheConfig t = toucheCommande("k" + std::to_string(i), {"true"});
    t.Icone = "k" + std::to_string(i) + ".png";
    touches.push_back(t);
  }
  {
    Garde garde(agent_->mu);
    agent_->config.Touches = touches;
  }
  agent_->calculerIcones();
  EXPECT_EQ(j_.lignes(), (std::vector<std::string>{
                             "icônes : 4 touches remises à la passe suivante (passe de plus de "
                             "50ms), libellé seul en attendant"}));
  {
    Garde garde(agent_->mu);
    EXPECT_EQ(agent_->icones.size(), 1u);
    EXPECT_EQ(agent_->iconesRemises, (std::vector<std::string>{"k1", "k2", "k3", "k4"}));
  }

  // Le guet reprend les touches remises, et elles seules, puis renvoie liste et états.
  epuise = false;  // la passe suivante a tout son budget
  relier();
  agent_->periode = 20ms;
  Signal arret;
  std::thread guet([&] { agent_->surveiller(arret); });
  const Message liste = s_->lire();
  arret.declencher();
  guet.join();
  ASSERT_EQ(liste.Type, "touches");
  ASSERT_EQ(liste.Touches.size(), 5u);
  for (const Touche& t : liste.Touches) EXPECT_TRUE(t.Icone.PNG) << t.ID;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(s_->lire().Type, "etat");
  {
    std::lock_guard<std::mutex> garde(mu);
    EXPECT_EQ(demandes, (std::vector<std::string>{"k0", "k1", "k2", "k3", "k4"}));
  }
  EXPECT_FALSE(agent_->reprendreIcones());  // plus rien à reprendre
  Garde garde(agent_->mu);
  EXPECT_EQ(agent_->icones.size(), 5u);
  EXPECT_TRUE(agent_->iconesRemises.empty());
}

// Les demandes d'une passe vont côte à côte, jamais plus de iconesMax à la fois. Chaque
// demande attend qu'autant de demandes que la borne le permet soient en cours : une
// passe faite une touche après l'autre, ou plus large que la borne, se voit.
TEST_F(Guet, IconesDemandeesCoteACoteSansDepasserLaBorne) {
  struct Cas {
    int borne;
    std::size_t touches;
    std::size_t attendu;  // demandes à la fois au plus fort de la passe
  };
  const std::vector<Cas> cas = {{1, 5, 1}, {0, 5, 1}, {3, 60, 3}, {8, 60, 8}, {8, 5, 5}};
  for (const Cas& c : cas) {
    std::mutex mu;  // garde enCours, auPlus, demandes, abandon
    std::condition_variable cv;
    std::size_t enCours = 0, auPlus = 0, demandes = 0;
    bool abandon = false;  // une attente a échoué : les suivantes n'attendent plus
    agent_->iconesMax = c.borne;
    agent_->icone = [&](const ToucheConfig&) -> Png {
      std::unique_lock<std::mutex> verrou(mu);
      ++demandes;
      auPlus = std::max(auPlus, ++enCours);
      cv.notify_all();
      if (!cv.wait_for(verrou, kPatience, [&] { return abandon || auPlus >= c.attendu; })) {
        abandon = true;
      }
      --enCours;
      return nullptr;
    };
    std::vector<ToucheConfig> touches;
    for (std::size_t i = 0; i < c.touches; ++i) {
      // Des applications distinctes : deux touches de même source ne feraient qu'une
      // demande.
      touches.push_back(
          toucheApplication("k" + std::to_string(i), "com.example.k" + std::to_string(i)));
    }
    {
      Garde garde(agent_->mu);
      agent_->config.Touches = touches;
    }
    const auto debut = Horloge::now();
    agent_->calculerIcones();
    const std::string nom =
        "borne " + std::to_string(c.borne) + ", " + std::to_string(c.touches) + " touches";
    EXPECT_LT(Horloge::now() - debut, kPatience) << nom;
    std::lock_guard<std::mutex> garde(mu);
    EXPECT_EQ(demandes, c.touches) << nom;
    EXPECT_EQ(auPlus, c.attendu) << nom;
  }
}

// Une passe avec les vrais outils de l'icône (remplacés par des scripts lents) : mêmes
// icônes et même journal qu'une passe faite une touche après l'autre, et jamais plus de
// iconesMax outils à la fois.
class IconesParOutils : public ::testing::Test {
 protected:
  void SetUp() override {
    char modele[] = "/tmp/tavexo-icones-XXXXXX";
    ASSERT_NE(mkdtemp(modele), nullptr);
    dossier_ = modele;
    ASSERT_EQ(::mkdir((dossier_ + "/bin").c_str(), 0700), 0);
    Outils o;
    o.mdfind = dossier_ + "/bin/mdfind";
    o.plutil = dossier_ + "/bin/plutil";
    o.sips = dossier_ + "/bin/sips";
    o.lsappinfo = dossier_ + "/bin/lsappinfo";
    remplacerOutils(o);
  }
  void TearDown() override {
    remplacerOutils(Outils());
    std::error_code ec;
    std::filesystem::remove_all(dossier_, ec);
  }

  // Chaque remplaçant note « + » en commençant et « - » en finissant dans un même
  // journal : l'ordre des ajouts dit combien tournaient à la fois.
  void outil(const std::string& nom, const std::string& corps) {
    const std::string chemin = dossier_ + "/bin/" + nom;
    {
      std::ofstream f(chemin, std::ios::binary);
      f << "#!/bin/sh\necho + >> '" << dossier_ << "/bin/courses'\n"
        << "trap \"echo - >> '" << dossier_ << "/bin/courses'\" EXIT\n"
        << corps << "\n";
    }
    ASSERT_EQ(::chmod(chemin.c_str(), 0755), 0);
  }
  // Outils à la fois au plus fort, et courses en tout.
  std::pair<int, int> courses() const {
    std::ifstream f(dossier_ + "/bin/courses");
    int enCours = 0, auPlus = 0, total = 0;
    for (std::string l; std::getline(f, l);) {
      if (l == "+") {
        ++total;
        auPlus = std::max(auPlus, ++enCours);
      } else {
        --enCours;
      }
    }
    return {auPlus, total};
  }

  std::unique_ptr<Agent> agent(Journal& journal, int borne, std::vector<ToucheConfig> touches,
                               const std::string& cache) {
    auto a = agentDeTest(journal, "127.0.0.1:1", std::move(touches));
    a->iconesMax = borne;
    a->icone = [cache](const ToucheConfig& t) { return iconePNG(t, cache); };
    return a;
  }

  std::string dossier_;
};

TEST_F(IconesParOutils, MemesIconesEtMemeJournalQuUnePasseSequentielle) {
  const std::string fixture = std::string(TAVEXO_SOURCE) + "/tests/donnees/icone16.png";
  const std::string app = dossier_ + "/Notes.app";
  std::filesystem::create_directories(app + "/Contents/Resources");
  std::ofstream(app + "/Contents/Resources/AppIcon.icns") << "icns";
  for (const char* nom : {"logo.png", "grand.png", "vide.png"}) {
    std::ofstream(dossier_ + "/" + nom) << nom;
  }
  // La recherche ne trouve que com.apple.Notes, et échoue lentement pour les autres ; la
  // conversion rend selon la source. Les premières touches finissent ainsi après les
  // suivantes.
  outil("mdfind", "case \"$1\" in *com.apple.Notes*) sleep 0.05; echo '" + app +
                      "' ;; *) sleep 0.15; exit 1 ;; esac");
  outil("plutil", "echo AppIcon");
  outil("sips", "f='" + fixture +
                    "'\n"
                    "case \"$6\" in\n"
                    "  *logo.png) sleep 0.2; cp \"$f\" \"$8\" ;;\n"
                    "  *AppIcon.icns) sleep 0.1; cp \"$f\" \"$8\" ;;\n"
                    "  *grand.png) printf '\\211PNG\\r\\n\\032\\n' > \"$8\"\n"
                    "    head -c 70075 /dev/zero >> \"$8\" ;;\n"
                    "  *vide.png) : > \"$8\" ;;\n"
                    "esac");
  auto touche = [](const std::string& id, const std::string& icone, const std::string& bundle) {
    ToucheConfig t = bundle.empty() ? toucheCommande(id, {"true"}) : toucheApplication(id, bundle);
    t.Icone = icone;
    return t;
  };
  const std::vector<ToucheConfig> touches = {
      touche("logo", dossier_ + "/logo.png", ""),
      touche("emoji", "🎵", ""),
      touche("notes", "", "com.apple.Notes"),
      touche("inconnue", "", "com.example.Inconnue"),  // la recherche échoue
      touche("grand", dossier_ + "/grand.png", ""),    // refusée : trop grande
      touche("nue", "", ""),
      touche("vide", dossier_ + "/vide.png", ""),  // zéro octet
      touche("absente", dossier_ + "/absente.png", ""),
      touche("notes2", "", "com.apple.Notes"),
      touche("logo2", dossier_ + "/logo.png", "com.apple.Notes"),  // le fichier l'emporte
  };
  // Deux passes chacune, cache froid puis chaud : la conversion trop grande ou vide
  // n'est refusée par l'appelant qu'une fois l'entrée au cache.
  struct Passes {
    std::vector<std::string> journal;
    std::vector<std::map<std::string, std::string>> icones;
  };
  auto passer = [&](int borne) {
    JournalObserve j;
    auto a = agent(j.journal(), borne, touches, dossier_ + "/cache" + std::to_string(borne));
    Passes p;
    for (int passe = 0; passe < 2; ++passe) {
      a->calculerIcones();
      Garde garde(a->mu);
      p.icones.emplace_back();
      for (const auto& [id, png] : a->icones) p.icones.back()[id] = *png;
    }
    p.journal = j.lignes();
    return p;
  };
  const Passes sequentielle = passer(1);
  const Passes parallele = passer(8);
  EXPECT_EQ(parallele.journal, sequentielle.journal);
  EXPECT_EQ(parallele.icones, sequentielle.icones);
  // Et la passe séquentielle est bien celle que l'on attend.
  // Chaque ligne « pas d'icône » dit pourquoi.
  const std::string absente =
      "absente : pas d'icône, libellé seul — fichier « " + dossier_ + "/absente.png » introuvable";
  EXPECT_EQ(sequentielle.journal,
            (std::vector<std::string>{
                "inconnue : pas d'icône, libellé seul — mdfind : exit status 1",
                "grand : pas d'icône, libellé seul — conversion de 70083 octets, plus que 65536",
                "vide : pas d'icône, libellé seul — la conversion n'est pas un PNG",
                absente,
                "inconnue : pas d'icône, libellé seul — mdfind : exit status 1",
                // La taille du fichier, pas celle de la lecture bornée.
                "grand : icône laissée de côté (70083 octets), libellé seul",
                "vide : icône laissée de côté (0 octets), libellé seul",
                absente,
            }));
  std::ifstream f(fixture, std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::map<std::string, std::string> attendues = {
      {"logo", png}, {"notes", png}, {"notes2", png}, {"logo2", png}};
  for (const auto& icones : sequentielle.icones) EXPECT_EQ(icones, attendues);
}

TEST_F(IconesParOutils, SoixanteTouchesLentesJamaisPlusDOutilsQueLaBorne) {
  const std::string app = dossier_ + "/A.app";
  std::filesystem::create_directories(app + "/Contents/Resources");
  std::ofstream(app + "/Contents/Resources/AppIcon.icns") << "icns";
  outil("mdfind", "sleep 0.02; echo '" + app + "'");
  outil("plutil", "echo AppIcon");
  outil("sips", "sleep 0.02; exit 1");  // la conversion échoue : chaque passe la refait
  std::vector<ToucheConfig> touches;
  for (int i = 0; i < 60; ++i) {
    touches.push_back(
        toucheApplication("k" + std::to_string(i), "com.example.k" + std::to_string(i)));
  }
  JournalObserve j;
  auto a = agent(j.journal(), 8, touches, dossier_ + "/cache");
  a->calculerIcones();
  const auto [auPlus, total] = courses();
  EXPECT_EQ(total, 180);  // mdfind, plutil et sips pour chacune
  EXPECT_LE(auPlus, 8);
  EXPECT_EQ(j.lignes().size(), 60u);
}

// Plusieurs touches d'une même source (même fichier, ou même application sans fichier) :
// une seule demande, donc une seule recherche et une seule conversion, même cache froid
// et même quand elles partiraient côte à côte.
TEST_F(IconesParOutils, UneRechercheEtUneConversionParSourcePartagee) {
  const std::string fixture = std::string(TAVEXO_SOURCE) + "/tests/donnees/icone16.png";
  const std::string app = dossier_ + "/Notes.app";
  std::filesystem::create_directories(app + "/Contents/Resources");
  std::ofstream(app + "/Contents/Resources/AppIcon.icns") << "icns";
  std::ofstream(dossier_ + "/logo.png") << "logo";
  outil("mdfind", "echo '" + app + "'");
  outil("plutil", "echo AppIcon");
  outil("sips", "sleep 0.1; cp '" + fixture + "' \"$8\"");
  auto avecIcone = [](ToucheConfig t, const std::string& icone) {
    t.Icone = icone;
    return t;
  };
  const std::string logo = dossier_ + "/logo.png";
  JournalObserve j;
  auto a = agent(j.journal(), 8,
                 {avecIcone(toucheCommande("a", {"true"}), logo),
                  avecIcone(toucheCommande("b", {"true"}), logo),
                  avecIcone(toucheCommande("c", {"true"}), logo),
                  // Le fichier l'emporte sur l'application : même source que les trois.
                  avecIcone(toucheApplication("d", "com.apple.Notes"), logo),
                  toucheApplication("notes", "com.apple.Notes"),
                  toucheApplication("notes2", "com.apple.Notes")},
                 dossier_ + "/cache");
  a->calculerIcones();
  // sips pour logo.png, mdfind, plutil et sips pour Notes : quatre courses en tout.
  EXPECT_EQ(courses().second, 4);
  EXPECT_TRUE(j.lignes().empty());
  Garde garde(a->mu);
  EXPECT_EQ(a->icones.size(), 6u);
}

// Chaque outil reste en plan : le démarrage arrive tout de même au « bonjour », borné
// par le budget de la passe et les limites des outils ; chaque recherche arrêtée est au
// journal avec sa touche, et le guet finit de demander les icônes remises.
TEST_F(IconesParOutils, DemarrageAtteintBonjourQuandChaqueOutilResteEnPlan) {
  Outils o = outils();
  o.delai = 200ms;
  remplacerOutils(o);
  outil("mdfind", "exec sleep 30");
  outil("lsappinfo", "exec sleep 30");
  outil("plutil", "echo AppIcon");
  outil("sips", "exit 1");
  constexpr int kTouches = 20;
  std::vector<ToucheConfig> touches;
  for (int i = 0; i < kTouches; ++i) {
    touches.push_back(
        toucheApplication("k" + std::to_string(i), "com.example.k" + std::to_string(i)));
  }
  EcranFactice ecran;
  JournalObserve j;
  auto a = agentDeTest(j.journal(), ecran.adresse(), touches);
  a->icone = [cache = dossier_ + "/cache"](const ToucheConfig& t) { return iconePNG(t, cache); };
  a->apps = applicationsOuvertes;
  a->iconesMax = 8;
  a->budgetIcones = 300ms;
  a->periode = 50ms;
  {
    Marche marche(*a);
    auto s = ecran.accepter();
    ASSERT_TRUE(s);
    s->accueillir();
    const Message liste = s->lire();
    EXPECT_EQ(liste.Type, "touches");
    for (const Touche& t : liste.Touches) EXPECT_FALSE(t.Icone.PNG) << t.ID;
    // Une ligne par touche, au démarrage puis aux tics suivants, chacun borné.
    const auto lignes =
        j.attendre("pas d'icône, libellé seul — mdfind : délai dépassé (200ms)", kTouches);
    std::set<std::string> cles;
    for (const std::string& l : lignes) cles.insert(l.substr(0, l.find(' ')));
    EXPECT_EQ(cles.size(), static_cast<std::size_t>(kTouches));
    j.attendre("applications : lsappinfo : délai dépassé (200ms) — états inchangés");
  }
  Garde garde(a->mu);
  EXPECT_TRUE(a->iconesRemises.empty());
}

}  // namespace
}  // namespace tavexo
