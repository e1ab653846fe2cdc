# Écrit SORTIE, un source C++ qui contient les fichiers de DOSSIER (la page web) en
# tableaux d'octets, avec la fonction ressourceWeb de ecran/page/ressources.h.
# AJOUTS (facultatif) : d'autres fichiers, chemins séparés par « | », servis chacun à
# « /<son nom> » (ceux de tiers/, qu'on ne copie pas dans la page).
# Usage : cmake -DDOSSIER=... [-DAJOUTS=...] -DSORTIE=... -P incorporer.cmake
file(GLOB fichiers ${DOSSIER}/*)
if(DEFINED AJOUTS AND NOT AJOUTS STREQUAL "")
  string(REPLACE "|" ";" ajouts "${AJOUTS}")
  list(APPEND fichiers ${ajouts})
endif()
list(SORT fichiers)
set(tableaux "")
set(table "")
set(noms "")
set(n 0)
foreach(chemin IN LISTS fichiers)
  get_filename_component(nom ${chemin} NAME)
  # Deux fichiers du même nom se disputeraient la même adresse.
  list(FIND noms ${nom} deja)
  if(NOT deja EQUAL -1)
    message(FATAL_ERROR "incorporer.cmake : deux fichiers servis à /${nom}")
  endif()
  list(APPEND noms ${nom})
  file(READ ${chemin} hex HEX)
  string(LENGTH "${hex}" longueur)
  math(EXPR taille "${longueur} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," octets "${hex}")
  get_filename_component(ext ${nom} LAST_EXT)
  if(ext STREQUAL ".html")
    set(type "text/html; charset=utf-8")
  elseif(ext STREQUAL ".css")
    set(type "text/css; charset=utf-8")
  elseif(ext STREQUAL ".js")
    set(type "text/javascript; charset=utf-8")
  elseif(ext STREQUAL ".svg")
    set(type "image/svg+xml")
  elseif(ext STREQUAL ".webmanifest")
    set(type "application/manifest+json")
  elseif(ext STREQUAL ".png")
    set(type "image/png")
  else()
    set(type "application/octet-stream")
  endif()
  string(APPEND tableaux "const unsigned char r${n}[] = {${octets}0};\n")
  string(APPEND table "    {\"/${nom}\", \"${type}\", std::string_view(reinterpret_cast<const char*>(r${n}), ${taille})},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${SORTIE}.tmp "// Produit par ecran/incorporer.cmake : ne pas modifier.
#include \"ecran/page/ressources.h\"

namespace tavexo {
namespace {
${tableaux}
const RessourceWeb kRessources[] = {
${table}};
}  // namespace

const RessourceWeb* ressourceWeb(std::string_view chemin) {
  for (const RessourceWeb& r : kRessources) {
    if (r.chemin == chemin) return &r;
  }
  return nullptr;
}

}  // namespace tavexo
")
# Ne touche pas au source quand rien n'a changé : pas de recompilation inutile.
file(COPY_FILE ${SORTIE}.tmp ${SORTIE} ONLY_IF_DIFFERENT)
file(REMOVE ${SORTIE}.tmp)
