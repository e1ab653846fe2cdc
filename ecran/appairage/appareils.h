// Les appareils appairés : chaque tablette qui a échangé un code d'appairage reçoit un
// identifiant (public : il part en clair dans chaque demande) et une clé de 256 bits,
// qui ne repasse jamais sur le réseau : la page signe avec elle chaque appui et chaque
// ouverture du flux (HMAC-SHA-256, voir ecran/page/signature.h). Qui capte le trafic
// du Wi-Fi voit l'identifiant et des signatures à usage unique, rien qui signe une
// autre demande.
//
// La clé est gardée telle quelle, puisqu'il faut la connaître pour vérifier une
// signature, dans un fichier 0600 à côté de ecran.json, réécrit d'un seul renommage
// et lu avec les bornes de ecran.json : un appairage survit aux redémarrages. Format,
// une ligne par appareil : « a1 IDENTIFIANT CLÉ APPAIRÉ UTILISÉ NOM » (32 et 64
// caractères hexadécimaux, deux instants en secondes depuis 1970, le nom jusqu'à la fin
// de la ligne). Une ligne d'une autre forme (celles des versions d'avant, qui ne
// gardaient que des empreintes) est ignorée, comptée dans ignorees().
//
// Le fichier et la mémoire ne se contredisent jamais : chaque changement est écrit
// avant d'être fait en mémoire, et un écran en marche tient un verrou partagé sur
// « ecran-appareils.verrou », qu'un oubli sans écran (oublierAppareils) doit prendre
// seul : il ne vide jamais le fichier sous un écran qui garde sa liste.
//
// Toutes les fonctions sont sûres entre fils.
#ifndef TAVEXO_ECRAN_APPAIRAGE_APPAREILS_H
#define TAVEXO_ECRAN_APPAIRAGE_APPAREILS_H

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commun/erreur.h"
#include "commun/mutex.h"
#include "systeme/processus.h"

namespace tavexo {

// L'empreinte SHA-256 de `texte`, en hexadécimal minuscule (64 caractères).
std::string empreinteHex(std::string_view texte);

// Le fichier des appareils : à côté de ecran.json (`home`/Library/Application
// Support/tavexo/ecran-appareils).
std::string cheminAppareils(std::string_view home);

// L'erreur distinguée d'un oubli refusé parce qu'un écran en marche tient la liste.
const Erreur& ErrEcranEnMarche();

class Appareils {
 public:
  // Au-delà, l'appareil resté le plus longtemps sans servir est oublié (et le journal
  // le dit : voir ajouter).
  static constexpr std::size_t kAppareilsMax = 64;
  // Le dernier usage n'est récrit au fichier que s'il a avancé d'au moins ce temps :
  // un appui ne coûte pas une écriture, et l'ordre des moins servis reste juste à
  // l'heure près.
  static constexpr std::int64_t kUsageEcritApres = 3600;

  using Cle = std::array<unsigned char, 32>;

  // Lit le fichier `chemin`. Absent : aucun appareil, sans erreur (il sera créé, avec
  // son dossier, au premier appairage). Droits ouverts au groupe ou aux autres, autre
  // chose qu'un fichier ordinaire, plus de 1 Mio : l'erreur le dit en nommant le
  // fichier, comme pour ecran.json. `verrouPartage` : l'écran en marche le tient tant
  // que l'objet vit (voir l'en-tête) ; sans lui, l'objet sert à un oubli hors écran.
  static Resultat<std::unique_ptr<Appareils>> ouvrir(std::string chemin,
                                                     bool verrouPartage = true);

  struct Appareil {
    std::string identifiant;  // 32 caractères hexadécimaux
    Cle cle{};
    std::string nom;  // tel que la liste le montre (unique)
  };
  struct Fiche {
    std::string identifiant;
    std::string nom;          // unique dans la liste
    std::int64_t appaire = 0;  // secondes depuis 1970
    std::int64_t utilise = 0;
  };

  // Un appareil neuf, nommé d'après `nom` (« iPad · Safari » ; « 2 », « 3 »… ajouté
  // pour rester unique), écrit au fichier avant d'être rendu. Liste pleine : le moins
  // servi cède sa place et `oublie` reçoit sa fiche. L'erreur : écriture impossible
  // (rien n'est alors retenu).
  Resultat<Appareil> ajouter(std::string_view nom, std::int64_t maintenant,
                             std::optional<Fiche>* oublie = nullptr);

  // La clé de l'appareil `identifiant`, s'il est appairé.
  std::optional<Cle> cle(std::string_view identifiant) const;

  // Note que `identifiant` vient de servir (signature vérifiée) ; écrit au fichier
  // selon kUsageEcritApres. Un échec d'écriture est rendu (le journal le dit) ; la
  // mémoire garde alors l'ancien instant, comme le fichier.
  Erreur utiliser(std::string_view identifiant, std::int64_t maintenant);

  // Oublie tous les appareils, dans le fichier d'abord. Rend le nombre oublié.
  Resultat<std::size_t> oublier();
  // Oublie l'appareil que `designation` désigne : son nom, ou sa date d'appairage telle
  // que liste() l'écrit (« 2027-01-03 15:20 », ou le jour seul), sans égard à la
  // casse. Aucun ou plusieurs : l'erreur le dit (et nomme les candidats), rien n'est
  // oublié. Rend la fiche oubliée.
  Resultat<Fiche> oublierUn(std::string_view designation);

  std::vector<Fiche> liste() const;
  std::size_t nombre() const;
  std::size_t ignorees() const;
  // Augmente à chaque oubli : qui garde des flux ouverts au nom d'appareils sait
  // ainsi quand revérifier qu'ils le sont toujours.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

 private:
  struct Entree {
    std::string identifiant;
    Cle cle{};
    std::int64_t appaire = 0, utilise = 0, utiliseEcrit = 0;
    std::string nom;
  };
  explicit Appareils(std::string chemin) : chemin_(std::move(chemin)) {}
  Erreur ecrire(const std::vector<Entree>& liste) const REQUIRES(mu_);
  const Entree* trouver(std::string_view identifiant) const REQUIRES(mu_);

  const std::string chemin_;
  Descripteur verrou_;  // le verrou partagé de l'écran en marche, s'il est pris
  mutable Mutex mu_;    // garde entrees_, ignorees_ et l'écriture du fichier
  std::vector<Entree> entrees_ GUARDED_BY(mu_);  // dans l'ordre d'appairage
  std::size_t ignorees_ GUARDED_BY(mu_) = 0;
  std::atomic<std::uint64_t> generation_{0};
};

// La date d'un instant telle que la liste l'écrit, à l'heure locale : « 2027-01-03 15:20 ».
std::string texteDate(std::int64_t secondes);

// Le nom d'un appareil d'après son User-Agent : « iPad · Safari », « Android · Chrome »…
// ; « tablette » quand rien n'est reconnu.
std::string nomDAppareil(std::string_view userAgent);

// Sans écran en marche (`tavexo-ecran appairer --oublier` quand le canal local ne
// répond pas) : oublie au fichier `chemin` tous les appareils (`designation` vide) ou
// celui qu'elle désigne. Refusé, ErrEcranEnMarche enveloppée, quand un écran tient la
// liste : il la récrirait. Rend le nombre oublié.
Resultat<std::size_t> oublierAppareils(const std::string& chemin, std::string_view designation);

}  // namespace tavexo

#endif
