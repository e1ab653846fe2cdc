// Plusieurs Mac sur un écran : le port des agents accueille un agent par nom de machine,
// remplace l'ancienne connexion d'un nom qui revient, envoie chaque appui à l'agent de
// sa machine, et garde les autres quand l'un part.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commun/texte.h"
#include "ecran/modele.h"
#include "ecran/agents/serveur_agents.h"
#include "systeme/connexion.h"
#include "systeme/signal.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using Horloge = std::chrono::steady_clock;

constexpr auto kPatience = 30s;

Message listeDe(const std::vector<std::string>& ids) {
  Message m;
  m.Type = "touches";
  for (const std::string& id : ids) m.Touches.push_back(Touche{id, id, "commande", {}, 60, false});
  return m;
}

// Un faux agent : la connexion TCP d'un agent, menée pas à pas par l'essai.
struct FauxAgent {
  std::shared_ptr<Connexion> c;
  std::unique_ptr<Lecteur> lecteur;

  void envoyer(const Message& m) { ASSERT_FALSE(c->ecrire(EncoderLigne(m))); }
  Resultat<Message> lire() {
    c->echeanceLecture(Horloge::now() + kPatience);
    return lecteur->Lire();
  }
  // L'appui suivant, tel que l'agent le lit.
  void attendreAppui(std::uint64_t numero, const std::string& id) {
    auto lu = lire();
    ASSERT_FALSE(lu.erreur) << lu.erreur.message();
    EXPECT_EQ(lu.valeur.Type, "appui");
    EXPECT_EQ(lu.valeur.Numero, numero);
    EXPECT_EQ(lu.valeur.Touche, id);
  }
};

// Le port des agents, ouvert sur la boucle locale, et les lignes qu'il dit.
class Machines : public ::testing::Test {
 protected:
  void SetUp() override {
    OptionsEcran o;
    o.jeton = "jeton-ecran";
    o.battement = 3600;  // aucun battement ne se glisse entre les appuis lus
    o.silence = 3600;
    regler(o);
    modele_.observer([this](const std::string& machine, const Message& m) {
      std::lock_guard<std::mutex> garde(mu_);
      observes_.push_back(machine + " " + m.Type);
      reveil_->declencher();
      reveil_ = std::make_shared<Signal>();
    });
    auto a = ServeurAgents::demarrer("127.0.0.1", 0, o, modele_, [this](const std::string& l) {
      std::lock_guard<std::mutex> garde(mu_);
      lignes_.push_back(l);
      reveil_->declencher();
      reveil_ = std::make_shared<Signal>();
    });
    ASSERT_FALSE(a.erreur) << a.erreur.message();
    agents_ = std::move(a.valeur);
  }

  // Les options propres à un essai (délais, horloge).
  virtual void regler(OptionsEcran&) {}

  void TearDown() override { agents_.reset(); }  // ferme les connexions et attend la boucle

  std::shared_ptr<Connexion> brancher() {
    Signal jamais;
    auto c = Connexion::composer("127.0.0.1:" + std::to_string(agents_->port()), 5s, jamais);
    EXPECT_FALSE(c.erreur) << c.erreur.message();
    return c.valeur;
  }

  // Un agent branché (sur `c`, ou une connexion nouvelle) qui dit bonjour sous
  // `machine` avec `jeton` (et son `instance`, s'il en dit une) ; `lu` reçoit la
  // première réponse, ou l'erreur de lecture quand l'écran ferme sans rien dire.
  FauxAgent direBonjour(const std::string& machine, const std::string& jeton,
                        const std::string& instance, Resultat<Message>& lu,
                        std::shared_ptr<Connexion> c = nullptr) {
    FauxAgent a;
    a.c = c ? std::move(c) : brancher();
    a.lecteur = std::make_unique<Lecteur>(NouveauLecteur(*a.c));
    Message b;
    b.Type = "bonjour";
    b.Protocole = 1;
    b.Machine = machine;
    b.Jeton = jeton;
    b.Instance = instance;
    a.envoyer(b);
    lu = a.lire();
    return a;
  }

  // Un agent qui dit bonjour sous `machine` (et son `instance`, s'il en dit une) ;
  // `reponse` reçoit la première réponse.
  FauxAgent agent(const std::string& machine, Message* reponse = nullptr,
                  const std::string& instance = "") {
    Resultat<Message> lu;
    FauxAgent a = direBonjour(machine, "jeton-ecran", instance, lu);
    EXPECT_FALSE(lu.erreur) << lu.erreur.message();
    if (reponse) *reponse = lu.valeur;
    return a;
  }

  // Un agent accueilli dont la liste est arrivée : sa liaison est alors publiée (le
  // modèle ne reçoit qu'après l'accueil), un appui peut lui être envoyé.
  FauxAgent accueilli(const std::string& machine, const std::vector<std::string>& ids) {
    Message reponse;
    FauxAgent a = agent(machine, &reponse);
    EXPECT_EQ(reponse.Type, "bienvenue");
    a.envoyer(listeDe(ids));
    EXPECT_TRUE(attendreModele([&](const Modele::Instantane& i) {
      const Modele::Machine* m = machine_(i, machine);
      return m && m->accueilli && m->touches.size() == ids.size();
    })) << machine;
    return a;
  }

  static const Modele::Machine* machine_(const Modele::Instantane& i, const std::string& nom) {
    for (const Modele::Machine& m : i.machines) {
      if (m.nom == nom) return &m;
    }
    return nullptr;
  }

  bool attendreModele(const std::function<bool(const Modele::Instantane&)>& voulu) {
    const auto limite = Horloge::now() + kPatience;
    std::atomic<bool> jamais{false};
    for (;;) {
      const Modele::Instantane i = modele_.instantane();
      if (voulu(i)) return true;
      if (Horloge::now() >= limite) return false;
      modele_.attendreChangement(i.version, limite, jamais);
    }
  }

  // Attend que `voulu`, lu sous mu_, soit vrai : réveillé par chaque ligne dite et par
  // chaque message vu par la vue texte.
  bool attendreVu(const std::function<bool()>& voulu) {
    const auto limite = Horloge::now() + kPatience;
    for (;;) {
      std::shared_ptr<Signal> reveil;
      {
        std::lock_guard<std::mutex> garde(mu_);
        if (voulu()) return true;
        reveil = reveil_;
      }
      if (!reveil->attendreJusqua(limite)) return false;
    }
  }

  // Attend une ligne dite par le port des agents qui contient `morceau`.
  bool attendreLigne(const std::string& morceau) {
    return attendreVu([&] {
      for (const std::string& l : lignes_) {
        if (l.find(morceau) != std::string::npos) return true;
      }
      return false;
    });
  }

  Modele modele_;
  std::unique_ptr<ServeurAgents> agents_;
  std::mutex mu_;  // garde lignes_, reveil_ et observes_
  std::vector<std::string> lignes_;
  std::vector<std::string> observes_;  // « machine type » de chaque message vu par la vue texte
  std::shared_ptr<Signal> reveil_ = std::make_shared<Signal>();
};

// Le Mac se reconnecte avant que l'écran ne voie mourir son ancienne connexion : la
// nouvelle prend la place, l'ancienne est fermée, et sa mort ne montre pas la machine
// partie ni ne reçoit plus d'appui.
TEST_F(Machines, UnNouveauBonjourSousLeMemeNomRemplaceLAncienneConnexion) {
  FauxAgent ancien = accueilli("mac-a", {"date", "disque"});
  Message reponse;
  FauxAgent nouveau = agent("mac-a", &reponse);
  EXPECT_EQ(reponse.Type, "bienvenue");
  // L'écran a fermé l'ancienne : sa lecture finit.
  EXPECT_TRUE(ancien.lire().erreur);
  ASSERT_TRUE(attendreLigne("ancienne est fermée"));
  ASSERT_TRUE(attendreLigne("connexion perdue avec \"mac-a\""));  // fil de l'ancienne fini

  const Modele::Instantane i = modele_.instantane();
  ASSERT_EQ(i.machines.size(), 1u);
  EXPECT_TRUE(i.machines[0].accueilli);
  EXPECT_TRUE(i.accueilli);
  EXPECT_EQ(i.machine, "mac-a");
  EXPECT_TRUE(i.touches.empty()) << "la liste de l'ancienne connexion est oubliée";

  nouveau.envoyer(listeDe({"date"}));
  ASSERT_TRUE(attendreModele([](const Modele::Instantane& v) { return v.touches.size() == 1; }));
  const std::uint64_t n = agents_->appuyer("mac-a", "date");
  ASSERT_NE(n, 0u);
  nouveau.attendreAppui(n, "date");
}

// Chaque appui part vers l'agent de sa machine, et vers lui seul ; sans machine, vers
// le dernier accueilli. Les comptes rendus disent de quelle machine ils viennent.
TEST_F(Machines, UnAppuiVaALAgentDeSaMachineEtANulAutre) {
  FauxAgent a = accueilli("mac-a", {"date"});
  FauxAgent b = accueilli("mac-b", {"date", "disque"});
  struct Cas {
    const char* machine;
    const char* id;
    FauxAgent* destinataire;
  };
  const Cas cas[] = {
      {"mac-a", "date", &a},   {"mac-b", "date", &b},
      {"mac-b", "disque", &b}, {"", "date", &b},  // le dernier accueilli
      {"mac-a", "date", &a},
  };
  struct Attendu {
    std::uint64_t numero;
    std::string id;
  };
  std::vector<Attendu> pourA, pourB;
  for (const Cas& c : cas) {
    const std::uint64_t n = agents_->appuyer(c.machine, c.id);
    ASSERT_NE(n, 0u) << c.machine << " " << c.id;
    (c.destinataire == &a ? pourA : pourB).push_back({n, c.id});
  }
  // Un dernier appui sur chacun : un appui égaré chez l'autre décalerait la suite lue.
  pourA.push_back({agents_->appuyer("mac-a", "fin"), "fin"});
  pourB.push_back({agents_->appuyer("mac-b", "fin"), "fin"});
  for (const Attendu& x : pourA) a.attendreAppui(x.numero, x.id);
  for (const Attendu& x : pourB) b.attendreAppui(x.numero, x.id);

  Message cr;
  cr.Type = "compte_rendu";
  cr.Numero = pourB.front().numero;
  cr.Issue = "pris";
  b.envoyer(cr);
  ASSERT_TRUE(attendreModele([](const Modele::Instantane& i) { return i.dernierCompteRendu > 0; }));
  const auto recus = modele_.instantaneApres(0).comptesRendus;
  ASSERT_EQ(recus.size(), 1u);
  EXPECT_EQ(recus[0].machine, "mac-b");
  EXPECT_EQ(recus[0].id, "date");
  // La vue texte : seul connecté, mac-a n'était pas nommé ; à deux, chacun l'est. Les
  // observateurs sont rappelés après la mise à jour du modèle, hors de son verrou :
  // attendre le modèle ne dit pas qu'ils ont vu le compte rendu.
  ASSERT_TRUE(attendreVu([this] { return observes_.size() >= 3; }));
  std::lock_guard<std::mutex> garde(mu_);
  EXPECT_EQ(observes_,
            (std::vector<std::string>{" touches", "mac-b touches", "mac-b compte_rendu"}));
}

// Un agent qui part laisse l'autre tel quel : ses touches, son lien, ses appuis.
TEST_F(Machines, UnAgentQuiPartNeDerangePasLAutre) {
  FauxAgent a = accueilli("mac-a", {"date"});
  FauxAgent b = accueilli("mac-b", {"disque", "notes"});
  b.c->fermer();
  ASSERT_TRUE(attendreLigne("l'agent \"mac-b\" a fermé la connexion"));

  const Modele::Instantane i = modele_.instantane();
  ASSERT_EQ(i.machines.size(), 2u);
  const Modele::Machine* ma = machine_(i, "mac-a");
  const Modele::Machine* mb = machine_(i, "mac-b");
  ASSERT_TRUE(ma && mb);
  EXPECT_TRUE(ma->accueilli);
  EXPECT_EQ(ma->touches.size(), 1u);
  EXPECT_FALSE(mb->accueilli);
  EXPECT_EQ(mb->touches.size(), 2u) << "gardées pour la vue, en attente";
  // La machine restante devient celle des appuis sans nom et des champs simples.
  EXPECT_EQ(i.machine, "mac-a");
  EXPECT_TRUE(i.accueilli);

  EXPECT_EQ(agents_->appuyer("mac-b", "disque"), 0u);
  const std::uint64_t n = agents_->appuyer("", "date");
  ASSERT_NE(n, 0u);
  a.attendreAppui(n, "date");
}

// Deux bonjours sous un même nom envoyés ensemble, sans attendre de réponse : l'écran
// en accueille un puis le remplace par l'autre ; le modèle doit suivre la connexion
// vivante, et non celle qu'il vient de fermer.
TEST_F(Machines, DeuxBonjoursEnsembleLeModeleSuitLaConnexionVivante) {
  FauxAgent deux[2];
  Message b;
  b.Type = "bonjour";
  b.Protocole = 1;
  b.Machine = "mac-a";
  b.Jeton = "jeton-ecran";
  for (FauxAgent& a : deux) {
    a.c = brancher();
    a.lecteur = std::make_unique<Lecteur>(NouveauLecteur(*a.c));
  }
  for (FauxAgent& a : deux) a.envoyer(b);
  for (FauxAgent& a : deux) {
    auto lu = a.lire();
    ASSERT_FALSE(lu.erreur) << lu.erreur.message();
    EXPECT_EQ(lu.valeur.Type, "bienvenue");
  }
  ASSERT_TRUE(attendreLigne("ancienne est fermée"));
  ASSERT_TRUE(attendreLigne("connexion perdue avec \"mac-a\""));
  // L'une des deux est fermée (sa lecture finit), l'autre vit.
  int vivante = -1;
  for (int k = 0; k < 2; ++k) {
    deux[k].c->echeanceLecture(Horloge::now() + 200ms);
    if (deux[k].lecteur->Lire().erreur.est(ErrDelaiDepasse())) vivante = k;
  }
  ASSERT_NE(vivante, -1) << "les deux connexions sont fermées";
  FauxAgent& second = deux[vivante];
  // Le délai dépassé est définitif pour un lecteur : un neuf, rien n'était en route.
  second.lecteur = std::make_unique<Lecteur>(NouveauLecteur(*second.c));

  second.envoyer(listeDe({"date"}));
  EXPECT_TRUE(attendreModele([](const Modele::Instantane& i) {
    return i.accueilli && i.machine == "mac-a" && i.touches.size() == 1;
  })) << "la liste de la connexion vivante est perdue";
  const std::uint64_t n = agents_->appuyer("mac-a", "date");
  ASSERT_NE(n, 0u);
  second.attendreAppui(n, "date");
}

// Au-delà de kAgentsMax machines, un nouveau nom est refusé en clair ; un nom déjà
// connecté peut toujours revenir.
TEST_F(Machines, AuDelaDuMaximumUnNouveauNomEstRefuse) {
  std::vector<FauxAgent> agents;
  for (std::size_t k = 0; k < ServeurAgents::kAgentsMax; ++k) {
    agents.push_back(accueilli("mac-" + std::to_string(k), {"date"}));
  }
  struct Cas {
    std::string machine;
    std::string type;
  };
  const Cas cas[] = {
      {"mac-de-trop", "refus"},
      {"mac-0", "bienvenue"},
  };
  for (const Cas& c : cas) {
    Message reponse;
    FauxAgent x = agent(c.machine, &reponse);
    EXPECT_EQ(reponse.Type, c.type) << c.machine;
    if (c.type == "refus") {
      EXPECT_NE(reponse.Raison.find("trop de machines"), std::string::npos) << reponse.Raison;
    }
  }
}

// Le port ouvert au réseau : les connexions qui ne disent rien, les noms que l'agent
// refuserait, les jetons essayés à la chaîne, les textes démesurés.
// Un Mac parti est oublié après oubliParti (court ici) : la page cesse de le montrer ;
// un Mac connecté ne l'est jamais, même connecté depuis plus longtemps.
class OubliCourt : public Machines {
 protected:
  void regler(OptionsEcran& o) override { o.oubliParti = 100ms; }
};

TEST_F(OubliCourt, UnMacPartiEstOubliePasCeluiQuiResteNiLaPrincipale) {
  FauxAgent a = accueilli("mac-a", {"date"});
  FauxAgent b = accueilli("mac-b", {"disque"});
  b.c->fermer();
  ASSERT_TRUE(attendreLigne("l'agent \"mac-b\" est parti depuis 100 ms : oublié"));
  Modele::Instantane i = modele_.instantane();
  ASSERT_EQ(i.machines.size(), 1u);
  EXPECT_EQ(i.machines[0].nom, "mac-a");
  EXPECT_TRUE(i.machines[0].accueilli);
  EXPECT_EQ(i.machine, "mac-a");
  // Le dernier parti, principal : oublié aussi, la page revient à l'attente d'un Mac.
  a.c->fermer();
  ASSERT_TRUE(attendreLigne("l'agent \"mac-a\" est parti depuis 100 ms : oublié"));
  i = modele_.instantane();
  EXPECT_TRUE(i.machines.empty());
  EXPECT_EQ(i.machine, "");
  EXPECT_FALSE(i.accueilli);
  EXPECT_TRUE(i.touches.empty());
}

class Reseau : public Machines {
 protected:
  void regler(OptionsEcran& o) override {
    o.delaiBonjour = delaiBonjour_;
    o.attenteRefus = kAttenteRefus;
    o.horloge = [this] { return Horloge::now() + std::chrono::seconds(decalage_.load()); };
  }
  // Un bonjour sous `machine` avec `jeton` (sur `c`, ou une connexion nouvelle) ; rend
  // la première réponse, ou l'erreur de lecture quand l'écran ferme sans rien dire.
  Resultat<Message> bonjour(const std::string& machine, const std::string& jeton,
                            std::shared_ptr<Connexion> c = nullptr) {
    Resultat<Message> lu;
    direBonjour(machine, jeton, "", lu, std::move(c));
    return lu;
  }
  // Le nombre de lignes qui contiennent `morceau`, une fois qu'il y en a au moins
  // `n` (ou à l'échéance) : chaque ligne suit la réponse faite à l'agent, elle
  // s'attend.
  std::size_t lignesAvec(const std::string& morceau, std::size_t n) {
    std::size_t trouvees = 0;
    attendreVu([&] {
      trouvees = 0;
      for (const std::string& l : lignes_) trouvees += l.find(morceau) != std::string::npos;
      return trouvees >= n;
    });
    return trouvees;
  }
  static constexpr std::chrono::milliseconds kAttenteRefus{1000};
  std::chrono::milliseconds delaiBonjour_{3600s};
  std::atomic<int> decalage_{0};  // secondes ajoutées à l'horloge des refus
};

class BonjourCourt : public Reseau {
 protected:
  void regler(OptionsEcran& o) override {
    delaiBonjour_ = 200ms;
    Reseau::regler(o);
  }
};

TEST_F(BonjourCourt, UneConnexionMuetteEstFermeeAuDelaiDuBonjour) {
  FauxAgent muet;
  muet.c = brancher();
  muet.lecteur = std::make_unique<Lecteur>(NouveauLecteur(*muet.c));
  auto lu = muet.lire();  // l'écran ferme : fin du flux, bien avant kPatience
  ASSERT_TRUE(lu.erreur);
  EXPECT_TRUE(lu.erreur.est(ErrFinDeFlux())) << lu.erreur.message();
  EXPECT_TRUE(attendreLigne("connexion de 127.0.0.1 fermée : pas de bonjour en 200 ms"));
}

// Des connexions muettes ne tiennent pas dehors un Mac qui revient de la même adresse :
// au-delà de kMuettesParAdresse, la plus ancienne d'entre elles lui cède sa place.
TEST_F(Reseau, DesConnexionsMuettesCedentLeurPlaceAUnMac) {
  std::vector<FauxAgent> muets(ServeurAgents::kMuettesParAdresse);
  for (FauxAgent& m : muets) {
    m.c = brancher();
    m.lecteur = std::make_unique<Lecteur>(NouveauLecteur(*m.c));
  }
  Message reponse;
  FauxAgent mac = agent("mac-a", &reponse);
  EXPECT_EQ(reponse.Type, "bienvenue") << reponse.Raison;
  // La plus ancienne est fermée, et elle seule : la suivante attend toujours.
  auto lu = muets.front().lire();
  ASSERT_TRUE(lu.erreur);
  EXPECT_TRUE(lu.erreur.est(ErrFinDeFlux())) << lu.erreur.message();
  muets[1].c->echeanceLecture(Horloge::now() + 50ms);
  EXPECT_TRUE(muets[1].lecteur->Lire().erreur.est(ErrDelaiDepasse()));
  EXPECT_TRUE(attendreLigne("fermée pour faire place"));
}

// Une connexion de 127.0.0.2, le temps de dire bonjour ; -1 si le système ne prête pas
// cette adresse de la boucle (macOS n'y répond pas sans alias).
int brancherDepuis(const char* locale, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in l{};
  l.sin_family = AF_INET;
  ::inet_pton(AF_INET, locale, &l.sin_addr);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&l), sizeof l) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Un déluge de connexions muettes d'une adresse ne prend la place de personne d'autre :
// un Mac d'une autre adresse qui ne parle qu'après un long moment est accueilli.
TEST_F(Reseau, UnDelugeDUneAdresseNEvincePasLesAutres) {
  const int lent = brancherDepuis("127.0.0.2", agents_->port());
  if (lent < 0) GTEST_SKIP() << "127.0.0.2 n'est pas une adresse de la boucle ici (macOS)";
  std::vector<FauxAgent> deluge(4 * ServeurAgents::kConnexionsMax);
  for (FauxAgent& m : deluge) {
    m.c = brancher();
    m.lecteur = std::make_unique<Lecteur>(NouveauLecteur(*m.c));
  }
  // Le déluge est passé, et l'écran l'a vu : ses plus anciennes ont été fermées.
  auto lu = deluge.front().lire();
  ASSERT_TRUE(lu.erreur);
  auto adopte = Connexion::adopter(lent);
  ASSERT_FALSE(adopte.erreur) << adopte.erreur.message();
  FauxAgent mac;
  mac.c = adopte.valeur;
  mac.lecteur = std::make_unique<Lecteur>(NouveauLecteur(*mac.c));
  Message b;
  b.Type = "bonjour";
  b.Protocole = 1;
  b.Machine = "mac-lent";
  b.Jeton = "jeton-ecran";
  mac.envoyer(b);
  auto r = mac.lire();
  ASSERT_FALSE(r.erreur) << "le Mac de 127.0.0.2 a été évincé : " << r.erreur.message();
  EXPECT_EQ(r.valeur.Type, "bienvenue");
  EXPECT_LE(agents_->connexions(), ServeurAgents::kMuettesParAdresse + 1);
}

// Une ligne par adresse et par minute ; au cinquième refus en une minute, chaque refus
// suivant de l'adresse attend avant de partir. Le bon jeton, lui, est toujours accueilli
// aussitôt : cinq mauvais jetons d'un autre compte de la machine ne tiennent pas dehors
// le vrai agent.
TEST_F(Reseau, LesJetonsRefusesSontBornesParAdresse) {
  for (int k = 1; k <= 5; ++k) {
    auto r = bonjour("mac-" + std::to_string(k), "mauvais");
    ASSERT_FALSE(r.erreur) << k << " : " << r.erreur.message();
    EXPECT_EQ(r.valeur.Type, "refus");
    EXPECT_EQ(r.valeur.Raison, "jeton refusé : ce n'est pas celui de cet écran");
  }
  ASSERT_TRUE(attendreLigne("leur réponse, pendant une minute"));
  // La première ligne, puis celle du ralentissement, qui compte les trois tus.
  EXPECT_EQ(lignesAvec("refusé depuis 127.0.0.1 : mauvais jeton", 2), 2u);
  EXPECT_EQ(lignesAvec("(et 3 autres depuis cette adresse, non dits) ; 5 refus en moins d'une "
                       "minute : les suivants de cette adresse attendront 1 s leur réponse, "
                       "pendant une minute",
                       1),
            1u);

  // L'écart ne vaut que pour l'adresse qui l'a gagné : le mauvais jeton d'une autre
  // adresse est refusé aussitôt, et dit comme le premier de cette adresse.
  const int autre = brancherDepuis("127.0.0.2", agents_->port());
  if (autre >= 0) {
    auto adopte = Connexion::adopter(autre);
    ASSERT_FALSE(adopte.erreur) << adopte.erreur.message();
    const auto debut = Horloge::now();
    auto r = bonjour("mac-voisin", "mauvais", adopte.valeur);
    const auto duree = Horloge::now() - debut;
    ASSERT_FALSE(r.erreur) << r.erreur.message();
    EXPECT_EQ(r.valeur.Type, "refus");
    EXPECT_LT(duree, kAttenteRefus) << "une adresse est ralentie par les refus d'une autre";
    EXPECT_EQ(lignesAvec("refusé depuis 127.0.0.2 : mauvais jeton", 1), 1u);
  }

  struct Cas {
    int decalage;
    const char* jeton;
    const char* attendu;  // type de la réponse
    bool ralenti;         // la réponse attend kAttenteRefus
  };
  const Cas cas[] = {
      {0, "mauvais", "refus", true},
      {0, "jeton-ecran", "bienvenue", false},  // le bon jeton n'attend jamais
      // (Les refus ralentis font passer des secondes vraies en plus du décalage.)
      {50, "mauvais", "refus", true},
      {50, "jeton-ecran", "bienvenue", false},
      {65, "mauvais", "refus", false},  // la minute passée, un refus de plus ne suffit pas
      {65, "jeton-ecran", "bienvenue", false},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(std::to_string(c.decalage) + " " + c.jeton);
    decalage_ = c.decalage;
    const auto debut = Horloge::now();
    auto r = bonjour("mac-x", c.jeton);
    const auto duree = Horloge::now() - debut;
    ASSERT_FALSE(r.erreur) << r.erreur.message();
    EXPECT_EQ(r.valeur.Type, c.attendu);
    // Le refus dit pourquoi il a tardé : l'agent l'écrit dans son journal.
    if (std::string(c.attendu) == "refus") {
      EXPECT_EQ(r.valeur.Raison,
                std::string("jeton refusé : ce n'est pas celui de cet écran") +
                    (c.ralenti ? " (5 refus en moins d'une minute depuis cette adresse : chaque "
                                 "refus attend 1 s, pendant une minute)"
                               : ""));
    }
    if (c.ralenti) {
      // (À quelques millisecondes près : les minuteries de la boucle arrondissent.)
      EXPECT_GE(duree, kAttenteRefus - 50ms) << "un refus d'une adresse ralentie part aussitôt";
    } else {
      EXPECT_LT(duree, kAttenteRefus) << "une réponse qui ne doit pas attendre a attendu";
    }
  }
  // Une minute après la première ligne, le refus suivant est dit de nouveau.
  EXPECT_EQ(lignesAvec("refusé depuis 127.0.0.1 : mauvais jeton", 3), 3u);
  if (autre < 0) {
    GTEST_SKIP() << "127.0.0.2 n'est pas une adresse de la boucle ici (macOS) : qu'un écart "
                    "ne touche que son adresse n'est pas vérifié";
  }
}

// Un nom que l'agent lui-même refuserait (VerifierNom) reçoit un refus qui dit
// pourquoi, borné même quand il cite un nom démesuré.
// Deux agents sous un même nom (deux comptes d'un Mac) se remplaçaient sans fin. Une
// autre instance est refusée tant que la connexion en place parle ; la même instance la
// remplace (l'agent revient d'un nouveau réseau) ; une connexion en place muette depuis
// plus de 20 s est tenue pour morte ; un agent qui ne dit pas d'instance remplace comme
// avant.
TEST_F(Reseau, UnAutreAgentSousLeMemeNomEstRefuseLeMemeRemplace) {
  struct Cas {
    const char* nom;
    std::string enPlace, nouvelle;  // instances
    int silence;                    // secondes sans rien de la connexion en place
    std::string reponse;
  };
  const std::vector<Cas> cas = {
      {"même instance", "0123456789abcdef", "0123456789abcdef", 0, "bienvenue"},
      {"autre instance, la connexion en place parle", "0123456789abcdef", "fedcba9876543210", 0,
       "refus"},
      {"autre instance, la connexion en place muette depuis 21 s", "0123456789abcdef",
       "fedcba9876543210", 21, "bienvenue"},
      {"agent sans instance", "", "fedcba9876543210", 0, "bienvenue"},
  };
  int rang = 0;
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const std::string machine = "mac-" + std::to_string(++rang);
    decalage_ = 0;
    Message premiere;
    FauxAgent enPlace = agent(machine, &premiere, c.enPlace);
    ASSERT_EQ(premiere.Type, "bienvenue");
    enPlace.envoyer(listeDe({"date"}));
    ASSERT_TRUE(attendreModele([&](const Modele::Instantane& i) {
      const Modele::Machine* m = machine_(i, machine);
      return m && m->accueilli && m->touches.size() == 1;
    }));
    decalage_ = c.silence;
    Message reponse;
    FauxAgent autre = agent(machine, &reponse, c.nouvelle);
    EXPECT_EQ(reponse.Type, c.reponse);
    if (c.reponse == "refus") {
      EXPECT_EQ(reponse.Raison, "nom de machine déjà pris par un autre agent");
      EXPECT_EQ(lignesAvec("\"" + machine + "\" refusé depuis 127.0.0.1", 1), 1u);
      // L'agent en place garde sa place : un appui lui parvient encore.
      const std::uint64_t n = agents_->appuyer(machine, "date");
      ASSERT_NE(n, 0u);
      enPlace.attendreAppui(n, "date");
    } else {
      // L'ancienne connexion est fermée : sa lecture finit.
      EXPECT_TRUE(enPlace.lire().erreur);
    }
  }
}

TEST_F(Reseau, UnNomQueLAgentRefuseraitEstRefuse) {
  struct Cas {
    std::string nom;
    std::string raison;  // vide : accueilli
  };
  const Cas cas[] = {
      {"", "nom de machine vide"},
      {" \t ", "nom de machine vide"},
      {"mac=a", "nom de machine \"mac=a\" : ni « = » ni « ; »"},
      {std::string(41, 'x'), "nom de machine de plus de 40 caractères"},
      {std::string(3000, 'x'), "nom de machine de plus de 40 caractères"},
      // Avant le bienvenue, une ligne de 4 Kio au plus : un inconnu ne fait pas lire 1 Mio.
      {std::string(1 << 20, 'x'), "bonjour de plus de 4096 octets"},
      {"a;" + std::string(3000, 'x'), ""},  // cité, donc coupé : vérifié plus bas
      {" mac-a ", ""},
  };
  for (const Cas& c : cas) {
    auto r = bonjour(c.nom, "jeton-ecran");
    ASSERT_FALSE(r.erreur) << r.erreur.message();
    if (c.nom.size() > 2 && c.nom[1] == ';') {
      EXPECT_EQ(r.valeur.Type, "refus");
      EXPECT_LE(compterCaracteres(r.valeur.Raison), 200u);
      EXPECT_EQ(r.valeur.Raison.rfind("nom de machine \"a;xxx", 0), 0u) << r.valeur.Raison;
      continue;
    }
    if (c.raison.empty()) {
      EXPECT_EQ(r.valeur.Type, "bienvenue") << c.nom;
    } else {
      EXPECT_EQ(r.valeur.Type, "refus") << c.nom.substr(0, 50);
      EXPECT_EQ(r.valeur.Raison, c.raison);
    }
  }
  // Le modèle accueille l'agent juste après lui avoir dit bienvenue : il s'attend.
  ASSERT_TRUE(attendreModele([](const Modele::Instantane& i) { return !i.machines.empty(); }));
  const Modele::Instantane i = modele_.instantane();
  ASSERT_EQ(i.machines.size(), 1u);
  EXPECT_EQ(i.machines[0].nom, " mac-a ");
}

// Ce qu'un agent envoie entre borné dans le modèle : la page le recopie à chaque vue.
TEST_F(Reseau, LesTextesDUnAgentSontBornesAvantLeModele) {
  FauxAgent a = accueilli("mac-a", {"date"});
  const std::string enorme(1 << 20, 'e');
  Message cr;
  cr.Type = "compte_rendu";
  cr.Numero = 7;
  cr.Issue = enorme;
  cr.Detail = enorme;
  a.envoyer(cr);
  Message liste = listeDe({"date", "disque"});
  liste.Erreur = enorme;
  a.envoyer(liste);
  // Le dernier résultat d'une touche reste dans son état jusqu'au suivant.
  Message etat;
  etat.Type = "etat";
  etat.ID = "date";
  etat.EnCours = false;
  etat.Dernier = Issue{enorme, enorme, 3};
  a.envoyer(etat);
  ASSERT_TRUE(attendreModele([](const Modele::Instantane& i) {
    const auto date = i.etats.find("date");
    return i.dernierCompteRendu > 0 && i.touches.size() == 2 && date != i.etats.end() &&
           date->second.dernier;
  }));
  Modele::Instantane i = modele_.instantaneApres(0);
  EXPECT_EQ(compterCaracteres(i.erreur), ServeurAgents::kTexteMax);
  ASSERT_EQ(i.comptesRendus.size(), 1u);
  EXPECT_EQ(compterCaracteres(i.comptesRendus[0].detail), ServeurAgents::kTexteMax);
  EXPECT_LE(compterCaracteres(i.comptesRendus[0].issue), 16u);
  const Issue& dernier = *i.etats.at("date").dernier;
  EXPECT_EQ(compterCaracteres(dernier.Detail), ServeurAgents::kTexteMax);
  EXPECT_LE(compterCaracteres(dernier.Issue), 16u);

  // Une liste hors des règles du fil n'entre pas : son erreur la remplace.
  Message trop;
  trop.Type = "touches";
  for (int k = 0; k < 61; ++k) {
    trop.Touches.push_back(Touche{"t" + std::to_string(k), "T", "commande", {}, 60, false});
  }
  a.envoyer(trop);
  ASSERT_TRUE(attendreModele([](const Modele::Instantane& v) { return v.touches.empty(); }));
  EXPECT_EQ(modele_.instantane().erreur,
            "liste de touches refusée par l'écran : 61 touches, 60 au plus");
}

// Le modèle seul : ce que dit une session remplacée ne touche plus la machine, et les
// machines parties retenues restent bornées.
TEST(ModeleMachines, UneSessionRemplaceeNeDefaitRien) {
  Modele modele;
  const std::uint64_t ancienne = modele.accueillir("mac");
  const std::uint64_t nouvelle = modele.accueillir("mac");
  ASSERT_NE(ancienne, nouvelle);
  modele.recevoir(ancienne, listeDe({"vieille"}));
  modele.perdre(ancienne);
  Modele::Instantane i = modele.instantane();
  EXPECT_TRUE(i.accueilli);
  EXPECT_TRUE(i.touches.empty());
  modele.recevoir(nouvelle, listeDe({"date"}));
  modele.perdre(nouvelle);
  i = modele.instantane();
  EXPECT_FALSE(i.accueilli);
  ASSERT_EQ(i.touches.size(), 1u);
  EXPECT_EQ(i.touches[0].ID, "date");
}

// L'oubli suit l'heure du départ : pas avant, et jamais une machine revenue depuis.
TEST(ModeleMachines, OubliDesPartiesALHeureDeLeurDepart) {
  Modele modele;
  const auto t0 = Modele::Horloge::now();
  modele.perdre(modele.accueillir("partie"), t0);
  const std::uint64_t revenue = modele.accueillir("revenue");
  modele.perdre(revenue, t0);
  modele.accueillir("revenue");
  modele.accueillir("restee");
  EXPECT_TRUE(modele.oublierPartiesAvant(t0 - 1ns).empty());
  EXPECT_EQ(modele.instantane().machines.size(), 3u);
  EXPECT_EQ(modele.oublierPartiesAvant(t0 + 1h), std::vector<std::string>{"partie"});
  const Modele::Instantane i = modele.instantane();
  ASSERT_EQ(i.machines.size(), 2u);
  EXPECT_EQ(i.machines[0].nom, "restee");
  EXPECT_EQ(i.machines[1].nom, "revenue");
  EXPECT_EQ(i.machine, "restee");
}

TEST(ModeleMachines, LesMachinesPartiesRetenuesSontBornees) {
  Modele modele;
  for (int k = 0; k < 100; ++k) modele.perdre(modele.accueillir("mac-" + std::to_string(k)));
  const Modele::Instantane i = modele.instantane();
  EXPECT_EQ(i.machines.size(), Modele::kMachinesRetenues);
  EXPECT_EQ(i.machine, "mac-99");
}

}  // namespace
}  // namespace tavexo
