// Petits faits sur les fichiers, partagés par le guet de la configuration et le cache
// des icônes.
#ifndef TAVEXO_SYSTEME_FICHIER_H
#define TAVEXO_SYSTEME_FICHIER_H

#include <sys/stat.h>

#include <chrono>
#include <cstdint>

namespace tavexo {

// La date de modification telle que le système la donne.
inline const struct timespec& horodatageModification(const struct stat& etat) {
  // Le nom du champ diffère : st_mtimespec sous macOS, st_mtim ailleurs.
#ifdef __APPLE__
  return etat.st_mtimespec;
#else
  return etat.st_mtim;
#endif
}

// La date de modification en nanosecondes depuis 1970, sur 64 bits signés (précision
// entière du système). Au-delà de ce qu'ils tiennent (après 2262, ou une date absurde
// posée par touch), elle reboucle comme l'entier qu'elle remplit, sans comportement
// indéfini : le calcul se fait sans signe. Le nom des entrées du cache d'icônes en
// dépend : il ne doit pas changer d'une version à l'autre.
inline std::int64_t dateModificationNs(const struct stat& etat) {
  const struct timespec& t = horodatageModification(etat);
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000000000u +
                                   static_cast<std::uint64_t>(t.tv_nsec));
}

// La même date, en durée depuis 1970.
inline std::chrono::nanoseconds dateModification(const struct stat& etat) {
  return std::chrono::nanoseconds(dateModificationNs(etat));
}

}  // namespace tavexo

#endif
