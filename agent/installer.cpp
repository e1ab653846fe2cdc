#include "agent/installer.h"

#include "service/launchd.h"

namespace tavexo {

Resultat<std::string> extrairePath(std::string_view sortie) {
  constexpr std::string_view debut = "<<PATH>>";
  constexpr std::string_view fin = "<<FIN>>";
  std::size_t d = sortie.find(debut);
  if (d == std::string_view::npos) return {{}, Erreur("marqueurs absents")};
  std::string_view reste = sortie.substr(d + debut.size());
  std::size_t f = reste.find(fin);
  if (f == std::string_view::npos) return {{}, Erreur("marqueurs absents")};
  if (f == 0) return {{}, Erreur("vide entre les marqueurs")};
  return {std::string(reste.substr(0, f)), {}};
}

std::string plistAgent(std::string_view executable, std::string_view path,
                       std::string_view journal) {
  return plistLaunchd({etiquette, kIdentifiantPaquet, executable, path, journal});
}

std::string cheminPlistAgent(std::string_view home) { return cheminPlist(home, etiquette); }

std::string cheminJournalAgent(std::string_view home) { return cheminJournal(home, "tavexo.log"); }

}  // namespace tavexo
