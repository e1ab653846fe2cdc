# Le simulateur d'écran tavexo-ecran : le module tavexo_ecran (modèle, côté TCP, côté
# web, affichage texte), la page compilée dedans, et le programme.

# Les bibliothèques (libevent_ext, qrencode_ext…) : cmake/dependances.cmake.

# L'appairage d'une tablette : adresses de la page, codes d'un usage, appareils
# retenus, canal local de `tavexo-ecran appairer`, code QR. Sans cpp-httplib, pour
# être essayé seul.
tavexo_module(tavexo_appairage
  SOURCES ecran/adresses_page.cpp ecran/codes_appairage.cpp ecran/appareils.cpp ecran/qr.cpp
          ecran/appairage.cpp ecran/hote_refuse.cpp
          systeme/canal_local.cpp
  DEPS tavexo_connexion tavexo_config tavexo_empreinte tavexo_processus tavexo_installer qrencode_ext)

# La page (ecran/page/*) devient un source C++ de tableaux d'octets.
file(GLOB TAVEXO_PAGE CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/ecran/page/*)
set(TAVEXO_RESSOURCES ${CMAKE_BINARY_DIR}/ecran/ressources_web.cpp)
add_custom_command(
  OUTPUT ${TAVEXO_RESSOURCES}
  COMMAND ${CMAKE_COMMAND} -DDOSSIER=${PROJECT_SOURCE_DIR}/ecran/page
          -DSORTIE=${TAVEXO_RESSOURCES} -P ${PROJECT_SOURCE_DIR}/ecran/incorporer.cmake
  DEPENDS ${TAVEXO_PAGE} ${PROJECT_SOURCE_DIR}/ecran/incorporer.cmake
  COMMENT "Page web de tavexo-ecran compilée dans le programme")

set(TAVEXO_ECRAN_SOURCES ecran/affichage.cpp ecran/modele.cpp ecran/simulateur.cpp
    ecran/web_adresse.cpp ecran/web_vue.cpp ecran/reglages.cpp ecran/refus.cpp
    ${TAVEXO_RESSOURCES})
if(TAVEXO_HTTPLIB_LIE)
  tavexo_module(tavexo_ecran SOURCES ${TAVEXO_ECRAN_SOURCES} ecran/web.cpp ecran/web_porte.cpp
    DEPS tavexo_connexion tavexo_config tavexo_empreinte ${TAVEXO_HTTPLIB})
else()
  tavexo_module(tavexo_ecran SOURCES ${TAVEXO_ECRAN_SOURCES} ecran/web_absent.cpp
    DEPS tavexo_connexion tavexo_config tavexo_empreinte)
  add_library(tavexo_ecran_web_verification OBJECT ecran/web.cpp ecran/web_porte.cpp)
  target_link_libraries(tavexo_ecran_web_verification PRIVATE tavexo_connexion tavexo_empreinte
    tavexo_appairage ${TAVEXO_HTTPLIB})
endif()

add_executable(tavexo-ecran ecran/main.cpp)
target_link_libraries(tavexo-ecran PRIVATE tavexo_ecran)
# Les tests du côté web se passent, visiblement, là où il n'est pas lié.
target_compile_definitions(tavexo_ecran PUBLIC TAVEXO_WEB=$<BOOL:${TAVEXO_HTTPLIB_LIE}>)

# `tavexo-ecran installer` partage l'inscription dans launchd avec l'agent.
target_sources(tavexo_ecran PRIVATE ${PROJECT_SOURCE_DIR}/ecran/installation.cpp)
target_link_libraries(tavexo_ecran PUBLIC tavexo_installer tavexo_appairage)
