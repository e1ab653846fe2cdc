// L'arrêt de l'agent demandé par un signal : SIGTERM (launchd, à la déconnexion ou par
// launchctl), SIGINT (Ctrl-C dans un terminal), SIGHUP (terminal fermé).
//
// Sans cela, l'agent mourait sans un mot au journal, et les commandes et outils en
// cours, chacun dans son propre groupe, lui survivaient, adoptés par init, jusqu'à leur
// propre fin (jamais, pour un outil pendu qui ignore SIGTERM).
//
// Rien ne se fait dans un gestionnaire de signal : les trois signaux sont bloqués dans
// tous les fils, et un fil à part les attend (sigwait), d'où il peut écrire au journal
// et prendre des verrous comme n'importe quel fil.
#ifndef TAVEXO_SYSTEME_PROCESSUS_ARRET_H
#define TAVEXO_SYSTEME_PROCESSUS_ARRET_H

#include "commun/journal.h"

namespace tavexo {

// Bloque SIGTERM, SIGINT et SIGHUP dans le fil appelant, et donc dans tout fil qu'il
// crée ensuite, puis lance le fil qui les attend. À appeler du fil principal avant
// qu'aucun autre fil n'existe : un fil plus ancien les recevrait encore. Les enfants
// lancés ensuite n'en héritent pas (processus.h remet leur masque à zéro).
//
// Au premier de ces signaux, le fil écrit au journal « arrêt demandé (SIGTERM) » (le nom
// du signal reçu), tue le groupe de chaque commande et outil en cours (processus_groupes.h)
// et dit combien, puis le processus finit comme le signal l'aurait fait sans cela : même
// signal, même statut pour launchd. `journal` doit vivre autant que le processus.
void arreterSurSignal(Journal& journal);

}  // namespace tavexo

#endif
