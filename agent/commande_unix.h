// Exécuter la commande d'une touche : un programme, sans shell, sous une limite de
// temps, dans un groupe de processus à lui, sa sortie dans un fichier temporaire
// anonyme dont seule la fin est lue.
//
// Toutes ces fonctions peuvent être appelées de plusieurs fils à la fois : chaque
// exécution a son fichier, son groupe et sa limite, et ne partage rien.
#ifndef TAVEXO_AGENT_COMMANDE_UNIX_H
#define TAVEXO_AGENT_COMMANDE_UNIX_H

#include <chrono>
#include <string>
#include <vector>

#include "agent/commande.h"
#include "systeme/processus.h"
#include "commun/erreur.h"

namespace tavexo {

// Lance `args` (le programme, cherché dans le PATH de l'agent s'il n'a pas de « / »,
// puis ses arguments tels quels) dans le dossier personnel (HOME ; à défaut, le dossier
// de l'agent), attend sa fin au plus `delai` et la résume :
// - la limite est passée quand l'attente se termine : « echoue », « délai dépassé (5s) »,
//   même si le programme vient de finir avec le code 0 ; tout son groupe et le programme
//   lui-même (même sorti de son groupe) ont reçu SIGKILL ; ce qui a quitté le groupe
//   sans être le programme reste hors d'atteinte ;
// - fin sans succès : « echoue », « code N » (-1 pour une mort par signal) joint à la
//   dernière ligne non blanche de la fin de sa sortie (sorties standard et d'erreur) ;
// - lancement impossible : « echoue » et le texte de l'échec, raccourci ;
// - code 0 : « fait », « code 0 ».
// Bloque jusqu'à la fin du programme, au plus `delai` et ApresTuer::delai une fois tué
// (un programme qui ne meurt pas part alors au fil de récolte) ; n'échoue jamais
// autrement que par l'issue. Les
// processus laissés dans le groupe par un programme fini avant la limite ne sont pas
// touchés.
Execution executerCommande(const std::vector<std::string>& args, std::chrono::seconds delai);

// Comment s'est passé un programme lancé sous une limite : ce que les commandes et les
// sondes ont en commun, et qu'elles résument chacune à leur façon.
struct Deroulement {
  Erreur lancement;      // le programme n'a pas pu partir : rien n'a tourné
  bool depasse = false;  // la limite était passée à la fin de l'attente
  Fin fin;               // sans objet quand lancement est une erreur
};

// Lance `args` (non vide) comme executerCommande : PATH, dossier personnel, groupe à
// lui, sortie standard vers `sortie` et sortie d'erreur vers `erreurs` (-1 :
// /dev/null), puis l'attend jusqu'à `limite` ; passé celle-ci, tout son groupe et lui
// sont tués (SIGKILL) et récoltés. Bloque comme executerCommande.
Deroulement derouler(const std::vector<std::string>& args,
                     std::chrono::steady_clock::time_point limite, int sortie, int erreurs);

// Le fichier de sortie d'une exécution : créé exclusif, privé (0600) et close-on-exec,
// nommé « tavexo-XXXXXX » dans le dossier temporaire (TMPDIR, sinon /tmp), puis retiré
// aussitôt de son dossier ; il disparaît avec son dernier descripteur.
Resultat<Descripteur> creerSortie();

// Prépare `l` pour que l'enfant ouvre son propre groupe de processus (numéro du groupe =
// numéro de l'enfant), qu'attendreOuTuer (systeme/processus.h) peut tuer en entier.
void enGroupe(Lancement& l);

}  // namespace tavexo

#endif
