// Le canal local de `tavexo-ecran appairer` : réservé au même utilisateur, borné en
// temps et en taille des deux côtés, et propre (une socket orpheline est remplacée,
// jamais autre chose).
#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "systeme/canal_local.h"
#include "systeme/processus.h"
#include "tests/aide_accept.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;

class Canal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Court : le chemin d'une socket tient en un peu plus de 100 octets.
    char modele[] = "/tmp/tvx-canal-XXXXXX";
    ASSERT_NE(::mkdtemp(modele), nullptr);
    dossier_ = modele;
    chemin_ = dossier_ + "/ecran.sock";
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dossier_, ec);
  }
  std::unique_ptr<ServeurCanal> ouvrir(BornesCanal bornes = {}) {
    auto r = ServeurCanal::ouvrir(
        chemin_, [](const std::string& d) { return "reçu " + d; },
        [this](const std::string& raison) {
          std::lock_guard<std::mutex> g(mu_);
          refus_.push_back(raison);
        },
        bornes);
    EXPECT_FALSE(r.erreur) << r.erreur.message();
    return std::move(r.valeur);
  }
  std::vector<std::string> refus() {
    std::lock_guard<std::mutex> g(mu_);
    return refus_;
  }
  // Une connexion brute au canal, sans rien envoyer.
  Descripteur brancher() {
    Descripteur fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, chemin_.c_str());
    EXPECT_EQ(::connect(fd.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  std::string dossier_, chemin_;
  std::mutex mu_;  // garde refus_
  std::vector<std::string> refus_;
};

TEST_F(Canal, UneDemandeUneReponseSurUneSocketPrivee) {
  auto serveur = ouvrir();
  const auto r = demanderCanal(chemin_, "code");
  ASSERT_FALSE(r.erreur) << r.erreur.message();
  EXPECT_EQ(r.valeur, "reçu code");
  struct stat st {};
  ASSERT_EQ(::lstat(chemin_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  serveur.reset();
  EXPECT_FALSE(std::filesystem::exists(chemin_)) << "socket laissée à l'arrêt";
}

TEST_F(Canal, SansServeurLErreurLeDit) {
  const auto r = demanderCanal(chemin_, "code");
  ASSERT_TRUE(r.erreur);
  EXPECT_TRUE(r.erreur.est(ErrPersonneALEcoute())) << r.erreur.message();
}

TEST_F(Canal, SocketOrphelineRemplaceeSocketVivanteLaissee) {
  {
    // Une socket liée puis abandonnée sans être effacée : un écran tué.
    Descripteur fd(::socket(AF_UNIX, SOCK_STREAM, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, chemin_.c_str());
    ASSERT_EQ(::bind(fd.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  EXPECT_TRUE(demanderCanal(chemin_, "x").erreur.est(ErrPersonneALEcoute()));
  auto premier = ouvrir();
  ASSERT_TRUE(premier);
  const auto second = ServeurCanal::ouvrir(chemin_, [](const std::string&) { return ""; });
  ASSERT_TRUE(second.erreur);
  EXPECT_NE(second.erreur.message().find("déjà"), std::string::npos) << second.erreur.message();
  EXPECT_EQ(demanderCanal(chemin_, "toujours").valeur, "reçu toujours");
}

TEST_F(Canal, RefuseCeQuiNEstPasUneSocketOuUnDossierOuvert) {
  struct Cas {
    const char* nom;
    std::function<void()> preparer;
    const char* attendu;
  };
  const std::vector<Cas> cas = {
      {"fichier à la place", [&] { std::FILE* f = std::fopen(chemin_.c_str(), "w"); std::fclose(f); },
       "n'est pas une socket"},
      {"dossier modifiable par d'autres", [&] { ::chmod(dossier_.c_str(), 0777); },
       "n'être modifiable que par lui"},
      {"chemin trop long", [&] { chemin_ = dossier_ + "/" + std::string(200, 'a'); },
       "trop long"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const std::string avant = chemin_;
    c.preparer();
    const auto r = ServeurCanal::ouvrir(chemin_, [](const std::string&) { return ""; });
    ASSERT_TRUE(r.erreur);
    EXPECT_NE(r.erreur.message().find(c.attendu), std::string::npos) << r.erreur.message();
    ::chmod(dossier_.c_str(), 0700);
    ::unlink(avant.c_str());
    chemin_ = avant;
  }
  // Le fichier refusé n'a pas été effacé à la place d'une socket.
  std::FILE* f = std::fopen(chemin_.c_str(), "w");
  std::fclose(f);
  EXPECT_TRUE(ServeurCanal::ouvrir(chemin_, [](const std::string&) { return ""; }).erreur);
  EXPECT_TRUE(std::filesystem::is_regular_file(chemin_));
}

TEST_F(Canal, UnClientMuetNeRetientPasLeServeur) {
  BornesCanal bornes;
  bornes.delai = 200ms;
  auto serveur = ouvrir(bornes);
  Descripteur muet = brancher();  // connecté, n'envoie rien, ne part pas
  const auto r = demanderCanal(chemin_, "après", BornesCanal{5000ms});
  ASSERT_FALSE(r.erreur) << r.erreur.message();
  EXPECT_EQ(r.valeur, "reçu après");
  const auto vus = refus();
  ASSERT_EQ(vus.size(), 1u);
  EXPECT_NE(vus[0].find("délai dépassé"), std::string::npos) << vus[0];
}

TEST_F(Canal, DemandeTropLongueRefusee) {
  auto serveur = ouvrir();
  const auto r = demanderCanal(chemin_, std::string(10000, 'x'));
  EXPECT_TRUE(r.erreur || r.valeur.empty()) << r.valeur.substr(0, 40);
  // Le refus est dit avant la réponse suivante, servie dans le même fil.
  EXPECT_EQ(demanderCanal(chemin_, "court").valeur, "reçu court");
  const auto vus = refus();
  ASSERT_EQ(vus.size(), 1u);
  EXPECT_NE(vus[0].find("plus de 256 octets"), std::string::npos) << vus[0];
}

TEST_F(Canal, UnServeurFigeOuBavardNeRetientPasLeClient) {
  // Un faux serveur qui accepte et ne répond jamais, puis un qui répond sans fin.
  Descripteur ecoute(::socket(AF_UNIX, SOCK_STREAM, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, chemin_.c_str());
  ASSERT_EQ(::bind(ecoute.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(ecoute.fd(), 4), 0);
  BornesCanal bornes;
  bornes.delai = 200ms;
  bornes.reponseMax = 1000;
  const auto fige = demanderCanal(chemin_, "code", bornes);
  ASSERT_TRUE(fige.erreur);
  EXPECT_NE(fige.erreur.message().find("délai dépassé"), std::string::npos) << fige.erreur.message();

  std::thread bavard([&] {
    Descripteur c(::accept(ecoute.fd(), nullptr, nullptr));  // la connexion figée
    Descripteur d(::accept(ecoute.fd(), nullptr, nullptr));
    const std::string bloc(4096, 'b');
    while (::send(d.fd(), bloc.data(), bloc.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  const auto long_ = demanderCanal(chemin_, "code", bornes);
  bavard.join();
  ASSERT_TRUE(long_.erreur);
  EXPECT_NE(long_.erreur.message().find("plus de 1000 octets"), std::string::npos)
      << long_.erreur.message();
}

// Plus de descripteurs : le canal le dit une fois et se met en pause au lieu de tourner
// sur accept (la demande restée en file ferait revenir poll aussitôt), puis sert la
// demande dès qu'il en retrouve. Sous la bibliothèque préchargée (Linux) seulement.
TEST_F(Canal, SansDescripteursUneLigneEtUnePause) {
  const AcceptPrecharge precharge = acceptPrecharge();
  if (!precharge) {
    GTEST_SKIP() << "accept n'échoue que sous LD_PRELOAD de tavexo_aide_accept (Linux) : "
                    "voir l'essai appairage_canal_accept_echoue";
  }
  const auto refuser = precharge.refuser;
  const auto appels = precharge.appels;
  auto serveur = ouvrir();
  refuser(EMFILE);
  std::thread client([this] {
    auto r = demanderCanal(chemin_, "bonjour", BornesCanal{std::chrono::milliseconds(30000)});
    EXPECT_FALSE(r.erreur) << r.erreur.message();
    EXPECT_EQ(r.valeur, "reçu bonjour");
  });
  const auto dite = [this](const std::string& morceau) {
    for (const std::string& l : refus()) {
      if (l.find(morceau) != std::string::npos) return true;
    }
    return false;
  };
  const auto limite = std::chrono::steady_clock::now() + 30s;
  while (!dite("demandes en pause") && std::chrono::steady_clock::now() < limite) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(dite("demandes en pause")) << "rien dit";
  const long avant = appels();
  std::this_thread::sleep_for(1500ms);
  const long essais = appels() - avant;
  EXPECT_LE(essais, 10) << "accept en boucle serrée";
  refuser(0);
  client.join();
  EXPECT_TRUE(dite("demandes reprises"));
}

TEST_F(Canal, UnAutreUtilisateurEstRefuseDesDeuxCotes) {
  if (::geteuid() != 0) GTEST_SKIP() << "il faut root pour se connecter sous un autre uid";
  auto serveur = ouvrir();
  // Le dossier et la socket sont fermés aux autres : on les ouvre pour ne laisser que
  // la vérification de l'autre bout.
  ASSERT_EQ(::chmod(dossier_.c_str(), 0711), 0);
  ASSERT_EQ(::chmod(chemin_.c_str(), 0666), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    // Côté serveur : une demande en règle, qui ne reçoit rien (fermeture sans réponse).
    Descripteur fd = brancher();
    // Le serveur peut avoir déjà fermé (EPIPE) : seule compte l'absence de réponse.
    (void)::send(fd.fd(), "code\n", 5, MSG_NOSIGNAL);
    // Fermée sans lire la demande : fin de fichier, ou ECONNRESET.
    char c;
    if (::recv(fd.fd(), &c, 1, 0) > 0) ::_exit(5);
    // Côté client : le serveur n'est pas de ce compte, sa réponse ne vaudrait rien.
    const auto r = demanderCanal(chemin_, "code", BornesCanal{2000ms});
    if (!r.erreur || r.erreur.message().find("autre utilisateur (uid 0)") == std::string::npos) {
      ::_exit(6);
    }
    ::_exit(0);
  }
  int statut = 0;
  ASSERT_EQ(::waitpid(pid, &statut, 0), pid);
  ASSERT_TRUE(WIFEXITED(statut));
  ASSERT_EQ(WEXITSTATUS(statut), 0);
  // Le serveur a fermé la première connexion après l'avoir dit (lue jusqu'au bout par
  // l'enfant) : le refus est déjà là.
  const auto vus = refus();
  ASSERT_GE(vus.size(), 1u);
  EXPECT_NE(vus[0].find("autre utilisateur (uid 65534)"), std::string::npos) << vus[0];
}

}  // namespace
}  // namespace tavexo
