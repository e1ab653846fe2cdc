// tavexo-ecran : l'écran de tavexo.
//
// Il attend les agents tavexo (127.0.0.1 par défaut, le réseau local avec --port), accueille
// ceux qui présentent le bon jeton (un par nom de machine, plusieurs Mac à la fois) et refuse
// les autres, leur envoie des battements, et sert la page web (--web) que l'on touche sur une
// tablette : la grille des touches, leurs états et les comptes rendus. Ses réglages viennent
// de ecran.json, à côté du config.json de l'agent, et de la ligne de commande ; `installer` le
// fait démarrer à l'ouverture de session. Pour essayer et tester, il affiche aussi tout en
// clair et appuie sur des touches : celles d'un scénario (--appuis) ou celles dont on tape
// l'id (--clavier).
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commun/format.h"
#include "commun/journal.h"
#include "commun/limiteur.h"
#include "ecran/appairage/appairage.h"
#include "ecran/ecran.h"
#include "ecran/essais_ecran.h"
#include "ecran/installation.h"
#include "ecran/reglages.h"
#include "ecran/page/serveur_web.h"
#include "service/launchd.h"

using namespace tavexo;
using Horloge = std::chrono::steady_clock;

namespace {

const char kUsage[] =
    "usage : tavexo-ecran [--port [HÔTE:]PORT] [--jeton JETON] [--web [HÔTE:]PORT]\n"
    "                     [--web-jeton] [--web-nom NOM]...\n"
    "        tavexo-ecran installer\n"
    "        tavexo-ecran appairer [--liste | --oublier [NOM | DATE]]\n"
    "essais : [--appuis id1,id2,...] [--puis-quitter] [--clavier] [--duree S]\n"
    "         [--battement S] [--silence S]\n";

const char kAide[] =
    "tavexo-ecran : l'écran de tavexo. Il attend les agents tavexo des Mac, accueille\n"
    "ceux qui présentent son jeton, un par nom de machine (8 Mac au plus ; un Mac qui\n"
    "revient sous le même nom remplace son ancienne connexion), et sert la page que\n"
    "l'on touche sur une tablette : les touches de chaque Mac, leurs états et les\n"
    "comptes rendus des appuis. La page montre un sélecteur de Mac dès qu'il y en a\n"
    "deux. Ce qu'il voit s'écrit aussi en clair sur sa sortie.\n"
    "\n"
    "Réglages : ~/Library/Application Support/tavexo/ecran.json, à côté du\n"
    "config.json de l'agent, lu au démarrage, lisible par son seul propriétaire\n"
    "(chmod 600). Clés, toutes facultatives : \"port\" et \"web\" (textes\n"
    "\"[HÔTE:]PORT\"), \"jeton\" (texte), \"noms\" (liste de textes, comme --web-nom).\n"
    "Les options de la ligne de commande l'emportent sur le fichier.\n"
    "\n"
    "  --port [HÔTE:]PORT où attendre les agents (HÔTE numérique, 127.0.0.1 par\n"
    "                     défaut ; PORT 0 : un port libre, annoncé sur la première\n"
    "                     ligne). Au-delà de la boucle locale (0.0.0.0:7000, pour\n"
    "                     les autres Mac), le jeton doit avoir 12 caractères au moins\n"
    "                     et ne pas être celui par défaut ; une connexion qui n'a\n"
    "                     pas dit « bonjour » en 10 s est fermée ; après 5 mauvais\n"
    "                     jetons en une minute, les suivants de cette adresse\n"
    "                     attendent 2 s leur refus (le bon jeton entre aussitôt)\n"
    "  --jeton JETON      jeton que l'agent doit présenter (« secret » par défaut) ;\n"
    "                     c'est aussi celui que demande la page web. Mieux vaut\n"
    "                     l'écrire dans ecran.json : ps montre la ligne de commande\n"
    "  --web [HÔTE:]PORT  sert la page web de l'écran (HÔTE numérique, 127.0.0.1 par\n"
    "                     défaut). Au-delà de la boucle locale (0.0.0.0:8080 pour une\n"
    "                     tablette), la page demande le jeton et ne montre ni ne fait\n"
    "                     rien sans lui ; le jeton doit alors avoir 12 caractères au\n"
    "                     moins et ne pas être celui par défaut\n"
    "  --web-jeton        la page demande le jeton même sur la boucle locale (Mac\n"
    "                     partagé entre plusieurs comptes)\n"
    "  --web-nom NOM      nom d'hôte sous lequel on ouvre la page, accepté en plus de\n"
    "                     l'adresse d'écoute, du nom .local de la machine et de son\n"
    "                     nom d'hôte ; à répéter pour plusieurs noms. Les autres noms\n"
    "                     sont refusés : un site qui ferait pointer le sien sur cette\n"
    "                     machine ne lit rien\n"
    "  installer          fait démarrer l'écran à l'ouverture de session, avec les\n"
    "                     réglages d'ecran.json, qui doit contenir le jeton. macOS :\n"
    "                     agent de launchd fr.tavexo.ecran, journal\n"
    "                     ~/Library/Logs/tavexo-ecran.log ; Linux : unité systemd de\n"
    "                     l'utilisateur ~/.config/systemd/user/tavexo-ecran.service\n"
    "  appairer           donne un lien d'appairage par adresse de la page, le code\n"
    "                     QR du premier et un code à taper dans la page : l'un ou\n"
    "                     l'autre (une fois, dans les 10 minutes) appaire la\n"
    "                     tablette. Demandé à l'écran en marche, du même compte\n"
    "  appairer --liste   montre les tablettes appairées (nom, date, dernier usage)\n"
    "  appairer --oublier [NOM | DATE]\n"
    "                     oublie toutes les tablettes, ou celle qu'on nomme ; leurs\n"
    "                     pages ouvertes se ferment aussitôt\n"
    "  -h, --help, --aide cette aide\n"
    "\n"
    "Pour essayer et tester (démonstration, essais) :\n"
    "  --appuis a,b,...   scénario : appuie sur ces touches l'une après l'autre, chacune\n"
    "                     une fois la précédente finie, chez le dernier Mac accueilli\n"
    "  --puis-quitter     quitte à la fin du scénario\n"
    "  --clavier          appuie sur la touche dont on tape l'id, puis Entrée\n"
    "  --duree S          quitte après S secondes (0 : jamais)\n"
    "  --battement S      réglage fin : secondes entre deux battements envoyés à\n"
    "                     l'agent (15)\n"
    "  --silence S        réglage fin : secondes sans rien lire avant d'abandonner\n"
    "                     l'agent (45)\n";

struct Options {
  // Absents de la ligne de commande : ceux de ecran.json, sinon les valeurs par défaut.
  std::optional<std::string> port;   // « [HÔTE:]PORT » ; par défaut 127.0.0.1, un port libre
  std::optional<std::string> jeton;  // par défaut kJetonParDefaut
  std::string origine = "--port";    // d'où vient port, pour les messages
  OptionsEcran ecran;
  EssaisEcran essais;
  std::optional<std::string> web;  // absente : pas de page web
  std::string origineWeb = "--web";
  bool webJeton = false;  // la page demande le jeton même sur la boucle locale
  std::vector<std::string> webNoms;  // noms d'hôte acceptés dans Host (--web-nom)
};

// La sortie de l'écran, une ligne d'un seul tenant à la fois (le verrou du journal).
// Lancé d'un terminal ou par ses essais, des lignes nues, que d'autres programmes lisent ;
// sous launchd, où la sortie standard est ~/Library/Logs/tavexo-ecran.log, des lignes
// datées, et le fichier borné comme celui de l'agent : un écran qui tourne des mois ne
// remplit pas le disque.
Journal& sortie() {
  static Journal journal(1);
  return journal;
}
void dire(const std::string& texte) { sortie().ecrire(texte); }

// Les lignes qui se répètent sous une attaque : une par sorte et par minute, puis le
// bilan de celles qui ont été tues.
Limiteur& repetees() {
  static Limiteur limiteur(sortie());
  return limiteur;
}
void direRepetee(const std::string& sorte, const std::string& ligne, const std::string& pluriel) {
  repetees().ecrire(sorte, ligne, pluriel);
}

// Les descripteurs qu'il faut à l'écran : 16 agents, la page (32 connexions en attente,
// ses fils et ses flux), ses fichiers, avec de la marge. La limite souple de macOS, 256,
// serait juste sous une attaque ; on la monte, dans la limite dure.
void monterLimiteDescripteurs() {
  constexpr rlim_t kVoulu = 1024;
  struct rlimit l {};
  if (::getrlimit(RLIMIT_NOFILE, &l) != 0 || l.rlim_cur >= kVoulu) return;
  l.rlim_cur = l.rlim_max == RLIM_INFINITY || l.rlim_max > kVoulu ? kVoulu : l.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &l);
}

// Un nombre de secondes de `min` à `max`, écrit en entier en chiffres décimaux (ni
// signe, ni espace, ni unité) : « 5s » ou « 1e3 » ne deviennent pas 5 ou 1 en silence.
Erreur lireSecondes(const std::string& option, const std::string& texte, int min, int max,
                    int& sortie) {
  int valeur = 0;
  const char* fin = texte.data() + texte.size();
  const auto [p, ec] = std::from_chars(texte.data(), fin, valeur);
  if (texte.empty() || texte[0] == '-' || ec != std::errc() || p != fin || valeur < min ||
      valeur > max) {
    return Erreur(option + " : un nombre entier de secondes de " + std::to_string(min) + " à " +
                  std::to_string(max) + " est attendu, pas " + quoter(texte, 40));
  }
  sortie = valeur;
  return {};
}

Erreur lireOptions(int argc, char** argv, Options& o) {
  constexpr int kJour = 86400;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    static const char* const kAvecValeur[] = {"--port",  "--jeton",   "--battement",
                                              "--silence", "--duree", "--appuis",
                                              "--web",   "--web-nom"};
    const bool avecValeur = std::find_if(std::begin(kAvecValeur), std::end(kAvecValeur),
                                         [&](const char* n) { return a == n; }) !=
                            std::end(kAvecValeur);
    if (avecValeur && i + 1 >= argc) return Erreur(a + " demande une valeur");
    const std::string v = avecValeur ? argv[++i] : std::string();
    Erreur e;
    if (a == "--port") {
      o.port = v;  // lue avec --web, après ecran.json : l'erreur dit d'où vient le texte
    } else if (a == "--jeton") {
      o.jeton = v;
    } else if (a == "--battement") {
      e = lireSecondes(a, v, 1, kJour, o.ecran.battement);
    } else if (a == "--silence") {
      e = lireSecondes(a, v, 1, kJour, o.ecran.silence);
    } else if (a == "--duree") {
      e = lireSecondes(a, v, 0, 365 * kJour, o.essais.duree);
    } else if (a == "--appuis") {
      std::stringstream flux(v);
      for (std::string id; std::getline(flux, id, ',');) {
        if (!id.empty()) o.essais.appuis.push_back(id);
      }
    } else if (a == "--puis-quitter") {
      o.essais.puisQuitter = true;
    } else if (a == "--clavier") {
      o.essais.clavier = true;
    } else if (a == "--web") {
      o.web = v;
    } else if (a == "--web-jeton") {
      o.webJeton = true;
    } else if (a == "--web-nom") {
      if (v.empty()) e = Erreur("--web-nom : un nom d'hôte est attendu");
      o.webNoms.push_back(v);
    } else {
      e = Erreur("option " + quoter(a, 40) + " inconnue");
    }
    if (e) return e;
  }
  return {};
}

// ecran.json, puis les options qui l'emportent sur lui. Rend l'erreur à dire avant de
// quitter (statut 2) ; rien n'écoute encore.
Erreur appliquerReglages(Options& o) {
  const char* home = std::getenv("HOME");
  ReglagesEcran r;
  std::string chemin;
  if (home != nullptr && *home != '\0') {
    chemin = cheminReglagesEcran(home);
    Resultat<ReglagesEcran> lus = lireReglagesEcran(chemin);
    if (lus.erreur) return Erreur::avecContexte(chemin, lus.erreur);
    r = std::move(lus.valeur);
  }
  if (!o.port && r.port) {
    o.port = r.port;
    o.origine = chemin + " : « port »";
  }
  if (!o.web && r.web) {
    o.web = r.web;
    o.origineWeb = chemin + " : « web »";
  }
  if (o.webNoms.empty() && r.noms) o.webNoms = *r.noms;
  if (!o.jeton && r.jeton) {
    if (r.jeton->empty()) return Erreur(chemin + " : « jeton » vide");
    o.jeton = r.jeton;
  }
  if (o.jeton) o.ecran.jeton = *o.jeton;
  return {};
}

[[noreturn]] void quitter(int statut) {
  std::fflush(stdout);
  std::_Exit(statut);
}

}  // namespace

int main(int argc, char** argv) {
  // L'installation ne regarde aucune option de l'écran ; le chemin du programme et le
  // dossier de travail sont pris tels que le système les donne au démarrage.
  if (argc >= 2 && std::string(argv[1]) == "installer") {
    return commandeInstaller(capturerDemarrage());
  }
  if (argc >= 2 && std::string(argv[1]) == "appairer") {
    const char* home = std::getenv("HOME");
    return commandeAppairer(std::vector<std::string>(argv + 2, argv + argc), home ? home : "",
                            ::isatty(STDOUT_FILENO) == 1, stdout, stderr);
  }
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-h" || a == "--help" || a == "--aide") {
      std::fputs(kUsage, stdout);
      std::fputs("\n", stdout);
      std::fputs(kAide, stdout);
      return 0;
    }
  }
  if (const Erreur e = lireOptions(argc, argv, options)) {
    std::fprintf(stderr, "tavexo-ecran : %s\n", e.message().c_str());
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (const Erreur e = appliquerReglages(options)) {
    std::fprintf(stderr, "tavexo-ecran : %s\n", e.message().c_str());
    return 2;
  }
  sortie().dater(false);
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    if (sortie().borner(cheminJournal(home, "tavexo-ecran.log"), limiteJournal())) {
      sortie().dater(true);
    }
  }
  monterLimiteDescripteurs();
  // Le port des agents suit les règles de la page : au-delà de la boucle locale, pas
  // sans un jeton fort, vérifié avant toute écoute.
  auto adressePort = lireAdresseEcoute(options.port.value_or("0"), "adresse");
  if (adressePort.erreur) {
    std::fprintf(stderr, "tavexo-ecran : %s : %s\n", options.origine.c_str(),
                 adressePort.erreur.message().c_str());
    return 2;
  }
  if (const Erreur faible = verifierJetonPort(adressePort.valeur, options.ecran.jeton)) {
    std::fprintf(stderr, "tavexo-ecran : %s\n", faible.message().c_str());
    return 2;
  }
  AdresseWeb adresseWeb;
  if (options.web) {
    auto lue = lireAdresseWeb(*options.web);
    if (lue.erreur) {
      std::fprintf(stderr, "tavexo-ecran : %s : %s\n", options.origineWeb.c_str(),
                   lue.erreur.message().c_str());
      return 2;
    }
    adresseWeb = lue.valeur;
    // Avant toute écoute : une page ouverte au réseau avec un jeton faible ne doit
    // jamais servir, même un instant.
    if (const Erreur faible = verifierJetonWeb(adresseWeb, options.ecran.jeton)) {
      std::fprintf(stderr, "tavexo-ecran : %s\n", faible.message().c_str());
      return 2;
    }
  }
  options.ecran.direRepetee = direRepetee;
  Ecran::Reglages reglages;
  reglages.agents = adressePort.valeur;
  reglages.options = options.ecran;
  if (options.web) reglages.web = adresseWeb;
  reglages.webJeton = options.webJeton;
  reglages.webNoms = options.webNoms;
  if (const char* home = std::getenv("HOME"); home != nullptr) reglages.home = home;
  reglages.dire = dire;
  Ecran::Demarrage demarrage = Ecran::demarrer(std::move(reglages));
  if (demarrage.erreur) {
    std::fprintf(stderr, "tavexo-ecran : %s\n", demarrage.erreur.message().c_str());
    return demarrage.statut;
  }
  lancerEssais(*demarrage.ecran, options.essais, dire, quitter);

  // Les agents et la page tournent chacun dans sa boucle. Ce fil-ci ne fait plus que
  // le bilan des lignes tues : sans ligne nouvelle d'une sorte, il attendrait ; il part
  // au plus tard ici.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(15));
    repetees().bilan();
  }
}
