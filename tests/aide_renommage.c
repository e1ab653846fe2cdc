/* Bibliothèque préchargée (LD_PRELOAD) par les essais d'installation : fait échouer
 * rename(2) quand le chemin de départ contient le texte de la variable
 * TAVEXO_ESSAI_RENOMMAGE_REFUSE, avec EXDEV comme un dossier monté ailleurs, pour juger
 * ce que laisse installé un renommage refusé. Les autres renommages passent au vrai
 * rename. Linux seulement (dlsym(RTLD_NEXT)) ; sans la variable, elle ne change rien. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

int rename(const char* depart, const char* arrivee) {
  const char* refus = getenv("TAVEXO_ESSAI_RENOMMAGE_REFUSE");
  if (refus != NULL && refus[0] != '\0' && strstr(depart, refus) != NULL) {
    errno = EXDEV;
    return -1;
  }
  /* ISO C ne convertit pas un pointeur d'objet en pointeur de fonction : la copie
   * octet pour octet est ce que POSIX garantit pour le résultat de dlsym. */
  void* symbole = dlsym(RTLD_NEXT, "rename");
  int (*vrai)(const char*, const char*) = NULL;
  memcpy(&vrai, &symbole, sizeof vrai);
  if (vrai == NULL) {
    errno = ENOSYS;
    return -1;
  }
  return vrai(depart, arrivee);
}
