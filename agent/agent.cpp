#include "agent/agent.h"

#include <sys/stat.h>

#include <thread>

#include "agent/commande_unix.h"
#include "agent/sonde_unix.h"
#include "systeme/fichier.h"
#include "agent/macos_darwin.h"

namespace tavexo {

Agent::Agent(std::string chemin_, Config config_, std::string erreur_, Journal& journal_)
    : chemin(std::move(chemin_)),
      journal(journal_),
      config(std::move(config_)),
      erreur(std::move(erreur_)) {
  sondes = std::make_unique<Sondes>(
      journal,
      [this](const std::vector<std::string>& args, std::chrono::nanoseconds delai) {
        return sonder(args, delai);
      },
      [this](const std::string& id) { envoyerEtat(id); });
  // Le fichier que main vient de lire ne doit pas être relu au premier tour de guet.
  struct stat etat {};
  if (::stat(chemin.c_str(), &etat) == 0) {
    dateConfig = dateModification(etat);
    tailleConfig = static_cast<std::int64_t>(etat.st_size);
    modeConfig = etat.st_mode;
  }
}

Agent::~Agent() {
  // Un passage qui finit renvoie l'état de sa touche : les sondes partent les premières.
  sondes.reset();
  attendreTaches();
}

void Agent::attendreTaches() {
  Garde garde(tachesMu_);
  while (taches_ != 0) tachesCv_.attendre(tachesMu_);
}

bool Agent::reserverOuverture() {
  Garde garde(tachesMu_);
  if (ouvertures_ >= ouverturesMax) return false;
  ++ouvertures_;
  return true;
}

void Agent::rendreOuverture() {
  Garde garde(tachesMu_);
  --ouvertures_;
}

bool lancerFilDetache(std::function<void()> tache) {
  try {
    std::thread(std::move(tache)).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool Agent::lancerTache(std::function<void()> tache) {
  {
    Garde garde(tachesMu_);
    ++taches_;
  }
  const bool lance = lancerFil([this, tache = std::move(tache)] {
    tache();
    Garde garde(tachesMu_);
    --taches_;
    tachesCv_.signalerTous();
  });
  if (!lance) {
    Garde garde(tachesMu_);
    --taches_;
    tachesCv_.signalerTous();
  }
  return lance;
}

std::unique_ptr<Agent> nouvelAgent(std::string chemin, Config config, std::string erreur,
                                   Journal& journal) {
  auto agent = std::make_unique<Agent>(std::move(chemin), std::move(config), std::move(erreur),
                                       journal);
  agent->ouvrir = ouvrirApplication;
  agent->apps = applicationsOuvertes;
  agent->executer = executerCommande;
  agent->sonder = executerSonde;
  // Le dossier du cache se fixe une fois pour toutes, à la construction.
  agent->icone = [cache = cacheIcones()](const ToucheConfig& t) { return iconePNG(t, cache); };
  return agent;
}

}  // namespace tavexo
