// Le décodage d'une ligne en message : ce que l'écran peut envoyer et ce qui rend une
// ligne illisible. Un message décodé est comparé par sa forme réécrite, qui montre
// chaque champ présent (l'écriture a ses propres tests).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commun/format.h"
#include "protocole/protocole.h"

namespace tavexo {
namespace {

// Feeds single lines to Lecteur::decoder, with no stream involved, and checks the message or the
// error that comes back. Most cases sit in tables handed to verifierLisibles or
// verifierIllisibles, and both compare messages through reecrit, which encodes the message again
// and drops the final newline. That comparison sees what the writer emits: a zero number, an empty
// text or an empty list of touches leaves no trace, so absent and zero look alike. The test on
// valeur and actif therefore reads the members of the message directly. No state passes from one
// test to another.
std::string reecrit(const Message& m) {
  std::string l = EncoderLigne(m);
  l.pop_back();
  return l;
}

// The expected text follows the writer's key order and spelling, not those of the input:
// {"Type":"a","Id":"x"} is expected back as {"type":"a","id":"x"}. The input carries no line feed,
// since decoder receives the content of a line already cut out.
struct Lisible {
  std::string ligne;
  std::string attendu;  // le message décodé, réécrit
};

// The checks are EXPECT, so a failing row does not hide the following ones. An unexpected error
// usually fails twice, once on the error and once on the rewritten message, which is then empty.
void verifierLisibles(const std::vector<Lisible>& cas) {
  for (const auto& c : cas) {
    const auto r = Lecteur::decoder(c.ligne);
    EXPECT_FALSE(r.erreur) << quoter(c.ligne, 200) << " : " << r.erreur.message();
    EXPECT_EQ(reecrit(r.valeur), c.attendu) << quoter(c.ligne, 200);
  }
}

// The cause is compared as a prefix, so a row may stop early, as "un entier" does, and leave the
// rest of the wording unchecked.
struct Illisible {
  std::string ligne;
  std::string cause;  // ce qui suit « message illisible : », ou son début
};

// ASSERT_TRUE returns from this helper at the first line wrongly accepted, so the remaining rows
// of that table are skipped. The calling test carries on with its next table.
void verifierIllisibles(const std::vector<Illisible>& cas) {
  for (const auto& c : cas) {
    const auto r = Lecteur::decoder(c.ligne);
    ASSERT_TRUE(r.erreur) << quoter(c.ligne, 200) << " a été lu " << reecrit(r.valeur);
    // The 20 is the length in bytes of "message illisible : ". With the cause "ligne vide", 10
    // bytes long, the first 30 bytes of the message are compared. size() counts bytes, so accents
    // and « » in a cause count for more than one, on both sides alike. A change to the prefix must
    // change this number too.
    EXPECT_EQ(r.erreur.message().substr(0, 20 + c.cause.size()), "message illisible : " + c.cause)
        << quoter(c.ligne, 200);
    // En cas d'échec le message est vide, même si des champs avaient été lus avant.
    EXPECT_EQ(reecrit(r.valeur), R"({"type":""})") << quoter(c.ligne, 200);
  }
}

TEST(Decoder, ValeurUniqueNullEtBlancs) {
  // A bare null is accepted and gives the same empty message as {}. Spaces, tabs and a carriage
  // return around the value or between tokens are skipped.
  verifierLisibles({
      {"null", R"({"type":""})"},
      {" \t null \r", R"({"type":""})"},
      {"{}", R"({"type":""})"},
      {R"(  {"type" : "appui" , "numero" : 3 , "touche" : "k"}	 )",
       R"({"type":"appui","numero":3,"touche":"k"})"},
  });
  // Positions count bytes from 1 and tell where reading stopped, not where the faulty token began:
  // in {"type" "a"} the second text covers bytes 9 to 11 and the error says 11. The rows holding a
  // null byte give their length explicitly (6 and 13), because a std::string built from the bare
  // literal would stop at that byte and the case would test something else.
  verifierIllisibles({
      {"", "ligne vide"},
      {" \t\r ", "ligne vide"},
      {"{", "JSON invalide à l'octet 1 : la fin de la ligne au lieu d'une clé entre guillemets"},
      {"{} {}", "JSON invalide à l'octet 4 : « { » au lieu de la fin de la ligne"},
      {"null x", "JSON invalide à l'octet 6 : mot inconnu \"x\""},
      {R"({"type" "a"})", "JSON invalide à l'octet 11 : un texte au lieu de « : »"},
      {R"({"type":"a",})", "JSON invalide à l'octet 13 : « } » au lieu d'une clé entre guillemets"},
      {R"({"type":"a)", "JSON invalide à l'octet 10 : texte sans guillemet fermant \"\\\"a\""},
      {R"({"type":tru})", "JSON invalide à l'octet 12 : mot inconnu \"tru\""},
      {"{\"type\":\"a\tb\"}", "JSON invalide à l'octet 11 : caractère de contrôle non échappé"},
      {R"({"type":"\x"})", "JSON invalide à l'octet 11 : échappement inconnu"},
      {R"({"type":"\u12"})", "JSON invalide à l'octet 14 : « \\u » sans quatre chiffres"},
      {R"({"numero":01})", "JSON invalide à l'octet 12 : un nombre au lieu de « , » ou « } »"},
      {R"({"numero":-})", "JSON invalide à l'octet 12 : nombre mal formé"},
      {R"({"autre":1e999})", "JSON invalide à l'octet 14 : nombre hors limites \"1e999\""},
      {"[]", "un objet JSON était attendu, un tableau est venu"},
      {R"("appui")", "un objet JSON était attendu, un texte est venu"},
      {"1", "un objet JSON était attendu, un nombre est venu"},
      {"true", "un objet JSON était attendu, un booléen est venu"},
      {"\xEF\xBB\xBFnull", "marque d'ordre des octets (BOM) en début de ligne"},
      // L'analyseur prendrait l'octet nul pour la fin du texte.
      {std::string("null\0x", 6), "octet nul à l'octet 5"},
      {std::string("{\"type\":\"a\0\"}", 13), "octet nul à l'octet 11"},
  });
}

TEST(Decoder, ClesALaCassePres) {
  // Case is folded on the decoded key, so an escaped letter still matches, but a hyphen, a space
  // or a missing underscore makes another key. The D and d after İ and ı are written \x44 and \x64
  // because a hex escape swallows every hex digit that follows: a plain D after \xB0 would become
  // part of the escape. An object in touches without a known key still counts as one touche.
  verifierLisibles({
      {R"({"TYPE":"a"})", R"({"type":"a"})"},
      {R"({"Type":"a","Id":"x","NUMERO":1})", R"({"type":"a","id":"x","numero":1})"},
      {R"({"EN_COURS":true})", R"({"type":"","en_cours":true})"},
      {R"({"en-cours":true,"encours":true,"en cours":true,"type_":"a"})", R"({"type":""})"},
      {R"({"\u0074ype":"a"})", R"({"type":"a"})"},                              // clé échappée
      {"{\"i\xC5\xBF\xC5\xBFue\":\"fait\"}", R"({"type":"","issue":"fait"})"},  // ſ = s
      {"{\"touches\":[{\"\xC4\xB0\x44\":\"a\",\"\xC4\xB1\x64\":\"b\"}]}",       // İD, ıd : non
       R"({"type":"","touches":[{"id":"","libelle":"","genre":"","icone":{}}]})"},
      {R"({"TOUCHES":[{"ID":"a","Icone":{"EMOJI":"x","PNG":"iVBORw0KGgo="}}],"DERNIER":{"AGE":2}})",
       R"({"type":"","touches":[{"id":"a","libelle":"","genre":"","icone":{"emoji":"x","png":"iVBORw0KGgo="}}],"dernier":{"issue":"","age":2}})"},
      // Les clés d'un niveau ne valent pas à un autre.
      {R"({"libelle":"x","emoji":"y","age":3,"touches":[{"type":"z","numero":"n"}]})",
       R"({"type":"","touches":[{"id":"","libelle":"","genre":"","icone":{}}]})"},
  });
}

TEST(Decoder, ClesInconnuesIgnoreesATouteProfondeur) {
  // The skipped values contain known names on purpose. In the first row the inner "type":"non"
  // must not replace "etat", and the "id" placed after the skipped object must still be read at
  // the top level. In the last row "png":1 lies under the unknown key q; taken for the icon's own
  // png it would be refused as a number.
  verifierLisibles({
      {R"({"type":"etat","x":{"a":[1,{"b":null,"type":"non"}],"c":"d"},"id":"k","y":[[],{}],"z":-1.5e3})",
       R"({"type":"etat","id":"k"})"},
      // Toutes les sortes de valeurs sous une clé inconnue, à chaque niveau.
      {R"({"u":7,"v":-7,"f":1.5,"s":"x","b":true,"n":null,"touches":[{"u":7,"v":-7,"f":1.5,"s":"x","b":false,"n":null,"icone":{"u":7,"s":"x","b":true}}],"dernier":{"u":7,"v":-7,"b":true,"s":"x"}})",
       R"({"type":"","touches":[{"id":"","libelle":"","genre":"","icone":{}}],"dernier":{"issue":""}})"},
      {R"({"touches":[{"id":"a","zz":[[{"id":"b"}]],"icone":{"q":{"png":1},"emoji":"e"}}],"dernier":{"w":"v","issue":"fait"}})",
       R"({"type":"","touches":[{"id":"a","libelle":"","genre":"","icone":{"emoji":"e"}}],"dernier":{"issue":"fait"}})"},
  });
}

TEST(Decoder, DoublonsEtNull) {
  // A later null erases an earlier value instead of leaving it, so type "a" then null gives an
  // empty type. Repeated lists and objects are replaced, never merged: after a second dernier
  // holding just detail, the first issue and age are gone. A null inside touches is not dropped
  // either; it counts as an empty touche, hence two entries for [null,{...}].
  verifierLisibles({
      {R"({"type":"a","type":"b"})", R"({"type":"b"})"},
      {R"({"type":"a","TYPE":"b"})", R"({"type":"b"})"},
      {R"({"type":"a","type":null})", R"({"type":""})"},
      {R"({"ouverte":true,"ouverte":null,"en_cours":false})", R"({"type":"","en_cours":false})"},
      {R"({"touches":[{"id":"a"}],"touches":[]})", R"({"type":""})"},
      {R"({"touches":[{"id":"a"}],"touches":[{"id":"b"}]})",
       R"({"type":"","touches":[{"id":"b","libelle":"","genre":"","icone":{}}]})"},
      // Le second « dernier » remplace le premier en entier.
      {R"({"dernier":{"issue":"fait","age":3},"dernier":{"detail":"x"}})",
       R"({"type":"","dernier":{"issue":"","detail":"x"}})"},
      {R"({"touches":[{"icone":{"emoji":"a"},"icone":{"png":"iVBORw0KGgo="}}]})",
       R"({"type":"","touches":[{"id":"","libelle":"","genre":"","icone":{"png":"iVBORw0KGgo="}}]})"},
      {R"({"type":null,"protocole":null,"touches":null,"ouverte":null,"en_cours":null,"dernier":null,"numero":null})",
       R"({"type":""})"},
      {R"({"touches":[null,{"icone":null,"delai":null,"confirmer":null}],"dernier":{"issue":null,"age":null}})",
       R"({"type":"","touches":[{"id":"","libelle":"","genre":"","icone":{}},{"id":"","libelle":"","genre":"","icone":{}}],"dernier":{"issue":""}})"},
      {R"({"touches":[{"icone":{"png":"iVBORw0KGgo=","png":null}}]})",
       R"({"type":"","touches":[{"id":"","libelle":"","genre":"","icone":{}}]})"},
  });
}

TEST(Decoder, Nombres) {
  // The bounds themselves must pass: 2^64-1 for numero, and -2^63 and 2^63-1 for protocole. The
  // rows with 0 and -0 come back without the field because the writer omits zero. A negative delai
  // is accepted at this level, so decoding alone does not guarantee a positive one.
  verifierLisibles({
      {R"({"numero":18446744073709551615})", R"({"type":"","numero":18446744073709551615})"},
      {R"({"numero":0})", R"({"type":""})"},
      {R"({"protocole":9223372036854775807})", R"({"type":"","protocole":9223372036854775807})"},
      {R"({"protocole":-9223372036854775808})", R"({"type":"","protocole":-9223372036854775808})"},
      {R"({"protocole":-0})", R"({"type":""})"},
      {R"({"touches":[{"delai":-1}],"dernier":{"age":9223372036854775807}})",
       R"({"type":"","touches":[{"id":"","libelle":"","genre":"","icone":{},"delai":-1}],"dernier":{"issue":"","age":9223372036854775807}})"},
  });
  // Being a std::string lets the rows append their own ending with +, which two literals would not
  // allow.
  const std::string numero =
      "champ « numero » : un entier de 0 à 18446744073709551615 était attendu, ";
  const std::string protocole =
      "champ « protocole » : un entier de -9223372036854775808 à 9223372036854775807 était "
      "attendu, ";
  // The written form decides, not the value: 1.0 and 1e2 are refused although they are whole, and
  // -0 is refused for numero while protocole takes it. Two wordings cover overflow in protocole:
  // 9223372036854775808 still fits an unsigned 64-bit integer and is "trop grand", whereas
  // -9223372036854775809 fits no 64-bit integer and is "hors limites". Indexes in field paths
  // start at 0, so touches[1] is the second touche.
  verifierIllisibles({
      {R"({"type":"appui","numero":-1})", numero + "un nombre négatif est venu"},
      {R"({"numero":-0})", numero + "un nombre négatif est venu"},
      {R"({"numero":1.5})", numero + "un nombre non entier est venu"},
      {R"({"numero":1.0})", numero + "un nombre non entier est venu"},
      {R"({"numero":1e2})", numero + "un nombre non entier est venu"},
      {R"({"numero":"1"})", numero + "un texte est venu"},
      {R"({"numero":true})", numero + "un booléen est venu"},
      {R"({"numero":18446744073709551616})", numero + "un entier hors limites est venu"},
      {R"({"protocole":9223372036854775808})", protocole + "un entier trop grand est venu"},
      {R"({"protocole":-9223372036854775809})", protocole + "un entier hors limites est venu"},
      {R"({"protocole":1E0})", protocole + "un nombre non entier est venu"},
      {R"({"touches":[{},{"delai":"5"}]})", "champ « touches[1].delai » : un entier"},
      {R"({"dernier":{"age":0.5}})", "champ « dernier.age » : un entier"},
  });
}

TEST(Decoder, MauvaisesSortesDeValeurs) {
  // Nothing is converted: the number 45 is not taken as text, nor 1 or "true" as a boolean. The
  // line {"touches":[{},1] also lacks its closing brace, yet the expected error is about the
  // field: the first problem met in the line is the one reported. The path in the message must
  // lead down to the exact value, as in touches[0].icone.emoji.
  verifierIllisibles({
      {R"({"type":1})", "champ « type » : un texte était attendu, un nombre est venu"},
      {R"({"type":{}})", "champ « type » : un texte était attendu, un objet est venu"},
      {R"({"type":["a"]})", "champ « type » : un texte était attendu, un tableau est venu"},
      {R"({"ouverte":"true"})", "champ « ouverte » : un booléen était attendu, un texte est venu"},
      {R"({"en_cours":1})", "champ « en_cours » : un booléen était attendu, un nombre est venu"},
      {R"({"touches":{}})",
       "champ « touches » : un tableau de touches était attendu, un objet est venu"},
      {R"({"touches":"a"})",
       "champ « touches » : un tableau de touches était attendu, un texte est venu"},
      {R"({"touches":[{},1])", "champ « touches[1] » : un objet était attendu, un nombre est venu"},
      {R"({"touches":[[]]})", "champ « touches[0] » : un objet était attendu, un tableau est venu"},
      {R"({"touches":[{"icone":"x"}]})",
       "champ « touches[0].icone » : un objet était attendu, un texte est venu"},
      {R"({"touches":[{"confirmer":"oui"}]})", "champ « touches[0].confirmer » : un booléen"},
      {R"({"touches":[{"icone":{"emoji":5}}]})", "champ « touches[0].icone.emoji » : un texte"},
      {R"({"touches":[{"icone":{"png":[]}}]})",
       "champ « touches[0].icone.png » : un texte en base64"},
      {R"({"dernier":"fait"})", "champ « dernier » : un objet était attendu, un texte est venu"},
      {R"({"dernier":{"issue":false}})",
       "champ « dernier.issue » : un texte était attendu, un booléen"},
      {R"({"type":"etat","id":"son","valeur":45})",
       "champ « valeur » : un texte était attendu, un nombre est venu"},
      {R"({"valeur":true})", "champ « valeur » : un texte était attendu, un booléen est venu"},
      {R"({"valeur":["45 %"]})", "champ « valeur » : un texte était attendu, un tableau est venu"},
      {R"({"valeur":{"texte":"45 %"}})",
       "champ « valeur » : un texte était attendu, un objet est venu"},
      {R"({"type":"etat","id":"son","actif":"true"})",
       "champ « actif » : un booléen était attendu, un texte est venu"},
      {R"({"actif":1})", "champ « actif » : un booléen était attendu, un nombre est venu"},
      {R"({"actif":0.5})", "champ « actif » : un booléen était attendu, un nombre est venu"},
      {R"({"actif":{}})", "champ « actif » : un booléen était attendu, un objet est venu"},
  });
}

// Ce que la sonde d'une touche a dit, à la fin d'un « etat » : lu à toute place de
// l'objet, absent quand il manque ou vaut null, le dernier doublon gagnant, comme
// pour les autres champs. Ailleurs que dans le message lui-même, ces clés ne sont
// celles d'aucun champ.
TEST(Decoder, ValeurEtActifDUnEtat) {
  // actif needs three states, true, false and not known, hence the optional. valeur has no such
  // distinction: an empty text, a null and a missing key are all expected as "".
  struct Cas {
    std::string ligne;
    std::string valeur;
    std::optional<bool> actif;
  };
  const std::vector<Cas> cas = {
      {R"({"type":"etat","id":"son","en_cours":false,"valeur":"45 %","actif":true})", "45 %", true},
      {R"({"type":"etat","id":"wifi","en_cours":false,"valeur":"Wi-Fi Power (en0): Off","actif":false})",
       "Wi-Fi Power (en0): Off", false},
      {R"({"type":"etat","id":"son","en_cours":false})", "", std::nullopt},
      {R"({"type":"etat","id":"son","valeur":"45 %"})", "45 %", std::nullopt},
      {R"({"type":"etat","id":"son","actif":false})", "", false},
      // L'ordre des clés n'y fait rien.
      {R"({"actif":true,"valeur":"45 %","id":"son","type":"etat"})", "45 %", true},
      {R"({"valeur":"a","type":"etat","actif":false,"id":"son","en_cours":true})", "a", false},
      // null : absent ; le dernier doublon gagne, à la casse près.
      {R"({"valeur":null,"actif":null})", "", std::nullopt},
      {R"({"valeur":"a","valeur":null,"actif":true,"actif":null})", "", std::nullopt},
      {R"({"valeur":"a","VALEUR":"b","Actif":false,"actif":true})", "b", true},
      {R"({"valeur":""})", "", std::nullopt},
      // Le texte tel qu'il est venu : échappements rendus, balises gardées (la page ne
      // l'écrit qu'en texte).
      {R"({"valeur":"\u00e9teint <b>\"x\"</b>"})", R"(éteint <b>"x"</b>)", std::nullopt},
      // D'autres niveaux : clés inconnues, ignorées.
      {R"({"touches":[{"id":"a","valeur":"x","actif":true}],"dernier":{"valeur":"y","actif":true}})",
       "", std::nullopt},
  };
  // ASSERT_FALSE comes before the members are read, since a failed decoding gives an empty message
  // and the comparisons would then mislead. It also ends the whole test, including the check that
  // follows the loop.
  for (const Cas& c : cas) {
    const auto r = Lecteur::decoder(c.ligne);
    ASSERT_FALSE(r.erreur) << c.ligne << " : " << r.erreur.message();
    EXPECT_EQ(r.valeur.Valeur, c.valeur) << c.ligne;
    EXPECT_EQ(r.valeur.Actif, c.actif) << c.ligne;
  }
  // Les autres champs de l'état restent ceux d'avant la sonde.
  const auto r = Lecteur::decoder(
      R"({"type":"etat","id":"son","en_cours":false,"dernier":{"issue":"fait","age":3},"valeur":"45 %","actif":true})");
  ASSERT_FALSE(r.erreur) << r.erreur.message();
  EXPECT_EQ(r.valeur.Type, "etat");
  EXPECT_EQ(r.valeur.ID, "son");
  // An absent en_cours would not equal false here, so this also proves that the field was seen.
  EXPECT_EQ(r.valeur.EnCours, false);
  // Must stay an ASSERT: the last check dereferences Dernier, which can be absent.
  ASSERT_TRUE(r.valeur.Dernier);
  EXPECT_EQ(r.valeur.Dernier->Age, 3);
}

TEST(Decoder, Base64DesIcones) {
  // The argument is pasted into the JSON text as it is. A \r\n written in a raw literal therefore
  // reaches the decoder as JSON escapes; real control bytes would be refused by the JSON reading
  // before base64 came into play.
  auto ligne = [](const std::string& png) {
    return R"({"touches":[{"icone":{"png":")" + png + R"("}}]})";
  };
  // Takes the whole "png" member rather than its value, so that an empty argument describes an
  // icon without an image, which is written {}.
  auto attendu = [](const std::string& png) {
    return R"({"type":"","touches":[{"id":"","libelle":"","genre":"","icone":{)" + png + "}}]}";
  };
  // The bytes are decoded then encoded again, so the output shows the canonical form. In "Zh==", h
  // is 33, or 100001: its two high bits complete the byte for "f" and the low 0001 is dropped,
  // which gives back "Zg==", where g is 32.
  verifierLisibles({
      {ligne("iVBORw0KGgo="), attendu(R"("png":"iVBORw0KGgo=")")},
      {ligne(R"(iVBO\r\nRw0K\nGg\ro=)"), attendu(R"("png":"iVBORw0KGgo=")")},  // CR et LF ignorés
      {ligne(R"(Zm9v\nYg=\n=\n)"), attendu(R"("png":"Zm9vYg==")")},
      {ligne("Zh=="), attendu(R"("png":"Zg==")")},  // bits de bourrage non nuls tolérés
      {ligne(""), attendu("")},
      {ligne(R"(\r\n)"), attendu("")},
  });
  const std::string invalide = "champ « touches[0].icone.png » : base64 invalide";
  // These rows share one cause, so they prove the refusal but not which rule caused it. The tab in
  // the last one arrives as a JSON escape and, unlike CR and LF, is not skipped.
  verifierIllisibles({
      {ligne("Zg"), invalide},  // remplissage exigé
      {ligne("Zg="), invalide},
      {ligne("Z==="), invalide},
      {ligne("===="), invalide},
      {ligne("Zg==Zg=="), invalide},  // rien après le remplissage
      {ligne("Zm=v"), invalide},
      {ligne("Zm9v Yg=="), invalide},  // l'espace n'est pas ignoré
      {ligne("-_8="), invalide},       // alphabet des URL
      {ligne(R"(Zm9\tv)"), invalide},
  });
}

TEST(Decoder, TextesInvalidesRemplacesParFFFD) {
  verifierLisibles({
      {"{\"detail\":\"a\xff"
       "b\"}",
       "{\"type\":\"\",\"detail\":\"a\xEF\xBF\xBD"
       "b\"}"},
      {"{\"detail\":\"\xe2\x82\"}", "{\"type\":\"\",\"detail\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"{\"detail\":\"\xed\xa0\x80\"}",
       "{\"type\":\"\",\"detail\":\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\"}"},
      {"{\"typ\xff\":\"x\"}", R"({"type":""})"},  // clé devenue inconnue
      {R"({"detail":"\u003c\u00e9\ud83d\ude80"})", R"({"type":"","detail":"\u003cé🚀"})"},
      // Demi-caractères UTF-16 isolés : U+FFFD, comme un octet invalide.
      {R"({"detail":"\ud800"})", "{\"type\":\"\",\"detail\":\"\xEF\xBF\xBD\"}"},
      {R"({"detail":"\udc00x\uDBFF"})", "{\"type\":\"\",\"detail\":\"\xEF\xBF\xBDx\xEF\xBF\xBD\"}"},
      {R"({"detail":"\ud800\u0041"})",
       "{\"type\":\"\",\"detail\":\"\xEF\xBF\xBD"
       "A\"}"},
      {R"({"detail":"\ud800\ud800\udc00"})",
       "{\"type\":\"\",\"detail\":\"\xEF\xBF\xBD\xF0\x90\x80\x80\"}"},
      // Une barre échappée n'ouvre pas d'échappement : le texte reste tel quel.
      {R"({"detail":"\\ud800","x":"\"\ud800"})", R"({"type":"","detail":"\\ud800"})"},
      {R"({"\ud800":1,"type":"a"})", R"({"type":"a"})"},
  });
}

// Des valeurs imbriquées très profondément ne doivent pas épuiser la pile : le
// décodage est itératif, de bout en bout.
TEST(Decoder, ImbricationProfondeSansRecursion) {
  // Two million opening and as many closing brackets make a line of about 4 MB, still below the
  // 6291456 bytes of LigneMax, so a line this deep could really arrive.
  const std::size_t n = 2'000'000;
  const std::string ouvrants(n, '['), fermants(n, ']');
  std::string objets;
  // A level takes five bytes here against one for a bracket, so a quarter of the depth is enough:
  // 500,000 levels, about 3 MB with the closing braces.
  for (std::size_t i = 0; i < n / 4; ++i) objets += R"({"a":)";
  // The type placed after the nested value must still be read, which shows that the decoder came
  // back up to the top level and did not merely survive the descent.
  verifierLisibles({
      {R"({"x":)" + ouvrants + fermants + R"(,"type":"a"})", R"({"type":"a"})"},
      {R"({"x":)" + objets + "1" + std::string(n / 4, '}') + R"(,"type":"b"})", R"({"type":"b"})"},
  });
  // LigneMax - 1 is the longest content that leaves room for a line feed. None of these lines is
  // ever closed, yet the first and third report the wrong kind of value, found before the end is
  // reached. Under the unknown key x any kind is allowed, so there the missing end is the error.
  verifierIllisibles({
      {std::string(LigneMax - 1, '['), "un objet JSON était attendu, un tableau est venu"},
      {R"({"x":)" + ouvrants, "JSON invalide"},
      {R"({"touches":[)" + ouvrants, "champ « touches[0] » : un objet était attendu, un tableau"},
  });
}

}  // namespace
}  // namespace tavexo
