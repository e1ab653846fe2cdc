# Le paquet d'application tavexo.app et les règles d'installation.
#
# Sous launchd, macOS (15 et plus) ne laisse un agent joindre le réseau local qu'avec la
# permission « Réseau local », et ne sait l'accorder qu'à un programme qui a une identité :
# un paquet d'application signé. La permission suit la signature du code (son exigence
# désignée), pas l'identifiant du paquet : avec une signature ad hoc, qui n'identifie
# qu'une construction, une reconstruction installée peut redemander la permission. Un
# exécutable nu n'apparaît jamais dans la liste des réglages, et ses connexions échouent
# (EHOSTUNREACH). Le programme est donc aussi disposé en paquet, avec l'écran qui
# l'accompagne : l'écran attend les agents et sert sa page sur le réseau local, et le
# pare-feu de macOS, comme la permission, le reconnaissent à la même signature.
#
#   tavexo.app/Contents/Info.plist
#   tavexo.app/Contents/MacOS/tavexo
#   tavexo.app/Contents/MacOS/tavexo-ecran
#
# La même fonction dispose le paquet sur toutes les plateformes, pour que les tests de
# Linux voient la disposition que reçoit le Mac ; seule la signature est propre à macOS.

# L'identifiant du paquet est l'étiquette du travail de launchd. Il est lu dans le source
# qui la définit, pour que les deux ne puissent diverger : une copie ici serait oubliée
# le jour où l'étiquette change.
set(TAVEXO_SOURCE_ETIQUETTE ${PROJECT_SOURCE_DIR}/agent/installer.h)
set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${TAVEXO_SOURCE_ETIQUETTE})
file(STRINGS ${TAVEXO_SOURCE_ETIQUETTE} TAVEXO_LIGNE_ETIQUETTE
  REGEX "std::string_view etiquette = \"[^\"]*\"")
string(REGEX REPLACE ".*etiquette = \"([^\"]*)\".*" "\\1" TAVEXO_ETIQUETTE
  "${TAVEXO_LIGNE_ETIQUETTE}")
if(NOT TAVEXO_ETIQUETTE MATCHES "^[A-Za-z0-9][A-Za-z0-9.-]*$")
  message(FATAL_ERROR "étiquette introuvable dans ${TAVEXO_SOURCE_ETIQUETTE} : "
    "« ${TAVEXO_LIGNE_ETIQUETTE} »")
endif()

# CFBundleVersion : trois entiers séparés par des points, comme macOS les compare.
set(TAVEXO_VERSION 1.0.0)

if(APPLE AND NOT CMAKE_CROSSCOMPILING)
  find_program(TAVEXO_CODESIGN codesign REQUIRED)
elseif(APPLE)
  # Construction croisée depuis Linux (scripts/construire-macos) : codesign n'existe que
  # sur le Mac. Le paquet est disposé sans signature ; il ne sert qu'à vérifier la
  # construction, jamais à être installé tel quel.
  find_program(TAVEXO_CODESIGN codesign)
  if(NOT TAVEXO_CODESIGN)
    message(STATUS "codesign absent (construction croisée) : tavexo.app ne sera pas signé")
  endif()
endif()

# Dispose ${principal}.app dans le dossier de construction : l'exécutable principal,
# celui que le paquet lance (CFBundleExecutable), et les autres exécutables donnés, tous
# dans Contents/MacOS ; puis le signe sous macOS. TAVEXO_PAQUET reçoit le chemin du
# paquet.
function(tavexo_paquet principal)
  set(autres ${ARGN})
  set(paquet ${CMAKE_BINARY_DIR}/${principal}.app)
  set(TAVEXO_EXECUTABLE ${principal})
  set(info ${CMAKE_BINARY_DIR}/paquet/Info.plist)
  configure_file(${PROJECT_SOURCE_DIR}/agent/Info.plist.in ${info} @ONLY)

  # Le paquet est refait en entier : une signature ou un fichier d'une construction
  # précédente ne doit pas y rester.
  set(commandes
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${paquet}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${paquet}/Contents/MacOS
    COMMAND ${CMAKE_COMMAND} -E copy ${info} ${paquet}/Contents/Info.plist)
  set(sorties ${paquet}/Contents/Info.plist)
  foreach(executable IN ITEMS ${principal} ${autres})
    list(APPEND commandes COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${executable}>
      ${paquet}/Contents/MacOS/${executable})
    list(APPEND sorties ${paquet}/Contents/MacOS/${executable})
  endforeach()
  if(TAVEXO_CODESIGN)
    # Signature ad hoc (« - ») : sans certificat, mais elle scelle les exécutables avec
    # l'Info.plist sous l'identifiant du paquet, et donne au programme l'identité de code
    # à laquelle macOS attache la permission.
    # Elle vient après la copie de tout le contenu, que toute retouche invaliderait.
    # Du dedans vers le dehors : chaque exécutable secondaire est signé d'abord, sous
    # un identifiant dérivé de celui du paquet, puis le paquet, dont le sceau garde
    # l'empreinte de chacun ; codesign refuse de sceller un code imbriqué non signé.
    foreach(executable IN LISTS autres)
      list(APPEND commandes COMMAND ${TAVEXO_CODESIGN} --force --sign -
        --identifier ${TAVEXO_ETIQUETTE}.${executable} ${paquet}/Contents/MacOS/${executable})
    endforeach()
    list(APPEND commandes COMMAND ${TAVEXO_CODESIGN} --force --sign - ${paquet})
  endif()
  add_custom_command(
    OUTPUT ${sorties}
    ${commandes}
    DEPENDS ${principal} ${autres} ${info}
    COMMENT "Paquet ${principal}.app"
    VERBATIM)
  add_custom_target(${principal}_app ALL DEPENDS ${sorties})
  set(TAVEXO_PAQUET ${paquet} PARENT_SCOPE)
endfunction()

# L'écran n'est absent que d'une construction de l'agent seul (TAVEXO_ECRAN=OFF).
set(TAVEXO_EXECUTABLES tavexo)
if(TARGET tavexo-ecran)
  list(APPEND TAVEXO_EXECUTABLES tavexo-ecran)
endif()
tavexo_paquet(${TAVEXO_EXECUTABLES})

# Installation : `cmake --install DOSSIER --prefix PRÉFIXE`.
include(GNUInstallDirs)
if(APPLE)
  # Le paquet, tel que signé (une copie octet pour octet garde la signature valide), et
  # dans PRÉFIXE/bin un lien vers chacun de ses exécutables : `tavexo installer` (ou
  # `tavexo-ecran installer`) lancé par ce lien inscrit le chemin résolu, celui du
  # paquet, qui seul peut recevoir la permission « Réseau local ».
  set(TAVEXO_INSTALL_APPDIR Applications CACHE STRING
    "Dossier où installer tavexo.app (relatif au préfixe, ou absolu)")
  # Le paquet remplace l'ancien en entier (agent/remplacer_paquet.cmake) : une copie
  # fichier par fichier par-dessus un paquet signé le ferait tuer par macOS.
  if(IS_ABSOLUTE ${TAVEXO_INSTALL_APPDIR})
    set(dossier_paquet "\$ENV{DESTDIR}${TAVEXO_INSTALL_APPDIR}")
  else()
    set(dossier_paquet "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${TAVEXO_INSTALL_APPDIR}")
  endif()
  install(CODE "
    set(SOURCE \"${TAVEXO_PAQUET}\")
    set(DOSSIER \"${dossier_paquet}\")
    include(\"${CMAKE_CURRENT_LIST_DIR}/remplacer_paquet.cmake\")
  ")
  # Un lien par exécutable du paquet : PRÉFIXE/bin/tavexo, PRÉFIXE/bin/tavexo-ecran.
  foreach(executable IN LISTS TAVEXO_EXECUTABLES)
    set(executable_paquet ${TAVEXO_INSTALL_APPDIR}/tavexo.app/Contents/MacOS/${executable})
    if(NOT IS_ABSOLUTE ${executable_paquet})
      file(RELATIVE_PATH executable_paquet /racine/${CMAKE_INSTALL_BINDIR}
        /racine/${executable_paquet})
    endif()
    install(CODE "
      set(bin \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}\")
      file(MAKE_DIRECTORY \"\${bin}\")
      message(STATUS \"Lien : \${bin}/${executable} -> ${executable_paquet}\")
      file(CREATE_LINK \"${executable_paquet}\" \"\${bin}/${executable}\" SYMBOLIC)
    ")
  endforeach()
else()
  install(TARGETS ${TAVEXO_EXECUTABLES} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()
