// Le vrai binaire tavexo, de bout en bout, avec un HOME jetable et un écran factice.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "systeme/processus.h"
#include "tests/agent_outils.h"
#include "tests/aide_processus.h"
#include "tests/mesure_processus.h"

namespace tavexo {
namespace {

using namespace essai;
namespace fs = std::filesystem;

// Un HOME jetable, avec un dossier d'outils vide : aucun outil de macOS ne répond.
class Bout : public ::testing::Test {
 protected:
  void SetUp() override {
    char modele[] = "/tmp/tavexo-bout-XXXXXX";
    ASSERT_NE(mkdtemp(modele), nullptr);
    home_ = modele;
    fs::create_directories(home_ + "/outils");
    fs::create_directories(home_ + "/Library/Application Support/tavexo");
    chemin_ = home_ + "/Library/Application Support/tavexo/config.json";
    journal_ = home_ + "/journal.txt";
  }
  void TearDown() override {
    enfant_ = Enfant();  // tue et récolte l'agent s'il tourne encore
    fs::remove_all(home_);
  }

  void ecrireConfig(const std::string& contenu, mode_t mode = 0600) {
    std::ofstream(chemin_, std::ios::binary) << contenu;
    ::chmod(chemin_.c_str(), mode);
  }

  // Lance tavexo avec `arguments`, sa sortie d'erreur dans journal_. `avecHome` faux :
  // sans HOME.
  void lancer(std::vector<std::string> arguments, bool avecHome = true) {
    const int fd = ::open(journal_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    Descripteur sortie(fd);
    // L'enfant hérite de l'environnement du test au moment du lancement.
    const char* ancien = std::getenv("HOME");
    const std::string sauve = ancien ? ancien : "";
    if (avecHome) {
      ::setenv("HOME", home_.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    ::setenv("TAVEXO_OUTILS", (home_ + "/outils").c_str(), 1);
    Lancement l;
    l.programme = TAVEXO_BINAIRE;
    l.arguments = std::move(arguments);
    l.sortie = sortie.fd();
    l.erreurs = sortie.fd();
    auto e = Enfant::lancer(l);
    if (ancien) {
      ::setenv("HOME", sauve.c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
    ::unsetenv("TAVEXO_OUTILS");
    ASSERT_FALSE(e.erreur) << e.erreur.message();
    enfant_ = std::move(e.valeur);
  }

  // Un second tavexo sous le même HOME, sa sortie et ses erreurs dans journal2() ;
  // lancé, pas attendu.
  std::string journal2() const { return home_ + "/journal2.txt"; }
  Resultat<Enfant> lancerSecond() {
    Descripteur sortie(
        ::open(journal2().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!sortie) return {{}, Erreur("journal2.txt impossible à créer")};
    essai::Environnement home("HOME", home_.c_str());
    Lancement l;
    l.programme = TAVEXO_BINAIRE;
    l.sortie = sortie.fd();
    l.erreurs = sortie.fd();
    return Enfant::lancer(l);
  }

  // Attend la fin de tavexo ; rend son statut et les messages de son journal (sans la
  // date de chaque ligne, dont on vérifie la forme).
  std::pair<int, std::vector<std::string>> finir() {
    Fin fin;
    EXPECT_TRUE(enfant_.attendreJusqua(Horloge::now() + kPatience, fin));
    return {fin.parSignal ? -fin.signal : fin.code, messages()};
  }
  std::vector<std::string> messages() {
    std::ifstream f(journal_);
    std::vector<std::string> lignes;
    const std::regex date("^\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} (.*)$");
    for (std::string l; std::getline(f, l);) {
      std::smatch m;
      EXPECT_TRUE(std::regex_match(l, m, date)) << l;
      lignes.push_back(m[1]);
    }
    return lignes;
  }

  std::string home_, chemin_, journal_;
  Enfant enfant_;
};

TEST_F(Bout, DemarragesFatals) {
  struct Cas {
    const char* nom;
    std::string contenu;  // vide : pas de fichier
    mode_t mode;
    bool avecHome;
    std::string message;  // après « CHEMIN : », ou le message entier sans HOME
  };
  const std::vector<Cas> cas = {
      {"sans HOME", "{}", 0600, false, "$HOME is not defined"},
      {"sans fichier", "", 0600, true, "No such file or directory"},
      {"sans écran", "{\"jeton\":\"j\"}", 0600, true, "config.json : « ecran » manquant"},
      // Le jeton n'est jamais envoyé à un port que getaddrinfo aurait ramené en silence
      // dans l'intervalle (99999 devenait 34463).
      {"port hors limites", "{\"ecran\":\"127.0.0.1:99999\",\"jeton\":\"j\"}", 0600, true,
       "config.json : « ecran » : port 99999 hors de 1 à 65535"},
      {"port manquant", "{\"ecran\":\"127.0.0.1\",\"jeton\":\"j\"}", 0600, true,
       "config.json : « ecran » : port manquant dans « 127.0.0.1 »"},
      {"droits trop larges", "{\"ecran\":\"h:1\",\"jeton\":\"j\"}", 0640, true,
       "config.json est lisible par d'autres que son propriétaire : chmod 600 (droits "
       "-rw-r-----)"},
      // Un tube nommé sans écrivain bloquait le démarrage avant toute ligne.
      {"tube nommé", "FIFO", 0600, true,
       "config.json n'est pas un fichier ordinaire : c'est un tube nommé (FIFO)"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    if (c.contenu == "FIFO") {
      ASSERT_EQ(::mkfifo(chemin_.c_str(), c.mode), 0);
    } else if (!c.contenu.empty()) {
      ecrireConfig(c.contenu, c.mode);
    }
    lancer({}, c.avecHome);
    const auto [statut, lignes] = finir();
    EXPECT_EQ(statut, 1);
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0], c.avecHome ? chemin_ + " : " + c.message : c.message);
    std::remove(chemin_.c_str());
  }
}

// Lancé sans sortie standard ni sortie d'erreur, l'agent leur donne /dev/null avant
// tout : sans quoi son premier tube prenait les numéros 1 et 2, le journal y écrivait
// jusqu'à le remplir, et l'agent se figeait après quelques centaines d'appuis.
TEST_F(Bout, FluxStandardFermesAuDemarrage) {
  EcranFactice ecran;
  ecrireConfig("{\"ecran\":\"" + ecran.adresse() + "\",\"jeton\":\"j\",\"machine\":\"m\"}");
  const char* ancien = std::getenv("HOME");
  const std::string sauve = ancien ? ancien : "";
  ::setenv("HOME", home_.c_str(), 1);
  Lancement l;
  l.programme = "sh";
  l.arguments = {"-c", "exec \"$0\" >&- 2>&-", TAVEXO_BINAIRE};
  auto e = Enfant::lancer(l);
  if (ancien) {
    ::setenv("HOME", sauve.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  ASSERT_FALSE(e.erreur) << e.erreur.message();
  enfant_ = std::move(e.valeur);
  auto s = ecran.accepter();
  ASSERT_TRUE(s);
  s->accueillir();
  ASSERT_EQ(s->lire().Type, "touches");
  // /proc sous Linux, proc_pidfdinfo sous macOS : un tube n'y passerait pas pour
  // /dev/null.
  for (const int fd : {1, 2}) {
    EXPECT_EQ(essai::cheminDescripteur(enfant_.pid(), fd), "/dev/null") << fd;
  }
  // Chaque appui écrit deux lignes au journal : bien plus qu'un tube n'en tient.
  constexpr int kAppuis = 2000;
  std::string lot;
  for (int i = 1; i <= kAppuis; ++i) {
    lot += "{\"type\":\"appui\",\"numero\":" + std::to_string(i) + ",\"touche\":\"x\"}\n";
  }
  s->ecrireBrut(lot);
  for (int i = 1; i <= kAppuis; ++i) {
    const Message m = s->lire();
    ASSERT_EQ(m.Numero, static_cast<std::uint64_t>(i)) << EncoderLigne(m);
    ASSERT_EQ(m.Issue, "echoue");
  }
}

// TAVEXO_OUTILS détourne tous les outils : un dossier que d'autres pourraient remplir
// est refusé, fatalement, et un dossier sain est annoncé au journal.
TEST_F(Bout, DossierDOutilsRemplacesVerifieEtAnnonce) {
  const std::string outils = home_ + "/outils";
  struct Cas {
    const char* nom;
    mode_t dossier;
    mode_t mdfind;        // 0 : pas d'outil
    std::string message;  // vide : accepté
  };
  const std::vector<Cas> cas = {
      {"dossier ouvert à tous", 01777, 0755,
       "TAVEXO_OUTILS : « " + outils +
           " » est modifiable par d'autres que son propriétaire (droits 1777)"},
      {"dossier du groupe", 0775, 0,
       "TAVEXO_OUTILS : « " + outils +
           " » est modifiable par d'autres que son propriétaire (droits 0775)"},
      {"outil ouvert à tous", 0755, 0777,
       "TAVEXO_OUTILS : « " + outils +
           "/mdfind » est modifiable par d'autres que son propriétaire (droits 0777)"},
      {"sain", 0755, 0755, ""},
  };
  EcranFactice ecran;
  ecrireConfig("{\"ecran\":\"" + ecran.adresse() + "\",\"jeton\":\"j\",\"machine\":\"m\"}");
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    std::remove((outils + "/mdfind").c_str());
    if (c.mdfind != 0) {
      std::ofstream(outils + "/mdfind") << "#!/bin/sh\n";
      ASSERT_EQ(::chmod((outils + "/mdfind").c_str(), c.mdfind), 0);
    }
    ASSERT_EQ(::chmod(outils.c_str(), c.dossier), 0);
    lancer({});
    if (c.message.empty()) {
      auto s = ecran.accepter();
      ASSERT_TRUE(s);
      s->accueillir();
      ::kill(enfant_.pid(), SIGKILL);
      finir();
      const auto lignes = messages();
      ASSERT_FALSE(lignes.empty());
      EXPECT_EQ(lignes[0], "outils de macOS pris dans \"" + outils +
                               "\" (TAVEXO_OUTILS), pas dans le système");
    } else {
      const auto [statut, lignes] = finir();
      EXPECT_EQ(statut, 1);
      EXPECT_EQ(lignes, std::vector<std::string>{c.message});
    }
  }
}

TEST_F(Bout, DossierDOutilsDUnAutreUtilisateurRefuse) {
  if (::getuid() != 0) GTEST_SKIP() << "donner un fichier à un autre utilisateur demande root";
  const std::string outils = home_ + "/outils";
  ASSERT_EQ(::chown(outils.c_str(), 65534, 65534), 0);
  ecrireConfig("{\"ecran\":\"127.0.0.1:9\",\"jeton\":\"j\",\"machine\":\"m\"}");
  lancer({});
  const auto [statut, lignes] = finir();
  EXPECT_EQ(statut, 1);
  EXPECT_EQ(lignes, std::vector<std::string>{"TAVEXO_OUTILS : « " + outils +
                                             " » n'appartient pas à l'utilisateur"});
}

// Un second agent pour le même utilisateur (tavexo.app ouvert d'un double clic pendant
// que launchd le fait tourner) s'arrête aussitôt, en nommant le premier.
TEST_F(Bout, SecondAgentRefuse) {
  EcranFactice ecran;
  ecrireConfig("{\"ecran\":\"" + ecran.adresse() + "\",\"jeton\":\"j\",\"machine\":\"m\"}");
  lancer({});
  auto s = ecran.accepter();  // le premier tourne, verrou pris
  ASSERT_TRUE(s);
  auto second = lancerSecond();
  ASSERT_FALSE(second.erreur) << second.erreur.message();
  Fin fin;
  ASSERT_TRUE(second.valeur.attendreJusqua(Horloge::now() + kPatience, fin));
  EXPECT_EQ(fin.code, 1);
  const std::string texte = essai::lire(journal2());
  EXPECT_NE(texte.find("tavexo tourne déjà pour cet utilisateur (" + home_ +
                       "/Library/Application Support/tavexo/agent.verrou tenu par le processus " +
                       std::to_string(enfant_.pid()) + ") : un seul agent à la fois\n"),
            std::string::npos)
      << texte;
  EXPECT_EQ(::kill(enfant_.pid(), 0), 0);  // le premier tourne toujours
}

// Un nettoyeur efface le fichier de verrou pendant que l'agent tourne, puis un second
// agent démarre : l'un des deux s'arrête, en le disant, et l'autre tourne seul. Sans
// quoi les deux se disputeraient l'écran pour toujours.
TEST_F(Bout, VerrouEffaceUnSeulDesDeuxAgentsReste) {
  EcranFactice ecran;
  ecrireConfig("{\"ecran\":\"" + ecran.adresse() + "\",\"jeton\":\"j\",\"machine\":\"m\"}");
  lancer({});
  auto s = ecran.accepter();  // le premier tourne, verrou pris
  ASSERT_TRUE(s);
  const std::string verrou = home_ + "/Library/Application Support/tavexo/agent.verrou";
  ASSERT_EQ(::unlink(verrou.c_str()), 0);
  auto second = lancerSecond();
  ASSERT_FALSE(second.erreur) << second.erreur.message();

  // Le premier voit l'effacement à son tic suivant du guet (2 s) ; le second, s'il
  // démarre après ce tic, est refusé aussitôt. On attend la fin de l'un ou de l'autre.
  Fin fin;
  Enfant* fini = nullptr;
  Enfant* reste = nullptr;
  const auto limite = Horloge::now() + kPatience;
  while (fini == nullptr && Horloge::now() < limite) {
    if (enfant_.attendreJusqua(Horloge::now() + 20ms, fin)) {
      fini = &enfant_;
      reste = &second.valeur;
    } else if (second.valeur.attendreJusqua(Horloge::now() + 20ms, fin)) {
      fini = &second.valeur;
      reste = &enfant_;
    }
  }
  ASSERT_NE(fini, nullptr) << "les deux agents tournent encore";
  EXPECT_EQ(fin.code, 1);
  EXPECT_EQ(::kill(reste->pid(), 0), 0);
  const std::string texte = essai::lire(fini == &enfant_ ? journal_ : journal2());
  const std::string attendu =
      fini == &enfant_
          ? "verrou de l'agent " + verrou +
                " effacé ou remplacé, et pris depuis par un autre agent (tenu par le processus " +
                std::to_string(second.valeur.pid()) + ") : un seul agent à la fois\n"
          : "tavexo tourne déjà pour cet utilisateur (" + verrou + " tenu par le processus " +
                std::to_string(enfant_.pid()) + ") : un seul agent à la fois\n";
  EXPECT_NE(texte.find(attendu), std::string::npos) << texte;
}

// À la place du fichier de verrou, quelque chose qui ne se verrouille pas : l'agent
// s'arrête en disant quoi retirer, au lieu de tourner sans verrou.
TEST_F(Bout, VerrouImpossibleArretQuiDitQuoiRetirer) {
  const std::string verrou = home_ + "/Library/Application Support/tavexo/agent.verrou";
  ASSERT_EQ(::mkfifo(verrou.c_str(), 0600), 0);
  ecrireConfig("{\"ecran\":\"127.0.0.1:9\",\"jeton\":\"j\",\"machine\":\"m\"}");
  lancer({});
  const auto [statut, lignes] = finir();
  EXPECT_EQ(statut, 1);
  ASSERT_FALSE(lignes.empty());
  EXPECT_EQ(lignes.back(), "verrou de l'agent impossible (verrou « " + verrou +
                               " » : ni un fichier ordinaire ni un dossier) : retirez « " + verrou +
                               " », puis relancez tavexo");
}

TEST_F(Bout, ArgumentInconnuRefuse) {
  const std::vector<std::vector<std::string>> cas = {
      {"Installer"}, {"--aide", "installer"}, {"-help"}, {"-psn"}, {"lancer", "encore"}};
  for (const auto& arguments : cas) {
    lancer(arguments);
    const auto [statut, lignes] = finir();
    EXPECT_EQ(statut, 1);
    ASSERT_EQ(lignes.size(), 1u);
    EXPECT_EQ(lignes[0], "commande \"" + arguments[0] + "\" inconnue : tavexo, ou tavexo installer");
  }
}

// L'usage, demandé de trois façons, va sur la sortie standard avec le statut 0 et
// rien d'autre ; un paquet ouvert du Finder reçoit « -psn_0_NNN » et tourne comme sans
// argument, jusqu'au bonjour.
TEST_F(Bout, AideEtLancementDuFinder) {
  for (const std::string aide : {"--help", "-h", "aide"}) {
    SCOPED_TRACE(aide);
    lancer({aide, "installer"});
    Fin fin;
    ASSERT_TRUE(enfant_.attendreJusqua(Horloge::now() + kPatience, fin));
    EXPECT_TRUE(fin.reussie()) << fin.texte();
    const std::string texte = essai::lire(journal_);
    EXPECT_EQ(texte.rfind("tavexo : fait d'un écran tactile un pupitre de commande", 0), 0u)
        << texte;
    for (const char* morceau :
         {"tavexo installer", "~/Library/Application Support/tavexo/config.json",
          "~/Library/Logs/tavexo.log"}) {
      EXPECT_NE(texte.find(morceau), std::string::npos) << morceau;
    }
    EXPECT_EQ(texte.find("inconnue"), std::string::npos);
  }

  EcranFactice ecran;
  ecrireConfig("{\"ecran\":\"" + ecran.adresse() +
               "\",\"machine\":\"mac-finder\",\"jeton\":\"j\",\"touches\":[]}");
  lancer({"-psn_0_1234567"});
  auto s = ecran.accepter();
  ASSERT_TRUE(s);
  const Message bonjour = s->lire();
  EXPECT_EQ(bonjour.Type, "bonjour");
  EXPECT_EQ(bonjour.Machine, "mac-finder");
  EXPECT_EQ(::kill(enfant_.pid(), 0), 0);
}

TEST_F(Bout, BonjourListeEtEtatsSurLeFil) {
  EcranFactice ecran;
  ecrireConfig("{\"ecran\":\"" + ecran.adresse() +
               "\",\"machine\":\"mac-bout\",\"jeton\":\"s3cret\",\"touches\":["
               "{\"id\":\"notes\",\"libelle\":\"Notes\",\"application\":\"com.apple.Notes\","
               "\"icone\":\"📝\"},"
               "{\"id\":\"build\",\"libelle\":\"Compiler\",\"commande\":[\"make\",\"-j2\"],"
               "\"delai\":120,\"confirmer\":true}]}");
  lancer({});
  auto s = ecran.accepter();
  ASSERT_TRUE(s);
  // L'instance est tirée au hasard à chaque lancement : 16 chiffres hexadécimaux.
  const std::string bonjour = s->ligne();
  EXPECT_TRUE(std::regex_match(bonjour, std::regex(R"(\{"type":"bonjour","protocole":1,"machine":)"
                                                   R"("mac-bout","jeton":"s3cret","instance":)"
                                                   R"("[0-9a-f]{16}"\}\n)")))
      << bonjour;
  s->ecrireType("bienvenue");
  EXPECT_EQ(s->ligne(),
            "{\"type\":\"touches\",\"touches\":["
            "{\"id\":\"notes\",\"libelle\":\"Notes\",\"genre\":\"application\","
            "\"icone\":{\"emoji\":\"📝\"}},"
            "{\"id\":\"build\",\"libelle\":\"Compiler\",\"genre\":\"commande\",\"icone\":{},"
            "\"delai\":120,\"confirmer\":true}]}\n");
  EXPECT_EQ(s->ligne(), "{\"type\":\"etat\",\"id\":\"notes\",\"ouverte\":false}\n");
  EXPECT_EQ(s->ligne(), "{\"type\":\"etat\",\"id\":\"build\",\"en_cours\":false}\n");
  // Une touche inconnue : l'agent répond et le note dans son journal.
  s->ecrireBrut("{\"type\":\"appui\",\"numero\":5,\"touche\":\"zz\"}\n");
  EXPECT_EQ(s->ligne(),
            "{\"type\":\"compte_rendu\",\"numero\":5,\"issue\":\"echoue\","
            "\"detail\":\"touche inconnue\"}\n");
  enfant_.tuer();
  finir();
  const auto lignes = messages();
  EXPECT_NE(std::find(lignes.begin(), lignes.end(),
                      "écran " + ecran.adresse() + " : connecté comme \"mac-bout\""),
            lignes.end());
  EXPECT_NE(std::find(lignes.begin(), lignes.end(), "appui 5 sur \"zz\""), lignes.end());
}

TEST_F(Bout, ToucheFautiveConnecteAvecUneListeVideEtLErreur) {
  EcranFactice ecran;
  ecrireConfig("{\"ecran\":\"" + ecran.adresse() +
               "\",\"machine\":\"m\",\"jeton\":\"j\",\"touches\":["
               "{\"id\":\"a\",\"libelle\":\"A\",\"application\":\"com.example app\"}]}");
  lancer({});
  auto s = ecran.accepter();
  ASSERT_TRUE(s);
  s->accueillir();
  EXPECT_EQ(s->ligne(),
            "{\"type\":\"touches\",\"erreur\":\"config.json : touche 1 : \\\"com.example app\\\" "
            "n'est pas un bundle id\"}\n");
  ::kill(enfant_.pid(), SIGKILL);
  finir();
  const auto lignes = messages();
  ASSERT_FALSE(lignes.empty());
  EXPECT_EQ(lignes[0], chemin_ +
                           " : config.json : touche 1 : \"com.example app\" n'est pas un bundle "
                           "id — connexion avec une liste vide, l'écran affichera l'erreur");
}

}  // namespace
}  // namespace tavexo
