#include "agent/sondes.h"

#include <exception>
#include <utility>

#include "commun/format.h"

namespace tavexo {

using Horloge = std::chrono::steady_clock;

Sondes::Sondes(Journal& journal, Sonder sonder, Publier publier, Calendrier::Reglages r,
               std::function<double()> alea)
    : journal_(journal),
      sonder_(std::move(sonder)),
      publier_(std::move(publier)),
      nombreFils_(std::max(r.enMemeTemps, 1)),
      calendrier_(r, std::move(alea)) {}

Sondes::~Sondes() {
  std::vector<std::thread> fils;
  {
    Garde garde(mu_);
    arret_ = true;
    fils = std::move(fils_);
  }
  reveiller();
  for (std::thread& f : fils) f.join();
}

void Sondes::reveiller() {
  std::shared_ptr<Signal> parti;
  {
    Garde garde(mu_);
    parti = std::exchange(reveil_, std::make_shared<Signal>());
  }
  parti->declencher();
}

void Sondes::lancerFils() {
  if (!fils_.empty() || calendrier_.vide()) return;
  try {
    for (int i = 0; i < nombreFils_; ++i) fils_.emplace_back([this] { travailler(); });
  } catch (const std::exception&) {
    // Ceux qui ont pu partir font le travail ; aucun : les touches restent sans état.
    if (fils_.empty()) {
      journal_.ecrire("sondes : aucun fil n'a pu partir, les touches restent sans état");
    }
  }
}

void Sondes::configurer(const std::vector<ToucheConfig>& touches) {
  {
    Garde garde(mu_);
    calendrier_.configurer(touches, Horloge::now());
    lancerFils();
  }
  reveiller();
}

void Sondes::accueillir(const std::vector<ToucheConfig>& touches) {
  {
    Garde garde(mu_);
    const auto maintenant = Horloge::now();
    calendrier_.configurer(touches, maintenant);
    calendrier_.accueillir(maintenant);
    lancerFils();
  }
  reveiller();
}

void Sondes::quitter() {
  Garde garde(mu_);
  calendrier_.quitter();
}

void Sondes::apresCommande(const std::string& id) {
  {
    Garde garde(mu_);
    calendrier_.apresCommande(id, Horloge::now());
  }
  reveiller();
}

std::optional<Sondage> Sondes::resultat(const std::string& id) const {
  Garde garde(mu_);
  const Sondage* r = calendrier_.resultat(id);
  if (r == nullptr) return std::nullopt;
  return *r;
}

void Sondes::travailler() {
  for (;;) {
    Calendrier::Depart depart;
    for (;;) {
      std::shared_ptr<Signal> attente;
      Horloge::time_point reveil;
      {
        Garde garde(mu_);
        if (arret_) return;
        std::optional<Calendrier::Depart> d = calendrier_.partir(Horloge::now(), reveil);
        if (d) {
          depart = std::move(*d);
          break;
        }
        // Pris sous le verrou, avec ce qu'on vient de lire : un changement fait après
        // déclenche ce signal-ci (reveiller), rien ne se perd.
        attente = reveil_;
      }
      attente->attendreJusqua(reveil);
    }

    Sondage r = sonder_(depart.args, depart.delai);
    const std::string raison = r.raison;
    Calendrier::Bilan bilan;
    {
      Garde garde(mu_);
      bilan = calendrier_.finir(depart, std::move(r), Horloge::now());
    }
    // Une place s'est libérée, et l'échéance de la touche a bougé.
    reveiller();
    if (bilan.raison) {
      journal_.ecrire("sonde de " + quoter(depart.id, 40) + " : " +
                      (raison.empty() ? std::string("répond de nouveau") : raison));
    }
    if (bilan.affichage) publier_(depart.id);
  }
}

}  // namespace tavexo
