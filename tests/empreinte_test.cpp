// HMAC-SHA-256 et comparaison en temps constant, contre les valeurs publiées.
#include <gtest/gtest.h>

#include <cctype>

#include <string>
#include <string_view>

#include "systeme/sha256.h"

namespace tavexo {
namespace {

std::string octets(std::size_t n, unsigned char o) { return std::string(n, static_cast<char>(o)); }

std::string suite(unsigned char premier, unsigned char dernier) {
  std::string s;
  for (unsigned o = premier; o <= dernier; ++o) s += static_cast<char>(o);
  return s;
}

struct CasHmac {
  const char* nom;
  std::string cle;
  std::string message;
  std::string attendu;  // hexadécimal ; plus court que 64 : seul le début est publié
};

// Les cas 1 à 7 de RFC 4231 : clé courte, clé plus courte que le message, octets
// quelconques, clé plus longue qu'un bloc (64 octets), qu'il faut hacher d'abord.
TEST(Hmac, CasPublies) {
  const CasHmac cas[] = {
      {"1", octets(20, 0x0b), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"2", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"3", octets(20, 0xaa), octets(50, 0xdd),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"4", suite(0x01, 0x19), octets(50, 0xcd),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {"5 (tronqué à 128 bits)", octets(20, 0x0c), "Test With Truncation",
       "a3b6167473100ee06e0c796c2955552b"},
      {"6", octets(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"7", octets(131, 0xaa),
       "This is a test using a larger than block-size key and a larger than block-size "
       "data. The key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(hex(hmacSha256(c.cle, c.message)).substr(0, c.attendu.size()), c.attendu)
        << "cas " << c.nom;
  }
}

// Une clé vide est permise (OpenSSL 3.0 la refuse par certaines de ses interfaces), et
// une vue vide peut n'avoir aucune adresse.
TEST(Hmac, CleEtMessageVides) {
  const std::string attendu = "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad";
  EXPECT_EQ(hex(hmacSha256("", "")), attendu);
  EXPECT_EQ(hex(hmacSha256(std::string_view{}, std::string_view{})), attendu);
}

// Des octets nuls comptent : une longueur prise par strlen tronquerait clé et message.
TEST(Hmac, OctetsNulsComptes) {
  const std::string cle("k\0a", 3), message("m\0a", 3);
  EXPECT_NE(hmacSha256(cle, message), hmacSha256("k", message));
  EXPECT_NE(hmacSha256(cle, message), hmacSha256(cle, "m"));
}

TEST(ComparaisonTempsConstant, EgalSeulementAuxMemesOctets) {
  struct Cas {
    std::string a, b;
    bool egaux;
  };
  const Cas cas[] = {
      {"jeton-bon", "jeton-bon", true},
      {"", "", true},
      {"", "x", false},
      {"jeton-bon", "jeton-bom", false},   // dernier octet
      {"jeton-bon", "jeton-bo", false},    // préfixe
      {"jeton-bon", "jeton-bonn", false},  // plus long
      {std::string("a\0b", 3), std::string("a\0c", 3), false},
      {std::string("a\0b", 3), "a", false},
      {"\xc3\xa0 moi \xe2\x82\xac", "\xc3\xa0 moi \xe2\x82\xac", true},
      {"\xc3\xa0", "\xe0", false},  // UTF-8 contre Latin-1
  };
  for (const auto& c : cas) {
    EXPECT_EQ(egauxTempsConstant(c.a, c.b), c.egaux) << "« " << c.a << " » / « " << c.b << " »";
    EXPECT_EQ(egauxTempsConstant(c.b, c.a), c.egaux) << "dans l'autre sens";
  }
}

// L'hexadécimal relu (une clé d'appareil, au fichier ou sur le fil) : exactement 64
// chiffres minuscules, rien d'autre.
TEST(Hexadecimal, RelitCeQuiAEteEcritEtRienDAutre) {
  const auto e = sha256("abc");
  std::array<unsigned char, 32> relu{};
  ASSERT_TRUE(lireHex(hex(e), relu));
  EXPECT_EQ(relu, e);
  std::string majuscules = hex(e);
  for (char& c : majuscules) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& faux : {std::string(), hex(e).substr(1), hex(e) + "0", majuscules,
                                  std::string(64, 'g'), std::string(63, '0') + " "}) {
    EXPECT_FALSE(lireHex(faux, relu)) << faux;
  }
}

}  // namespace
}  // namespace tavexo
