// Le décodage du texte de config.json : champs, casse des clés, fautes et leurs
// messages, ce que garde le décodage tolérant, et les entrées hostiles.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "agent/config.h"
#include "tests/aide_noms.h"

namespace tavexo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(DecoderConfig, RemplitTousLesChamps) {
  const auto d = decoderConfig(R"({
    "ecran": "ecran.local:7420",
    "machine": "Bureau",
    "jeton": "abc",
    "touches": [
      {"id": "notes", "libelle": "Notes", "application": "com.apple.Notes", "icone": "📝",
       "confirmer": true, "sonde": ["/bin/sh", "-c", "echo 1"], "toutes": 10},
      {"id": "sauve", "libelle": "Sauvegarde", "commande": ["/bin/sh", "-c", ""], "delai": -5,
       "icone": "/tmp/s.png"}
    ]
  })");
  ASSERT_FALSE(d.erreur) << d.erreur.message();
  EXPECT_EQ(d.config.Ecran, "ecran.local:7420");
  EXPECT_EQ(d.config.Machine, "Bureau");
  EXPECT_EQ(d.config.Jeton, "abc");
  ASSERT_EQ(d.config.Touches.size(), 2u);
  const ToucheConfig& a = d.config.Touches[0];
  EXPECT_EQ(a.ID, "notes");
  EXPECT_EQ(a.Libelle, "Notes");
  EXPECT_EQ(a.Application, "com.apple.Notes");
  EXPECT_TRUE(a.Commande.empty());
  EXPECT_EQ(a.Icone, "📝");
  EXPECT_EQ(a.Delai, 0);
  EXPECT_TRUE(a.Confirmer);
  EXPECT_THAT(a.Sonde, ElementsAre("/bin/sh", "-c", "echo 1"));
  EXPECT_EQ(a.Toutes, 10);
  const ToucheConfig& c = d.config.Touches[1];
  EXPECT_THAT(c.Commande, ElementsAre("/bin/sh", "-c", ""));
  EXPECT_EQ(c.Delai, -5);  // le décodage ne juge pas les valeurs
  EXPECT_EQ(c.Icone, "/tmp/s.png");
  EXPECT_FALSE(c.Confirmer);
  EXPECT_TRUE(c.Sonde.empty());
  EXPECT_FALSE(c.Toutes.has_value());  // absent, distinct d'un 0 écrit
}

// Les clés se comparent par repli simple de casse : le s long (U+017F) se replie sur s,
// le signe kelvin (U+212A) sur k ; « _ » n'a pas de casse.
TEST(DecoderConfig, ClesSansEgardALaCasse) {
  const auto d = decoderConfig(
      "{\"ECRAN\":\"e:1\",\"Jeton\":\"j\",\"MaChInE\":\"m\","
      "\"TOUCHE\u017f\":[{\"ID\":\"x\",\"LIBELLE\":\"X\",\"Delai\":5}]}");
  ASSERT_FALSE(d.erreur) << d.erreur.message();
  EXPECT_EQ(d.config.Ecran, "e:1");
  EXPECT_EQ(d.config.Jeton, "j");
  EXPECT_EQ(d.config.Machine, "m");
  ASSERT_EQ(d.config.Touches.size(), 1u);
  EXPECT_EQ(d.config.Touches[0].ID, "x");
  EXPECT_EQ(d.config.Touches[0].Libelle, "X");
  EXPECT_EQ(d.config.Touches[0].Delai, 5);

  EXPECT_THAT(decoderConfig("{\"ecra\":\"e\"}").erreur.message(), HasSubstr("clé inconnue"));
  EXPECT_THAT(decoderConfig("{\"ecrann\":\"e\"}").erreur.message(), HasSubstr("clé inconnue"));
  // Un « é » n'est pas un « e » : le repli de casse n'enlève pas les accents.
  EXPECT_THAT(decoderConfig("{\"écran\":\"e\"}").erreur.message(), HasSubstr("clé inconnue"));
}

// Seule la première valeur JSON compte ; ce qui la suit n'est ni lu ni vérifié.
TEST(DecoderConfig, TexteApresLObjetIgnore) {
  for (const char* suite : {"", " {\"ecran\":\"autre\"}", "}", " n'importe quoi \xff", "]]]"}) {
    const auto d = decoderConfig(std::string(R"({"ecran":"e:1","jeton":"j"})") + suite);
    EXPECT_FALSE(d.erreur) << suite << " : " << d.erreur.message();
    EXPECT_EQ(d.config.Ecran, "e:1") << suite;
  }
}

TEST(DecoderConfig, NullLaisseLeChampVide) {
  const auto d = decoderConfig(R"({"ecran":"e:1","jeton":null,"touches":[
    null,
    {"id":null,"commande":["a",null],"delai":null,"confirmer":null,"icone":null}]})");
  ASSERT_FALSE(d.erreur) << d.erreur.message();
  EXPECT_EQ(d.config.Jeton, "");
  ASSERT_EQ(d.config.Touches.size(), 2u);
  EXPECT_EQ(d.config.Touches[0].ID, "");
  EXPECT_THAT(d.config.Touches[1].Commande, ElementsAre("a", ""));
  EXPECT_EQ(d.config.Touches[1].Delai, 0);

  // Un fichier qui ne contient que null est une configuration vide, sans faute.
  const auto vide = decoderConfig("null");
  EXPECT_FALSE(vide.erreur);
  EXPECT_EQ(vide.config.Ecran, "");
}

TEST(DecoderConfig, CleRepeteeLaDerniereLEmporte) {
  const auto d = decoderConfig(R"({"ecran":"a","ecran":"b","touches":[{"id":"x"}],
                                   "touches":[{"id":"y"},{"id":"z"}]})");
  ASSERT_FALSE(d.erreur) << d.erreur.message();
  EXPECT_EQ(d.config.Ecran, "b");
  ASSERT_EQ(d.config.Touches.size(), 2u);
  EXPECT_EQ(d.config.Touches[0].ID, "y");
}

TEST(DecoderConfig, Utf8InvalideRemplaceParFFFD) {
  const auto d = decoderConfig("{\"machine\":\"a\xff" "b\",\"ecran\":\"\xc3\"}");
  ASSERT_FALSE(d.erreur) << d.erreur.message();
  EXPECT_EQ(d.config.Machine, "a\xef\xbf\xbd" "b");
  EXPECT_EQ(d.config.Ecran, "\xef\xbf\xbd");
}

// Chaque faute du décodage strict : le message exact dit où et quoi ; le décodage
// tolérant garde ce qui l'entoure.
struct CasFaute {
  const char* nom;
  const char* texte;
  const char* message;
};

class FauteDeDecodage : public ::testing::TestWithParam<CasFaute> {};

TEST_P(FauteDeDecodage, MessageExact) {
  const CasFaute& c = GetParam();
  EXPECT_EQ(decoderConfig(c.texte).erreur.message(), c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cas, FauteDeDecodage,
    ::testing::Values(
        // Clés inconnues, à toutes les profondeurs.
        CasFaute{"cle_racine", "{\"ecran\":\"e\",\n \"ecrans\":1}",
                 "ligne 2, colonne 2 : clé inconnue « ecrans » (clés possibles : ecran, "
                 "machine, jeton, touches)"},
        CasFaute{"cle_touche",
                 "{\"touches\":[\n  {\"id\":\"a\"},\n  {\"id\":\"b\", \"libele\":\"B\"}]}",
                 "ligne 3, colonne 14 : touches[2] : clé inconnue « libele » (clés possibles : "
                 "id, libelle, application, commande, icone, delai, confirmer, sonde, toutes)"},
        CasFaute{"cle_citee_echappee", "{\"a\\n\\\"b\":1}",
                 "ligne 1, colonne 2 : clé inconnue « a\\n\\\"b » (clés possibles : ecran, "
                 "machine, jeton, touches)"},
        // Types.
        CasFaute{"racine_liste", "[{\"ecran\":\"e\"}]",
                 "ligne 1, colonne 1 : il faut un objet, pas une liste"},
        CasFaute{"racine_texte", "  \"e\"", "ligne 1, colonne 3 : il faut un objet, pas un texte"},
        CasFaute{"ecran_booleen", "{\"ecran\": false}",
                 "ligne 1, colonne 11 : ecran : il faut un texte, pas un booléen"},
        CasFaute{"touches_objet", "{\"touches\":{}}",
                 "ligne 1, colonne 12 : touches : il faut une liste de touches, pas un objet"},
        CasFaute{"touche_texte", "{\"touches\":[\"notes\"]}",
                 "ligne 1, colonne 13 : touches[1] : il faut un objet (une touche), pas un texte"},
        CasFaute{"commande_texte", "{\"touches\":[{\"commande\":\"ls -l\"}]}",
                 "ligne 1, colonne 25 : touches[1].commande : il faut une liste de textes, pas "
                 "un texte"},
        CasFaute{"argument_nombre", "{\"touches\":[{\"commande\":[\"sleep\", 10]}]}",
                 "ligne 1, colonne 35 : touches[1].commande[2] : il faut un texte, pas un nombre"},
        CasFaute{"sonde_texte", "{\"touches\":[{\"sonde\":\"pmset -g batt\"}]}",
                 "ligne 1, colonne 22 : touches[1].sonde : il faut une liste de textes, pas un "
                 "texte"},
        CasFaute{"sonde_argument_booleen", "{\"touches\":[{\"sonde\":[\"true\", true]}]}",
                 "ligne 1, colonne 31 : touches[1].sonde[2] : il faut un texte, pas un booléen"},
        CasFaute{"toutes_texte", "{\"touches\":[{\"toutes\":\"30\"}]}",
                 "ligne 1, colonne 23 : touches[1].toutes : il faut un entier, pas un texte"},
        CasFaute{"toutes_fraction", "{\"touches\":[{\"toutes\":7.5}]}",
                 "ligne 1, colonne 23 : touches[1].toutes : il faut un entier, sans virgule ni "
                 "exposant"},
        CasFaute{"confirmer_texte", "{\"touches\":[{\"confirmer\":\"oui\"}]}",
                 "ligne 1, colonne 26 : touches[1].confirmer : il faut un booléen (true ou "
                 "false), pas un texte"},
        CasFaute{"delai_texte", "{\"touches\":[{},{\"delai\":\"30\"}]}",
                 "ligne 1, colonne 25 : touches[2].delai : il faut un entier, pas un texte"},
        // Un champ entier : un nombre sans fraction ni exposant, dans 64 bits signés.
        CasFaute{"delai_fraction", "{\"touches\":[{\"delai\":1.5}]}",
                 "ligne 1, colonne 22 : touches[1].delai : il faut un entier, sans virgule ni "
                 "exposant"},
        CasFaute{"delai_exposant", "{\"touches\":[{\"delai\":1e2}]}",
                 "ligne 1, colonne 22 : touches[1].delai : il faut un entier, sans virgule ni "
                 "exposant"},
        CasFaute{"delai_entier_ecrit_1_0", "{\"touches\":[{\"delai\":60.0}]}",
                 "ligne 1, colonne 22 : touches[1].delai : il faut un entier, sans virgule ni "
                 "exposant"},
        CasFaute{"delai_2_63", "{\"touches\":[{\"delai\":9223372036854775808}]}",
                 "ligne 1, colonne 22 : touches[1].delai : nombre trop grand pour un entier de "
                 "64 bits"},
        CasFaute{"delai_moins_2_64", "{\"touches\":[{\"delai\":-18446744073709551616}]}",
                 "ligne 1, colonne 22 : touches[1].delai : nombre trop grand pour un entier de "
                 "64 bits"},
        // Au-delà de tout double : la valeur est refusée comme les autres, à sa place.
        CasFaute{"delai_1e999", "{\"touches\":[{\"delai\":1e999}]}",
                 "ligne 1, colonne 22 : touches[1].delai : nombre hors limites"},
        CasFaute{"delai_moins_1_5e400", "{\"touches\":[{\"delai\":-1.5E+400}]}",
                 "ligne 1, colonne 22 : touches[1].delai : nombre hors limites"},
        CasFaute{"ecran_1e999", "{\"ecran\":1e999}",
                 "ligne 1, colonne 10 : ecran : il faut un texte, pas un nombre"},
        // Syntaxe : la position compte les caractères, pas les octets.
        CasFaute{"virgule_finale", "{\"ecran\":\"é\",}",
                 "ligne 1, colonne 14 : il faut un texte entre guillemets ici, pas « } »"},
        CasFaute{"deux_points_oublies", "{\n\"ecran\" \"e\"}",
                 "ligne 2, colonne 9 : il faut « : » ici, pas un texte entre guillemets"},
        // La virgule oubliée en fin de ligne : l'endroit montré est juste, mais la
        // faute est sur la ligne d'avant.
        CasFaute{"virgule_oubliee_entre_cles", "{\n  \"ecran\": \"e:1\"\n  \"jeton\": \"j\"\n}",
                 "ligne 3, colonne 3 : il faut « } » ici, pas un texte entre guillemets "
                 "(virgule manquante à la fin de la ligne 2 ?)"},
        CasFaute{"virgule_oubliee_entre_touches",
                 "{\"touches\": [\n  {\"id\": \"a\"}\n  {\"id\": \"b\"}\n]}",
                 "ligne 3, colonne 3 : il faut « ] » ici, pas « { » (virgule manquante à la fin de "
                 "la ligne 2 ?)"},
        CasFaute{"virgule_oubliee_sur_la_ligne", "{\"touches\":[{\"commande\": [\"ls\" \"-l\"]}]}",
                 "ligne 1, colonne 32 : il faut « ] » ici, pas un texte entre guillemets "
                 "(virgule manquante ?)"},
        CasFaute{"guillemet_oublie", "{\"ecran\":\"e:1,\n\"jeton\":\"j\"}",
                 "ligne 1, colonne 15 : retour à la ligne dans un texte (guillemet fermant "
                 "oublié ?)"},
        CasFaute{"mot_sans_guillemets", "{\"ecran\": localhost}",
                 "ligne 1, colonne 11 : mot inconnu : un texte s'écrit entre guillemets, seuls "
                 "true, false et null s'en passent"},
        CasFaute{"objet_non_ferme", "{\"ecran\":\"e\"\n",
                 "ligne 2, colonne 1 : le texte s'arrête trop tôt : il manque « } »"},
        CasFaute{"valeur_manquante", "{\"ecran\":}",
                 "ligne 1, colonne 10 : il faut une valeur ici, pas « } »"},
        CasFaute{"echappement", "{\"ecran\":\"a\\qb\"}",
                 "ligne 1, colonne 13 : après « \\ », seuls \" \\ / b f n r t u sont permis"},
        CasFaute{"fichier_vide", "", "ligne 1, colonne 1 : fichier vide : il faut un objet JSON"},
        CasFaute{"fichier_blanc", "\n\n  ",
                 "ligne 3, colonne 3 : fichier vide : il faut un objet JSON"}),
    essai::NomDuCas());

// Le décodage strict s'arrête à la première faute ; le décodage tolérant saute clés
// inconnues et valeurs du mauvais type (même imbriquées) et remplit tout le reste.
TEST(DecoderConfig, ToleranceApresFaute) {
  const auto d = decoderConfig(R"({
    "ecrann": {"ecran": "piege", "touches": [{"id": "piege"}]},
    "ecran": "e:1",
    "machine": 42,
    "jeton": "j",
    "touches": [
      {"id": "a", "libele": "A", "delai": "60", "commande": ["ls", 3, "-l"]},
      {"id": "b", "confirmer": "oui", "autre": [[{"id": "piege"}]], "libelle": "B"}
    ]
  })");
  EXPECT_THAT(d.erreur.message(), StartsWith("ligne 2, colonne 5 : clé inconnue « ecrann »"));
  EXPECT_EQ(d.config.Ecran, "e:1");
  EXPECT_EQ(d.config.Machine, "");
  EXPECT_EQ(d.config.Jeton, "j");
  ASSERT_EQ(d.config.Touches.size(), 2u);
  EXPECT_EQ(d.config.Touches[0].ID, "a");
  EXPECT_EQ(d.config.Touches[0].Libelle, "");
  EXPECT_EQ(d.config.Touches[0].Delai, 0);
  EXPECT_THAT(d.config.Touches[0].Commande, ElementsAre("ls", "-l"));
  EXPECT_EQ(d.config.Touches[1].ID, "b");
  EXPECT_EQ(d.config.Touches[1].Libelle, "B");
  EXPECT_FALSE(d.config.Touches[1].Confirmer);
}

TEST(DecoderConfig, ToleranceGardeCeQuiPrecedeLaFauteDeSyntaxe) {
  const auto d = decoderConfig("{\"ecran\":\"e:1\",\"jeton\":\"j\",\"touches\":[{\"id\":\"a\",}]}");
  EXPECT_THAT(d.erreur.message(), HasSubstr("il faut un texte entre guillemets ici, pas « } »"));
  EXPECT_EQ(d.config.Ecran, "e:1");
  EXPECT_EQ(d.config.Jeton, "j");
}

// Un nombre démesuré dans un fichier bien formé n'arrête pas le décodage : la valeur est
// refusée à sa place et tout ce qui suit, l'identité comprise, est lu.
TEST(DecoderConfig, NombreDemesureNArretePasLeDecodage) {
  const auto d = decoderConfig(
      R"({"touches":[{"id":"a","libelle":"A","commande":["/bin/true"],"delai":1e999},)"
      R"({"id":"b","delai":7,"libelle":"\"1e999","icone":"-1e999"}],"ecran":"h:1","jeton":"t"})");
  EXPECT_EQ(d.erreur.message(), "ligne 1, colonne 70 : touches[1].delai : nombre hors limites");
  EXPECT_EQ(d.config.Ecran, "h:1");
  EXPECT_EQ(d.config.Jeton, "t");
  ASSERT_EQ(d.config.Touches.size(), 2u);
  EXPECT_EQ(d.config.Touches[0].Delai, 0);
  EXPECT_EQ(d.config.Touches[1].Delai, 7);
  // Dans un texte, la même suite de caractères reste du texte.
  EXPECT_EQ(d.config.Touches[1].Libelle, "\"1e999");
  EXPECT_EQ(d.config.Touches[1].Icone, "-1e999");

  // Un entier de 400 chiffres est trop grand pour 64 bits, et ne coupe rien non plus.
  const auto e = decoderConfig("{\"touches\":[{\"delai\":1" + std::string(400, '0') +
                               "}],\"ecran\":\"h:1\",\"inconnue\":1e999,\"jeton\":\"t\"}");
  EXPECT_EQ(e.erreur.message(),
            "ligne 1, colonne 22 : touches[1].delai : nombre trop grand pour un entier de 64 bits");
  EXPECT_EQ(e.config.Ecran, "h:1");
  EXPECT_EQ(e.config.Jeton, "t");

  // Le plus grand double reste un nombre ordinaire (refusé comme flottant) ; une faute
  // de syntaxe juste après un nombre démesuré est dite à sa vraie place.
  EXPECT_EQ(decoderConfig("{\"touches\":[{\"delai\":1.7976931348623157e308}]}").erreur.message(),
            "ligne 1, colonne 22 : touches[1].delai : il faut un entier, sans virgule ni exposant");
  EXPECT_EQ(decoderConfig("{\"ecran\":\"e\",\"x\":1e999 \"y\"}").erreur.message(),
            "ligne 1, colonne 14 : clé inconnue « x » (clés possibles : ecran, machine, jeton, "
            "touches)");
  EXPECT_THAT(decoderConfig("{\"touches\":[{\"delai\":1e999 ]}").erreur.message(),
              StartsWith("ligne 1, colonne 22 : touches[1].delai : nombre hors limites"));
}

// Un \u de demi-caractère (substitut) sans son autre moitié devient U+FFFD, sans faute,
// comme sur le fil ; une paire complète reste le caractère qu'elle code.
TEST(DecoderConfig, DemiCaractereIsoleDevientFFFD) {
  struct Cas {
    const char* echappe;
    const char* attendu;
  };
  const Cas cas[] = {
      // clang-format off
      {R"(\ud800)", "�"},
      {R"(\uDBFF\u0041)", "�A"},
      {R"(\udc00x)", "�x"},
      {R"(\ud800\ud800\udc00)", "�𐀀"},
      // clang-format on
      {R"(\\ud800)", "\\ud800"},  // une barre échappée : pas d'échappement \u
  };
  for (const Cas& c : cas) {
    const auto d = decoderConfig(std::string(R"({"touches":[{"libelle":"A)") + c.echappe +
                                 R"("}],"ecran":"h:1","jeton":"t"})");
    EXPECT_FALSE(d.erreur) << c.echappe << " : " << d.erreur.message();
    ASSERT_EQ(d.config.Touches.size(), 1u) << c.echappe;
    EXPECT_EQ(d.config.Touches[0].Libelle, std::string("A") + c.attendu) << c.echappe;
    EXPECT_EQ(d.config.Ecran, "h:1") << c.echappe;
  }
}

// Certains éditeurs commencent le fichier par une marque d'ordre des octets : acceptée.
TEST(DecoderConfig, MarqueDOrdreDesOctetsAcceptee) {
  const auto d = decoderConfig("\xEF\xBB\xBF{\"ecran\":\"h:1\",\"jeton\":\"t\"}");
  EXPECT_FALSE(d.erreur) << d.erreur.message();
  EXPECT_EQ(d.config.Ecran, "h:1");
}

// Le jeton est un secret : aucune faute ne recopie une valeur du fichier, qu'il soit du
// mauvais type, mal placé, ou pris dans une faute de syntaxe.
TEST(DecoderConfig, LeJetonNApparaitJamais) {
  const std::string secret = "S3cr3tJ3t0n";
  const std::vector<std::string> textes = {
      R"({"ecran":"e:1","jeton":123456789})",
      R"({"touches":[{"delai":"S3cr3tJ3t0n"}]})",
      R"({"touches":[{"confirmer":"S3cr3tJ3t0n"}]})",
      R"({"touches":[{"commande":"S3cr3tJ3t0n"}]})",
      R"({"touches":["S3cr3tJ3t0n"]})",
      R"({"jeton":["S3cr3tJ3t0n"]})",
      R"({"jeton":{"S3cr3tJ3t0n":1}})",
      R"({"jeton":"S3cr3tJ3t0n\q"})",
      R"({"jeton" "S3cr3tJ3t0n"})",
      R"({"jeton":S3cr3tJ3t0n})",
      R"({"jeton":"x", "S3cr3tJ3t0n"})",
      R"({"jeton":"x" "S3cr3tJ3t0n"})",
      "{\"jeton\":\"S3cr3tJ3t0n",
      "{\"jeton\":\"S3cr3tJ3t0n\n\"}",
      "{\"jeton\":\"S3cr3tJ3t0n\\ud80\"}",
      "\"S3cr3tJ3t0n\"",
  };
  for (const std::string& t : textes) {
    const auto d = decoderConfig(t);
    ASSERT_TRUE(d.erreur) << t;
    EXPECT_THAT(d.erreur.message(), Not(HasSubstr(secret))) << t;
  }
  // Le nombre du jeton ne doit pas être recopié non plus.
  EXPECT_THAT(decoderConfig(textes[0]).erreur.message(), Not(HasSubstr("123456789")));
}

// Des entrées hostiles rendent une faute, jamais un plantage ni une attente sans fin.
TEST(DecoderConfig, EntreesHostiles) {
  const std::string crochets(100000, '[');
  EXPECT_EQ(decoderConfig(crochets).erreur.message(),
            "ligne 1, colonne 1 : il faut un objet, pas une liste");

  // Imbrication profonde sous une clé inconnue, puis la fin du texte.
  std::string objets = "{\"ecran\":\"e:1\",\"x\":";
  for (int i = 0; i < 100000; ++i) objets += "{\"a\":[";
  const auto d = decoderConfig(objets);
  EXPECT_THAT(d.erreur.message(), StartsWith("ligne 1, colonne 16 : clé inconnue « x »"));
  EXPECT_EQ(d.config.Ecran, "e:1");

  // La même imbrication, bien formée et refermée : le décodage va jusqu'au bout.
  std::string ferme = "{\"x\":";
  for (int i = 0; i < 100000; ++i) ferme += "[";
  for (int i = 0; i < 100000; ++i) ferme += "]";
  ferme += ",\"ecran\":\"e:2\"}";
  EXPECT_EQ(decoderConfig(ferme).config.Ecran, "e:2");

  // Plusieurs mégaoctets : un libellé de 4 Mio, puis une faute à la toute fin.
  const std::string grand = "{\"touches\":[{\"libelle\":\"" + std::string(4 << 20, 'x') + "\"}],";
  const auto g = decoderConfig(grand);
  EXPECT_THAT(g.erreur.message(),
              StartsWith("ligne 1, colonne " + std::to_string(grand.size() + 1) +
                         " : le texte s'arrête trop tôt"));
  ASSERT_EQ(g.config.Touches.size(), 1u);
  EXPECT_EQ(g.config.Touches[0].Libelle.size(), std::size_t{4} << 20);

  // Des octets au hasard (graine fixe).
  std::mt19937 alea(20240601);
  for (int essai = 0; essai < 200; ++essai) {
    std::string octets(alea() % 4096, '\0');
    for (char& c : octets) c = static_cast<char>(alea());
    EXPECT_TRUE(decoderConfig(octets).erreur) << "essai " << essai;
  }
}

}  // namespace
}  // namespace tavexo
