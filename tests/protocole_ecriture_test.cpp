// L'écriture des messages : ordre des champs, omissions, échappements, base64, et
// une ligne par écriture.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocole/protocole.h"
#include "tests/protocole_outils.h"

namespace tavexo {
namespace {

using essai::fauxPng;

// Checks the exact text that EncoderLigne produces for a message, then that Ecrire hands this same
// line to a sink. The first tests fill messages, encode them and compare the result once sansFin
// has checked and removed the final newline. A large list is then decoded again with
// Lecteur::decoder to compare the fields instead of the text, and the last test looks at what an
// in-memory sink received. The expected strings are literal, so a change in field order, omission
// or escaping shows up here.
std::string sansFin(std::string ligne) {
  // EXPECT rather than ASSERT: the fatal macros need a function returning void.
  EXPECT_FALSE(ligne.empty());
  EXPECT_EQ(ligne.back(), '\n');
  ligne.pop_back();
  return ligne;
}

// The icon, delai and confirmer keep their defaults, so such a touche is written with "icone":{}
// and without the last two keys.
Touche application(std::string id, std::string libelle) {
  Touche t;
  t.ID = std::move(id);
  t.Libelle = std::move(libelle);
  t.Genre = "application";
  return t;
}

TEST(EncoderLigne, ExemplesEtReglesDOmission) {
  struct Cas {
    const char* nom;
    Message m;
    std::string attendu;
  };
  std::vector<Cas> cas;
  // Each row starts from a fresh Message, so the expected text also proves that the fields it does
  // not set stay out of the line. remplir is auto because every lambda has its own type.
  auto ajouter = [&](const char* nom, auto remplir, std::string attendu) {
    Message m;
    remplir(m);
    cas.push_back({nom, std::move(m), std::move(attendu)});
  };

  ajouter(
      "battement", [](Message& m) { m.Type = "battement"; }, R"({"type":"battement"})");
  ajouter(
      "type vide toujours écrit", [](Message&) {}, R"({"type":""})");
  // false must remain distinct from absent: leaving ouverte out would tell the reader nothing
  // about it.
  ajouter(
      "ouverte présente et fausse",
      [](Message& m) { m.Type = "etat", m.ID = "notes", m.Ouverte = false; },
      R"({"type":"etat","id":"notes","ouverte":false})");
  ajouter(
      "touche d'application sans icône",
      [](Message& m) { m.Type = "touches", m.Touches = {application("notes", "Notes")}; },
      R"({"type":"touches","touches":[{"id":"notes","libelle":"Notes","genre":"application","icone":{}}]})");
  // The expected text contains a literal 1, so changing Version makes this row and the next one
  // fail until they are updated.
  ajouter(
      "bonjour",
      [](Message& m) {
        m.Type = "bonjour", m.Protocole = Version, m.Machine = "mac", m.Jeton = "j";
      },
      R"({"type":"bonjour","protocole":1,"machine":"mac","jeton":"j"})");
  ajouter(
      "bonjour avec son instance, après le jeton",
      [](Message& m) {
        m.Type = "bonjour", m.Protocole = Version, m.Machine = "mac", m.Jeton = "j",
        m.Instance = "0123456789abcdef";
      },
      R"({"type":"bonjour","protocole":1,"machine":"mac","jeton":"j","instance":"0123456789abcdef"})");
  ajouter(
      "protocole négatif", [](Message& m) { m.Type = "x", m.Protocole = -5; },
      R"({"type":"x","protocole":-5})");
  ajouter(
      "numero 0 omis", [](Message& m) { m.Type = "compte_rendu", m.Issue = "pris"; },
      R"({"type":"compte_rendu","issue":"pris"})");
  // All 20 digits must appear; going through a signed 64-bit type would print -1.
  ajouter(
      "numero maximal",
      [](Message& m) {
        m.Type = "compte_rendu", m.Numero = UINT64_MAX, m.Issue = "echoue", m.Detail = "d";
      },
      R"({"type":"compte_rendu","numero":18446744073709551615,"issue":"echoue","detail":"d"})");
  // Issue is filled by position: issue, detail, age. The empty detail and the age 0 are both
  // omitted, so a reader cannot tell age 0 from an unknown age.
  ajouter(
      "dernier sans âge ni détail",
      [](Message& m) {
        m.Type = "etat", m.ID = "c", m.EnCours = false, m.Dernier = Issue{"fait", "", 0};
      },
      R"({"type":"etat","id":"c","en_cours":false,"dernier":{"issue":"fait"}})");
  ajouter(
      "dernier complet",
      [](Message& m) {
        m.Type = "etat", m.ID = "c", m.EnCours = true, m.Dernier = Issue{"echoue", "code 2", 75};
      },
      R"({"type":"etat","id":"c","en_cours":true,"dernier":{"issue":"echoue","detail":"code 2","age":75}})");
  // Dernier is assigned last but written before valeur: the order comes from the encoder, not from
  // the assignments.
  ajouter(
      "sonde : valeur puis actif, en fin de ligne",
      [](Message& m) {
        m.Type = "etat", m.ID = "son", m.EnCours = false, m.Valeur = "45 %", m.Actif = true;
        m.Dernier = Issue{"fait", "", 0};
      },
      R"({"type":"etat","id":"son","en_cours":false,"dernier":{"issue":"fait"},"valeur":"45 %","actif":true})");
  ajouter(
      "sonde : actif faux écrit, valeur vide omise",
      [](Message& m) { m.Type = "etat", m.ID = "son", m.Ouverte = true, m.Actif = false; },
      R"({"type":"etat","id":"son","ouverte":true,"actif":false})");
  ajouter(
      "sonde : valeur seule quand actif est inconnu",
      [](Message& m) { m.Type = "etat", m.ID = "son", m.Valeur = "<1>"; },
      R"({"type":"etat","id":"son","valeur":"\u003c1\u003e"})");
  // Presence counts here, not content: an Issue{} is written with its empty issue, whereas an
  // absent dernier leaves no key at all.
  ajouter(
      "dernier dont l'issue est vide reste un objet",
      [](Message& m) { m.Type = "etat", m.Dernier = Issue{}; },
      R"({"type":"etat","dernier":{"issue":""}})");
  ajouter(
      "liste vide omise, erreur écrite",
      [](Message& m) { m.Type = "touches", m.Erreur = "config.json : libellé vide"; },
      R"({"type":"touches","erreur":"config.json : libellé vide"})");
  ajouter(
      "touche de commande complète",
      [](Message& m) {
        Touche t;
        t.ID = "build", t.Libelle = "Build", t.Genre = "commande", t.Delai = 60, t.Confirmer = true;
        t.Icone.Emoji = "🚀";
        m.Type = "touches", m.Touches = {t};
      },
      R"({"type":"touches","touches":[{"id":"build","libelle":"Build","genre":"commande","icone":{"emoji":"🚀"},"delai":60,"confirmer":true}]})");
  // The 8 bytes make two groups of three plus two left over, hence 12 characters ending with a
  // single =. A pointer to an empty string is treated like a null pointer: no png key.
  ajouter(
      "icône emoji et png, png vide non nul omis",
      [](Message& m) {
        Touche a = application("a", "A"), b = application("b", "B");
        a.Icone.Emoji = "x";
        a.Icone.PNG = fauxPng(8);
        b.Icone.PNG = std::make_shared<const std::string>();
        m.Type = "touches", m.Touches = {a, b};
      },
      R"({"type":"touches","touches":[{"id":"a","libelle":"A","genre":"application","icone":{"emoji":"x","png":"iVBORw0KGgo="}},)"
      R"({"id":"b","libelle":"B","genre":"application","icone":{}}]})");
  // Fixes the order from type to detail in one line. The places of instance, valeur and actif are
  // checked by rows above.
  ajouter(
      "tous les champs, dans l'ordre de l'enregistrement",
      [](Message& m) {
        m.Type = "t", m.Protocole = 2, m.Machine = "m", m.Jeton = "j", m.Raison = "r";
        m.Touches = {application("a", "A")};
        m.Erreur = "e", m.ID = "i", m.Ouverte = true, m.EnCours = false;
        m.Dernier = Issue{"fait", "ok", 1};
        m.Numero = 7, m.Touche = "k", m.Issue = "pris", m.Detail = "d";
      },
      R"({"type":"t","protocole":2,"machine":"m","jeton":"j","raison":"r",)"
      R"("touches":[{"id":"a","libelle":"A","genre":"application","icone":{}}],)"
      R"("erreur":"e","id":"i","ouverte":true,"en_cours":false,)"
      R"("dernier":{"issue":"fait","detail":"ok","age":1},"numero":7,"touche":"k","issue":"pris","detail":"d"})");

  for (const auto& c : cas) EXPECT_EQ(sansFin(EncoderLigne(c.m)), c.attendu) << c.nom;
}

TEST(EncoderLigne, Echappements) {
  struct Cas {
    std::string texte;
    std::string attendu;  // entre les guillemets
  };
  const std::vector<Cas> cas = {
      {"a\"b\\c/d", R"(a\"b\\c/d)"},
      {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
      {std::string("\0\x01\x1f\x0b", 4), R"(\u0000\u0001\u001f\u000b)"},
      {"<a href=x>&amp;", R"(\u003ca href=x\u003e\u0026amp;)"},
      {"\u2028 \u2029", R"(\u2028 \u2029)"},
      {"\x7f été 🚀 \u2027\u202a", "\x7f été 🚀 \u2027\u202a"},  // recopiés tels quels
      {"\xff", R"(\ufffd)"},
      {"a\xe2\x82", R"(a\ufffd\ufffd)"},            // séquence tronquée : un par octet
      {"\xed\xa0\x80z", R"(\ufffd\ufffd\ufffdz)"},  // substitut encodé
      {"\xc0\xaf", R"(\ufffd\ufffd)"},              // forme trop longue
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},             // un vrai U+FFFD reste brut
  };
  for (const auto& c : cas) {
    Message m;
    m.Detail = c.texte;
    EXPECT_EQ(sansFin(EncoderLigne(m)), R"({"type":"","detail":")" + c.attendu + R"("})")
        << "texte de " << c.texte.size() << " octets";
  }
}

TEST(EncoderLigne, Base64StandardAvecRemplissage) {
  struct Cas {
    std::string octets;
    std::string attendu;
  };
  // The lengths 1 to 6 go twice through the three padding cases. FF FE FD splits into 63, 63, 59,
  // 61, that is "//79": the slash shows the standard alphabet, where the URL one would give an
  // underscore.
  const std::vector<Cas> cas = {
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xff\xfe\xfd", "//79"},
      {std::string("\0\0\0\0", 4), "AAAAAA=="},
  };
  for (const auto& c : cas) {
    Message m;
    m.Touches = {application("a", "A")};
    m.Touches[0].Icone.PNG = std::make_shared<const std::string>(c.octets);
    EXPECT_EQ(
        sansFin(EncoderLigne(m)),
        R"({"type":"","touches":[{"id":"a","libelle":"A","genre":"application","icone":{"png":")" +
            c.attendu + R"("}}]})");
  }
}

// Une liste pleine de grandes icônes, avec des textes qui s'allongent à l'échappement :
// la ligne doit tenir dans la place réservée et se relire à l'identique.
TEST(EncoderLigne, GrandeListeSeRelitALIdentique) {
  Message m;
  m.Type = "touches";
  for (std::size_t i = 0; i < TouchesMax; ++i) {
    // Each < takes six bytes once escaped, so these 40 characters become 240; the 16 control
    // characters of the emoji grow likewise to 96. A reservation based on the raw sizes would fall
    // short.
    Touche t = application("t" + std::to_string(i), std::string(40, '<'));
    t.Icone.Emoji = std::string(16, '\x01');
    t.Icone.PNG = fauxPng(IconeMax - i);  // toutes les longueurs modulo 3
    m.Touches.push_back(t);
  }
  const std::string ligne = EncoderLigne(m);
  // The first newline found must be the last byte, so none slipped into the middle and the reader
  // will see a single line.
  EXPECT_EQ(ligne.find('\n'), ligne.size() - 1);
  // The decoder expects the line without its newline. The view points into ligne, which must stay
  // alive during the call.
  auto relu = Lecteur::decoder(std::string_view(ligne).substr(0, ligne.size() - 1));
  ASSERT_FALSE(relu.erreur) << relu.erreur.message();
  ASSERT_EQ(relu.valeur.Touches.size(), TouchesMax);
  for (std::size_t i = 0; i < TouchesMax; ++i) {
    const Touche& t = relu.valeur.Touches[i];
    EXPECT_EQ(t.Libelle, m.Touches[i].Libelle);
    EXPECT_EQ(t.Icone.Emoji, m.Touches[i].Icone.Emoji);
    // Guards the dereference below. The contents are compared, not the pointers, since the decoded
    // icon has its own string.
    ASSERT_TRUE(t.Icone.PNG);
    EXPECT_EQ(*t.Icone.PNG, *m.Touches[i].Icone.PNG) << "touche " << i;
  }
}

TEST(Ecrire, UneSeuleEcritureEtErreurDuFluxTelleQuelle) {
  Message m;
  m.Type = "battement";
  essai::PuitsMemoire bon;
  EXPECT_FALSE(Ecrire(bon, m));
  // One element, newline included: the line and its end leave in the same write.
  EXPECT_EQ(bon.ecritures, std::vector<std::string>{"{\"type\":\"battement\"}\n"});

  const Erreur coupee("connexion fermée");
  essai::PuitsMemoire mauvais(coupee);
  m.Touches = {application("a", "A")};
  // A full-size icon makes a long line, which must still go out in one piece.
  m.Touches[0].Icone.PNG = fauxPng(IconeMax);
  const Erreur e = Ecrire(mauvais, m);
  // est recognises the sink's own error, which a check on the text alone would not prove.
  EXPECT_TRUE(e.est(coupee));
  EXPECT_EQ(e.message(), "connexion fermée");
  // The failing sink also records what it was given: one complete line and no second attempt after
  // the error.
  ASSERT_EQ(mauvais.ecritures.size(), 1u);
  EXPECT_EQ(mauvais.ecritures[0], EncoderLigne(m));
}

}  // namespace
}  // namespace tavexo
