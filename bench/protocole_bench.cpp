// Le coût du fil : écrire la plus grosse liste de touches (60 icônes de 64 Kio, une
// ligne d'environ 5,2 Mo) et lire les lignes que l'écran envoie le plus souvent.
// Objectifs : au moins 1 Go/s à l'écriture, moins de 2 µs pour lire un appui.
#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "protocole/protocole.h"

namespace {

using namespace tavexo;

class PuitsNul : public Puits {
 public:
  Erreur ecrire(std::string_view ligne) override {
    benchmark::DoNotOptimize(ligne.data());
    octets += ligne.size();
    return {};
  }
  std::size_t octets = 0;
};

// Un flux sans fin : la même ligne, encore et encore.
class SourceCyclique : public Source {
 public:
  explicit SourceCyclique(std::string ligne) : ligne_(std::move(ligne)) {}
  Resultat<std::size_t> lire(char* tampon, std::size_t n) override {
    std::size_t fait = 0;
    while (fait < n) {
      const std::size_t k = std::min(n - fait, ligne_.size() - pos_);
      std::memcpy(tampon + fait, ligne_.data() + pos_, k);
      fait += k;
      pos_ = (pos_ + k) % ligne_.size();
    }
    return {fait, {}};
  }

 private:
  std::string ligne_;
  std::size_t pos_ = 0;
};

Png icone(std::size_t taille, unsigned graine) {
  std::string b(taille, '\0');
  std::memcpy(b.data(), "\x89PNG\r\n\x1a\n", 8);
  for (std::size_t i = 8; i < taille; ++i)
    b[i] = static_cast<char>((i * 2654435761u + graine) >> 13);
  return std::make_shared<const std::string>(std::move(b));
}

void BM_EcrireTouches(benchmark::State& etat) {
  Message m;
  m.Type = "touches";
  for (unsigned i = 0; i < TouchesMax; ++i) {
    Touche t;
    t.ID = "touche-" + std::to_string(i);
    t.Libelle = "Touche n° " + std::to_string(i);
    t.Genre = i % 2 ? "commande" : "application";
    t.Delai = i % 2 ? 60 : 0;
    t.Icone.PNG = icone(IconeMax, i);
    m.Touches.push_back(std::move(t));
  }
  PuitsNul puits;
  for (auto _ : etat) {
    if (Erreur e = Ecrire(puits, m)) etat.SkipWithError(e.message().c_str());
  }
  etat.SetBytesProcessed(static_cast<std::int64_t>(puits.octets));
  etat.counters["octets/ligne"] =
      static_cast<double>(puits.octets) / static_cast<double>(etat.iterations());
}
BENCHMARK(BM_EcrireTouches)->Unit(benchmark::kMillisecond);

void BM_LireAppui(benchmark::State& etat) {
  SourceCyclique source("{\"type\":\"appui\",\"numero\":1234,\"touche\":\"build-release\"}\n");
  Lecteur l = NouveauLecteur(source);
  for (auto _ : etat) {
    auto r = l.Lire();
    if (r.erreur) etat.SkipWithError(r.erreur.message().c_str());
    benchmark::DoNotOptimize(r.valeur.Numero);
  }
}
BENCHMARK(BM_LireAppui);

void BM_LireLigneMax(benchmark::State& etat) {
  // {"detail":"xxx…"} de LigneMax - 1 octets, plus son \n : la plus longue ligne admise.
  const std::string ligne = R"({"detail":")" + std::string(LigneMax - 1 - 13, 'x') + "\"}\n";
  SourceCyclique source(ligne);
  Lecteur l = NouveauLecteur(source);
  for (auto _ : etat) {
    auto r = l.Lire();
    if (r.erreur) etat.SkipWithError(r.erreur.message().c_str());
    benchmark::DoNotOptimize(r.valeur.Detail.data());
  }
  etat.SetBytesProcessed(static_cast<std::int64_t>(etat.iterations() * ligne.size()));
}
BENCHMARK(BM_LireLigneMax)->Unit(benchmark::kMillisecond);

}  // namespace
