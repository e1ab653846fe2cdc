// Le coût d'une sonde côté agent : un passage de la sonde de référence (sh -c 'echo 1'),
// et les décisions du calendrier pour un tour de 60 touches. Avec 60 sondes toutes les
// 30 s, l'agent fait deux passages par seconde : le temps de calcul d'un passage, fois
// deux, est la part d'un cœur qu'elles lui coûtent.
#include <chrono>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent/sonde_calendrier.h"
#include "agent/sonde_unix.h"

namespace {

using namespace std::chrono_literals;

// Le temps de calcul (cpu_time) est celui du fil qui lance et attend, celui de l'agent ;
// le temps réel compte aussi le shell lui-même.
void BM_PassageSondeEcho(benchmark::State& etat) {
  const std::vector<std::string> sonde = {"/bin/sh", "-c", "echo 1"};
  for (auto _ : etat) {
    tavexo::Sondage s = tavexo::executerSonde(sonde, 5s);
    if (s.actif != true || s.valeur != "1") {
      etat.SkipWithError(s.raison.c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_PassageSondeEcho)->UseRealTime();

// Un tour complet : 60 départs et 60 fins, l'horloge avancée à la main.
void BM_CalendrierTourDeSoixante(benchmark::State& etat) {
  std::vector<tavexo::ToucheConfig> touches(60);
  for (int i = 0; i < 60; ++i) {
    touches[i].ID = "touche-" + std::to_string(i);
    touches[i].Sonde = {"/bin/sh", "-c", "echo 1"};
    touches[i].Toutes = 30;
  }
  tavexo::Calendrier cal;
  auto t = tavexo::Calendrier::Horloge::time_point() + 1h;
  cal.configurer(touches, t);
  cal.accueillir(t);
  const tavexo::Sondage r{"1", true, ""};
  for (auto _ : etat) {
    for (int n = 0; n < 60;) {
      tavexo::Calendrier::Horloge::time_point reveil;
      if (auto d = cal.partir(t, reveil)) {
        cal.finir(*d, r, t);
        ++n;
      } else {
        t = reveil;
      }
    }
  }
  etat.SetItemsProcessed(etat.iterations() * 60);
}
BENCHMARK(BM_CalendrierTourDeSoixante);

}  // namespace
