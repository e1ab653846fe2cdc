# L'écran tavexo-ecran : le module tavexo_ecran (modèle, port des agents, page web,
# affichage texte), la page compilée dedans, et le programme.

# Les bibliothèques (libevent_ext, qrencode_ext…) : cmake/dependances.cmake.

# L'appairage d'une tablette : adresses de la page, codes d'un usage, appareils
# retenus, canal local de `tavexo-ecran appairer`, code QR. Sans le réseau de l'écran,
# pour être essayé seul.
tavexo_module(tavexo_appairage
  SOURCES ecran/appairage/adresses_page.cpp ecran/appairage/codes_appairage.cpp
          ecran/appairage/appareils.cpp ecran/appairage/qr.cpp ecran/appairage/appairage.cpp
          ecran/page/hote_refuse.cpp
          systeme/canal_local.cpp
  DEPS tavexo_connexion tavexo_fichiers tavexo_json tavexo_empreinte tavexo_processus qrencode_ext)

# La page (ecran/page/fichiers/*) devient un source C++ de tableaux d'octets, avec
# le SHA-256 en JavaScript de tiers/js-sha256, servi à « /sha256.js » : il reste dans
# son dossier, tel que publié, à côté de sa licence et de sa somme.
set(TAVEXO_JS_SHA256 ${PROJECT_SOURCE_DIR}/tiers/js-sha256/sha256.js)
file(STRINGS ${PROJECT_SOURCE_DIR}/tiers/js-sha256/SHA256SUMS _somme REGEX " sha256\\.js$")
string(REGEX REPLACE " .*" "" _somme "${_somme}")
file(SHA256 ${TAVEXO_JS_SHA256} _calculee)
if(NOT _calculee STREQUAL _somme)
  message(FATAL_ERROR "tiers/js-sha256/sha256.js n'a pas la somme de SHA256SUMS : "
    "fichier retouché ? (voir tiers/js-sha256/README.md)")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${TAVEXO_JS_SHA256} ${PROJECT_SOURCE_DIR}/tiers/js-sha256/SHA256SUMS)
file(GLOB TAVEXO_PAGE CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ecran/page/fichiers/*)
set(TAVEXO_RESSOURCES ${CMAKE_BINARY_DIR}/ecran/ressources_web.cpp)
add_custom_command(
  OUTPUT ${TAVEXO_RESSOURCES}
  COMMAND ${CMAKE_COMMAND} -DDOSSIER=${PROJECT_SOURCE_DIR}/ecran/page/fichiers
          -DAJOUTS=${TAVEXO_JS_SHA256}
          -DSORTIE=${TAVEXO_RESSOURCES} -P ${PROJECT_SOURCE_DIR}/ecran/incorporer.cmake
  DEPENDS ${TAVEXO_PAGE} ${TAVEXO_JS_SHA256} ${PROJECT_SOURCE_DIR}/ecran/incorporer.cmake
  COMMENT "Page web de tavexo-ecran compilée dans le programme")

# Le réseau de l'écran : une boucle d'événements (ecran/reseau), le port des agents
# (ecran/agents) et la page (ecran/page).
set(TAVEXO_ECRAN_SOURCES ecran/affichage.cpp ecran/modele.cpp ecran/page/adresse.cpp
    ecran/page/vue.cpp ecran/reglages.cpp ecran/refus.cpp ecran/page/serveur_web.cpp
    ecran/reseau/boucle.cpp ecran/reseau/ecoute.cpp ecran/agents/serveur_agents.cpp
    ecran/ecran.cpp ecran/essais_ecran.cpp ecran/page/acces.cpp ecran/page/signature.cpp
    ${TAVEXO_RESSOURCES})
tavexo_module(tavexo_ecran SOURCES ${TAVEXO_ECRAN_SOURCES}
  DEPS tavexo_connexion tavexo_json tavexo_fichiers tavexo_empreinte libevent_ext)

add_executable(tavexo-ecran ecran/main.cpp)
target_link_libraries(tavexo-ecran PRIVATE tavexo_ecran)

# `tavexo-ecran installer` : l'inscription dans launchd (partagée avec l'agent) ou dans
# systemd.
target_sources(tavexo_ecran PRIVATE ${PROJECT_SOURCE_DIR}/ecran/installation.cpp)
target_link_libraries(tavexo_ecran PUBLIC tavexo_service tavexo_systemd tavexo_appairage)
