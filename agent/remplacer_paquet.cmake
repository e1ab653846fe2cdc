# Met un paquet d'application à sa place en entier, jamais fichier par fichier.
#
# macOS vérifie la signature d'un exécutable signé page par page, au fil de son
# chargement, et garde ce qu'il en sait attaché au fichier. Réécrire en place un fichier
# d'un paquet déjà lancé ou vérifié (ce que fait une copie par-dessus, `cp -R` compris)
# le fait tuer (« Code Signature Invalid ») jusqu'au redémarrage. Ici, le nouveau paquet
# est copié à côté, l'ancien retiré, puis le nouveau renommé à sa place : chaque fichier
# installé est neuf, et un agent qui tourne garde son ancien fichier intact jusqu'à sa
# fin.
#
# Entrées : SOURCE, le paquet construit (…/tavexo.app) ; DOSSIER, le dossier qui le
# reçoit, créé au besoin. Sert à `cmake --install` (install(CODE)) et se lance aussi
# seul : cmake -DSOURCE=… -DDOSSIER=… -P remplacer_paquet.cmake
if(NOT IS_DIRECTORY "${SOURCE}" OR "${DOSSIER}" STREQUAL "")
  message(FATAL_ERROR "remplacer_paquet : SOURCE (un paquet) et DOSSIER sont demandés")
endif()
get_filename_component(nom "${SOURCE}" NAME)
set(neuf "${DOSSIER}/.${nom}.nouveau")
file(REMOVE_RECURSE "${neuf}")
file(MAKE_DIRECTORY "${neuf}")
# file(COPY) garde les droits des fichiers, l'exécutable reste exécutable.
file(COPY "${SOURCE}" DESTINATION "${neuf}")
file(REMOVE_RECURSE "${DOSSIER}/${nom}")
file(RENAME "${neuf}/${nom}" "${DOSSIER}/${nom}")
file(REMOVE_RECURSE "${neuf}")
message(STATUS "Paquet remplacé en entier : ${DOSSIER}/${nom}")
