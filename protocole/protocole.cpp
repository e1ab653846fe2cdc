// Ce que le module partage avec tous : la signature PNG et les erreurs distinguées.
#include <cstring>
#include <string>

#include "protocole/protocole.h"

namespace tavexo {
namespace {

constexpr char kEntetePNG[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1a', '\n'};

}  // namespace

bool EstPNG(std::string_view b) {
  return b.size() >= sizeof kEntetePNG && std::memcmp(b.data(), kEntetePNG, sizeof kEntetePNG) == 0;
}

// Les deux erreurs sont créées une seule fois : les appelants les reconnaissent par
// identité (Erreur::est), pas par leur texte.
const Erreur& ErrFinDeFlux() {
  static const Erreur e("fin du flux");
  return e;
}

const Erreur& ErrMessageIllisible() {
  static const Erreur e("message illisible");
  return e;
}

const Erreur& ErrReponseHTTP() {
  // Une réponse HTTP est aussi une ligne illisible : qui ne distingue pas le cas la
  // saute comme les autres.
  static const Erreur e = Erreur::envelopper("réponse HTTP", ErrMessageIllisible());
  return e;
}

const Erreur& ErrLigneTropLongue() {
  static const Erreur e("ligne de plus de " + std::to_string(LigneMax) + " octets");
  return e;
}

}  // namespace tavexo
