// Ce que partagent les tests de l'agent : un écran factice sur la boucle locale et
// un journal que l'on peut attendre.
#ifndef TAVEXO_TESTS_AGENT_OUTILS_H
#define TAVEXO_TESTS_AGENT_OUTILS_H

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "systeme/connexion.h"
#include "commun/journal.h"
#include "protocole/protocole.h"

namespace tavexo {
namespace essai {

using namespace std::chrono_literals;
using Horloge = std::chrono::steady_clock;

// Assez long pour une machine chargée, assez court pour qu'un test bloqué échoue.
constexpr auto kPatience = 30s;

// Un journal écrit dans /dev/null, dont les messages restent consultables et
// attendables.
class JournalObserve {
 public:
  JournalObserve() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)), journal_(fd_) {
    journal_.observer([this](std::string_view m) {
      std::lock_guard<std::mutex> garde(mu_);
      lignes_.emplace_back(m);
      cv_.notify_all();
    });
  }
  ~JournalObserve() { ::close(fd_); }
  Journal& journal() { return journal_; }

  std::vector<std::string> lignes() {
    std::lock_guard<std::mutex> garde(mu_);
    return lignes_;
  }
  // Attend `n` lignes qui contiennent `morceau` ; rend toutes celles qui le contiennent.
  std::vector<std::string> attendre(const std::string& morceau, std::size_t n = 1,
                                    std::chrono::seconds patience = kPatience) {
    std::unique_lock<std::mutex> verrou(mu_);
    std::vector<std::string> trouvees;
    cv_.wait_for(verrou, patience, [&] {
      trouvees.clear();
      for (const auto& l : lignes_) {
        if (l.find(morceau) != std::string::npos) trouvees.push_back(l);
      }
      return trouvees.size() >= n;
    });
    EXPECT_GE(trouvees.size(), n) << "en attente de « " << morceau << " »";
    return trouvees;
  }

 private:
  int fd_;
  Journal journal_;
  std::mutex mu_;  // garde lignes_
  std::condition_variable cv_;
  std::vector<std::string> lignes_;
};

// Une connexion vue du côté de l'écran.
class CoteEcran {
 public:
  explicit CoteEcran(std::shared_ptr<Connexion> c) : c_(std::move(c)), lecteur_(NouveauLecteur(*c_)) {
    c_->echeanceLecture(Horloge::now() + kPatience);
  }
  Message lire() {
    c_->echeanceLecture(Horloge::now() + kPatience);
    auto lu = lecteur_.Lire();
    EXPECT_FALSE(lu.erreur) << lu.erreur.message();
    return lu.valeur;
  }
  // La ligne brute suivante, telle que l'agent l'a écrite.
  std::string ligne() { return EncoderLigne(lire()); }
  Erreur lireErreur() {
    c_->echeanceLecture(Horloge::now() + kPatience);
    return lecteur_.Lire().erreur;
  }
  void ecrire(const Message& m) { EXPECT_FALSE(c_->ecrire(EncoderLigne(m))); }
  void ecrireBrut(const std::string& ligne) { EXPECT_FALSE(c_->ecrire(ligne)); }
  void ecrireType(const std::string& type, const std::string& raison = "") {
    Message m;
    m.Type = type;
    m.Raison = raison;
    ecrire(m);
  }
  // Lit le bonjour et accueille l'agent.
  Message accueillir() {
    Message bonjour = lire();
    EXPECT_EQ(bonjour.Type, "bonjour");
    ecrireType("bienvenue");
    return bonjour;
  }
  Connexion& connexion() { return *c_; }

 private:
  std::shared_ptr<Connexion> c_;
  Lecteur lecteur_;
};

class EcranFactice {
 public:
  EcranFactice() {
    auto e = Ecouteur::ecouter("127.0.0.1", 0);
    EXPECT_FALSE(e.erreur) << e.erreur.message();
    ecouteur_ = std::move(e.valeur);
  }
  std::string adresse() const { return "127.0.0.1:" + std::to_string(ecouteur_.port()); }
  std::unique_ptr<CoteEcran> accepter() {
    auto c = ecouteur_.accepter(Horloge::now() + kPatience);
    EXPECT_FALSE(c.erreur) << c.erreur.message();
    if (c.erreur) return nullptr;
    return std::make_unique<CoteEcran>(c.valeur);
  }

 private:
  Ecouteur ecouteur_;
};

// Relie l'agent à l'écran factice sans boucle de session : sa connexion courante est
// posée à la main. Rend le côté écran.
inline std::unique_ptr<CoteEcran> relier(Agent& agent, EcranFactice& ecran) {
  Signal jamais;
  auto c = Connexion::composer(ecran.adresse(), 5s, jamais);
  EXPECT_FALSE(c.erreur) << c.erreur.message();
  auto cote = ecran.accepter();
  Garde garde(agent.mu);
  agent.conn = c.valeur;
  return cote;
}

inline ToucheConfig toucheApplication(const std::string& id, const std::string& bundle) {
  ToucheConfig t;
  t.ID = id;
  t.Libelle = id;
  t.Application = bundle;
  return t;
}

inline ToucheConfig toucheCommande(const std::string& id, std::vector<std::string> commande,
                                   std::int64_t delai = 60) {
  ToucheConfig t;
  t.ID = id;
  t.Libelle = id;
  t.Commande = std::move(commande);
  t.Delai = delai;
  return t;
}

// Un agent aux durées raccourcies dont les opérations d'hôte ne touchent à rien :
// pas d'icône, aucune application ouverte, et des exécutions qui échouent.
inline std::unique_ptr<Agent> agentDeTest(Journal& journal, const std::string& ecran,
                                          std::vector<ToucheConfig> touches,
                                          const std::string& chemin = "/chemin/absent") {
  Config config;
  config.Ecran = ecran;
  config.Machine = "mac-test";
  config.Jeton = "jeton-test";
  config.Touches = std::move(touches);
  auto agent = std::make_unique<Agent>(chemin, config, "", journal);
  agent->ouvrir = [](const std::string&) { return Erreur(); };
  agent->apps = [] { return Resultat<Ouvertes>{}; };
  agent->icone = [](const ToucheConfig&) { return Png(); };
  agent->executer = [](const std::vector<std::string>&, std::chrono::seconds) {
    return Execution{"echoue", "pas d'exécution dans ce test"};
  };
  agent->sonder = [](const std::vector<std::string>&, std::chrono::nanoseconds) {
    Sondage s;
    s.raison = "pas de sonde dans ce test";
    return s;
  };
  agent->periode = 1h;  // le guet ne passe pas, sauf test qui le demande
  agent->attenteMin = 5ms;
  agent->attenteMax = 40ms;
  return agent;
}

// Attend que l'agent soit entré dans l'attente entre deux sessions : sa ligne « nouvel
// essai » part juste avant, et ce qui doit l'abréger ne peut le faire qu'ensuite. Faux
// si rien n'est venu dans kPatience.
inline bool attendreAttente(Agent& agent) {
  const auto limite = Horloge::now() + kPatience;
  while (Horloge::now() < limite) {
    {
      Garde garde(agent.mu);
      if (agent.attenteSession) return true;
    }
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// Fait tourner l'agent dans un fil ; l'arrête et attend sa fin à la destruction.
class Marche {
 public:
  explicit Marche(Agent& agent) : fil_([&agent, this] { agent.Tourner(arret_); }) {}
  ~Marche() {
    arret_.declencher();
    fil_.join();
  }

 private:
  Signal arret_;
  std::thread fil_;
};

}  // namespace essai
}  // namespace tavexo

#endif
