#include "ecran/appairage/appareils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "commun/format.h"
#include "systeme/fichiers.h"
#include "systeme/hasard.h"
#include "systeme/sha256.h"

namespace tavexo {

namespace {

constexpr std::string_view kNom = "ecran-appareils";

bool estEmpreinte(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

template <class Liste>
std::string contenuDe(const Liste& liste) {
  std::string contenu;
  for (const auto& e : liste) contenu += e.identifiant + " " + e.preuve + "\n";
  return contenu;
}

}  // namespace

std::string empreinteHex(std::string_view texte) { return hex(sha256(texte)); }

std::string cheminAppareils(std::string_view home) {
  return std::string(home) + "/Library/Application Support/tavexo/" + std::string(kNom);
}

Resultat<std::unique_ptr<Appareils>> Appareils::ouvrir(std::string chemin) {
  std::unique_ptr<Appareils> a(new Appareils(std::move(chemin)));
  // Même lecture que ecran.json : fichier ordinaire, 1 Mio au plus, privé.
  Resultat<std::string> contenu = lireFichierPrive(a->chemin_, kNom);
  if (contenu.erreur) {
    if (contenu.erreur.numero() == ENOENT) return {std::move(a), {}};
    return {nullptr, Erreur::avecContexte(guillemets(a->chemin_), contenu.erreur)};
  }
  std::string_view reste = contenu.valeur;
  while (!reste.empty()) {
    const auto fin = reste.find('\n');
    std::string_view ligne = reste.substr(0, fin);
    reste = fin == std::string_view::npos ? std::string_view{} : reste.substr(fin + 1);
    if (ligne.empty()) continue;
    if (ligne.size() == 129 && ligne[64] == ' ' && estEmpreinte(ligne.substr(0, 64)) &&
        estEmpreinte(ligne.substr(65))) {
      a->empreintes_.push_back({std::string(ligne.substr(0, 64)), std::string(ligne.substr(65))});
    } else {
      ++a->ignorees_;
    }
  }
  if (a->empreintes_.size() > kAppareilsMax) {
    a->empreintes_.erase(a->empreintes_.begin(),
                         a->empreintes_.end() - static_cast<std::ptrdiff_t>(kAppareilsMax));
  }
  return {std::move(a), {}};
}

Resultat<Appareils::Appareil> Appareils::ajouter() {
  Appareil appareil{base32AuHasard(32), base32AuHasard(32)};
  std::lock_guard<std::mutex> garde(mu_);
  std::vector<Empreintes> suivantes = empreintes_;
  suivantes.push_back({empreinteHex(appareil.identifiant), empreinteHex(appareil.preuve)});
  if (suivantes.size() > kAppareilsMax) suivantes.erase(suivantes.begin());
  if (Erreur e = ecrire(suivantes)) return {{}, e};
  empreintes_ = std::move(suivantes);
  return {std::move(appareil), {}};
}

const Appareils::Empreintes* Appareils::trouver(std::string_view identifiant) const {
  // Les empreintes, pas les secrets, sont comparées : la durée de la recherche ne dit
  // rien d'un identifiant essayé.
  const std::string e = empreinteHex(identifiant);
  for (const Empreintes& a : empreintes_) {
    if (a.identifiant == e) return &a;
  }
  return nullptr;
}

bool Appareils::reconnu(std::string_view identifiant) const {
  if (identifiant.empty()) return false;
  std::lock_guard<std::mutex> garde(mu_);
  return trouver(identifiant) != nullptr;
}

bool Appareils::prouve(std::string_view identifiant, std::string_view preuve) const {
  if (identifiant.empty() || preuve.empty()) return false;
  const std::string p = empreinteHex(preuve);
  std::lock_guard<std::mutex> garde(mu_);
  const Empreintes* a = trouver(identifiant);
  return a != nullptr && a->preuve == p;
}

Erreur Appareils::oublier() {
  std::lock_guard<std::mutex> garde(mu_);
  if (Erreur e = ecrire({})) return e;
  empreintes_.clear();
  ignorees_ = 0;
  return {};
}

std::size_t Appareils::nombre() const {
  std::lock_guard<std::mutex> garde(mu_);
  return empreintes_.size();
}

std::size_t Appareils::ignorees() const {
  std::lock_guard<std::mutex> garde(mu_);
  return ignorees_;
}

Erreur Appareils::ecrire(const std::vector<Empreintes>& liste) const {
  if (Erreur e = remplacerFichier(chemin_, contenuDe(liste))) {
    return Erreur::avecContexte("appareils appairés", e);
  }
  return {};
}

Erreur oublierAppareils(const std::string& chemin) {
  struct stat st {};
  if (::lstat(chemin.c_str(), &st) != 0 && errno == ENOENT) return {};
  if (Erreur e = remplacerFichier(chemin, "")) return Erreur::avecContexte("appareils appairés", e);
  return {};
}

}  // namespace tavexo
