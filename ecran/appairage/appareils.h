// Les appareils appairés : chaque tablette qui a échangé un code d'appairage reçoit un
// identifiant d'appareil (un cookie), que l'écran reconnaît ensuite sans jeton, et une
// preuve, que la page garde hors des cookies (stockage local de son origine).
//
// Pourquoi deux secrets : les cookies ne sont pas séparés par port (RFC 6265, 8.5) ;
// tout autre service de la même machine, sur un autre port, reçoit l'identifiant et
// pourrait le rejouer. La preuve ne part que dans les demandes que la page elle-même
// écrit (en-tête, paramètre du flux) : le stockage local est propre à l'origine, port
// compris. L'identifiant seul ne donne que les icônes ; appuyer et lire le flux
// demandent aussi la preuve.
//
// Seule l'empreinte SHA-256 de chaque identifiant est gardée, dans un fichier 0600 à
// côté de ecran.json : qui lit le fichier (une sauvegarde, un autre compte par erreur
// de droits) n'en tire rien qui ouvre la page. Le fichier est réécrit d'un seul
// renommage, pour qu'un arrêt au mauvais moment ne laisse jamais un fichier à moitié
// écrit, et lu avec les bornes de ecran.json : un appairage survit aux redémarrages.
//
// Format : par appareil, une ligne « EMPREINTE_IDENTIFIANT EMPREINTE_PREUVE » (64
// caractères hexadécimaux chacune), la plus ancienne d'abord. Une ligne d'une autre
// forme est ignorée (comptée dans ignorees()).
//
// Toutes les fonctions sont sûres entre fils.
#ifndef TAVEXO_ECRAN_APPAIRAGE_APPAREILS_H
#define TAVEXO_ECRAN_APPAIRAGE_APPAREILS_H

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commun/erreur.h"

namespace tavexo {

// L'empreinte SHA-256 de `texte`, en hexadécimal minuscule (64 caractères).
std::string empreinteHex(std::string_view texte);

// Le fichier des appareils : à côté de ecran.json (`home`/Library/Application
// Support/tavexo/ecran-appareils).
std::string cheminAppareils(std::string_view home);

class Appareils {
 public:
  // Au-delà, l'appareil appairé depuis le plus longtemps est oublié.
  static constexpr std::size_t kAppareilsMax = 64;

  // Lit le fichier `chemin`. Absent : aucun appareil, sans erreur (il sera créé, avec
  // son dossier, au premier appairage). Droits ouverts au groupe ou aux autres, autre
  // chose qu'un fichier ordinaire, plus de 1 Mio : l'erreur le dit en nommant le
  // fichier, comme pour ecran.json.
  static Resultat<std::unique_ptr<Appareils>> ouvrir(std::string chemin);

  struct Appareil {
    std::string identifiant;  // le cookie
    std::string preuve;       // ce que la page joint à ses demandes
  };
  // Un appareil neuf (deux secrets de 256 bits, base 32), dont les empreintes sont
  // écrites dans le fichier avant d'être rendues : un appareil à qui on les a remis est
  // reconnu même après un redémarrage. L'erreur : écriture impossible (rien n'est
  // alors retenu).
  Resultat<Appareil> ajouter();

  // Vrai quand `identifiant` est celui d'un appareil appairé.
  bool reconnu(std::string_view identifiant) const;
  // Vrai quand `identifiant` est celui d'un appareil appairé et `preuve` la sienne.
  bool prouve(std::string_view identifiant, std::string_view preuve) const;

  // Oublie tous les appareils, dans le fichier d'abord ; chacun devra s'appairer de
  // nouveau.
  Erreur oublier();

  std::size_t nombre() const;
  std::size_t ignorees() const;

 private:
  explicit Appareils(std::string chemin) : chemin_(std::move(chemin)) {}
  struct Empreintes {
    std::string identifiant, preuve;
  };
  // Écrit `liste` dans le fichier (fichier temporaire privé, fsync, renommage).
  Erreur ecrire(const std::vector<Empreintes>& liste) const;
  const Empreintes* trouver(std::string_view identifiant) const;  // sous mu_

  const std::string chemin_;
  mutable std::mutex mu_;  // garde empreintes_ et ignorees_, et l'écriture du fichier
  std::vector<Empreintes> empreintes_;  // la plus ancienne d'abord
  std::size_t ignorees_ = 0;
};

// Vide le fichier `chemin` sans passer par un écran en marche (`tavexo-ecran appairer
// --oublier` quand aucun écran ne tourne). Un fichier absent est déjà vide.
Erreur oublierAppareils(const std::string& chemin);

}  // namespace tavexo

#endif
