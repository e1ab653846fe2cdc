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

# Ce qu'un tiers du même Wi-Fi fait de la capture du lien : trois machines dans des
# espaces de noms réseau (root, Linux), sautées, raison dite, sinon. À la main, depuis
# la source :
#   TAVEXO_BINAIRE=$PWD/build/dev/tavexo TAVEXO_ECRAN=$PWD/build/dev/tavexo-ecran TAVEXO_SOURCE=$PWD \
#     tests/navigateur/lancer-capture
add_test(NAME ecran_navigateur_capture COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/navigateur/lancer-capture)
set_tests_properties(ecran_navigateur_capture PROPERTIES
  LABELS navigateur
  SKIP_RETURN_CODE 77
  COST 20
  TIMEOUT 150
  ENVIRONMENT "TAVEXO_BINAIRE=$<TARGET_FILE:tavexo>;TAVEXO_ECRAN=$<TARGET_FILE:tavexo-ecran>;TAVEXO_SOURCE=${PROJECT_SOURCE_DIR};TAVEXO_CAPTURES=${CMAKE_CURRENT_BINARY_DIR}/captures")

# Ce que cet essai tire d'une capture (connexions remises en ordre, réponses lues,
# requêtes forgées), sur des trames écrites par l'essai : ni root ni navigateur.
find_package(Python3 COMPONENTS Interpreter QUIET)
if(Python3_Interpreter_FOUND AND NOT CMAKE_CROSSCOMPILING)
  add_test(NAME ecran_navigateur_capture_outils
           COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/navigateur/capture_lien_test.py)
  set_tests_properties(ecran_navigateur_capture_outils PROPERTIES LABELS scripts)
endif()
