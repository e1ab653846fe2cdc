#include "commun/texte.h"

#include <utf8proc.h>

#include <cstring>

namespace tavexo {

std::size_t decoderUtf8(std::string_view s, std::size_t pos, char32_t& cp) {
  auto octet = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c0 = octet(pos);
  const std::size_t reste = s.size() - pos;
  if (c0 < 0x80) {
    cp = c0;
    return 1;
  }
  std::size_t longueur;
  char32_t valeur;
  char32_t minimum;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    longueur = 2, valeur = c0 & 0x1F, minimum = 0x80;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    longueur = 3, valeur = c0 & 0x0F, minimum = 0x800;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    longueur = 4, valeur = c0 & 0x07, minimum = 0x10000;
  } else {
    cp = kRemplacement;
    return 1;
  }
  if (reste < longueur) {
    cp = kRemplacement;
    return 1;
  }
  for (std::size_t i = 1; i < longueur; ++i) {
    const unsigned char c = octet(pos + i);
    if ((c & 0xC0) != 0x80) {
      cp = kRemplacement;
      return 1;
    }
    valeur = (valeur << 6) | (c & 0x3F);
  }
  if (valeur < minimum || valeur > 0x10FFFF || (valeur >= 0xD800 && valeur <= 0xDFFF)) {
    cp = kRemplacement;
    return 1;
  }
  cp = valeur;
  return longueur;
}

void encoderUtf8(char32_t cp, std::string& sortie) {
  if (cp < 0x80) {
    sortie.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    sortie.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    sortie.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    sortie.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    sortie.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    sortie.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    sortie.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    sortie.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    sortie.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    sortie.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t compterCaracteres(std::string_view s) {
  std::size_t n = 0;
  char32_t cp;
  for (std::size_t i = 0; i < s.size(); i += decoderUtf8(s, i, cp)) ++n;
  return n;
}

std::string_view premiersCaracteres(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  char32_t cp;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) i += decoderUtf8(s, i, cp);
  return s.substr(0, i);
}

std::string utf8Valide(std::string_view s) {
  std::string sortie;
  sortie.reserve(s.size());
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = decoderUtf8(s, i, cp);
    if (cp == kRemplacement && n == 1) {
      encoderUtf8(kRemplacement, sortie);
    } else {
      sortie.append(s.substr(i, n));
    }
    i += n;
  }
  return sortie;
}

bool estUtf8Valide(std::string_view s) {
  char32_t cp;
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {  // presque tout : une comparaison
      ++i;
      continue;
    }
    const std::size_t n = decoderUtf8(s, i, cp);
    if (n == 1) return false;  // un octet non ASCII seul n'est jamais valide
    i += n;
  }
  return true;
}

namespace {

// La valeur des 4 chiffres hexadécimaux à s[i], ou -1.
int hex4(std::string_view s, std::size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (std::size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return -1;
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

std::string_view preparerJson(std::string_view texte, std::string& copie) {
  if (!estUtf8Valide(texte)) {
    copie = utf8Valide(texte);
    texte = copie;
  }
  if (texte.find("\\u") == std::string_view::npos) return texte;
  bool dansTexte = false;
  for (std::size_t i = 0; i < texte.size(); ++i) {
    const char c = texte[i];
    if (c == '"') {
      dansTexte = !dansTexte;
      continue;
    }
    if (!dansTexte || c != '\\') continue;
    if (i + 1 >= texte.size()) break;
    if (texte[i + 1] != 'u') {
      ++i;  // \" \\ et les autres : le caractère suivant n'ouvre ni ne ferme rien
      continue;
    }
    const int u = hex4(texte, i + 2);
    if (u < 0xD800 || u > 0xDFFF) {
      if (u >= 0) i += 5;
      continue;
    }
    if (u <= 0xDBFF && i + 7 < texte.size() && texte[i + 6] == '\\' && texte[i + 7] == 'u') {
      const int bas = hex4(texte, i + 8);
      if (bas >= 0xDC00 && bas <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    if (texte.data() != copie.data()) {
      copie.assign(texte);
      texte = copie;
    }
    std::memcpy(copie.data() + i, "\\ufffd", 6);
    i += 5;
  }
  return texte;
}

namespace {

bool memeLettre(char32_t a, char32_t b) {
  if (a == b) return true;
  if (a == 0x130 || a == 0x131 || b == 0x130 || b == 0x131) return false;
  const auto ia = static_cast<utf8proc_int32_t>(a), ib = static_cast<utf8proc_int32_t>(b);
  return utf8proc_tolower(ia) == utf8proc_tolower(ib) ||
         utf8proc_toupper(ia) == utf8proc_toupper(ib);
}

}  // namespace

bool memeCle(std::string_view cle, std::string_view nom) {
  std::size_t i = 0, j = 0;
  while (i < cle.size() && j < nom.size()) {
    char32_t cp;
    const std::size_t n = decoderUtf8(cle, i, cp);
    if (!memeLettre(cp, static_cast<unsigned char>(nom[j]))) return false;
    i += n;
    ++j;
  }
  return i == cle.size() && j == nom.size();
}

bool estEspace(char32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x2028: case 0x2029:
      return true;
    default:
      break;
  }
  if (cp < 0x80) return false;
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_ZS;
}

std::string_view rognerEspaces(std::string_view s) {
  char32_t cp;
  std::size_t debut = 0;
  while (debut < s.size()) {
    const std::size_t n = decoderUtf8(s, debut, cp);
    if (n == 1 && cp == kRemplacement) break;
    if (!estEspace(cp)) break;
    debut += n;
  }
  // Pour la fin, on repère le dernier caractère qui n'est pas un espace en avançant :
  // reculer dans de l'UTF-8 éventuellement invalide serait ambigu.
  std::size_t fin = debut;
  for (std::size_t i = debut; i < s.size();) {
    const std::size_t n = decoderUtf8(s, i, cp);
    const bool invalide = n == 1 && cp == kRemplacement;
    i += n;
    if (invalide || !estEspace(cp)) fin = i;
  }
  return s.substr(debut, fin - debut);
}

std::string tronquer(std::string_view s, std::size_t max) {
  if (compterCaracteres(s) <= max) return std::string(s);
  std::string sortie = utf8Valide(premiersCaracteres(s, max - 1));
  sortie += "\u2026";
  return sortie;
}

std::string joindre(std::string_view a, std::string_view b) {
  std::string sortie(a);
  if (!b.empty()) {
    sortie += " : ";
    sortie += b;
  }
  return sortie;
}

}  // namespace tavexo
