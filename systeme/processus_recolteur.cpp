#include "systeme/processus_recolteur.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "commun/format.h"
#include "systeme/signal.h"

namespace tavexo {

namespace {

// Ordre des verrous : mu, puis celui du registre des groupes (la récolte d'un enfant le
// prend). mu n'est jamais tenu pendant un rapport.
struct Recolteur {
  std::mutex mu;  // garde enfants, enAttente, rapport, demarre, nouveaux, pause
  std::condition_variable reveil;  // attente sans limite seulement : un enfant arrive
  // La pause entre deux tours, tant qu'elle dure : confierAuRecolteur la déclenche.
  // Une attente bornée passe par Signal (poll, délai relatif) et non par reveil : la
  // libc++ d'Apple change l'attente bornée d'une variable de condition en une échéance
  // de l'heure murale, qu'une heure reculée allongerait d'autant.
  std::shared_ptr<Signal> pause;
  std::vector<Enfant> enfants;  // ceux que le tour en cours n'examine pas
  std::size_t enAttente = 0;    // tous ceux qui ne sont pas encore récoltés
  RapportRecolte rapport;
  bool demarre = false;
  bool nouveaux = false;  // un enfant est arrivé depuis le dernier tour
};

// Jamais détruit : le fil, détaché, s'en sert jusqu'à la sortie du processus.
Recolteur& recolteur() {
  static Recolteur* r = new Recolteur;
  return *r;
}

std::string nomDe(const Enfant& e) {
  return guillemets(e.programme()) + " (pid " + std::to_string(e.pid()) + ")";
}

void dire(Recolteur& r, const std::string& ligne) {
  RapportRecolte rapport;
  {
    std::lock_guard<std::mutex> garde(r.mu);
    rapport = r.rapport;
  }
  if (rapport) rapport(ligne);
}

// Un coup d'œil à chaque enfant, sans bloquer ; entre deux tours, une pause qui
// s'allonge jusqu'à 1 s tant qu'aucun n'arrive. Ces enfants sont rares (aucun, sur un
// Mac sain) : sonder l'un après l'autre suffit, et le fil ne dépend d'aucun guet du
// noyau qui pourrait manquer une fin.
void tourner(Recolteur& r) {
  using namespace std::chrono;
  milliseconds pause(10);
  std::unique_lock<std::mutex> verrou(r.mu);
  for (;;) {
    r.reveil.wait(verrou, [&r] { return !r.enfants.empty(); });
    if (r.nouveaux) pause = milliseconds(10);
    r.nouveaux = false;
    std::vector<Enfant> enfants = std::move(r.enfants);
    r.enfants.clear();
    verrou.unlock();
    std::vector<std::string> recoltes;
    for (auto it = enfants.begin(); it != enfants.end();) {
      Fin fin;
      if (it->attendreJusqua(steady_clock::time_point{}, fin)) {
        recoltes.push_back(nomDe(*it) + " enfin récolté");
        it = enfants.erase(it);
      } else {
        ++it;
      }
    }
    verrou.lock();
    r.enAttente -= recoltes.size();
    for (Enfant& e : enfants) r.enfants.push_back(std::move(e));
    if (!recoltes.empty()) {
      verrou.unlock();
      for (const std::string& l : recoltes) dire(r, l);
      verrou.lock();
    }
    if (!r.enfants.empty() && !r.nouveaux) {
      // Pris sous mu avec `nouveaux` lu faux : un enfant confié ensuite le trouve et le
      // déclenche, même avant que l'attente ne commence.
      const auto attente = std::make_shared<Signal>();
      r.pause = attente;
      verrou.unlock();
      attente->attendre(pause);
      verrou.lock();
      r.pause.reset();
      pause = std::min<milliseconds>(pause * 2, seconds(1));
    }
  }
}

}  // namespace

void rapporterRecoltes(RapportRecolte rapport) {
  Recolteur& r = recolteur();
  std::lock_guard<std::mutex> garde(r.mu);
  r.rapport = std::move(rapport);
}

void confierAuRecolteur(Enfant enfant, std::chrono::nanoseconds apres) {
  if (enfant.pid() <= 0) return;
  Recolteur& r = recolteur();
  const std::string ligne =
      nomDe(enfant) + " encore là " + duree(apres) + " après SIGKILL : confié au fil de récolte";
  // Dit avant de confier : une fois l'enfant au fil, celui-ci peut le récolter et le
  // dire aussitôt, et le journal montrerait la récolte avant la remise.
  dire(r, ligne);
  std::shared_ptr<Signal> pause;
  {
    std::lock_guard<std::mutex> garde(r.mu);
    r.enfants.push_back(std::move(enfant));
    ++r.enAttente;
    r.nouveaux = true;
    pause = r.pause;
    if (!r.demarre) {
      r.demarre = true;
      std::thread([&r] { tourner(r); }).detach();
    }
  }
  r.reveil.notify_one();
  if (pause) pause->declencher();
}

std::size_t enfantsAuRecolteur() {
  Recolteur& r = recolteur();
  std::lock_guard<std::mutex> garde(r.mu);
  return r.enAttente;
}

}  // namespace tavexo
