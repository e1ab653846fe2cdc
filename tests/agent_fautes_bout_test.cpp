// Fautes de l'écran, entrées hostiles et longues pannes, face au vrai binaire : à la
// fin de chaque cas, l'agent est vivant et, l'écran rétabli, de nouveau accueilli
// avec sa liste complète et ses états.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <set>

#include "tests/agent_reel.h"

namespace tavexo {
namespace {

using namespace essai;

// Une écoute dont les connexions acceptées ont un tampon de réception minuscule : un
// écran qui ne lit pas bloque vite l'écriture de l'agent.
class EcouteEtroite {
 public:
  EcouteEtroite() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int petit = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &petit, sizeof petit);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    socklen_t l = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &l);
    port_ = ntohs(a.sin_port);
  }
  ~EcouteEtroite() { ::close(fd_); }
  std::string adresse() const { return "127.0.0.1:" + std::to_string(port_); }
  std::shared_ptr<Connexion> accepter() {
    const int c = ::accept(fd_, nullptr, nullptr);
    EXPECT_GE(c, 0);
    return Connexion::adopter(c).valeur;
  }

 private:
  int fd_;
  std::uint16_t port_;
};

TEST(Fautes, EcranQuiNeLitPasPuisCoupeAuMilieuDeLaListe) {
  AgentReel agent;
  // 60 touches dont l'icône convertie fait 65000 octets : une liste d'environ 5,2 Mo.
  std::string grande = "\x89PNG\r\n\x1a\n";
  grande.resize(65000, 'i');
  std::ofstream(agent.home() + "/grande.png", std::ios::binary) << grande;
  std::ofstream(agent.home() + "/source.png") << "source";
  agent.outil("sips", "cp '" + agent.home() + "/grande.png' \"$8\"");
  EcouteEtroite ecoute;
  agent.ecrireConfig(config(ecoute.adresse(), touchesCommande(60, agent.home() + "/source.png")));
  agent.lancer();

  const auto debut = Horloge::now();
  {
    CoteEcran muet(ecoute.accepter());
    muet.accueillir();  // puis ne lit plus rien
    // La vraie raison, et non un « connexion fermée » qui ne dirait rien.
    EXPECT_EQ(agent.journal().attendre("nouvel essai").at(0),
              "écran : écriture bloquée depuis 5s — nouvel essai dans 1s");
  }
  EXPECT_GE(Horloge::now() - debut, 4900ms);  // l'échéance d'écriture de 5 s

  {
    // Cette fois l'écran lit un peu de la liste, puis coupe.
    auto c = ecoute.accepter();
    CoteEcran s(c);
    s.accueillir();
    char tampon[1000];
    std::size_t lus = 0;
    while (lus < 100000) {
      auto r = c->lire(tampon, sizeof tampon);
      ASSERT_FALSE(r.erreur);
      lus += r.valeur;
    }
  }
  agent.journal().attendre("nouvel essai", 2);

  CoteEcran sain(ecoute.accepter());
  const Message touches = accueilSain(sain, 60);
  for (const Touche& t : touches.Touches) EXPECT_EQ(t.Icone.taillePNG(), 65000u);
  EXPECT_TRUE(agent.vivant());
}

TEST(Fautes, LignesHostilesDeLEcran) {
  AgentReel agent;
  EcranFactice ecran;
  agent.ecrireConfig(config(ecran.adresse(), touchesCommande(2)));
  agent.lancer();

  std::mt19937 alea(42);
  std::string hasard(100000, '\0');
  for (char& c : hasard) {
    c = static_cast<char>(alea() % 255 + 1);
    if (c == '\n') c = ' ';
  }
  struct Cas {
    const char* nom;
    std::string ligne;
    std::string fin;  // début du motif de la session dans le journal
  };
  const std::vector<Cas> cas = {
      {"ligne de LigneMax octets", std::string(LigneMax, 'a') + "\n",
       "écran : ligne de plus de 6291456 octets — nouvel essai dans 1s"},
      {"octets au hasard", hasard + "\n", "écran : message illisible : "},
      {"10000 crochets", std::string(10000, '[') + "\n", "écran : message illisible : "},
      {"coupée au milieu", "{\"type\":\"app", "écran : message illisible : "},
  };
  std::size_t essais = 0;
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    {
      auto s = ecran.accepter();
      accueilSain(*s, 2);
      // L'agent peut couper avant d'avoir tout lu : l'erreur d'écriture est attendue.
      (void)s->connexion().ecrire(c.ligne);
    }  // l'écran ferme : une ligne sans fin de ligne est lue à la fin du flux
    ++essais;
    const auto lignes = agent.journal().attendre("nouvel essai", essais);
    ASSERT_EQ(lignes.size(), essais);
    EXPECT_EQ(lignes.back().rfind(c.fin, 0), 0u) << lignes.back();
  }
  // UTF-8 invalide : un message lisible, au type remplacé, que la session ignore.
  auto s = ecran.accepter();
  accueilSain(*s, 2);
  s->ecrireBrut("{\"type\":\"\xff\xfe\"}\n");
  agent.journal().attendre("écran : type \"\xef\xbf\xbd\xef\xbf\xbd\" ignoré");
  s->ecrireBrut("{\"type\":\"appui\",\"numero\":9,\"touche\":\"k1\"}\n");
  EXPECT_EQ(s->lire().Issue, "pris");
  EXPECT_TRUE(agent.vivant());
}

TEST(Fautes, DixMilleAppuisDUneApplicationEnRafale) {
  if (!kMesurable) GTEST_SKIP() << "ni /proc ni proc_pidinfo : fils et mémoire non mesurables";
  AgentReel agent;
  EcranFactice ecran;
  agent.outil("open", "exit 0");
  agent.ecrireConfig(config(ecran.adresse(),
                            "{\"id\":\"notes\",\"libelle\":\"Notes\",\"application\":"
                            "\"com.apple.Notes\",\"icone\":\"N\"}"));
  agent.lancer();
  auto s = ecran.accepter();
  accueilSain(*s, 1);
  const long residentAvant = agent.mesure().residentKio;
  ASSERT_GT(residentAvant, 0);

  constexpr int kAppuis = 10000;
  std::thread rafale([&] {
    std::string lignes;
    for (int i = 1; i <= kAppuis; ++i) {
      lignes += "{\"type\":\"appui\",\"numero\":" + std::to_string(i) +
                ",\"touche\":\"notes\"}\n";
    }
    EXPECT_FALSE(s->connexion().ecrire(lignes));
  });
  std::map<std::uint64_t, std::string> finals;
  long filsMax = 0, residentMax = 0;
  int pris = 0, refuses = 0;
  while (finals.size() < static_cast<std::size_t>(kAppuis)) {
    const Message m = s->lire();
    if (m.Type == "battement") continue;  // la rafale peut durer plus de 15 s
    if (m.Type != "compte_rendu") {
      ADD_FAILURE() << "message inattendu : " << EncoderLigne(m);
      break;
    }
    if (m.Issue == "pris") {
      ++pris;
      continue;
    }
    EXPECT_TRUE(finals.emplace(m.Numero, m.Issue + " " + m.Detail).second) << m.Numero;
    if (m.Issue == "echoue") {
      EXPECT_EQ(m.Detail, "trop d'ouvertures en cours");
      ++refuses;
    }
    if (finals.size() % 500 == 0) {
      const Mesure m = agent.mesure();
      ASSERT_GT(m.fils, 0);
      filsMax = std::max(filsMax, m.fils);
      residentMax = std::max(residentMax, m.residentKio);
    }
  }
  rafale.join();
  EXPECT_EQ(pris + refuses, kAppuis);
  EXPECT_GT(pris, 0);
  // Réactif après la rafale : un appui de plus reçoit sa réponse.
  s->ecrireBrut("{\"type\":\"appui\",\"numero\":20000,\"touche\":\"zz\"}\n");
  Message apres = s->lire();
  while (apres.Type == "battement") apres = s->lire();
  EXPECT_EQ(apres.Numero, 20000u);
  EXPECT_EQ(apres.Detail, "touche inconnue");
  // Bornés : au plus 32 ouvertures en cours, plus les fils propres de l'agent et ceux
  // qui, leur place rendue, finissent de se terminer ; la mémoire ne suit pas le
  // nombre d'appuis.
  EXPECT_LE(filsMax, 64);
  if (!kSousAnalyse) {
    EXPECT_LE(residentMax - residentAvant, 32 * 1024) << "Kio";
  }
  RecordProperty("appuis_pris", pris);
  RecordProperty("appuis_refuses", refuses);
}

TEST(Fautes, CommandeRebelleSortieEnormeEtPetitEnfantEchappe) {
  if (!kMesurable) GTEST_SKIP() << "ni /proc ni proc_pidinfo : fils et mémoire non mesurables";
  AgentReel agent;
  EcranFactice ecran;
  const std::string pidFichier = agent.home() + "/petit.pid";
  // Ignore SIGTERM, lance un petit-enfant qui quitte le groupe (setsid, par un petit
  // programme de l'essai : macOS n'a pas la commande), écrit 100 Mo puis dort au-delà de
  // son délai de 2 s.
  const std::string script = "trap '' TERM; '" TAVEXO_SETSID "' sh -c 'echo $$ > " + pidFichier +
                             "; exec sleep 300' & head -c 100000000 /dev/zero; exec sleep 300";
  agent.ecrireConfig(config(ecran.adresse(),
                            "{\"id\":\"rebelle\",\"libelle\":\"R\",\"commande\":[\"sh\",\"-c\",\"" +
                                script +
                                "\"],\"delai\":2}"));
  agent.lancer();
  auto s = ecran.accepter();
  accueilSain(*s, 1);
  const long residentAvant = agent.mesure().residentKio;
  ASSERT_GT(residentAvant, 0);
  s->ecrireBrut("{\"type\":\"appui\",\"numero\":1,\"touche\":\"rebelle\"}\n");
  EXPECT_EQ(s->lire().Issue, "pris");
  EXPECT_EQ(s->lire().EnCours, true);
  const Message rendu = s->lire();
  EXPECT_EQ(rendu.Issue, "echoue");
  EXPECT_EQ(rendu.Detail, "délai dépassé (2s)") << EncoderLigne(rendu);
  EXPECT_EQ(s->lire().EnCours, false);
  // La sortie ne passe jamais par la mémoire de l'agent.
  EXPECT_LE(agent.mesure().residentKio - residentAvant, 8 * 1024) << "Kio";
  // Rien ne reste du fichier de sortie.
  for (const auto& e : std::filesystem::directory_iterator(agent.home() + "/tmp")) {
    ADD_FAILURE() << "reste : " << e.path();
  }
  // Le petit-enfant a quitté le groupe : SIGKILL ne l'a pas atteint. Il vit jusqu'à
  // sa propre fin ; on le termine ici.
  pid_t petit = 0;
  std::ifstream(pidFichier) >> petit;
  ASSERT_GT(petit, 0);
  EXPECT_EQ(::kill(petit, 0), 0) << "le petit-enfant échappé vit encore";
  ::kill(petit, SIGKILL);
}

// Le vrai binaire, avec ses bornes par défaut : un mdfind qui ne finit jamais, et un
// autre qui laisse un petit-enfant garder sa sortie. Le démarrage arrive au « bonjour »
// après la limite de 10 s, chaque recherche arrêtée est au journal avec sa touche, et
// aucun mdfind ne reste, ni vivant ni zombie.
TEST(Fautes, RechercheEnPlanOuPetitEnfantQuiGardeLaSortieAuDemarrage) {
  AgentReel agent;
  EcranFactice ecran;
  const std::string pids = agent.home() + "/mdfind.pids";
  const std::string petit = agent.home() + "/petit.pid";
  agent.outil("mdfind", "echo $$ >> '" + pids +
                            "'\n"
                            "case \"$1\" in\n"
                            "  *pendu*) exec sleep 300 ;;\n"
                            "  *) sleep 300 & echo $! > '" +
                            petit +
                            "'; echo /nulle/part.app ;;\n"
                            "esac");
  agent.outil("plutil", "echo AppIcon");
  agent.outil("lsappinfo", "true");
  agent.ecrireConfig(config(ecran.adresse(),
                            "{\"id\":\"pendu\",\"libelle\":\"P\",\"application\":\"com.ex.pendu\"},"
                            "{\"id\":\"petit\",\"libelle\":\"E\",\"application\":\"com.ex.e\"}"));
  agent.lancer();
  auto s = ecran.accepter();
  ASSERT_TRUE(s);
  accueilSain(*s, 2);
  std::vector<std::string> icones;
  for (const std::string& l : agent.journal().lignes()) {
    if (l.find("icône") != std::string::npos) icones.push_back(l);
  }
  EXPECT_EQ(icones, (std::vector<std::string>{
                        "pendu : pas d'icône, libellé seul — mdfind : délai dépassé (10s)",
                        // Le petit-enfant n'a pas retenu la recherche : sa réponse a servi.
                        "petit : pas d'icône, libellé seul — fichier « "
                        "/nulle/part.app/Contents/Resources/AppIcon.icns » introuvable",
                    }));
  std::ifstream f(pids);
  int vus = 0;
  for (pid_t pid; f >> pid; ++vus) {
    EXPECT_NE(::kill(pid, 0), 0) << "mdfind " << pid << " reste";
  }
  EXPECT_EQ(vus, 2);
  EXPECT_TRUE(agent.vivant());
  pid_t p = 0;
  std::ifstream(petit) >> p;
  ASSERT_GT(p, 0);
  ::kill(p, SIGKILL);
}

// Une suite de contenus, chacun cohérent : toutes les touches portent le libellé de
// leur version.
TEST(Fautes, ConfigurationReecriteDeuxCentsFois) {
  AgentReel agent;
  EcranFactice ecran;
  auto version = [&](int v) {
    return config(ecran.adresse(), touchesCommande(3 + v % 3, "", "v" + std::to_string(v)));
  };
  agent.ecrireConfig(version(0));
  agent.lancer();
  auto s = ecran.accepter();
  accueilSain(*s, 3);

  std::vector<Message> listes;
  std::mutex mu;
  std::thread lecteur([&] {
    for (;;) {
      auto m = s->lire();
      if (m.Type == "touches") {
        std::lock_guard<std::mutex> garde(mu);
        listes.push_back(m);
        if (!m.Touches.empty() && m.Touches[0].Libelle == "v200" && m.Erreur.empty()) return;
      }
      if (m.Type.empty()) return;
    }
  });
  const std::string provisoire = agent.chemin() + ".tmp";
  for (int v = 1; v <= 200; ++v) {
    const std::string texte = version(v);
    if (v % 2) {  // atomique : un fichier neuf renommé par-dessus
      std::ofstream(provisoire, std::ios::binary) << texte;
      ::chmod(provisoire.c_str(), 0600);
      std::rename(provisoire.c_str(), agent.chemin().c_str());
    } else {  // en place, en deux écritures : l'agent peut lire la première moitié
      std::ofstream f(agent.chemin(), std::ios::binary | std::ios::trunc);
      f << texte.substr(0, texte.size() / 2) << std::flush;
      std::this_thread::sleep_for(1ms);
      f << texte.substr(texte.size() / 2);
    }
    std::this_thread::sleep_for(50ms);  // 200 réécritures en 10 s
  }
  lecteur.join();
  std::lock_guard<std::mutex> garde(mu);
  ASSERT_FALSE(listes.empty());
  int erreurs = 0;
  for (const Message& m : listes) {
    std::set<std::string> libelles;
    for (const Touche& t : m.Touches) libelles.insert(t.Libelle);
    EXPECT_EQ(libelles.size(), 1u) << "liste mêlée de deux versions";
    const int v = std::atoi(m.Touches.at(0).Libelle.c_str() + 1);
    EXPECT_EQ(m.Touches.size(), static_cast<std::size_t>(3 + v % 3)) << "liste incomplète";
    erreurs += !m.Erreur.empty();
  }
  EXPECT_EQ(listes.back().Touches.at(0).Libelle, "v200");
  EXPECT_EQ(listes.back().Erreur, "");
  RecordProperty("listes_recues", static_cast<int>(listes.size()));
  RecordProperty("lectures_a_moitie", erreurs);
  EXPECT_TRUE(agent.vivant());
}

// L'heure murale est déplacée pendant que l'agent tourne (libfaketime, horloge
// monotone laissée vraie) : attentes et délais gardent leur longueur, les âges suivent
// l'heure murale sans jamais être négatifs.
TEST(Fautes, HeureMuraleReculeePuisAvancee) {
  const std::string bibliotheque = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1";
  if (::access(bibliotheque.c_str(), R_OK) != 0) GTEST_SKIP() << "libfaketime absente";
  AgentReel agent;
  EcranFactice ecran;
  const std::string decalage = agent.home() + "/decalage";
  auto decaler = [&](const std::string& d) { std::ofstream(decalage) << d << "\n"; };
  decaler("+0");
  agent.ecrireConfig(config(ecran.adresse(),
                            "{\"id\":\"vite\",\"libelle\":\"V\",\"commande\":[\"true\"]},"
                            "{\"id\":\"lent\",\"libelle\":\"L\",\"commande\":[\"sleep\",\"30\"],"
                            "\"delai\":2}"));
  std::map<std::string, std::string> environnement = {
      {"LD_PRELOAD", bibliotheque},
      {"FAKETIME_TIMESTAMP_FILE", decalage},
      {"FAKETIME_NO_CACHE", "1"},
      {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
      // Les dates des fichiers restent vraies : seule l'heure bouge.
      {"NO_FAKE_STAT", "1"}};
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer veut être la première bibliothèque chargée ; libfaketime passe
  // devant lui par LD_PRELOAD.
  const char* options = std::getenv("ASAN_OPTIONS");
  environnement["ASAN_OPTIONS"] =
      std::string(options ? options : "") + ":verify_asan_link_order=0";
#endif
  agent.lancer(environnement);
  auto s = ecran.accepter();
  ASSERT_TRUE(s) << "l'agent sous libfaketime ne s'est pas connecté";
  accueilSain(*s, 2);
  s->ecrireBrut("{\"type\":\"appui\",\"numero\":1,\"touche\":\"vite\"}\n");
  EXPECT_EQ(s->lire().Issue, "pris");
  EXPECT_EQ(s->lire().EnCours, true);
  EXPECT_EQ(s->lire().Issue, "fait");
  EXPECT_EQ(s->lire().EnCours, false);

  // Reconnexion après chaque déplacement : l'attente reste d'une seconde, et les
  // états de l'accueil donnent l'âge du dernier résultat.
  struct Cas {
    const char* decalage;
    std::int64_t ageMin, ageMax;
  };
  const Cas cas[] = {{"-2h", 0, 0}, {"+3h", 3 * 3600 - 60, 3 * 3600 + 60}};
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.decalage);
    decaler(c.decalage);
    s.reset();
    const auto coupure = Horloge::now();
    s = ecran.accepter();
    const auto attente = Horloge::now() - coupure;
    EXPECT_GE(attente, 900ms);
    EXPECT_LE(attente, 10s);
    s->accueillir();
    s->lire();
    const Message vite = s->lire();
    ASSERT_TRUE(vite.Dernier.has_value());
    EXPECT_GE(vite.Dernier->Age, c.ageMin);
    EXPECT_LE(vite.Dernier->Age, c.ageMax);
    s->lire();
  }

  // Un délai de 2 s reste de 2 s quand l'heure recule de cinq heures pendant la course.
  s->ecrireBrut("{\"type\":\"appui\",\"numero\":2,\"touche\":\"lent\"}\n");
  EXPECT_EQ(s->lire().Issue, "pris");
  const auto depart = Horloge::now();
  decaler("-5h");
  EXPECT_EQ(s->lire().EnCours, true);
  const Message rendu = s->lire();
  const auto duree = Horloge::now() - depart;
  EXPECT_EQ(rendu.Detail, "délai dépassé (2s)") << EncoderLigne(rendu);
  EXPECT_GE(duree, 1500ms);
  EXPECT_LE(duree, 10s);
  const Message final = s->lire();
  ASSERT_TRUE(final.Dernier.has_value());
  EXPECT_EQ(final.Dernier->Age, 0);
}

}  // namespace
}  // namespace tavexo
