// Un signal à un coup : il ne se déclenche qu'une fois et reste déclenché.
//
// Sert de signal d'arrêt de la boucle de l'agent et de fin de session (« fini ») pour
// le battement. Des fils peuvent l'attendre avec une limite, être rappelés quand il se
// déclenche, ou surveiller son descripteur avec poll. Toutes les méthodes sont sûres
// entre fils.
#ifndef TAVEXO_SYSTEME_SIGNAL_H
#define TAVEXO_SYSTEME_SIGNAL_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace tavexo {

class Signal {
 public:
  using Horloge = std::chrono::steady_clock;

  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;
  ~Signal();

  // Déclenche le signal (les appels suivants ne font rien) et appelle les rappels
  // armés, dans le fil appelant, hors de tout verrou.
  void declencher();
  bool declenche() const;

  // Attend le déclenchement jusqu'à `limite` (horloge monotone : un changement de
  // l'heure murale n'allonge ni ne raccourcit l'attente, sur aucun système). Rend vrai
  // si déclenché. Ouvre le descripteur du signal s'il ne l'est pas encore.
  bool attendreJusqua(Horloge::time_point limite) const;
  bool attendre(std::chrono::nanoseconds duree) const {
    return attendreJusqua(Horloge::now() + duree);
  }
  // La même attente, qui revient aussi quand le descripteur `autre` (un de l'appelant,
  // -1 pour aucun) devient lisible ou tombe en faute : c'est à l'appelant de le lire, ou
  // de cesser de le donner. Le déclenchement l'emporte quand les deux arrivent ensemble.
  enum class Reveil { declenche, limite, lisible };
  Reveil attendreJusqua(Horloge::time_point limite, int autre) const;

  // Un descripteur qui devient lisible quand le signal est déclenché, à surveiller
  // avec poll. Créé au premier appel ; -1 si le système le refuse. Le signal le
  // possède et le ferme à sa destruction.
  int descripteur();

  // Arme un rappel appelé au déclenchement (tout de suite si c'est déjà fait).
  // Rend un jeton pour le désarmer.
  std::uint64_t armer(std::function<void()> rappel);
  // Désarme ; sans effet si le rappel a déjà été appelé.
  void desarmer(std::uint64_t jeton);

 private:
  int lecture() const;

  mutable std::mutex mu_;  // garde declenche_, rappels_, prochain_, tube_
  bool declenche_ = false;
  std::map<std::uint64_t, std::function<void()>> rappels_;
  std::uint64_t prochain_ = 1;
  // [0] lu par poll, [1] écrit au déclenchement ; ouvert à la première demande, même
  // par une attente (d'où mutable), fermé à la destruction.
  mutable int tube_[2] = {-1, -1};
};

}  // namespace tavexo

#endif
