// Le protocole entre l'agent et l'écran : un objet JSON par ligne, sur une connexion TCP.
//
// Ce module est le seul endroit où le format du fil est défini : les enregistrements,
// l'écriture d'un message en une ligne, la lecture d'une ligne en message, et les règles
// qu'une liste de touches et un nom de machine doivent passer. Il ne garde aucun état
// modifiable : tout ce qui est partagé est constant, et toutes les fonctions peuvent
// être appelées depuis n'importe quel fil (un Lecteur, lui, n'a qu'un fil à la fois).
#ifndef TAVEXO_PROTOCOLE_PROTOCOLE_H
#define TAVEXO_PROTOCOLE_PROTOCOLE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commun/erreur.h"

namespace tavexo {

constexpr std::int64_t Version = 1;
constexpr std::size_t LigneMax = 6291456;  // octets d'une ligne reçue, fin de ligne comprise
constexpr std::size_t TouchesMax = 60;
constexpr std::size_t LibelleMax = 40;    // caractères
constexpr std::size_t EmojiMax = 16;      // octets
constexpr std::size_t IconeMax = 65536;   // octets
constexpr std::int64_t DelaiMin = 1;      // secondes
constexpr std::int64_t DelaiMax = 3600;   // secondes

// Octets d'une image PNG, partagés sans copie entre la table d'icônes de l'agent et
// les listes de touches construites à partir d'elle. nullptr et une chaîne vide
// signifient tous deux « pas de PNG » sur le fil.
using Png = std::shared_ptr<const std::string>;

struct Icone {
  std::string Emoji;
  Png PNG;

  std::size_t taillePNG() const { return PNG ? PNG->size() : 0; }
};

struct Touche {
  std::string ID;
  std::string Libelle;
  std::string Genre;  // "application" ou "commande"
  tavexo::Icone Icone;
  std::int64_t Delai = 0;  // secondes ; 0 pour une touche d'application
  bool Confirmer = false;
};

// Les champs portent les noms du fil ; les types se nomment donc avec tavexo:: dans
// les enregistrements où un champ a le nom d'un type.
struct Issue {
  std::string Issue;  // "fait" ou "echoue"
  std::string Detail;
  std::int64_t Age = 0;  // secondes
};

// Le seul enregistrement du fil ; chaque type de message en remplit une partie.
// Les champs facultatifs (Ouverte, EnCours, Dernier, Actif) distinguent absent de faux.
struct Message {
  std::string Type;
  std::int64_t Protocole = 0;
  std::string Machine;
  std::string Jeton;
  // Tirée au hasard par chaque processus d'agent, dans « bonjour » : l'écran reconnaît
  // ainsi le même agent qui revient (il remplace sa connexion) d'un autre agent sous le
  // même nom de machine (il le refuse). Un écran qui ne la connaît pas l'ignore.
  std::string Instance;
  std::string Raison;
  std::vector<tavexo::Touche> Touches;
  std::string Erreur;
  std::string ID;
  std::optional<bool> Ouverte;
  std::optional<bool> EnCours;
  std::optional<tavexo::Issue> Dernier;
  // Ce que la sonde de la touche a dit à son dernier passage, dans « etat » : la
  // première ligne de sa sortie (vide : rien à montrer) et allumée ou éteinte (absent :
  // on ne sait pas). Un écran qui ne les connaît pas les ignore.
  std::string Valeur;
  std::optional<bool> Actif;
  std::uint64_t Numero = 0;
  std::string Touche;
  std::string Issue;
  std::string Detail;
};

// Vrai quand `b` a au moins 8 octets et commence par la signature PNG.
bool EstPNG(std::string_view b);
inline bool EstPNG(const Png& b) { return b && EstPNG(std::string_view(*b)); }

// --- Écriture ---------------------------------------------------------------------

// Là où une ligne est écrite. Une implémentation reçoit une ligne entière par appel.
class Puits {
 public:
  virtual ~Puits() = default;
  // Écrit tous les octets de `ligne`, ou rend l'erreur du flux.
  virtual Erreur ecrire(std::string_view ligne) = 0;
};

// La ligne (fin de ligne comprise) qui représente `m` sur le fil : JSON compact, champs
// dans l'ordre de l'enregistrement, champs vides omis.
std::string EncoderLigne(const Message& m);

// Écrit `m` sur `w` en une seule écriture ; rend l'erreur du flux telle quelle.
Erreur Ecrire(Puits& w, const Message& m);

// --- Lecture ----------------------------------------------------------------------

// Le flux d'octets d'où viennent les lignes.
class Source {
 public:
  virtual ~Source() = default;
  // Lit au plus `n` octets dans `tampon`. Rend le nombre d'octets lus (au moins 1), 0 à
  // la fin du flux, ou une erreur (délai dépassé, connexion fermée).
  virtual Resultat<std::size_t> lire(char* tampon, std::size_t n) = 0;
};

// L'erreur rendue à la fin du flux ; comparer avec `est`.
const Erreur& ErrFinDeFlux();
// L'erreur rendue pour une ligne trop longue : « ligne de plus de 6291456 octets ».
const Erreur& ErrLigneTropLongue();
// Enveloppée dans l'erreur de toute ligne qui n'est pas un message (« message
// illisible : … ») : la lecture peut continuer à la ligne suivante.
const Erreur& ErrMessageIllisible();
// Enveloppée dans l'erreur d'une ligne qui commence par « HTTP/ » : le pair parle HTTP.
// Enveloppe elle-même ErrMessageIllisible.
const Erreur& ErrReponseHTTP();

// Le lecteur d'un flux entrant. Son tampon commence à 64 Kio et double quand une
// ligne l'exige, jusqu'à LigneMax. Un seul fil à la fois. Ne possède pas la source.
class Lecteur {
 public:
  // Lit la ligne suivante et la décode. En cas d'échec, le message est vide :
  // « message illisible : … » pour une ligne qui n'est pas un message (on peut lire la
  // suivante), ErrLigneTropLongue, ErrFinDeFlux, ou l'erreur de la source telle quelle
  // (ces trois dernières sont définitives).
  Resultat<Message> Lire();

  // Décode une ligne seule (sans sa fin de ligne) ; sert aussi aux tests et au fuzzing.
  // L'erreur est la même que celle de Lire : « message illisible : … ».
  static Resultat<Message> decoder(std::string_view ligne);

  // Taille actuelle du tampon, en octets (jamais plus de LigneMax).
  std::size_t capaciteTampon() const { return tampon_.size(); }

 private:
  friend Lecteur NouveauLecteur(Source& r);
  explicit Lecteur(Source& r);
  // Rend la ligne suivante (vue valable jusqu'au prochain appel) ou une erreur.
  Resultat<std::string_view> ligneSuivante();

  Source* r_;
  std::vector<char> tampon_;
  std::size_t debut_ = 0;  // début des octets non consommés
  std::size_t fin_ = 0;    // fin des octets lus
  std::size_t vu_ = 0;     // octets de la ligne en cours déjà parcourus sans trouver \n
  Erreur finale_;          // erreur définitive, rendue à chaque appel suivant
  bool finAtteinte_ = false;
};

Lecteur NouveauLecteur(Source& r);

// --- Règles -----------------------------------------------------------------------

Erreur VerifierNom(std::string_view nom);
Erreur VerifierTouches(const std::vector<Touche>& touches);
Erreur verifierTouche(const Touche& t);

}  // namespace tavexo

#endif
