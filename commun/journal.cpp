#include "commun/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "commun/erreur.h"

namespace tavexo {

namespace {

bool memeFichier(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool designe(int fd, const struct stat& fichier) {
  struct stat etat;
  return ::fstat(fd, &etat) == 0 && memeFichier(etat, fichier);
}

}  // namespace

std::uint64_t limiteJournal() {
  const char* texte = std::getenv("TAVEXO_JOURNAL_MAX");
  if (texte == nullptr || *texte == '\0') return tailleJournalMax;
  // Des chiffres et rien d'autre : strtoull accepterait une espace ou un signe en tête,
  // et « -5 » deviendrait un nombre immense qui éteindrait la rotation.
  std::uint64_t valeur = 0;
  for (const char* c = texte; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return tailleJournalMax;
    const auto chiffre = static_cast<std::uint64_t>(*c - '0');
    if (valeur > (UINT64_MAX - chiffre) / 10) return tailleJournalMax;
    valeur = valeur * 10 + chiffre;
  }
  return valeur == 0 ? tailleJournalMax : valeur;
}

std::string Journal::ligne(std::string_view message) {
  const std::time_t maintenant = std::time(nullptr);
  std::tm local{};
  localtime_r(&maintenant, &local);
  char date[64];
  std::snprintf(date, sizeof date, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string texte(date);
  texte.append(message);
  texte.push_back('\n');
  return texte;
}

bool Journal::borner(std::string chemin, std::uint64_t limite) {
  struct stat sortie, fichier, nom;
  int fd;
  {
    // Le fichier ouvert, lu sous le verrou : la rotation le change.
    Garde garde(mu_);
    fd = fd_;
  }
  if (::fstat(fd, &sortie) != 0 || ::stat(chemin.c_str(), &fichier) != 0 ||
      !memeFichier(sortie, fichier)) {
    return false;
  }
  // Le chemin mène au fichier ouvert, mais par un lien, ou ce fichier a un autre nom
  // ailleurs : c'est peut-être un fichier de l'utilisateur, que la rotation viderait ou
  // renommerait. Les lignes s'y ajoutent, sans plus.
  if (::lstat(chemin.c_str(), &nom) != 0 || !memeFichier(nom, sortie) ||
      !S_ISREG(sortie.st_mode) || sortie.st_nlink != 1) {
    ecrire("journal : " + chemin +
           " n'est pas un fichier ordinaire à un seul lien — pas de rotation, les lignes "
           "continuent dans le fichier ouvert");
    return false;
  }
  Garde garde(mu_);
  chemin_ = std::move(chemin);
  limite_ = limite;
  return true;
}

void Journal::ecrire(std::string_view message) {
  const std::string texte = date_ ? ligne(message) : std::string(message) + "\n";
  Garde garde(mu_);
  if (!chemin_.empty()) tournerAuBesoin(texte.size());
  ecrireTexte(texte, message);
}

void Journal::ecrireTexte(const std::string& texte, std::string_view message) {
  // Une ligne restée coupée reçoit d'abord sa fin : la suivante ne s'y colle jamais.
  const std::string avecFin = ligneOuverte_ ? "\n" + texte : std::string();
  const std::string& tout = ligneOuverte_ ? avecFin : texte;
  std::size_t fait = 0;
  bool relance = false;
  while (fait < tout.size()) {
    const ssize_t n = ::write(fd_, tout.data() + fait, tout.size() - fait);
    if (n > 0) {
      fait += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (!relance) {
      // Disque plein : une place se libère parfois entre deux écritures. Une seule
      // relance ; la ligne ne doit pas retenir tout l'agent.
      relance = true;
    } else {
      break;
    }
  }
  if (fait > 0) ligneOuverte_ = tout[fait - 1] != '\n';
  // Coupée : un seul octet suffit à la finir ; s'il ne passe pas non plus, la ligne
  // suivante commencera par lui.
  if (ligneOuverte_) {
    ssize_t n;
    do {
      n = ::write(fd_, "\n", 1);
    } while (n < 0 && errno == EINTR);
    if (n == 1) ligneOuverte_ = false;
  }
  if (observateur_) observateur_(message);
}

namespace {

// O_NOFOLLOW : un lien posé à la place du journal n'est jamais suivi (il mènerait les
// lignes, que l'écran choisit en partie, dans un fichier de l'utilisateur).
// O_NONBLOCK : un tube nommé sans lecteur ne retient pas l'ouverture. O_CLOEXEC : ce
// descripteur-ci ne sert qu'à être copié, sur fd_ et sur ceux des flux 1 et 2 qui
// désignaient l'ancien fichier, pour que tout ce que le processus y écrit suive.
constexpr int kDrapeaux = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

}  // namespace

Erreur Journal::installer(int nouveau, const struct stat& actuel) {
  // Un second nom (un lien physique posé à la place du journal) ferait écrire les lignes
  // dans un fichier de l'utilisateur.
  struct stat etat;
  if (::fstat(nouveau, &etat) != 0 || !S_ISREG(etat.st_mode) || etat.st_nlink != 1) {
    ::close(nouveau);
    return Erreur("ouverture de " + chemin_ +
                  " : ce n'est pas un fichier ordinaire à un seul lien");
  }
  const int drapeaux = ::fcntl(nouveau, F_GETFL);
  if (drapeaux >= 0) ::fcntl(nouveau, F_SETFL, drapeaux & ~O_NONBLOCK);
  for (int autre : {1, 2}) {
    if (autre != fd_ && designe(autre, actuel)) ::dup2(nouveau, autre);
  }
  Erreur erreur;
  if (::dup2(nouveau, fd_) < 0) {
    erreur = Erreur::depuisErrno(errno, "dup2");
  } else {
    ligneOuverte_ = false;  // un fichier neuf commence en début de ligne
  }
  ::close(nouveau);
  return erreur;
}

Erreur Journal::rouvrir(const struct stat& actuel) {
  int nouveau = ::open(chemin_.c_str(), kDrapeaux | O_CREAT | O_EXCL, 0600);
  const bool cree = nouveau >= 0;
  if (nouveau < 0 && errno == EEXIST) nouveau = ::open(chemin_.c_str(), kDrapeaux);
  if (nouveau < 0) return Erreur::depuisErrno(errno, "ouverture de " + chemin_);
  // Le nouveau fichier prend les droits de l'ancien : un « chmod 600 » de l'utilisateur
  // ne part pas avec la copie .1.
  if (cree) ::fchmod(nouveau, actuel.st_mode & 07777);
  return installer(nouveau, actuel);
}

Erreur Journal::tourner(const struct stat& actuel, bool& ouvertureRatee) {
  // Le fichier neuf est ouvert avant que rien ne bouge : à court de descripteurs ou de
  // place, tavexo.log et tavexo.log.1 restent tels quels, et l'histoire avec eux.
  const std::string neuf = chemin_ + ".nouveau";
  // Un fichier vide laissé là par une rotation interrompue ne bloque pas les suivantes ;
  // tout autre chose à ce nom reste, et la rotation le dit.
  struct stat reste;
  if (::lstat(neuf.c_str(), &reste) == 0 && S_ISREG(reste.st_mode) && reste.st_size == 0) {
    ::unlink(neuf.c_str());
  }
  const int nouveau = ::open(neuf.c_str(), kDrapeaux | O_CREAT | O_EXCL, 0600);
  if (nouveau < 0) {
    ouvertureRatee = true;
    return Erreur::depuisErrno(errno, "ouverture de " + neuf);
  }
  ::fchmod(nouveau, actuel.st_mode & 07777);
  const std::string ancien = chemin_ + ".1";
  Erreur erreur;
  if (::rename(chemin_.c_str(), ancien.c_str()) != 0) {
    erreur = Erreur::depuisErrno(errno, "renommage en " + ancien);
  } else if (::rename(neuf.c_str(), chemin_.c_str()) != 0) {
    erreur = Erreur::depuisErrno(errno, "renommage de " + neuf + " en " + chemin_);
    // Le fichier ouvert reprend son nom ; s'il ne le peut pas, la ligne suivante voit
    // que le chemin ne le désigne plus et rouvre.
    ::rename(ancien.c_str(), chemin_.c_str());
  }
  if (erreur) {
    ::close(nouveau);
    ::unlink(neuf.c_str());
    return erreur;
  }
  return installer(nouveau, actuel);
}

void Journal::dire(const std::string& dit) { ecrireTexte(ligne(dit), dit); }

void Journal::vider() {
  // Revenir au début compte pour un fichier ouvert sans O_APPEND.
  if (::ftruncate(fd_, 0) == 0) {
    ::lseek(fd_, 0, SEEK_SET);
    ligneOuverte_ = false;
  }
}

void Journal::tournerAuBesoin(std::size_t taille) {
  struct stat actuel;
  if (::fstat(fd_, &actuel) != 0) return;
  const auto occupe = static_cast<std::uint64_t>(actuel.st_size);
  // Un fichier vide reçoit sa ligne quelle qu'en soit la longueur : une ligne n'est
  // jamais coupée, et tourner n'y ferait pas de place.
  const bool plein = occupe != 0 && occupe + taille > limite_;
  // Le chemin ne désigne plus le fichier ouvert (un nettoyeur l'a effacé, quelqu'un l'a
  // déplacé ou remplacé) : sans quoi les lignes iraient à un fichier que personne ne
  // voit, on rouvre le chemin, sans rien renommer. Un stat par ligne suffit : les
  // lignes sont peu nombreuses.
  struct stat place;
  const bool enPlace = ::lstat(chemin_.c_str(), &place) == 0 && memeFichier(place, actuel);
  if (enPlace && !plein) return;

  if (!enPlace) {
    const Erreur erreur = rouvrir(actuel);
    if (!erreur) {
      echecDit_ = false;
      return;
    }
    // Effacé, le fichier ouvert n'est plus à personne : le vider garde la borne. Sous un
    // autre nom, il peut être à l'utilisateur, et n'est jamais vidé.
    if (plein && actuel.st_nlink == 0 && S_ISREG(actuel.st_mode)) {
      vider();
      echecDit_ = true;
      dire("journal : réouverture impossible : " + erreur.message() +
           " — le fichier ouvert, effacé, vidé pour rester sous " + std::to_string(limite_) +
           " octets");
      return;
    }
    // Les lignes vont au fichier ouvert, l'échec est dit une fois ; chaque ligne
    // suivante retente la réouverture.
    if (echecDit_) return;
    echecDit_ = true;
    dire("journal : réouverture impossible : " + erreur.message() +
         " — le journal continue dans le fichier ouvert");
    return;
  }

  // Un second nom est apparu depuis borner : tourner laisserait ce nom-là au fichier, et
  // le vider viderait un fichier de l'utilisateur. Plus de rotation, dit une fois.
  if (!S_ISREG(actuel.st_mode) || actuel.st_nlink != 1) {
    dire("journal : " + chemin_ +
         " n'est plus un fichier ordinaire à un seul lien — plus de rotation, les lignes "
         "continuent dans le fichier ouvert");
    chemin_.clear();
    return;
  }

  bool ouvertureRatee = false;
  const Erreur erreur = tourner(actuel, ouvertureRatee);
  if (!erreur) {
    echecDit_ = false;
    return;
  }
  // Plus de descripteur ou de place : un état qui passe. Rien n'a bougé ; les lignes
  // continuent dans tavexo.log, au-delà de la limite, et chaque ligne retente. Seul un
  // échec qui dure jusqu'au double de la limite fait vider le fichier.
  const bool double_ = occupe + taille - limite_ > limite_;
  if (ouvertureRatee && !double_) {
    if (echecDit_) return;
    echecDit_ = true;
    dire("journal : rotation impossible : " + erreur.message() + " — le journal continue dans " +
         chemin_ + " au-delà de " + std::to_string(limite_) + " octets");
    return;
  }
  // Rotation impossible pour de bon (tavexo.log.1 est un dossier, le dossier n'est plus
  // inscriptible) : la borne tient quand même, tavexo.log, toujours sous son nom, est
  // vidé et le dit en première ligne ; tavexo.log.1 n'est pas touché.
  vider();
  echecDit_ = true;
  const std::uint64_t borne = ouvertureRatee ? limite_ + limite_ : limite_;
  dire("journal : rotation impossible : " + erreur.message() + " — " + chemin_ +
       " vidé pour rester sous " + std::to_string(borne) + " octets");
}

void Journal::fatal(std::string_view message) {
  ecrire(message);
  // _Exit et non exit : d'autres fils peuvent tourner, et les destructeurs statiques
  // ne doivent pas s'exécuter sous leurs pieds.
  std::_Exit(1);
}

}  // namespace tavexo
