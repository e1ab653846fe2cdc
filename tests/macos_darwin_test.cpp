// Applications et icônes face aux outils de macOS, remplacés par de petits scripts qui
// se comportent comme eux (dans ce que l'agent en lit) et notent chacun de leurs appels.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/config.h"
#include "agent/macos_darwin.h"
#include "systeme/outils.h"
#include "systeme/processus.h"
#include "systeme/sha256.h"

namespace tavexo {
namespace {

namespace fs = std::filesystem;
using Appels = std::vector<std::vector<std::string>>;
using ::testing::_;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

const std::string kFixture = std::string(TAVEXO_SOURCE) + "/tests/donnees/icone16.png";

std::string lire(const std::string& chemin) {
  std::ifstream f(chemin, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void ecrire(const std::string& chemin, const std::string& contenu) {
  std::ofstream f(chemin, std::ios::binary | std::ios::trunc);
  f << contenu;
  ASSERT_TRUE(f.good()) << chemin;
}

// Chaque test a son dossier : bin/ pour les remplaçants des outils, et de quoi leur
// servir de sources et de cache.
class OutilsMacos : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string modele = (fs::temp_directory_path() / "tavexo-macos-XXXXXX").string();
    ASSERT_NE(::mkdtemp(modele.data()), nullptr);
    dossier_ = modele;
    ASSERT_TRUE(fs::create_directory(dossier_ + "/bin"));
    Outils o;
    o.open = dossier_ + "/bin/open";
    o.lsappinfo = dossier_ + "/bin/lsappinfo";
    o.mdfind = dossier_ + "/bin/mdfind";
    o.plutil = dossier_ + "/bin/plutil";
    o.sips = dossier_ + "/bin/sips";
    o.osascript = dossier_ + "/bin/osascript";
    remplacerOutils(o);
  }
  void TearDown() override {
    remplacerOutils(Outils());
    fs::remove_all(dossier_);
  }

  // Installe le remplaçant de l'outil `nom` : il note ses arguments dans bin/nom.appels
  // (une ligne « -- » puis un argument par ligne), puis exécute `corps`.
  void outil(const std::string& nom, const std::string& corps) {
    const std::string chemin = dossier_ + "/bin/" + nom;
    ecrire(chemin, "#!/bin/sh\n{ echo --; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" +
                       chemin + ".appels'\n" + corps + "\n");
    ASSERT_EQ(::chmod(chemin.c_str(), 0755), 0);
  }

  // Le sips remplaçant : écrit à l'endroit de --out ce que `ecrireSortie` y met
  // (commande shell où $out est la destination).
  void sips(const std::string& ecrireSortie) {
    outil("sips", "out=\nwhile [ $# -gt 0 ]; do [ \"$1\" = --out ] && out=$2; shift; done\n" +
                      ecrireSortie);
  }
  void sipsQuiCopie() { sips("cp '" + kFixture + "' \"$out\""); }

  Appels appels(const std::string& nom) const {
    Appels a;
    std::ifstream f(dossier_ + "/bin/" + nom + ".appels");
    for (std::string ligne; std::getline(f, ligne);) {
      if (ligne == "--")
        a.emplace_back();
      else
        a.back().push_back(ligne);
    }
    return a;
  }

  std::string dossier_;
};

// --- Applications -------------------------------------------------------------------

TEST_F(OutilsMacos, OuvrirReussitQuoiQueLOutilEcrive) {
  outil("open", "echo 'LSCopyApplicationURLsForBundleIdentifier' >&2\nexit 0");
  EXPECT_FALSE(ouvrirApplication("com.apple.Notes"));
  EXPECT_THAT(appels("open"), ElementsAre(ElementsAre("-b", "com.apple.Notes")));
}

TEST_F(OutilsMacos, OuvrirEchoueAvecLeMessageDeLOutil) {
  const std::string l81(81, 'z');
  struct Cas {
    const char* nom;
    std::string corps;
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      // L'id nommé : c'est lui qu'il faut corriger.
      {"id inconnu (sur la sortie d'erreur)",
       "echo 'Unable to find application named com.x.y'\n"
       "echo 'LSCopyApplicationURLsForBundleIdentifier() failed with error -10814' >&2\nexit 1",
       "app introuvable : com.x.y"},
      {"id inconnu, seconde forme seule",
       "echo 'Unable to find application with bundle identifier com.x.y' >&2\nexit 1",
       "app introuvable : com.x.y"},
      {"statut sans message", "exit 3", "exit status 3"},
      {"statut avec des blancs seulement", "printf ' \\n\\t\\n'\nexit 4", "exit status 4"},
      // Les deux flux vont dans un même tampon, dans l'ordre où l'outil écrit.
      {"erreur ecrite avant la sortie",
       "echo \"  Le volume n'est pas monté.\" >&2\necho 'suite'\nexit 1",
       "Le volume n'est pas monté."},
      {"ligne longue coupee", "echo '" + l81 + "'\nexit 1", std::string(79, 'z') + "\u2026"},
      {"mort par signal", "kill -9 $$", "signal: 9"},
  };
  for (const auto& c : cas) {
    outil("open", c.corps);
    const Erreur e = ouvrirApplication("com.x.y");
    ASSERT_TRUE(e) << c.nom;
    EXPECT_EQ(e.message(), c.attendu) << c.nom;
  }
}

TEST_F(OutilsMacos, OuvrirSansOutilDonneLErreurDeLancement) {
  const Erreur e = ouvrirApplication("com.apple.Notes");
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr(dossier_ + "/bin/open"));
}

TEST_F(OutilsMacos, ApplicationsOuvertesLitLaSortieStandardSeule) {
  outil("lsappinfo",
        "cat <<'FIN'\n"
        " 1) \"Finder\" ASN:0x0-0x1001-\"Finder\":\n"
        "    bundleID=\"com.apple.finder\"\n"
        " 2) \"Notes\" ASN:0x0-0x2002-\"Notes\":\n"
        "    bundleID=\"com.apple.Notes\"\n"
        "FIN\n"
        "echo '    bundleID=\"com.erreur.seulement\"' >&2");
  const Resultat<Ouvertes> r = applicationsOuvertes();
  ASSERT_FALSE(r.erreur) << r.erreur.message();
  EXPECT_EQ(r.valeur, (Ouvertes{{"com.apple.finder", true}, {"com.apple.Notes", true}}));
  EXPECT_THAT(appels("lsappinfo"), ElementsAre(ElementsAre("list")));
}

TEST_F(OutilsMacos, ApplicationsOuvertesEchoueSansEnsemble) {
  // Pas d'outil du tout, puis un outil qui liste quelque chose mais finit mal.
  EXPECT_TRUE(applicationsOuvertes().erreur);
  outil("lsappinfo", "echo '  bundleID=\"com.apple.finder\"'\nexit 2");
  const Resultat<Ouvertes> r = applicationsOuvertes();
  ASSERT_TRUE(r.erreur);
  EXPECT_EQ(r.erreur.message(), "exit status 2");
  EXPECT_THAT(r.valeur, IsEmpty());
}

// --- Fichier d'icône d'une application ----------------------------------------------

TEST_F(OutilsMacos, FichierIconeSuitLaPremiereLigneDeLaRecherche) {
  struct Cas {
    const char* nom;
    std::string mdfind;  // corps du remplaçant
    std::string attendu;
    std::string plist;  // argument attendu de plutil ; vide : plutil ne tourne pas
  };
  const std::vector<Cas> cas = {
      {"premier chemin retenu", "printf '/Apps/Notes.app\\n/Autres/Notes.app\\n'",
       "/Apps/Notes.app/Contents/Resources/AppIcon.icns", "/Apps/Notes.app/Contents/Info.plist"},
      {"ligne rognee et chemin nettoye", "printf '  /Apps/./Notes.app/ '",
       "/Apps/Notes.app/Contents/Resources/AppIcon.icns", "/Apps/Notes.app/Contents/Info.plist"},
      {"rien trouve", "true", "", ""},
      {"premiere ligne blanche", "printf ' \\t\\n/Apps/Notes.app\\n'", "", ""},
      {"chemin sur la sortie d'erreur seulement", "echo /Apps/Notes.app >&2", "", ""},
      {"recherche en echec", "echo /Apps/Notes.app\nexit 1", "", ""},
  };
  outil("plutil", "echo AppIcon");
  for (const auto& c : cas) {
    outil("mdfind", c.mdfind);
    fs::remove(dossier_ + "/bin/mdfind.appels");
    fs::remove(dossier_ + "/bin/plutil.appels");
    EXPECT_EQ(fichierIcone("com.apple.Notes"), c.attendu) << c.nom;
    EXPECT_THAT(appels("mdfind"),
                ElementsAre(ElementsAre("kMDItemCFBundleIdentifier == 'com.apple.Notes'")))
        << c.nom;
    if (c.plist.empty()) {
      EXPECT_THAT(appels("plutil"), IsEmpty()) << c.nom;
    } else {
      EXPECT_THAT(appels("plutil"), ElementsAre(ElementsAre("-extract", "CFBundleIconFile", "raw",
                                                            "-o", "-", c.plist)))
          << c.nom;
    }
  }
}

TEST_F(OutilsMacos, IconeDeAppNommeLeFichierDesRessources) {
  struct Cas {
    std::string plutil;  // corps du remplaçant
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      {"echo AppIcon", "/A.app/Contents/Resources/AppIcon.icns"},
      {"printf 'Logo.png'", "/A.app/Contents/Resources/Logo.png"},
      // Une sortie vide n'est pas refusée ici ; convertir ne trouvera pas le fichier.
      {"true", "/A.app/Contents/Resources/.icns"},
      {"echo ../../Partage//Icone", "/A.app/Partage/Icone.icns"},
      {"echo 'Could not extract value' >&2\nexit 1", ""},
  };
  for (const auto& c : cas) {
    outil("plutil", c.plutil);
    EXPECT_EQ(iconeDeApp("/A.app"), c.attendu) << c.plutil;
  }
}

// --- Conversion et cache ------------------------------------------------------------

class Conversion : public OutilsMacos {
 protected:
  void SetUp() override {
    OutilsMacos::SetUp();
    umask_ = ::umask(022);
    source_ = dossier_ + "/logo.png";
    ecrire(source_, "une image de toute taille");  // 25 octets
    dater(source_, 1700000000, 123456789);
    cache_ = dossier_ + "/home/Library/Caches/tavexo";
  }
  void TearDown() override {
    ::umask(umask_);
    OutilsMacos::TearDown();
  }

  std::vector<std::string> entrees() const {
    std::vector<std::string> noms;
    if (!fs::exists(cache_)) return noms;
    for (const auto& e : fs::directory_iterator(cache_)) noms.push_back(e.path().string());
    return noms;
  }

  static void dater(const std::string& chemin, time_t s, long ns) {
    const struct timespec dates[2] = {{0, UTIME_OMIT}, {s, ns}};
    ASSERT_EQ(::utimensat(AT_FDCWD, chemin.c_str(), dates, 0), 0);
  }

  mode_t umask_ = 0;
  std::string source_;
  std::string cache_;
};

// Le nom de l'entrée, recalculé ici d'après sa définition (« chemin|date ns|taille »)
// pour une source de date et de taille connues : il doit rester le même d'une version
// de l'agent à l'autre pour que le cache serve.
std::string entreeAttendue(const std::string& cache, const std::string& cle) {
  const auto e = sha256(cle);
  char hexa[17];
  for (std::size_t i = 0; i < 8; ++i) std::snprintf(hexa + 2 * i, 3, "%02x", e[i]);
  return cache + "/" + hexa + ".png";
}

TEST_F(Conversion, ConvertitUneFoisPuisLitLeCache) {
  sipsQuiCopie();
  const std::string png = lire(kFixture);
  const Png premier = convertir(source_, cache_).png;
  ASSERT_TRUE(premier);
  EXPECT_EQ(*premier, png);
  const std::string dest = entreeAttendue(cache_, source_ + "|1700000000123456789|25");
  // sips écrit dans un dossier privé du cache, sous le nom de l'entrée ; il n'en reste
  // que l'entrée.
  const Appels a = appels("sips");
  ASSERT_THAT(a, SizeIs(1));
  EXPECT_THAT(a[0], ElementsAre("-s", "format", "png", "-Z", "128", source_, "--out", _));
  const fs::path sortie = a[0][7];
  EXPECT_EQ(sortie.filename(), fs::path(dest).filename());
  EXPECT_EQ(sortie.parent_path().parent_path(), fs::path(cache_));
  EXPECT_THAT(entrees(), ElementsAre(dest));

  const Png second = convertir(source_, cache_).png;
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, png);
  EXPECT_THAT(appels("sips"), SizeIs(1));

  // Le cache et ses parents manquants sont créés pour le seul propriétaire.
  for (const std::string& d : {dossier_ + "/home", dossier_ + "/home/Library",
                               dossier_ + "/home/Library/Caches", cache_}) {
    struct stat st;
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }
}

TEST_F(Conversion, SourceChangeeDonneUneNouvelleEntree) {
  sipsQuiCopie();
  ASSERT_TRUE(convertir(source_, cache_).png);
  // Toucher la source change sa date ; l'ancienne entrée reste. Une date d'avant 1970
  // s'écrit avec son signe.
  dater(source_, -2, 250000000);
  ASSERT_TRUE(convertir(source_, cache_).png);
  EXPECT_THAT(appels("sips"), SizeIs(2));
  EXPECT_THAT(entrees(), SizeIs(2));
  EXPECT_TRUE(fs::exists(entreeAttendue(cache_, source_ + "|-1750000000|25")));
  // Le même fichier nommé autrement est une autre source.
  const std::string autreNom = dossier_ + "/./logo.png";
  ASSERT_TRUE(convertir(autreNom, cache_).png);
  EXPECT_THAT(entrees(), SizeIs(3));
  EXPECT_EQ(appels("sips").back()[5], autreNom);
}

TEST_F(Conversion, ResultatRefuseLaPremiereFoisRenduEnsuite) {
  struct Cas {
    const char* nom;
    std::string ecrit;  // commande shell qui remplit $out
    std::size_t lus;    // octets rendus : jamais plus de IconeMax + 1
    std::uint64_t taille;  // la vraie taille de l'entrée, que l'appelant rapporte
  };
  const std::vector<Cas> cas = {
      {"trop grand", "{ printf '\\211PNG\\r\\n\\032\\n'; head -c 70075 /dev/zero; } > \"$out\"",
       65537, 70083},
      {"pas un PNG", "printf 'GIF89a' > \"$out\"", 6, 6},
  };
  for (const auto& c : cas) {
    fs::remove_all(cache_);
    fs::remove(dossier_ + "/bin/sips.appels");
    sips(c.ecrit);
    EXPECT_FALSE(convertir(source_, cache_).png) << c.nom;
    const IconeDemandee ensuite = convertir(source_, cache_);
    ASSERT_TRUE(ensuite.png) << c.nom;
    EXPECT_EQ(ensuite.png->size(), c.lus) << c.nom;
    EXPECT_EQ(ensuite.taille(), c.taille) << c.nom;
    EXPECT_THAT(appels("sips"), SizeIs(1)) << c.nom;
  }
}

TEST_F(Conversion, EntreeVideDonneZeroOctet) {
  sipsQuiCopie();
  ASSERT_TRUE(convertir(source_, cache_).png);
  ecrire(entreeAttendue(cache_, source_ + "|1700000000123456789|25"), "");
  const Png vide = convertir(source_, cache_).png;
  ASSERT_TRUE(vide);
  EXPECT_EQ(*vide, "");
  EXPECT_THAT(appels("sips"), SizeIs(1));
}

// Chaque échec donne « rien », et sa raison, qui dit quoi corriger.
TEST_F(Conversion, EchecsSansIconeEtLeurRaison) {
  ecrire(dossier_ + "/fichier", "");
  char ici[4096];
  ASSERT_NE(::getcwd(ici, sizeof ici), nullptr);
  const std::string copie = "cp '" + kFixture + "' \"$out\"";
  struct Cas {
    const char* nom;
    std::string source;
    std::string cache;
    std::string sips;  // commande qui remplit $out ; vide : pas d'outil
    std::size_t execSips;
    std::string raison;  // vide : seulement la présence d'une raison
  };
  const std::vector<Cas> cas = {
      {"pas de cache", source_, "", copie, 0, "pas de cache d'icônes (HOME vide)"},
      {"source absente", dossier_ + "/absente.png", cache_, copie, 0,
       "fichier « " + dossier_ + "/absente.png » introuvable"},
      {"tilde non développé", "~/Images/soleil.png", cache_, copie, 0,
       "fichier « ~/Images/soleil.png » introuvable (« ~ » n'est pas développé : écrire le "
       "chemin entier, /Users/…)"},
      {"chemin relatif", "icones/soleil.png", cache_, copie, 0,
       "fichier « icones/soleil.png » introuvable (chemin relatif, lu depuis « " +
           std::string(ici) + " » : écrire le chemin entier)"},
      {"source dossier", dossier_, cache_, copie, 0,
       "« " + dossier_ + " » n'est pas un fichier ordinaire"},
      {"source coupee par un octet nul", source_ + std::string("\0.png", 5), cache_, copie, 0,
       "chemin coupé par un octet nul"},
      {"cache impossible a creer", source_, dossier_ + "/fichier/tavexo", copie, 0,
       "cache d'icônes « " + dossier_ + "/fichier/tavexo » impossible à créer"},
      {"sips echoue", source_, cache_, copie + "; exit 3", 1, "sips : exit status 3"},
      {"sips n'ecrit rien", source_, cache_, "true", 1, ""},
      {"pas de sips", source_, cache_, "", 0, ""},
      {"conversion trop grande", source_, cache_,
       "{ printf '\\211PNG\\r\\n\\032\\n'; head -c 70075 /dev/zero; } > \"$out\"", 1,
       "conversion de 70083 octets, plus que 65536"},
      {"conversion qui n'est pas un PNG", source_, cache_, "printf 'GIF89a' > \"$out\"", 1,
       "la conversion n'est pas un PNG"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.nom);
    fs::remove_all(cache_);
    fs::remove(dossier_ + "/bin/sips");
    fs::remove(dossier_ + "/bin/sips.appels");
    if (!c.sips.empty()) sips(c.sips);
    const IconeDemandee r = convertir(c.source, c.cache);
    EXPECT_FALSE(r.png);
    EXPECT_THAT(appels("sips"), SizeIs(c.execSips));
    ASSERT_TRUE(r.raison);
    if (!c.raison.empty()) {
      EXPECT_EQ(r.raison.message(), c.raison);
    }
  }
}

// La raison d'une application sans icône : ce que la recherche, puis plutil, en disent.
TEST_F(OutilsMacos, ApplicationSansIconeEtSaRaison) {
  struct Cas {
    std::string mdfind;
    std::string plutil;
    std::string raison;
  };
  const std::vector<Cas> cas = {
      {"true", "echo AppIcon",
       "application « com.apple.Notes » introuvable (mdfind ne la trouve pas)"},
      {"echo /A.app", "echo 'Could not extract value' >&2; exit 1",
       "plutil : pas de CFBundleIconFile lisible dans « /A.app/Contents/Info.plist » (exit "
       "status 1)"},
  };
  for (const auto& c : cas) {
    SCOPED_TRACE(c.raison);
    outil("mdfind", c.mdfind);
    outil("plutil", c.plutil);
    Erreur raison;
    EXPECT_EQ(fichierIcone("com.apple.Notes", &raison), "");
    EXPECT_EQ(raison.message(), c.raison);
  }
}

// Fait `f` dans un fil et l'attend 30 s au plus. S'il reste bloqué, c'est sur l'un des
// tubes nommés `tubes` : ouvrir leur autre bout le libère, et le test échoue.
Png sansBlocage(const std::function<Png()>& f, const std::vector<std::string>& tubes) {
  std::promise<Png> promesse;
  std::future<Png> resultat = promesse.get_future();
  std::thread fil([&] { promesse.set_value(f()); });
  if (resultat.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "l'icône attend un fichier qui n'est pas ordinaire";
    for (const std::string& t : tubes) {
      const int fd = ::open(t.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  fil.join();
  return resultat.get();
}

TEST_F(Conversion, FichiersQuiNeSontPasOrdinairesNiNeBloquentNiNeSontLus) {
  sipsQuiCopie();
  const std::string png = lire(kFixture);
  const std::string dest = entreeAttendue(cache_, source_ + "|1700000000123456789|25");
  const std::string tube = dossier_ + "/tube";
  struct Cas {
    const char* nom;
    std::function<void()> preparer;
    std::string source;
    bool icone;            // une icône attendue
    std::size_t taille;    // sa taille
    std::size_t execSips;  // conversions lancées
  };
  const std::vector<Cas> cas = {
      // Une entrée qui n'est pas un fichier ordinaire ne se lit pas : elle est refaite,
      // et remplacée.
      {"entree tube nomme", [&] { ASSERT_EQ(::mkfifo(dest.c_str(), 0600), 0); }, source_, true,
       png.size(), 1},
      {"entree lien vers /dev/zero", [&] { fs::create_symlink("/dev/zero", dest); }, source_, true,
       png.size(), 1},
      {"entree dossier", [&] { fs::create_directory(dest); }, source_, false, 0, 1},
      // Une entrée énorme n'est lue que jusqu'à IconeMax + 1 octets, que l'appelant
      // refusera.
      {"entree de 1 Gio",
       [&] {
         std::ofstream{dest};
         fs::resize_file(dest, std::uintmax_t{1} << 30);  // creux : ne prend pas de place
       },
       source_, true, IconeMax + 1, 0},
      {"source tube nomme", [&] { ASSERT_EQ(::mkfifo(tube.c_str(), 0600), 0); }, tube, false, 0, 0},
      {"source lien vers /dev/zero", [&] { fs::create_symlink("/dev/zero", tube); }, tube, false, 0,
       0},
      {"source dossier", [&] { fs::create_directory(tube); }, tube, false, 0, 0},
  };
  for (const auto& c : cas) {
    fs::remove_all(cache_);
    fs::remove_all(tube);
    fs::remove(dossier_ + "/bin/sips.appels");
    fs::create_directories(cache_);
    c.preparer();
    const Png r = sansBlocage([&] { return convertir(c.source, cache_).png; }, {tube, dest});
    EXPECT_EQ(static_cast<bool>(r), c.icone) << c.nom;
    if (r && c.icone) {
      EXPECT_EQ(r->size(), c.taille) << c.nom;
    }
    EXPECT_THAT(appels("sips"), SizeIs(c.execSips)) << c.nom;
    // Le dossier privé de la conversion ne reste pas.
    for (const std::string& e : entrees()) EXPECT_EQ(e, dest) << c.nom;
  }
}

// Deux conversions de la même source à la fois (deux passes de l'agent, ou deux agents
// du même utilisateur) : la seconde ne doit pas rendre l'entrée que la première est en
// train d'écrire.
TEST_F(Conversion, DeuxConversionsALaFoisNeSeLisentPasAMoitie) {
  const std::string png = lire(kFixture);
  const std::string debut = dossier_ + "/debut";
  const std::string suite = dossier_ + "/suite";
  // sips écrit les 8 premiers octets, le signale, attend qu'on le libère (10 s au
  // plus), puis écrit le reste.
  sips("f='" + kFixture + "'; debut='" + debut + "'; suite='" + suite +
       "'\n"
       "head -c 8 \"$f\" > \"$out\"; echo x >> \"$debut\"\n"
       "i=0; while [ ! -e \"$suite\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
       "cat \"$f\" > \"$out\"");
  auto departs = [&] { return lire(debut).size() / 2; };
  std::promise<Png> premier, second;
  auto finPremier = premier.get_future();
  auto fin = second.get_future();
  std::thread a([&] { premier.set_value(convertir(source_, cache_).png); });
  while (departs() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::thread b([&] { second.set_value(convertir(source_, cache_).png); });
  // La seconde a fini (elle a lu quelque chose), ou attend sa propre conversion.
  while (departs() < 2 && fin.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
  }
  ecrire(suite, "");
  a.join();
  b.join();
  const Png p = finPremier.get();
  const Png s = fin.get();
  ASSERT_TRUE(p);
  ASSERT_TRUE(s);
  EXPECT_EQ(*p, png);
  EXPECT_EQ(*s, png);
  EXPECT_EQ(lire(entreeAttendue(cache_, source_ + "|1700000000123456789|25")), png);
  EXPECT_THAT(entrees(), SizeIs(1));
}

// Chaque outil, qu'il reste en plan ou inonde sa sortie, est arrêté par ses bornes ;
// l'échec nomme l'outil et la borne, et l'opération le traite comme un échec de l'outil.
TEST_F(Conversion, OutilsEnPlanOuBavardsArretesParLeursBornes) {
  Outils o = outils();
  // Assez pour qu'un outil qui inonde dépasse la borne avant sa limite, même sur une
  // machine chargée ; sips a la sienne, distincte.
  o.delai = std::chrono::seconds(2);
  o.delaiSips = std::chrono::seconds(3);
  o.sortieMax = 64 * 1024;
  remplacerOutils(o);
  outil("plutil", "echo AppIcon");
  const std::string enPlan = "exec sleep 30";
  const std::string inonde = "head -c 10000000 /dev/zero | tr '\\0' a";
  // Le message d'échec, ou l'incident, de chaque opération.
  const std::function<std::string()> ouvrir = [] { return ouvrirApplication("com.x.y").message(); };
  const std::function<std::string()> lister = [] {
    const Resultat<Ouvertes> r = applicationsOuvertes();
    EXPECT_THAT(r.valeur, IsEmpty());
    return r.erreur.message();
  };
  const std::function<std::string()> chercher = [] {
    Erreur raison;
    EXPECT_EQ(fichierIcone("com.apple.Notes", &raison), "");
    EXPECT_TRUE(arreteParSesBornes(raison)) << raison.message();
    return raison.message();
  };
  const std::function<std::string()> extraire = [] {
    Erreur raison;
    EXPECT_EQ(iconeDeApp("/A.app", &raison), "");
    EXPECT_TRUE(arreteParSesBornes(raison)) << raison.message();
    return raison.message();
  };
  const std::function<std::string()> convertirSource = [&] {
    const IconeDemandee r = convertir(source_, cache_);
    EXPECT_FALSE(r.png);
    EXPECT_TRUE(arreteParSesBornes(r.raison)) << r.raison.message();
    return r.raison.message();
  };
  const std::function<std::string()> iconeApplication = [&] {
    ToucheConfig t;
    t.ID = "notes";
    t.Application = "com.apple.Notes";
    const IconeDemandee r = iconePNG(t, cache_);
    EXPECT_FALSE(r.png);
    return r.raison.message();
  };
  struct Cas {
    const char* outil;
    std::string corps;
    std::function<std::string()> operation;
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      {"open", enPlan, ouvrir, "open : délai dépassé (2s)"},
      // Ce qu'un outil arrêté a écrit ne compte pas, même le message d'un id inconnu.
      {"open", "echo LSCopyApplicationURLsForBundleIdentifier; " + inonde, ouvrir,
       "open : sortie trop longue (plus de 64 Kio)"},
      {"lsappinfo", enPlan, lister, "lsappinfo : délai dépassé (2s)"},
      {"lsappinfo", "while :; do echo '    bundleID=\"com.x\"'; done", lister,
       "lsappinfo : sortie trop longue (plus de 64 Kio)"},
      {"mdfind", enPlan, chercher, "mdfind : délai dépassé (2s)"},
      {"mdfind", inonde, chercher, "mdfind : sortie trop longue (plus de 64 Kio)"},
      {"mdfind", enPlan, iconeApplication, "mdfind : délai dépassé (2s)"},
      {"plutil", enPlan, extraire, "plutil : délai dépassé (2s)"},
      {"sips", enPlan, convertirSource, "sips : délai dépassé (3s)"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(std::string(c.outil) + " : " + c.corps);
    outil("mdfind", "echo /A.app");
    outil(c.outil, c.corps);
    const auto debut = std::chrono::steady_clock::now();
    EXPECT_EQ(c.operation(), c.attendu);
    EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(15));
  }
  // Un échec ordinaire de l'outil a sa raison, mais ce n'est pas une borne.
  outil("mdfind", "exit 1");
  Erreur raison;
  EXPECT_EQ(fichierIcone("com.apple.Notes", &raison), "");
  EXPECT_EQ(raison.message(), "mdfind : exit status 1");
  EXPECT_FALSE(arreteParSesBornes(raison));
}

// mdfind laisse un petit-enfant qui garde sa sortie : la réponse vient dès sa fin à lui.
TEST_F(OutilsMacos, RechercheLueALaFinDeLOutilMemeSiUnPetitEnfantGardeLaSortie) {
  const std::string petit = dossier_ + "/petit";
  outil("mdfind", "sleep 30 & echo $! > '" + petit + "'\necho /A.app");
  outil("plutil", "echo AppIcon");
  const auto debut = std::chrono::steady_clock::now();
  Erreur raison;
  EXPECT_EQ(fichierIcone("com.apple.Notes", &raison), "/A.app/Contents/Resources/AppIcon.icns");
  EXPECT_LT(std::chrono::steady_clock::now() - debut, std::chrono::seconds(10));
  EXPECT_FALSE(raison);
  const pid_t pid = std::atoi(lire(petit).c_str());
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
}

// --- Icône d'une touche -------------------------------------------------------------

class IconeTouche : public Conversion {
 protected:
  void SetUp() override {
    Conversion::SetUp();
    // Une application avec son fichier d'icône, que la recherche trouve.
    app_ = dossier_ + "/Applications/Notes.app";
    fs::create_directories(app_ + "/Contents/Resources");
    ecrire(app_ + "/Contents/Resources/AppIcon.icns", "icns");
    outil("mdfind", "echo '" + app_ + "'");
    outil("plutil", "echo AppIcon");
    sipsQuiCopie();
  }

  static ToucheConfig application(const std::string& icone) {
    ToucheConfig t;
    t.ID = "notes";
    t.Libelle = "Notes";
    t.Application = "com.apple.Notes";
    t.Icone = icone;
    return t;
  }

  std::string app_;
};

TEST_F(IconeTouche, ApplicationSansIconePrendCelleDeLApplication) {
  const Png png = iconePNG(application(""), cache_).png;
  ASSERT_TRUE(png);
  EXPECT_EQ(*png, lire(kFixture));
  EXPECT_THAT(appels("mdfind"), SizeIs(1));
  EXPECT_THAT(appels("plutil"), SizeIs(1));
  ASSERT_THAT(appels("sips"), SizeIs(1));
  EXPECT_EQ(appels("sips")[0][5], app_ + "/Contents/Resources/AppIcon.icns");
}

TEST_F(IconeTouche, FichierDeLaToucheLEmporte) {
  ASSERT_TRUE(iconePNG(application(source_), cache_).png);
  EXPECT_THAT(appels("mdfind"), IsEmpty());
  ASSERT_THAT(appels("sips"), SizeIs(1));
  EXPECT_EQ(appels("sips")[0][5], source_);
  // Une deuxième touche de même fichier partage l'entrée.
  ToucheConfig commande;
  commande.ID = "autre";
  commande.Commande = {"/bin/true"};
  commande.Icone = source_;
  ASSERT_TRUE(iconePNG(commande, cache_).png);
  EXPECT_THAT(appels("sips"), SizeIs(1));
}

TEST_F(IconeTouche, CommandeSansIconeNeLanceRien) {
  ToucheConfig t;
  t.ID = "cmd";
  t.Commande = {"/bin/true"};
  EXPECT_FALSE(iconePNG(t, cache_).png);
  for (const char* nom : {"mdfind", "plutil", "sips"}) EXPECT_THAT(appels(nom), IsEmpty()) << nom;
}

TEST_F(IconeTouche, SansCacheLaRechercheTourneQuandMeme) {
  EXPECT_FALSE(iconePNG(application(""), "").png);
  EXPECT_THAT(appels("mdfind"), SizeIs(1));
  EXPECT_THAT(appels("plutil"), SizeIs(1));
  EXPECT_THAT(appels("sips"), IsEmpty());
}

// Une application faite pour un macOS récent n'a que CFBundleIconName (son icône est
// dans son catalogue de ressources) : plutil n'y trouve pas de CFBundleIconFile, et
// l'icône est celle que macOS montre, écrite par osascript, avec le cache et les règles
// de taille des autres.
TEST_F(IconeTouche, SansCFBundleIconFileLIconeEstCelleDuSysteme) {
  const std::string vraieSortie = "for a; do out=$a; done\n";
  struct Cas {
    const char* nom;
    std::string osascript;  // corps du remplaçant ; $out est où écrire
    bool icone;
    std::string raison;  // début de la raison quand il n'y a pas d'icône
  };
  const std::vector<Cas> cas = {
      {"icône écrite", vraieSortie + "cp '" + kFixture + "' \"$out\"", true, ""},
      {"osascript en échec",
       "echo 'execution error: Error: ReferenceError (-2700)' >&2\nexit 1", false,
       "osascript : "},
      {"icône trop grande", vraieSortie + "head -c 70000 /dev/zero > \"$out\"", false,
       "conversion de 70000 octets, plus que 65536"},
      {"rien d'écrit", "exit 0", false, "osascript : pas de fichier converti"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    fs::remove_all(cache_);
    fs::remove(dossier_ + "/bin/osascript.appels");
    ecrire(app_ + "/Contents/Info.plist", "<plist/>");
    outil("plutil", "echo 'Could not extract value, error: No value at that key path' >&2\nexit 1");
    outil("osascript", c.osascript);
    const IconeDemandee d = iconePNG(application(""), cache_);
    EXPECT_THAT(appels("sips"), IsEmpty());
    ASSERT_THAT(appels("osascript"), SizeIs(1));
    const std::vector<std::string> a = appels("osascript")[0];
    ASSERT_GE(a.size(), 6u);
    EXPECT_THAT(std::vector<std::string>(a.begin(), a.begin() + 3),
                ElementsAre("-l", "JavaScript", "-e"));
    EXPECT_EQ(a[a.size() - 2], app_);
    if (!c.icone) {
      EXPECT_FALSE(d.png);
      EXPECT_THAT(d.raison.message(), ::testing::StartsWith(c.raison));
      continue;
    }
    ASSERT_TRUE(d.png) << d.raison.message();
    EXPECT_EQ(*d.png, lire(kFixture));
    // La seconde fois, le cache répond : osascript ne tourne plus.
    ASSERT_TRUE(iconePNG(application(""), cache_).png);
    EXPECT_THAT(appels("osascript"), SizeIs(1));
  }
}

// Un plutil arrêté par ses bornes ne dit pas que CFBundleIconFile manque : aucun outil
// de plus ne part derrière lui.
TEST_F(IconeTouche, PlutilArreteParSesBornesNeLancePasOsascript) {
  Outils o = outils();
  o.delai = std::chrono::milliseconds(300);
  remplacerOutils(o);
  outil("plutil", "exec sleep 30");
  outil("osascript", "exit 0");
  const IconeDemandee d = iconePNG(application(""), cache_);
  EXPECT_FALSE(d.png);
  EXPECT_THAT(d.raison.message(), HasSubstr("plutil"));
  EXPECT_THAT(appels("osascript"), IsEmpty());
}

TEST_F(IconeTouche, ApplicationIntrouvableDonneRien) {
  outil("mdfind", "true");
  EXPECT_FALSE(iconePNG(application(""), cache_).png);
  EXPECT_THAT(appels("sips"), IsEmpty());
}

// --- Dossier du cache ---------------------------------------------------------------

TEST(CacheIcones, DApresHome) {
  const char* avant = std::getenv("HOME");
  const std::string sauve = avant ? avant : "";
  struct Cas {
    const char* home;  // nullptr : HOME absente
    std::string attendu;
  };
  const std::vector<Cas> cas = {
      {nullptr, ""},
      {"", ""},
      {"/Users/ana", "/Users/ana/Library/Caches/tavexo"},
      {"/Users/ana/", "/Users/ana/Library/Caches/tavexo"},
      {"/Users//ana/./x/..", "/Users/ana/Library/Caches/tavexo"},
  };
  for (const auto& c : cas) {
    if (c.home)
      ::setenv("HOME", c.home, 1);
    else
      ::unsetenv("HOME");
    EXPECT_EQ(cacheIcones(), c.attendu) << (c.home ? c.home : "(absente)");
  }
  if (avant)
    ::setenv("HOME", sauve.c_str(), 1);
  else
    ::unsetenv("HOME");
}

}  // namespace
}  // namespace tavexo
