// La lecture du flux : découpage en lignes, fin de ligne, limite de longueur, erreurs
// définitives, et reprise après une ligne illisible.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commun/format.h"
#include "protocole/protocole.h"
#include "tests/protocole_outils.h"

namespace tavexo {
namespace {

using essai::SourceChaine;

// Ce que rend une lecture, en une chaîne : le message réécrit, ou « ! » et l'erreur.
std::string resume(const Resultat<Message>& r) {
  if (r.erreur) return "! " + r.erreur.message();
  std::string l = EncoderLigne(r.valeur);
  l.pop_back();
  return l;
}

// Lit jusqu'à une erreur définitive (incluse dans la liste), en vérifiant en chemin
// que le tampon ne dépasse jamais LigneMax.
std::vector<std::string> toutLire(Source& source, std::size_t* capaciteMax = nullptr) {
  Lecteur l = NouveauLecteur(source);
  std::vector<std::string> lus;
  for (int i = 0; i < 100000; ++i) {
    const auto r = l.Lire();
    EXPECT_LE(l.capaciteTampon(), LigneMax);
    if (capaciteMax) *capaciteMax = std::max(*capaciteMax, l.capaciteTampon());
    if (r.erreur.est(ErrFinDeFlux()) || r.erreur.est(ErrLigneTropLongue())) {
      lus.push_back(resume(r));
      return lus;
    }
    // Toute autre erreur est celle d'une ligne, après laquelle on continue.
    if (r.erreur) {
      EXPECT_EQ(r.erreur.message().rfind("message illisible : ", 0), 0u) << r.erreur.message();
      // Reconnue par sa valeur, pas par son texte : c'est ainsi que l'écran la saute.
      EXPECT_TRUE(r.erreur.est(ErrMessageIllisible())) << r.erreur.message();
    }
    lus.push_back(resume(r));
  }
  ADD_FAILURE() << "pas de fin";
  return lus;
}

const std::string kFin = "! fin du flux";

TEST(Lire, FinsDeLigneEtDerniereLigne) {
  struct Cas {
    std::string flux;
    std::vector<std::string> attendu;
  };
  const std::vector<Cas> cas = {
      {"", {kFin}},
      {"{\"type\":\"a\"}\n{\"type\":\"b\"}\r\n{\"type\":\"c\"}",
       {R"({"type":"a"})", R"({"type":"b"})", R"({"type":"c"})", kFin}},
      {"{\"type\":\"a\"}\r", {R"({"type":"a"})", kFin}},  // dernière ligne, CR retiré
      {"{\"type\":\"a\"}\r\r\n",
       {R"({"type":"a"})", kFin}},  // un seul CR retiré, l'autre est un blanc
      {"null\n\n\r\n",
       {R"({"type":""})", "! message illisible : ligne vide", "! message illisible : ligne vide",
        kFin}},
      {"x\n{\"type\":\"a\"}\n{\"numero\":-1}\n{\"type\":\"b\"}\n",
       {"! message illisible : JSON invalide à l'octet 1 : mot inconnu \"x\"", R"({"type":"a"})",
        "! message illisible : champ « numero » : un entier de 0 à 18446744073709551615 était "
        "attendu, "
        "un nombre négatif est venu",
        R"({"type":"b"})", kFin}},
      // Le CR retiré ou non se voit dans un texte que la ligne laisse ouvert.
      {"\"abc\r\n\"abc\r\r\n\"abc\r",
       {"! message illisible : JSON invalide à l'octet 4 : texte sans guillemet fermant "
        "\"\\\"abc\"",
        "! message illisible : JSON invalide à l'octet 5 : caractère de contrôle non échappé dans "
        "un texte \"\\\"abc<U+000D>\"",
        "! message illisible : JSON invalide à l'octet 4 : texte sans guillemet fermant "
        "\"\\\"abc\"",
        kFin}},
      {"{\"detail\":\"a\rb\"}\n",
       {"! message illisible : JSON invalide à l'octet 13 : caractère de contrôle "
        "non échappé dans un texte \"\\\"a<U+000D>\"",
        kFin}},
  };
  // Les mêmes octets, livrés d'un coup ou par petits morceaux, donnent les mêmes lignes.
  for (std::size_t morceau : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
    for (const auto& c : cas) {
      SourceChaine source(c.flux, morceau);
      EXPECT_EQ(toutLire(source), c.attendu) << quoter(c.flux) << " par " << morceau;
    }
  }
}

TEST(Lire, ErreursDefinitives) {
  // Fin du flux : rendue de nouveau sans redemander à la source.
  SourceChaine vide("");
  Lecteur l = NouveauLecteur(vide);
  EXPECT_TRUE(l.Lire().erreur.est(ErrFinDeFlux()));
  const int appels = vide.appels;
  EXPECT_TRUE(l.Lire().erreur.est(ErrFinDeFlux()));
  EXPECT_EQ(vide.appels, appels);
  EXPECT_EQ(ErrFinDeFlux().message(), "fin du flux");

  // L'erreur de la source passe telle quelle ; la ligne commencée est perdue.
  const Erreur delai("délai de lecture dépassé");
  SourceChaine coupee("{\"type\":\"a\"}\n{\"type\":", 5, delai);
  Lecteur lc = NouveauLecteur(coupee);
  EXPECT_EQ(resume(lc.Lire()), R"({"type":"a"})");
  for (int i = 0; i < 2; ++i) {
    const auto r = lc.Lire();
    EXPECT_TRUE(r.erreur.est(delai));
    EXPECT_EQ(r.erreur.message(), "délai de lecture dépassé");
    EXPECT_EQ(r.valeur.Type, "");
  }

  // Une source qui lève ne fait pas lever Lire.
  class SourceQuiLeve : public Source {
   public:
    Resultat<std::size_t> lire(char*, std::size_t) override { throw std::runtime_error("boum"); }
  } leve;
  Lecteur ll = NouveauLecteur(leve);
  const auto r1 = ll.Lire();
  ASSERT_TRUE(r1.erreur);
  EXPECT_TRUE(ll.Lire().erreur.est(r1.erreur));
}

// La limite compte la fin de ligne : LigneMax octets en tout, \r\n compris.
TEST(Lire, LimiteDeLigne) {
  EXPECT_EQ(ErrLigneTropLongue().message(), "ligne de plus de 6291456 octets");
  // Une ligne JSON d'exactement `n` octets : {"detail":"xxx…"}.
  auto ligne = [](std::size_t n) { return R"({"detail":")" + std::string(n - 13, 'x') + R"("})"; };
  auto lue = [](std::size_t n) {
    return R"({"type":"","detail":")" + std::string(n - 13, 'x') + R"("})";
  };
  const std::string suite = "{\"type\":\"b\"}\n";
  const std::string trop = "! " + ErrLigneTropLongue().message();
  struct Cas {
    const char* nom;
    std::string flux;
    std::vector<std::string> attendu;
  };
  const std::vector<Cas> cas = {
      {"LigneMax-1 + LF",
       ligne(LigneMax - 1) + "\n" + suite,
       {lue(LigneMax - 1), R"({"type":"b"})", kFin}},
      {"LigneMax-2 + CRLF",
       ligne(LigneMax - 2) + "\r\n" + suite,
       {lue(LigneMax - 2), R"({"type":"b"})", kFin}},
      {"LigneMax-1 + CRLF", ligne(LigneMax - 1) + "\r\n" + suite, {trop}},
      {"LigneMax + LF", ligne(LigneMax) + "\n" + suite, {trop}},
      {"LigneMax-1 à la fin", ligne(LigneMax - 1), {lue(LigneMax - 1), kFin}},
      {"LigneMax à la fin", ligne(LigneMax), {trop}},
      {"trop longue après une ligne courte",
       suite + ligne(LigneMax + 10) + "\n",
       {R"({"type":"b"})", trop}},
  };
  for (const auto& c : cas) {
    SourceChaine source(c.flux, 100003);
    std::size_t capacite = 0;
    const auto lus = toutLire(source, &capacite);
    EXPECT_EQ(lus, c.attendu) << c.nom;
    EXPECT_EQ(capacite, LigneMax) << c.nom;
  }

  // Définitive : même si d'autres lignes suivent, on ne lit plus rien.
  SourceChaine source(ligne(LigneMax) + "\n" + suite);
  Lecteur l = NouveauLecteur(source);
  EXPECT_TRUE(l.Lire().erreur.est(ErrLigneTropLongue()));
  EXPECT_TRUE(l.Lire().erreur.est(ErrLigneTropLongue()));
}

TEST(Lire, TamponQuiNeGranditQuAuBesoin) {
  // Beaucoup de lignes courtes : le tampon reste à 64 Kio.
  std::string courtes;
  for (int i = 0; i < 20000; ++i) courtes += "{\"type\":\"battement\"}\n";
  SourceChaine s1(courtes, 4000);
  std::size_t c1 = 0;
  EXPECT_EQ(toutLire(s1, &c1).size(), 20001u);
  EXPECT_EQ(c1, 65536u);
  // Une ligne de 100 000 octets : un doublement suffit.
  SourceChaine s2(R"({"detail":")" + std::string(100000, 'y') + "\"}\n");
  std::size_t c2 = 0;
  EXPECT_EQ(toutLire(s2, &c2).size(), 2u);
  EXPECT_EQ(c2, 131072u);
}

// Aucune suite d'octets ne fait planter, lever ou déborder le lecteur : chaque ligne
// donne un message ou « message illisible », et le flux finit normalement.
TEST(Lire, OctetsQuelconques) {
  std::string flux;
  flux += std::string(LigneMax - 1, '[') + "\n";
  flux += "\xff\xfe\xfd\n";
  flux += std::string("\0\0\0\n", 4);
  flux += std::string("{\"type\":\"a\0\"}\n", 14);
  flux += "{\"detail\":\"\\ud800\\udfff\\udc00\"}\n";
  flux += "{\"type\":\"\xc3\"}\n";
  flux += "\xef\xbb\xbf{}\n";
  flux += "{\"x\":" + std::string(100000, '{') + "\n";
  std::uint32_t graine = 12345;
  for (int i = 0; i < 300; ++i) {
    const std::size_t n = (graine >> 8) % 200;
    for (std::size_t k = 0; k < n; ++k) {
      graine = graine * 1103515245 + 12345;
      const char alphabet[] = "{}[]\":,\\u0123456789abcdefnulltrue \r\t\x80\xbf\xc3\xe2\xf0\xff";
      flux += alphabet[(graine >> 16) % (sizeof alphabet - 1)];
    }
    flux += (i % 3 == 0) ? "\r\n" : "\n";
  }
  SourceChaine source(flux, 777);
  std::size_t capacite = 0;
  const auto lus = toutLire(source, &capacite);
  EXPECT_EQ(lus.back(), kFin);
  EXPECT_EQ(lus.size(), 8u + 300u + 1u);
  EXPECT_EQ(lus[0], "! message illisible : un objet JSON était attendu, un tableau est venu");
  // \ud800\udfff forment une paire (U+103FF) ; \udc00 reste seul.
  EXPECT_EQ(lus[4], "{\"type\":\"\",\"detail\":\"\xF0\x90\x8F\xBF\xEF\xBF\xBD\"}");
  EXPECT_EQ(lus[5], "{\"type\":\"\xEF\xBF\xBD\"}");
  EXPECT_LE(capacite, LigneMax);
}

}  // namespace
}  // namespace tavexo
