#include "protocole/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace tavexo::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Les deux caractères de chaque valeur de 12 bits : deux consultations par groupe de
// trois octets au lieu de quatre, ce qui compte pour les listes de touches de 5 Mo.
constexpr std::array<char, 2 * 4096> tablePaires() {
  std::array<char, 2 * 4096> t{};
  for (int v = 0; v < 4096; ++v) {
    t[2 * v] = kAlphabet[v >> 6];
    t[2 * v + 1] = kAlphabet[v & 63];
  }
  return t;
}
constexpr std::array<char, 2 * 4096> kPaires = tablePaires();

constexpr std::uint8_t kInvalide = 0xFF;

constexpr std::array<std::uint8_t, 256> tableValeurs() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalide;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}
constexpr std::array<std::uint8_t, 256> kValeurs = tableValeurs();

}  // namespace

char* encoder(std::string_view octets, char* sortie) {
  const auto* p = reinterpret_cast<const unsigned char*>(octets.data());
  std::size_t n = octets.size();
  while (n >= 3) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
    std::memcpy(sortie, &kPaires[2 * (v >> 12)], 2);
    std::memcpy(sortie + 2, &kPaires[2 * (v & 0xFFF)], 2);
    p += 3;
    n -= 3;
    sortie += 4;
  }
  if (n > 0) {
    const std::uint32_t v = (std::uint32_t{p[0]} << 16) | (n == 2 ? std::uint32_t{p[1]} << 8 : 0);
    sortie[0] = kAlphabet[v >> 18];
    sortie[1] = kAlphabet[(v >> 12) & 63];
    sortie[2] = n == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    sortie[3] = '=';
    sortie += 4;
  }
  return sortie;
}

bool decoder(std::string_view texte, std::string& sortie) {
  sortie.clear();
  // Les sauts de ligne sont rares (base64 coupé en lignes) : on ne copie que s'il y en a.
  std::string sansFins;
  if (texte.find_first_of("\r\n") != std::string_view::npos) {
    sansFins.reserve(texte.size());
    for (char c : texte) {
      if (c != '\r' && c != '\n') sansFins.push_back(c);
    }
    texte = sansFins;
  }
  if (texte.size() % 4 != 0) return false;
  sortie.resize(texte.size() / 4 * 3);
  auto* o = reinterpret_cast<unsigned char*>(sortie.data());
  const auto* p = reinterpret_cast<const unsigned char*>(texte.data());
  for (std::size_t reste = texte.size(); reste > 0; reste -= 4, p += 4) {
    const std::uint8_t a = kValeurs[p[0]], b = kValeurs[p[1]];
    std::uint8_t c = kValeurs[p[2]], d = kValeurs[p[3]];
    std::size_t utiles = 3;
    // Le remplissage n'est permis que dans le dernier groupe : « xx== » ou « xxx= ».
    if (reste == 4 && p[3] == '=') {
      if (p[2] == '=') {
        utiles = 1;
        c = 0;
      } else {
        utiles = 2;
      }
      d = 0;
    }
    if (a == kInvalide || b == kInvalide || c == kInvalide || d == kInvalide) {
      sortie.clear();
      return false;
    }
    const std::uint32_t v =
        (std::uint32_t{a} << 18) | (std::uint32_t{b} << 12) | (std::uint32_t{c} << 6) | d;
    o[0] = static_cast<unsigned char>(v >> 16);
    if (utiles > 1) o[1] = static_cast<unsigned char>(v >> 8);
    if (utiles > 2) o[2] = static_cast<unsigned char>(v);
    o += utiles;
  }
  sortie.resize(static_cast<std::size_t>(o - reinterpret_cast<unsigned char*>(sortie.data())));
  return true;
}

}  // namespace tavexo::base64
