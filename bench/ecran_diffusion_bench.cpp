// Ce que coûte à l'écran un état de touche, dans le pire cas qu'il accepte : 8 machines
// de 60 touches (icônes de 64 Kio), 8 pages sur le flux. Le vrai serveur de la page,
// dans ce processus ; les pages sont des sockets lues ici, et le changement est versé
// au modèle comme le ferait la session d'un agent.
//
// BM_DiffusionEcran, par état : le temps jusqu'à ce que les 8 pages l'aient reçu en
// entier (temps réel), et en compteurs le temps de calcul de l'écran (`cpu_ecran_us` :
// le fil du serveur, et le versement au modèle) et les octets reçus par page
// (`octets_par_page`, découpage HTTP compris).
// BM_DiffusionNue : le même texte, poussé aux 8 mêmes sortes de sockets par un serveur
// nu (un fil réveillé, une écriture par socket) : le plancher du système, auquel on
// rapporte le temps de l'écran.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "ecran/modele.h"
#include "ecran/page/serveur_web.h"

namespace {

using namespace tavexo;

constexpr int kMachines = 8;
constexpr int kTouches = 60;
constexpr int kPages = 8;

double secondesCpu(clockid_t horloge) {
  timespec t{};
  ::clock_gettime(horloge, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int connecter(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// Lit chaque page jusqu'à la fin d'un morceau d'événements (« \n\n » puis la fin du
// morceau HTTP) ; rend les octets lus par la première, -1 après 10 s sans fin.
long lireMiseAJour(const std::vector<int>& pages, std::string* texte = nullptr) {
  std::vector<std::string> lu(pages.size());
  std::vector<bool> fini(pages.size(), false);
  std::size_t restants = pages.size();
  char tampon[65536];
  while (restants > 0) {
    std::vector<pollfd> attente;
    for (std::size_t i = 0; i < pages.size(); ++i) {
      if (!fini[i]) attente.push_back({pages[i], POLLIN, 0});
    }
    if (::poll(attente.data(), attente.size(), 10000) <= 0) return -1;
    for (const pollfd& p : attente) {
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      std::size_t i = 0;
      while (pages[i] != p.fd) ++i;
      const ssize_t n = ::read(p.fd, tampon, sizeof tampon);
      if (n <= 0) return -1;
      lu[i].append(tampon, static_cast<std::size_t>(n));
      const std::string_view l = lu[i];
      if (l.size() >= 4 && l.substr(l.size() - 4) == "\n\n\r\n") {
        fini[i] = true;
        --restants;
      }
    }
  }
  if (texte != nullptr) *texte = lu[0];
  return static_cast<long>(lu[0].size());
}

// L'écran chargé de ses 8 machines, et 8 pages qui ont reçu leur première vue.
struct Banc {
  Modele modele;
  std::vector<std::uint64_t> sessions;
  std::unique_ptr<ServeurWeb> web;
  std::vector<int> pages;
  std::uint64_t changements = 0;

  Banc() {
    for (int m = 0; m < kMachines; ++m) {
      sessions.push_back(modele.accueillir("mac-" + std::to_string(m)));
      Message liste;
      liste.Type = "touches";
      for (int t = 0; t < kTouches; ++t) {
        Touche touche{"t" + std::to_string(t), "Touche " + std::to_string(t), "commande", {}, 60,
                      false};
        touche.Icone.PNG = std::make_shared<const std::string>(
            std::string(64 * 1024, static_cast<char>('a' + (m + t) % 26)));
        liste.Touches.push_back(touche);
      }
      modele.recevoir(sessions.back(), liste);
    }
    AdresseWeb a;
    a.hote = "127.0.0.1";
    ServeurWeb::Reglages r;
    r.journal = [](const std::string&) {};
    r.battement = std::chrono::hours(1);  // aucun battement pendant la mesure
    auto w = ServeurWeb::demarrer(
        a, modele, [](const std::string&, const std::string&) { return std::uint64_t{0}; }, r);
    if (w.erreur) return;
    web = std::move(w.valeur);
    const std::string requete = "GET /evenements HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (int i = 0; i < kPages; ++i) {
      const int fd = connecter(web->port());
      if (fd < 0 || ::write(fd, requete.data(), requete.size()) != static_cast<ssize_t>(requete.size())) {
        return;
      }
      pages.push_back(fd);
    }
    // La première vue de chaque page, en-têtes compris.
    if (lireMiseAJour(pages) < 0) pages.clear();
  }
  ~Banc() {
    web.reset();
    for (int fd : pages) ::close(fd);
  }
  bool pret() const { return web && pages.size() == kPages; }

  // Un état de touche, toujours un vrai changement : une machine et une touche à tour
  // de rôle, lancée puis finie.
  void changer() {
    const std::uint64_t n = changements++;
    Message m;
    m.Type = "etat";
    m.ID = "t" + std::to_string((n / kMachines) % kTouches);
    m.EnCours = (n / (kMachines * kTouches)) % 2 == 0;
    modele.recevoir(sessions[n % kMachines], m);
  }
};

void BM_DiffusionEcran(benchmark::State& etat) {
  Banc banc;
  if (!banc.pret()) {
    etat.SkipWithError("écran ou pages impossibles");
    return;
  }
  double cpuLecture = 0;  // ce fil, à lire les pages : le coût des pages, pas de l'écran
  long octets = 0;
  const double processus0 = secondesCpu(CLOCK_PROCESS_CPUTIME_ID);
  for (auto _ : etat) {
    banc.changer();
    const double avant = secondesCpu(CLOCK_THREAD_CPUTIME_ID);
    const long n = lireMiseAJour(banc.pages);
    cpuLecture += secondesCpu(CLOCK_THREAD_CPUTIME_ID) - avant;
    if (n < 0) {
      etat.SkipWithError("une page n'a pas reçu le changement en 10 s");
      return;
    }
    octets += n;
  }
  const double ecran = secondesCpu(CLOCK_PROCESS_CPUTIME_ID) - processus0 - cpuLecture;
  const double iterations = static_cast<double>(etat.iterations());
  etat.counters["cpu_ecran_us"] = benchmark::Counter(ecran * 1e6 / iterations);
  etat.counters["octets_par_page"] = benchmark::Counter(static_cast<double>(octets) / iterations);
}
BENCHMARK(BM_DiffusionEcran)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

void BM_DiffusionNue(benchmark::State& etat) {
  // Le texte d'un changement tel que l'écran l'envoie à une page.
  std::string texte;
  {
    Banc banc;
    if (!banc.pret()) {
      etat.SkipWithError("écran ou pages impossibles");
      return;
    }
    banc.changer();
    if (lireMiseAJour(banc.pages, &texte) < 0) {
      etat.SkipWithError("une page n'a pas reçu le changement");
      return;
    }
  }
  const int ecoute = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t taille = sizeof a;
  ::bind(ecoute, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(ecoute, kPages);
  ::getsockname(ecoute, reinterpret_cast<sockaddr*>(&a), &taille);
  std::vector<int> pages;
  std::vector<int> cotesServeur;
  for (int i = 0; i < kPages; ++i) {
    pages.push_back(connecter(ntohs(a.sin_port)));
    cotesServeur.push_back(::accept(ecoute, nullptr, nullptr));
  }
  int reveil[2];
  if (::pipe(reveil) != 0) {
    etat.SkipWithError("pipe impossible");
    return;
  }
  // Le serveur nu : réveillé par un octet, il écrit le texte sur chaque socket.
  std::thread serveur([&] {
    char c;
    while (::read(reveil[0], &c, 1) == 1 && c == 'x') {
      for (int fd : cotesServeur) {
        std::size_t fait = 0;
        while (fait < texte.size()) {
          const ssize_t n = ::write(fd, texte.data() + fait, texte.size() - fait);
          if (n <= 0) break;
          fait += static_cast<std::size_t>(n);
        }
      }
    }
  });
  for (auto _ : etat) {
    if (::write(reveil[1], "x", 1) != 1 || lireMiseAJour(pages) < 0) {
      etat.SkipWithError("serveur nu muet");
      break;
    }
  }
  (void)::write(reveil[1], "q", 1);
  serveur.join();
  etat.counters["octets_par_page"] = benchmark::Counter(static_cast<double>(texte.size()));
  for (int fd : pages) ::close(fd);
  for (int fd : cotesServeur) ::close(fd);
  ::close(ecoute);
  ::close(reveil[0]);
  ::close(reveil[1]);
}
BENCHMARK(BM_DiffusionNue)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(2.0);

}  // namespace
