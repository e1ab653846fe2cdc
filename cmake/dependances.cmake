# Les bibliothèques dont tavexo dépend, trouvées ici et nulle part ailleurs. Chacune est
# vérifiée contre la plage de versions que le code connaît : une version hors plage
# arrête la configuration en le disant, plutôt qu'une erreur de compilation plus loin
# (ou pire, un programme qui compile et se conduit autrement). Les versions sont lues
# dans les en-têtes compilés quand ils la donnent, sinon chez pkg-config ou dans le
# paquet CMake. Une ligne « dépendance … » par bibliothèque dit ce qui a été pris.
#
# Cibles définies : utf8proc_ext, nlohmann_json::nlohmann_json, libevent_ext,
# qrencode_ext, et OpenSSL::Crypto hors Apple.
#
# Sur Apple, toute bibliothèque C ou C++ est liée statiquement : l'agent de launchd et
# l'écran ne doivent dépendre d'aucun fichier de /opt/homebrew, qu'un brew upgrade ou
# uninstall change ou retire sous un programme que launchd relance sans fin. Faute de
# bibliothèque statique, la configuration s'arrête en disant quoi faire ; utf8proc, dont
# Homebrew ne livre que la dylib, est compilé depuis tiers/utf8proc.
include_guard(GLOBAL)

# Arrête la configuration si VERSION n'est pas dans [MINIMUM, PLAFOND[ ; dit sinon ce
# qui a été pris. PLAGE est la plage en mots, pour le message.
function(tavexo_version_admise nom version minimum plafond plage origine)
  if(NOT version)
    message(FATAL_ERROR "${nom} : version illisible (${origine}) ; tavexo demande ${plage}.")
  endif()
  if(version VERSION_LESS minimum OR NOT version VERSION_LESS plafond)
    message(FATAL_ERROR "${nom} ${version} trouvé (${origine}) ; tavexo demande ${plage}.\n"
      "Installer une version de cette plage, ou la désigner par CMAKE_PREFIX_PATH.")
  endif()
  message(STATUS "dépendance ${nom} ${version} : ${origine}")
endfunction()

# Une bibliothèque C d'un préfixe donné, en IMPORTED STATIC : sur Apple, le fichier .a
# lui-même, jamais « -lnom » que l'éditeur de liens résoudrait en dylib.
function(tavexo_statique cible fichier quoi)
  if(NOT EXISTS "${fichier}")
    message(FATAL_ERROR "${quoi} : ${fichier} absent. Sur macOS, tavexo lie chaque "
      "bibliothèque statiquement (l'agent ne doit rien charger de /opt/homebrew) ; "
      "installer une version qui livre la bibliothèque statique, ou la construire et "
      "désigner son préfixe par CMAKE_PREFIX_PATH.")
  endif()
  add_library(${cible} STATIC IMPORTED)
  set_target_properties(${cible} PROPERTIES IMPORTED_LOCATION "${fichier}")
endfunction()

# macOS : CMake ne tire des préfixes du PATH que sous Windows ; les paquets de Homebrew
# ne se trouvent donc que parce que son propre CMake compte /opt/homebrew. On le dit
# explicitement, quel que soit le CMake.
if(APPLE AND NOT CMAKE_CROSSCOMPILING)
  find_program(TAVEXO_BREW brew)
  if(TAVEXO_BREW)
    execute_process(COMMAND ${TAVEXO_BREW} --prefix OUTPUT_VARIABLE TAVEXO_BREW_PREFIXE
      OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE brew_statut TIMEOUT 30)
    if(brew_statut EQUAL 0 AND IS_DIRECTORY "${TAVEXO_BREW_PREFIXE}")
      list(APPEND CMAKE_PREFIX_PATH "${TAVEXO_BREW_PREFIXE}")
    endif()
  endif()
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig QUIET)
if(NOT PKG_CONFIG_FOUND)
  message(FATAL_ERROR "pkg-config introuvable : il décrit libevent et libqrencode. "
    "Debian : apt-get install pkg-config ; macOS : brew install pkgconf.")
endif()

# --- nlohmann/json, en-têtes seuls : 3.11 (macros d'ABI, json::contains…) et la suite
# de la série 3, qui garde son API.
find_package(nlohmann_json CONFIG QUIET)
if(NOT nlohmann_json_FOUND)
  message(FATAL_ERROR "nlohmann/json introuvable (paquet CMake nlohmann_json). "
    "Debian : apt-get install nlohmann-json3-dev ; macOS : brew install nlohmann-json.")
endif()
tavexo_version_admise(nlohmann/json "${nlohmann_json_VERSION}" 3.11 4
  "3.11 ou une version 3 plus récente" "${nlohmann_json_DIR}")

# --- utf8proc : catégories et casse des caractères, même API dans toute la série 2.
if(APPLE)
  # Homebrew ne livre plus que la dylib (2.11). Compilé ici depuis une version figée,
  # vérifiée par ses sommes : le programme est le même quoi que fasse Homebrew.
  # OFF prend une libutf8proc.a d'un préfixe (essai contre une autre version).
  option(TAVEXO_UTF8PROC_TIERS "Compiler utf8proc depuis tiers/utf8proc" ON)
endif()
if(APPLE AND TAVEXO_UTF8PROC_TIERS)
  set(tiers ${PROJECT_SOURCE_DIR}/tiers/utf8proc)
  file(STRINGS ${tiers}/SHA256SUMS sommes)
  foreach(ligne IN LISTS sommes)
    string(REGEX MATCH "^([0-9a-f]+)  (.+)$" _ "${ligne}")
    file(SHA256 ${tiers}/${CMAKE_MATCH_2} somme)
    if(NOT somme STREQUAL CMAKE_MATCH_1)
      message(FATAL_ERROR "tiers/utf8proc/${CMAKE_MATCH_2} ne correspond plus à sa somme "
        "(SHA256SUMS) : ces fichiers sont ceux de l'archive d'amont, jamais retouchés ; "
        "voir tiers/utf8proc/PROVENANCE.md.")
    endif()
  endforeach()
  add_library(tavexo_utf8proc STATIC ${tiers}/utf8proc.c)
  target_include_directories(tavexo_utf8proc SYSTEM PUBLIC ${tiers})
  target_compile_definitions(tavexo_utf8proc PUBLIC UTF8PROC_STATIC)
  # Le code d'un tiers, tel quel : ses avertissements ne sont pas les nôtres.
  set_property(TARGET tavexo_utf8proc PROPERTY COMPILE_OPTIONS -w)
  set(UTF8PROC_INCLUDE ${tiers})
  set(UTF8PROC_LIB tavexo_utf8proc)
  set(origine "tiers/utf8proc, compilé ici")
else()
  find_path(UTF8PROC_INCLUDE utf8proc.h)
  if(APPLE)
    find_library(UTF8PROC_LIB NAMES libutf8proc.a)
  else()
    find_library(UTF8PROC_LIB utf8proc)
  endif()
  if(NOT UTF8PROC_INCLUDE OR NOT UTF8PROC_LIB)
    message(FATAL_ERROR "utf8proc introuvable (utf8proc.h et la bibliothèque). "
      "Debian : apt-get install libutf8proc-dev.")
  endif()
  set(origine "${UTF8PROC_LIB}")
endif()
# Le fichier .pc de Debian 12 dit 2.6.0 (la version de l'ABI) pour utf8proc 2.8.0 :
# seul l'en-tête fait foi.
file(STRINGS ${UTF8PROC_INCLUDE}/utf8proc.h lignes
  REGEX "#define UTF8PROC_VERSION_(MAJOR|MINOR|PATCH) ")
set(version "")
foreach(partie MAJOR MINOR PATCH)
  string(REGEX MATCH "UTF8PROC_VERSION_${partie} ([0-9]+)" _ "${lignes}")
  string(APPEND version "${CMAKE_MATCH_1}.")
endforeach()
string(REGEX REPLACE "\\.$" "" version "${version}")
tavexo_version_admise(utf8proc "${version}" 2 3 "utf8proc 2.x" "${origine}")
add_library(utf8proc_ext INTERFACE)
target_include_directories(utf8proc_ext INTERFACE ${UTF8PROC_INCLUDE})
target_link_libraries(utf8proc_ext INTERFACE ${UTF8PROC_LIB})

# --- SHA-256 : CommonCrypto fait partie du système sur macOS ; ailleurs, libcrypto
# d'OpenSSL, par EVP_Digest (OpenSSL 1.1.1 et la série 3).
if(NOT APPLE)
  find_package(OpenSSL COMPONENTS Crypto QUIET)
  if(NOT OpenSSL_FOUND)
    message(FATAL_ERROR "libcrypto d'OpenSSL introuvable. Debian : apt-get install libssl-dev.")
  endif()
  tavexo_version_admise(OpenSSL "${OPENSSL_VERSION}" 1.1.1 4
    "OpenSSL 1.1.1 ou 3.x" "${OPENSSL_CRYPTO_LIBRARY}")
endif()

# libevent et libqrencode ne servent que l'écran : l'agent seul s'en passe.
if(TAVEXO_ECRAN)
  # --- libevent : la boucle d'événements du réseau de l'écran (kqueue sur macOS, epoll
  # sur Linux), son serveur HTTP (evhttp, dans extra) pour la page, ses bufferevents pour
  # le port des agents ; libevent_pthreads rend la boucle sûre entre fils (appuis du
  # clavier). 2.1.8 au moins (evhttp_set_max_body_size et les délais de connexion tels
  # que le code les emploie) ; 2.2 change evhttp (hooks, limites de connexions) : elle
  # sera admise quand le code y aura été essayé.
  pkg_check_modules(LIBEVENT QUIET libevent_core libevent_extra libevent_pthreads)
  if(NOT LIBEVENT_FOUND)
    message(FATAL_ERROR "libevent introuvable par pkg-config (libevent_core, libevent_extra, "
      "libevent_pthreads). Debian : apt-get install libevent-dev ; macOS : brew install libevent.")
  endif()
  find_path(LIBEVENT_INCLUDE event2/event-config.h HINTS ${LIBEVENT_INCLUDE_DIRS})
  if(NOT LIBEVENT_INCLUDE)
    message(FATAL_ERROR "libevent : event2/event-config.h introuvable (${LIBEVENT_INCLUDE_DIRS}).")
  endif()
  file(STRINGS ${LIBEVENT_INCLUDE}/event2/event-config.h lignes REGEX "#define EVENT__VERSION ")
  string(REGEX MATCH "\"([0-9.]+)" _ "${lignes}")
  set(version_libevent "${CMAKE_MATCH_1}")
  add_library(libevent_ext INTERFACE)
  if(APPLE)
    pkg_get_variable(LIBEVENT_LIBDIR libevent_core libdir)
    foreach(partie core extra pthreads)
      tavexo_statique(tavexo_libevent_${partie} "${LIBEVENT_LIBDIR}/libevent_${partie}.a"
        "libevent_${partie}")
    endforeach()
    # L'ordre compte pour l'éditeur de liens : pthreads et extra appellent core.
    target_link_libraries(libevent_ext INTERFACE tavexo_libevent_pthreads tavexo_libevent_extra
      tavexo_libevent_core Threads::Threads)
    target_include_directories(libevent_ext INTERFACE ${LIBEVENT_INCLUDE})
    set(origine "${LIBEVENT_LIBDIR}/libevent_{core,extra,pthreads}.a")
  else()
    pkg_check_modules(LIBEVENT_CIBLE REQUIRED QUIET IMPORTED_TARGET
      libevent_core libevent_extra libevent_pthreads)
    target_link_libraries(libevent_ext INTERFACE PkgConfig::LIBEVENT_CIBLE Threads::Threads)
    list(JOIN LIBEVENT_LINK_LIBRARIES ", " origine)
  endif()
  tavexo_version_admise(libevent "${version_libevent}" 2.1.8 2.2
    "libevent 2.1.8 à 2.1.x (2.2 change evhttp)" "${origine}")
  # Lier un petit programme avec les trois parties dit dès la configuration si ce qu'on
  # a trouvé ne se lie pas pour cette cible (autre architecture, parties manquantes).
  include(CheckCXXSourceCompiles)
  get_target_property(liens libevent_ext INTERFACE_LINK_LIBRARIES)
  set(CMAKE_REQUIRED_LIBRARIES ${liens})
  set(CMAKE_REQUIRED_INCLUDES ${LIBEVENT_INCLUDE})
  set(CMAKE_REQUIRED_QUIET ON)
  check_cxx_source_compiles([[
  #include <event2/event.h>
  #include <event2/bufferevent.h>
  #include <event2/http.h>
  #include <event2/thread.h>
  int main() {
    evthread_use_pthreads();
    event_base* base = event_base_new();
    evhttp* http = evhttp_new(base);
    bufferevent* bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
    bufferevent_free(bev);
    evhttp_free(http);
    event_base_free(base);
    return event_get_version_number() != 0 ? 0 : 1;
  }]] TAVEXO_LIBEVENT_SE_LIE)
  unset(CMAKE_REQUIRED_LIBRARIES)
  unset(CMAKE_REQUIRED_INCLUDES)
  if(NOT TAVEXO_LIBEVENT_SE_LIE)
    message(FATAL_ERROR "libevent ${version_libevent} (${origine}) ne se lie pas pour cette "
      "cible : voir CMakeFiles/CMakeConfigureLog.yaml (TAVEXO_LIBEVENT_SE_LIE).")
  endif()

  # --- libqrencode : le code QR d'appairage. La série 4 (QRcode_encodeString8bit,
  # QRcode_free) ; l'en-tête ne dit pas sa version, pkg-config la dit.
  pkg_check_modules(QRENCODE QUIET libqrencode)
  find_path(QRENCODE_INCLUDE qrencode.h HINTS ${QRENCODE_INCLUDE_DIRS})
  if(APPLE)
    find_library(QRENCODE_LIB NAMES libqrencode.a HINTS ${QRENCODE_LIBRARY_DIRS})
  else()
    find_library(QRENCODE_LIB qrencode HINTS ${QRENCODE_LIBRARY_DIRS})
  endif()
  if(NOT QRENCODE_INCLUDE OR NOT QRENCODE_LIB)
    set(quoi "la bibliothèque")
    if(APPLE)
      set(quoi "la bibliothèque statique libqrencode.a, que tavexo lie seule sur macOS")
    endif()
    message(FATAL_ERROR "libqrencode introuvable (qrencode.h et ${quoi}). "
      "Debian : apt-get install libqrencode-dev ; macOS : brew install qrencode.")
  endif()
  if(NOT QRENCODE_FOUND)
    message(FATAL_ERROR "libqrencode : libqrencode.pc introuvable, sa version ne peut être "
      "vérifiée (tavexo demande libqrencode 4.x).")
  endif()
  tavexo_version_admise(libqrencode "${QRENCODE_VERSION}" 4 5 "libqrencode 4.x" "${QRENCODE_LIB}")
  add_library(qrencode_ext INTERFACE)
  target_include_directories(qrencode_ext INTERFACE ${QRENCODE_INCLUDE})
  target_link_libraries(qrencode_ext INTERFACE ${QRENCODE_LIB})
endif()
