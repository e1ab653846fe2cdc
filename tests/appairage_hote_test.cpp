// Le refus d'un nom d'hôte : la page qui le nomme (échappé), et le journal une fois par
// minute et par nom, borné en mémoire.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ecran/page/hote_refuse.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;

TEST(NomDeHost, SansPortNiCrochetsEnMinuscules) {
  struct Cas {
    std::string host, nom;
  };
  for (const Cas& c : std::vector<Cas>{{"Mac-de-Lea.Local:8080", "mac-de-lea.local"},
                                       {"mac.local", "mac.local"},
                                       {"192.0.2.7:80", "192.0.2.7"},
                                       {"[2001:DB8::7]:8080", "2001:db8::7"},
                                       {"[::1]", "::1"},
                                       {"2001:db8::7", "2001:db8::7"},
                                       // Mal formé : aucun nom, donc jamais accepté.
                                       {"[fd00::20:8080", ""},
                                       {"", ""}}) {
    EXPECT_EQ(nomDeHost(c.host), c.nom) << c.host;
  }
}

TEST(PageHoteRefuse, NommeLeNomEchappeEtDitCommentLAccepter) {
  const std::string page = pageHoteRefuse("evil.example<script>\"'&\n");
  EXPECT_NE(page.find("evil.example&lt;script&gt;&quot;&#39;&amp;\xef\xbf\xbd"), std::string::npos) << page;
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("--web-nom"), std::string::npos);
  EXPECT_NE(page.find("« noms »"), std::string::npos);
  EXPECT_NE(page.find("lang=\"fr\""), std::string::npos);
  EXPECT_NE(page.find("Nom d'hôte refusé"), std::string::npos);
  // Un nom démesuré est coupé.
  EXPECT_LT(pageHoteRefuse(std::string(100000, 'a')).size(), 2000u);
}

TEST(UneFoisParNom, UneLigneParMinuteEtParNom) {
  UneFoisParNom limite;
  const UneFoisParNom::Instant t0{};
  EXPECT_TRUE(limite.aDire("a.local", t0));
  EXPECT_FALSE(limite.aDire("a.local", t0 + 59s));
  EXPECT_TRUE(limite.aDire("b.local", t0 + 59s));
  EXPECT_TRUE(limite.aDire("a.local", t0 + 60s));
  EXPECT_FALSE(limite.aDire("b.local", t0 + 60s));
}

TEST(UneFoisParNom, DesNomsInventesSansFinNeDebordentPas) {
  UneFoisParNom limite;
  const UneFoisParNom::Instant t0{};
  int dits = 0;
  for (int i = 0; i < 10000; ++i) dits += limite.aDire("n" + std::to_string(i) + ".example", t0);
  // Les kNomsMax premiers, puis une seule ligne pour tous les autres.
  EXPECT_EQ(dits, static_cast<int>(UneFoisParNom::kNomsMax) + 1);
  // La fenêtre passée, la place revient.
  EXPECT_TRUE(limite.aDire("n9999.example", t0 + 61s));
}

}  // namespace
}  // namespace tavexo
