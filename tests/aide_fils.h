// Voir où un fil du processus attend, pour attendre qu'il y soit au lieu de dormir en
// espérant qu'il y arrive : un essai qui veut un fil bloqué dans poll, ou derrière un
// verrou, l'attend ici. Linux seulement (/proc/self/task/ID/syscall : l'appel système
// où le fil est arrêté, et ses arguments) ; ailleurs, vuSurCeSysteme() est faux et
// l'essai se saute en le disant.
#ifndef TAVEXO_TESTS_AIDE_FILS_H
#define TAVEXO_TESTS_AIDE_FILS_H

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#if defined(__linux__)
#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace tavexo {
namespace essai {

// L'appel système où un fil est arrêté : son numéro (SYS_…) et son premier argument.
struct AppelEnCours {
  long numero = -1;
  std::uintptr_t premier = 0;
};

#if defined(__linux__)
// L'identifiant noyau du fil appelant, à passer au fil qui l'observe.
inline long filCourant() { return static_cast<long>(::syscall(SYS_gettid)); }

inline bool vuSurCeSysteme() {
  return std::ifstream("/proc/self/task/" + std::to_string(filCourant()) + "/syscall").good();
}

// Faux quand le fil n'est pas dans un appel système (il tourne) ou n'existe plus.
inline bool appelEnCours(long fil, AppelEnCours& appel) {
  std::ifstream f("/proc/self/task/" + std::to_string(fil) + "/syscall");
  std::string numero, premier;
  if (!(f >> numero >> premier) || numero == "running" || numero == "-1") return false;
  appel.numero = std::stol(numero);
  appel.premier = static_cast<std::uintptr_t>(std::stoull(premier, nullptr, 16));
  return true;
}

// Vrai pour un fil arrêté dans poll (ou ppoll : le seul des deux qu'ont certaines
// architectures, arm64 par exemple).
inline bool dansPoll(const AppelEnCours& a) {
#if defined(SYS_poll)
  if (a.numero == SYS_poll) return true;
#endif
  return a.numero == SYS_ppoll;
}

// Vrai quand le fil attend le verrou (std::mutex, ou une enveloppe qui n'a que lui)
// d'adresse `verrou` : sous la glibc comme sous libc++, il dort dans futex sur le
// premier mot du verrou.
inline bool derriereLeVerrou(const AppelEnCours& a, const void* verrou) {
  return a.numero == SYS_futex && a.premier == reinterpret_cast<std::uintptr_t>(verrou);
}

// Attend, jusqu'à `patience`, qu'un fil du processus satisfasse `vu` ; `fil` à -1 : l'un
// quelconque. Rend vrai dès qu'il l'a vu.
inline bool attendreUnFil(const std::function<bool(const AppelEnCours&)>& vu,
                          std::chrono::nanoseconds patience, long fil = -1) {
  const auto limite = std::chrono::steady_clock::now() + patience;
  do {
    if (fil >= 0) {
      AppelEnCours a;
      if (appelEnCours(fil, a) && vu(a)) return true;
    } else if (DIR* d = ::opendir("/proc/self/task")) {
      bool trouve = false;
      while (dirent* e = ::readdir(d)) {
        AppelEnCours a;
        if (e->d_name[0] != '.' && appelEnCours(std::atol(e->d_name), a) && vu(a)) trouve = true;
      }
      ::closedir(d);
      if (trouve) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } while (std::chrono::steady_clock::now() < limite);
  return false;
}
#else
inline bool vuSurCeSysteme() { return false; }
inline long filCourant() { return -1; }
inline bool dansPoll(const AppelEnCours&) { return false; }
inline bool derriereLeVerrou(const AppelEnCours&, const void*) { return false; }
inline bool attendreUnFil(const std::function<bool(const AppelEnCours&)>&, std::chrono::nanoseconds,
                          long = -1) {
  return false;
}
#endif

}  // namespace essai
}  // namespace tavexo

#endif
