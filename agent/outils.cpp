#include "agent/outils.h"

#include <cstdlib>

namespace tavexo {

namespace {

Outils depuisEnvironnement() {
  Outils o;
  const char* dossier = std::getenv("TAVEXO_OUTILS");
  if (dossier == nullptr || *dossier == '\0') return o;
  std::string d = dossier;
  if (d.back() != '/') d += '/';
  o.open = d + "open";
  o.lsappinfo = d + "lsappinfo";
  o.mdfind = d + "mdfind";
  o.plutil = d + "plutil";
  o.sips = d + "sips";
  o.launchctl = d + "launchctl";
  return o;
}

// Initialisée au premier appel (sûr entre fils : variable statique locale).
Outils& enVigueur() {
  static Outils o = depuisEnvironnement();
  return o;
}

}  // namespace

const Outils& outils() { return enVigueur(); }

void remplacerOutils(const Outils& nouveaux) { enVigueur() = nouveaux; }

}  // namespace tavexo
