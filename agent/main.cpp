// Le point d'entrée : sans argument, l'agent ; « installer », l'installation comme
// agent de session ; « aide », « --help » ou « -h », l'usage ; tout autre premier
// argument est refusé, sauf le « -psn_… » que le Finder ajoute. Les arguments après le
// premier ne sont pas regardés.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agent/agent.h"
#include "agent/config.h"
#include "agent/installer.h"
#include "agent/installer_darwin.h"
#include "agent/macos_darwin.h"
#include "commun/format.h"
#include "commun/journal.h"
#include "systeme/flux_standard.h"
#include "systeme/outils.h"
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

constexpr const char* kUsage =
    "tavexo : fait d'un écran tactile un pupitre de commande pour ce Mac.\n"
    "L'agent se relie à l'écran, y publie les touches de sa configuration, et à chaque\n"
    "appui ouvre une application ou lance une commande.\n"
    "\n"
    "  tavexo            lance l'agent (ce que fait launchd à chaque session)\n"
    "  tavexo installer  l'installe comme agent de session, lancé à chaque connexion\n"
    "  tavexo aide       affiche ce texte\n"
    "\n"
    "Configuration : ~/Library/Application Support/tavexo/config.json\n"
    "Journal :       ~/Library/Logs/tavexo.log\n";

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
  // le journal avec le premier. Le verrou vit à côté de config.json, que nul nettoyeur
  // de caches ne vide, et autant que le processus.
  const std::string fichier = chemin.substr(0, chemin.rfind('/') + 1) + "agent.verrou";
  Resultat<Verrou> pris = Verrou::prendre(fichier);
  if (pris.erreur.est(ErrVerrouPris())) {
    journal.fatal("tavexo tourne déjà pour cet utilisateur (" + fichier + " " +
                  pris.erreur.message() + ") : un seul agent à la fois");
  }
  if (pris.erreur) {
    journal.fatal("verrou de l'agent impossible (" + pris.erreur.message() + ") : retirez « " +
                  fichier + " », puis relancez tavexo");
  }
  if (!pris.valeur.ecrit()) {
    journal.ecrire("verrou de l'agent pris sur « " + fichier +
                   " » sans y écrire : ce n'est pas un fichier ordinaire à un seul lien de "
                   "l'utilisateur");
  }
  Verrou verrou = std::move(pris.valeur);

  auto agent = nouvelAgent(chemin, std::move(lu.config), texteErreur, journal);
  // Effacé ou remplacé (un nettoyeur), le fichier ne protège plus rien : un second agent
  // en créerait un autre. Le guet le voit à son tic ; le verrou, dès lors, n'est touché
  // que par son fil.
  agent->aChaqueTic = [&verrou, &journal, fichier] {
    if (verrou.enPlace()) return;
    Resultat<Verrou> repris = Verrou::prendre(fichier);
    if (repris.erreur.est(ErrVerrouPris())) {
      journal.fatal("verrou de l'agent " + fichier + " effacé ou remplacé, et pris depuis par " +
                    "un autre agent (" + repris.erreur.message() + ") : un seul agent à la fois");
    }
    if (repris.erreur) {
      journal.fatal("verrou de l'agent " + fichier + " effacé ou remplacé, et impossible à " +
                    "reprendre (" + repris.erreur.message() + ") : retirez « " + fichier +
                    " », puis relancez tavexo");
    }
    verrou = std::move(repris.valeur);
    journal.ecrire("verrou de l'agent " + fichier + " effacé ou remplacé : repris");
  };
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
    journal.borner(cheminJournalAgent(home), limiteJournal());
  }
  const std::string commande = argc < 2 ? "" : argv[1];
  // Ouvert du Finder, un paquet peut recevoir « -psn_0_NNN » (le numéro de processus du
  // vieux Process Manager) : ce n'est pas une demande, l'agent tourne comme sans argument.
  if (argc < 2 || commande.rfind("-psn_", 0) == 0) lancerAgent(journal);
  if (commande == "aide" || commande == "--help" || commande == "-h") {
    std::fputs(kUsage, stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (commande == "installer") {
    annoncerOutilsRemplaces(journal);
    // Sans config.json, l'agent installé s'arrêterait aussitôt, et launchd le relancerait
    // sans fin : on installe quand même (le fichier peut venir ensuite), en disant où il
    // est attendu.
    if (auto [chemin, e] = cheminConfig(); !e && ::access(chemin.c_str(), F_OK) != 0) {
      journal.ecrire("attention : pas de config.json en " + guillemets(chemin) +
                     " : l'agent s'arrêtera aussitôt, relancé par launchd toutes les 10 s "
                     "jusqu'à ce qu'il existe");
    }
    const auto avertir = [&journal](const std::string& ligne) { journal.ecrire(ligne); };
    if (Erreur e = installer(demarrage, {}, avertir)) journal.fatal(e.message());
    return 0;
  }
  journal.fatal("commande " + quoter(commande) + " inconnue : tavexo, ou tavexo installer");
}
