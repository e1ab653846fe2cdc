// Le journal du programme : une ligne par événement, sur la sortie d'erreur.
//
// Chaque ligne commence par la date et l'heure locales, « 2026/12/16 09:05:03 », puis
// une espace et le message ; pas d'autre préfixe, pas de niveau. Chaque ligne part en
// une seule écriture, sous un verrou, si bien que les lignes de fils différents ne se
// mêlent jamais. Disque plein, une ligne peut n'être écrite qu'en partie : elle finit
// alors par une fin de ligne, tout de suite ou au début de la ligne suivante, et aucune
// ligne ne se colle à une autre. Toutes les méthodes peuvent être appelées depuis n'importe quel fil.
//
// Sous launchd, la sortie d'erreur est un fichier que rien d'autre ne vide : `borner`
// le fait tourner pour que l'agent, qui tourne des mois, ne remplisse pas le disque.
#ifndef TAVEXO_COMMUN_JOURNAL_H
#define TAVEXO_COMMUN_JOURNAL_H

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "commun/erreur.h"
#include "commun/mutex.h"

namespace tavexo {

// La taille au-delà de laquelle le fichier du journal tourne : 4 Mio, soit des semaines
// de tentatives de reconnexion à un écran éteint. Le journal et sa copie précédente
// tiennent ensemble en 8 Mio.
inline constexpr std::uint64_t tailleJournalMax = std::uint64_t{4} << 20;

// tailleJournalMax, ou la valeur en octets de la variable d'environnement
// TAVEXO_JOURNAL_MAX quand elle est un entier positif. Cette variable ne sert qu'aux
// tests, qui doivent voir tourner le journal du vrai binaire sans écrire des Mio : le
// programme n'a ni option ni réglage par lesquels la passer autrement.
std::uint64_t limiteJournal();

class Journal {
 public:
  // Écrit sur `fd`, que le journal ne possède pas (2 : la sortie d'erreur).
  explicit Journal(int fd = 2) : fd_(fd) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Écrit une ligne.
  void ecrire(std::string_view message) EXCLUDES(mu_);
  // Sans date (faux), les lignes s'écrivent telles quelles : la sortie d'un programme lue
  // ligne à ligne par un autre (l'écran lancé d'un terminal ou par ses essais). Datées
  // par défaut. À régler avant que d'autres fils n'écrivent.
  void dater(bool oui) { date_ = oui; }
  // Écrit une ligne puis termine le processus avec le statut 1.
  [[noreturn]] void fatal(std::string_view message) EXCLUDES(mu_);

  // Borne la taille du fichier du journal quand `fd` est le fichier `chemin` lui-même
  // (même appareil, même inode), et rend vrai ; sinon (un terminal, un tube, un autre
  // fichier) ne change rien et rend faux. Quand `chemin` mène au fichier ouvert sans
  // le nommer comme un fichier ordinaire à un seul lien (un lien symbolique, un second
  // nom d'un fichier de l'utilisateur), rien ne tourne non plus, jamais : ce fichier
  // n'est ni vidé ni renommé, les lignes s'y ajoutent, et une ligne le dit. Dès lors, avant une ligne qui ferait passer
  // le fichier au-delà de `limite` octets, `chemin` est renommé en `chemin`.1 (qui
  // remplace le précédent), puis rouvert en ajout, avec les droits de l'ancien fichier,
  // sur `fd` et sur ceux des descripteurs 1 et 2 qui désignaient le même fichier, et la
  // ligne y est écrite entière. Avant chaque ligne aussi, un `chemin` qui ne désigne plus
  // le fichier ouvert (effacé, remplacé) est rouvert, sans renommage. La réouverture ne
  // suit jamais un lien et n'accepte qu'un fichier ordinaire. Le fichier neuf est ouvert
  // avant tout renommage : quand il ne peut l'être (plus de descripteur, plus de place),
  // rien ne bouge, les lignes continuent dans `chemin` au-delà de la limite, et c'est dit
  // une fois ; chaque ligne retente, et seul un échec qui dure jusqu'au double de la
  // limite vide `chemin`. Quand le renommage est impossible (un dossier à `chemin`.1),
  // `chemin` est vidé aussitôt. Un vidage est dit en première ligne, et ne touche jamais
  // `chemin`.1. Un fichier qui gagne un second nom en route ne tourne plus. Une
  // réouverture ratée sans que le fichier soit plein est dite une fois, les lignes
  // continuant dans le fichier ouvert ; un fichier ouvert qui porte encore un nom n'est
  // vidé que sous `chemin`. Le tout se fait sous le verrou des lignes : l'ordre des
  // lignes est gardé. À appeler avant que d'autres fils n'écrivent.
  bool borner(std::string chemin, std::uint64_t limite) EXCLUDES(mu_);

  // Observateur appelé avec le message (sans date) après chaque ligne écrite, sous le
  // verrou du journal ; il ne doit pas écrire dans le journal. Sert aux tests qui
  // attendent une ligne. À poser avant que d'autres fils n'écrivent.
  void observer(std::function<void(std::string_view)> observateur) EXCLUDES(mu_) {
    Garde garde(mu_);
    observateur_ = std::move(observateur);
  }

  // La ligne complète telle qu'elle est écrite pour `message` au moment présent.
  static std::string ligne(std::string_view message);

 private:
  // Écrit `texte`, la ligne faite de `message`, puis prévient l'observateur.
  void ecrireTexte(const std::string& texte, std::string_view message) REQUIRES(mu_);
  // Fait tourner le fichier si `taille` octets de plus le feraient passer
  // au-delà de limite_, ou le rouvre si chemin_ ne le désigne plus.
  void tournerAuBesoin(std::size_t taille) REQUIRES(mu_);
  // Ouvre chemin_ (créé avec les droits de `actuel`, le fichier ouvert) et
  // le met à la place de fd_ et des flux standard qui désignaient `actuel`.
  Erreur rouvrir(const struct stat& actuel) REQUIRES(mu_);
  // Renomme chemin_ en chemin_.1 et met un fichier neuf à sa place, ouvert
  // avant tout renommage ; en cas d'échec rien n'a bougé, et `ouvertureRatee` dit si
  // c'est l'ouverture qui a échoué (plus de descripteur, plus de place).
  Erreur tourner(const struct stat& actuel, bool& ouvertureRatee) REQUIRES(mu_);
  // Vérifie que `nouveau` (possédé, toujours fermé) est un fichier ordinaire
  // et le copie sur fd_ et sur les flux standard qui désignaient `actuel`.
  Erreur installer(int nouveau, const struct stat& actuel) REQUIRES(mu_);
  // Écrit la ligne `dit`, sans rotation.
  void dire(const std::string& dit) REQUIRES(mu_);
  // Vide le fichier ouvert.
  void vider() REQUIRES(mu_);

  // Le verrou des lignes : une feuille, jamais tenu pendant qu'on en prend un autre (les
  // verrous de ceux qui écrivent ici se prennent avant lui).
  Mutex mu_;
  // Les écritures sur fd_, la rotation et l'appel de observateur_ se font sous mu_.
  int fd_ GUARDED_BY(mu_);
  bool date_ = true;  // réglé avant tout autre fil, lu ensuite seulement
  std::function<void(std::string_view)> observateur_ GUARDED_BY(mu_);
  std::string chemin_ GUARDED_BY(mu_);  // le fichier qui tourne ; vide : pas de rotation
  std::uint64_t limite_ GUARDED_BY(mu_) = 0;
  bool echecDit_ GUARDED_BY(mu_) = false;  // l'échec de réouverture en cours est déjà écrit
  bool ligneOuverte_ GUARDED_BY(mu_) = false;  // la dernière ligne écrite sur fd_ n'a pas sa fin
};

}  // namespace tavexo

#endif
