#include "ecran/reseau/boucle.h"

#include <event2/event.h>
#include <event2/thread.h>

#include <csignal>

namespace tavexo {

namespace {

// Les verrous de libevent, une fois par processus, avant la première base : sans eux,
// event_active depuis un autre fil (executer) ne serait pas sûr.
bool verrousDeLibevent() {
  static const bool prets = [] {
    // libevent écrit par write/writev, sans MSG_NOSIGNAL : un pair parti lèverait
    // SIGPIPE et tuerait l'écran. L'écran n'en veut jamais (macOS : SO_NOSIGPIPE sur
    // chaque socket, en plus).
    std::signal(SIGPIPE, SIG_IGN);
    return evthread_use_pthreads() == 0;
  }();
  return prets;
}

timeval versTimeval(std::chrono::nanoseconds d) {
  if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(us / 1000000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>(us % 1000000);
  return tv;
}

}  // namespace

Resultat<std::unique_ptr<Boucle>> Boucle::creer() {
  if (!verrousDeLibevent()) return {nullptr, Erreur("libevent : verrous entre fils indisponibles")};
  std::unique_ptr<Boucle> b(new Boucle());
  b->base_ = event_base_new();
  if (b->base_ == nullptr) return {nullptr, Erreur("libevent : boucle d'événements impossible")};
  b->reveil_ = event_new(b->base_, -1, EV_PERSIST, &Boucle::reveil, b.get());
  if (b->reveil_ == nullptr) return {nullptr, Erreur("libevent : événement de réveil impossible")};
  // Persistant et jamais armé sur un descripteur : seul event_active le déclenche, et
  // la boucle ne rend pas faute d'événements.
  timeval loin{365L * 24 * 3600, 0};
  event_add(b->reveil_, &loin);
  return {std::move(b), {}};
}

Boucle::~Boucle() {
  arreter();
  if (reveil_ != nullptr) event_free(reveil_);
  if (base_ != nullptr) event_base_free(base_);
}

void Boucle::lancer() {
  fil_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
}

void Boucle::arreter() {
  {
    Garde garde(mu_);
    arretee_ = true;
    taches_.clear();
  }
  if (fil_.joinable()) {
    // Pas event_base_loopbreak d'ici : appelé avant que le fil n'entre dans la boucle,
    // il serait effacé à son entrée et la boucle tournerait sans fin. Le réveil, lui,
    // attend la boucle, qui s'arrête d'elle-même en le voyant.
    event_active(reveil_, EV_READ, 0);
    fil_.join();
  }
}

void Boucle::executer(std::function<void()> tache) {
  {
    Garde garde(mu_);
    if (arretee_) return;
    taches_.push_back(std::move(tache));
  }
  event_active(reveil_, EV_READ, 0);
}

void Boucle::reveil(int, short, void* arg) {
  auto* b = static_cast<Boucle*>(arg);
  // Une tâche à la fois, prise sous le verrou et faite hors de lui : elle peut en
  // envoyer d'autres.
  for (;;) {
    std::function<void()> tache;
    {
      Garde garde(b->mu_);
      if (b->arretee_) {
        event_base_loopbreak(b->base_);
        return;
      }
      if (b->taches_.empty()) return;
      tache = std::move(b->taches_.front());
      b->taches_.pop_front();
    }
    tache();
  }
}

Minuterie::Minuterie(Boucle& boucle, std::function<void()> rappel)
    : etat_(std::make_unique<Etat>(Etat{std::move(rappel)})) {
  ev_ = evtimer_new(boucle.base(), &Minuterie::sonner, etat_.get());
}

Minuterie::Minuterie(Minuterie&& autre) noexcept : ev_(autre.ev_), etat_(std::move(autre.etat_)) {
  autre.ev_ = nullptr;
}

Minuterie& Minuterie::operator=(Minuterie&& autre) noexcept {
  if (this != &autre) {
    if (ev_ != nullptr) event_free(ev_);
    ev_ = autre.ev_;
    etat_ = std::move(autre.etat_);
    autre.ev_ = nullptr;
  }
  return *this;
}

Minuterie::~Minuterie() {
  if (ev_ != nullptr) event_free(ev_);
}

void Minuterie::armer(std::chrono::nanoseconds delai) {
  if (ev_ == nullptr) return;
  // L'échéance part de l'heure que la boucle a lue au début de son tour : relue ici,
  // elle part de maintenant, même au bout d'un long tour.
  event_base_update_cache_time(event_get_base(ev_));
  const timeval tv = versTimeval(delai);
  evtimer_add(ev_, &tv);
}

void Minuterie::desarmer() {
  if (ev_ != nullptr) evtimer_del(ev_);
}

bool Minuterie::armee() const { return ev_ != nullptr && evtimer_pending(ev_, nullptr) != 0; }

void Minuterie::sonner(int, short, void* arg) {
  // Le rappel peut détruire la minuterie : on en garde une copie le temps de l'appel.
  const auto rappel = static_cast<Etat*>(arg)->rappel;
  rappel();
}

}  // namespace tavexo
