// Le point d'entrée : sans argument, l'agent ; « installer », l'installation comme
// agent de session ; tout autre premier argument est refusé. Les arguments après le
// premier ne sont pas regardés.
#include <cstdlib>
#include <string>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/installer.h"
#include "agent/installer_darwin.h"
#include "agent/macos_darwin.h"
#include "agent/outils.h"
#include "commun/format.h"
#include "commun/journal.h"
#include "systeme/flux_standard.h"
#include "systeme/processus_arret.h"
#include "systeme/processus_recolteur.h"
#include "systeme/signal.h"
#include "systeme/verrou.h"

using namespace tavexo;

namespace {

// TAVEXO_OUTILS détourne tous les outils, launchctl compris : jamais en silence, et
// jamais vers un dossier que d'autres pourraient remplir.
void annoncerOutilsRemplaces(Journal& journal) {
  const Resultat<std::string> dossier = dossierOutilsRemplaces();
  if (dossier.erreur) journal.fatal(dossier.erreur.message());
  if (!dossier.valeur.empty()) {
    journal.ecrire("outils de macOS pris dans " + quoter(dossier.valeur) +
                   " (TAVEXO_OUTILS), pas dans le système");
  }
}

[[noreturn]] void lancerAgent(Journal& journal) {
  // Avant tout autre fil : les signaux d'arrêt doivent être bloqués dans tous.
  arreterSurSignal(journal);
  rapporterRecoltes([&journal](const std::string& ligne) { journal.ecrire(ligne); });
  auto [chemin, erreurChemin] = cheminConfig();
  if (erreurChemin) journal.fatal(erreurChemin.message());

  LectureConfig lu = lireConfig(chemin);
  if (!lu.identite) journal.fatal(chemin + " : " + lu.erreur.message());
  std::string texteErreur;
  if (lu.erreur) {
    texteErreur = lu.erreur.message();
    journal.ecrire(chemin + " : " + texteErreur +
                   " — connexion avec une liste vide, l'écran affichera l'erreur");
  }

  annoncerOutilsRemplaces(journal);

  // Un seul agent par utilisateur : un second (tavexo.app ouvert d'un double clic, ou
  // lancé d'un terminal pendant que launchd le fait tourner) se disputerait l'écran et
  // le journal avec le premier. Le verrou vit autant que le processus.
  Verrou verrou;
  if (const std::string cache = cacheIcones(); !cache.empty()) {
    const std::string fichier = cache + "/agent.verrou";
    Resultat<Verrou> pris =
        creerDossiers(cache, 0700)
            ? Verrou::prendre(fichier)
            : Resultat<Verrou>{{}, Erreur("dossier « " + cache + " » impossible à créer")};
    if (pris.erreur.est(ErrVerrouPris())) {
      journal.fatal("tavexo tourne déjà pour cet utilisateur (" + fichier + " " +
                    pris.erreur.message() + ") : un seul agent à la fois");
    }
    if (pris.erreur) {
      journal.ecrire("verrou de l'agent impossible : " + pris.erreur.message() +
                     " — un second agent ne serait pas refusé");
    }
    verrou = std::move(pris.valeur);
  }

  auto agent = nouvelAgent(chemin, std::move(lu.config), texteErreur, journal);
  // Personne ne déclenche cet arrêt : l'agent tourne jusqu'à ce qu'on mette fin au
  // processus de l'extérieur.
  Signal arret;
  agent->Tourner(arret);
  journal.fatal("fin inattendue de la boucle de l'agent");
}

}  // namespace

int main(int argc, char** argv) {
  // Avant toute ouverture : un flux standard fermé par le lanceur serait sinon pris par
  // le premier tube de l'agent.
  garnirFluxStandard();
  // Le chemin du programme et le dossier de travail sont pris tout de suite, tels que
  // le système les donne au démarrage.
  const Demarrage demarrage = capturerDemarrage();
  Journal journal(2);
  // Sous launchd, la sortie d'erreur est le fichier du journal, que rien d'autre ne
  // vide ; lancé d'un terminal, rien ne change.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    journal.borner(cheminJournal(home), limiteJournal());
  }
  if (argc < 2) lancerAgent(journal);

  const std::string commande = argv[1];
  if (commande == "installer") {
    annoncerOutilsRemplaces(journal);
    if (Erreur e = installer(demarrage)) journal.fatal(e.message());
    return 0;
  }
  journal.fatal("commande " + quoter(commande) + " inconnue : tavexo, ou tavexo installer");
}
