// Le registre des groupes de processus vivants de l'agent : un par commande de touche
// ou par outil en cours, pour que l'arrêt de l'agent les tue tous au lieu de les
// laisser à init.
//
// Un enfant lancé dans son propre groupe (Lancement::nouveauGroupe) y est inscrit dès
// son lancement et en sort à sa récolte, qui se fait sous le verrou du registre : tant
// qu'un numéro y figure, l'enfant n'est pas récolté, son numéro (et celui de son groupe)
// ne peut être repris par un autre processus, et toutTuer ne frappe jamais un inconnu.
//
// Toutes ces fonctions sont sûres entre fils. Aucune n'écrit au journal.
#ifndef TAVEXO_SYSTEME_PROCESSUS_GROUPES_H
#define TAVEXO_SYSTEME_PROCESSUS_GROUPES_H

#include <sys/types.h>

#include <cstddef>

namespace tavexo::groupes {

// Inscrit l'enfant `pid`, chef de son propre groupe. Après toutTuer, le groupe est tué
// aussitôt : rien ne survit à un arrêt déjà commencé.
void inscrire(pid_t pid);

// Récolte `pid` sans bloquer (waitpid WNOHANG) et, s'il l'est, le retire du registre.
// Avec `tuerLeGroupe`, SIGKILL d'abord à tout son groupe : ce que l'enfant y a laissé
// meurt avant que le numéro du groupe puisse servir à un autre. À n'appeler que quand
// l'enfant a fini (zombie) : sinon SIGKILL le tuerait lui aussi. Rend ce que rend waitpid
// (le numéro, 0 s'il n'est pas récoltable, -1 s'il ne l'est plus), `statut` rempli pour
// un numéro.
pid_t recolter(pid_t pid, bool tuerLeGroupe, int& statut);

// SIGKILL à chaque groupe inscrit et à son chef ; les inscriptions suivantes sont tuées
// aussitôt. Rend le nombre de groupes frappés. Pour l'arrêt de l'agent : sans retour
// en arrière.
std::size_t toutTuer();

}  // namespace tavexo::groupes

#endif
