// Le temps que la machine a passé en veille depuis son démarrage.
//
// L'horloge monotone de la bibliothèque (steady_clock) ne compte pas toujours la
// veille : sous macOS, celle de libc++ suit CLOCK_UPTIME_RAW, arrêtée pendant le
// sommeil. Un délai mesuré sur elle (silence de l'écran, attente entre deux essais) ne
// voit donc pas une nuit de veille. La différence entre une horloge qui compte la
// veille et une qui ne la compte pas, lue à deux instants, dit combien la machine a
// dormi entre eux.
#ifndef TAVEXO_SYSTEME_VEILLE_H
#define TAVEXO_SYSTEME_VEILLE_H

#include <chrono>

namespace tavexo {

// Le temps passé en veille depuis le démarrage (à une constante près) : croît de la
// durée de chaque sommeil, ne bouge pas sinon. Zéro si le système ne donne pas les
// deux horloges. Sûre entre fils.
std::chrono::nanoseconds tempsEnVeille();

}  // namespace tavexo

#endif
