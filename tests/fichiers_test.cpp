// Le remplacement d'un fichier privé d'un seul renommage, et les temporaires qu'une
// écriture tuée laisse : retirés au démarrage suivant, sauf ceux d'une écriture en
// cours, quel que soit l'écrivain.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "systeme/fichiers.h"
#include "systeme/processus.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

class Remplacer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dossier_.empty()); }
  std::string lire(const std::string& chemin) const {
    std::ifstream f(chemin, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Les noms du dossier, triés.
  std::vector<std::string> noms() const {
    std::vector<std::string> n;
    for (const auto& e : std::filesystem::directory_iterator(dossier_)) {
      n.push_back(e.path().filename().string());
    }
    std::sort(n.begin(), n.end());
    return n;
  }
  // Un temporaire comme en laisse une écriture tuée : le préfixe, personne au verrou.
  std::string reste(const std::string& suffixe) {
    const std::string chemin =
        dossier_ + "/" + std::string(kPrefixeEcriture) + "ecran-appareils." + suffixe;
    std::ofstream(chemin) << "à moitié";
    ::chmod(chemin.c_str(), 0600);
    return chemin;
  }
  essai::DossierTemporaire d_;
  const std::string dossier_ = d_.chemin();
  const std::string chemin_ = dossier_ + "/ecran-appareils";
};

TEST_F(Remplacer, NouveauContenuPriveSansTemporaireLaisse) {
  ASSERT_FALSE(remplacerFichier(chemin_, "un"));
  ASSERT_FALSE(remplacerFichier(chemin_, "deux"));
  EXPECT_EQ(lire(chemin_), "deux");
  struct stat st {};
  ASSERT_EQ(::stat(chemin_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(noms(), std::vector<std::string>{"ecran-appareils"});
}

TEST_F(Remplacer, EchecDuRenommageLaisseLeFichierEtRetireLeTemporaire) {
  // Un dossier non vide à la place du fichier : le renommage échoue.
  std::filesystem::create_directories(chemin_ + "/dedans");
  const Erreur e = remplacerFichier(chemin_, "neuf");
  ASSERT_TRUE(e);
  EXPECT_NE(e.message().find("ecran-appareils"), std::string::npos) << e.message();
  EXPECT_TRUE(std::filesystem::is_directory(chemin_ + "/dedans"));
  EXPECT_EQ(noms(), std::vector<std::string>{"ecran-appareils"});
}

// Ce que le nettoyage retire et ce qu'il laisse, dans un seul dossier.
TEST_F(Remplacer, NettoyageRetireLesRestesEtRienDAutre) {
  ASSERT_FALSE(remplacerFichier(chemin_, "le vrai"));
  const std::string abandonne = reste("aB3xYz");
  const std::string abandonneVide = reste("Qw12Er");
  std::ofstream(abandonneVide, std::ios::trunc).close();
  // Une écriture en cours : son verrou est tenu (une autre description de fichier,
  // comme le ferait un autre processus).
  const std::string enCours = reste("EnCour");
  Descripteur tenu(::open(enCours.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(tenu);
  ASSERT_EQ(::flock(tenu.fd(), LOCK_EX | LOCK_NB), 0);
  // Ce qui porte le préfixe sans être un temporaire : un dossier, un lien (vers le
  // vrai fichier, qui ne doit pas disparaître par lui).
  const std::string prefixe = dossier_ + "/" + std::string(kPrefixeEcriture);
  std::filesystem::create_directory(prefixe + "dossier");
  std::filesystem::create_symlink(chemin_, prefixe + "lien");
  // Sans le préfixe : à l'utilisateur, jamais touché.
  std::ofstream(dossier_ + "/ecran-appareils.ABCDEF") << "autre";
  std::ofstream(dossier_ + "/tavexo-ecriture.sans-point") << "autre";

  const Resultat<std::size_t> r = retirerRestesDEcriture(dossier_);
  ASSERT_FALSE(r.erreur) << r.erreur.message();
  EXPECT_EQ(r.valeur, 2u);
  const std::vector<std::string> attendus = {
      std::string(kPrefixeEcriture) + "dossier",
      std::string(kPrefixeEcriture) + "ecran-appareils.EnCour",
      std::string(kPrefixeEcriture) + "lien",
      "ecran-appareils",
      "ecran-appareils.ABCDEF",
      "tavexo-ecriture.sans-point",
  };
  EXPECT_EQ(noms(), attendus);
  EXPECT_EQ(lire(chemin_), "le vrai");

  // Le verrou rendu, l'écriture est tenue pour interrompue.
  tenu.fermer();
  EXPECT_EQ(retirerRestesDEcriture(dossier_).valeur, 1u);
  EXPECT_FALSE(std::filesystem::exists(enCours));
}

TEST_F(Remplacer, NettoyageDUnDossierAbsentNeRetireRien) {
  const Resultat<std::size_t> r = retirerRestesDEcriture(dossier_ + "/absent");
  EXPECT_FALSE(r.erreur) << r.erreur.message();
  EXPECT_EQ(r.valeur, 0u);
}

// Un vrai écrivain dans un autre processus : tant qu'il vit, son temporaire reste ;
// tué (SIGKILL, au milieu de son écriture), le système rend son verrou, et le
// nettoyage suivant retire ce qu'il a laissé.
TEST_F(Remplacer, TemporaireDUnEcrivainTueRetireApresSaMort) {
  const std::string temporaire = reste("TueLui");
  ::unlink(temporaire.c_str());
  int tube[2];
  ASSERT_EQ(::pipe(tube), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Rien que des appels sûrs après fork : comme remplacerFichier, créer, verrouiller,
    // écrire un début, puis rester là.
    const int fd = ::open(temporaire.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, "moit", 4) != 4) ::_exit(3);
    const char pret = 1;
    if (::write(tube[1], &pret, 1) != 1) ::_exit(4);
    for (;;) ::pause();
  }
  ::close(tube[1]);
  char pret = 0;
  ASSERT_EQ(::read(tube[0], &pret, 1), 1);
  ::close(tube[0]);
  EXPECT_EQ(retirerRestesDEcriture(dossier_).valeur, 0u) << "écriture en cours retirée";
  EXPECT_TRUE(std::filesystem::exists(temporaire));
  ::kill(pid, SIGKILL);
  int statut = 0;
  ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
  EXPECT_EQ(retirerRestesDEcriture(dossier_).valeur, 1u);
  EXPECT_FALSE(std::filesystem::exists(temporaire));
}

// Un nettoyage (d'un second écran qui démarre) pendant des écritures : aucune ne
// perd son temporaire, aucune n'échoue, et le dernier contenu est en place.
TEST_F(Remplacer, NettoyagePendantLesEcrituresNeLesCassePas) {
  std::atomic<bool> fini{false};
  std::thread nettoyeur([&] {
    while (!fini) retirerRestesDEcriture(dossier_);
  });
  std::string echec;
  for (int i = 0; i < 300 && echec.empty(); ++i) {
    if (Erreur e = remplacerFichier(chemin_, "version " + std::to_string(i))) echec = e.message();
  }
  fini = true;
  nettoyeur.join();
  EXPECT_EQ(echec, "");
  EXPECT_EQ(lire(chemin_), "version 299");
  EXPECT_EQ(noms(), std::vector<std::string>{"ecran-appareils"});
}

}  // namespace
}  // namespace tavexo
