# Les modules de l'agent, au-dessus des pièces communes aux deux programmes
# (cmake/modules.cmake). Chaque module prend ses fichiers par motif de nom, pour
# qu'ajouter un fichier à un module ne demande pas de toucher ce fichier-ci.

tavexo_module_motif(tavexo_config MOTIFS agent/config*.cpp
  DEPS tavexo_protocole tavexo_json tavexo_fichiers)
tavexo_module_motif(tavexo_commande MOTIFS agent/commande*.cpp DEPS tavexo_processus)
tavexo_module_motif(tavexo_sonde MOTIFS agent/sonde*.cpp
  DEPS tavexo_commande tavexo_config tavexo_signal)
tavexo_module_motif(tavexo_macos MOTIFS agent/macos*.cpp
  DEPS tavexo_processus tavexo_config tavexo_empreinte tavexo_fichiers)
# launchd seulement : l'agent ne lie aucun code de systemd.
tavexo_module_motif(tavexo_installer MOTIFS agent/installer*.cpp DEPS tavexo_service)
tavexo_module_motif(tavexo_agent MOTIFS agent/agent*.cpp
  DEPS tavexo_connexion tavexo_config tavexo_commande tavexo_sonde tavexo_macos)

add_executable(tavexo agent/main.cpp)
target_link_libraries(tavexo PRIVATE tavexo_agent tavexo_installer)
