// Rejoue un corpus de fuzzing sans libFuzzer : chaque fichier du dossier donné est
// passé une fois à la cible. Un plantage, une erreur de l'assainisseur ou un piège
// de la cible fait échouer le test ; sinon le programme rend 0.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* donnees, std::size_t taille);

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage : %s DOSSIER\n", argv[0]);
    return 2;
  }
  std::error_code ec;
  std::vector<std::filesystem::path> fichiers;
  for (const auto& e : std::filesystem::directory_iterator(argv[1], ec)) {
    if (e.is_regular_file()) fichiers.push_back(e.path());
  }
  if (ec) {
    std::fprintf(stderr, "%s : %s\n", argv[1], ec.message().c_str());
    return 2;
  }
  if (fichiers.empty()) {
    std::fprintf(stderr, "%s : corpus vide\n", argv[1]);
    return 2;
  }
  for (const auto& f : fichiers) {
    std::ifstream in(f, std::ios::binary);
    const std::vector<char> octets((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(octets.data()), octets.size());
  }
  std::printf("%zu entrées rejouées\n", fichiers.size());
  return 0;
}
