#include "systeme/fichiers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <vector>

#include "commun/format.h"
#include "systeme/processus.h"

namespace tavexo {

namespace {

// Les neuf droits comme les affiche ls, précédés du tiret du type de fichier : seuls
// les droits comptent ici, le type est toujours écrit « - ».
std::string droits(mode_t mode) {
  static constexpr char kLettres[] = "rwxrwxrwx";
  std::string texte = "-";
  for (int i = 0; i < 9; ++i) {
    texte.push_back((mode & (0400 >> i)) != 0 ? kLettres[i] : '-');
  }
  return texte;
}

// Rien que des fichiers ordinaires : un tube nommé bloquerait la lecture (ou la
// nourrirait sans fin), un périphérique comme /dev/zero ne finit jamais.
Erreur fichierOrdinaire(const struct stat& etat, std::string_view nom) {
  if (S_ISREG(etat.st_mode)) return {};
  const char* genre = "un fichier spécial";
  if (S_ISDIR(etat.st_mode)) genre = "un dossier";
  if (S_ISFIFO(etat.st_mode)) genre = "un tube nommé (FIFO)";
  if (S_ISCHR(etat.st_mode) || S_ISBLK(etat.st_mode)) genre = "un périphérique";
  if (S_ISSOCK(etat.st_mode)) genre = "une socket";
  return Erreur(std::string(nom) + " n'est pas un fichier ordinaire : c'est " + genre);
}

Erreur tropGros(std::string_view nom, const std::string& taille) {
  return Erreur(std::string(nom) + " trop gros : " + taille +
                " octets (limite : " + std::to_string(kFichierPriveMax) + " octets)");
}

// Tout le fichier, kFichierPriveMax octets au plus. L'ouverture ne bloque pas, même si
// un tube a pris la place du fichier depuis son état ; le type est revu sur le
// descripteur, et la lecture s'arrête dès que la limite est dépassée, même si le
// fichier grandit pendant ce temps.
Resultat<std::string> lireTout(const std::string& chemin, std::string_view nom) {
  const int fd = ::open(chemin.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return {{}, Erreur::depuisErrno(errno)};
  Resultat<std::string> r;
  struct stat etat {};
  if (::fstat(fd, &etat) != 0) {
    r.erreur = Erreur::depuisErrno(errno);
  } else if (Erreur e = fichierOrdinaire(etat, nom)) {
    r.erreur = e;
  } else if (etat.st_size > static_cast<off_t>(kFichierPriveMax)) {
    r.erreur = tropGros(nom, std::to_string(etat.st_size));
  } else {
    r.valeur.reserve(static_cast<std::size_t>(etat.st_size));
    char tampon[65536];
    for (;;) {
      const ssize_t n = ::read(fd, tampon, sizeof tampon);
      if (n > 0) {
        if (r.valeur.size() + static_cast<std::size_t>(n) > kFichierPriveMax) {
          r = {{}, tropGros(nom, "plus de " + std::to_string(kFichierPriveMax))};
          break;
        }
        r.valeur.append(tampon, static_cast<std::size_t>(n));
      } else if (n == 0) {
        break;
      } else if (errno != EINTR) {
        r = {{}, Erreur::depuisErrno(errno)};
        break;
      }
    }
  }
  ::close(fd);
  return r;
}

std::string dossierDe(const std::string& chemin) {
  const auto barre = chemin.rfind('/');
  return barre == std::string::npos ? "." : chemin.substr(0, std::max<std::size_t>(barre, 1));
}

std::string nomDe(const std::string& chemin) {
  const auto barre = chemin.rfind('/');
  return barre == std::string::npos ? chemin : chemin.substr(barre + 1);
}

bool prendreVerrou(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Jusqu'au support. Sous macOS, fsync ne fait que confier les données au disque, qui
// peut les garder dans son cache et les écrire dans un autre ordre : fsync(2) d'Apple
// renvoie à F_FULLFSYNC pour exiger qu'il les écrive. Les systèmes de fichiers qui ne
// le connaissent pas (fcntl(2) : HFS, APFS, FAT, UDF seulement) le refusent : fsync
// alors, faute de mieux. Ailleurs, fsync vide aussi le cache du disque.
bool viderSurDisque(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return true;
#endif
  return ::fsync(fd) == 0;
}

// Le renommage, sur le disque lui aussi : sans cela, une panne peut rendre l'ancien
// fichier, ou aucun. Un système de fichiers qui ne sait pas vider un dossier (EINVAL)
// n'a rien de plus à offrir : ce n'est pas une faute.
Erreur viderDossier(const std::string& dossier) {
  Descripteur d(::open(dossier.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d) return Erreur::depuisErrno(errno, guillemets(dossier));
  if (!viderSurDisque(d.fd()) && errno != EINVAL && errno != ENOTSUP) {
    return Erreur::depuisErrno(errno, guillemets(dossier));
  }
  return {};
}

// Crée et verrouille un temporaire de remplacerFichier. Un nettoyage d'un autre
// processus peut le trouver entre sa création et la prise du verrou, et l'effacer : le
// verrou refusé, ou un fichier qui n'a plus de nom, font prendre un autre nom.
Resultat<Descripteur> creerTemporaire(const std::string& dossier, const std::string& nom,
                                      std::string& temporaire) {
  for (int essai = 0;; ++essai) {
    // mkstemp crée le fichier en 0600 : il n'est jamais lisible par d'autres, même un
    // instant.
    temporaire = dossier + "/" + std::string(kPrefixeEcriture) + nom + ".XXXXXX";
    Descripteur fd(::mkstemp(temporaire.data()));
    if (!fd) return {Descripteur(), Erreur::depuisErrno(errno, guillemets(temporaire))};
    ::fcntl(fd.fd(), F_SETFD, FD_CLOEXEC);
    struct stat etat {};
    if (prendreVerrou(fd.fd()) && ::fstat(fd.fd(), &etat) == 0 && etat.st_nlink > 0) {
      return {std::move(fd), {}};
    }
    if (essai == 2) {
      return {Descripteur(),
              Erreur(guillemets(temporaire) + " : effacé dès sa création, trois fois")};
    }
  }
}

}  // namespace

Erreur creerDossiers(const std::string& chemin, mode_t mode) {
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    pos = chemin.find('/', pos + 1);
    std::string partie = chemin.substr(0, pos);
    struct stat st;
    if (::stat(partie.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return Erreur::depuisErrno(ENOTDIR, "création de " + guillemets(partie));
    }
    if (::mkdir(partie.c_str(), mode) == 0) continue;
    // Créé entre-temps par un autre processus : il convient s'il est un dossier.
    const int numero = errno;
    if (numero == EEXIST && ::stat(partie.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    return Erreur::depuisErrno(numero == EEXIST ? ENOTDIR : numero,
                               "création de " + guillemets(partie));
  }
  return {};
}

Erreur ecrireFichier(const std::string& chemin, const std::string& contenu, mode_t mode) {
  Descripteur f(::open(chemin.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!f) return Erreur::depuisErrno(errno, "écriture de " + guillemets(chemin));
  std::size_t ecrits = 0;
  while (ecrits < contenu.size()) {
    ssize_t n = ::write(f.fd(), contenu.data() + ecrits, contenu.size() - ecrits);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Erreur::depuisErrno(errno, "écriture de " + guillemets(chemin));
    ecrits += static_cast<std::size_t>(n);
  }
  // Une erreur d'écriture différée peut n'apparaître qu'à la fermeture.
  if (::close(f.relacher()) != 0)
    return Erreur::depuisErrno(errno, "écriture de " + guillemets(chemin));
  return {};
}

Erreur remplacerFichier(const std::string& chemin, const std::string& contenu) {
  const std::string dossier = dossierDe(chemin);
  if (Erreur e = creerDossiers(dossier, 0700)) return e;
  std::string temporaire;
  Resultat<Descripteur> cree = creerTemporaire(dossier, nomDe(chemin), temporaire);
  if (cree.erreur) return cree.erreur;
  // Le verrou est tenu jusqu'à la fermeture, après le renommage : un nettoyage ne
  // retire jamais le temporaire d'une écriture en cours.
  Descripteur fd = std::move(cree.valeur);
  Erreur erreur;
  for (std::size_t fait = 0; fait < contenu.size() && !erreur;) {
    const ssize_t n = ::write(fd.fd(), contenu.data() + fait, contenu.size() - fait);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) erreur = Erreur::depuisErrno(errno, guillemets(temporaire));
    else fait += static_cast<std::size_t>(n);
  }
  // Sur le disque avant le renommage : sinon une panne pourrait laisser, sous le bon
  // nom, un fichier vide.
  if (!erreur && !viderSurDisque(fd.fd())) {
    erreur = Erreur::depuisErrno(errno, guillemets(temporaire));
  }
  if (!erreur && ::rename(temporaire.c_str(), chemin.c_str()) != 0) {
    erreur = Erreur::depuisErrno(errno, guillemets(chemin));
  }
  if (erreur) {
    ::unlink(temporaire.c_str());
    return erreur;
  }
  fd.fermer();
  return viderDossier(dossier);
}

Resultat<std::size_t> retirerRestesDEcriture(const std::string& dossier) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(dossier.c_str()), &::closedir);
  if (!d) {
    if (errno == ENOENT) return {0, {}};
    return {0, Erreur::depuisErrno(errno, guillemets(dossier))};
  }
  std::vector<std::string> noms;
  for (errno = 0; const dirent* e = ::readdir(d.get()); errno = 0) {
    const std::string_view nom = e->d_name;
    if (nom.size() > kPrefixeEcriture.size() &&
        nom.substr(0, kPrefixeEcriture.size()) == kPrefixeEcriture) {
      noms.emplace_back(nom);
    }
  }
  if (errno != 0) return {0, Erreur::depuisErrno(errno, guillemets(dossier))};
  d.reset();
  std::size_t retires = 0;
  for (const std::string& nom : noms) {
    const std::string chemin = dossier + "/" + nom;
    // Ni lien suivi ni tube qui bloque l'ouverture ; seul un fichier ordinaire à nous
    // peut être un temporaire de remplacerFichier.
    Descripteur fd(::open(chemin.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat etat {};
    if (!fd || ::fstat(fd.fd(), &etat) != 0 || !S_ISREG(etat.st_mode) ||
        etat.st_uid != ::geteuid()) {
      continue;
    }
    // Verrou tenu : une écriture en cours. Pris : son écrivain est parti ; le nom doit
    // encore désigner ce fichier-là (un écrivain a pu renommer le sien entre-temps).
    if (!prendreVerrou(fd.fd())) continue;
    struct stat place {};
    if (::lstat(chemin.c_str(), &place) != 0 || place.st_dev != etat.st_dev ||
        place.st_ino != etat.st_ino) {
      continue;
    }
    if (::unlink(chemin.c_str()) == 0) ++retires;
  }
  return {retires, {}};
}

const Erreur& ErrDroits() {
  static const Erreur erreur(
      "config.json est lisible par d'autres que son propriétaire : chmod 600");
  return erreur;
}

Resultat<std::string> lireFichierPrive(const std::string& chemin, std::string_view nom) {
  struct stat etat {};
  if (::stat(chemin.c_str(), &etat) != 0) return {{}, Erreur::depuisErrno(errno)};
  // Le type avant les droits : « chmod 600 » ne servirait à rien pour un dossier ou un tube.
  if (Erreur e = fichierOrdinaire(etat, nom)) return {{}, e};
  if ((etat.st_mode & 077) != 0) {
    // Le texte de ErrDroits, au nom de ce fichier-ci : c'est lui qu'il faut corriger.
    std::string message = ErrDroits().message();
    constexpr std::string_view kConfig = "config.json";
    message.replace(0, kConfig.size(), nom);
    return {{}, Erreur::envelopper(message + " (droits " + droits(etat.st_mode) + ")", ErrDroits())};
  }
  return lireTout(chemin, nom);
}

void ecrireSortie(const std::string& ligne) {
  for (std::size_t ecrits = 0; ecrits < ligne.size();) {
    ssize_t n = ::write(1, ligne.data() + ecrits, ligne.size() - ecrits);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ecrits += static_cast<std::size_t>(n);
  }
}

}  // namespace tavexo
