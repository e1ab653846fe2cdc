#include "systeme/outils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "commun/format.h"

namespace tavexo {

namespace {

constexpr const char* kNoms[] = {"open",      "lsappinfo", "mdfind",    "plutil", "sips",
                                 "launchctl", "osascript", "systemctl", "scutil"};

// Ni modifiable par le groupe ou les autres, ni à un autre que l'utilisateur.
Erreur sur(const std::string& chemin, const struct stat& st) {
  if (st.st_uid != ::getuid()) {
    return Erreur("TAVEXO_OUTILS : " + guillemets(chemin) + " n'appartient pas à l'utilisateur");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return Erreur("TAVEXO_OUTILS : " + guillemets(chemin) +
                  " est modifiable par d'autres que son propriétaire (droits " + octal + ")");
  }
  return {};
}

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
  o.osascript = d + "osascript";
  o.systemctl = d + "systemctl";
  o.scutil = d + "scutil";
  return o;
}

// Initialisée au premier appel (sûr entre fils : variable statique locale).
Outils& enVigueur() {
  static Outils o = depuisEnvironnement();
  return o;
}

}  // namespace

Resultat<std::string> dossierOutilsRemplaces() {
  const char* variable = std::getenv("TAVEXO_OUTILS");
  if (variable == nullptr || *variable == '\0') return {};
  const std::string dossier = variable;
  struct stat st;
  if (::stat(dossier.c_str(), &st) != 0) {
    return {dossier, Erreur::depuisErrno(errno, "TAVEXO_OUTILS : " + guillemets(dossier))};
  }
  if (!S_ISDIR(st.st_mode)) {
    return {dossier, Erreur("TAVEXO_OUTILS : " + guillemets(dossier) + " n'est pas un dossier")};
  }
  if (Erreur e = sur(dossier, st)) return {dossier, e};
  const std::string base = dossier.back() == '/' ? dossier : dossier + "/";
  for (const char* nom : kNoms) {
    // Les liens sont suivis : c'est le fichier lancé qui compte.
    const std::string outil = base + nom;
    if (::stat(outil.c_str(), &st) != 0) continue;
    if (Erreur e = sur(outil, st)) return {dossier, e};
  }
  return {dossier, {}};
}

const Outils& outils() { return enVigueur(); }

void remplacerOutils(const Outils& nouveaux) { enVigueur() = nouveaux; }

}  // namespace tavexo
