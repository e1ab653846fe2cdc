# Le JavaScript de la page essayé par node seul (étiquette « page ») : sauté, raison
# dite, sans node ; jamais faute de chromium.
add_test(NAME ecran_page_js COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/page/lancer)
set_tests_properties(ecran_page_js PROPERTIES
  LABELS page
  SKIP_RETURN_CODE 77
  TIMEOUT 120
  ENVIRONMENT "TAVEXO_SOURCE=${PROJECT_SOURCE_DIR}")
