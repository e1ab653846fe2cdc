// Ce que la bibliothèque d'essai tavexo_aide_accept (préchargée par LD_PRELOAD, Linux
// seulement) offre aux essais : faire échouer accept tant qu'on le demande, et compter
// ses appels. Hors préchargement, les deux pointeurs sont nuls : l'essai se saute.
#ifndef TAVEXO_TESTS_AIDE_ACCEPT_H
#define TAVEXO_TESTS_AIDE_ACCEPT_H

#include <dlfcn.h>

namespace tavexo {

struct AcceptPrecharge {
  void (*refuser)(int numero) = nullptr;  // 0 : accept réussit de nouveau
  long (*appels)() = nullptr;

  explicit operator bool() const { return refuser != nullptr && appels != nullptr; }
};

inline AcceptPrecharge acceptPrecharge() {
  AcceptPrecharge p;
  p.refuser = reinterpret_cast<void (*)(int)>(dlsym(RTLD_DEFAULT, "tavexo_accept_refuser"));
  p.appels = reinterpret_cast<long (*)()>(dlsym(RTLD_DEFAULT, "tavexo_accept_appels"));
  return p;
}

}  // namespace tavexo

#endif
