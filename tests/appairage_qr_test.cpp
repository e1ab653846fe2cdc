// Le code QR d'appairage tel que le terminal le montre : le dessin est relu module par
// module, rendu en PNG, et décodé par zbarimg (zbar-tools), qui doit y lire le lien.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "ecran/appairage/qr.h"
#include "systeme/processus.h"

namespace tavexo {
namespace {

// --- Un PNG en niveaux de gris, sans compression (blocs « stored » de deflate) : de
// quoi donner l'image à zbarimg sans bibliothèque de plus.
std::uint32_t crc32(const std::string& octets) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : octets) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return crc ^ 0xffffffffu;
}
void gros32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s += static_cast<char>((v >> (8 * i)) & 0xff);
}
void morceau(std::string& png, const char* type, const std::string& donnees) {
  gros32(png, static_cast<std::uint32_t>(donnees.size()));
  const std::string corps = std::string(type) + donnees;
  png += corps;
  gros32(png, crc32(corps));
}
// `pixels[y][x]` vrai : noir.
std::string png(const std::vector<std::vector<bool>>& pixels, int echelle) {
  const std::uint32_t l = static_cast<std::uint32_t>(pixels[0].size()) * echelle;
  const std::uint32_t h = static_cast<std::uint32_t>(pixels.size()) * echelle;
  std::string brut;
  for (std::uint32_t y = 0; y < h; ++y) {
    brut += '\0';  // filtre : aucun
    for (std::uint32_t x = 0; x < l; ++x) brut += pixels[y / echelle][x / echelle] ? '\0' : '\xff';
  }
  std::string z = "\x78\x01";
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : brut) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  for (std::size_t i = 0; i < brut.size(); i += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, brut.size() - i);
    z += static_cast<char>(i + n == brut.size() ? 1 : 0);
    z += static_cast<char>(n & 0xff);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xff);
    z += static_cast<char>((~n >> 8) & 0xff);
    z += brut.substr(i, n);
  }
  gros32(z, (b << 16) | a);
  std::string sortie = "\x89PNG\r\n\x1a\n";
  std::string entete;
  gros32(entete, l);
  gros32(entete, h);
  entete += std::string("\x08\x00\x00\x00\x00", 5);  // 8 bits, gris
  morceau(sortie, "IHDR", entete);
  morceau(sortie, "IDAT", z);
  morceau(sortie, "IEND", "");
  return sortie;
}

// Relit un dessin de dessinerQr : chaque caractère donne deux modules (haut, bas).
std::vector<std::vector<bool>> relire(const std::string& dessin, bool couleurs) {
  std::vector<std::vector<bool>> pixels;
  std::size_t i = 0;
  while (i < dessin.size()) {
    std::vector<bool> haut, bas;
    while (i < dessin.size() && dessin[i] != '\n') {
      if (dessin[i] == '\x1b') {  // séquence ANSI : jusqu'au « m »
        i = dessin.find('m', i) + 1;
        continue;
      }
      bool h = false, b = false;
      if (dessin[i] == ' ') {
        i += 1;
      } else {
        const std::string bloc = dessin.substr(i, 3);
        h = bloc == "\u2580" || bloc == "\u2588";
        b = bloc == "\u2584" || bloc == "\u2588";
        EXPECT_TRUE(h || b) << "caractère inattendu à " << i;
        i += 3;
      }
      // Avec couleurs le bloc est noir ; sans, il est clair.
      haut.push_back(couleurs ? h : !h);
      bas.push_back(couleurs ? b : !b);
    }
    ++i;
    pixels.push_back(haut);
    pixels.push_back(bas);
  }
  // Sans couleurs, la moitié basse de la dernière ligne (hauteur impaire) est du fond :
  // on la prend claire, comme la marge.
  for (auto&& p : pixels.back()) p = false;
  return pixels;
}

std::string zbar() {
  for (const char* c : {"/usr/bin/zbarimg", "/opt/homebrew/bin/zbarimg", "/usr/local/bin/zbarimg"}) {
    if (::access(c, X_OK) == 0) return c;
  }
  return "";
}

TEST(CodeQr, LeDessinDuTerminalSeDecodeEnLeLien) {
  const std::string outil = zbar();
  if (outil.empty()) GTEST_SKIP() << "zbarimg absent (paquet zbar-tools) : le code n'est pas relu";
  char modele[] = "/tmp/tvx-qr-XXXXXX";
  ASSERT_NE(::mkdtemp(modele), nullptr);
  const std::string dossier = modele;
  for (const std::string& lien :
       {std::string("http://mac-de-lea.local:8080/appairer#abcdefghijklmnopqrstuvwxyz"),
        std::string("http://[2001:db8::7]:65535/appairer#") + std::string(26, '7')}) {
    for (bool couleurs : {true, false}) {
      SCOPED_TRACE(lien + (couleurs ? " (couleurs)" : " (sans couleurs)"));
      const auto code = coderQr(lien);
      ASSERT_FALSE(code.erreur) << code.erreur.message();
      const std::string dessin = dessinerQr(code.valeur, couleurs);
      const auto pixels = relire(dessin, couleurs);
      ASSERT_EQ(pixels[0].size(), static_cast<std::size_t>(code.valeur.largeur + 2 * kMargeQr));
      const std::string chemin = dossier + "/code.png";
      std::FILE* f = std::fopen(chemin.c_str(), "wb");
      const std::string image = png(pixels, 4);
      std::fwrite(image.data(), 1, image.size(), f);
      std::fclose(f);
      const Capture lu =
          capturer(outil, {"--quiet", "--raw", chemin}, false, Bornes{std::chrono::seconds(30), 1 << 16});
      ASSERT_FALSE(lu.erreur) << lu.erreur.message() << " " << lu.sortie;
      EXPECT_EQ(lu.sortie, lien + "\n");
    }
  }
  std::filesystem::remove_all(dossier);
}

TEST(CodeQr, TexteImpossibleRefuse) {
  for (const std::string& texte : {std::string(), std::string("a\0b", 3), std::string(3000, 'x')}) {
    const auto code = coderQr(texte);
    EXPECT_TRUE(code.erreur) << texte.size();
    EXPECT_NE(code.erreur.message().find("code QR"), std::string::npos);
  }
}

}  // namespace
}  // namespace tavexo
