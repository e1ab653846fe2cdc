// Le vrai binaire tavexo lancé pour un essai : HOME jetable, outils de macOS
// remplacés, journal lu au fil de l'eau et attendable, mesures du processus.
#ifndef TAVEXO_TESTS_AGENT_REEL_H
#define TAVEXO_TESTS_AGENT_REEL_H

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "systeme/processus.h"
#include "tests/agent_outils.h"
#include "tests/mesure_processus.h"

namespace tavexo {
namespace essai {

// Vrai quand le binaire essayé est construit avec AddressSanitizer ou ThreadSanitizer :
// leur mise en quarantaine de la mémoire libérée rend la mémoire résidente sans
// rapport avec celle de l'agent.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSousAnalyse = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSousAnalyse = true;
#else
constexpr bool kSousAnalyse = false;
#endif
#else
constexpr bool kSousAnalyse = false;
#endif

class AgentReel {
 public:
  AgentReel() {
    char modele[] = "/tmp/tavexo-reel-XXXXXX";
    home_ = ::mkdtemp(modele);
    std::filesystem::create_directories(home_ + "/outils");
    std::filesystem::create_directories(home_ + "/tmp");
    std::filesystem::create_directories(home_ + "/Library/Application Support/tavexo");
    chemin_ = home_ + "/Library/Application Support/tavexo/config.json";
  }
  ~AgentReel() {
    arreter();
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  const std::string& home() const { return home_; }
  const std::string& chemin() const { return chemin_; }

  // Un outil remplaçant (script sh) dans le dossier TAVEXO_OUTILS de l'agent.
  void outil(const std::string& nom, const std::string& script) {
    const std::string p = home_ + "/outils/" + nom;
    std::ofstream(p) << "#!/bin/sh\n" << script << "\n";
    ::chmod(p.c_str(), 0755);
  }

  void ecrireConfig(const std::string& contenu) {
    std::ofstream(chemin_, std::ios::binary | std::ios::trunc) << contenu;
    ::chmod(chemin_.c_str(), 0600);
  }

  // Lance l'agent ; `environnement` s'ajoute à celui du test, pour l'enfant seulement.
  // Avec `sortie`, les sorties standard et d'erreur de l'agent vont à ce descripteur,
  // comme sous launchd, et journal() ne voit rien ; sinon elles vont à journal().
  void lancer(const std::map<std::string, std::string>& environnement = {}, int sortie = -1) {
    int tube[2];
    ASSERT_EQ(::pipe(tube), 0);
    ::fcntl(tube[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(tube[1], F_SETFD, FD_CLOEXEC);
    Descripteur ecriture(tube[1]);
    lecture_ = Descripteur(tube[0]);
    std::map<std::string, std::string> env = {
        {"HOME", home_}, {"TAVEXO_OUTILS", home_ + "/outils"}, {"TMPDIR", home_ + "/tmp"}};
    for (const auto& [cle, valeur] : environnement) env[cle] = valeur;
    std::map<std::string, std::string> anciens;
    for (const auto& [cle, valeur] : env) {
      const char* a = std::getenv(cle.c_str());
      anciens[cle] = a ? a : std::string("\x01");
      ::setenv(cle.c_str(), valeur.c_str(), 1);
    }
    Lancement l;
    l.programme = TAVEXO_BINAIRE;
    l.erreurs = ecriture.fd();
    if (sortie >= 0) l.sortie = l.erreurs = sortie;
    auto e = Enfant::lancer(l);
    for (const auto& [cle, valeur] : anciens) {
      if (valeur == "\x01") {
        ::unsetenv(cle.c_str());
      } else {
        ::setenv(cle.c_str(), valeur.c_str(), 1);
      }
    }
    ASSERT_FALSE(e.erreur) << e.erreur.message();
    enfant_ = std::move(e.valeur);
    ecriture.fermer();
    lecteur_ = std::thread([this] { lireJournal(); });
  }

  void arreter() {
    if (enfant_.pid() > 0) {
      ::kill(enfant_.pid(), SIGKILL);
      enfant_.attendre();
    }
    if (lecteur_.joinable()) lecteur_.join();
  }

  // Attend la fin de l'agent (tué de l'extérieur par l'essai) au plus `patience` ; rend
  // vrai et remplit `fin` s'il a fini, puis le lecteur du journal a tout lu.
  bool finir(Fin& fin, std::chrono::seconds patience = kPatience) {
    if (!enfant_.attendreJusqua(Horloge::now() + patience, fin)) return false;
    enfant_ = Enfant();  // récolté : son numéro n'est plus le sien
    if (lecteur_.joinable()) lecteur_.join();
    return true;
  }

  bool vivant() { return enfant_.pid() > 0 && ::kill(enfant_.pid(), 0) == 0; }
  pid_t pid() const { return enfant_.pid(); }

  // Fils et mémoire résidente de l'agent (-1 : mesure impossible).
  Mesure mesure() { return mesurer(enfant_.pid()); }

  JournalObserve& journal() { return journal_; }

 private:
  // Chaque ligne du journal de l'agent, sans sa date, va dans journal_.
  void lireJournal() {
    std::string reste;
    char tampon[65536];
    for (;;) {
      const ssize_t n = ::read(lecture_.fd(), tampon, sizeof tampon);
      if (n <= 0) return;
      reste.append(tampon, static_cast<std::size_t>(n));
      for (std::size_t fin; (fin = reste.find('\n')) != std::string::npos;) {
        const std::string ligne = reste.substr(0, fin);
        reste.erase(0, fin + 1);
        journal_.journal().ecrire(ligne.size() > 20 ? ligne.substr(20) : ligne);
      }
    }
  }

  std::string home_, chemin_;
  Enfant enfant_;
  Descripteur lecture_;
  std::thread lecteur_;
  JournalObserve journal_;
};

// n touches de commande « true », d'ids k0, k1…
inline std::string touchesCommande(int n, const std::string& icone = "", const std::string& libelle = "K") {
  std::string json;
  for (int i = 0; i < n; ++i) {
    if (i) json += ",";
    json += "{\"id\":\"k" + std::to_string(i) + "\",\"libelle\":\"" + libelle +
            "\",\"commande\":[\"true\"]";
    if (!icone.empty()) json += ",\"icone\":\"" + icone + "\"";
    json += "}";
  }
  return json;
}

inline std::string config(const std::string& ecran, const std::string& touches) {
  return "{\"ecran\":\"" + ecran + "\",\"machine\":\"mac-fautes\",\"jeton\":\"j\",\"touches\":[" +
         touches + "]}";
}

// Accueille l'agent et lit sa liste (n touches) puis ses n états ; rend la liste.
inline Message accueilSain(CoteEcran& s, std::size_t n) {
  s.accueillir();
  const Message touches = s.lire();
  EXPECT_EQ(touches.Type, "touches");
  EXPECT_EQ(touches.Touches.size(), n);
  for (std::size_t i = 0; i < n; ++i) EXPECT_EQ(s.lire().Type, "etat");
  return touches;
}

}  // namespace essai
}  // namespace tavexo

#endif
