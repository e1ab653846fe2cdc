#include "ecran/modele.h"

#include <cstdio>
#include <iterator>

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

// Deux listes que la page dessine de même : mêmes touches, dans le même ordre, mêmes
// icônes (par leur empreinte).
bool memesTouches(const std::vector<Touche>& a, const std::vector<std::string>& ea,
                  const std::vector<Touche>& b, const std::vector<std::string>& eb) {
  if (a.size() != b.size() || ea != eb) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].ID != b[i].ID || a[i].Libelle != b[i].Libelle || a[i].Genre != b[i].Genre ||
        a[i].Confirmer != b[i].Confirmer || a[i].Icone.Emoji != b[i].Icone.Emoji) {
      return false;
    }
  }
  return true;
}
}  // namespace

void Modele::observer(Observateur rappel) {
  Garde garde(mu_);
  observateurs_.push_back(std::move(rappel));
}

void Modele::changer(Genre genre, const std::string& machine, const std::string& id) {
  ++version_;
  journal_.push_back(Changement{version_, genre, machine, id});
  if (journal_.size() > kJournalMax) journal_.pop_front();
  reveillerAttentes();
  for (const auto& [cle, rappel] : changements_) rappel();
}

void Modele::surChangement(std::uintptr_t cle, std::function<void()> rappel) {
  Garde garde(mu_);
  if (rappel) {
    changements_[cle] = std::move(rappel);
  } else {
    changements_.erase(cle);
  }
}

void Modele::reveillerAttentes() {
  // Le signal déclenché reste à ceux qui l'attendent (shared_ptr) ; les attentes qui
  // commencent après prennent le neuf.
  reveil_->declencher();
  reveil_ = std::make_shared<Signal>();
}

std::uint64_t Modele::accueillir(const std::string& machine) {
  Garde garde(mu_);
  // L'agent envoie sa liste aussitôt : rien de sa connexion précédente ne doit s'y
  // mêler, et ce que celle-ci dirait encore en mourant est ignoré (autre session).
  Suivie& s = machines_[machine];
  // Un Mac qui revient (veille, réseau coupé) renvoie d'abord ce que ses sondes disaient
  // déjà : ce n'est pas un changement, son « depuis » doit survivre au nouveau lien.
  std::map<std::string, EtatTouche> sondes;
  for (auto& [id, e] : s.vue.etats) {
    if (!e.valeur.empty() || e.actif) sondes.emplace(id, std::move(e));
  }
  s = Suivie{};
  s.sondesAvant = std::move(sondes);
  s.vue.nom = machine;
  s.vue.accueilli = true;
  s.session = ++sessions_;
  principale_ = machine;
  // Bornée : on oublie les machines parties depuis le plus longtemps.
  while (machines_.size() > kMachinesRetenues) {
    auto vieille = machines_.end();
    for (auto it = machines_.begin(); it != machines_.end(); ++it) {
      if (it->second.vue.accueilli) continue;
      if (vieille == machines_.end() || it->second.perdue < vieille->second.perdue) vieille = it;
    }
    if (vieille == machines_.end()) break;  // toutes connectées : le port des agents les borne
    oublierMachine(vieille);
  }
  // Ses touches oubliées et la principale qui change : la vue entière.
  changer(Genre::Entiere);
  return s.session;
}

Modele::Suivie* Modele::deSession(std::uint64_t session) {
  for (auto& [nom, s] : machines_) {
    if (s.session == session) return &s;
  }
  return nullptr;
}

void Modele::oublierMachine(std::map<std::string, Suivie>::iterator it) {
  const std::string prefixe = it->first + '\n';
  for (auto r = repos_.lower_bound(prefixe);
       r != repos_.end() && r->first.compare(0, prefixe.size(), prefixe) == 0;) {
    r = repos_.erase(r);
  }
  machines_.erase(it);
}

std::vector<std::string> Modele::oublierPartiesAvant(Horloge::time_point limite) {
  Garde garde(mu_);
  std::vector<std::string> oubliees;
  for (auto it = machines_.begin(); it != machines_.end();) {
    const auto suivante = std::next(it);
    if (!it->second.vue.accueilli && it->second.partie <= limite) {
      oubliees.push_back(it->first);
      oublierMachine(it);
    }
    it = suivante;
  }
  if (oubliees.empty()) return oubliees;
  if (machines_.find(principale_) == machines_.end()) {
    const Suivie* suivante = nullptr;
    for (const auto& [nom, autre] : machines_) {
      if (autre.vue.accueilli && (suivante == nullptr || autre.session > suivante->session)) {
        suivante = &autre;
      }
    }
    principale_ = suivante != nullptr ? suivante->vue.nom : std::string();
  }
  changer(Genre::Entiere);
  return oubliees;
}

void Modele::perdre(std::uint64_t session, Horloge::time_point quand) {
  Garde garde(mu_);
  Suivie* s = deSession(session);
  if (s == nullptr || !s->vue.accueilli) return;
  s->vue.accueilli = false;
  s->perdue = ++pertes_;
  s->partie = quand;
  // Une autre machine encore là devient la principale (la plus récemment accueillie) ;
  // sans elle, la partie le reste, touches en attente, comme avec un seul agent.
  const std::string avant = principale_;
  if (principale_ == s->vue.nom) {
    const Suivie* suivante = nullptr;
    for (const auto& [nom, autre] : machines_) {
      if (autre.vue.accueilli && (suivante == nullptr || autre.session > suivante->session)) {
        suivante = &autre;
      }
    }
    if (suivante != nullptr) principale_ = suivante->vue.nom;
  }
  // Les champs simples de la vue sont ceux de la principale : quand elle change, ils
  // changent tous, touches comprises.
  if (principale_ != avant) {
    changer(Genre::Entiere);
  } else {
    changer(Genre::Machine, s->vue.nom);
  }
}

std::string Modele::empreinteIcone(const std::string& octets) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a 64 bits
  for (unsigned char c : octets) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char texte[17];
  std::snprintf(texte, sizeof texte, "%016llx", static_cast<unsigned long long>(h));
  return texte;
}

void Modele::recevoir(std::uint64_t session, const Message& m) {
  // Les icônes d'une liste (jusqu'à 60 × 64 Kio) se lisent une fois, ici, hors du
  // verrou : chaque vue de chaque page reprend ces empreintes.
  std::vector<std::string> empreintes;
  if (m.Type == "touches") {
    empreintes.reserve(m.Touches.size());
    for (const Touche& t : m.Touches) {
      empreintes.push_back(t.Icone.taillePNG() > 0 ? empreinteIcone(*t.Icone.PNG) : std::string());
    }
  }
  std::vector<Observateur> observateurs;
  std::string nommee;
  {
    Garde garde(mu_);
    Suivie* s = deSession(session);
    if (s == nullptr) return;
    observateurs = observateurs_;
    recevoirSous(s->vue.nom, *s, m, std::move(empreintes));
    std::size_t connectees = 0;
    for (const auto& [nom, autre] : machines_) connectees += autre.vue.accueilli ? 1 : 0;
    if (connectees > 1) nommee = s->vue.nom;
  }
  for (const auto& rappel : observateurs) rappel(nommee, m);
}

void Modele::recevoirSous(const std::string& machine, Suivie& s, const Message& m,
                          std::vector<std::string> empreintes) {
  const auto dansLaListe = [&s](const std::string& id) {
    for (const Touche& t : s.vue.touches) {
      if (t.ID == id) return true;
    }
    return false;
  };
  if (m.Type == "touches") {
    touchesRecues_ = true;
    // La même liste relue (un config.json refusé qui garde ses touches, une relecture
    // sans changement) ne change que le bandeau : la page n'a pas à tout redessiner.
    const bool memeListe = memesTouches(s.vue.touches, s.vue.empreintes, m.Touches, empreintes);
    s.vue.touches = m.Touches;
    s.vue.empreintes = std::move(empreintes);
    s.vue.erreur = m.Erreur;
    // Les touches retirées emportent leurs états : la mémoire suit la liste courante.
    for (auto e = s.vue.etats.begin(); e != s.vue.etats.end();) {
      e = dansLaListe(e->first) ? std::next(e) : s.vue.etats.erase(e);
    }
    for (auto e = s.sondesAvant.begin(); e != s.sondesAvant.end();) {
      e = dansLaListe(e->first) ? std::next(e) : s.sondesAvant.erase(e);
    }
    const std::string prefixe = machine + '\n';
    for (auto r = repos_.lower_bound(prefixe);
         r != repos_.end() && r->first.compare(0, prefixe.size(), prefixe) == 0;) {
      r = dansLaListe(r->first.substr(prefixe.size())) ? std::next(r) : repos_.erase(r);
    }
    if (memeListe) {
      changer(Genre::Machine, machine);
    } else {
      changer(Genre::Entiere);
    }
  } else if (m.Type == "etat") {
    // Une id hors de la liste n'a rien à montrer : l'accepter laisserait un agent faire
    // grandir la mémoire d'une entrée par id inventée.
    if (!dansLaListe(m.ID)) return;
    const auto [place, premier] = s.vue.etats.try_emplace(m.ID);
    EtatTouche& e = place->second;
    if (premier) {
      const auto avant = s.sondesAvant.find(m.ID);
      if (avant != s.sondesAvant.end()) {
        e.valeur = std::move(avant->second.valeur);
        e.actif = avant->second.actif;
        e.sondeDepuis = avant->second.sondeDepuis;
        s.sondesAvant.erase(avant);
      }
    }
    e.ouverte = m.Ouverte;
    e.enCours = m.EnCours;
    e.dernier = m.Dernier;
    e.recu = Horloge::now();
    // L'agent répète la sonde dans chaque état de la touche (un appui, une relecture) :
    // seul un changement de ce qu'elle dit remet « depuis » à maintenant.
    if (e.valeur != m.Valeur || e.actif != m.Actif) e.sondeDepuis = e.recu;
    e.valeur = m.Valeur;
    e.actif = m.Actif;
    if (m.EnCours == false) ++repos_[machine + '\n' + m.ID];
    changer(Genre::Etat, machine, m.ID);
  } else if (m.Type == "compte_rendu") {
    const auto appui = appuis_.find(m.Numero);
    CompteRendu c;
    c.sequence = ++sequence_;
    c.numero = m.Numero;
    c.machine = machine;
    if (appui != appuis_.end()) c.id = appui->second;
    c.issue = m.Issue;
    c.detail = m.Detail;
    comptesRendus_.push_back(c);
    if (comptesRendus_.size() > kComptesRendusGardes) comptesRendus_.pop_front();
    if (m.Issue == "fait" || m.Issue == "echoue") {
      // find, pas [] : l'id vient d'un appui (page, clavier), pas de la liste.
      const auto repos = repos_.find(machine + '\n' + c.id);
      finis_[m.Numero] = Fin{machine, repos == repos_.end() ? 0 : repos->second};
      garderLesDerniers(finis_, kFinsGardees);
      if (appui != appuis_.end()) appuis_.erase(appui);
    }
    changer(Genre::CompteRendu);
  }
}

void Modele::noterAppui(std::uint64_t numero, const std::string& id) {
  Garde garde(mu_);
  appuis_[numero] = id;
  garderLesDerniers(appuis_, kAppuisSuivis);
}

std::uint64_t Modele::version() const {
  Garde garde(mu_);
  return version_;
}

Modele::Instantane Modele::instantane() const {
  Garde garde(mu_);
  return instantaneSousVerrou();
}

Modele::Instantane Modele::instantaneApres(std::uint64_t apres) const {
  Garde garde(mu_);
  Instantane i = instantaneSousVerrou();
  for (const CompteRendu& c : comptesRendus_) {
    if (c.sequence > apres) i.comptesRendus.push_back(c);
  }
  return i;
}

Modele::Delta Modele::deltaApres(std::uint64_t version, std::uint64_t compteRendu) const {
  Garde garde(mu_);
  Delta d;
  d.de = version;
  d.a = version_;
  for (const CompteRendu& c : comptesRendus_) {
    if (c.sequence > compteRendu) d.comptesRendus.push_back(c);
  }
  if (version >= version_) return d;
  // Le journal doit commencer au plus tard juste après `version` : sinon des
  // changements ont été oubliés, et seule la vue entière les rattrape.
  bool entiere = journal_.empty() || journal_.front().version > version + 1;
  // Du plus ancien au plus récent ; chaque touche et chaque machine une fois, dans
  // son état courant.
  const std::size_t debut = entiere ? journal_.size() : version + 1 - journal_.front().version;
  for (std::size_t n = debut; !entiere && n < journal_.size(); ++n) {
    const Changement& c = journal_[n];
    if (c.genre == Genre::CompteRendu) continue;
    const auto m = machines_.find(c.machine);
    // Une machine oubliée, une touche retirée de sa liste : une nouvelle liste ou un
    // accueil est passé depuis, qui demande de toute façon la vue entière.
    if (c.genre == Genre::Entiere || m == machines_.end()) {
      entiere = true;
    } else if (c.genre == Genre::Machine) {
      bool vu = false;
      for (const auto& e : d.machines) vu = vu || e.nom == c.machine;
      if (!vu) d.machines.push_back({m->first, m->second.vue.accueilli, m->second.vue.erreur});
    } else {
      const auto e = m->second.vue.etats.find(c.id);
      if (e == m->second.vue.etats.end()) {
        entiere = true;
        continue;
      }
      bool vu = false;
      for (const auto& x : d.etats) vu = vu || (x.machine == c.machine && x.id == c.id);
      if (!vu) d.etats.push_back({c.machine, c.id, e->second});
    }
  }
  if (entiere) {
    d.etats.clear();
    d.machines.clear();
    d.entier = instantaneSousVerrou();
  }
  return d;
}

std::size_t Modele::changementsRetenus() const {
  Garde garde(mu_);
  return journal_.size();
}

Modele::Instantane Modele::instantaneSousVerrou() const {
  Instantane i;
  i.version = version_;
  for (const auto& [nom, s] : machines_) i.machines.push_back(s.vue);
  const auto p = machines_.find(principale_);
  if (p != machines_.end()) {
    i.accueilli = p->second.vue.accueilli;
    i.machine = p->second.vue.nom;
    i.touches = p->second.vue.touches;
    i.empreintes = p->second.vue.empreintes;
    i.erreur = p->second.vue.erreur;
    i.etats = p->second.vue.etats;
  }
  i.dernierCompteRendu = sequence_;
  return i;
}

std::size_t Modele::suivis() const {
  Garde garde(mu_);
  return appuis_.size() + finis_.size();
}

std::size_t Modele::etatsRetenus() const {
  Garde garde(mu_);
  std::size_t n = repos_.size();
  for (const auto& [nom, s] : machines_) n += s.vue.etats.size() + s.sondesAvant.size();
  return n;
}

Png Modele::icone(const std::string& machine, const std::string& id) const {
  Garde garde(mu_);
  const auto m = machines_.find(machine.empty() ? principale_ : machine);
  if (m == machines_.end()) return nullptr;
  for (const Touche& t : m->second.vue.touches) {
    if (t.ID == id) return t.Icone.PNG;
  }
  return nullptr;
}

bool Modele::attendreQue(const std::function<bool()>& condition, Horloge::time_point limite) const {
  for (;;) {
    std::shared_ptr<Signal> reveil;
    {
      Garde garde(mu_);
      if (condition()) return true;
      // Pris sous le même verrou que la lecture : un changement d'après la déclenche.
      reveil = reveil_;
    }
    if (!reveil->attendreJusqua(limite)) {
      Garde garde(mu_);
      return condition();
    }
  }
}

std::uint64_t Modele::attendreChangement(std::uint64_t version, Horloge::time_point limite,
                                         const std::atomic<bool>& arret) const {
  attendreQue([&]() REQUIRES(mu_) { return version_ != version || arret.load(); }, limite);
  Garde garde(mu_);
  return version_;
}

void Modele::reveiller() {
  // Sous le verrou : une attente qui n'a pas encore vu `arret` tient déjà le signal
  // que ce réveil déclenche, ou le lira vrai.
  Garde garde(mu_);
  reveillerAttentes();
}

bool Modele::attendreTouches(Horloge::time_point limite) const {
  return attendreQue([this]() REQUIRES(mu_) { return touchesRecues_; }, limite);
}

bool Modele::attendreFin(std::uint64_t numero, const std::string& id,
                         Horloge::time_point limite) const {
  return attendreQue(
      [&]() REQUIRES(mu_) {
        const auto fin = finis_.find(numero);
        if (fin == finis_.end()) return false;
        const auto m = machines_.find(fin->second.machine);
        if (m == machines_.end()) return true;  // oubliée : plus d'état final à attendre
        bool commande = false;
        for (const Touche& t : m->second.vue.touches) {
          if (t.ID == id) commande = t.Genre == "commande";
        }
        const auto repos = repos_.find(fin->second.machine + '\n' + id);
        return !commande || (repos != repos_.end() && repos->second > fin->second.repos);
      },
      limite);
}

}  // namespace tavexo
