// Le coût d'une commande de touche, et d'un outil capturé, comparé au lancement nu du
// même programme : ce que l'agent ajoute (fichier temporaire ou tube, groupe, attente
// bornée, guet de la fin et du tube ensemble) doit rester petit devant posix_spawn +
// waitpid.
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>

#include <benchmark/benchmark.h>

#include "agent/commande_unix.h"

extern char** environ;

namespace {

void BM_SpawnNu(benchmark::State& etat) {
  char programme[] = "/bin/true";
  char* argv[] = {programme, nullptr};
  for (auto _ : etat) {
    pid_t pid;
    if (posix_spawn(&pid, programme, nullptr, nullptr, argv, environ) != 0) {
      etat.SkipWithError("posix_spawn");
      break;
    }
    int statut;
    waitpid(pid, &statut, 0);
    benchmark::DoNotOptimize(statut);
  }
}
BENCHMARK(BM_SpawnNu)->UseRealTime();

void BM_CommandeVraie(benchmark::State& etat) {
  for (auto _ : etat) {
    tavexo::Execution e = tavexo::executerCommande({"/bin/true"}, std::chrono::seconds(60));
    if (e.issue != "fait") {
      etat.SkipWithError(e.detail.c_str());
      break;
    }
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_CommandeVraie)->UseRealTime();

void BM_OutilCapture(benchmark::State& etat) {
  const tavexo::Bornes bornes{std::chrono::seconds(10), std::size_t{4} << 20};
  for (auto _ : etat) {
    tavexo::Capture c = tavexo::capturer("/bin/echo", {"/Applications/Notes.app"}, false, bornes);
    if (c.erreur) {
      etat.SkipWithError(c.erreur.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_OutilCapture)->UseRealTime();

}  // namespace
