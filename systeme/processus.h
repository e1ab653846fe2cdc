// Lancer un programme sans shell, et attendre sa fin.
//
// Contrat commun à tous les lancements de l'agent (commandes des touches, outils de
// macOS, shell de connexion) :
// - le programme est lancé par posix_spawn, sans shell ; un nom sans « / » est cherché
//   dans le PATH de l'agent ;
// - il n'hérite d'aucun descripteur de l'agent hormis ses trois flux standard ;
// - les dispositions de signaux et le masque sont remis à zéro chez l'enfant ;
// - tout enfant est attendu (jamais de zombie), même quand son Enfant est détruit.
#ifndef TAVEXO_SYSTEME_PROCESSUS_H
#define TAVEXO_SYSTEME_PROCESSUS_H

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "commun/erreur.h"

namespace tavexo {

// Un descripteur de fichier possédé, fermé à la destruction. Déplaçable, non copiable.
// Utilisable d'un seul fil à la fois.
class Descripteur {
 public:
  Descripteur() = default;
  explicit Descripteur(int fd) : fd_(fd) {}
  Descripteur(Descripteur&& autre) noexcept : fd_(autre.fd_) { autre.fd_ = -1; }
  Descripteur& operator=(Descripteur&& autre) noexcept {
    if (this != &autre) {
      fermer();
      fd_ = autre.fd_;
      autre.fd_ = -1;
    }
    return *this;
  }
  Descripteur(const Descripteur&) = delete;
  Descripteur& operator=(const Descripteur&) = delete;
  ~Descripteur() { fermer(); }

  // -1 quand il n'y a pas de descripteur.
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void fermer() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Rend le descripteur sans le fermer ; l'appelant en devient propriétaire.
  int relacher() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Comment un enfant a fini.
struct Fin {
  bool parSignal = false;
  int code = 0;    // statut de sortie (0 à 255) quand !parSignal
  int signal = 0;  // numéro du signal quand parSignal

  bool reussie() const { return !parSignal && code == 0; }
  // « exit status N » ou « signal: N » : le texte d'une exécution ratée.
  std::string texte() const;
};

struct Lancement {
  std::string programme;               // chemin, ou nom cherché dans le PATH
  std::vector<std::string> arguments;  // après le nom du programme
  std::string dossier;                 // dossier de travail ; vide : celui de l'agent
  int sortie = -1;                     // reçoit la sortie standard ; -1 : /dev/null
  int erreurs = -1;                    // reçoit la sortie d'erreur ; -1 : /dev/null
  bool nouveauGroupe = false;          // l'enfant ouvre son propre groupe de processus
  // Avec nouveauGroupe : quand l'enfant a fini, tout son groupe est tué avant qu'il soit
  // récolté. Pour les outils de l'agent, dont rien ne doit survivre ; jamais pour la
  // commande d'une touche, qui peut lancer exprès un programme en arrière-plan.
  bool groupeJetable = false;
};

// Un processus enfant lancé. Déplaçable, non copiable. Le destructeur d'un enfant
// qui n'a pas été attendu le tue (SIGKILL) puis l'attend.
class Enfant {
 public:
  // Lance le programme. L'erreur est un texte français qui nomme le programme.
  static Resultat<Enfant> lancer(const Lancement& l);

  Enfant() = default;
  Enfant(Enfant&& autre) noexcept;
  Enfant& operator=(Enfant&& autre) noexcept;
  Enfant(const Enfant&) = delete;
  Enfant& operator=(const Enfant&) = delete;
  ~Enfant();

  pid_t pid() const { return pid_; }
  // Le nom de base du programme lancé, pour les messages.
  const std::string& programme() const { return programme_; }
  // Attend la fin, sans limite. Après la première fin récoltée, rend la même Fin.
  Fin attendre();
  // Attend la fin jusqu'à `limite` (horloge monotone : un changement de l'heure ne la
  // déplace pas) ; rend vrai et remplit `fin` si l'enfant a fini, faux sinon, sans le
  // toucher. L'attente dort jusqu'à la mort de l'enfant ou la limite, par tranches d'au
  // plus kTrancheGuet, avec entre deux tranches un coup d'œil au noyau (waitpid sans
  // attente) : un guet qui manquerait la fin ne retient pas l'attente jusqu'à la limite.
  // Une limite déjà passée laisse encore voir une fin déjà venue.
  bool attendreJusqua(std::chrono::steady_clock::time_point limite, Fin& fin);

  // Ce qui a mis fin à une attente de attendreFinOuLecture.
  enum class Evenement {
    Fin,      // l'enfant a fini et il est récolté : `fin` est remplie
    Lisible,  // `fd` a de quoi lire (données, fin de fichier ou erreur)
    Limite,   // la limite est passée, l'enfant vit encore
  };
  // Comme attendreJusqua, mais rend aussi la main dès que `fd` (un tube, par exemple)
  // a de quoi lire ; sert à lire la sortie d'un enfant jusqu'à sa fin, et non jusqu'à
  // la fin de fichier, qu'un petit-enfant qui garde le tube peut retenir sans fin. Quand
  // les deux arrivent ensemble, la fin l'emporte. `fd` doit rester ouvert pendant
  // l'appel.
  Evenement attendreFinOuLecture(std::chrono::steady_clock::time_point limite, int fd, Fin& fin);

  // Ce qu'un guet de la fin de l'enfant a vu dans le temps qu'on lui a donné.
  enum class Guet {
    Fin,         // la fin est signalée : l'enfant est mort ou achève de mourir
    Rien,        // rien dans ce temps (ou une interruption) : l'enfant vit peut-être
    Impossible,  // le système ne sait pas prévenir : il faut regarder soi-même
    Lisible,     // le descripteur guetté avec la fin a de quoi lire
  };
  // Guette la fin au plus `duree` (0 : un coup d'œil sans attendre).
  using Guetteur = std::function<Guet(std::chrono::milliseconds duree)>;
  // La plus longue tranche demandée à un guetteur.
  static constexpr std::chrono::milliseconds kTrancheGuet{1000};
  // La même attente, la fin vue par `guetteur` au lieu du noyau. Pour les essais : un
  // guetteur peut signaler la fin avant que l'enfant soit récoltable, comme le fait
  // kqueue sous macOS.
  bool attendreJusqua(std::chrono::steady_clock::time_point limite, Fin& fin,
                      const Guetteur& guetteur);
  // SIGKILL à tout le groupe de l'enfant (ce qu'il a lancé et qui y est resté) et à
  // l'enfant lui-même, au cas où il aurait quitté son groupe (setsid, setpgid). Ce qui a
  // quitté le groupe sans être l'enfant reste hors d'atteinte. Sans effet une fois
  // l'enfant récolté.
  void tuer();

 private:
  void liberer();
  // Récolte l'enfant s'il a fini ; avec `bloquant`, attend qu'il ait fini. La récolte
  // passe par le registre des groupes (processus_groupes.h) pour un enfant qui a son
  // groupe, et tue d'abord ce groupe s'il est jetable.
  bool recolter(bool bloquant);
  // Guette la fin, et aussi `fd` quand il est positif.
  Guet guetter(std::chrono::milliseconds duree, int fd);
  // L'attente commune : fin, lecture possible sur `fd` (s'il est positif) ou limite.
  Evenement attendre(std::chrono::steady_clock::time_point limite, int fd, Fin& fin,
                     const Guetteur& guetteur);

  pid_t pid_ = -1;
  std::string programme_;
  bool groupe_ = false;    // chef de son propre groupe, inscrit au registre
  bool jetable_ = false;   // son groupe meurt avec lui (Lancement::groupeJetable)
  bool attendu_ = true;
  Fin fin_;
  Descripteur veille_;  // pidfd (Linux) ou kqueue (macOS), ouvert à la première attente bornée
};

// Ce qui suit SIGKILL. Un enfant tué meurt d'ordinaire en quelques millisecondes ; un
// enfant pris dans une attente que rien n'interrompt (une lecture sur un volume réseau
// mort) ne meurt pas, et rien ne doit l'attendre sans fin.
struct ApresTuer {
  // Le temps laissé à l'enfant tué pour mourir ; passé ce temps, il est confié au fil de
  // récolte (processus_recolteur.h), qui le dit.
  std::chrono::nanoseconds delai = std::chrono::seconds(2);
  // L'attente de sa mort jusqu'à une limite ; vide : Enfant::attendreJusqua. Les essais
  // y mettent une attente qui ne voit jamais venir la fin.
  std::function<bool(Enfant&, std::chrono::steady_clock::time_point, Fin&)> attendre;
};

// Tue l'enfant et son groupe (Enfant::tuer), puis attend sa mort au plus `apres.delai`.
// Passé ce temps, l'enfant est confié au fil de récolte, `enfant` reste vide, et la fin
// rendue est une mort par SIGKILL (celle qui viendra).
Fin tuerEtRecolter(Enfant& enfant, const ApresTuer& apres = {});

// Attend la fin de `enfant` jusqu'à `limite` ; passé la limite, le tue et le récolte
// (tuerEtRecolter). Rend vrai quand il a fini avant la limite. `fin` reçoit la fin de
// l'enfant dans les deux cas.
bool attendreOuTuer(Enfant& enfant, std::chrono::steady_clock::time_point limite, Fin& fin,
                    const ApresTuer& apres = {});

// Ce qu'un outil a droit de prendre : son temps, et ce que l'on garde de sa sortie.
struct Bornes {
  std::chrono::nanoseconds delai;
  std::size_t sortieMax;
};

// Les erreurs distinguées (Erreur::est) d'un outil arrêté par ses bornes.
const Erreur& ErrDelaiOutil();        // « <outil> : délai dépassé (10s) »
const Erreur& ErrSortieTropLongue();  // « <outil> : sortie trop longue (plus de 4 Mio) »
// Vrai quand `e` est l'une ou l'autre : l'outil a été arrêté, il n'a pas échoué de
// lui-même.
bool arreteParSesBornes(const Erreur& e);

// Lance `programme` avec `arguments` dans un groupe de processus à lui (jetable : ce
// que l'outil y laisse en finissant est tué avec le groupe), capture sa
// sortie standard (et sa sortie d'erreur avec elle, mêlées dans l'ordre d'écriture, quand
// `avecErreurs`), attend la fin. L'outil n'a que `bornes.delai` : passé ce temps, il est
// tué (Enfant::tuer) et l'erreur enveloppe ErrDelaiOutil. Sa sortie est lue jusqu'à
// sa fin à lui, pas jusqu'à la fin de fichier : ce qu'il a déjà écrit est lu, puis le
// tube fermé, même si un petit-enfant le garde ouvert. Au-delà de `bornes.sortieMax`
// octets, il est tué et l'erreur enveloppe ErrSortieTropLongue. Les deux messages
// commencent par le nom de base du programme.
// La sortie capturée est rendue même en cas d'échec (jamais plus de sortieMax octets).
// L'erreur : échec du lancement, une borne atteinte, ou Fin::texte() pour une fin qui
// n'est pas une réussite. Bloque au plus `bornes.delai`, plus ApresTuer::delai.
struct Capture {
  std::string sortie;
  Erreur erreur;
};
Capture capturer(const std::string& programme, const std::vector<std::string>& arguments,
                 bool avecErreurs, const Bornes& bornes);

}  // namespace tavexo

#endif
