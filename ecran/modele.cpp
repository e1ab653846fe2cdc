#include "ecran/modele.h"

namespace tavexo {

namespace {
// Assez pour qu'une page qui se reconnecte ne perde rien d'une rafale, sans que la
// mémoire grandisse avec les heures de démonstration.
constexpr std::size_t kComptesRendusGardes = 256;
// Un appui attend son compte rendu final le temps de sa commande (une heure au plus) :
// la page en presse rarement plus de quelques-uns à la fois. Au-delà, les plus anciens
// sont oubliés (leur compte rendu arrive alors sans touche), pour qu'une page ou un
// script qui appuie sans fin ne fasse pas grandir la mémoire.
constexpr std::size_t kAppuisSuivis = 256;
// Une attente du scénario suit l'appui qu'elle vient d'envoyer : les dernières fins
// suffisent.
constexpr std::size_t kFinsGardees = 256;

template <typename Cle, typename Valeur>
void garderLesDerniers(std::map<Cle, Valeur>& m, std::size_t n) {
  while (m.size() > n) m.erase(m.begin());
}
}  // namespace

void Modele::observer(std::function<void(const Message&)> rappel) {
  std::lock_guard<std::mutex> garde(mu_);
  observateurs_.push_back(std::move(rappel));
}

void Modele::changer() {
  ++version_;
  reveillerAttentes();
}

void Modele::reveillerAttentes() {
  // Le signal déclenché reste à ceux qui l'attendent (shared_ptr) ; les attentes qui
  // commencent après prennent le neuf.
  reveil_->declencher();
  reveil_ = std::make_shared<Signal>();
}

void Modele::accueillir(const std::string& machine) {
  std::lock_guard<std::mutex> garde(mu_);
  accueilli_ = true;
  machine_ = machine;
  // L'agent envoie sa liste aussitôt : rien de l'agent précédent ne doit s'y mêler.
  touches_.clear();
  erreur_.clear();
  etats_.clear();
  changer();
}

void Modele::perdre() {
  std::lock_guard<std::mutex> garde(mu_);
  accueilli_ = false;
  changer();
}

void Modele::recevoir(const Message& m) {
  std::vector<std::function<void(const Message&)>> observateurs;
  {
    std::lock_guard<std::mutex> garde(mu_);
    observateurs = observateurs_;
    if (m.Type == "touches") {
      touchesRecues_ = true;
      touches_ = m.Touches;
      erreur_ = m.Erreur;
      genres_.clear();
      for (const Touche& t : m.Touches) genres_[t.ID] = t.Genre;
      changer();
    } else if (m.Type == "etat") {
      EtatTouche& e = etats_[m.ID];
      e.ouverte = m.Ouverte;
      e.enCours = m.EnCours;
      e.dernier = m.Dernier;
      e.recu = Horloge::now();
      if (m.EnCours == false) ++repos_[m.ID];
      changer();
    } else if (m.Type == "compte_rendu") {
      const auto appui = appuis_.find(m.Numero);
      CompteRendu c;
      c.sequence = ++sequence_;
      c.numero = m.Numero;
      if (appui != appuis_.end()) c.id = appui->second;
      c.issue = m.Issue;
      c.detail = m.Detail;
      comptesRendus_.push_back(c);
      if (comptesRendus_.size() > kComptesRendusGardes) comptesRendus_.pop_front();
      if (m.Issue == "fait" || m.Issue == "echoue") {
        // find, pas [] : l'id vient d'un appui (page, clavier), pas de la liste.
        const auto repos = repos_.find(c.id);
        finis_[m.Numero] = repos == repos_.end() ? 0 : repos->second;
        garderLesDerniers(finis_, kFinsGardees);
        if (appui != appuis_.end()) appuis_.erase(appui);
      }
      changer();
    }
  }
  for (const auto& rappel : observateurs) rappel(m);
}

void Modele::noterAppui(std::uint64_t numero, const std::string& id) {
  std::lock_guard<std::mutex> garde(mu_);
  appuis_[numero] = id;
  garderLesDerniers(appuis_, kAppuisSuivis);
}

Modele::Instantane Modele::instantane() const {
  std::lock_guard<std::mutex> garde(mu_);
  Instantane i;
  i.version = version_;
  i.accueilli = accueilli_;
  i.machine = machine_;
  i.touches = touches_;
  i.erreur = erreur_;
  i.etats = etats_;
  i.dernierCompteRendu = sequence_;
  return i;
}

std::size_t Modele::suivis() const {
  std::lock_guard<std::mutex> garde(mu_);
  return appuis_.size() + finis_.size();
}

std::vector<Modele::CompteRendu> Modele::comptesRendusApres(std::uint64_t apres) const {
  std::lock_guard<std::mutex> garde(mu_);
  std::vector<CompteRendu> nouveaux;
  for (const CompteRendu& c : comptesRendus_) {
    if (c.sequence > apres) nouveaux.push_back(c);
  }
  return nouveaux;
}

Png Modele::icone(const std::string& id) const {
  std::lock_guard<std::mutex> garde(mu_);
  for (const Touche& t : touches_) {
    if (t.ID == id) return t.Icone.PNG;
  }
  return nullptr;
}

bool Modele::attendreQue(const std::function<bool()>& condition, Horloge::time_point limite) const {
  for (;;) {
    std::shared_ptr<Signal> reveil;
    {
      std::lock_guard<std::mutex> garde(mu_);
      if (condition()) return true;
      // Pris sous le même verrou que la lecture : un changement d'après la déclenche.
      reveil = reveil_;
    }
    if (!reveil->attendreJusqua(limite)) {
      std::lock_guard<std::mutex> garde(mu_);
      return condition();
    }
  }
}

std::uint64_t Modele::attendreChangement(std::uint64_t version, Horloge::time_point limite,
                                         const std::atomic<bool>& arret) const {
  attendreQue([&] { return version_ != version || arret.load(); }, limite);
  std::lock_guard<std::mutex> garde(mu_);
  return version_;
}

void Modele::reveiller() {
  // Sous le verrou : une attente qui n'a pas encore vu `arret` tient déjà le signal
  // que ce réveil déclenche, ou le lira vrai.
  std::lock_guard<std::mutex> garde(mu_);
  reveillerAttentes();
}

bool Modele::attendreTouches(Horloge::time_point limite) const {
  return attendreQue([this] { return touchesRecues_; }, limite);
}

bool Modele::attendreFin(std::uint64_t numero, const std::string& id,
                         Horloge::time_point limite) const {
  return attendreQue(
      [&] {
        const auto fin = finis_.find(numero);
        if (fin == finis_.end()) return false;
        const auto genre = genres_.find(id);
        const auto repos = repos_.find(id);
        return genre == genres_.end() || genre->second != "commande" ||
               (repos != repos_.end() && repos->second > fin->second);
      },
      limite);
}

}  // namespace tavexo
