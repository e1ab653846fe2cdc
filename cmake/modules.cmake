# Les modules des pièces communes aux deux programmes, sous l'agent et sous l'écran :
# les primitives du système (systeme/ : processus, connexion, signal, empreinte,
# fichiers, sockets ; le code propre à macOS s'y trouve presque tout entier), le cadre
# des décodages stricts de JSON (json/) et l'inscription d'un service de session
# (service/ : launchd, systemd). Chaque module prend ses fichiers par motif de nom, pour
# qu'ajouter un fichier à un module ne demande pas de toucher ce fichier-ci.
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

# Le signal à un coup à part : le fil de récolte des processus s'en sert pour ses pauses,
# la connexion pour ses attentes.
tavexo_module_motif(tavexo_signal MOTIFS systeme/signal*.cpp DEPS Threads::Threads)
tavexo_module_motif(tavexo_processus MOTIFS systeme/processus*.cpp systeme/verrou*.cpp
  systeme/outils*.cpp DEPS tavexo_commun tavexo_signal)
tavexo_module_motif(tavexo_fichiers MOTIFS systeme/fichiers*.cpp DEPS tavexo_commun)
# L'empreinte à part : l'écran s'en sert aussi (jeton de la page).
tavexo_module_motif(tavexo_empreinte MOTIFS systeme/sha256*.cpp DEPS ${TAVEXO_CRYPTO})
tavexo_module_motif(tavexo_connexion MOTIFS systeme/connexion*.cpp
  systeme/interfaces*.cpp systeme/avis_adresses*.cpp systeme/prise*.cpp systeme/veille*.cpp
  systeme/hasard*.cpp
  DEPS tavexo_protocole tavexo_signal)
tavexo_module_motif(tavexo_json MOTIFS json/*.cpp DEPS tavexo_commun nlohmann_json::nlohmann_json)
# L'inscription auprès de launchd, et le programme qui s'inscrit.
tavexo_module_motif(tavexo_service MOTIFS service/launchd*.cpp service/programme*.cpp
  DEPS tavexo_processus tavexo_fichiers)
# systemd à part : seul l'écran le lie (une petite machine Linux qui sert d'écran).
tavexo_module_motif(tavexo_systemd MOTIFS service/systemd*.cpp
  DEPS tavexo_processus tavexo_fichiers)
