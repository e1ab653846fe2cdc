#include "systeme/signal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <thread>

#include "systeme/tube.h"

namespace tavexo {

Signal::~Signal() {
  for (int fd : tube_) {
    if (fd >= 0) ::close(fd);
  }
}

void Signal::declencher() {
  std::map<std::uint64_t, std::function<void()>> rappels;
  {
    std::lock_guard<std::mutex> garde(mu_);
    if (declenche_) return;
    declenche_ = true;
    rappels.swap(rappels_);
    if (tube_[1] >= 0) {
      const char octet = 1;
      [[maybe_unused]] ssize_t n = ::write(tube_[1], &octet, 1);
    }
  }
  for (auto& [jeton, rappel] : rappels) rappel();
}

bool Signal::declenche() const {
  std::lock_guard<std::mutex> garde(mu_);
  return declenche_;
}

// On attend avec poll sur le tube du signal, jamais avec une variable de condition :
// la libc++ d'Apple n'a pas pthread_cond_clockwait et change une attente sur l'horloge
// monotone en une échéance de l'heure murale ; reculer l'heure d'une heure allongerait
// l'attente d'autant (battement, guet, reconnexion). Le délai de poll est relatif, et
// recalculé depuis l'horloge monotone à chaque réveil : une interruption ne l'allonge
// pas, un arrondi ne le raccourcit pas. Le même code sert sous Linux et macOS.
bool Signal::attendreJusqua(Horloge::time_point limite) const {
  return attendreJusqua(limite, -1) == Reveil::declenche;
}

Signal::Reveil Signal::attendreJusqua(Horloge::time_point limite, int autre) const {
  using namespace std::chrono;
  const int fd = lecture();
  for (;;) {
    if (declenche()) return Reveil::declenche;
    const auto reste = limite - Horloge::now();
    if (reste <= Horloge::duration::zero()) return Reveil::limite;
    // Arrondi au-dessus : ne jamais revenir un peu avant la limite.
    const auto ms = std::min<milliseconds>(ceil<milliseconds>(reste), milliseconds(INT_MAX));
    // Sans descripteur du signal, rien ne dit son déclenchement : de courtes attentes
    // (relatives, elles aussi) jusqu'à lui ou à la limite, faute de mieux.
    const auto pause = std::min<milliseconds>(ms, milliseconds(10));
    pollfd p[2];
    nfds_t n = 0;
    if (fd >= 0) p[n++] = {fd, POLLIN, 0};
    if (autre >= 0) p[n++] = {autre, POLLIN, 0};
    bool guete = false;
    if (n > 0) {
      // Lisible : le signal est déclenché (l'octet n'est jamais lu). On le constate
      // quand même sous le verrou, en haut de la boucle : c'est ce verrou, et non le
      // tube, qui ordonne pour le modèle mémoire ce que le déclencheur a écrit avant
      // avec ce que l'attente lira après. 0 ou EINTR : on recommence avec ce qui reste.
      const int r = ::poll(p, n, static_cast<int>((fd >= 0 ? ms : pause).count()));
      const int erreur = errno;
      if (r > 0 && autre >= 0 && p[n - 1].revents != 0) {
        return declenche() ? Reveil::declenche : Reveil::lisible;
      }
      // Une erreur de poll, ou le descripteur du signal en faute (POLLERR, POLLNVAL),
      // reviendrait aussitôt à chaque tour : ce tour-là compte pour rien, et l'on fait
      // une pause.
      guete = (r == 0 || (r < 0 && erreur == EINTR) ||
               (r > 0 && fd >= 0 && (p[0].revents & (POLLERR | POLLNVAL)) == 0));
    }
    if (!guete) std::this_thread::sleep_for(pause);
  }
}

int Signal::descripteur() { return lecture(); }

int Signal::lecture() const {
  std::lock_guard<std::mutex> garde(mu_);
  if (tube_[0] < 0) {
    if (!ouvrirTube(tube_, false)) return -1;
    if (declenche_) {
      const char octet = 1;
      [[maybe_unused]] ssize_t n = ::write(tube_[1], &octet, 1);
    }
  }
  return tube_[0];
}

std::uint64_t Signal::armer(std::function<void()> rappel) {
  {
    std::lock_guard<std::mutex> garde(mu_);
    if (!declenche_) {
      const std::uint64_t jeton = prochain_++;
      rappels_.emplace(jeton, std::move(rappel));
      return jeton;
    }
  }
  rappel();
  return 0;
}

void Signal::desarmer(std::uint64_t jeton) {
  std::lock_guard<std::mutex> garde(mu_);
  rappels_.erase(jeton);
}

}  // namespace tavexo
