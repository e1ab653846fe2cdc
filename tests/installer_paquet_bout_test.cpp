// Le paquet tavexo.app tel que la construction le dispose, et l'installation sous un
// préfixe. L'Info.plist est lu par un vrai lecteur de listes de propriétés (plistlib de
// Python), pas par une recherche de texte : macOS refuserait un fichier mal formé.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/installer.h"
#include "systeme/processus.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using essai::DossierTemporaire;
using essai::reel;

// Des bornes que ces outils n'atteignent pas ; cmake --install sur une machine chargée
// prend quelques secondes.
const Bornes kLarges{std::chrono::minutes(5), std::size_t{64} << 20};

const std::string kPaquet = TAVEXO_PAQUET;

// Une entrée de l'Info.plist : le type Python de sa valeur (str, bool, …) et sa valeur.
struct Valeur {
  std::string type;
  std::string texte;
};

// L'Info.plist lu par plistlib, une ligne « clé TAB type TAB valeur » par entrée. Une
// erreur de lecture (XML mal formé, type inconnu) fait échouer python3, et le test.
std::map<std::string, Valeur> lirePlist(const std::string& chemin) {
  static const char* script =
      "import plistlib, sys\n"
      "with open(sys.argv[1], 'rb') as f:\n"
      "    d = plistlib.load(f)\n"
      "for k in sorted(d):\n"
      "    print(k, type(d[k]).__name__, d[k], sep='\\t')\n";
  Capture c = capturer("python3", {"-c", script, chemin}, true, kLarges);
  std::map<std::string, Valeur> r;
  if (c.erreur) {
    ADD_FAILURE() << c.erreur.message() << "\n" << c.sortie;
    return r;
  }
  std::istringstream in(c.sortie);
  for (std::string ligne; std::getline(in, ligne);) {
    std::size_t a = ligne.find('\t');
    std::size_t b = ligne.find('\t', a + 1);
    if (a == std::string::npos || b == std::string::npos) {
      ADD_FAILURE() << "ligne illisible : " << ligne;
      continue;
    }
    r[ligne.substr(0, a)] = {ligne.substr(a + 1, b - a - 1), ligne.substr(b + 1)};
  }
  return r;
}

std::set<std::string> entrees(const std::string& dossier) {
  std::set<std::string> r;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dossier, ec)) {
    r.insert(e.path().filename().string());
  }
  return r;
}

bool estExecutable(const std::string& chemin) {
  struct stat st;
  return ::stat(chemin.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

// Le programme à `chemin` tourne, et c'est bien tavexo : il refuse un mot inconnu avec
// sa propre ligne fatale.
void verifierQueCEstTavexo(const std::string& chemin) {
  Capture c = capturer(chemin, {"Bidule"}, true, kLarges);
  EXPECT_EQ(c.erreur.message(), "exit status 1") << chemin;
  EXPECT_NE(c.sortie.find("commande \"Bidule\" inconnue : tavexo, ou tavexo installer"),
            std::string::npos)
      << chemin << " : " << c.sortie;
}

// Le programme à `chemin` tourne, et c'est bien l'écran : son aide le nomme.
void verifierQueCEstLEcran(const std::string& chemin) {
  Capture c = capturer(chemin, {"--help"}, true, kLarges);
  EXPECT_FALSE(c.erreur) << chemin << " : " << c.sortie;
  EXPECT_NE(c.sortie.find("tavexo-ecran"), std::string::npos) << chemin << " : " << c.sortie;
}

#ifdef __APPLE__
// La signature du paquet est valide et porte l'identifiant du paquet ; l'écran, scellé
// dedans, a la sienne, valide aussi.
void verifierSignature(const std::string& paquet) {
  Capture v =
      capturer("/usr/bin/codesign", {"--verify", "--strict", "--deep", paquet}, true, kLarges);
  EXPECT_FALSE(v.erreur) << paquet << " : " << v.sortie;
  const std::string ecran = paquet + "/Contents/MacOS/tavexo-ecran";
  Capture e = capturer("/usr/bin/codesign", {"--verify", "--strict", ecran}, true, kLarges);
  EXPECT_FALSE(e.erreur) << ecran << " : " << e.sortie;
  Capture d = capturer("/usr/bin/codesign", {"--display", "--verbose", paquet}, true, kLarges);
  EXPECT_NE(d.sortie.find("Identifier=" + std::string(etiquette) + "\n"), std::string::npos)
      << d.sortie;
}
#endif

TEST(Paquet, DispositionDUnPaquetDApplication) {
  std::set<std::string> contenu = entrees(kPaquet + "/Contents");
#ifdef __APPLE__
  // Le sceau que codesign range à côté ; la signature est vérifiée par codesign même.
  contenu.erase("_CodeSignature");
  verifierSignature(kPaquet);
#endif
  EXPECT_EQ(contenu, (std::set<std::string>{"Info.plist", "MacOS"}));
  EXPECT_EQ(entrees(kPaquet + "/Contents/MacOS"),
            (std::set<std::string>{"tavexo", "tavexo-ecran"}));
  ASSERT_TRUE(estExecutable(kPaquet + "/Contents/MacOS/tavexo"));
  verifierQueCEstTavexo(kPaquet + "/Contents/MacOS/tavexo");
  ASSERT_TRUE(estExecutable(kPaquet + "/Contents/MacOS/tavexo-ecran"));
  verifierQueCEstLEcran(kPaquet + "/Contents/MacOS/tavexo-ecran");
}

// La valeur de `cle`, après avoir vérifié qu'elle existe et qu'elle est du `type` dit ;
// vide sinon.
std::string valeur(const std::map<std::string, Valeur>& plist, const std::string& cle,
                   const std::string& type) {
  auto it = plist.find(cle);
  if (it == plist.end()) {
    ADD_FAILURE() << cle << " absent";
    return "";
  }
  EXPECT_EQ(it->second.type, type) << cle;
  return it->second.texte;
}

TEST(Paquet, InfoPlistDonneLIdentiteAttendueParMacOS) {
  const auto plist = lirePlist(kPaquet + "/Contents/Info.plist");
  struct Cas {
    const char* cle;
    const char* type;
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      // La permission est accordée à cet identifiant, et launchd connaît l'agent sous
      // son étiquette : les deux doivent être la même.
      {"CFBundleIdentifier", "str", std::string(etiquette)},
      // Le nom que montrent les réglages, et que nomme l'indication du journal.
      {"CFBundleName", "str", "tavexo"},
      {"CFBundleExecutable", "str", "tavexo"},
      // Pas d'icône dans le Dock pour un agent d'arrière-plan.
      {"LSUIElement", "bool", "True"},
  };
  for (const Cas& c : cas) EXPECT_EQ(valeur(plist, c.cle, c.type), c.attendu) << c.cle;

  const std::string version = valeur(plist, "CFBundleVersion", "str");
  EXPECT_TRUE(std::regex_match(version, std::regex("[0-9]+(\\.[0-9]+){0,2}"))) << version;
  // Une phrase en français, montrée sous la demande de macOS.
  const std::string pourquoi = valeur(plist, "NSLocalNetworkUsageDescription", "str");
  EXPECT_TRUE(std::regex_match(pourquoi, std::regex("tavexo [^\\n]*écran[^\\n]*\\."))) << pourquoi;
}

// `cmake --install` met l'agent et l'écran sous le préfixe ; sous macOS, le paquet
// signé, et PRÉFIXE/bin/tavexo et PRÉFIXE/bin/tavexo-ecran sont des liens vers ses
// exécutables.
TEST(Installation, LeProgrammeVaSousLePrefixe) {
  DossierTemporaire d;
  ASSERT_FALSE(d.chemin().empty());
  const std::string prefixe = reel(d.chemin());
  Capture c = capturer(TAVEXO_CMAKE, {"--install", TAVEXO_CONSTRUCTION, "--prefix", prefixe}, true,
                       kLarges);
  ASSERT_FALSE(c.erreur) << c.sortie;
  const std::string bin = prefixe + "/bin/tavexo";
  const std::string binEcran = prefixe + "/bin/tavexo-ecran";
  EXPECT_EQ(entrees(prefixe + "/bin"), (std::set<std::string>{"tavexo", "tavexo-ecran"}));
#ifdef __APPLE__
  const std::string paquet = prefixe + "/Applications/tavexo.app";
  verifierSignature(paquet);
  EXPECT_EQ(reel(bin), paquet + "/Contents/MacOS/tavexo");
  EXPECT_EQ(reel(binEcran), paquet + "/Contents/MacOS/tavexo-ecran");
#else
  EXPECT_EQ(entrees(prefixe), std::set<std::string>{"bin"});
  EXPECT_TRUE(estExecutable(bin));
  EXPECT_TRUE(estExecutable(binEcran));
#endif
  verifierQueCEstTavexo(bin);
  verifierQueCEstLEcran(binEcran);
}

// Un dossier d'essai pour remplacer_paquet.cmake : un paquet construit (« version 2 »),
// et selon le cas un dossier d'installation, un ancien paquet installé (« version 1 »,
// avec son sceau) et les restes d'une installation interrompue.
struct Remplacement {
  bool dossierExiste = true;
  bool ancienPaquet = false;
  bool ancienDeCote = false;  // .tavexo.app.ancien, resté d'une installation interrompue
};

class Installations {
 public:
  explicit Installations(const Remplacement& r) {
    racine_ = reel(d_.chemin());
    std::filesystem::create_directories(racine_ + "/construction/tavexo.app/Contents/MacOS");
    d_.ecrire("construction/tavexo.app/Contents/MacOS/tavexo", "version 2", true);
    d_.ecrire("construction/tavexo.app/Contents/Info.plist", "liste 2");
    if (r.dossierExiste) std::filesystem::create_directories(dossier());
    if (r.ancienPaquet) ancien("tavexo.app");
    if (r.ancienDeCote) ancien(".tavexo.app.ancien");
  }

  std::string dossier() const { return racine_ + "/Applications"; }
  std::string exe() const { return dossier() + "/tavexo.app/Contents/MacOS/tavexo"; }

  // remplacer_paquet.cmake lancé seul, sous `env` pour lui passer `environnement`
  // (NOM=valeur…).
  Capture remplacer(const std::vector<std::string>& environnement = {}) const {
    std::vector<std::string> arguments = environnement;
    for (const std::string& a :
         {std::string(TAVEXO_CMAKE), "-DSOURCE=" + racine_ + "/construction/tavexo.app",
          "-DDOSSIER=" + dossier(), std::string("-P"),
          std::string(TAVEXO_SOURCE) + "/agent/remplacer_paquet.cmake"}) {
      arguments.push_back(a);
    }
    return capturer("/usr/bin/env", arguments, true, kLarges);
  }

 private:
  void ancien(const std::string& nom) {
    std::filesystem::create_directories(dossier() + "/" + nom + "/Contents/MacOS");
    std::filesystem::create_directories(dossier() + "/" + nom + "/Contents/_CodeSignature");
    d_.ecrire("Applications/" + nom + "/Contents/MacOS/tavexo", "version 1", true);
    d_.ecrire("Applications/" + nom + "/Contents/_CodeSignature/CodeResources", "ancienne");
  }

  DossierTemporaire d_;
  std::string racine_;
};

// Réinstaller en copiant par-dessus un paquet signé réécrirait ses fichiers en place, et
// macOS tuerait le programme (« Code Signature Invalid ») : le paquet installé est
// remplacé en entier. L'ancien exécutable encore ouvert (l'agent qui tourne) garde son
// contenu, un fichier de l'ancienne version disparaît, l'exécutable garde ses droits, et
// un dossier absent est créé au lieu de recevoir le contenu du paquet (ce que fait
// `cp -R x.app ~/Applications/` quand ~/Applications manque). Rien ne reste à côté.
TEST(Installation, PaquetRemplaceEnEntierJamaisReecritEnPlace) {
  struct Cas {
    const char* nom;
    Remplacement r;
  };
  const std::vector<Cas> cas = {
      {"dossier absent", {false, false, false}},
      {"dossier vide", {true, false, false}},
      {"ancien paquet en place", {true, true, false}},
      {"ancien paquet laissé de côté par une installation interrompue", {true, false, true}},
      {"ancien paquet en place et reste d'une installation interrompue", {true, true, true}},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    Installations inst(c.r);
    int ancien = -1;
    if (c.r.ancienPaquet) {
      ancien = ::open(inst.exe().c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(ancien, 0);
    }
    Capture r = inst.remplacer();
    ASSERT_FALSE(r.erreur) << r.sortie;
    EXPECT_EQ(entrees(inst.dossier()), std::set<std::string>{"tavexo.app"});
    EXPECT_EQ(entrees(inst.dossier() + "/tavexo.app/Contents"),
              (std::set<std::string>{"Info.plist", "MacOS"}));
    EXPECT_EQ(essai::lire(inst.exe()), "version 2");
    EXPECT_TRUE(estExecutable(inst.exe()));
    if (ancien >= 0) {
      char tampon[32] = {};
      EXPECT_EQ(::pread(ancien, tampon, sizeof tampon, 0), 9);
      EXPECT_STREQ(tampon, "version 1");
      ::close(ancien);
    }
  }
}

#ifdef TAVEXO_RENOMMAGE
// `texte` sur une seule ligne, chaque suite de blancs réduite à une espace : CMake coupe
// ses messages d'erreur en lignes.
std::string surUneLigne(const std::string& texte) {
  std::string r;
  for (char c : texte) {
    const bool blanc = c == ' ' || c == '\n' || c == '\t';
    if (!blanc)
      r += c;
    else if (!r.empty() && r.back() != ' ')
      r += ' ';
  }
  return r;
}
#endif

// Quand un renommage échoue (dossier monté ailleurs, droits, disque), l'installation
// échoue en le disant, et l'ancien paquet reste installé, entier, avec son sceau : une
// installation ratée ne laisse jamais le Mac sans agent. Les renommages refusés le sont
// par une bibliothèque préchargée dans cmake.
TEST(Installation, RenommageRefuseLaisseLAncienPaquetInstalle) {
#ifndef TAVEXO_RENOMMAGE
  GTEST_SKIP() << "renommage refusé par LD_PRELOAD : Linux seulement";
#else
  struct Cas {
    const char* nom;
    Remplacement r;
    const char* refuse;  // le renommage dont le départ contient ce texte échoue
  };
  const std::vector<Cas> cas = {
      {"le nouveau paquet ne prend pas la place", {true, true, false}, ".tavexo.app.nouveau/"},
      {"l'ancien paquet ne se met pas de côté", {true, true, false}, "Applications/tavexo.app"},
      {"installation interrompue, puis le nouveau ne prend pas la place",
       {true, false, true},
       ".tavexo.app.nouveau/"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    Installations inst(c.r);
    Capture r = inst.remplacer(
        {"LD_PRELOAD=" TAVEXO_RENOMMAGE, std::string("TAVEXO_ESSAI_RENOMMAGE_REFUSE=") + c.refuse});
    EXPECT_TRUE(r.erreur) << r.sortie;
    EXPECT_NE(surUneLigne(r.sortie).find("l'ancien paquet reste installé"), std::string::npos)
        << r.sortie;
    EXPECT_EQ(entrees(inst.dossier()), std::set<std::string>{"tavexo.app"});
    EXPECT_EQ(essai::lire(inst.exe()), "version 1");
    EXPECT_TRUE(estExecutable(inst.exe()));
    EXPECT_EQ(essai::lire(inst.dossier() + "/tavexo.app/Contents/_CodeSignature/CodeResources"),
              "ancienne");
  }
#endif
}

}  // namespace
}  // namespace tavexo
