// Un verrou que clang sait suivre (commun/annotations.h), sa garde de portée et sa
// variable de condition : de minces enveloppes de std::mutex et de
// std::condition_variable, sans rien de plus.
//
// Mutex : lock/unlock comme std::mutex ; non copiable. Garde : prend le verrou à sa
// construction, le rend à sa destruction. Condition : attendre(mu) demande mu tenu, le
// rend pendant l'attente et le reprend avant de revenir ; un réveil peut venir sans signal, l'appelant reteste donc sa condition dans
// une boucle. Tout fil.
#ifndef TAVEXO_COMMUN_MUTEX_H
#define TAVEXO_COMMUN_MUTEX_H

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
  void signalerTous() { cv_.notify_all(); }

 private:
  std::condition_variable cv_;
};

}  // namespace tavexo

#endif
