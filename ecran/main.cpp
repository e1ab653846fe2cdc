// tavexo-ecran : un simulateur d'écran, pour la démonstration et les essais.
//
// Il écoute sur 127.0.0.1 (ou l'adresse de --port, ou « port » dans ecran.json, lu au
// démarrage ; la ligne de commande l'emporte), accueille les agents qui présentent le bon jeton (un par
// nom de machine, plusieurs Mac à la fois) et refuse les autres, envoie des battements, affiche en
// clair la liste des touches, les états et les comptes rendus, et appuie sur des touches : celles
// d'un scénario (--appuis), celles dont on tape l'id (--clavier), ou celles que l'on touche dans la
// page web
// (--web), qui montre la grille des touches comme un vrai écran.
#include <unistd.h>

#include <algorithm>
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
#include "ecran/affichage.h"
#include "ecran/installation.h"
#include "ecran/modele.h"
#include "ecran/reglages.h"
#include "ecran/simulateur.h"
#include "ecran/web.h"
#include "systeme/connexion.h"

using namespace tavexo;
using Horloge = std::chrono::steady_clock;

namespace {

const char kUsage[] =
    "usage : tavexo-ecran [--port N] [--jeton JETON] [--battement S] [--silence S]\n"
    "                     [--appuis id1,id2,...] [--puis-quitter] [--clavier] [--duree S]\n"
    "                     [--web [HÔTE:]PORT] [--web-jeton] [--web-nom NOM]...\n";

const char kAide[] =
    "tavexo-ecran : un simulateur d'écran pour l'agent tavexo, pour la démonstration et\n"
    "les essais. Il écoute sur 127.0.0.1, accueille les agents qui présentent le bon\n"
    "jeton, un par nom de machine (8 Mac au plus ; un Mac qui revient sous le même nom\n"
    "remplace son ancienne connexion), affiche leurs touches, leurs états et les comptes\n"
    "rendus, et appuie sur des touches. La page web montre un sélecteur de Mac dès qu'il\n"
    "y en a deux ; le scénario et le clavier appuient chez le dernier Mac accueilli.\n"
    "\n"
    "  --port N           port d'écoute pour l'agent (0, par défaut : un port libre,\n"
    "                     annoncé sur la première ligne)\n"
    "  --jeton JETON      jeton que l'agent doit présenter (« secret » par défaut) ;\n"
    "                     c'est aussi celui que demande la page web\n"
    "  --battement S      secondes entre deux battements envoyés à l'agent (15)\n"
    "  --silence S        secondes sans rien lire avant d'abandonner l'agent (45)\n"
    "  --appuis a,b,...   scénario : appuie sur ces touches l'une après l'autre, chacune\n"
    "                     une fois la précédente finie\n"
    "  --puis-quitter     quitte à la fin du scénario\n"
    "  --clavier          appuie sur la touche dont on tape l'id, puis Entrée\n"
    "  --duree S          quitte après S secondes (0 : jamais)\n"
    "  --web [HÔTE:]PORT  sert aussi la page web de l'écran (HÔTE numérique, 127.0.0.1\n"
    "                     par défaut). Au-delà de la boucle locale (0.0.0.0:8080 pour\n"
    "                     une tablette), la page demande le jeton et ne montre ni ne fait\n"
    "                     rien sans lui ; le jeton doit alors avoir 12 caractères au\n"
    "                     moins et ne pas être celui par défaut\n"
    "  --web-jeton        la page demande le jeton pour appuyer même sur la boucle\n"
    "                     locale (Mac partagé entre plusieurs comptes)\n"
    "  --web-nom NOM      nom d'hôte sous lequel on ouvre la page (« mac-de-lea.local »),\n"
    "                     accepté en plus de l'adresse d'écoute ; à répéter pour\n"
    "                     plusieurs noms. Les autres noms sont refusés : un site qui\n"
    "                     ferait pointer le sien sur cette machine ne lit rien\n"
    "  --help, --aide     cette aide\n";

struct Options {
  // Absents de la ligne de commande : ceux de ecran.json, sinon les valeurs par défaut.
  std::optional<std::string> port;   // « [HÔTE:]PORT » ; par défaut 127.0.0.1, un port libre
  std::optional<std::string> jeton;  // par défaut kJetonParDefaut
  std::string origine = "--port";    // d'où vient port, pour les messages
  OptionsEcran ecran;
  std::vector<std::string> appuis;
  bool puisQuitter = false;
  bool clavier = false;
  int duree = 0;          // 0 : sans limite
  std::optional<std::string> web;  // absente : pas de page web
  std::string origineWeb = "--web";
  bool webJeton = false;  // la page demande le jeton même sur la boucle locale
  std::vector<std::string> webNoms;  // noms d'hôte acceptés dans Host (--web-nom)
};

std::mutex sortieMu;  // garde stdout : une ligne affichée d'un seul tenant
void dire(const std::string& texte) {
  std::lock_guard<std::mutex> garde(sortieMu);
  std::fwrite(texte.data(), 1, texte.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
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
      e = lireSecondes(a, v, 0, 365 * kJour, o.duree);
    } else if (a == "--appuis") {
      std::stringstream flux(v);
      for (std::string id; std::getline(flux, id, ',');) {
        if (!id.empty()) o.appuis.push_back(id);
      }
    } else if (a == "--puis-quitter") {
      o.puisQuitter = true;
    } else if (a == "--clavier") {
      o.clavier = true;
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

std::string adresseUrl(const std::string& hote, std::uint16_t port) {
  const bool v6 = hote.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + hote + "]" : hote) + ":" + std::to_string(port) + "/";
}

}  // namespace

int main(int argc, char** argv) {
  // L'installation ne regarde aucune option de l'écran ; le chemin du programme et le
  // dossier de travail sont pris tels que le système les donne au démarrage.
  if (argc >= 2 && std::string(argv[1]) == "installer") {
    return commandeInstaller(capturerDemarrage());
  }
  Options options;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--help" || std::string(argv[i]) == "--aide") {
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
  const std::string hotePort = adressePort.valeur.hote;
  auto [ecouteur, erreur] = Ecouteur::ecouter(hotePort, adressePort.valeur.port);
  if (erreur) {
    std::fprintf(stderr, "tavexo-ecran : %s\n", erreur.message().c_str());
    return 1;
  }
  const bool v6 = hotePort.find(':') != std::string::npos;
  dire("écran : à l'écoute sur " + (v6 ? "[" + hotePort + "]" : hotePort) + ":" +
       std::to_string(ecouteur.port()));
  if (!adressePort.valeur.boucleLocale) {
    dire("écran : le port des agents est ouvert au réseau (" + hotePort +
         ") : seul le jeton de l'écran y fait entrer");
  }

  Modele modele;
  // La vue texte : une ou quelques lignes par message de l'agent.
  // Avec plusieurs Mac, chaque ligne dit lequel parle.
  modele.observer([](const std::string& machine, const Message& m) {
    if (m.Type == "battement") return;
    if (machine.empty()) {
      dire(afficher(m));
      return;
    }
    const std::string prefixe = "[" + sansControles(machine) + "] ";
    std::string texte = prefixe + afficher(m);
    for (auto i = texte.find('\n'); i != std::string::npos; i = texte.find('\n', i + 1)) {
      texte.insert(i + 1, prefixe);
    }
    dire(texte);
  });
  Simulateur ecran(options.ecran, modele, dire);

  std::unique_ptr<ServeurWeb> web;
  if (options.web) {
    ServeurWeb::Reglages reglages;
    reglages.jeton = options.ecran.jeton;
    reglages.jetonToujours = options.webJeton;
    reglages.noms = options.webNoms;
    auto demarre = ServeurWeb::demarrer(
        adresseWeb, modele,
        [&ecran](const std::string& machine, const std::string& id) {
          return ecran.appuyer(machine, id);
        },
        reglages);
    if (demarre.erreur) {
      std::fprintf(stderr, "tavexo-ecran : %s\n", demarre.erreur.message().c_str());
      return 1;
    }
    web = std::move(demarre.valeur);
    dire("écran : page web sur " + adresseUrl(adresseWeb.hote, web->port()));
    if (!adresseWeb.boucleLocale) {
      dire("écran : attention, la page web est ouverte au réseau (" + adresseWeb.hote +
           ") : un appui y lance des commandes sur le Mac ; la page demande le jeton de "
           "l'écran et ne montre ni ne fait rien sans lui");
    }
  }

  if (options.duree > 0) {
    std::thread([d = options.duree] {
      std::this_thread::sleep_for(std::chrono::seconds(d));
      dire("écran : durée écoulée");
      quitter(0);
    }).detach();
  }
  if (!options.appuis.empty()) {
    std::thread([&ecran, &modele, &options] {
      const auto limite = Horloge::now() + std::chrono::minutes(10);
      if (!modele.attendreTouches(limite)) quitter(1);
      for (const std::string& id : options.appuis) {
        const std::uint64_t numero = ecran.appuyer(id);
        if (numero == 0 ||
            !modele.attendreFin(numero, id, Horloge::now() + std::chrono::minutes(2))) {
          dire("scénario interrompu sur " + id);
          quitter(1);
        }
      }
      dire("scénario terminé");
      if (options.puisQuitter) quitter(0);
    }).detach();
  }
  if (options.clavier) {
    std::thread([&ecran] {
      for (std::string ligne; std::getline(std::cin, ligne);) {
        if (!ligne.empty()) ecran.appuyer(ligne);
      }
    }).detach();
  }

  for (;;) {
    auto [c, e] = ecouteur.accepter(Horloge::time_point::max());
    if (e) {
      dire("écran : " + e.message());
      continue;
    }
    ecran.accepter(c);
  }
}
