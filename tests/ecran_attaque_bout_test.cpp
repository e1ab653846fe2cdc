// L'écran face à une autre machine qui n'a pas le jeton : elle ne doit pouvoir ni faire
// grossir sa mémoire, ni occuper la page au point qu'une tablette honnête attende, ni
// fermer la porte au vrai agent. L'écran tourne dans l'espace « a » (192.0.2.1), ses
// deux ports ouverts au réseau ; l'attaquant est dans l'espace « b ». Les bornes de
// temps sont larges (une machine chargée à deux cœurs) : ce qu'elles séparent, c'est
// une réponse tout de suite d'une réponse après le délai d'une requête (10 s) ou
// jamais.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "systeme/processus.h"
#include "systeme/prise.h"
#include "tests/aide_espaces_reseau.h"
#include "tests/aide_processus.h"
#include "tests/mesure_processus.h"

namespace tavexo {
namespace {

using essai::DeuxMachines;
using namespace std::chrono_literals;
using Horloge = std::chrono::steady_clock;

constexpr const char* kJeton = "jeton-de-l-essai-d-attaque";
// Ce que l'attaque peut ajouter à la mémoire résidente de l'écran au repos : rien de ce
// que l'attaquant envoie au-delà des bornes (4 Kio de corps, 4 Kio de première ligne)
// n'est gardé. Sans ces bornes, un seul des envois ci-dessous dépasse ce chiffre
// plusieurs fois. Une croissance plutôt qu'un total : sous AddressSanitizer, l'écran au
// repos pèse déjà plusieurs dizaines de Mio.
constexpr long kCroissanceMaxKio = 16 * 1024;

// Une connexion TCP bloquante à `hote`:`port`, chaque envoi et chaque lecture bornés à
// `delai` ; un Descripteur vide si la connexion échoue. Appelée dans l'espace voulu.
Descripteur connecter(const std::string& hote, std::uint16_t port,
                      std::chrono::seconds delai = 10s) {
  Descripteur d(::socket(AF_INET, SOCK_STREAM, 0));
  if (!d) return d;
  ::fcntl(d.fd(), F_SETFD, FD_CLOEXEC);  // macOS n'a pas SOCK_CLOEXEC
  timeval tv{static_cast<time_t>(delai.count()), 0};
  ::setsockopt(d.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(d.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, hote.c_str(), &a.sin_addr);
  if (::connect(d.fd(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Descripteur();
  return d;
}

// Envoie `texte` en entier ; faux quand le pair a fermé ou que l'envoi a dépassé le délai.
bool envoyer(int fd, std::string_view texte) {
  while (!texte.empty()) {
    const ssize_t n = ::send(fd, texte.data(), texte.size(), kSansSigpipe);
    if (n <= 0) return false;
    texte.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Lit jusqu'à `fin` (comprise), la fin du flux ou le délai de lecture ; 64 Kio au plus.
std::string lireJusqua(int fd, std::string_view fin) {
  std::string lu;
  char c[4096];
  while (lu.find(fin) == std::string::npos && lu.size() < 65536) {
    const ssize_t n = ::recv(fd, c, sizeof c, 0);
    if (n <= 0) break;
    lu.append(c, static_cast<std::size_t>(n));
  }
  return lu;
}

// Vrai quand le pair ferme (fin du flux ou remise à zéro) avant le délai de lecture ;
// ce qu'il dit avant est lu et jeté.
bool fermeeParLePair(int fd) {
  char c[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, c, sizeof c, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET || errno == EPIPE;
  }
}

// Le pid du seul programme de l'espace (l'écran) : ip netns exec se remplace par lui.
pid_t pidDansEspace(const std::string& espace) {
  FILE* f = ::popen(("timeout 10 ip netns pids " + espace).c_str(), "r");
  if (f == nullptr) return -1;
  long pid = -1;
  if (std::fscanf(f, "%ld", &pid) != 1) pid = -1;
  ::pclose(f);
  return static_cast<pid_t>(pid);
}

class AttaqueDeLEcran : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string raison = machines_.creer();
    if (!raison.empty()) GTEST_SKIP() << "essai entre deux machines passé : " << raison;
    Lancement l;
    l.programme = TAVEXO_ECRAN;
    l.arguments = {"--port", "0.0.0.0:0", "--web", std::string(DeuxMachines::kAdresseA) + ":0",
                   "--jeton", kJeton};
    std::vector<std::string> environnement = {"HOME=" + home_.chemin()};
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer garde la mémoire libérée en quarantaine (256 Mio par défaut) :
    // l'écran qui lit et jette les octets d'un refusé grossirait de tout ce qu'il a lu.
    // Une petite quarantaine laisse voir ce qu'il garde vraiment.
    const char* options = std::getenv("ASAN_OPTIONS");
    environnement.push_back("ASAN_OPTIONS=" + std::string(options ? options : "") +
                            ":quarantine_size_mb=1");
#endif
    ecran_ = std::make_unique<essai::ProgrammeDansEspace>(machines_, 0, l, environnement);
    portAgents_ = portDe(ecran_->attendre("à l'écoute sur"));
    portWeb_ = portDe(ecran_->attendre("page web sur"));
    pid_ = pidDansEspace(machines_.espace(0));
    ASSERT_NE(portAgents_, 0);
    ASSERT_NE(portWeb_, 0);
    ASSERT_GT(pid_, 0);
    repos_ = residentKio();
    ASSERT_GT(repos_, 0);
  }

  static std::uint16_t portDe(const std::vector<std::string>& lignes) {
    std::smatch m;
    if (lignes.empty() || !std::regex_search(lignes[0], m, std::regex(":([0-9]+)/?$"))) return 0;
    return static_cast<std::uint16_t>(std::stoi(m[1]));
  }

  long residentKio() const { return essai::mesurer(pid_).residentKio; }

  std::string hote() const {
    return std::string(DeuxMachines::kAdresseA) + ":" + std::to_string(portWeb_);
  }

  // Un GET / d'une tablette de l'espace « b » : le statut et sa durée.
  std::pair<int, Horloge::duration> getHonnete() {
    int statut = -1;
    Horloge::duration duree{};
    machines_.dansEspace(1, [&] {
      const auto debut = Horloge::now();
      Descripteur d = connecter(DeuxMachines::kAdresseA, portWeb_);
      if (!d) return;
      envoyer(d.fd(), "GET / HTTP/1.1\r\nHost: " + hote() + "\r\nConnection: close\r\n\r\n");
      const std::string r = lireJusqua(d.fd(), "\r\n");
      if (r.rfind("HTTP/1.1 ", 0) == 0) statut = std::atoi(r.c_str() + 9);
      duree = Horloge::now() - debut;
    });
    return {statut, duree};
  }

  DeuxMachines machines_;
  essai::DossierTemporaire home_;
  std::unique_ptr<essai::ProgrammeDansEspace> ecran_;
  std::uint16_t portAgents_ = 0;
  std::uint16_t portWeb_ = 0;
  pid_t pid_ = -1;
  long repos_ = -1;  // mémoire résidente de l'écran au repos, en Kio
};

// Un corps trop grand est refusé sur ses en-têtes, quelle que soit sa forme : l'écran
// ne lit pas le gigaoctet annoncé, il répond 413 et ferme. Ce que l'attaquant réussit à
// pousser avant la fermeture tient dans les tampons du noyau, loin du total.
TEST_F(AttaqueDeLEcran, UnCorpsTropGrandEstRefuseSansEtreLu) {
  struct Cas {
    const char* nom;
    std::string entete;  // ce qui annonce le corps
    std::string morceau;  // ce qui est envoyé en boucle ensuite
  };
  const std::string mio(1 << 20, 'x');
  const Cas cas[] = {
      {"en morceaux", "Transfer-Encoding: chunked\r\n", "100000\r\n" + mio + "\r\n"},
      {"de longueur annoncée", "Content-Length: 1073741824\r\n", mio},
  };
  constexpr std::size_t kEssaye = std::size_t{1} << 30;
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    std::size_t envoye = 0;
    std::string reponse;
    ASSERT_TRUE(machines_.dansEspace(1, [&] {
      Descripteur d = connecter(DeuxMachines::kAdresseA, portWeb_);
      ASSERT_TRUE(d);
      ASSERT_TRUE(envoyer(d.fd(), "POST /appui HTTP/1.1\r\nHost: " + hote() +
                                      "\r\nContent-Type: application/json\r\n" + c.entete +
                                      "\r\n"));
      while (envoye < kEssaye && envoyer(d.fd(), c.morceau)) envoye += c.morceau.size();
      reponse = lireJusqua(d.fd(), "\r\n");
    }));
    EXPECT_EQ(reponse.substr(0, 12), "HTTP/1.1 413") << reponse;
    EXPECT_LT(envoye, kEssaye / 16) << "l'écran a lu " << (envoye >> 20) << " Mio";
    EXPECT_LT(residentKio() - repos_, kCroissanceMaxKio);
  }
}

// Cent connexions qui annoncent un corps et n'envoient rien ne tiennent aucun fil : une
// tablette honnête est servie pendant qu'elles attendent leur délai. La moitié annonce
// un corps permis, l'autre un corps en morceaux, qui n'a pas de longueur à refuser.
TEST_F(AttaqueDeLEcran, CentConnexionsMuettesNeRetardentPasLaPage) {
  std::vector<Descripteur> muettes;
  ASSERT_TRUE(machines_.dansEspace(1, [&] {
    for (int i = 0; i < 100; ++i) {
      Descripteur d = connecter(DeuxMachines::kAdresseA, portWeb_);
      if (!d) continue;
      const char* annonce = i % 2 == 0 ? "Content-Length: 4000" : "Transfer-Encoding: chunked";
      if (envoyer(d.fd(), "POST /appui HTTP/1.1\r\nHost: " + hote() +
                              "\r\nContent-Type: application/json\r\n" + annonce + "\r\n\r\n")) {
        muettes.push_back(std::move(d));
      }
    }
  }));
  ASSERT_EQ(muettes.size(), 100u);
  for (int i = 0; i < 3; ++i) {
    const auto [statut, duree] = getHonnete();
    EXPECT_EQ(statut, 200);
    // Bien en deçà des 10 s qu'une requête a pour arriver : une page qui attendrait
    // qu'une muette libère sa place dépasserait cette borne.
    EXPECT_LT(duree, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(duree).count()
                         << " ms";
  }
}

// Seize connexions au port des agents qui envoient 5 Mio sans fin de ligne avant leur
// bonjour : chacune est fermée (la première ligne a 4 Kio au plus), et la mémoire de
// l'écran ne les suit pas, ni pendant ni après.
TEST_F(AttaqueDeLEcran, UneLongueLigneAvantBonjourFermeLaConnexion) {
  std::vector<Descripteur> lignes;
  ASSERT_TRUE(machines_.dansEspace(1, [&] {
    for (int i = 0; i < 16; ++i) {
      Descripteur d = connecter(DeuxMachines::kAdresseA, portAgents_);
      if (d) lignes.push_back(std::move(d));
    }
  }));
  ASSERT_EQ(lignes.size(), 16u);
  // Toutes ensemble, sans attendre, par tranches de 64 Kio : l'écran voit les seize
  // lignes grandir en même temps, comme sous une vraie attaque.
  const std::string tranche(65536, 'x');
  std::array<std::size_t, 16> envoye{};
  std::array<bool, 16> finie{};
  long pire = 0;
  const auto limite = Horloge::now() + 20s;
  for (bool reste = true; reste && Horloge::now() < limite;) {
    reste = false;
    for (std::size_t i = 0; i < lignes.size(); ++i) {
      if (finie[i]) continue;
      const ssize_t n = ::send(lignes[i].fd(), tranche.data(), tranche.size(),
                               kSansSigpipe | MSG_DONTWAIT);
      if (n > 0) envoye[i] += static_cast<std::size_t>(n);
      if ((n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) || envoye[i] >= (5u << 20)) {
        finie[i] = true;
      } else {
        reste = true;
      }
    }
    pire = std::max(pire, residentKio());
    if (reste) ::poll(nullptr, 0, 5);  // les tampons du noyau se vident à leur rythme
  }
  for (std::size_t i = 0; i < lignes.size(); ++i) {
    EXPECT_TRUE(fermeeParLePair(lignes[i].fd())) << "connexion " << i << " laissée ouverte";
  }
  pire = std::max(pire, residentKio());
  EXPECT_LT(pire - repos_, kCroissanceMaxKio)
      << "mémoire résidente au repos " << repos_ << " Kio, au pire " << pire << " Kio";
  lignes.clear();
  EXPECT_LT(residentKio() - repos_, kCroissanceMaxKio);
}

// Cinq jetons faux de la boucle locale (n'importe quel compte de la machine) ne ferment
// pas la porte au vrai agent : son bonjour, juste après, est accueilli sans attendre la
// pénalité des jetons faux.
TEST_F(AttaqueDeLEcran, LeBonJetonApresCinqFauxEstAccueilli) {
  auto bonjour = [&](const std::string& jeton) {
    std::string reponse;
    machines_.dansEspace(0, [&] {
      Descripteur d = connecter("127.0.0.1", portAgents_);
      if (!d) return;
      envoyer(d.fd(), R"({"type":"bonjour","protocole":1,"machine":"mac-attaque","jeton":")" +
                          jeton + "\"}\n");
      reponse = lireJusqua(d.fd(), "\n");
    });
    return reponse;
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_NE(bonjour("faux-" + std::to_string(i)).find(R"("type":"refus")"), std::string::npos);
  }
  const auto debut = Horloge::now();
  const std::string reponse = bonjour(kJeton);
  const auto duree = Horloge::now() - debut;
  EXPECT_NE(reponse.find(R"("type":"bienvenue")"), std::string::npos) << reponse;
  // Un refus de trop attend 2 s avant de partir ; le bon jeton, jamais.
  EXPECT_LT(duree, 1500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(duree).count()
                           << " ms";
}

}  // namespace
}  // namespace tavexo
