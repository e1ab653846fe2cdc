// Les règles d'une liste de touches et d'un nom de machine, avec leurs messages exacts.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocole/protocole.h"
#include "tests/protocole_outils.h"

namespace tavexo {
namespace {

using essai::fauxPng;

// A key that passes verifierTouche as it stands, so a test can break one rule and know that the
// message comes from that change. Delai, Icone and Confirmer keep their defaults; the "commande
// délai 0" case relies on Delai starting at 0.
Touche valide(std::string id = "notes") {
  Touche t;
  t.ID = std::move(id);
  t.Libelle = "Notes";
  t.Genre = "application";
  return t;
}

// With a single UTF-8 character in `s`, `n` is a number of characters, not of bytes: repeter("é",
// 40) holds 40 characters in 80 bytes. The cases use that gap to tell a limit in characters from a
// limit in bytes.
std::string repeter(std::string_view s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

TEST(VerifierTouche, ChaqueRegleEtSonMessage) {
  struct Cas {
    const char* nom;
    // Edits in place a key that starts out valid; the ordering cases break several fields at once
    // to see which rule speaks first.
    std::function<void(Touche&)> changer;
    std::string attendu;  // vide : la touche passe
  };
  // Common end of the id messages. What precedes it is the id in quotes, with a line feed shown as
  // \n and the text cut at 40 characters: 50 "é" are cited as 40.
  const std::string regleId = " : minuscules, chiffres et tirets, 1 à 32";
  // Limits are tried on both sides. The label is counted in characters, an invalid byte counting
  // as one: 40 bytes \xff pass, 41 do not. The emoji is counted in bytes: four rockets of 4 bytes
  // make 16 and pass, five make 20 and fail. The delay matters for the genre "commande" but not
  // for "application", where -99999 passes. An empty PNG passes as no icon at all, while 7 bytes
  // of signature are refused.
  const std::vector<Cas> cas = {
      {"valide", [](Touche&) {}, ""},
      {"id d'une lettre", [](Touche& t) { t.ID = "a"; }, ""},
      {"id de chiffres et tirets", [](Touche& t) { t.ID = "0-9-"; }, ""},
      {"id de 32", [](Touche& t) { t.ID = std::string(32, 'z'); }, ""},
      {"id vide", [](Touche& t) { t.ID = ""; }, "id \"\"" + regleId},
      {"id majuscule", [](Touche& t) { t.ID = "Notes"; }, "id \"Notes\"" + regleId},
      {"id souligné", [](Touche& t) { t.ID = "a_b"; }, "id \"a_b\"" + regleId},
      {"id point", [](Touche& t) { t.ID = "a.b"; }, "id \"a.b\"" + regleId},
      {"id accentué", [](Touche& t) { t.ID = "é"; }, "id \"é\"" + regleId},
      {"id fin de ligne", [](Touche& t) { t.ID = "a\n"; }, "id \"a\\n\"" + regleId},
      {"id de 33", [](Touche& t) { t.ID = std::string(33, 'z'); },
       "id \"" + std::string(33, 'z') + "\"" + regleId},
      {"id long cité sur 40 caractères", [](Touche& t) { t.ID = repeter("é", 50); },
       "id \"" + repeter("é", 40) + "\"" + regleId},
      {"libellé vide", [](Touche& t) { t.Libelle = ""; }, "libellé vide"},
      {"libellé d'espaces", [](Touche& t) { t.Libelle = "   "; }, ""},
      {"libellé de 40 caractères de 2 octets", [](Touche& t) { t.Libelle = repeter("é", 40); }, ""},
      {"libellé de 41 caractères", [](Touche& t) { t.Libelle = repeter("é", 41); },
       "libellé de plus de 40 caractères"},
      {"libellé de 41 octets invalides", [](Touche& t) { t.Libelle = std::string(41, '\xff'); },
       "libellé de plus de 40 caractères"},
      {"libellé de 40 octets invalides", [](Touche& t) { t.Libelle = std::string(40, '\xff'); },
       ""},
      {"genre en capitale", [](Touche& t) { t.Genre = "Application"; },
       "genre \"Application\" inconnu"},
      {"genre vide", [](Touche& t) { t.Genre = ""; }, "genre \"\" inconnu"},
      {"genre long cité sur 40", [](Touche& t) { t.Genre = std::string(45, 'g'); },
       "genre \"" + std::string(40, 'g') + "\" inconnu"},
      {"commande délai 0", [](Touche& t) { t.Genre = "commande"; }, "délai de 0 s, de 1 à 3600"},
      {"commande délai 3601", [](Touche& t) { t.Genre = "commande", t.Delai = 3601; },
       "délai de 3601 s, de 1 à 3600"},
      {"commande délai négatif", [](Touche& t) { t.Genre = "commande", t.Delai = -5; },
       "délai de -5 s, de 1 à 3600"},
      {"commande délai 1", [](Touche& t) { t.Genre = "commande", t.Delai = 1; }, ""},
      {"commande délai 3600", [](Touche& t) { t.Genre = "commande", t.Delai = 3600; }, ""},
      {"application délai quelconque", [](Touche& t) { t.Delai = -99999; }, ""},
      {"emoji de 16 octets", [](Touche& t) { t.Icone.Emoji = repeter("🚀", 4); }, ""},
      {"emoji de 17 octets ASCII", [](Touche& t) { t.Icone.Emoji = std::string(17, 'x'); },
       "emoji de plus de 16 octets"},
      {"emoji de 5 caractères, 20 octets", [](Touche& t) { t.Icone.Emoji = repeter("🚀", 5); },
       "emoji de plus de 16 octets"},
      {"PNG de 65536 octets", [](Touche& t) { t.Icone.PNG = fauxPng(65536); }, ""},
      {"PNG de 65537 octets", [](Touche& t) { t.Icone.PNG = fauxPng(65537); },
       "icône de plus de 64 Kio"},
      {"PNG de 8 octets", [](Touche& t) { t.Icone.PNG = fauxPng(8); }, ""},
      {"PNG de 7 octets", [](Touche& t) { t.Icone.PNG = fauxPng(7); },
       "icône qui n'est pas un PNG"},
      {"pas un PNG", [](Touche& t) { t.Icone.PNG = std::make_shared<const std::string>(100, 'G'); },
       "icône qui n'est pas un PNG"},
      {"PNG vide", [](Touche& t) { t.Icone.PNG = std::make_shared<const std::string>(); }, ""},
      {"confirmation non testée", [](Touche& t) { t.Confirmer = true; }, ""},
      {"première règle d'abord", [](Touche& t) { t.ID = "X", t.Libelle = "", t.Genre = "?"; },
       "id \"X\"" + regleId},
      {"ordre : genre avant emoji et PNG",
       [](Touche& t) {
         // Three faults at once: unknown genre, 20-byte emoji, 3-byte image. The genre message
         // must win.
         t.Genre = "?", t.Icone.Emoji = std::string(20, 'x'), t.Icone.PNG = fauxPng(3);
       },
       "genre \"?\" inconnu"},
      {"ordre : emoji avant PNG",
       [](Touche& t) { t.Icone.Emoji = std::string(20, 'x'), t.Icone.PNG = fauxPng(70000); },
       "emoji de plus de 16 octets"},
  };
  for (const auto& c : cas) {
    // A new key for each case, so that one case's changes do not leak into the next.
    Touche t = valide();
    c.changer(t);
    // An absent error gives an empty message, which is why "" in the table means accepted.
    EXPECT_EQ(verifierTouche(t).message(), c.attendu) << c.nom;
  }
}

TEST(VerifierTouches, NombreDoublonsEtPremiereFaute) {
  std::vector<Touche> soixante;
  // Distinct ids t0 to t59: the list sits exactly on the limit of 60 and must not trip the
  // duplicate rule.
  for (int i = 0; i < 60; ++i) soixante.push_back(valide("t" + std::to_string(i)));
  EXPECT_FALSE(VerifierTouches(soixante));
  EXPECT_FALSE(VerifierTouches({}));

  // 61 touches : refusé avant d'examiner les touches, toutes invalides ici.
  std::vector<Touche> trop(61, valide("X"));
  EXPECT_EQ(VerifierTouches(trop).message(), "61 touches, 60 au plus");

  struct Cas {
    const char* nom;
    std::vector<Touche> touches;
    std::string attendu;
  };
  // Same id as the first key of the lists below, so at position 2 it is both a duplicate and
  // without a label. The expected message shows that a key's own rules come before the duplicate
  // check.
  Touche sansLibelle = valide("a");
  sansLibelle.Libelle = "";
  // Placed ahead of sansLibelle, it shows that checking stops at the first faulty key, positions
  // being counted from 1.
  Touche majuscule = valide("B");
  const std::vector<Cas> cas = {
      {"doublon", {valide("a"), valide("a")}, "touche 2 : id \"a\" en double"},
      {"doublon après d'autres",
       {valide("a"), valide("b"), valide("c"), valide("b")},
       "touche 4 : id \"b\" en double"},
      {"doublon fautif : sa propre règle", {valide("a"), sansLibelle}, "touche 2 : libellé vide"},
      {"la première faute seule",
       {valide("a"), majuscule, sansLibelle},
       "touche 2 : id \"B\" : minuscules, chiffres et tirets, 1 à 32"},
      {"les ids sont comparés octet par octet", {valide("a"), valide("a-"), valide("-a")}, ""},
  };
  for (const auto& c : cas) EXPECT_EQ(VerifierTouches(c.touches).message(), c.attendu) << c.nom;
}

// The order is blank name, then forbidden character, then length. Forty-one "m" followed by "="
// break the last two rules, and the forbidden character is reported.
TEST(VerifierNom, ReglesDansLOrdre) {
  struct Cas {
    std::string nom;
    std::string attendu;
  };
  const std::string interdit = " : ni « = » ni « ; »";
  // Spaces at the ends are ignored when looking for a blank name but count towards the length: 1 +
  // 38 + 1 = 40 passes, 1 + 39 + 1 = 41 does not. Unlike an id, a cited name is not cut at 40
  // characters.
  const std::vector<Cas> cas = {
      {"mac", ""},
      {"", "nom de machine vide"},
      {"   ", "nom de machine vide"},
      {"\t\u00a0\u3000\u2028", "nom de machine vide"},  // espaces au sens Unicode
      {" Mac de Léa ", ""},
      {"a=b", "nom de machine \"a=b\"" + interdit},
      {" a;b ", "nom de machine \" a;b \"" + interdit},  // cité sans être rogné
      {" = ", "nom de machine \" = \"" + interdit},
      {std::string(41, 'm'), "nom de machine de plus de 40 caractères"},
      {" " + std::string(38, 'm') + " ", ""},
      {" " + std::string(39, 'm') + " ", "nom de machine de plus de 40 caractères"},
      {repeter("é", 40), ""},
      {std::string(41, 'm') + "=", "nom de machine \"" + std::string(41, 'm') + "=\"" + interdit},
  };
  for (const auto& c : cas)
    EXPECT_EQ(VerifierNom(c.nom).message(), c.attendu) << "« " << c.nom << " »";
}

TEST(EstPNG, SignatureDeHuitOctets) {
  // The explicit length leaves out the literal's final zero and lets the 7-byte case below stop
  // one byte short of the signature.
  EXPECT_TRUE(EstPNG(std::string_view("\x89PNG\r\n\x1a\n", 8)));
  EXPECT_TRUE(EstPNG(fauxPng(100)));
  EXPECT_FALSE(EstPNG(std::string_view("\x89PNG\r\n\x1a", 7)));
  EXPECT_FALSE(EstPNG(std::string_view("\x89PNG\n\r\x1a\n", 8)));
  // A null pointer is a valid argument and simply answers no.
  EXPECT_FALSE(EstPNG(Png{}));
}

}  // namespace
}  // namespace tavexo
