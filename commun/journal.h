// Le journal du programme : une ligne par événement, sur la sortie d'erreur.
//
// Chaque ligne commence par la date et l'heure locales, « 2026/12/16 09:05:03 », puis
// une espace et le message ; pas d'autre préfixe, pas de niveau. Chaque ligne part en
// une seule écriture, sous un verrou, si bien que les lignes de fils différents ne se
// mêlent jamais. Toutes les méthodes peuvent être appelées depuis n'importe quel fil.
#ifndef TAVEXO_COMMUN_JOURNAL_H
#define TAVEXO_COMMUN_JOURNAL_H

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace tavexo {

class Journal {
 public:
  // Écrit sur `fd`, que le journal ne possède pas (2 : la sortie d'erreur).
  explicit Journal(int fd = 2) : fd_(fd) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Écrit une ligne.
  void ecrire(std::string_view message);
  // Écrit une ligne puis termine le processus avec le statut 1.
  [[noreturn]] void fatal(std::string_view message);

  // Observateur appelé avec le message (sans date) après chaque ligne écrite, sous le
  // verrou du journal ; il ne doit pas écrire dans le journal. Sert aux tests qui
  // attendent une ligne. À poser avant que d'autres fils n'écrivent.
  void observer(std::function<void(std::string_view)> observateur) {
    observateur_ = std::move(observateur);
  }

  // La ligne complète telle qu'elle est écrite pour `message` au moment présent.
  static std::string ligne(std::string_view message);

 private:
  int fd_;
  std::mutex mu_;  // garde les écritures sur fd_ et l'appel de observateur_
  std::function<void(std::string_view)> observateur_;
};

}  // namespace tavexo

#endif
