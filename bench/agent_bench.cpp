// Mesures de l'agent : aller-retour d'un appui par une vraie connexion locale, tour de
// guet sur une configuration inchangée, passe d'icônes à 60 touches d'application, et
// mémoire d'un agent à 60 icônes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent.h"
#include "agent/macos_darwin.h"
#include "systeme/connexion.h"
#include "systeme/outils.h"
#include "tests/mesure_processus.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using Horloge = std::chrono::steady_clock;

std::shared_ptr<Connexion> accepter(Ecouteur& e) {
  return e.accepter(Horloge::now() + 10s).valeur;
}

Message lireMessage(Lecteur& l) { return l.Lire().valeur; }

void ecrire(Connexion& c, const Message& m) { (void)c.ecrire(EncoderLigne(m)); }

int ouvrirNul() { return ::open("/dev/null", O_WRONLY | O_CLOEXEC); }

// Référence : une ligne qui fait l'aller et le retour sur la boucle locale, renvoyée
// par un fil d'écho.
void BM_AllerRetourBoucle(benchmark::State& etat) {
  auto e = Ecouteur::ecouter("127.0.0.1", 0).valeur;
  Signal jamais;
  auto client = Connexion::composer("127.0.0.1:" + std::to_string(e.port()), 5s, jamais).valeur;
  auto serveur = accepter(e);
  std::thread echo([serveur] {
    Lecteur l = NouveauLecteur(*serveur);
    for (;;) {
      auto lu = l.Lire();
      if (lu.erreur) return;
      ecrire(*serveur, lu.valeur);
    }
  });
  Lecteur lecteur = NouveauLecteur(*client);
  Message m;
  m.Type = "appui";
  m.Numero = 42;
  m.Touche = "inconnue";
  for (auto _ : etat) {
    ecrire(*client, m);
    benchmark::DoNotOptimize(lireMessage(lecteur));
  }
  client->fermer();
  serveur->fermer();
  echo.join();
}
BENCHMARK(BM_AllerRetourBoucle)->UseRealTime();

// Un appui d'une touche inconnue, de l'écriture de l'écran à la lecture du compte
// rendu, à travers la session complète de l'agent.
void BM_AppuiReponse(benchmark::State& etat) {
  const int nul = ouvrirNul();
  Journal journal(nul);
  auto e = Ecouteur::ecouter("127.0.0.1", 0).valeur;
  Config config;
  config.Ecran = "127.0.0.1:" + std::to_string(e.port());
  config.Machine = "mac";
  config.Jeton = "j";
  Agent agent("/chemin/absent", config, "", journal);
  agent.apps = [] { return Resultat<Ouvertes>{}; };
  agent.icone = [](const ToucheConfig&) { return Png(); };
  agent.periode = 1h;
  Signal arret;
  std::thread fil([&] { agent.Tourner(arret); });
  auto ecran = accepter(e);
  Lecteur lecteur = NouveauLecteur(*ecran);
  lireMessage(lecteur);  // bonjour
  Message bienvenue;
  bienvenue.Type = "bienvenue";
  ecrire(*ecran, bienvenue);
  lireMessage(lecteur);  // touches
  Message m;
  m.Type = "appui";
  m.Numero = 42;
  m.Touche = "inconnue";
  for (auto _ : etat) {
    ecrire(*ecran, m);
    benchmark::DoNotOptimize(lireMessage(lecteur));
  }
  arret.declencher();
  fil.join();
  ::close(nul);
}
BENCHMARK(BM_AppuiReponse)->UseRealTime();

std::string configSoixante(const std::string& dossier) {
  std::string touches;
  for (int i = 0; i < 60; ++i) {
    if (i) touches += ",";
    if (i % 2) {
      touches += "{\"id\":\"k" + std::to_string(i) + "\",\"libelle\":\"K\",\"application\":" +
                 "\"com.example.App" + std::to_string(i) + "\"}";
    } else {
      touches += "{\"id\":\"k" + std::to_string(i) + "\",\"libelle\":\"K\",\"commande\":[\"true\"]}";
    }
  }
  const std::string chemin = dossier + "/config.json";
  std::ofstream(chemin) << "{\"ecran\":\"127.0.0.1:9\",\"jeton\":\"j\",\"touches\":[" << touches
                        << "]}";
  ::chmod(chemin.c_str(), 0600);
  return chemin;
}

// Un tour de guet quand rien n'a changé : la veille du réseau (les deux horloges, et les
// adresses de la machine, vraies), un stat du fichier et la comparaison des
// applications ouvertes. L'argument dit d'où viennent les adresses : 0, relues à
// chaque tic (sans avis du noyau, comme avant eux) ; 1, sur avis du noyau, ici une
// lecture de la socket qui ne trouve rien.
void BM_TourDeGuet(benchmark::State& etat) {
  char modele[] = "/tmp/tavexo-bench-XXXXXX";
  const std::string dossier = ::mkdtemp(modele);
  const std::string chemin = configSoixante(dossier);
  const int nul = ouvrirNul();
  Journal journal(nul);
  LectureConfig lu = lireConfig(chemin);
  Agent agent(chemin, lu.config, "", journal);
  Ouvertes ouvertes;
  for (int i = 1; i < 60; i += 4) ouvertes["com.example.App" + std::to_string(i)] = true;
  agent.apps = [&ouvertes] { return Resultat<Ouvertes>{ouvertes, {}}; };
  AvisAdresses avis;
  if (etat.range(0) == 1) {
    Resultat<AvisAdresses> ouverts = AvisAdresses::ouvrir();
    if (ouverts.erreur) {
      etat.SkipWithError(("pas d'avis du noyau : " + ouverts.erreur.message()).c_str());
      ::close(nul);
      return;
    }
    avis = std::move(ouverts.valeur);
  }
  agent.relireApplications();
  agent.veillerReseau(true);
  agent.ticDeGuet(avis);
  for (auto _ : etat) agent.ticDeGuet(avis);
  ::close(nul);
  std::remove(chemin.c_str());
  ::rmdir(dossier.c_str());
}
BENCHMARK(BM_TourDeGuet)->Arg(0)->Arg(1);

// La lecture d'une socket d'avis vide, ce qu'un tic paie quand rien n'a changé.
void BM_LectureAvis(benchmark::State& etat) {
  Resultat<AvisAdresses> avis = AvisAdresses::ouvrir();
  if (avis.erreur) {
    etat.SkipWithError(("pas d'avis du noyau : " + avis.erreur.message()).c_str());
    return;
  }
  for (auto _ : etat) benchmark::DoNotOptimize(avis.valeur.lire().changement);
}
BENCHMARK(BM_LectureAvis);

// La lecture des adresses de la machine seule (getifaddrs), la part du tour de guet qui
// dépend du nombre d'interfaces : un Mac en a une dizaine (Wi-Fi, pair à pair, ponts,
// VPN).
void BM_AdressesLocales(benchmark::State& etat) {
  for (auto _ : etat) {
    auto lues = adressesLocales();
    benchmark::DoNotOptimize(lues.valeur);
  }
}
BENCHMARK(BM_AdressesLocales);

// Une passe d'icônes à cache chaud, 60 touches d'application, avec les vrais lancements
// d'outils et des remplaçants de latence fixe (mdfind 50 ms, plutil 10 ms) : chaque
// touche coûte une recherche puis une lecture. L'argument est iconesMax : à 1, les mêmes
// outils tournent l'un après l'autre, dans la même course ; le rapport des deux temps
// est le gain de la passe côte à côte (objectif : 5 fois au moins à 8).
void BM_PasseIconesChaude(benchmark::State& etat) {
  namespace fs = std::filesystem;
  char modele[] = "/tmp/tavexo-bench-icones-XXXXXX";
  const std::string dossier = ::mkdtemp(modele);
  auto outil = [&](const std::string& nom, const std::string& corps) {
    const std::string chemin = dossier + "/" + nom;
    std::ofstream(chemin) << "#!/bin/sh\n" << corps << "\n";
    ::chmod(chemin.c_str(), 0755);
    return chemin;
  };
  Outils o;
  o.mdfind =
      outil("mdfind", "sleep 0.05\nb=${1#*\\'}\nb=${b%\\'}\necho '" + dossier + "/'\"$b.app\"");
  o.plutil = outil("plutil", "sleep 0.01\necho AppIcon");
  o.sips = outil("sips", "printf '\\211PNG\\r\\n\\032\\n' > \"$8\"");
  remplacerOutils(o);
  const int nul = ouvrirNul();
  Journal journal(nul);
  Config config;
  for (int i = 0; i < 60; ++i) {
    const std::string bundle = "com.exemple.app" + std::to_string(i);
    fs::create_directories(dossier + "/" + bundle + ".app/Contents/Resources");
    std::ofstream(dossier + "/" + bundle + ".app/Contents/Resources/AppIcon.icns") << i;
    ToucheConfig t;
    t.ID = "k" + std::to_string(i);
    t.Libelle = "K";
    t.Application = bundle;
    config.Touches.push_back(t);
  }
  Agent agent("/chemin/absent", config, "", journal);
  agent.icone = [cache = dossier + "/cache"](const ToucheConfig& t) { return iconePNG(t, cache); };
  agent.iconesMax = static_cast<int>(etat.range(0));
  agent.calculerIcones();  // cache froid : la conversion de chaque icône, hors mesure
  for (auto _ : etat) agent.calculerIcones();
  {
    Garde garde(agent.mu);
    if (agent.icones.size() != 60) etat.SkipWithError("icônes manquantes");
  }
  etat.counters["touches_par_s"] = benchmark::Counter(60.0 * static_cast<double>(etat.iterations()),
                                                      benchmark::Counter::kIsRate);
  remplacerOutils(Outils());
  ::close(nul);
  fs::remove_all(dossier);
}
BENCHMARK(BM_PasseIconesChaude)
    ->Arg(1)
    ->Arg(8)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// /proc sous Linux, proc_pidinfo sous macOS ; -1 si le système n'en dit rien.
long residentKio() { return essai::mesurer(::getpid()).residentKio; }

// La mémoire résidente qu'ajoute un agent de 60 touches à icône de 64 Kio, liste
// envoyée à un écran qui lit tout.
void BM_MemoireAgent(benchmark::State& etat) {
  if (residentKio() < 0) {
    etat.SkipWithError("mémoire résidente non mesurable sur ce système");
    return;
  }
  for (auto _ : etat) {
    const long avant = residentKio();
    const int nul = ouvrirNul();
    Journal journal(nul);
    Config config;
    config.Ecran = "127.0.0.1:9";
    config.Jeton = "j";
    for (int i = 0; i < 60; ++i) {
      ToucheConfig t;
      t.ID = "k" + std::to_string(i);
      t.Libelle = "K";
      t.Commande = {"true"};
      t.Icone = "k.png";
      t.Delai = 60;
      config.Touches.push_back(t);
    }
    Agent agent("/chemin/absent", config, "", journal);
    std::string png = "\x89PNG\r\n\x1a\n";
    png.resize(IconeMax, 'x');
    for (int i = 0; i < 60; ++i) {
      png[8] = static_cast<char>(i);  // 60 icônes distinctes
      agent.icones["k" + std::to_string(i)] = std::make_shared<const std::string>(png);
    }
    auto e = Ecouteur::ecouter("127.0.0.1", 0).valeur;
    Signal jamais;
    auto client = Connexion::composer("127.0.0.1:" + std::to_string(e.port()), 5s, jamais).valeur;
    auto serveur = accepter(e);
    std::thread lecteur([serveur] {
      char tampon[65536];
      while (serveur->lire(tampon, sizeof tampon).valeur > 0) {
      }
    });
    {
      Garde garde(agent.mu);
      agent.conn = client;
    }
    agent.envoyerTouches();
    agent.envoyerEtats();
    const long apres = residentKio();
    etat.counters["agent_Kio"] = static_cast<double>(apres - avant);
    etat.counters["processus_Kio"] = static_cast<double>(apres);
    client->fermer();
    serveur->fermer();
    lecteur.join();
    ::close(nul);
  }
}
BENCHMARK(BM_MemoireAgent)->Iterations(1);

}  // namespace
}  // namespace tavexo
