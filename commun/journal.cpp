#include "commun/journal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tavexo {

std::string Journal::ligne(std::string_view message) {
  const std::time_t maintenant = std::time(nullptr);
  std::tm local{};
  localtime_r(&maintenant, &local);
  char date[64];
  std::snprintf(date, sizeof date, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string texte(date);
  texte.append(message);
  texte.push_back('\n');
  return texte;
}

void Journal::ecrire(std::string_view message) {
  const std::string texte = ligne(message);
  std::lock_guard<std::mutex> garde(mu_);
  std::size_t fait = 0;
  while (fait < texte.size()) {
    const ssize_t n = ::write(fd_, texte.data() + fait, texte.size() - fait);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // journal fermé ou plein : rien d'autre à faire
    fait += static_cast<std::size_t>(n);
  }
  if (observateur_) observateur_(message);
}

void Journal::fatal(std::string_view message) {
  ecrire(message);
  // _Exit et non exit : d'autres fils peuvent tourner, et les destructeurs statiques
  // ne doivent pas s'exécuter sous leurs pieds.
  std::_Exit(1);
}

}  // namespace tavexo
