# Le simulateur d'écran tavexo-ecran : le module tavexo_ecran (modèle, côté TCP, côté
# web, affichage texte), la page compilée dedans, et le programme.

# cpp-httplib : Homebrew l'installe en en-tête seul avec son paquet CMake ; Debian le
# livre compilé (libcpp-httplib), décrit par pkg-config, avec les options de
# compilation qui vont avec sa bibliothèque (OpenSSL, zlib, brotli).
find_package(httplib CONFIG QUIET)
set(TAVEXO_HTTPLIB "")
if(TARGET httplib::httplib AND APPLE)
  # Sur macOS, l'en-tête seul : le paquet CMake de Homebrew peut demander OpenSSL (TLS,
  # dont la page n'use pas), et l'écran lierait alors une bibliothèque de /opt/homebrew
  # qu'un brew upgrade change ou retire sous l'agent de launchd.
  get_target_property(TAVEXO_HTTPLIB_EN_TETES httplib::httplib INTERFACE_INCLUDE_DIRECTORIES)
  add_library(tavexo_httplib_en_tete INTERFACE)
  target_include_directories(tavexo_httplib_en_tete INTERFACE ${TAVEXO_HTTPLIB_EN_TETES})
  set(TAVEXO_HTTPLIB tavexo_httplib_en_tete)
elseif(TARGET httplib::httplib)
  set(TAVEXO_HTTPLIB httplib::httplib)
else()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  set(TAVEXO_HTTPLIB PkgConfig::CPP_HTTPLIB)
  # La bibliothèque compilée de Debian parle libstdc++ : elle ne se lie pas à une
  # construction libc++. Le code du côté web y est quand même compilé (vérification),
  # mais le programme prend ecran/web_absent.cpp.
  if(CMAKE_CXX_FLAGS MATCHES "-stdlib=libc\\+\\+")
    set(TAVEXO_HTTPLIB_LIE OFF)
  endif()
endif()
if(NOT DEFINED TAVEXO_HTTPLIB_LIE)
  set(TAVEXO_HTTPLIB_LIE ON)
endif()

# libevent 2.1 : la boucle d'événements du réseau de l'écran (kqueue sur macOS, epoll
# sur Linux), son serveur HTTP (evhttp) pour la page et ses bufferevents pour le port
# des agents ; libevent_pthreads rend la boucle sûre entre fils (appuis du clavier).
find_package(PkgConfig REQUIRED)
pkg_check_modules(LIBEVENT REQUIRED IMPORTED_TARGET
  libevent_core>=2.1.8 libevent_extra>=2.1.8 libevent_pthreads>=2.1.8)
add_library(libevent_ext INTERFACE)
target_link_libraries(libevent_ext INTERFACE PkgConfig::LIBEVENT)

# libqrencode dessine le code QR d'appairage (Debian libqrencode-dev, Homebrew qrencode).
find_path(QRENCODE_INCLUDE qrencode.h REQUIRED)
find_library(QRENCODE_LIB qrencode REQUIRED)
add_library(qrencode_ext INTERFACE)
target_include_directories(qrencode_ext INTERFACE ${QRENCODE_INCLUDE})
target_link_libraries(qrencode_ext INTERFACE ${QRENCODE_LIB})

# L'appairage d'une tablette : adresses de la page, codes d'un usage, appareils
# retenus, canal local de `tavexo-ecran appairer`, code QR. Sans cpp-httplib, pour
# être essayé seul.
tavexo_module(tavexo_appairage
  SOURCES ecran/adresses_page.cpp ecran/codes_appairage.cpp ecran/appareils.cpp ecran/qr.cpp
          ecran/appairage.cpp ecran/hote_refuse.cpp
          systeme/canal_local.cpp
  DEPS tavexo_connexion tavexo_fichiers tavexo_json tavexo_empreinte tavexo_processus qrencode_ext)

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
    DEPS tavexo_connexion tavexo_json tavexo_fichiers tavexo_empreinte ${TAVEXO_HTTPLIB})
else()
  tavexo_module(tavexo_ecran SOURCES ${TAVEXO_ECRAN_SOURCES} ecran/web_absent.cpp
    DEPS tavexo_connexion tavexo_json tavexo_fichiers tavexo_empreinte)
  add_library(tavexo_ecran_web_verification OBJECT ecran/web.cpp ecran/web_porte.cpp)
  target_link_libraries(tavexo_ecran_web_verification PRIVATE tavexo_connexion tavexo_empreinte
    tavexo_appairage ${TAVEXO_HTTPLIB})
endif()

add_executable(tavexo-ecran ecran/main.cpp)
target_link_libraries(tavexo-ecran PRIVATE tavexo_ecran)
# Les tests du côté web se passent, visiblement, là où il n'est pas lié.
target_compile_definitions(tavexo_ecran PUBLIC TAVEXO_WEB=$<BOOL:${TAVEXO_HTTPLIB_LIE}>)

# `tavexo-ecran installer` : l'inscription dans launchd (partagée avec l'agent) ou dans
# systemd.
target_sources(tavexo_ecran PRIVATE ${PROJECT_SOURCE_DIR}/ecran/installation.cpp)
target_link_libraries(tavexo_ecran PUBLIC tavexo_service tavexo_systemd tavexo_appairage)
