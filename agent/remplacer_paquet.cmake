# Met un paquet d'application à sa place en entier, jamais fichier par fichier.
#
# macOS vérifie la signature d'un exécutable signé page par page, au fil de son
# chargement, et garde ce qu'il en sait attaché au fichier. Réécrire en place un fichier
# d'un paquet déjà lancé ou vérifié (ce que fait une copie par-dessus, `cp -R` compris)
# le fait tuer (« Code Signature Invalid ») jusqu'au redémarrage. Ici, le nouveau paquet
# est copié à côté, l'ancien mis de côté par un renommage, puis le nouveau renommé à sa
# place : chaque fichier installé est neuf, et un agent qui tourne garde son ancien
# fichier intact jusqu'à sa fin. L'ancien n'est effacé qu'une fois le nouveau en place :
# si le renommage échoue, l'ancien reprend sa place, et quelque chose reste installé.
#
# Entrées : SOURCE, le paquet construit (…/tavexo.app) ; DOSSIER, le dossier qui le
# reçoit, créé au besoin. Sert à `cmake --install` (install(CODE)) et se lance aussi
# seul : cmake -DSOURCE=… -DDOSSIER=… -P remplacer_paquet.cmake
if(NOT IS_DIRECTORY "${SOURCE}" OR "${DOSSIER}" STREQUAL "")
  message(FATAL_ERROR "remplacer_paquet : SOURCE (un paquet) et DOSSIER sont demandés")
endif()
get_filename_component(nom "${SOURCE}" NAME)
set(installe "${DOSSIER}/${nom}")
set(neuf "${DOSSIER}/.${nom}.nouveau")
set(ancien "${DOSSIER}/.${nom}.ancien")

# Une installation interrompue entre la mise de côté et le renommage a laissé l'ancien
# paquet à côté, et rien à sa place : il y revient d'abord, pour qu'un échec plus loin
# laisse encore un paquet installé.
if(IS_DIRECTORY "${ancien}" AND NOT EXISTS "${installe}" AND NOT IS_SYMLINK "${installe}")
  file(RENAME "${ancien}" "${installe}" RESULT retour)
  if(NOT retour STREQUAL "0")
    message(FATAL_ERROR "remplacer_paquet : ${ancien} ne revient pas à sa place "
      "(${retour}) ; rien n'a été changé")
  endif()
endif()
file(REMOVE_RECURSE "${neuf}" "${ancien}")
file(MAKE_DIRECTORY "${neuf}")
# file(COPY) garde les droits des fichiers, l'exécutable reste exécutable.
file(COPY "${SOURCE}" DESTINATION "${neuf}")

set(mis_de_cote FALSE)
if(EXISTS "${installe}" OR IS_SYMLINK "${installe}")
  file(RENAME "${installe}" "${ancien}" RESULT retour)
  if(NOT retour STREQUAL "0")
    file(REMOVE_RECURSE "${neuf}")
    message(FATAL_ERROR "remplacer_paquet : ${installe} ne peut être mis de côté "
      "(${retour}) ; l'ancien paquet reste installé")
  endif()
  set(mis_de_cote TRUE)
endif()
file(RENAME "${neuf}/${nom}" "${installe}" RESULT retour)
if(NOT retour STREQUAL "0")
  set(suite "aucun paquet n'était installé")
  if(mis_de_cote)
    file(RENAME "${ancien}" "${installe}" RESULT remise)
    if(remise STREQUAL "0")
      set(suite "l'ancien paquet reste installé")
    else()
      set(suite "l'ancien paquet n'a pu reprendre sa place (${remise}) : il est dans ${ancien}")
    endif()
  endif()
  file(REMOVE_RECURSE "${neuf}")
  message(FATAL_ERROR "remplacer_paquet : le nouveau paquet ne prend pas la place de "
    "${installe} (${retour}) ; ${suite}")
endif()
file(REMOVE_RECURSE "${ancien}" "${neuf}")
message(STATUS "Paquet remplacé en entier : ${installe}")
