# Chaîne croisée : construire pour macOS 13 sur puce Apple (arm64) depuis Linux, avec
# Zig 0.11, qui apporte les en-têtes C du SDK de macOS 13, les talons de libSystem et
# la libc++. Elle sert à la CI : le code propre au Mac est compilé et lié contre les
# en-têtes d'Apple à chaque passage, sans Mac. Rien n'est exécuté : les binaires ne
# tournent que sur un Mac.
#
# Préparation (Zig, dépendances de la cible dans un préfixe privé) : scripts/construire-macos.
# Les relais cmake/zig/{cc,c++,ar,ranlib} fixent la cible ; Zig lui-même vient de npm
# (cmake/zig/package-lock.json), à une version figée.
set(CMAKE_SYSTEM_NAME Darwin)
# Darwin 22 est le noyau de macOS 13.
set(CMAKE_SYSTEM_VERSION 22.0)
set(CMAKE_SYSTEM_PROCESSOR arm64)

set(CMAKE_C_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/cc)
set(CMAKE_CXX_COMPILER ${CMAKE_CURRENT_LIST_DIR}/zig/c++)
set(CMAKE_AR ${CMAKE_CURRENT_LIST_DIR}/zig/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${CMAKE_CURRENT_LIST_DIR}/zig/ranlib CACHE FILEPATH "")

# Les bibliothèques de la cible (nlohmann/json, libevent, qrencode…) viennent du
# préfixe privé, jamais de /usr de la machine qui construit : ses en-têtes sont ceux de
# la glibc et ses bibliothèques sont pour Linux. Les programmes (pkg-config, node…)
# restent ceux de la machine.
set(TAVEXO_MACOS_PREFIXE "" CACHE PATH "Préfixe des dépendances construites pour macOS")
# Les essais de compilation de CMake relisent ce fichier dans un projet à part.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVEXO_MACOS_PREFIXE)
if(NOT TAVEXO_MACOS_PREFIXE)
  message(FATAL_ERROR "TAVEXO_MACOS_PREFIXE manque : lancer scripts/construire-macos")
endif()
set(CMAKE_FIND_ROOT_PATH ${TAVEXO_MACOS_PREFIXE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# pkg-config aussi ne lit que les descriptions du préfixe : celles de la machine
# mèneraient aux bibliothèques pour Linux.
set(ENV{PKG_CONFIG_LIBDIR} "${TAVEXO_MACOS_PREFIXE}/lib/pkgconfig:${TAVEXO_MACOS_PREFIXE}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
