// La boucle d'événements du réseau de l'écran : une event_base de libevent (kqueue sur
// macOS, epoll sur Linux) et le fil qui la fait tourner.
//
// Tout ce qui touche aux objets de la boucle (écoutes, bufferevents, evhttp, minuteries)
// se fait dans son fil, sauf `executer`, sûre entre fils, qui y envoie une tâche. Le
// destructeur arrête le fil et l'attend ; les objets de la boucle doivent être libérés
// avant elle, fil arrêté (c'est l'ordre des membres de ceux qui la possèdent).
#ifndef TAVEXO_ECRAN_RESEAU_BOUCLE_H
#define TAVEXO_ECRAN_RESEAU_BOUCLE_H

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "commun/erreur.h"
#include "commun/mutex.h"

struct event_base;
struct event;

namespace tavexo {

class Boucle {
 public:
  // Une boucle prête, pas encore lancée ; l'erreur dit pourquoi libevent l'a refusée.
  static Resultat<std::unique_ptr<Boucle>> creer();

  Boucle(const Boucle&) = delete;
  Boucle& operator=(const Boucle&) = delete;
  ~Boucle();  // arrêter(), puis libère la base

  event_base* base() const { return base_; }

  // Lance le fil de la boucle ; une fois.
  void lancer();
  // Arrête la boucle et attend son fil. Les tâches pas encore faites sont jetées.
  // Idempotente ; jamais depuis le fil de la boucle.
  void arreter();

  // Fait `tache` dans le fil de la boucle, bientôt, dans l'ordre des appels. Sûre entre
  // fils ; sans effet une fois la boucle arrêtée.
  void executer(std::function<void()> tache);

  // Vrai dans le fil de la boucle.
  bool dansLeFil() const { return std::this_thread::get_id() == fil_.get_id(); }

 private:
  Boucle() = default;
  static void reveil(int, short, void* arg);

  event_base* base_ = nullptr;
  event* reveil_ = nullptr;  // activée par executer
  std::thread fil_;
  Mutex mu_;  // feuille
  std::deque<std::function<void()>> taches_ GUARDED_BY(mu_);
  bool arretee_ GUARDED_BY(mu_) = false;
};

// Une minuterie de la boucle : rappelle `rappel` dans le fil de la boucle à l'échéance.
// Armée, désarmée et détruite dans ce fil (ou boucle arrêtée). Déplaçable, non copiable.
class Minuterie {
 public:
  Minuterie() = default;
  Minuterie(Boucle& boucle, std::function<void()> rappel);
  Minuterie(Minuterie&& autre) noexcept;
  Minuterie& operator=(Minuterie&& autre) noexcept;
  Minuterie(const Minuterie&) = delete;
  Minuterie& operator=(const Minuterie&) = delete;
  ~Minuterie();

  // (Ré)arme pour dans `delai` ; une échéance déjà armée est remplacée.
  void armer(std::chrono::nanoseconds delai);
  void desarmer();
  bool armee() const;

 private:
  static void sonner(int, short, void* arg);
  struct Etat {
    std::function<void()> rappel;
  };
  event* ev_ = nullptr;
  std::unique_ptr<Etat> etat_;
};

}  // namespace tavexo

#endif
