// Le coût d'une vue de la page dans le pire cas : 8 machines de 60 touches, chacune
// avec une icône de 64 Kio. Chaque flux ouvert en calcule une à chaque changement.
// Objectif : moins de 2 ms, quelle que soit la taille des icônes (les empreintes sont
// calculées à l'arrivée de la liste : 52 ms par vue quand chaque vue les recalculait).
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "ecran/modele.h"
#include "ecran/page/vue.h"

namespace {

using namespace tavexo;

void VuePireCas(benchmark::State& etat) {
  Modele modele;
  for (int m = 0; m < 8; ++m) {
    const std::uint64_t session = modele.accueillir("mac-" + std::to_string(m));
    Message liste;
    liste.Type = "touches";
    for (int t = 0; t < 60; ++t) {
      Touche touche{"t" + std::to_string(t), "Touche " + std::to_string(t), "application", {}, 0,
                    false};
      touche.Icone.PNG = std::make_shared<const std::string>(
          std::string(64 * 1024, static_cast<char>('a' + (m + t) % 26)));
      liste.Touches.push_back(touche);
    }
    modele.recevoir(session, liste);
  }
  const Modele::Instantane i = modele.instantane();
  for (auto _ : etat) {
    const std::string texte = vueJson(i, std::chrono::steady_clock::now(), false, false).dump();
    benchmark::DoNotOptimize(texte.data());
  }
}
BENCHMARK(VuePireCas)->Unit(benchmark::kMillisecond);

}  // namespace
