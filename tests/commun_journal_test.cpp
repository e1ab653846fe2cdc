// La rotation du fichier du journal : bornes de taille, lignes entières et dans
// l'ordre, sortie qui n'est pas le fichier, échecs.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "commun/journal.h"
#include "tests/lignes_journal.h"

namespace tavexo {
namespace {

namespace fs = std::filesystem;
using namespace essai;

// Un dossier jetable où tavexo.log est ouvert en ajout, comme launchd le fait pour la
// sortie d'erreur de l'agent.
class JournalTournant : public ::testing::Test {
 protected:
  void SetUp() override {
    char modele[] = "/tmp/tavexo-rotation-XXXXXX";
    dossier_ = ::mkdtemp(modele);
    chemin_ = dossier_ + "/tavexo.log";
    recommencer();
  }
  // Un tavexo.log neuf et vide, sans tavexo.log.1.
  void recommencer() {
    if (fd_ >= 0) ::close(fd_);
    fs::remove(chemin_);
    fs::remove(chemin_ + ".1");
    fd_ = ::open(chemin_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 3);
  }
  void TearDown() override {
    ::close(fd_);
    std::error_code ec;
    fs::remove_all(dossier_, ec);
  }
  // Les messages de tavexo.log.1 puis de tavexo.log.
  std::vector<std::string> tout() {
    auto lignes = messages(lireFichier(chemin_ + ".1"));
    for (auto& l : messages(lireFichier(chemin_))) lignes.push_back(std::move(l));
    return lignes;
  }

  std::string dossier_, chemin_;
  int fd_ = -1;
};

TEST_F(JournalTournant, ChaqueFichierResteSousLaLimiteSansPerdreNiCouperDeLigne) {
  struct Cas {
    const char* nom;
    std::uint64_t limite;
    std::size_t longueur;  // du message ; la ligne a 21 octets de plus
    int lignes;
  };
  const std::vector<Cas> cas = {
      {"lignes courtes", 1000, 30, 300},
      {"la limite tombe au milieu d'une ligne", 4096, 97, 400},
      {"limite plus courte qu'une ligne : une ligne par fichier", 10, 50, 5},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    recommencer();
    Journal journal(fd_);
    ASSERT_TRUE(journal.borner(chemin_, c.limite));
    const std::uint64_t tailleLigne = c.longueur + 21;
    const std::uint64_t borne = std::max(c.limite, tailleLigne);
    for (int i = 0; i < c.lignes; ++i) {
      std::string m = std::to_string(i) + " ";
      m.resize(c.longueur, 'x');
      journal.ecrire(m);
      ASSERT_LE(taille(chemin_), borne) << "ligne " << i;
      ASSERT_LE(taille(chemin_ + ".1"), borne) << "ligne " << i;
    }
    // Les deux fichiers gardent, dans l'ordre, les dernières lignes écrites, sans trou.
    const auto lignes = tout();
    ASSERT_FALSE(lignes.empty());
    const int premiere = std::stoi(lignes.front());
    for (std::size_t k = 0; k < lignes.size(); ++k) {
      EXPECT_EQ(std::stoi(lignes[k]), premiere + static_cast<int>(k));
      EXPECT_EQ(lignes[k].size(), c.longueur);
    }
    EXPECT_EQ(std::stoi(lignes.back()), c.lignes - 1);
    // Pas de rotation trop tôt : tavexo.log.1 a été rempli tant qu'une ligne y tenait.
    EXPECT_GT(taille(chemin_ + ".1") + tailleLigne, c.limite);
    // Le descripteur du journal désigne le nouveau tavexo.log, créé en mode 0644 (moins
    // ce que retire le masque du processus).
    struct stat parFd, parChemin;
    ASSERT_EQ(::fstat(fd_, &parFd), 0);
    ASSERT_EQ(::stat(chemin_.c_str(), &parChemin), 0);
    EXPECT_EQ(parFd.st_ino, parChemin.st_ino);
    const mode_t masque = ::umask(022);
    ::umask(masque);
    EXPECT_EQ(parChemin.st_mode & 0777, 0644 & ~masque);
  }
}

TEST_F(JournalTournant, LesLignesDeChaqueFilGardentLeurOrdreAuFilDesRotations) {
  Journal journal(fd_);
  ASSERT_TRUE(journal.borner(chemin_, 8192));
  constexpr int kFils = 4, kLignes = 3000;
  std::vector<std::thread> fils;
  for (int f = 0; f < kFils; ++f) {
    fils.emplace_back([&journal, f] {
      for (int i = 0; i < kLignes; ++i) {
        journal.ecrire("fil " + std::to_string(f) + " ligne " + std::to_string(i));
      }
    });
  }
  for (auto& t : fils) t.join();
  EXPECT_LE(taille(chemin_), 8192u);
  EXPECT_LE(taille(chemin_ + ".1"), 8192u);
  // Ce qui reste est la fin de la suite écrite : pour chaque fil, des numéros qui se
  // suivent sans trou ni retour, jusqu'à sa dernière ligne.
  std::map<int, int> dernier;
  for (const auto& l : tout()) {
    int f = -1, i = -1;
    ASSERT_EQ(std::sscanf(l.c_str(), "fil %d ligne %d", &f, &i), 2) << l;
    if (dernier.count(f)) {
      EXPECT_EQ(i, dernier[f] + 1) << l;
    }
    dernier[f] = i;
  }
  for (const auto& [f, i] : dernier) EXPECT_EQ(i, kLignes - 1) << "fil " << f;
}

TEST_F(JournalTournant, SortieQuiNEstPasLeFichierRienNeChange) {
  struct Cas {
    const char* nom;
    bool fichierPresent;  // un tavexo.log existe, mais la sortie est ailleurs
  };
  for (const Cas c : {Cas{"tavexo.log présent", true}, Cas{"tavexo.log absent", false}}) {
    SCOPED_TRACE(c.nom);
    const std::string autre = dossier_ + "/ailleurs.log";
    const int fd = ::open(autre.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    if (!c.fichierPresent) fs::remove(chemin_);
    {
      Journal journal(fd);
      EXPECT_FALSE(journal.borner(chemin_, 100));
      for (int i = 0; i < 20; ++i) journal.ecrire("une ligne qui ne tourne pas");
    }
    ::close(fd);
    EXPECT_EQ(messages(lireFichier(autre)).size(), 20u);
    EXPECT_EQ(fs::exists(chemin_), c.fichierPresent);
    EXPECT_FALSE(fs::exists(chemin_ + ".1"));
  }
}

// Quand la rotation échoue, le fichier ouvert est vidé et le dit : la borne tient
// toujours, au lieu d'un journal qui grandit sans fin sous un écran qui l'inonde.
TEST_F(JournalTournant, RotationImpossibleVideLeFichierEtLaBorneTient) {
  struct Cas {
    const char* nom;
    std::function<void()> obstacle;
    std::function<void()> lever;
    std::string cause;  // début du message d'échec
  };
  const std::vector<Cas> cas = {
      // Un dossier non vide à la place de tavexo.log.1 : le renommage échoue, même en
      // root.
      {"tavexo.log.1 est un dossier", [&] { fs::create_directories(chemin_ + ".1/occupe"); },
       [&] { fs::remove_all(chemin_ + ".1"); }, "renommage en " + chemin_ + ".1 : "},
  };
  std::vector<Cas> tous = cas;
  // root passe outre les droits du dossier : ce cas ne se joue qu'en utilisateur.
  if (::getuid() != 0) {
    tous.push_back({"dossier en lecture seule", [&] { ::chmod(dossier_.c_str(), 0555); },
                    [&] { ::chmod(dossier_.c_str(), 0700); }, "renommage en " + chemin_ + ".1 : "});
  }
  for (const Cas& c : tous) {
    SCOPED_TRACE(c.nom);
    recommencer();
    c.obstacle();
    Journal journal(fd_);
    ASSERT_TRUE(journal.borner(chemin_, 300));
    for (int i = 0; i < 100; ++i) {
      journal.ecrire("ligne " + std::to_string(i));
      ASSERT_LE(taille(chemin_), 300u) << "ligne " << i;
    }
    // Le fichier commence par la raison, et garde les dernières lignes, dans l'ordre.
    const auto lignes = messages(lireFichier(chemin_));
    ASSERT_GE(lignes.size(), 2u);
    EXPECT_EQ(lignes[0].rfind("journal : rotation impossible : " + c.cause, 0), 0u) << lignes[0];
    EXPECT_NE(lignes[0].find(" — " + chemin_ + " vidé pour rester sous 300 octets"),
              std::string::npos)
        << lignes[0];
    for (std::size_t k = 1; k < lignes.size(); ++k) {
      EXPECT_EQ(lignes[k], "ligne " + std::to_string(100 - lignes.size() + k)) << k;
    }
    // L'obstacle levé, la rotation reprend.
    c.lever();
    for (int i = 0; i < 20; ++i) journal.ecrire("après " + std::to_string(i));
    EXPECT_TRUE(fs::is_regular_file(chemin_ + ".1"));
    EXPECT_EQ(messages(lireFichier(chemin_)).back(), "après 19");
  }
}

// Plus aucun descripteur libre pour ce processus, le temps d'un bloc : le plafond est
// abaissé juste sous le premier numéro libre, comme un agent à court de descripteurs.
class SansDescripteurLibre {
 public:
  SansDescripteurLibre() {
    ::getrlimit(RLIMIT_NOFILE, &avant_);
    const int libre = ::dup(0);
    ::close(libre);
    rlimit bas = avant_;
    bas.rlim_cur = static_cast<rlim_t>(libre);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &bas), 0);
    EXPECT_LT(::dup(0), 0);
    EXPECT_EQ(errno, EMFILE);
  }
  ~SansDescripteurLibre() { ::setrlimit(RLIMIT_NOFILE, &avant_); }
  SansDescripteurLibre(const SansDescripteurLibre&) = delete;
  SansDescripteurLibre& operator=(const SansDescripteurLibre&) = delete;

 private:
  rlimit avant_{};
};

// Le nouveau fichier ne peut pas être ouvert (plus de descripteur, disque plein) : rien
// n'est renommé ni vidé, tavexo.log.1 garde l'histoire précédente, les lignes continuent
// dans tavexo.log sous son nom, au-delà de la limite, et la ligne dit ce qui se passe.
// Seul un échec qui dure jusqu'au double de la limite vide tavexo.log, et le dit.
TEST_F(JournalTournant, OuvertureImpossibleGardeLHistoireEtDitCeQuiSePasse) {
#if TAVEXO_UBSAN
  // UBSan ouvre un tube pour vérifier le type d'un objet ; sans descripteur libre, il
  // signale une faute qui n'en est pas une. Jugé par les préréglages dev, libcxx et tsan.
  GTEST_SKIP() << "sous UBSan, un processus sans descripteur libre fait mentir le contrôle "
                  "des types : essai passé ici, jugé sans UBSan";
#endif
  Journal journal(fd_);
  ASSERT_TRUE(journal.borner(chemin_, 1000));
  // Une rotation faite, et tavexo.log assez plein pour que la ligne suivante tourne.
  for (int i = 0; !fs::exists(chemin_ + ".1") || taille(chemin_) + 40 <= 1000; ++i) {
    ASSERT_LT(i, 100);
    journal.ecrire("avant " + std::to_string(i));
  }
  const std::string histoire = lireFichier(chemin_ + ".1");
  const std::string courant = lireFichier(chemin_);
  const std::string continue_ = "journal : rotation impossible : ouverture de " + chemin_;
  // Les fichiers se lisent hors des blocs sans descripteur : les lire en demande un.
  {
    SansDescripteurLibre plafond;
    for (int i = 0; i < 5; ++i) journal.ecrire("pendant " + std::to_string(i));
  }
  EXPECT_EQ(lireFichier(chemin_ + ".1"), histoire);
  const std::string texte = lireFichier(chemin_);
  ASSERT_EQ(texte.compare(0, courant.size(), courant), 0) << texte;
  const auto lignes = messages(texte.substr(courant.size()));
  // Toutes les lignes, dans l'ordre, et une seule qui dit l'échec, là où il a eu lieu.
  std::vector<std::string> ecrites;
  int dites = 0;
  for (const auto& l : lignes) {
    if (l.rfind(continue_, 0) == 0) {
      ++dites;
      EXPECT_NE(l.find(" — le journal continue dans " + chemin_ + " au-delà de 1000 octets"),
                std::string::npos)
          << l;
    } else {
      ecrites.push_back(l);
    }
  }
  EXPECT_EQ(dites, 1);
  EXPECT_EQ(ecrites, (std::vector<std::string>{"pendant 0", "pendant 1", "pendant 2",
                                               "pendant 3", "pendant 4"}));
  EXPECT_FALSE(fs::exists(chemin_ + ".nouveau"));
  // L'échec dure : la borne tient au double de la limite, et le vidage est dit.
  std::vector<std::uint64_t> tailles;
  {
    SansDescripteurLibre plafond;
    struct stat st;
    for (int i = 0; i < 100; ++i) {
      journal.ecrire("encore " + std::to_string(i));
      ::fstat(fd_, &st);
      tailles.push_back(static_cast<std::uint64_t>(st.st_size));
    }
  }
  EXPECT_LE(*std::max_element(tailles.begin(), tailles.end()), 2000u);
  EXPECT_EQ(lireFichier(chemin_ + ".1"), histoire);
  const auto vide = messages(lireFichier(chemin_));
  ASSERT_FALSE(vide.empty());
  EXPECT_EQ(vide.back(), "encore 99");
  EXPECT_EQ(std::count_if(vide.begin(), vide.end(),
                          [&](const std::string& l) {
                            return l.rfind(continue_, 0) == 0 &&
                                   l.find(" vidé pour rester sous 2000 octets") != l.npos;
                          }),
            1);
  // Des descripteurs à nouveau : la rotation reprend à la ligne suivante.
  for (int i = 0; lireFichier(chemin_ + ".1") == histoire; ++i) {
    ASSERT_LT(i, 100);
    journal.ecrire("après " + std::to_string(i));
  }
  const auto tourne = messages(lireFichier(chemin_ + ".1"));
  EXPECT_NE(std::find(tourne.begin(), tourne.end(), "encore 99"), tourne.end());
  EXPECT_EQ(messages(lireFichier(chemin_)).size(), 1u);
}

// Disque plein au milieu d'une ligne : le système n'en écrit que le début. La ligne
// coupée finit quand même par une fin de ligne, et la suivante commence en début de
// ligne au lieu de s'y coller. La limite de taille de fichier du processus joue le
// disque plein : l'écriture est partielle, puis refusée (EFBIG).
TEST_F(JournalTournant, DisquePleinUneLigneCoupeeNeSeColleJamaisALaSuivante) {
  struct Cas {
    const char* nom;
    std::size_t coupe;  // octets de la ligne qui tiennent encore
  };
  const std::vector<Cas> cas = {
      {"coupée dans la date", 5},
      {"coupée dans le message", 30},
  };
  const auto ancien = ::signal(SIGXFSZ, SIG_IGN);
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    recommencer();
    Journal journal(fd_);
    journal.ecrire("avant");
    rlimit avant{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &avant), 0);
    rlimit plein = avant;
    plein.rlim_cur = static_cast<rlim_t>(taille(chemin_) + c.coupe);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &plein), 0);
    journal.ecrire("une ligne bien plus longue que la place qui reste sur le disque");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &avant), 0);
    journal.ecrire("après");

    std::vector<std::string> lignes;
    const std::string texte = lireFichier(chemin_);
    std::size_t debut = 0;
    for (std::size_t fin; (fin = texte.find('\n', debut)) != std::string::npos; debut = fin + 1) {
      lignes.push_back(texte.substr(debut, fin - debut));
    }
    EXPECT_EQ(debut, texte.size()) << texte;
    ASSERT_EQ(lignes.size(), 3u) << texte;
    EXPECT_EQ(lignes[0].substr(20), "avant");
    EXPECT_EQ(lignes[1].size(), c.coupe) << lignes[1];
    EXPECT_EQ(lignes[2].size(), 20 + std::string("après").size()) << lignes[2];
    EXPECT_EQ(lignes[2].substr(20), "après");
  }
  ::signal(SIGXFSZ, ancien);
}

TEST_F(JournalTournant, FichierEffaceRouvertDesLaLigneSuivante) {
  Journal journal(fd_);
  ASSERT_TRUE(journal.borner(chemin_, 4096));
  journal.ecrire("avant l'effacement");
  fs::remove(chemin_);
  journal.ecrire("après l'effacement");
  // Un nettoyeur de journaux a effacé le fichier : le suivant existe aussitôt, sans
  // attendre 4 Mio de plus, et rien n'est renommé.
  EXPECT_EQ(messages(lireFichier(chemin_)), std::vector<std::string>{"après l'effacement"});
  EXPECT_FALSE(fs::exists(chemin_ + ".1"));
  // Un autre fichier a pris sa place : il n'est pas renommé, le journal s'y ajoute.
  fs::remove(chemin_);
  std::ofstream(chemin_) << "";
  for (int i = 0; i < 10; ++i) journal.ecrire("ligne " + std::to_string(i));
  EXPECT_FALSE(fs::exists(chemin_ + ".1"));
  const auto lignes = messages(lireFichier(chemin_));
  ASSERT_EQ(lignes.size(), 10u);
  EXPECT_EQ(lignes.back(), "ligne 9");
}

// À la place du journal, un lien (symbolique ou physique, vers un fichier de
// l'utilisateur) ou un tube nommé : jamais suivi ni écrit, jamais bloquant, et la borne
// tient dans le fichier ouvert.
TEST_F(JournalTournant, LienOuTubeALaPlaceDuJournalJamaisOuvert) {
  const std::string cible = dossier_ + "/zshrc";
  int lecteur = -1;
  struct Cas {
    const char* nom;
    std::function<void()> poser;
  };
  const std::vector<Cas> cas = {
      {"lien symbolique",
       [&] {
         std::ofstream(cible) << "export PATH\n";
         fs::create_symlink(cible, chemin_);
       }},
      {"lien physique",
       [&] {
         std::ofstream(cible) << "export PATH\n";
         fs::create_hard_link(cible, chemin_);
       }},
      // Un lecteur tient le tube ouvert : une ouverture qui le prendrait ne bloquerait
      // pas, elle y écrirait, et l'essai le verrait au lieu de rester en plan.
      {"tube nommé",
       [&] {
         ASSERT_EQ(::mkfifo(chemin_.c_str(), 0600), 0);
         lecteur = ::open(chemin_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(lecteur, 0);
       }},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    recommencer();
    fs::remove(cible);
    Journal journal(fd_);
    ASSERT_TRUE(journal.borner(chemin_, 400));
    journal.ecrire("avant");
    fs::remove(chemin_);
    c.poser();
    for (int i = 0; i < 50; ++i) {
      journal.ecrire("texte choisi par l'écran " + std::to_string(i));
      struct stat ouvert;
      ASSERT_EQ(::fstat(fd_, &ouvert), 0);
      ASSERT_LE(static_cast<std::uint64_t>(ouvert.st_size), 400u) << i;
    }
    if (fs::exists(cible)) {
      EXPECT_EQ(lireFichier(cible), "export PATH\n");
    }
    if (lecteur >= 0) {
      char octet;
      EXPECT_LE(::read(lecteur, &octet, 1), 0);  // rien n'a été écrit dans le tube
      ::close(lecteur);
      lecteur = -1;
    }
    EXPECT_TRUE(fs::is_symlink(chemin_) || fs::is_fifo(chemin_) ||
                fs::hard_link_count(chemin_) == 2);
  }
}

// Un second nom donné en route au fichier du journal (un lien physique vers un fichier
// que l'utilisateur garde) : plus de rotation, rien n'est vidé, et c'est dit une fois.
TEST_F(JournalTournant, SecondNomApparuEnRoutePlusDeRotation) {
  Journal journal(fd_);
  ASSERT_TRUE(journal.borner(chemin_, 300));
  journal.ecrire("avant le lien");
  const std::string garde = dossier_ + "/garde.txt";
  fs::create_hard_link(chemin_, garde);
  for (int i = 0; i < 40; ++i) journal.ecrire("ligne " + std::to_string(i));
  EXPECT_FALSE(fs::exists(chemin_ + ".1"));
  const auto lignes = messages(lireFichier(garde));
  ASSERT_EQ(lignes.size(), 42u);
  EXPECT_EQ(lignes[0], "avant le lien");
  EXPECT_EQ(std::count_if(lignes.begin(), lignes.end(),
                          [](const std::string& l) {
                            return l.find("plus de rotation") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(lignes.back(), "ligne 39");
}

TEST_F(JournalTournant, LeNouveauFichierGardeLesDroitsDeLAncien) {
  for (const mode_t mode : {0600, 0640}) {
    SCOPED_TRACE(mode);
    recommencer();
    ASSERT_EQ(::fchmod(fd_, mode), 0);
    Journal journal(fd_);
    ASSERT_TRUE(journal.borner(chemin_, 100));
    for (int i = 0; i < 10; ++i)
      journal.ecrire("une ligne de quelque longueur " + std::to_string(i));
    ASSERT_TRUE(fs::exists(chemin_ + ".1"));
    struct stat st;
    ASSERT_EQ(::stat(chemin_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
  }
}

TEST(LimiteJournal, VariableDEssaiOuValeurParDefaut) {
  struct Cas {
    const char* valeur;  // nullptr : variable absente
    std::uint64_t attendue;
  };
  const std::vector<Cas> cas = {
      {nullptr, tailleJournalMax},
      {"4096", 4096},
      {"", tailleJournalMax},
      {"0", tailleJournalMax},
      {"-5", tailleJournalMax},
      {"12ko", tailleJournalMax},
      // strtoull saute les espaces et accepte un signe : « -5 » y devenait immense.
      {" -5", tailleJournalMax},
      {" 4096", tailleJournalMax},
      {"+4096", tailleJournalMax},
      {"4096 ", tailleJournalMax},
      {"99999999999999999999", tailleJournalMax},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.valeur ? c.valeur : "(absente)");
    if (c.valeur) {
      ::setenv("TAVEXO_JOURNAL_MAX", c.valeur, 1);
    } else {
      ::unsetenv("TAVEXO_JOURNAL_MAX");
    }
    EXPECT_EQ(limiteJournal(), c.attendue);
  }
  ::unsetenv("TAVEXO_JOURNAL_MAX");
}

}  // namespace
}  // namespace tavexo
