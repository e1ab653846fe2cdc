#include "systeme/verrou.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace tavexo {

namespace {

bool memeFichier(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Le fichier est à nous seuls : on peut le vider et y écrire sans rien détruire.
bool aNous(const struct stat& etat) {
  return S_ISREG(etat.st_mode) && etat.st_nlink == 1 && etat.st_uid == ::geteuid();
}

// Un essai de prise.
struct Essai {
  Descripteur fd;         // verrouillé quand erreur est vide
  bool ecrire = false;    // le fichier est à nous : le pid peut y être écrit
  bool remplace = false;  // le fichier a changé entre l'ouverture et la prise
  Erreur erreur;
};

// Ouvre `chemin`, le verrouille, et vérifie qu'il est toujours à sa place.
Essai essayer(const std::string& chemin) {
  const std::string nom = "verrou « " + chemin + " »";
  Essai r;
  Descripteur& fd = r.fd;
  // O_NONBLOCK : un tube nommé posé là ne retient pas l'ouverture.
  fd = Descripteur(
      ::open(chemin.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  const int erreurEcriture = fd ? 0 : errno;
  struct stat etat {};
  if (fd && (::fstat(fd.fd(), &etat) != 0 || !aNous(etat))) fd.fermer();
  r.ecrire = static_cast<bool>(fd);
  if (!fd) {
    // Autre chose qu'un fichier à nous : le verrouiller tel quel, en lecture, sans y
    // écrire. flock ne demande pas l'écriture, et un dossier se verrouille aussi.
    fd = Descripteur(::open(chemin.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd) {
      const int e = errno;
      // Le refus de l'ouverture en écriture dit mieux ce qui se passe qu'un ENOENT sur
      // un lien qui ne mène nulle part.
      r.erreur =
          Erreur::depuisErrno(e == ENOENT && erreurEcriture != 0 ? erreurEcriture : e, nom);
      return r;
    }
    if (::fstat(fd.fd(), &etat) != 0) {
      r.erreur = Erreur::depuisErrno(errno, nom);
      return r;
    }
    if (!S_ISREG(etat.st_mode) && !S_ISDIR(etat.st_mode)) {
      r.erreur = Erreur(nom + " : ni un fichier ordinaire ni un dossier");
      return r;
    }
  }
  int rc;
  do {
    rc = ::flock(fd.fd(), LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    if (errno != EWOULDBLOCK) {
      r.erreur = Erreur::depuisErrno(errno, nom);
      return r;
    }
    // Le détenteur a écrit son numéro en prenant le verrou ; s'il ne l'a pas encore
    // fait, ou si le fichier n'est pas de ceux où il l'écrit, on le tait plutôt que
    // d'en inventer un.
    long pid = 0;
    if (r.ecrire) {
      char tampon[32] = {};
      const ssize_t n = ::pread(fd.fd(), tampon, sizeof tampon - 1, 0);
      pid = n > 0 ? std::strtol(tampon, nullptr, 10) : 0;
    }
    const std::string qui =
        pid > 0 ? "tenu par le processus " + std::to_string(pid) : "tenu par un autre processus";
    r.erreur = Erreur::envelopper(qui, ErrVerrouPris());
    return r;
  }
  // Le fichier a pu être effacé ou remplacé entre l'ouverture et flock (un agent qui
  // s'arrêtait, un nettoyeur) : ce verrou-là ne protégerait plus rien.
  struct stat place {};
  r.remplace = ::stat(chemin.c_str(), &place) != 0 || !memeFichier(place, etat);
  return r;
}

}  // namespace

const Erreur& ErrVerrouPris() {
  static const Erreur e("verrou déjà tenu");
  return e;
}

Resultat<Verrou> Verrou::prendre(const std::string& chemin) {
  // Un remplacement à chaque essai ne tient qu'à un autre programme qui s'acharne : trois
  // essais, puis l'erreur.
  for (int essai = 0; essai < 3; ++essai) {
    Essai e = essayer(chemin);
    if (e.erreur) return {{}, e.erreur};
    if (e.remplace) continue;
    if (e.ecrire) {
      const std::string pid = std::to_string(::getpid()) + "\n";
      if (::ftruncate(e.fd.fd(), 0) == 0) {
        [[maybe_unused]] const ssize_t n = ::pwrite(e.fd.fd(), pid.data(), pid.size(), 0);
      }
    }
    return {Verrou(std::move(e.fd), chemin, e.ecrire), {}};
  }
  return {{}, Erreur("verrou « " + chemin + " » : remplacé à chaque prise")};
}

bool Verrou::enPlace() const {
  if (!fd_) return false;
  struct stat tenu, place;
  return ::fstat(fd_.fd(), &tenu) == 0 && ::stat(chemin_.c_str(), &place) == 0 &&
         memeFichier(tenu, place);
}

}  // namespace tavexo
