# Les modules du programme. Les primitives du système (connexion, processus, signal,
# empreinte, faits de fichiers) vivent dans systeme/, à part de la logique de l'agent :
# le code propre à macOS s'y trouve presque tout entier. Chaque module prend ses fichiers par motif de nom,
# pour qu'ajouter un fichier à un module ne demande pas de toucher ce fichier-ci.
function(tavexo_module_motif nom)
  cmake_parse_arguments(M "" "" "MOTIFS;DEPS" ${ARGN})
  set(sources)
  foreach(motif IN LISTS M_MOTIFS)
    file(GLOB trouves CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${motif})
    list(APPEND sources ${trouves})
  endforeach()
  tavexo_module(${nom} SOURCES ${sources} DEPS ${M_DEPS})
endfunction()

set(TAVEXO_CRYPTO)
if(NOT APPLE)
  set(TAVEXO_CRYPTO OpenSSL::Crypto)
endif()

tavexo_module_motif(tavexo_config MOTIFS agent/config*.cpp DEPS tavexo_protocole)
tavexo_module_motif(tavexo_processus MOTIFS systeme/processus*.cpp systeme/verrou*.cpp agent/outils*.cpp
  DEPS tavexo_commun)
tavexo_module_motif(tavexo_commande MOTIFS agent/commande*.cpp DEPS tavexo_processus)
# L'empreinte à part : l'écran s'en sert aussi (jeton de la page).
tavexo_module_motif(tavexo_empreinte MOTIFS systeme/sha256*.cpp DEPS ${TAVEXO_CRYPTO})
tavexo_module_motif(tavexo_macos MOTIFS agent/macos*.cpp
  DEPS tavexo_processus tavexo_config tavexo_empreinte)
tavexo_module_motif(tavexo_installer MOTIFS agent/installer*.cpp DEPS tavexo_processus)
tavexo_module_motif(tavexo_connexion MOTIFS systeme/connexion*.cpp systeme/signal*.cpp
  systeme/interfaces*.cpp systeme/avis_adresses*.cpp systeme/veille*.cpp systeme/hasard*.cpp
  DEPS tavexo_protocole)
tavexo_module_motif(tavexo_agent MOTIFS agent/agent*.cpp
  DEPS tavexo_connexion tavexo_config tavexo_commande tavexo_macos)

add_executable(tavexo agent/main.cpp)
target_link_libraries(tavexo PRIVATE tavexo_agent tavexo_installer)
