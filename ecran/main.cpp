// tavexo-ecran : un simulateur d'écran, pour la démonstration et les essais.
//
// Il écoute sur 127.0.0.1, accueille les agents qui présentent le bon jeton (un par
// nom de machine, plusieurs Mac à la fois) et refuse les autres, envoie des battements, affiche en
// clair la liste des touches, les états et les comptes rendus, et appuie sur des touches : celles
// d'un scénario (--appuis), celles dont on tape l'id (--clavier), ou celles que l'on touche dans la
// page web
// (--web), qui montre la grille des touches comme un vrai écran.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ecran/affichage.h"
#include "ecran/installation.h"
#include "ecran/modele.h"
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
  std::uint16_t port = 0;
  OptionsEcran ecran;
  std::vector<std::string> appuis;
  bool puisQuitter = false;
  bool clavier = false;
  int duree = 0;          // 0 : sans limite
  std::string web;        // vide : pas de page web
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

bool lireOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto valeur = [&](std::string& v) {
      if (i + 1 >= argc) return false;
      v = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--port" && valeur(v)) {
      o.port = static_cast<std::uint16_t>(std::atoi(v.c_str()));
    } else if (a == "--jeton" && valeur(v)) {
      o.ecran.jeton = v;
    } else if (a == "--battement" && valeur(v)) {
      o.ecran.battement = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--silence" && valeur(v)) {
      o.ecran.silence = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--duree" && valeur(v)) {
      o.duree = std::max(0, std::atoi(v.c_str()));
    } else if (a == "--appuis" && valeur(v)) {
      std::stringstream flux(v);
      for (std::string id; std::getline(flux, id, ',');) {
        if (!id.empty()) o.appuis.push_back(id);
      }
    } else if (a == "--puis-quitter") {
      o.puisQuitter = true;
    } else if (a == "--clavier") {
      o.clavier = true;
    } else if (a == "--web" && valeur(v)) {
      o.web = v;
    } else if (a == "--web-jeton") {
      o.webJeton = true;
    } else if (a == "--web-nom" && valeur(v) && !v.empty()) {
      o.webNoms.push_back(v);
    } else {
      return false;
    }
  }
  return true;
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
  if (!lireOptions(argc, argv, options)) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  AdresseWeb adresseWeb;
  if (!options.web.empty()) {
    auto lue = lireAdresseWeb(options.web);
    if (lue.erreur) {
      std::fprintf(stderr, "tavexo-ecran : %s\n", lue.erreur.message().c_str());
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
  auto [ecouteur, erreur] = Ecouteur::ecouter("127.0.0.1", options.port);
  if (erreur) {
    std::fprintf(stderr, "tavexo-ecran : %s\n", erreur.message().c_str());
    return 1;
  }
  dire("écran : à l'écoute sur 127.0.0.1:" + std::to_string(ecouteur.port()));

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
  if (!options.web.empty()) {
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
