// Ce qui ne lance aucun outil : lecture des sorties de open et lsappinfo, nom du fichier
// d'icône, chemins, SHA-256.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/macos.h"
#include "systeme/sha256.h"
#include "commun/erreur.h"
#include "commun/texte.h"

namespace tavexo {
namespace {

using ::testing::UnorderedElementsAreArray;

TEST(ErreurOpen, MessageRenduALEcran) {
  const Erreur statut("exit status 1");
  const std::string l80(80, 'x');
  struct Cas {
    const char* nom;
    std::string sortie;
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      {"id inconnu, quoi qu'il y ait autour",
       "2024-01-01 open[12] error\nUnable to find application with bundle identifier "
       "com.x.y\n_LSOpenURLsWithCompletionHandler() failed\n"
       "LSCopyApplicationURLsForBundleIdentifier() failed with error -10814\n",
       "app introuvable"},
      {"premiere ligne apres rognage", "\n\n  Le fichier est verrouillé.  \nsuite\n",
       "Le fichier est verrouillé.  "},
      {"80 caracteres gardes", l80 + "\nsuite", l80},
      {"81 caracteres coupes", l80 + "y", std::string(79, 'x') + "\u2026"},
      {"81 caracteres accentues coupes en points de code",
       [] {
         std::string s;
         for (int i = 0; i < 81; ++i) s += "\xc3\xa9";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 79; ++i) s += "\xc3\xa9";
         return s + "\u2026";
       }()},
      // La recherche se fait sur tout le texte, pas seulement la première ligne.
      {"id inconnu en fin de sortie", "autre chose\nLSCopyApplicationURLsForBundleIdentifier",
       "app introuvable"},
      // Certaines versions de macOS n'impriment que cette forme-là.
      {"id inconnu, seconde forme seule",
       "Unable to find application with bundle identifier com.x.y\n", "app introuvable"},
  };
  for (const auto& c : cas) {
    const Erreur e = erreurOpen(c.sortie, statut);
    ASSERT_TRUE(e) << c.nom;
    EXPECT_EQ(e.message(), c.attendu) << c.nom;
    EXPECT_FALSE(e.est(statut)) << c.nom;
  }
}

TEST(ErreurOpen, SortieVideRendLErreurDuLancement) {
  const Erreur statut("exit status 7");
  for (const std::string sortie : {"", " \n\t\r\n", "\xc2\xa0\n"}) {
    const Erreur e = erreurOpen(sortie, statut);
    EXPECT_TRUE(e.est(statut));
    EXPECT_EQ(e.message(), "exit status 7");
  }
}

TEST(BundlesOuverts, LignesRetenues) {
  struct Cas {
    const char* nom;
    std::string listage;
    std::vector<std::string> attendus;
  };
  const std::vector<Cas> cas = {
      {"listage vide", "", {}},
      {"aucune ligne bundleID", "1) \"Finder\" ASN:0x0-0x1001:\n    pid = 345\n", {}},
      {"listage typique",
       "[ CGSConnection ]\n"
       " 1) \"Finder\" ASN:0x0-0x1001-\"Finder\":\n"
       "    bundleID=\"com.apple.finder\"\n"
       "    bundle path=\"/System/Library/CoreServices/Finder.app\"\n"
       " 2) \"Notes\" ASN:0x0-0x2002-\"Notes\":\n"
       "\tbundleID=\"com.apple.Notes\"   type=\"Foreground\"\n",
       {"com.apple.finder", "com.apple.Notes"}},
      {"sans retrait, en tete et sans fin de ligne", "bundleID=\"a.b\"", {"a.b"}},
      // Un id ne compte qu'une fois, quelle que soit sa casse : la première vue reste.
      {"doublons et casse",
       "  bundleID=\"x.y\"\n  bundleID=\"X.Y\"\n  bundleID=\"x.y\"\n",
       {"x.y"}},
      {"guillemets vides", "  bundleID=\"\"\n  bundleID=\"\"x\"\n", {}},
      {"texte avant sur la ligne",
       "  name=\"A\" bundleID=\"a\"\n  bundle bundleID=\"b\"\n  xbundleID=\"c\"\n",
       {}},
      {"lignes blanches avant", "entete\n\n\r\n \f\n   bundleID=\"a\"\n", {"a"}},
      {"fins de ligne CRLF", "x\r\n  bundleID=\"a\"\r\n  bundleID=\"b\"\r\n", {"a", "b"}},
      // \v et l'espace insécable ne sont pas des blancs pour l'expression du listage.
      {"blancs hors classe", "\vbundleID=\"a\"\n\xc2\xa0 bundleID=\"b\"\n", {}},
      // La capture va jusqu'au guillemet suivant, même sur une autre ligne ; les
      // lignes qu'elle couvre ne sont pas relues.
      {"capture sur deux lignes",
       "  bundleID=\"a\n  bundleID=\"b\"\n  bundleID=\"c\"\n",
       {"a\n  bundleID=", "c"}},
      {"guillemet fermant absent", "  bundleID=\"a\n  bundleID=b\n", {}},
      {"casse du mot cle", "  BundleID=\"a\"\n  bundleid=\"b\"\n", {}},
      {"octets invalides gardes tels quels", "  bundleID=\"\xff\xfe\"\n", {"\xff\xfe"}},
  };
  for (const auto& c : cas) {
    const Ouvertes o = bundlesOuverts(c.listage);
    std::vector<std::string> cles;
    for (const auto& [cle, ouverte] : o) {
      cles.push_back(cle);
      EXPECT_TRUE(ouverte) << c.nom;
    }
    EXPECT_THAT(cles, UnorderedElementsAreArray(c.attendus)) << c.nom;
  }
}

TEST(NomIcns, ExtensionAjouteeSeulementAuDernierElement) {
  struct Cas {
    std::string valeur;
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      {"AppIcon", "AppIcon.icns"},
      {"AppIcon.icns", "AppIcon.icns"},
      {"AppIcon.tiff", "AppIcon.tiff"},
      {"AppIcon.", "AppIcon."},
      {"Icones.v2/AppIcon", "Icones.v2/AppIcon.icns"},
      {"Icones/App.Icon", "Icones/App.Icon"},
      {"Icones/", "Icones/.icns"},
      {"  AppIcon\n", "AppIcon.icns"},
      {"\tApp Icon.icns \n", "App Icon.icns"},
      {"", ".icns"},
      {" \n", ".icns"},
  };
  for (const auto& c : cas) EXPECT_EQ(nomIcns(c.valeur), c.attendu) << c.valeur;
}

TEST(Chemins, NettoyageLexical) {
  struct Cas {
    std::string chemin;
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      {"", "."},
      {".", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"//abc//def//", "/abc/def"},
      {"abc/./def/.", "abc/def"},
      {"/./abc", "/abc"},
      {"abc/def/../ghi", "abc/ghi"},
      {"abc/..", "."},
      {"abc/../..", ".."},
      {"../../abc", "../../abc"},
      {"../abc/../..", "../.."},
      {"/..", "/"},
      {"/../abc", "/abc"},
      {"/abc/def/../../..", "/"},
      {"abc/...", "abc/..."},
      {"a/.b/..c", "a/.b/..c"},
  };
  for (const auto& c : cas) EXPECT_EQ(nettoyerChemin(c.chemin), c.attendu) << c.chemin;
}

TEST(Chemins, JointureIgnoreLesElementsVides) {
  EXPECT_EQ(joindreChemins({"/Applications/Notes.app/", "Contents", "Info.plist"}),
            "/Applications/Notes.app/Contents/Info.plist");
  EXPECT_EQ(joindreChemins({"/A.app", "Contents", "Resources", "../../Icone.icns"}),
            "/A.app/Icone.icns");
  EXPECT_EQ(joindreChemins({"", "a", "", "b"}), "a/b");
  EXPECT_EQ(joindreChemins({"", ""}), "");
}

std::string hexa(const std::array<unsigned char, 32>& e) {
  static const char chiffres[] = "0123456789abcdef";
  std::string s;
  for (unsigned char o : e) {
    s.push_back(chiffres[o >> 4]);
    s.push_back(chiffres[o & 15]);
  }
  return s;
}

// Les exemples de FIPS 180-4 et leurs empreintes publiées.
TEST(Sha256, VecteursDeReference) {
  EXPECT_EQ(hexa(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexa(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexa(sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(hexa(sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace tavexo
