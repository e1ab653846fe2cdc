// Lecture et vérification de config.json : chaque issue de lireConfig, les droits du
// fichier, les règles de l'identité et des touches, et la liste de touches du fil.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include "agent/config.h"
#include "tests/aide_noms.h"

namespace tavexo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The buffer holds 257 bytes but only 256 are offered, so the last byte stays zero and the name
// ends properly even when gethostname truncates it without adding a terminator. A failed call
// gives an empty string, which NomDeMachine turns into a test failure.
std::string nomHote() {
  char nom[257] = {};
  if (::gethostname(nom, sizeof nom - 1) != 0) return {};
  return nom;
}

// Un dossier temporaire propre à chaque test, où écrire des config.json.
class Fichiers : public ::testing::Test {
 protected:
  // ASSERT_NE in SetUp stops the test before its body runs, so no case writes files without a
  // folder of its own.
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the template must be a writable string;
    // after the call, `modele` holds the real folder name.
    std::string modele = (std::filesystem::temp_directory_path() / "tavexo-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(modele.data()), nullptr);
    dossier_ = modele;
  }
  // The error_code overload doesn't throw, so a file that can't be removed doesn't fail the test.
  // remove_all doesn't follow symbolic links: the link to /dev/zero goes, not the device.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dossier_, ec);
  }

  // Écrit `contenu` dans un fichier de droits exactement `mode` et rend son chemin.
  std::string ecrire(const std::string& contenu, mode_t mode = 0600,
                     const std::string& nom = "config.json") {
    // A second call with the same name truncates and reuses the earlier file, so a test that needs
    // two files at once must pass a different `nom`, as LienSuivi does.
    const std::string chemin = dossier_ + "/" + nom;
    // The file is created as 0600 and only gets its final mode once written. The descriptor is
    // already open by then, so a mode that forbids writing, such as 0400, doesn't prevent the
    // content from being stored.
    const int fd = ::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // EXPECT is used here because ASSERT returns without a value and therefore only compiles in
    // functions returning void; this one returns the path.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, contenu.data(), contenu.size()), static_cast<ssize_t>(contenu.size()));
    // open applies the umask to its mode argument but fchmod does not. With a umask of 022, asking
    // open for 0777 would give 0755, and the rights shown in the expected message would no longer
    // match.
    EXPECT_EQ(::fchmod(fd, mode), 0);  // sans le masque de création
    ::close(fd);
    return chemin;
  }

  std::string dossier_;
};

// The fixed start of the rights message. The Droits test appends the actual mode, for example "
// (droits -rw-r-----)" for 0640, and compares the whole text.
constexpr const char* kDroits =
    "config.json est lisible par d'autres que son propriétaire : chmod 600";

// --- lireConfig : une ligne par issue ------------------------------------------------

TEST_F(Fichiers, EtatImpossible) {
  const LectureConfig r = lireConfig(dossier_ + "/absent.json");
  EXPECT_FALSE(r.identite);
  // The error carries the errno of the failed call, and its text is compared with the one from
  // generic_category instead of a literal, because the system's wording varies between platforms.
  EXPECT_EQ(r.erreur.numero(), ENOENT);
  EXPECT_EQ(r.erreur.message(), std::error_code(ENOENT, std::generic_category()).message());
  EXPECT_EQ(r.config.Machine, "");  // rien n'est rempli, pas même le nom d'hôte
}

TEST_F(Fichiers, LectureImpossible) {
  // Un fichier ordinaire à soi dont la lecture échoue : la mémoire du processus, lue à
  // l'adresse 0 (même root ne la lit pas).
  if (::access("/proc/self/mem", F_OK) != 0) GTEST_SKIP() << "pas de /proc/self/mem ici";
  // The read fails with EIO because nothing is mapped at address 0. The file has to get past the
  // type and rights checks first, otherwise the error would be a different one and the read path
  // would not be exercised.
  const LectureConfig r = lireConfig("/proc/self/mem");
  EXPECT_FALSE(r.identite);
  EXPECT_EQ(r.erreur.numero(), EIO);
  EXPECT_EQ(r.erreur.message(), std::error_code(EIO, std::generic_category()).message());
  // A failed read leaves even the host name out. Compare the empty file in NomDeMachine: there the
  // read succeeds, only the decoding fails, and Machine is filled.
  EXPECT_EQ(r.config.Machine, "");
}

// Autre chose qu'un fichier ordinaire est refusé par son type, avant les droits (le
// conseil « chmod 600 » n'y ferait rien), et sans jamais attendre : un tube nommé sans
// écrivain bloquait l'ouverture pour toujours.
TEST_F(Fichiers, FichierNonOrdinaireRefuse) {
  const std::string dossier = dossier_ + "/dossier";
  ASSERT_EQ(::mkdir(dossier.c_str(), 0700), 0);
  const std::string tube = dossier_ + "/tube";
  ASSERT_EQ(::mkfifo(tube.c_str(), 0600), 0);
  // A pipe that others can read would also break the rights rule. Expecting the "tube nommé"
  // message for it proves that the type is checked before the rights.
  const std::string tubeOuvert = dossier_ + "/tube644";
  ASSERT_EQ(::mkfifo(tubeOuvert.c_str(), 0600), 0);
  // mkfifo is subject to the umask, so the mode is set again with chmod to be exactly 0644.
  ASSERT_EQ(::chmod(tubeOuvert.c_str(), 0644), 0);
  const std::string peripherique = dossier_ + "/zero";
  // The link shows that the type examined is that of the target: a device is reported, not a link.
  // Reading /dev/zero would also never reach an end of file.
  ASSERT_EQ(::symlink("/dev/zero", peripherique.c_str()), 0);
  struct {
    std::string chemin;
    const char* genre;
  } cas[] = {
      {dossier, "un dossier"},
      {tube, "un tube nommé (FIFO)"},
      {tubeOuvert, "un tube nommé (FIFO)"},
      {peripherique, "un périphérique"},
  };
  for (const auto& c : cas) {
    // The call runs in its own thread so that the test can give up waiting after 10 seconds. The
    // lambda captures `c` by reference, which is fine because the future is finished before the
    // loop moves on to the next case.
    auto lecture = std::async(std::launch::async, [&] { return lireConfig(c.chemin); });
    if (lecture.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Débloque la lecture avant d'échouer, pour que le test se termine.
      const int fd = ::open(c.chemin.c_str(), O_WRONLY | O_NONBLOCK);
      // Opening the write end releases a reader stuck in open, and closing it gives that reader an
      // end of file. This must happen before `continue`, because the destructor of a future from
      // std::async waits for its thread. O_NONBLOCK keeps the test itself from blocking here when
      // there is no reader.
      if (fd >= 0) ::close(fd);
      ADD_FAILURE() << c.chemin << " : lireConfig bloque";
      continue;
    }
    // get() may be called only once on a future, hence the copy in `r` for the two checks below.
    const LectureConfig r = lecture.get();
    EXPECT_FALSE(r.identite) << c.chemin;
    EXPECT_EQ(r.erreur.message(),
              std::string("config.json n'est pas un fichier ordinaire : c'est ") + c.genre);
  }
}

// Un fichier écrit à la main n'approche pas 1 Mio ; au-delà, il est refusé sans être lu
// en entier, avec sa taille et la limite.
TEST_F(Fichiers, TailleLimitee) {
  // The object is 27 bytes long. Padding it with 1048576 - 27 = 1048549 spaces gives a file of
  // exactly ConfigMax bytes, which must still be accepted; one more space gives 1048577 and must
  // be refused. Spaces after the object are legal, so size is the only difference between the two
  // files.
  const std::string objet = R"({"ecran":"e:1","jeton":"j"})";
  const LectureConfig juste =
      lireConfig(ecrire(objet + std::string(ConfigMax - objet.size(), ' ')));
  EXPECT_FALSE(juste.erreur) << juste.erreur.message();
  EXPECT_EQ(juste.config.Ecran, "e:1");

  const LectureConfig trop =
      lireConfig(ecrire(objet + std::string(ConfigMax - objet.size() + 1, ' ')));
  EXPECT_FALSE(trop.identite);
  EXPECT_EQ(trop.erreur.message(),
            "config.json trop gros : 1048577 octets (limite : 1048576 octets)");
  // The same object would have decoded to "e:1", so an empty Ecran shows that nothing from an
  // oversized file reaches the configuration.
  EXPECT_EQ(trop.config.Ecran, "");

  // Un fichier qui se dit vide mais ne finit pas (ici la table des pages du processus,
  // des centaines de Gio) : la lecture s'arrête à la limite.
  if (::access("/proc/self/pagemap", R_OK) != 0) GTEST_SKIP() << "pas de /proc/self/pagemap ici";
  // The size reported for this file is 0, so a check of the announced size lets it through and
  // only a count of the bytes read can stop it. That is why the message says "plus de 1048576
  // octets" instead of giving an exact size. The checks above have already run if this part is
  // skipped.
  const LectureConfig sansFin = lireConfig("/proc/self/pagemap");
  EXPECT_EQ(sansFin.erreur.message(),
            "config.json trop gros : plus de 1048576 octets (limite : 1048576 octets)");
}

TEST_F(Fichiers, LienSuivi) {
  // The target gets another name because `config.json` is needed for the link itself.
  const std::string cible = ecrire(R"({"ecran":"e:1","jeton":"j"})", 0600, "vrai.json");
  const std::string lien = dossier_ + "/config.json";
  ASSERT_EQ(::symlink(cible.c_str(), lien.c_str()), 0);
  EXPECT_FALSE(lireConfig(lien).erreur);
  ASSERT_EQ(::chmod(cible.c_str(), 0644), 0);  // ce sont les droits de la cible qui comptent
  // Same link, same content: only the target's mode changed, from 0600 to 0644. `est` tests the
  // kind of error, so this check doesn't depend on the wording, which the Droits cases cover.
  EXPECT_TRUE(lireConfig(lien).erreur.est(ErrDroits()));
}

// One file mode and the outcome expected for it. `affiche` is the mode in the notation of `ls -l`,
// as the error message must show it.
struct CasDroits {
  const char* nom;
  mode_t mode;
  const char* affiche;  // nullptr : le fichier est accepté
};

// Joins the temporary folder of Fichiers to gtest's parameter interface, so each mode is tested in
// a folder of its own.
class Droits : public Fichiers, public ::testing::WithParamInterface<CasDroits> {};

TEST_P(Droits, GroupeEtAutresSansAucunDroit) {
  const LectureConfig r = lireConfig(ecrire(R"({"ecran":"e:1","jeton":"j"})", GetParam().mode));
  // A null `affiche` must be handled first: further down it is appended to a std::string, which is
  // undefined for a null pointer.
  if (GetParam().affiche == nullptr) {
    EXPECT_FALSE(r.erreur) << r.erreur.message();
    EXPECT_TRUE(r.identite);
    return;
  }
  EXPECT_FALSE(r.identite);
  EXPECT_TRUE(r.erreur.est(ErrDroits()));
  EXPECT_EQ(r.erreur.message(), std::string(kDroits) + " (droits " + GetParam().affiche + ")");
  EXPECT_EQ(r.config.Ecran, "");  // le contenu n'a pas été lu
}

// Only the bits of the mask 077 decide. 0640 leaves 040, 0610 leaves 010 and 0604 leaves 004, so
// one bit is enough for a refusal, even execute alone. 0600, 0400 and 0700 leave 0 and are
// accepted: the owner's own bits don't matter.
INSTANTIATE_TEST_SUITE_P(Modes, Droits,
                         ::testing::Values(CasDroits{"groupe_lit", 0640, "-rw-r-----"},
                                           CasDroits{"groupe_execute", 0610, "-rw---x---"},
                                           CasDroits{"autres_lisent", 0604, "-rw----r--"},
                                           CasDroits{"tous_tout", 0777, "-rwxrwxrwx"},
                                           CasDroits{"proprietaire_seul", 0600, nullptr},
                                           CasDroits{"lecture_seule", 0400, nullptr},
                                           CasDroits{"proprietaire_tout", 0700, nullptr},
                                           CasDroits{"aucun_droit", 0000, nullptr}),
                         essai::NomDuCas());

// Ce que rend lireConfig pour un contenu de fichier : identite, message d'erreur exact
// (vide : pas d'erreur), et ce qui reste de la configuration.
struct CasLecture {
  const char* nom;
  const char* contenu;
  bool identite;
  const char* erreur;
  const char* ecran;
  // Number of keys left in the configuration after reading, not the number written in the file. A
  // refused key brings it to 0.
  std::size_t touches;
};

class Lecture : public Fichiers, public ::testing::WithParamInterface<CasLecture> {};

TEST_P(Lecture, Issue) {
  const CasLecture& c = GetParam();
  // The default mode 0600 gets every case past the rights check, so the outcome depends on the
  // content alone.
  const LectureConfig r = lireConfig(ecrire(c.contenu));
  EXPECT_EQ(r.identite, c.identite);
  // The whole message is compared, including line and column, so any change of wording in the
  // reader must be carried over to the cases below.
  EXPECT_EQ(r.erreur.message(), c.erreur);
  EXPECT_EQ(r.config.Ecran, c.ecran);
  EXPECT_EQ(r.config.Touches.size(), c.touches);
}

// A valid key, as a macro and not a constant, because the cases insert it between string literals
// that the compiler joins; a variable could not be placed there.
#define TOUCHE_OK R"({"id":"notes","libelle":"Notes","application":"com.apple.Notes"})"

// Positions count from 1 and point to the first character of the faulty element. In the first
// case, `{"jeton":"j","touches":[{` takes 25 characters, so the quote opening "libele" is at
// column 26. In the two-line case, `"touches":[` takes 11 columns, TOUCHE_OK 64, then come a comma
// and a brace: the key starts at column 78. Key numbers count from 1 too, so touches[2] is the
// second entry. When decoding succeeds but the identity is refused, keys are kept unchecked: even
// an empty `{}` counts as 1.
INSTANTIATE_TEST_SUITE_P(
    Cas, Lecture,
    ::testing::Values(
        // Décodage strict refusé, identité refusée : pas même « ecran manquant ».
        CasLecture{"illisible_sans_identite", R"({"jeton":"j","touches":[{"libele":"x"}]})",
                   false,
                   "config.json illisible : ligne 1, colonne 26 : touches[1] : clé inconnue « "
                   "libele » (clés possibles : id, libelle, application, commande, icone, delai, "
                   "confirmer, sonde, toutes)",
                   "", 0},
        CasLecture{"fichier_vide", "", false,
                   "config.json illisible : ligne 1, colonne 1 : fichier vide : il faut un objet "
                   "JSON",
                   "", 0},
        CasLecture{"syntaxe_sans_ecran", "{\"jeton\":\"j\",,}", false,
                   "config.json illisible : ligne 1, colonne 14 : il faut un texte entre "
                   "guillemets ici, pas « , »",
                   "", 0},
        // Décodage strict refusé, identité acceptée : l'identité sans les touches.
        CasLecture{"illisible_avec_identite",
                   "{\"ecran\":\"e:1\",\"jeton\":\"j\",\n\"touches\":[" TOUCHE_OK
                   ",{\"libele\":\"x\"}]}",
                   true,
                   "config.json illisible : ligne 2, colonne 78 : touches[2] : clé inconnue « "
                   "libele » (clés possibles : id, libelle, application, commande, icone, delai, "
                   "confirmer, sonde, toutes)",
                   "e:1", 0},
        // Un nombre démesuré dans un fichier bien formé : une valeur refusée, l'identité
        // qui suit est lue, et l'agent se connecte avec une liste vide.
        CasLecture{"nombre_demesure",
                   R"({"touches":[{"id":"a","libelle":"A","commande":["/bin/true"],)"
                   R"("delai":1e999}],"ecran":"h:1","jeton":"t"})",
                   true,
                   "config.json illisible : ligne 1, colonne 70 : touches[1].delai : nombre hors "
                   "limites",
                   "h:1", 0},
        // Décodage accepté, identité refusée : les touches restent, non vérifiées.
        CasLecture{"ecran_manquant", R"({"jeton":"j","touches":[)" TOUCHE_OK "]}", false,
                   "config.json : « ecran » manquant", "", 1},
        CasLecture{"ecran_et_jeton_manquants", R"({"touches":[{}]})", false,
                   "config.json : « ecran » manquant", "", 1},
        CasLecture{"jeton_manquant", R"({"ecran":"e:1","jeton":""})", false,
                   "config.json : « jeton » manquant", "e:1", 0},
        CasLecture{"machine_refusee", R"({"ecran":"e:1","jeton":"j","machine":"a=b"})", false,
                   "config.json : nom de machine \"a=b\" : ni « = » ni « ; »", "e:1", 0},
        // Décodage et identité acceptés, une touche refusée : plus de touches.
        CasLecture{"touche_refusee",
                   R"({"ecran":"e:1","jeton":"j","touches":[)" TOUCHE_OK
                   R"(,{"id":"b","libelle":"B"}]})",
                   true, "config.json : touche 2 : une action, application ou commande", "e:1", 0},
        // Tout passe.
        CasLecture{"tout_passe", R"({"ecran":"e:1","jeton":"j","touches":[)" TOUCHE_OK "]}", true,
                   "", "e:1", 1},
        CasLecture{"cles_en_capitales", R"({"ECRAN":"e:1","JETON":"j"})", true, "", "e:1", 0},
        CasLecture{"texte_apres_objet", R"({"ecran":"e:1","jeton":"j"} {"ecran":)", true, "",
                   "e:1", 0},
        CasLecture{"espaces_suffisent", R"({"ecran":"e:1","jeton":" "})", true, "", "e:1", 0},
        // Une espace dans l'adresse, en tête comme en queue : refusée de même, avant
        // qu'elle n'atteigne le résolveur.
        CasLecture{"espace_en_tete", R"({"ecran":" 127.0.0.1:7000","jeton":"j"})", false,
                   "config.json : « ecran » : espace dans «  127.0.0.1:7000 » : une adresse "
                   "s'écrit sans espace",
                   " 127.0.0.1:7000", 0},
        CasLecture{"espace_en_queue", R"({"ecran":"127.0.0.1:7000 ","jeton":"j"})", false,
                   "config.json : « ecran » : espace dans « 127.0.0.1:7000  » : une adresse "
                   "s'écrit sans espace",
                   "127.0.0.1:7000 ", 0},
        CasLecture{"hote_d_espaces", R"({"ecran":" :1","jeton":"j"})", false,
                   "config.json : « ecran » : espace dans «  :1 » : une adresse s'écrit sans "
                   "espace",
                   " :1", 0},
        CasLecture{"tabulation_en_tete", R"({"ecran":"\tecran.local:7000","jeton":"j"})", false,
                   "config.json : « ecran » : espace dans \"\\tecran.local:7000\" : une adresse "
                   "s'écrit sans espace",
                   "\tecran.local:7000", 0},
        // L'adresse de l'écran : la forme qu'une connexion TCP accepte, vérifiée à la
        // lecture ; une adresse fautive est une identité inutilisable.
        CasLecture{"port_hors_limites", R"({"ecran":"127.0.0.1:99999","jeton":"j"})", false,
                   "config.json : « ecran » : port 99999 hors de 1 à 65535", "127.0.0.1:99999", 0},
        CasLecture{"port_zero", R"({"ecran":"127.0.0.1:0","jeton":"j"})", false,
                   "config.json : « ecran » : port 0 hors de 1 à 65535", "127.0.0.1:0", 0},
        CasLecture{"port_manquant", R"({"ecran":"127.0.0.1","jeton":"j"})", false,
                   "config.json : « ecran » : port manquant dans « 127.0.0.1 »", "127.0.0.1", 0},
        CasLecture{"port_vide", R"({"ecran":"ecran.local:","jeton":"j"})", false,
                   "config.json : « ecran » : port manquant dans « ecran.local: »",
                   "ecran.local:", 0},
        CasLecture{"port_signe", R"({"ecran":"h:+80","jeton":"j"})", false,
                   "config.json : « ecran » : port « +80 » : ni un nombre ni un nom de service",
                   "h:+80", 0},
        CasLecture{"hote_manquant", R"({"ecran":":7000","jeton":"j"})", false,
                   "config.json : « ecran » : hôte manquant dans « :7000 »", ":7000", 0},
        CasLecture{"ipv6_sans_crochets", R"({"ecran":"::1:7000","jeton":"j"})", false,
                   "config.json : « ecran » : trop de « : » dans « ::1:7000 » (une adresse IPv6 "
                   "s'écrit entre crochets : [::1]:7000)",
                   "::1:7000", 0},
        CasLecture{"ipv6_entre_crochets", R"({"ecran":"[::1]:65535","jeton":"j"})", true, "",
                   "[::1]:65535", 0},
        CasLecture{"nom_de_service", R"({"ecran":"ecran.local:http","jeton":"j"})", true, "",
                   "ecran.local:http", 0},
        CasLecture{"zeros_en_tete", R"({"ecran":"h:0007000","jeton":"j"})", true, "", "h:0007000",
                   0}),
    essai::NomDuCas());

// Le jeton ne doit apparaître dans aucun message, même quand il est du mauvais type.
TEST_F(Fichiers, JetonJamaisCite) {
  // The first content gives the token as a number, so the type error is about the token itself.
  // The second puts the same digits in `delai` as text, which shows that values of other fields
  // aren't quoted in type errors either.
  for (const char* contenu : {R"({"ecran":"e:1","jeton":123456789})",
                              R"({"ecran":"e:1","jeton":"j","touches":[{"delai":"123456789"}]})"}) {
    const LectureConfig r = lireConfig(ecrire(contenu));
    // The prefix check makes sure that decoding really failed; without it, an empty message would
    // pass the check that the digits are absent.
    EXPECT_THAT(r.erreur.message(), StartsWith("config.json illisible : "));
    EXPECT_THAT(r.erreur.message(), ::testing::Not(HasSubstr("123456789")));
  }
}

TEST_F(Fichiers, NomDeMachine) {
  const std::string hote = nomHote();
  // An empty host name would make the cases below meaningless, since an unfilled Machine would
  // then equal the expected value.
  ASSERT_FALSE(hote.empty());
  // A missing `machine` and an empty one are treated alike, both replaced by the host name. A
  // written name is kept as it is, outer spaces included: " Salon " isn't trimmed.
  struct {
    const char* contenu;
    std::string machine;
  } cas[] = {
      {R"({"ecran":"e:1","jeton":"j"})", hote},
      {R"({"ecran":"e:1","jeton":"j","machine":""})", hote},
      {R"({"ecran":"e:1","jeton":"j","machine":" Salon "})", " Salon "},
      {"", hote},  // même quand le décodage échoue
  };
  for (const auto& c : cas) {
    // Only Machine is compared, because the last content is an empty file that also yields an
    // error, and that error is already covered by the Lecture cases.
    EXPECT_EQ(lireConfig(ecrire(c.contenu)).config.Machine, c.machine) << c.contenu;
  }
}

// Sans « machine », le nom d'hôte en tient lieu ; s'il est refusé, l'utilisateur, qui
// n'a écrit aucun nom, apprend d'où vient celui-ci et quoi faire.
TEST_F(Fichiers, NomDHoteRefuseDitQuoiFaire) {
  // One file serves all the cases: it names no machine, so only the host name supplied by the
  // function changes from one to the next.
  const std::string chemin = ecrire(R"({"ecran":"e:1","jeton":"j"})");
  // The first name is 43 characters long, over the limit of 40. Both refused names end with an
  // explanation of their origin, while an empty host name has its own text, since there is no name
  // to blame.
  struct {
    const char* hote;
    const char* erreur;
  } cas[] = {
      {"MacBook-Pro-du-service-comptabilite-2.local",
       "config.json : nom de machine de plus de 40 caractères (nom d'hôte du système, pris "
       "faute de « machine » : indiquez « machine » dans config.json)"},
      {"a;b",
       "config.json : nom de machine \"a;b\" : ni « = » ni « ; » (nom d'hôte du système, "
       "pris faute de « machine » : indiquez « machine » dans config.json)"},
      {"",
       "config.json : nom de machine vide (le système ne donne pas de nom d'hôte : "
       "indiquez « machine » dans config.json)"},
      {"Mac-de-Lea.local", ""},
  };
  for (const auto& c : cas) {
    // The second argument of lireConfig replaces the system's host name, which lets the test use
    // names that the machine running it doesn't have.
    const LectureConfig r = lireConfig(chemin, [&] { return std::string(c.hote); });
    EXPECT_EQ(r.erreur.message(), c.erreur) << c.hote;
    // An empty expected message means that the name is accepted, and the identity must then be
    // usable; any message here means that it isn't.
    EXPECT_EQ(r.identite, *c.erreur == '\0') << c.hote;
    // A refused name stays in the configuration, so the caller can still see which one was used.
    EXPECT_EQ(r.config.Machine, c.hote);
  }

  // Un nom écrit par l'utilisateur garde le message simple, et le nom d'hôte n'est pas
  // demandé.
  const LectureConfig ecrit =
      lireConfig(ecrire(R"({"ecran":"e:1","jeton":"j","machine":"a=b"})"),
                 []() -> std::string { throw std::logic_error("nom d'hôte demandé"); });
  // The function passed above throws, so a request for the host name would fail the test even if
  // the message were right.
  EXPECT_EQ(ecrit.erreur.message(), "config.json : nom de machine \"a=b\" : ni « = » ni « ; »");

  // Une identité déjà incomplète garde son propre message.
  EXPECT_EQ(lireConfig(ecrire(R"({"ecran":"e:1"})"), [] { return std::string(50, 'x'); })
                .erreur.message(),
            "config.json : « jeton » manquant");
}

TEST_F(Fichiers, DelaisParDefautRemplis) {
  // The first key omits `delai` and the second writes 0: both must end up at 60. The third keeps
  // its 5. The fourth is an application with a probe but no `toutes`, which covers the other
  // default.
  const LectureConfig r = lireConfig(ecrire(R"({"ecran":"e:1","jeton":"j","touches":[
    {"id":"a","libelle":"A","commande":["true"]},
    {"id":"b","libelle":"B","commande":["true"],"delai":0},
    {"id":"c","libelle":"C","commande":["true"],"delai":5},
    {"id":"d","libelle":"D","application":"com.example.D","delai":-7,"sonde":["true"]}]})"));
  ASSERT_FALSE(r.erreur) << r.erreur.message();
  ASSERT_EQ(r.config.Touches.size(), 4u);
  // Only the fourth key has a probe, so it alone receives the default interval. Toutes is an
  // optional value, which keeps "not written" distinct from a written 0.
  EXPECT_EQ(r.config.Touches[3].Toutes, ToutesParDefaut);
  EXPECT_FALSE(r.config.Touches[0].Toutes.has_value());  // pas de sonde, rien à remplir
  EXPECT_EQ(r.config.Touches[0].Delai, 60);
  EXPECT_EQ(r.config.Touches[1].Delai, 60);
  EXPECT_EQ(r.config.Touches[2].Delai, 5);
  // Le délai d'une touche d'application n'est ni vérifié ni envoyé.
  EXPECT_EQ(r.config.Touches[3].Delai, -7);
  // The negative delay survives in the configuration, but touches(), which builds the list to be
  // sent, gives 0 for an application key.
  EXPECT_EQ(r.config.touches()[3].Delai, 0);
}

// L'exemple livré doit rester un fichier que l'agent accepte, avec ses sortes de
// touches (dont une à sonde), et son icône un vrai PNG.
TEST_F(Fichiers, ExempleLivreAccepte) {
  // TAVEXO_SOURCE comes from the build and must point to the root of the sources, or the file
  // isn't found and the ASSERT on the content below stops the test.
  std::ifstream in(std::string(TAVEXO_SOURCE) + "/exemples/config.json", std::ios::binary);
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of reading the file.
  const std::string contenu((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(contenu.empty());
  // The content goes through a 0600 copy. The file in the source tree usually has rights for group
  // and others, and lireConfig would refuse it for that reason alone.
  const LectureConfig r = lireConfig(ecrire(contenu));
  EXPECT_FALSE(r.erreur) << r.erreur.message();
  EXPECT_TRUE(r.identite);
  // `w` is the list to be sent and r.config.Touches the one that was read, in the same order. The
  // checks below use both, because a probe and an icon's path are looked up in the configuration.
  const std::vector<Touche> w = r.config.touches();
  // The count is fatal if wrong, since the indexes up to 4 below would otherwise go past the end.
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0].Genre, "application");
  EXPECT_EQ(w[1].Icone.Emoji, "🎵");
  EXPECT_EQ(w[2].Genre, "commande");
  EXPECT_TRUE(estChemin(r.config.Touches[2].Icone));
  EXPECT_EQ(r.config.Touches[3].Sonde.front(), "/bin/sh");  // une touche à sonde
  EXPECT_EQ(r.config.Touches[3].Toutes, 15);
  EXPECT_EQ(w[4].Delai, DelaiParDefaut);

  std::ifstream image(std::string(TAVEXO_SOURCE) + "/exemples/sauvegarde.png", std::ios::binary);
  const std::string png((std::istreambuf_iterator<char>(image)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(EstPNG(png));
  // The limit is inclusive: an image of exactly IconeMax bytes is accepted.
  EXPECT_LE(png.size(), IconeMax);
}

// --- verifierTouches -----------------------------------------------------------------

struct CasTouches {
  const char* nom;
  // A std::string, unlike the other fields, because nTouches builds some of these arrays at run
  // time.
  std::string touches;  // le tableau JSON de « touches »
  const char* erreur;   // vide : accepté
};

// No file is needed here: the text goes straight to the decoder, so this suite doesn't use the
// Fichiers folder.
class RegleTouches : public ::testing::TestWithParam<CasTouches> {};

TEST_P(RegleTouches, PremiereFauteSeulement) {
  // The object has neither `ecran` nor `jeton`. The decoder doesn't require them; verifierIdentite
  // does, and it isn't called here, so only the rules for keys can produce a message.
  DecodageConfig d = decoderConfig("{\"touches\":" + GetParam().touches + "}");
  // A decoding failure stops the test, otherwise a badly written case could be mistaken for a key
  // accepted or refused by verifierTouches.
  ASSERT_FALSE(d.erreur) << d.erreur.message();
  EXPECT_EQ(verifierTouches(d.config).message(), GetParam().erreur);
}

// Builds a JSON array of n keys, with ids t0 to t(n-1). As the ids differ and each key is valid,
// the only rule that the 61-key list can break is the maximum count. For n = 0 the result is "[]".
std::string nTouches(int n) {
  std::string liste = "[";
  for (int i = 0; i < n; ++i) {
    if (i > 0) liste += ",";
    liste += R"({"id":"t)" + std::to_string(i) + R"(","libelle":"T","commande":["true"]})";
  }
  return liste + "]";
}

// Arguments must be string literals, since the macro works by placing them next to others. The
// bundle is put between quotes here, so pass it bare.
#define APP(id, bundle) R"({"id":")" id R"(","libelle":"L","application":")" bundle R"("})"
// Unlike APP, `commande` is inserted without quotes: it must be a complete JSON array, such as
// R"(["ls", ""])".
#define CMD(id, commande) R"({"id":")" id R"(","libelle":"L","commande":)" commande "}"

// Two passes show in the expected messages. In "regles_de_touche_avant_le_fil", key 1 has the
// invalid id "MAJ", yet the message names key 2, because the rules on actions go over the whole
// list before the id rules. An empty command list counts as no action. Zero is treated differently
// by field: `delai` 0 becomes the default, but a written `toutes` of 0 is refused. "pas une
// image.jpg" doesn't end in .png, so it is taken for an emoji, and its 17 bytes exceed 16.
INSTANTIATE_TEST_SUITE_P(
    Cas, RegleTouches,
    ::testing::Values(
        CasTouches{"aucune_touche", "[]", ""},
        CasTouches{"application_et_commande",
                   "[" APP("a", "com.a") R"(,{"id":"b","libelle":"B","application":"com.b",
                    "commande":["ls"]}])",
                   "config.json : touche 2 : une action, application ou commande"},
        CasTouches{"ni_l_une_ni_l_autre", R"([{"id":"a","libelle":"A"}])",
                   "config.json : touche 1 : une action, application ou commande"},
        CasTouches{"commande_liste_vide", "[" CMD("a", "[]") "]",
                   "config.json : touche 1 : une action, application ou commande"},
        CasTouches{"bundle_valide", "[" APP("a", "com.example.App") "," APP("b", "9-x.Y") "]", ""},
        CasTouches{"bundle_espace", "[" APP("a", "com.example app") "]",
                   "config.json : touche 1 : \"com.example app\" n'est pas un bundle id"},
        CasTouches{"bundle_tiret_initial", "[" APP("a", "-com.example") "]",
                   "config.json : touche 1 : \"-com.example\" n'est pas un bundle id"},
        CasTouches{"bundle_barre", "[" APP("a", "com.example/app") "]",
                   "config.json : touche 1 : \"com.example/app\" n'est pas un bundle id"},
        CasTouches{"bundle_non_ascii", "[" APP("a", "com.exémple") "]",
                   "config.json : touche 1 : \"com.exémple\" n'est pas un bundle id"},
        CasTouches{"programme_vide", "[" CMD("a", R"(["", "x"])") "]",
                   "config.json : touche 1 : commande vide"},
        CasTouches{"argument_vide_permis", "[" CMD("a", R"(["ls", ""])") "]", ""},
        CasTouches{"delai_negatif", R"([{"id":"a","libelle":"A","commande":["ls"],"delai":-5}])",
                   "config.json : touche 1 : délai de -5 s, de 1 à 3600"},
        CasTouches{"delai_trop_long",
                   R"([{"id":"a","libelle":"A","commande":["ls"],"delai":3601}])",
                   "config.json : touche 1 : délai de 3601 s, de 1 à 3600"},
        CasTouches{"logo_png_est_un_fichier",
                   R"([{"id":"a","libelle":"A","commande":["ls"],"icone":"Logo.PNG"}])", ""},
        CasTouches{"emoji_trop_long",
                   R"([{"id":"a","libelle":"A","commande":["ls"],"icone":"pas une image.jpg"}])",
                   "config.json : touche 1 : emoji de plus de 16 octets"},
        CasTouches{"soixante_touches", nTouches(60), ""},
        CasTouches{"soixante_et_une_touches", nTouches(61), "config.json : 61 touches, 60 au plus"},
        CasTouches{"id_en_double", "[" APP("a", "com.a") "," APP("a", "com.b") "]",
                   "config.json : touche 2 : id \"a\" en double"},
        // Plusieurs fautes : la première dans l'ordre des touches, et les règles propres
        // à chaque touche passent avant celles du fil (l'id de la touche 1 est refusé).
        CasTouches{"premiere_faute",
                   "[" APP("a", "com.a") "," APP("b", "com b") R"(,{"id":"c","libelle":"C"}])",
                   "config.json : touche 2 : \"com b\" n'est pas un bundle id"},
        CasTouches{"regles_de_touche_avant_le_fil",
                   "[" APP("MAJ", "com.a") R"(,{"id":"c","libelle":"C"}])",
                   "config.json : touche 2 : une action, application ou commande"},
        // Sondes : sur les deux genres de touche, « toutes » de 5 à 3600 et jamais seul.
        CasTouches{"sondes_sur_les_deux_genres",
                   R"([{"id":"a","libelle":"A","application":"com.a","sonde":["true"]},)"
                   R"({"id":"b","libelle":"B","commande":["ls"],"sonde":["true"],"toutes":5},)"
                   R"({"id":"c","libelle":"C","commande":["ls"],"sonde":["x"],"toutes":3600}])",
                   ""},
        CasTouches{"toutes_sans_sonde",
                   R"([{"id":"a","libelle":"A","commande":["ls"],"toutes":30}])",
                   "config.json : touche 1 : « toutes » sans « sonde »"},
        CasTouches{"toutes_avec_sonde_vide",
                   R"([{"id":"a","libelle":"A","commande":["ls"],"sonde":[],"toutes":30}])",
                   "config.json : touche 1 : « toutes » sans « sonde »"},
        CasTouches{"sonde_sans_programme",
                   R"([{"id":"a","libelle":"A","commande":["ls"],"sonde":["","x"]}])",
                   "config.json : touche 1 : sonde sans programme"},
        CasTouches{"toutes_trop_court",
                   R"([{"id":"a","libelle":"A","commande":["ls"],"sonde":["x"],"toutes":4}])",
                   "config.json : touche 1 : « toutes » de 4 s, de 5 à 3600"},
        CasTouches{"toutes_zero_ecrit",
                   R"([{"id":"a","libelle":"A","commande":["ls"],"sonde":["x"],"toutes":0}])",
                   "config.json : touche 1 : « toutes » de 0 s, de 5 à 3600"},
        CasTouches{"toutes_trop_long",
                   R"([{"id":"a","libelle":"A","commande":["ls"],"sonde":["x"],"toutes":3601}])",
                   "config.json : touche 1 : « toutes » de 3601 s, de 5 à 3600"},
        CasTouches{"regle_du_fil", "[" APP("MAJ", "com.a") "]",
                   "config.json : touche 1 : id \"MAJ\" : minuscules, chiffres et tirets, 1 à 32"}),
    essai::NomDuCas());

TEST(VerifierIdentite, OrdreDesRegles) {
  // The initialisers follow the order of Config's members: screen, machine, token, keys. The
  // machine comes before the token here, although the token is checked first.
  struct {
    Config config;
    const char* erreur;
  } cas[] = {
      {{"", "", "", {}}, "config.json : « ecran » manquant"},
      {{"e:1", "", "", {}}, "config.json : « jeton » manquant"},
      {{"e:1", "", "j", {}}, "config.json : nom de machine vide"},
      {{"e:1", "  ", "j", {}}, "config.json : nom de machine vide"},
      {{"e:1", "a;b", "j", {}}, "config.json : nom de machine \"a;b\" : ni « = » ni « ; »"},
      {{"e:1", std::string(41, 'm'), "j", {}},
       "config.json : nom de machine de plus de 40 caractères"},
      {{"e:1", "Salon", "j", {}}, ""},
  };
  for (const auto& c : cas) {
    EXPECT_EQ(verifierIdentite(c.config).message(), c.erreur) << c.config.Machine;
  }
}

// --- Petites fonctions ---------------------------------------------------------------

TEST(EstChemin, FinEnPngSansEgardALaCasse) {
  // Only the last four characters count. ".png" alone is enough, a trailing space is not ignored,
  // and the byte \xff, which is not valid UTF-8, doesn't get in the way. The path need not exist.
  struct {
    const char* icone;
    bool chemin;
  } cas[] = {
      {"logo.png", true}, {"Logo.PNG", true},  {"/a/b.Png", true}, {".png", true},
      {"png", false},     {"logo.png ", false}, {"🚀", false},     {"logo.jpg", false},
      {"\xff.pNg", true},
  };
  for (const auto& c : cas) EXPECT_EQ(estChemin(c.icone), c.chemin) << c.icone;
}

TEST(BundleValide, MotifEntier) {
  // The first character must be an ASCII letter or digit; dots and hyphens are allowed after it,
  // even repeated or at the end.
  for (const char* bon : {"a", "9", "com.apple.Notes", "A-b.c-", "a.."}) {
    EXPECT_TRUE(bundleValide(bon)) << bon;
  }
  // "a\n" is there because some regular expression engines let `$` match before a final newline;
  // the whole text must fit the pattern.
  for (const char* mauvais : {"", ".a", "-a", "a b", "a_b", "a/b", "a\n", "é"}) {
    EXPECT_FALSE(bundleValide(mauvais)) << mauvais;
  }
}

TEST(ConfigTouches, GenreDelaiEtIcone) {
  Config c;
  // Values follow the order of the members: id, label, application, command, icon, delay,
  // confirmation, probe, interval. The three keys cover the three kinds of icon: none, emoji and
  // PNG file.
  c.Touches = {
      {"app", "App", "com.a", {}, "", 30, true, {}, {}},        // sans icône : celle de l'application
      {"cmd", "Cmd", "", {"ls"}, "🚀", 12, false, {}, {}},       // emoji
      {"png", "Png", "", {"ls", "-l"}, "x.PNG", 5, false, {}, {}},  // fichier
  };
  auto png = std::make_shared<const std::string>("\x89PNG\r\n\x1a\n");
  std::vector<std::string> demandes;
  // The function supplies the PNG for a key, or a null pointer when there is none. It also records
  // the ids it receives, so the test can check both which keys were asked for and in what order.
  const std::vector<Touche> w = c.touches([&](const ToucheConfig& t) -> Png {
    demandes.push_back(t.ID);
    return t.ID == "png" ? png : nullptr;
  });
  ASSERT_EQ(w.size(), 3u);
  EXPECT_EQ(w[0].Genre, "application");
  // The key was given a delay of 30, but an application key is sent with 0; the command keys keep
  // theirs.
  EXPECT_EQ(w[0].Delai, 0);
  EXPECT_TRUE(w[0].Confirmer);
  EXPECT_EQ(w[0].Libelle, "App");
  EXPECT_EQ(w[1].Genre, "commande");
  EXPECT_EQ(w[1].Delai, 12);
  EXPECT_EQ(w[1].Icone.Emoji, "🚀");
  EXPECT_EQ(w[1].Icone.PNG, nullptr);
  // The path "x.PNG" must not be sent as an emoji, so this field is empty for an icon that is a
  // file.
  EXPECT_EQ(w[2].Icone.Emoji, "");
  // This compares pointers, not bytes: the list must share the image that the function returned,
  // without copying it.
  EXPECT_EQ(w[2].Icone.PNG, png);
  // La fonction n'est demandée que pour les touches sans emoji.
  EXPECT_EQ(demandes, (std::vector<std::string>{"app", "png"}));

  // Sans fonction : aucune touche n'a de PNG, l'emoji reste.
  const std::vector<Touche> sans = c.touches();
  // Without the function the path alone gives no image, and the key is still present in the list.
  EXPECT_EQ(sans[2].Icone.PNG, nullptr);
  EXPECT_EQ(sans[1].Icone.Emoji, "🚀");
}

TEST(ConfigTouche, ParIdOuVide) {
  Config c;
  c.Touches = {{"a", "A", "com.a", {}, "", 0, false, {}, {}},
               {"b", "B", "", {"ls"}, "", 60, true, {}, {}}};
  EXPECT_EQ(c.touche("b").Libelle, "B");
  EXPECT_TRUE(c.touche("b").Confirmer);
  const ToucheConfig vide = c.touche("B");  // octet pour octet
  // An unknown id gives a key with empty fields, not an error, so a caller recognises the absence
  // by the empty ID.
  EXPECT_EQ(vide.ID, "");
  EXPECT_TRUE(vide.Commande.empty());
  EXPECT_EQ(vide.Delai, 0);
  EXPECT_FALSE(vide.Confirmer);
}

TEST(CheminConfig, DepuisHome) {
  const char* avant = std::getenv("HOME");
  // The value is copied before the first setenv, because the pointer returned by getenv may no
  // longer be valid once the variable changes.
  const std::string sauve = avant ? avant : "";
  ::setenv("HOME", "/Users/moi", 1);
  EXPECT_EQ(cheminConfig().valeur, "/Users/moi/Library/Application Support/tavexo/config.json");
  EXPECT_FALSE(cheminConfig().erreur);
  ::setenv("HOME", "", 1);
  // An empty HOME is treated like a missing one; otherwise the path would start at the root of the
  // file system.
  EXPECT_EQ(cheminConfig().erreur.message(), "$HOME is not defined");
  ::unsetenv("HOME");
  EXPECT_EQ(cheminConfig().erreur.message(), "$HOME is not defined");
  EXPECT_EQ(cheminConfig().valeur, "");
  // HOME belongs to the whole process, so later tests would see the change. The checks above are
  // EXPECT and not ASSERT so that a failure still reaches this line. If HOME wasn't set at the
  // start, the unsetenv above has already restored that state.
  if (avant) ::setenv("HOME", sauve.c_str(), 1);
}

}  // namespace
}  // namespace tavexo
