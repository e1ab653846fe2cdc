// Un verrou que clang sait suivre (commun/annotations.h), sa garde de portée et sa
// variable de condition : de minces enveloppes de std::mutex et de
// std::condition_variable, sans rien de plus.
//
// Mutex : lock/unlock comme std::mutex ; non copiable. Garde : prend le verrou à sa
// construction, le rend à sa destruction. Condition : attendre(mu) et attendreJusqua(mu,
// limite) demandent mu tenu, le rendent pendant l'attente et le reprennent avant de
// revenir ; un réveil peut venir sans signal, l'appelant reteste donc sa condition dans
// une boucle. Tout fil.
#ifndef TAVEXO_COMMUN_MUTEX_H
#define TAVEXO_COMMUN_MUTEX_H

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "commun/annotations.h"

namespace tavexo {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class Condition;
  std::mutex mu_;
};

class SCOPED_CAPABILITY Garde {
 public:
  explicit Garde(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~Garde() RELEASE() { mu_.unlock(); }
  Garde(const Garde&) = delete;
  Garde& operator=(const Garde&) = delete;

 private:
  Mutex& mu_;
};

class Condition {
 public:
  Condition() = default;
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  void attendre(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> verrou(mu.mu_, std::adopt_lock);
    cv_.wait(verrou);
    verrou.release();  // toujours tenu : c'est l'appelant qui le rendra
  }
  // Faux quand `limite` est passée sans réveil.
  template <class Horloge, class Duree>
  bool attendreJusqua(Mutex& mu, std::chrono::time_point<Horloge, Duree> limite) REQUIRES(mu) {
    std::unique_lock<std::mutex> verrou(mu.mu_, std::adopt_lock);
    const bool reveille = cv_.wait_until(verrou, limite) == std::cv_status::no_timeout;
    verrou.release();
    return reveille;
  }
  void signaler() { cv_.notify_one(); }
  void signalerTous() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tavexo

#endif
