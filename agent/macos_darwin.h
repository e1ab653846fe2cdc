// Ouvrir et lister les applications, et fabriquer les icônes des touches, au moyen des
// outils de macOS (open, lsappinfo, mdfind, plutil, sips, osascript), appelés par les chemins
// d'outils() sans shell. Chaque lancement a les bornes d'outils() : un outil qui ne finit
// pas est tué à sa limite (10 s, 30 s pour sips), un outil qui inonde sa sortie l'est
// au-delà de la borne (4 Mio). L'échec porte alors ErrDelaiOutil ou
// ErrSortieTropLongue, et un message qui nomme l'outil ; l'appelant le traite comme
// tout autre échec de l'outil.
//
// Aucune de ces opérations n'écrit dans le journal ni ne garde d'état en mémoire ;
// c'est l'appelant qui décide quoi rapporter. Elles peuvent tourner dans plusieurs fils
// à la fois.
#ifndef TAVEXO_AGENT_MACOS_DARWIN_H
#define TAVEXO_AGENT_MACOS_DARWIN_H

#include <sys/types.h>

#include <string>

#include "agent/config.h"
#include "agent/macos.h"
#include "commun/erreur.h"
#include "protocole/protocole.h"

namespace tavexo {

// --- Applications -------------------------------------------------------------------

// `open -b bundle`, sorties standard et d'erreur capturées ensemble. Rien en cas de
// réussite ; l'erreur de la borne quand open a été arrêté (« open : délai dépassé
// (10s) ») ; sinon erreurOpen de ce qu'il a écrit, l'id ajouté à « app introuvable »
// (« app introuvable : com.exemple.App »).
Erreur ouvrirApplication(const std::string& bundle);

// Les applications ouvertes d'après `lsappinfo list` (sortie standard seule). En cas
// d'échec de l'outil, son erreur et pas d'ensemble.
Resultat<Ouvertes> applicationsOuvertes();

// --- Icônes -------------------------------------------------------------------------
//
// Une icône est « rien » (nullptr) ou les octets d'un fichier ; zéro octet n'est pas
// rien. Tout échec donne rien, sans bruit, et sa raison dans IconeDemandee::raison
// (fichier introuvable, application introuvable, outil en échec ou arrêté par ses
// bornes), pour que l'appelant puisse la dire.

// Le dossier du cache d'icônes : $HOME/Library/Caches/tavexo, nettoyé ; "" quand HOME
// est vide ou absente. Lu dans l'environnement à chaque appel : l'agent le calcule une
// fois, à sa construction.
std::string cacheIcones();

// L'icône d'une touche : son fichier `Icone` quand il y en a un (il l'emporte toujours),
// sinon celle de son application ; rien pour une touche de commande sans icône (aucun
// outil n'est lancé). L'appelant ne demande jamais l'icône d'une touche à emoji.
IconeDemandee iconePNG(const ToucheConfig& t, const std::string& cache);

// Le fichier d'icône de l'application `bundle` : la première ligne de la recherche
// mdfind (rognée) est l'application, dont iconeDeApp donne l'icône. "" quand la
// recherche échoue ou que sa première ligne est blanche. `raison`, s'il n'est pas nul,
// reçoit alors pourquoi (mdfind ou plutil en échec ou arrêté, application introuvable).
std::string fichierIcone(const std::string& bundle, Erreur* raison = nullptr);

// L'application de l'id `bundle` : la première ligne (rognée) de la recherche mdfind ;
// "" quand la recherche échoue ou que cette ligne est blanche. `raison` : comme pour
// fichierIcone.
std::string applicationDe(const std::string& bundle, Erreur* raison = nullptr);

// <app>/Contents/Resources/<nomIcns(CFBundleIconFile)>, nettoyé, d'après plutil sur
// <app>/Contents/Info.plist ; "" quand plutil échoue. L'existence du fichier n'est pas
// vérifiée ici. `raison` : comme pour fichierIcone.
std::string iconeDeApp(const std::string& app, Erreur* raison = nullptr);

// La copie PNG de `source` (au plus 128 px de côté), prise dans `cache` quand elle y
// est. L'entrée se nomme d'après le chemin tel que donné, la date de modification (ns)
// et la taille de la source : une source modifiée donne une nouvelle entrée, l'ancienne
// reste. Une entrée lisible est rendue telle quelle, sans vérification, mais jamais plus
// de IconeMax + 1 octets ; tailleFichier dit alors sa vraie taille. Sinon sips la
// fabrique dans un dossier privé du cache (créé en 0700), d'où elle est renommée sur
// l'entrée ; rien quand le résultat ne se relit pas, dépasse IconeMax ou n'est pas un
// PNG, mais l'entrée reste et sera rendue la fois suivante. Rien non plus quand sips
// échoue ou est arrêté par ses bornes. La raison de chaque « rien » est donnée. Rien quand `cache`
// est vide (la source est tout de même examinée), ni quand la source n'est pas un fichier
// ordinaire. Seuls des fichiers ordinaires sont lus, et sans bloquer : un tube nommé ou
// un périphérique ne retient jamais l'appelant.
IconeDemandee convertir(const std::string& source, const std::string& cache);

// L'icône que macOS lui-même montre pour l'application `app` : pour une application
// sans CFBundleIconFile, dont l'icône est dans son catalogue de ressources
// (CFBundleIconName), que seul le système sait lire. osascript (JavaScript pour
// Automation, NSWorkspace iconForFile) l'écrit en PNG de 128 px, avec les bornes des
// autres outils ; le cache et les règles de taille sont ceux de convertir, l'entrée
// étant nommée d'après <app>/Contents/Info.plist (une mise à jour en donne une
// nouvelle).
IconeDemandee iconeDuSysteme(const std::string& app, const std::string& cache);

}  // namespace tavexo

#endif
