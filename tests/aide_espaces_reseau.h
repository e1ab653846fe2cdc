// Deux machines pour les essais de réseau : deux espaces de noms réseau (Linux) créés
// par l'essai, reliés par une paire veth, d'adresses TEST-NET-1 192.0.2.1/24 (« a ») et
// 192.0.2.2/24 (« b »). Aucune autre adresse n'est jamais visée.
//
// Il faut être root et avoir « ip » (iproute2) : sinon creer() rend la raison, que
// l'essai passe à GTEST_SKIP. Chaque commande ip est bornée (timeout 10 s).
//
// Le démontage a lieu sur toutes les sorties : le destructeur tue ce qui tourne encore
// dans les espaces puis les supprime (la paire veth part avec eux). Si le processus
// d'essai meurt sans destructeur (SIGKILL, plantage), ses espaces portent son pid :
// le creer() suivant supprime ceux dont le processus n'existe plus.
//
// Les programmes se lancent dans un espace par « ip netns exec » (dans()), qui
// remplace ip par le programme : le pid est celui du programme. Un fil de l'essai peut
// aussi passer dans un espace (dansEspace) : les sockets qu'il ouvre y vivent.
#ifndef TAVEXO_TESTS_AIDE_ESPACES_RESEAU_H
#define TAVEXO_TESTS_AIDE_ESPACES_RESEAU_H

#include <fcntl.h>
#ifdef __linux__
#include <sched.h>  // setns : les espaces de noms sont propres à Linux
#endif
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "systeme/processus.h"

namespace tavexo::essai {

class DeuxMachines {
 public:
  static constexpr const char* kAdresseA = "192.0.2.1";
  static constexpr const char* kAdresseB = "192.0.2.2";

  DeuxMachines() {
    const std::string pid = std::to_string(::getpid());
    espaces_[0] = kPrefixe + pid + "a";
    espaces_[1] = kPrefixe + pid + "b";
  }
  ~DeuxMachines() { detruire(); }
  DeuxMachines(const DeuxMachines&) = delete;
  DeuxMachines& operator=(const DeuxMachines&) = delete;

  // Crée les deux espaces et le lien. Rend vide quand tout est prêt, sinon la raison
  // (et rien ne reste).
  std::string creer() {
#ifndef __linux__
    return "les espaces de noms réseau n'existent que sous Linux";
#endif
    if (::geteuid() != 0) return "il faut être root pour créer des espaces de noms réseau";
    if (executer("ip -V") != 0) return "commande ip (iproute2) introuvable";
    nettoyerLesAbandonnes();
    const std::string& a = espaces_[0];
    const std::string& b = espaces_[1];
    const std::vector<std::string> etapes = {
        "ip netns add " + a,
        "ip netns add " + b,
        "ip link add " + a + " type veth peer name " + b,
        "ip link set " + a + " netns " + a,
        "ip link set " + b + " netns " + b,
        "ip -n " + a + " addr add " + kAdresseA + "/24 dev " + a,
        "ip -n " + b + " addr add " + kAdresseB + "/24 dev " + b,
        "ip -n " + a + " link set lo up",
        "ip -n " + b + " link set lo up",
        "ip -n " + a + " link set " + a + " up",
        "ip -n " + b + " link set " + b + " up",
    };
    crees_ = true;
    for (const std::string& e : etapes) {
      if (executer(e) != 0) {
        detruire();
        return "espaces de noms réseau impossibles ici (« " + e + " » a échoué)";
      }
    }
    return {};
  }

  // Le nom de l'espace « a » (0) ou « b » (1).
  const std::string& espace(int i) const { return espaces_[i]; }

  // `l` lancé dans l'espace `i`, avec en plus les variables `environnement`
  // (« NOM=valeur ») pour lui seul.
  Lancement dans(int i, const Lancement& l, const std::vector<std::string>& environnement = {}) const {
    Lancement r = l;
    r.programme = "ip";
    r.arguments = {"netns", "exec", espaces_[i], "env"};
    for (const std::string& v : environnement) r.arguments.push_back(v);
    r.arguments.push_back(l.programme);
    for (const std::string& a : l.arguments) r.arguments.push_back(a);
    return r;
  }

  // Appelle `f` dans un fil passé dans l'espace `i`, et l'attend. Faux quand le fil
  // n'a pas pu y entrer (f n'est alors pas appelée).
  bool dansEspace(int i, const std::function<void()>& f) const {
    bool entre = false;
    std::thread fil([&] {
      const std::string chemin = "/var/run/netns/" + espaces_[i];
      const int fd = ::open(chemin.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
#ifdef __linux__
      // L'espace réseau est propre à chaque fil sous Linux : seul celui-ci change.
      entre = ::setns(fd, CLONE_NEWNET) == 0;
#endif
      ::close(fd);
      if (entre) f();
    });
    fil.join();
    return entre;
  }

  // Donne à la machine `i` l'adresse `nouvelle` (/24) à la place de la sienne, comme un
  // nouveau bail DHCP. L'ancienne est retirée d'abord : retirer l'adresse principale
  // d'un réseau emporte les secondaires du même réseau. `nouvelle` doit être de
  // TEST-NET-1 (192.0.2.0/24).
  bool changerAdresse(int i, const std::string& nouvelle) const {
    if (nouvelle.rfind("192.0.2.", 0) != 0) return false;
    const std::string& e = espaces_[i];
    const char* ancienne = i == 0 ? kAdresseA : kAdresseB;
    return executer("ip -n " + e + " addr del " + ancienne + "/24 dev " + e) == 0 &&
           executer("ip -n " + e + " addr add " + nouvelle + "/24 dev " + e) == 0;
  }

  // Un pont `nom` sans port sur la machine `i`, monté, sans adresse : comme celui des
  // conteneurs, sans rapport avec l'écran. Faux quand le noyau n'en a pas.
  bool ajouterInterface(int i, const std::string& nom) const {
    const std::string& e = espaces_[i];
    return executer("ip -n " + e + " link add " + nom + " type bridge") == 0 &&
           executer("ip -n " + e + " link set " + nom + " up") == 0;
  }
  // Donne (`oui`) ou retire l'adresse `adresse` (/32, de TEST-NET-1) à l'interface `nom`
  // de la machine `i` : chaque appel est un changement d'adresses que le noyau annonce.
  bool adresserInterface(int i, const std::string& nom, const std::string& adresse,
                         bool oui) const {
    if (adresse.rfind("192.0.2.", 0) != 0) return false;
    return executer("ip -n " + espaces_[i] + " addr " + (oui ? "add " : "del ") + adresse +
                    "/32 dev " + nom) == 0;
  }

  // Coupe ou rétablit le lien entre les deux machines (côté « b »).
  bool couper() const { return executer("ip -n " + espaces_[1] + " link set " + espaces_[1] + " down") == 0; }
  bool retablir() const { return executer("ip -n " + espaces_[1] + " link set " + espaces_[1] + " up") == 0; }

 private:
  static constexpr const char* kPrefixe = "tvx";

  static int executer(const std::string& commande) {
    const int r = std::system(("timeout 10 " + commande + " >/dev/null 2>&1").c_str());
    return r == -1 ? -1 : WEXITSTATUS(r);
  }

  // Tue ce qui tourne encore dans l'espace, puis le supprime.
  static void supprimer(const std::string& espace) {
    executer("sh -c 'for p in $(ip netns pids " + espace + "); do kill -9 $p; done'");
    executer("ip netns del " + espace);
  }

  void detruire() {
    if (!crees_) return;
    crees_ = false;
    for (const std::string& e : espaces_) supprimer(e);
  }

  // Les espaces laissés par un essai mort sans démontage : « tvx<pid>a » ou « b ».
  static void nettoyerLesAbandonnes() {
    FILE* liste = ::popen("timeout 10 ip netns list 2>/dev/null", "r");
    if (liste == nullptr) return;
    std::vector<std::string> abandonnes;
    char ligne[256];
    while (std::fgets(ligne, sizeof ligne, liste) != nullptr) {
      std::string nom(ligne);
      nom = nom.substr(0, nom.find_first_of(" \n"));
      if (nom.rfind(kPrefixe, 0) != 0 || nom.size() < 5) continue;
      const std::string pid = nom.substr(3, nom.size() - 4);
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t p = static_cast<pid_t>(std::atol(pid.c_str()));
      if (p > 0 && p != ::getpid() && ::kill(p, 0) != 0 && errno == ESRCH) abandonnes.push_back(nom);
    }
    ::pclose(liste);
    for (const std::string& nom : abandonnes) supprimer(nom);
  }

  std::string espaces_[2];
  bool crees_ = false;
};

// Un programme lancé dans un espace, sa sortie et ses erreurs lues ligne à ligne par un
// fil, et attendables. Le destructeur tue le programme s'il tourne encore, le récolte,
// puis attend le fil de lecture.
class ProgrammeDansEspace {
 public:
  static constexpr std::chrono::seconds kPatience{30};

  ProgrammeDansEspace(const DeuxMachines& m, int espace, const Lancement& l,
                      const std::vector<std::string>& environnement) {
    int tube[2];
    if (::pipe(tube) != 0) {
      ADD_FAILURE() << "pipe impossible";
      return;
    }
    ::fcntl(tube[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(tube[1], F_SETFD, FD_CLOEXEC);
    Lancement dans = m.dans(espace, l, environnement);
    dans.sortie = dans.erreurs = tube[1];
    auto e = Enfant::lancer(dans);
    ::close(tube[1]);
    lecture_ = tube[0];
    if (e.erreur) {
      ADD_FAILURE() << e.erreur.message();
      return;
    }
    enfant_ = std::move(e.valeur);
    lecteur_ = std::thread([this] {
      std::string reste;
      char tampon[4096];
      for (ssize_t n; (n = ::read(lecture_, tampon, sizeof tampon)) > 0;) {
        reste.append(tampon, static_cast<std::size_t>(n));
        for (std::size_t fin; (fin = reste.find('\n')) != std::string::npos;) {
          std::lock_guard<std::mutex> g(mu_);
          lignes_.push_back(reste.substr(0, fin));
          reste.erase(0, fin + 1);
          nouvelle_.notify_all();
        }
      }
    });
  }
  ~ProgrammeDansEspace() {
    arreter();
    if (lecture_ >= 0) ::close(lecture_);
  }
  ProgrammeDansEspace(const ProgrammeDansEspace&) = delete;
  ProgrammeDansEspace& operator=(const ProgrammeDansEspace&) = delete;

  // Tue le programme (SIGKILL) s'il tourne encore, le récolte, et attend le lecteur.
  void arreter() {
    if (enfant_.pid() > 0) {
      ::kill(enfant_.pid(), SIGKILL);
      enfant_.attendre();
    }
    if (lecteur_.joinable()) lecteur_.join();
  }

  // Attend la fin (kPatience au plus) ; rend le code de sortie, -1 sans fin ou sur un
  // signal.
  int statut() {
    Fin fin;
    if (!enfant_.attendreJusqua(std::chrono::steady_clock::now() + kPatience, fin)) return -1;
    if (lecteur_.joinable()) lecteur_.join();
    return fin.parSignal ? -1 : fin.code;
  }

  std::vector<std::string> lignes() {
    std::lock_guard<std::mutex> g(mu_);
    return lignes_;
  }

  // Attend `n` lignes qui contiennent `morceau` ; rend toutes celles qui le contiennent.
  std::vector<std::string> attendre(const std::string& morceau, std::size_t n = 1) {
    std::unique_lock<std::mutex> g(mu_);
    std::vector<std::string> trouvees;
    nouvelle_.wait_for(g, kPatience, [&] {
      trouvees = filtrer(morceau);
      return trouvees.size() >= n;
    });
    EXPECT_GE(trouvees.size(), n) << "ligne attendue en vain : " << morceau;
    return trouvees;
  }

  // Le nombre de lignes lues jusqu'ici qui contiennent `morceau`.
  std::size_t compter(const std::string& morceau) {
    std::lock_guard<std::mutex> g(mu_);
    return filtrer(morceau).size();
  }

 private:
  std::vector<std::string> filtrer(const std::string& morceau) const {
    std::vector<std::string> r;
    for (const std::string& l : lignes_) {
      if (l.find(morceau) != std::string::npos) r.push_back(l);
    }
    return r;
  }

  Enfant enfant_;
  int lecture_ = -1;
  std::thread lecteur_;
  std::mutex mu_;  // garde lignes_
  std::condition_variable nouvelle_;
  std::vector<std::string> lignes_;
};

}  // namespace tavexo::essai

#endif
