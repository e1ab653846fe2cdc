#include "commun/format.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstdio>

#include "commun/texte.h"

namespace tavexo {
namespace {

bool estImprimable(char32_t cp) {
  if (cp == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE: case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

void hex(std::string& sortie, const char* prefixe, std::uint32_t valeur, int chiffres) {
  char tampon[16];
  std::snprintf(tampon, sizeof tampon, "%s%0*x", prefixe, chiffres, valeur);
  sortie += tampon;
}

}  // namespace

std::string quoter(std::string_view s) {
  std::string sortie;
  sortie.reserve(s.size() + 2);
  sortie.push_back('"');
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decoderUtf8(s, i, cp);
    if (n == 1 && cp == kRemplacement) {
      hex(sortie, "\\x", static_cast<unsigned char>(s[i]), 2);
    } else if (cp == '"' || cp == '\\') {
      sortie.push_back('\\');
      sortie.push_back(static_cast<char>(cp));
    } else if (estImprimable(cp)) {
      sortie.append(s.substr(i, n));
    } else {
      switch (cp) {
        case '\a': sortie += "\\a"; break;
        case '\b': sortie += "\\b"; break;
        case '\f': sortie += "\\f"; break;
        case '\n': sortie += "\\n"; break;
        case '\r': sortie += "\\r"; break;
        case '\t': sortie += "\\t"; break;
        case '\v': sortie += "\\v"; break;
        default:
          if (cp < ' ' || cp == 0x7F) {
            hex(sortie, "\\x", cp, 2);
          } else if (cp < 0x10000) {
            hex(sortie, "\\u", cp, 4);
          } else {
            hex(sortie, "\\U", cp, 8);
          }
      }
    }
    i += n;
  }
  sortie.push_back('"');
  return sortie;
}

std::string guillemets(std::string_view s) { return "« " + std::string(s) + " »"; }

std::string quoter(std::string_view s, std::size_t max) {
  return quoter(premiersCaracteres(s, max));
}

namespace {

// Écrit `v` / 10^precision avec ses décimales utiles (sans zéros à droite).
std::string fraction(std::uint64_t v, int precision) {
  std::uint64_t diviseur = 1;
  for (int i = 0; i < precision; ++i) diviseur *= 10;
  std::string texte = std::to_string(v / diviseur);
  std::uint64_t reste = v % diviseur;
  if (reste != 0) {
    std::string decimales(static_cast<std::size_t>(precision), '0');
    for (int i = precision - 1; i >= 0; --i) {
      decimales[static_cast<std::size_t>(i)] = static_cast<char>('0' + reste % 10);
      reste /= 10;
    }
    while (!decimales.empty() && decimales.back() == '0') decimales.pop_back();
    texte += "." + decimales;
  }
  return texte;
}

}  // namespace

std::string duree(std::chrono::nanoseconds d) {
  const std::int64_t brut = d.count();
  if (brut == 0) return "0s";
  const bool negatif = brut < 0;
  // Valeur absolue sans débordement pour INT64_MIN.
  const std::uint64_t u = negatif ? std::uint64_t(0) - static_cast<std::uint64_t>(brut)
                                  : static_cast<std::uint64_t>(brut);
  std::string texte;
  if (u < 1000) {
    texte = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    texte = fraction(u, 3) + "\u00b5s";
  } else if (u < 1000000000) {
    texte = fraction(u, 6) + "ms";
  } else {
    const std::uint64_t secondesNs = u % 60000000000ULL;
    const std::uint64_t minutesTotal = u / 60000000000ULL;
    texte = fraction(secondesNs, 9) + "s";
    if (minutesTotal > 0) {
      texte = std::to_string(minutesTotal % 60) + "m" + texte;
      if (minutesTotal >= 60) texte = std::to_string(minutesTotal / 60) + "h" + texte;
    }
  }
  return negatif ? "-" + texte : texte;
}

std::string dureeArrondie(std::chrono::nanoseconds d) {
  const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (secondes >= 60 && secondes % 60 == 0) return std::to_string(secondes / 60) + " min";
  if (secondes >= 1) return std::to_string(secondes) + " s";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

}  // namespace tavexo
