// La boucle de connexion et la session avec l'écran, face à un écran factice.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <set>

#include "tests/agent_outils.h"
#include "tests/aide_fils.h"
#include "tests/mesure_processus.h"

namespace tavexo {
namespace {

using namespace essai;

// Les attentes annoncées par les lignes « écran : … — nouvel essai dans X ».
std::vector<std::string> attentes(const std::vector<std::string>& lignes) {
  std::vector<std::string> resultat;
  const std::regex motif("^écran : .* — nouvel essai dans (.+)$");
  for (const auto& l : lignes) {
    std::smatch m;
    if (std::regex_match(l, m, motif)) resultat.push_back(m[1]);
  }
  return resultat;
}

TEST(Tourner, AttentesDoublentJusquAuPlafondQuandPortFerme) {
  std::string adresse;
  {
    EcranFactice ferme;  // on prend un port libre, puis on le rend
    adresse = ferme.adresse();
  }
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), adresse, {});
  {
    Marche marche(*agent);
    j.attendre("nouvel essai", 7);
  }
  const auto vues = attentes(j.lignes());
  ASSERT_GE(vues.size(), 7u);
  const std::vector<std::string> attendues = {"5ms", "10ms", "20ms", "40ms", "40ms", "40ms", "40ms"};
  EXPECT_EQ(std::vector<std::string>(vues.begin(), vues.begin() + 7), attendues);
  EXPECT_NE(j.lignes()[0].find("connexion à " + adresse), std::string::npos) << j.lignes()[0];
}

TEST(Tourner, SessionAccueillieRemetLAttenteAuMinimum) {
  EcranFactice ecran;
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), ecran.adresse(), {});
  {
    Marche marche(*agent);
    // Deux refus : l'attente grandit (5, 10 ms).
    for (int i = 0; i < 2; ++i) {
      auto s = ecran.accepter();
      s->lire();
      s->ecrireType("refus", "pas encore");
    }
    // Un accueil puis une coupure : retour à 5 ms.
    {
      auto s = ecran.accepter();
      s->accueillir();
      s->lire();  // la liste de touches
    }
    // Encore deux refus : 5 puis 10 ms, le doublement repart du minimum.
    for (int i = 0; i < 2; ++i) {
      auto s = ecran.accepter();
      s->lire();
      s->ecrireType("refus", "pas encore");
    }
    j.attendre("nouvel essai", 5);
  }
  const auto vues = attentes(j.lignes());
  ASSERT_GE(vues.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(vues.begin(), vues.begin() + 5),
            (std::vector<std::string>{"5ms", "10ms", "5ms", "5ms", "10ms"}));
}

TEST(Session, BonjourPuisListeEtEtatsApresLAccueil) {
  EcranFactice ecran;
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), ecran.adresse(),
                           {toucheApplication("notes", "com.apple.Notes"),
                            toucheCommande("build", {"make"}, 30)});
  // Tourner calcule les icônes avant la première session ; la liste les reprend.
  agent->icone = [](const ToucheConfig& t) -> Png {
    if (t.ID != "notes") return nullptr;
    return std::make_shared<const std::string>("\x89PNG\r\n\x1a\nxyz");
  };
  agent->instance = "0123456789abcdef";
  Marche marche(*agent);
  auto s = ecran.accepter();
  EXPECT_EQ(s->ligne(),
            "{\"type\":\"bonjour\",\"protocole\":1,\"machine\":\"mac-test\","
            "\"jeton\":\"jeton-test\",\"instance\":\"0123456789abcdef\"}\n");
  s->ecrireType("bienvenue");
  EXPECT_EQ(s->ligne(),
            "{\"type\":\"touches\",\"touches\":["
            "{\"id\":\"notes\",\"libelle\":\"notes\",\"genre\":\"application\","
            "\"icone\":{\"png\":\"iVBORw0KGgp4eXo=\"}},"
            "{\"id\":\"build\",\"libelle\":\"build\",\"genre\":\"commande\",\"icone\":{},"
            "\"delai\":30}]}\n");
  EXPECT_EQ(s->ligne(), "{\"type\":\"etat\",\"id\":\"notes\",\"ouverte\":false}\n");
  EXPECT_EQ(s->ligne(), "{\"type\":\"etat\",\"id\":\"build\",\"en_cours\":false}\n");
  j.attendre("écran " + ecran.adresse() + " : connecté comme \"mac-test\"");
}

TEST(Session, PremiereReponseRefuseeOuInattendue) {
  struct Cas {
    std::string type, raison, message;
    std::string brut;  // quand il n'est pas vide, écrit à la place du message de `type`
  };
  const std::vector<Cas> cas = {
      {"refus", "jeton refusé", "écran : refusé : \"jeton refusé\" — nouvel essai dans 5ms", ""},
      {"refus", std::string(250, 'r'),
       "écran : refusé : \"" + std::string(200, 'r') + "\" — nouvel essai dans 5ms", ""},
      {"battement", "", "écran : réponse inattendue : \"battement\" — nouvel essai dans 5ms", ""},
      {"", "", "écran : réponse inattendue : \"\" — nouvel essai dans 5ms", ""},
      // « ecran » mène au port web de l'écran : un serveur HTTP répond au bonjour. Le
      // journal le dit, au lieu d'un « mot inconnu "HTTP" » qui laisse chercher.
      {"", "",
       "écran : l'adresse ADRESSE répond en HTTP : c'est le port de la page web de l'écran, pas "
       "celui des agents (« port » de son ecran.json, pas « web ») — nouvel essai dans 5ms",
       "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"},

  };
  for (const Cas& c : cas) {
    EcranFactice ecran;
    JournalObserve j;
    auto agent = agentDeTest(j.journal(), ecran.adresse(), {});
    Marche marche(*agent);
    auto s = ecran.accepter();
    s->lire();
    if (c.brut.empty()) {
      s->ecrireType(c.type, c.raison);
    } else {
      s->ecrireBrut(c.brut);
    }
    std::string attendu = c.message;
    if (const auto p = attendu.find("ADRESSE"); p != std::string::npos) {
      attendu.replace(p, 7, ecran.adresse());
    }
    EXPECT_EQ(j.attendre("nouvel essai").at(0), attendu);
  }
}

// L'agent pointé sur le port de la page réessaie sans fin, et chaque essai reçoit la
// même réponse : l'explication ne se dit qu'une fois, les essais suivants la rappellent
// en une ligne courte ; une autre fin de session entre-temps la fait redire.
TEST(Session, ReponseHTTPExpliqueeUneFoisTantQuElleSeRepete) {
  EcranFactice ecran;
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), ecran.adresse(), {});
  Marche marche(*agent);
  const char* reponses[] = {"http", "http", "http", "refus", "http"};
  for (const char* r : reponses) {
    auto s = ecran.accepter();
    ASSERT_TRUE(s);
    s->lire();
    if (std::string(r) == "http") {
      s->ecrireBrut("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n\r\n");
    } else {
      s->ecrireType("refus", "pas encore");
    }
  }
  const std::vector<std::string> lignes = j.attendre("nouvel essai", 5);
  ASSERT_EQ(lignes.size(), 5u);
  const std::string complete = "écran : l'adresse " + ecran.adresse() +
                               " répond en HTTP : c'est le port de la page web de l'écran, pas "
                               "celui des agents (« port » de son ecran.json, pas « web »)";
  const std::string rappel =
      "écran : l'adresse " + ecran.adresse() + " répond encore en HTTP (port de la page web)";
  const std::vector<std::string> attendues = {
      complete + " — nouvel essai dans 5ms", rappel + " — nouvel essai dans 10ms",
      rappel + " — nouvel essai dans 20ms",
      "écran : refusé : \"pas encore\" — nouvel essai dans 40ms",
      complete + " — nouvel essai dans 40ms"};
  EXPECT_EQ(lignes, attendues);
}

TEST(Session, ApresLAccueilTypeInconnuIgnorePuisRefusCoupe) {
  EcranFactice ecran;
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), ecran.adresse(), {});
  Marche marche(*agent);
  auto s = ecran.accepter();
  s->accueillir();
  s->lire();  // touches
  s->ecrireType("etat");
  s->ecrireType("battement");
  EXPECT_EQ(j.attendre("ignoré").at(0), "écran : type \"etat\" ignoré");
  s->ecrireType("refus", "au revoir");
  EXPECT_EQ(j.attendre("nouvel essai").at(0),
            "écran : coupé par l'écran : \"au revoir\" — nouvel essai dans 5ms");
  // L'agent revient aussitôt, accueilli ou non.
  auto suivante = ecran.accepter();
  EXPECT_EQ(suivante->lire().Type, "bonjour");
}

TEST(Session, LigneIllisibleApresLAccueilTermineLaSession) {
  EcranFactice ecran;
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), ecran.adresse(), {});
  Marche marche(*agent);
  auto s = ecran.accepter();
  s->accueillir();
  s->lire();
  s->ecrireBrut("{pas du json\n");
  const std::string ligne = j.attendre("nouvel essai").at(0);
  EXPECT_EQ(ligne.rfind("écran : message illisible : ", 0), 0u) << ligne;
  EXPECT_NE(ligne.find("— nouvel essai dans 5ms"), std::string::npos) << ligne;
}

TEST(Session, SilenceDeLEcranTermineLaSessionMalgreLesBattements) {
  EcranFactice ecran;
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), ecran.adresse(), {});
  agent->silence = 300ms;
  agent->battement = 40ms;
  Marche marche(*agent);
  auto s = ecran.accepter();
  s->accueillir();
  EXPECT_EQ(s->lire().Type, "touches");
  // L'agent bat pendant que l'écran se tait…
  EXPECT_EQ(s->ligne(), "{\"type\":\"battement\"}\n");
  EXPECT_EQ(s->ligne(), "{\"type\":\"battement\"}\n");
  // … puis abandonne au bout du silence.
  EXPECT_EQ(j.attendre("nouvel essai").at(0),
            "écran : lecture : délai dépassé — nouvel essai dans 5ms");
}

TEST(Session, ChaqueLigneRelanceLeDelaiDeSilence) {
  EcranFactice ecran;
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), ecran.adresse(), {});
  agent->silence = 1s;
  Marche marche(*agent);
  auto s = ecran.accepter();
  s->accueillir();
  s->lire();
  // Des battements tous les 100 ms pendant plus de deux fois le silence : la session
  // tient, puis un type inconnu montre qu'elle lit encore.
  const auto fin = Horloge::now() + 2500ms;
  while (Horloge::now() < fin) {
    s->ecrireType("battement");
    std::this_thread::sleep_for(100ms);
  }
  s->ecrireType("sonde");
  j.attendre("écran : type \"sonde\" ignoré");
  EXPECT_TRUE(attentes(j.lignes()).empty());
}

TEST(Session, ConnexionFermeeParUnAutreFilTermineLaLecture) {
  EcranFactice ecran;
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), ecran.adresse(), {});
  agent->silence = 1h;  // seule la fermeture peut interrompre la lecture
  Marche marche(*agent);
  auto s = ecran.accepter();
  s->accueillir();
  s->lire();
  std::shared_ptr<Connexion> c;
  while (!c) {
    Garde garde(agent->mu);
    c = agent->conn;
  }
  c->fermer();
  EXPECT_EQ(j.attendre("nouvel essai").at(0),
            "écran : connexion fermée — nouvel essai dans 5ms");
  // En sortant, la session a effacé conn.
  auto suivante = ecran.accepter();
  Garde garde(agent->mu);
  EXPECT_NE(agent->conn, c);
}

// Un écran au petit tampon de réception, fixé avant l'écoute pour que la fenêtre
// annoncée reste petite : ce que l'agent écrit s'écoule au rythme où l'écran lit, et
// non à celui de la boucle locale, dont les tampons avaleraient plusieurs Mo d'un coup.
class EcranAPetitTampon {
 public:
  EcranAPetitTampon() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(fd_, 0);
    const int taille = 64 << 10;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &taille, sizeof taille);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t longueur = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), longueur), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &longueur);
    port_ = ntohs(a.sin_port);
  }
  ~EcranAPetitTampon() { ::close(fd_); }
  std::string adresse() const { return "127.0.0.1:" + std::to_string(port_); }
  std::shared_ptr<Connexion> accepter() {
    pollfd p = {fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(kPatience / 1ms)) != 1) return nullptr;
    auto c = Connexion::adopter(::accept(fd_, nullptr, nullptr));
    EXPECT_FALSE(c.erreur) << c.erreur.message();
    return c.valeur;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// Un écran lent, réglé sur l'horloge : l'octet k n'est pas lu avant k / debit secondes
// après la première lecture, quelle que soit la vitesse de la machine. Une ligne de L
// octets met donc au moins (L - morceau) / debit à passer ; une machine chargée ne peut
// que la ralentir encore.
class SourceCadencee : public Source {
 public:
  SourceCadencee(Connexion& c, std::size_t morceau, std::size_t octetsParSeconde)
      : c_(c), morceau_(morceau), debit_(octetsParSeconde) {}
  Resultat<std::size_t> lire(char* tampon, std::size_t n) override {
    if (lus_ == 0) debut_ = Horloge::now();
    std::this_thread::sleep_until(debut_ + std::chrono::microseconds(lus_ * 1000000 / debit_));
    auto lu = c_.lire(tampon, std::min(n, morceau_));
    if (!lu.erreur) lus_ += lu.valeur;
    return lu;
  }

 private:
  Connexion& c_;
  const std::size_t morceau_;
  const std::size_t debit_;
  std::size_t lus_ = 0;
  Horloge::time_point debut_;
};

// Un agent aux soixante touches d'icônes de 64 Kio (une liste de plus de 5 Mo sur le
// fil), accueilli par un écran au petit tampon qui n'a encore rien lu de la liste.
struct GrandeListe {
  EcranAPetitTampon ecran;
  JournalObserve j;
  std::unique_ptr<Agent> agent;
  std::unique_ptr<Marche> marche;
  std::shared_ptr<Connexion> c;

  explicit GrandeListe(std::chrono::nanoseconds delaiEcriture) {
    std::vector<ToucheConfig> touches;
    for (int i = 0; i < 60; ++i) touches.push_back(toucheCommande("c" + std::to_string(i), {"x"}));
    agent = agentDeTest(j.journal(), ecran.adresse(), std::move(touches));
    const Png icone = std::make_shared<const std::string>(std::string("\x89PNG\r\n\x1a\n") +
                                                          std::string(65528, 'x'));
    agent->icone = [icone](const ToucheConfig&) { return icone; };
    agent->delaiEcriture = delaiEcriture;
    marche = std::make_unique<Marche>(*agent);
    c = ecran.accepter();
    if (c) CoteEcran(c).accueillir();
  }
  ~GrandeListe() { marche.reset(); }
};

TEST(Ecriture, LongueListeParvientAUnEcranLent) {
  GrandeListe g(1s);
  ASSERT_TRUE(g.c);
  // Une ligne de plus de 5 Mo, lue au débit qui la fait durer deux fois et demie le
  // délai d'écriture (2 Mo/s) : elle met par construction plus de deux fois ce délai à
  // passer, alors que chaque pas de quelques dizaines de Kio que le système rend à
  // l'agent est lu en quelques dizaines de ms, bien avant la fin du délai.
  constexpr std::size_t kLigneMin = 5'000'000;
  const auto delai = std::chrono::duration_cast<std::chrono::milliseconds>(g.agent->delaiEcriture);
  SourceCadencee lente(*g.c, 32 << 10, kLigneMin * 1000 * 2 / 5 / delai.count());
  Lecteur lecteur = NouveauLecteur(lente);
  auto touches = lecteur.Lire();
  ASSERT_FALSE(touches.erreur) << touches.erreur.message();
  ASSERT_EQ(touches.valeur.Touches.size(), 60u);
  for (const Touche& t : touches.valeur.Touches) {
    EXPECT_EQ(t.Icone.taillePNG(), 65536u) << t.ID;
  }
  ASSERT_GT(EncoderLigne(touches.valeur).size(), kLigneMin)
      << "la liste est trop courte pour durer plus longtemps que le délai d'écriture";
  for (int i = 0; i < 60; ++i) {
    auto etat = lecteur.Lire();
    ASSERT_FALSE(etat.erreur) << etat.erreur.message();
    EXPECT_EQ(etat.valeur.Type, "etat");
  }
  for (const auto& l : g.j.lignes()) EXPECT_EQ(l.find("nouvel essai"), std::string::npos) << l;
}

TEST(Ecriture, EcranArreteLacheSansQuAucuneLigneNeSuiveLaLigneCoupee) {
  GrandeListe g(300ms);
  ASSERT_TRUE(g.c);
  // L'écran ne lit plus : la liste reste coupée, la connexion fermée, la session finie.
  // La vraie raison est au journal, pas un « connexion fermée » qui ne dirait rien.
  EXPECT_EQ(g.j.attendre("nouvel essai").at(0),
            "écran : écriture bloquée depuis 300ms — nouvel essai dans 5ms");
  // Ce que l'écran reçoit ensuite : le début de la liste, puis la fin du flux. Aucun
  // état ne vient se coller à la ligne coupée.
  std::string recu;
  char tampon[1 << 16];
  g.c->echeanceLecture(Horloge::now() + kPatience);
  for (;;) {
    const auto lu = g.c->lire(tampon, sizeof tampon);
    ASSERT_FALSE(lu.erreur) << lu.erreur.message();
    if (lu.valeur == 0) break;
    recu.append(tampon, lu.valeur);
  }
  EXPECT_EQ(recu.rfind("{\"type\":\"touches\"", 0), 0u) << recu.substr(0, 40);
  EXPECT_EQ(recu.find('\n'), std::string::npos);
  EXPECT_GT(recu.size(), 0u);
}

// Un écran qui accueille puis ne lit plus rien : chaque session finit sur une écriture
// bloquée, et la suivante attend comme après un écran qui n'accueille pas (attentes
// doublées), au lieu de recommencer la liste au rythme de l'attente minimale.
TEST(Ecriture, EcritureBloqueeAttendCommeUnEcranQuiNAccueillePas) {
  EcranAPetitTampon ecran;
  JournalObserve j;
  std::vector<ToucheConfig> touches;
  for (int i = 0; i < 60; ++i) touches.push_back(toucheCommande("c" + std::to_string(i), {"x"}));
  auto agent = agentDeTest(j.journal(), ecran.adresse(), std::move(touches));
  const Png icone = std::make_shared<const std::string>(std::string("\x89PNG\r\n\x1a\n") +
                                                        std::string(65528, 'x'));
  agent->icone = [icone](const ToucheConfig&) { return icone; };
  agent->delaiEcriture = 100ms;
  agent->attenteMin = 5ms;
  agent->attenteMax = 20ms;
  Marche marche(*agent);
  std::vector<std::shared_ptr<Connexion>> muets;  // ouverts jusqu'à la fin : rien n'est lu
  for (int i = 0; i < 4; ++i) {
    auto c = ecran.accepter();
    ASSERT_TRUE(c);
    CoteEcran(c).accueillir();
    muets.push_back(c);
  }
  const auto lignes = j.attendre("nouvel essai", 4);
  ASSERT_GE(lignes.size(), 4u);
  const std::vector<std::string> attentes = {"5ms", "10ms", "20ms", "20ms"};
  for (std::size_t i = 0; i < attentes.size(); ++i) {
    EXPECT_EQ(lignes[i],
              "écran : écriture bloquée depuis 100ms — nouvel essai dans " + attentes[i]);
  }
}

// Pendant qu'une longue liste part vers un écran lent, le guet ne s'empile pas derrière
// elle : ses relectures ne font que noter la liste à refaire, et seule la plus récente
// part ensuite, suivie des états ; les changements d'applications n'attendent pas non
// plus, ils suivent la liste.
TEST(Ecriture, GuetNeSEmpilePasDerriereUneListeQuiPart) {
  GrandeListe g(30s);
  ASSERT_TRUE(g.c);
  // Le premier octet lu prouve que la liste est en route ; plus de 5 Mo vers un écran
  // au petit tampon qui ne lit plus : elle le reste tant que l'écran ne lit pas.
  char premierOctet = 0;
  g.c->echeanceLecture(Horloge::now() + kPatience);
  ASSERT_EQ(g.c->lire(&premierOctet, 1).valeur, 1u);
  ASSERT_EQ(premierOctet, '{');
  {
    Garde garde(g.agent->mu);
    ASSERT_TRUE(g.agent->listeEnVol);
  }
  // Le guet relit trois fois, et une application s'ouvre.
  for (int n = 1; n <= 3; ++n) {
    {
      Garde garde(g.agent->mu);
      g.agent->config.Touches.push_back(toucheCommande("n" + std::to_string(n), {"x"}));
      g.agent->config.Touches.push_back(toucheApplication("a" + std::to_string(n), "com.x.a"));
    }
    const auto debut = Horloge::now();
    g.agent->envoyerTouches();
    g.agent->envoyerEtats();
    EXPECT_LT(Horloge::now() - debut, 5s) << "le guet attend derrière la liste";
  }
  g.agent->apps = [] { return Resultat<Ouvertes>{{{"com.x.a", true}}, {}}; };
  const auto debut = Horloge::now();
  g.agent->relireApplications();
  EXPECT_LT(Horloge::now() - debut, 5s) << "le guet attend derrière la liste";

  // L'écran lit tout : la première liste, puis une seule autre, la plus récente, puis
  // les états de toutes ses touches, application ouverte comprise.
  // Le reste du flux, précédé de l'octet déjà lu.
  struct Reprise : Source {
    Connexion& c;
    bool rendu = false;
    explicit Reprise(Connexion& c_) : c(c_) {}
    Resultat<std::size_t> lire(char* tampon, std::size_t n) override {
      if (!rendu && n > 0) {
        rendu = true;
        tampon[0] = '{';
        return {1, {}};
      }
      return c.lire(tampon, n);
    }
  } reprise(*g.c);
  Lecteur lecteur = NouveauLecteur(reprise);
  g.c->echeanceLecture(Horloge::now() + kPatience);
  auto premiere = lecteur.Lire();
  ASSERT_FALSE(premiere.erreur) << premiere.erreur.message();
  EXPECT_EQ(premiere.valeur.Type, "touches");
  EXPECT_EQ(premiere.valeur.Touches.size(), 60u);
  std::vector<Message> suite;
  for (;;) {
    auto lu = lecteur.Lire();
    ASSERT_FALSE(lu.erreur) << lu.erreur.message();
    suite.push_back(lu.valeur);
    if (lu.valeur.Type == "etat" && lu.valeur.ID == "a3") break;
  }
  ASSERT_FALSE(suite.empty());
  EXPECT_EQ(suite[0].Type, "touches");
  EXPECT_EQ(suite[0].Touches.size(), 66u);
  std::size_t listes = 0, etats = 0;
  for (const Message& m : suite) {
    listes += m.Type == "touches";
    etats += m.Type == "etat";
  }
  EXPECT_EQ(listes, 1u);
  EXPECT_EQ(etats, 66u);
  EXPECT_EQ(suite.back().Ouverte, true);
  Garde garde(g.agent->mu);
  EXPECT_FALSE(g.agent->listeEnVol);
}

TEST(Session, FinDeSessionNAttendPasUnBattementBloqueDerriereUnEcranArrete) {
  // Une session finie avant que le battement ne bloque ne montrerait rien : il faut
  // voir le battement attendre derrière l'écrivain.
  if (!essai::vuSurCeSysteme()) {
    GTEST_SKIP() << "pas de /proc/self/task/ID/syscall ici : on ne peut pas voir le battement "
                    "attendre le verrou d'écriture";
  }
  EcranFactice ecran;
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), ecran.adresse(), {});
  agent->battement = 10ms;
  agent->delaiEcriture = 10s;  // bien plus long que ce que le test attend de la fin
  Marche marche(*agent);
  auto s = ecran.accepter();
  s->accueillir();
  EXPECT_EQ(s->lire().Type, "touches");
  std::shared_ptr<Connexion> c;
  {
    Garde garde(agent->mu);
    c = agent->conn;  // posée avant l'envoi de la liste
  }
  ASSERT_TRUE(c);
  // Un compte rendu énorme, comme celui d'un appui, reste bloqué dans son écriture :
  // l'écran cesse de lire dès qu'il en a vu le début.
  Erreur erreurEcrivain;
  std::thread ecrivain([&] {
    Message r;
    r.Type = "compte_rendu";
    r.Detail = std::string(8 << 20, 'x');
    erreurEcrivain = agent->envoyerSur(*c, r);
  });
  std::string debut;
  char tampon[4096];
  while (debut.find("compte_rendu") == std::string::npos) {
    const auto lu = s->connexion().lire(tampon, sizeof tampon);
    if (lu.erreur || lu.valeur == 0) break;
    debut.append(tampon, lu.valeur);
  }
  EXPECT_NE(debut.find("compte_rendu"), std::string::npos);
  // Le battement bat toutes les 10 ms : à son prochain tic il attend derrière
  // l'écrivain, le seul autre fil à prendre le verrou d'écriture.
  ASSERT_TRUE(essai::attendreUnFil(
      [&](const essai::AppelEnCours& a) { return essai::derriereLeVerrou(a, &agent->ecriture); },
      kPatience))
      << "le battement n'a jamais attendu derrière l'écrivain";
  s->ecrireType("refus", "au revoir");
  EXPECT_EQ(j.attendre("nouvel essai").at(0),
            "écran : coupé par l'écran : \"au revoir\" — nouvel essai dans 5ms");
  ecrivain.join();
  // La fin de session a fermé la connexion, ce qui a réveillé l'écrivain, au lieu
  // d'attendre que son délai d'écriture expire pour rejoindre le battement.
  EXPECT_TRUE(erreurEcrivain.est(ErrConnexionFermee())) << erreurEcrivain.message();
  Garde garde(agent->mu);
  EXPECT_NE(agent->conn, c);
}

TEST(Envoyer, SansConnexionRienNeSEcritNiNeSeJournalise) {
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), "127.0.0.1:9", {toucheCommande("a", {"true"})});
  Message m;
  m.Type = "battement";
  agent->envoyer(m);
  agent->envoyerTouches();
  agent->envoyerEtats();
  agent->envoyerEtat("a");
  EXPECT_TRUE(j.lignes().empty());
}

TEST(Expliquer, IndiceReseauLocalSeulementPourHoteInjoignable) {
  const Erreur injoignable = Erreur::depuisErrno(EHOSTUNREACH, "connexion à 10.0.0.9:7");
  const Erreur expliquee = expliquer(injoignable);
  EXPECT_EQ(expliquee.message(),
            injoignable.message() +
                " (si l'écran répond depuis un terminal : Réglages Système → Confidentialité et "
                "sécurité → Réseau local, autoriser tavexo, qui n'y figure que s'il est installé "
                "depuis tavexo.app)");
  EXPECT_TRUE(expliquee.est(injoignable));
  const Erreur refusee = Erreur::depuisErrno(ECONNREFUSED, "connexion à 127.0.0.1:9");
  EXPECT_EQ(expliquer(refusee).message(), refusee.message());
}

TEST(Fuites, MilleSessionsNeLaissentNiDescripteurNiFil) {
  if (!essai::kMesurable) GTEST_SKIP() << "ni /proc ni proc_pidinfo : fils non mesurables";
  EcranFactice ecran;
  JournalObserve j;
  auto agent = agentDeTest(j.journal(), ecran.adresse(), {toucheCommande("a", {"true"})});
  agent->attenteMin = 0ms;
  agent->attenteMax = 0ms;
  // Un premier fil fait naître ceux des outils d'analyse (ThreadSanitizer en a un) :
  // on compte après lui.
  std::thread([] {}).join();
  const int descripteursAvant = essai::descripteursOuverts();
  const long filsAvant = essai::mesurer(::getpid()).fils;
  ASSERT_GE(descripteursAvant, 3);
  ASSERT_GT(filsAvant, 0);
  {
    Marche marche(*agent);
    for (int i = 0; i < 1000; ++i) {
      auto s = ecran.accepter();
      ASSERT_TRUE(s);
      s->accueillir();
      ASSERT_EQ(s->lire().Type, "touches");
      ASSERT_EQ(s->lire().Type, "etat");
    }  // l'écran coupe : l'agent revient aussitôt
  }
  EXPECT_EQ(essai::descripteursOuverts(), descripteursAvant);
  EXPECT_EQ(essai::mesurer(::getpid()).fils, filsAvant);
}

}  // namespace
}  // namespace tavexo
