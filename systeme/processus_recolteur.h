// Le fil de récolte : un seul pour tout le processus, qui reprend les enfants tués qui
// ne meurent pas dans le temps donné (un outil pris dans une lecture que rien
// n'interrompt, sur un volume réseau mort par exemple). Le fil qui attendait repart
// aussitôt ; le récolteur attend l'enfant aussi longtemps qu'il le faut, sans retenir
// personne, et le récolte (jamais de zombie).
//
// Sûr entre fils. Le fil est créé au premier enfant confié et vit autant que le
// processus.
#ifndef TAVEXO_SYSTEME_PROCESSUS_RECOLTEUR_H
#define TAVEXO_SYSTEME_PROCESSUS_RECOLTEUR_H

#include <cstddef>
#include <functional>
#include <string>

#include "systeme/processus.h"

namespace tavexo {

// Reçoit les lignes du récolteur : l'enfant confié, puis l'enfant enfin récolté. Appelé
// hors de tout verrou, du fil qui confie ou du fil de récolte. Le point d'entrée y met
// le journal ; sans rapport, rien n'est dit.
using RapportRecolte = std::function<void(const std::string& ligne)>;
void rapporterRecoltes(RapportRecolte rapport);

// Confie `enfant` (déjà tué) au fil de récolte, et le dit : « « nom » (pid N) encore
// là 2s après SIGKILL : confié au fil de récolte ». `apres` est le temps déjà attendu.
void confierAuRecolteur(Enfant enfant, std::chrono::nanoseconds apres);

// Le nombre d'enfants que le récolteur attend encore.
std::size_t enfantsAuRecolteur();

}  // namespace tavexo

#endif
