# Les essais de la page de tavexo-ecran dans un vrai navigateur (étiquette
# « navigateur ») : sautés, raison dite, sans chromium, node ou pilote, ou quand
# tavexo-ecran est construit sans son côté web (libc++ sous Linux). Les captures
# d'écran restent dans captures/ du dossier de construction, pour qu'on les regarde.
# La raison d'un saut est aussi écrite dans navigateur-saute.txt, que scripts/test
# redit à la fin de sa course.
add_test(NAME ecran_navigateur COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/navigateur/lancer)
set_tests_properties(ecran_navigateur PROPERTIES
  LABELS navigateur
  SKIP_RETURN_CODE 77
  COST 50
  TIMEOUT 300
  ENVIRONMENT "TAVEXO_BINAIRE=$<TARGET_FILE:tavexo>;TAVEXO_ECRAN=$<TARGET_FILE:tavexo-ecran>;TAVEXO_SOURCE=${PROJECT_SOURCE_DIR};TAVEXO_CAPTURE=${CMAKE_CURRENT_BINARY_DIR}/ecran-web.png;TAVEXO_CAPTURES=${CMAKE_CURRENT_BINARY_DIR}/captures;TAVEXO_RAISON_SAUT=${CMAKE_CURRENT_BINARY_DIR}/navigateur-saute.txt")
