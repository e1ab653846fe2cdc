#include "systeme/processus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>

#include "commun/format.h"
#include "systeme/processus_groupes.h"
#include "systeme/processus_recolteur.h"
#include "systeme/tube.h"

#ifdef __APPLE__
#include <Availability.h>  // __MAC_OS_X_VERSION_MIN_REQUIRED
#include <sys/event.h>
#else
#include <sys/syscall.h>
#endif

extern char** environ;

namespace tavexo {

namespace {

std::string nomDeBase(const std::string& programme) {
  const std::size_t barre = programme.rfind('/');
  return barre == std::string::npos ? programme : programme.substr(barre + 1);
}

bool estExecutable(const std::string& chemin) {
  struct stat st;
  return ::stat(chemin.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         ::access(chemin.c_str(), X_OK) == 0;
}

// Le chemin du programme à lancer. Comme posix_spawnp, un nom sans « / » est cherché dans
// le PATH de l'agent (à défaut de PATH, le chemin par défaut du système) ; on cherche
// nous-mêmes pour que l'échec dise clairement quel programme manque.
//
// Une seule règle pour les éléments du PATH qui dépendent du dossier de travail de
// l'agent : un élément vide (qui désignerait ce dossier), « . » et tout dossier relatif
// sont sautés. Sous launchd, ce dossier est « / » ; lancé d'un terminal, c'est celui où
// l'on se trouvait : aucun des deux ne doit décider du programme qu'une touche lance.
Resultat<std::string> chercherProgramme(const std::string& programme) {
  if (programme.find('/') != std::string::npos) return {programme, {}};
  if (!programme.empty()) {
    std::string chemins;
    if (const char* p = std::getenv("PATH"); p != nullptr) {
      chemins = p;
    } else {
      std::size_t n = ::confstr(_CS_PATH, nullptr, 0);
      if (n > 0) {
        chemins.resize(n);
        ::confstr(_CS_PATH, chemins.data(), n);
        chemins.resize(n - 1);
      }
    }
    std::string_view reste = chemins;
    while (true) {
      std::size_t fin = reste.find(':');
      std::string_view dossier = reste.substr(0, fin);
      if (!dossier.empty() && dossier.front() == '/') {
        std::string candidat(dossier);
        if (candidat.back() != '/') candidat += '/';
        candidat += programme;
        if (estExecutable(candidat)) return {candidat, {}};
      }
      if (fin == std::string_view::npos) break;
      reste.remove_prefix(fin + 1);
    }
  }
  return {{}, Erreur::systeme(ENOENT, "programme " + guillemets(programme) + " introuvable")};
}

// L'erreur d'un posix_spawn raté. posix_spawn ne dit pas quelle étape a échoué : on
// regarde après coup si c'est le dossier de travail, puis si c'est le programme.
Erreur erreurDeLancement(const Lancement& l, int numero) {
  if (!l.dossier.empty()) {
    struct stat st;
    int cause = 0;
    if (::stat(l.dossier.c_str(), &st) != 0) {
      cause = errno;
    } else if (!S_ISDIR(st.st_mode)) {
      cause = ENOTDIR;
    } else if (::access(l.dossier.c_str(), X_OK) != 0) {
      cause = errno;
    }
    if (cause != 0) {
      return Erreur::depuisErrno(cause,
                                 "dossier de travail " + guillemets(l.dossier) + " inaccessible");
    }
  }
  if (numero == ENOENT) {
    return Erreur::systeme(ENOENT, "programme " + guillemets(l.programme) + " introuvable");
  }
  return Erreur::depuisErrno(numero, "lancement de " + guillemets(l.programme) + " impossible");
}

// Les attributs et actions de posix_spawn, libérés quoi qu'il arrive.
struct Preparation {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributs;
  Preparation() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributs);
  }
  ~Preparation() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributs);
  }
  Preparation(const Preparation&) = delete;
  Preparation& operator=(const Preparation&) = delete;
};

int preparer(const Lancement& l, Preparation& p) {
  int rc = posix_spawn_file_actions_addopen(&p.actions, 0, "/dev/null", O_RDONLY, 0);
  // Le même descripteur pour les deux flux : les deux copies partagent une seule
  // description de fichier, donc une seule position, et les écritures s'entremêlent
  // dans l'ordre où elles ont lieu.
  if (rc == 0) {
    rc = l.sortie >= 0 ? posix_spawn_file_actions_adddup2(&p.actions, l.sortie, 1)
                       : posix_spawn_file_actions_addopen(&p.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) {
    rc = l.erreurs >= 0 ? posix_spawn_file_actions_adddup2(&p.actions, l.erreurs, 2)
                        : posix_spawn_file_actions_addopen(&p.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0 && !l.dossier.empty()) {
    // Le choix suit la version minimale de macOS visée, pas le SDK : le nom sans _np
    // n'existe qu'à partir de macOS 26 (appelé sur 13, il serait nul), et le nom _np,
    // présent depuis 10.15, n'est déprécié qu'à partir de 26 ; clang ne signale une
    // dépréciation que si la version minimale l'atteint. Avec la cible 13.0 fixée par
    // CMakeLists.txt, c'est donc _np, sans avertissement même avec le SDK le plus récent.
    // La glibc de Debian 12 n'a que le nom _np.
#if defined(__APPLE__) && __MAC_OS_X_VERSION_MIN_REQUIRED >= 260000
    rc = posix_spawn_file_actions_addchdir(&p.actions, l.dossier.c_str());
#else
    rc = posix_spawn_file_actions_addchdir_np(&p.actions, l.dossier.c_str());
#endif
  }
  if (rc != 0) return rc;

  // L'enfant repart des dispositions par défaut et d'un masque vide, quels que soient
  // les réglages de l'agent et du fil qui le lance. SIGKILL et SIGSTOP ne se règlent
  // pas : certains systèmes refusent qu'on les nomme.
  sigset_t defaut;
  sigfillset(&defaut);
  sigdelset(&defaut, SIGKILL);
  sigdelset(&defaut, SIGSTOP);
  sigset_t vide;
  sigemptyset(&vide);
  short drapeaux = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (l.nouveauGroupe) {
    drapeaux |= POSIX_SPAWN_SETPGROUP;
    rc = posix_spawnattr_setpgroup(&p.attributs, 0);
  }
#ifdef __APPLE__
  // macOS ferme chez l'enfant tout descripteur que les actions ne nomment pas, quelle que
  // soit la façon dont il a été ouvert (y compris par une bibliothèque du système qui
  // n'aurait pas mis FD_CLOEXEC). Ailleurs, tout ce que l'agent ouvre est close-on-exec.
  drapeaux |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&p.attributs, &defaut);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&p.attributs, &vide);
  if (rc == 0) rc = posix_spawnattr_setflags(&p.attributs, drapeaux);
  return rc;
}

Fin finDepuis(int statut) {
  Fin f;
  if (WIFSIGNALED(statut)) {
    f.parSignal = true;
    f.signal = WTERMSIG(statut);
  } else {
    f.code = WEXITSTATUS(statut);
  }
  return f;
}

}  // namespace

std::string Fin::texte() const {
  if (parSignal) return "signal: " + std::to_string(signal);
  return "exit status " + std::to_string(code);
}

Resultat<Enfant> Enfant::lancer(const Lancement& l) {
  Resultat<std::string> chemin = chercherProgramme(l.programme);
  if (chemin.erreur) return {{}, chemin.erreur};

  std::vector<char*> argv;
  argv.reserve(l.arguments.size() + 2);
  argv.push_back(const_cast<char*>(l.programme.c_str()));
  for (const std::string& a : l.arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  Preparation p;
  int rc = preparer(l, p);
  if (rc != 0) return {{}, Erreur::depuisErrno(rc, "lancement de " + guillemets(l.programme))};
  pid_t pid = -1;
  rc = ::posix_spawn(&pid, chemin.valeur.c_str(), &p.actions, &p.attributs, argv.data(), environ);
  if (rc != 0) return {{}, erreurDeLancement(l, rc)};

  Enfant e;
  e.pid_ = pid;
  e.programme_ = nomDeBase(l.programme);
  e.groupe_ = l.nouveauGroupe;
  e.jetable_ = l.nouveauGroupe && l.groupeJetable;
  e.attendu_ = false;
  if (e.groupe_) groupes::inscrire(pid);
  return {std::move(e), {}};
}

Enfant::Enfant(Enfant&& autre) noexcept
    : pid_(autre.pid_),
      programme_(std::move(autre.programme_)),
      groupe_(autre.groupe_),
      jetable_(autre.jetable_),
      attendu_(autre.attendu_),
      fin_(autre.fin_),
      veille_(std::move(autre.veille_)) {
  autre.pid_ = -1;
  autre.attendu_ = true;
}

Enfant& Enfant::operator=(Enfant&& autre) noexcept {
  if (this != &autre) {
    liberer();
    pid_ = autre.pid_;
    programme_ = std::move(autre.programme_);
    groupe_ = autre.groupe_;
    jetable_ = autre.jetable_;
    attendu_ = autre.attendu_;
    fin_ = autre.fin_;
    veille_ = std::move(autre.veille_);
    autre.pid_ = -1;
    autre.attendu_ = true;
  }
  return *this;
}

Enfant::~Enfant() { liberer(); }

void Enfant::liberer() {
  if (!attendu_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // Borné comme après toute mise à mort : un enfant qui ne meurt pas part au
    // récolteur, et la destruction ne retient pas son fil.
    const ApresTuer apres;
    Fin fin;
    if (!attendreJusqua(std::chrono::steady_clock::now() + apres.delai, fin)) {
      confierAuRecolteur(std::move(*this), apres.delai);
    }
  }
  veille_.fermer();
}

bool Enfant::recolter(bool bloquant) {
  if (attendu_) return true;
  std::chrono::milliseconds pause(1);
  for (;;) {
    // D'abord savoir s'il a fini, sans le récolter (WNOWAIT) et hors de tout verrou :
    // l'attente bloquante peut être longue. La récolte elle-même, brève, se fait
    // ensuite sous le verrou du registre des groupes.
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                   WEXITED | WNOWAIT | (bloquant ? 0 : WNOHANG));
    } while (r < 0 && errno == EINTR);
    // Sans attente et rien de fini : si_pid reste à zéro.
    if (r == 0 && info.si_pid == 0) return false;
    int statut = 0;
    pid_t p;
    if (groupe_) {
      p = groupes::recolter(pid_, jetable_, statut);
    } else {
      do {
        p = ::waitpid(pid_, &statut, WNOHANG);
      } while (p < 0 && errno == EINTR);
    }
    if (p != 0) {
      // p < 0 (ECHILD) : quelqu'un d'autre a récolté l'enfant, ce qui n'arrive pas tant
      // que SIGCHLD garde sa disposition par défaut. On le tient pour fini, sans statut.
      fin_ = p > 0 ? finDepuis(statut) : Fin{true, 0, 0};
      break;
    }
    // waitid a vu autre chose qu'une fin : le waitid de macOS rend aussi un enfant
    // arrêté (SIGSTOP), même sans WSTOPPED. On réessaie après une courte pause, pour ne
    // pas tourner à vide tant qu'il reste arrêté.
    if (!bloquant) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(50));
  }
  attendu_ = true;
  veille_.fermer();
  return true;
}

Fin Enfant::attendre() {
  recolter(true);
  return fin_;
}

// Voir la fin d'un enfant sans sonder à intervalles : le noyau prévient quand il meurt.
// Ni fil d'attente, ni SIGCHLD (qui appartiendrait à tout le processus). Seule cette
// fonction diffère d'un système à l'autre ; ce qui suit la fin vue est commun. Avec
// `fd`, le même réveil vaut aussi pour des données à lire, pour qu'une lecture de la
// sortie de l'enfant n'attende jamais plus que lui.
Enfant::Guet Enfant::guetter(std::chrono::milliseconds duree, int fd) {
  const int ms = duree.count() > INT_MAX ? INT_MAX : static_cast<int>(duree.count());
#ifdef __APPLE__
  // kqueue, EVFILT_PROC et NOTE_EXIT. Le noyau de macOS poste NOTE_EXIT pendant que le
  // processus meurt, avant d'en faire un zombie que waitpid puisse récolter ; la note
  // ne vient qu'une fois. D'où la récolte bloquante qui suit toute fin vue : elle rend
  // la main dès la mort achevée, là où un waitpid(WNOHANG) rendrait 0 et où un nouveau
  // kevent attendrait jusqu'à la limite une note déjà lue. S'inscrire sur un processus
  // déjà mort (zombie) échoue avec ESRCH : c'est aussi la fin. Le délai de kevent est
  // un intervalle relatif : l'heure murale ne le touche pas.
  //
  // D'autres projets rapportent qu'une inscription sur un processus qui vient de
  // finir peut réussir sans que NOTE_EXIT soit jamais livrée (la page de kqueue(2) ne
  // dit rien de ce cas). Deux parades : un coup d'œil waitpid(WNOHANG) juste après
  // l'inscription réussie, qui voit un enfant déjà zombie ; et l'attente par tranches
  // d'au plus une seconde (Enfant::attendre), avec le même coup d'œil entre deux
  // tranches, si bien qu'une note perdue coûte au plus une seconde, pas la limite.
  if (!veille_) {
    const int kq = ::kqueue();  // une kqueue n'est jamais héritée par un enfant
    if (kq < 0) return Guet::Impossible;
    struct kevent ev;
    EV_SET(&ev, pid_, EVFILT_PROC, EV_ADD, NOTE_EXIT, 0, nullptr);
    if (::kevent(kq, &ev, 1, nullptr, 0, nullptr) < 0) {
      const int e = errno;
      ::close(kq);
      return e == ESRCH ? Guet::Fin : Guet::Impossible;
    }
    veille_ = Descripteur(kq);
    if (recolter(false)) return Guet::Fin;
  }
  if (fd >= 0) {
    // EVFILT_READ sur un tube : prêt quand il y a des octets à lire ou que le dernier
    // écrivain est parti (EV_EOF). EV_ONESHOT : le filtre s'efface de lui-même une fois
    // rendu, et chaque appel qui guette `fd` le pose de nouveau (EV_ADD sur un filtre
    // encore posé ne fait que le mettre à jour). Fermer `fd` l'efface aussi.
    struct kevent lecture;
    EV_SET(&lecture, fd, EVFILT_READ, EV_ADD | EV_ONESHOT, 0, 0, nullptr);
    if (::kevent(veille_.fd(), &lecture, 1, nullptr, 0, nullptr) < 0) return Guet::Impossible;
  }
  struct kevent recus[2];
  const struct timespec t = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  const int n = ::kevent(veille_.fd(), nullptr, 0, recus, 2, &t);
  if (n > 0) {
    bool lisible = false;
    for (int i = 0; i < n; ++i) {
      if (recus[i].filter == EVFILT_PROC) return Guet::Fin;
      // Un filtre de lecture resté posé par un appel précédent, pour un autre
      // descripteur ou quand on ne guette plus rien : ignoré, il ne revient pas.
      if (recus[i].filter == EVFILT_READ && fd >= 0 &&
          recus[i].ident == static_cast<uintptr_t>(fd)) {
        lisible = true;
      }
    }
    return lisible ? Guet::Lisible : Guet::Rien;
  }
#elif defined(SYS_pidfd_open)
  // Un pidfd devient lisible quand tout le processus a fini (pidfd_open(2)), et le
  // reste. La récolte bloquante qui suit rend aussitôt ou presque, comme sous macOS.
  if (!veille_) {
    // Un pidfd est toujours close-on-exec.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    if (pidfd < 0) return Guet::Impossible;
    veille_ = Descripteur(pidfd);
  }
  struct pollfd p[2] = {{veille_.fd(), POLLIN, 0}, {fd, POLLIN, 0}};
  const int n = ::poll(p, fd >= 0 ? 2 : 1, ms);
  if (n > 0) {
    if ((p[0].revents & POLLIN) != 0) return Guet::Fin;
    if (p[0].revents != 0) return Guet::Impossible;
    return Guet::Lisible;  // POLLIN, POLLHUP (plus d'écrivain) ou une erreur : à lire
  }
#else
  (void)ms;
  (void)fd;
  return Guet::Impossible;
#endif
#if defined(__APPLE__) || defined(SYS_pidfd_open)
  if (n == 0 || errno == EINTR) return Guet::Rien;  // la limite est recalculée
  return Guet::Impossible;
#endif
}

bool Enfant::attendreJusqua(std::chrono::steady_clock::time_point limite, Fin& fin) {
  return attendreJusqua(limite, fin,
                        [this](std::chrono::milliseconds d) { return guetter(d, -1); });
}

bool Enfant::attendreJusqua(std::chrono::steady_clock::time_point limite, Fin& fin,
                            const Guetteur& guetteur) {
  return attendre(limite, -1, fin, guetteur) == Evenement::Fin;
}

Enfant::Evenement Enfant::attendreFinOuLecture(std::chrono::steady_clock::time_point limite, int fd,
                                               Fin& fin) {
  return attendre(limite, fd, fin,
                  [this, fd](std::chrono::milliseconds d) { return guetter(d, fd); });
}

Enfant::Evenement Enfant::attendre(std::chrono::steady_clock::time_point limite, int fd, Fin& fin,
                                   const Guetteur& guetteur) {
  using namespace std::chrono;
  milliseconds pause(1);
  while (!attendu_) {
    const auto reste = limite - steady_clock::now();
    // Arrondi au-dessus : ne jamais se réveiller avant la limite pour rien. Une limite
    // passée donne encore un coup d'œil sans attente.
    const milliseconds ms =
        reste > steady_clock::duration::zero() ? ceil<milliseconds>(reste) : milliseconds(0);
    // Une tranche à la fois : aucun guet, même un qui manquerait la fin, n'est cru
    // plus d'une tranche sans que le noyau soit interrogé (voir Guet::Rien).
    switch (guetteur(std::min(ms, kTrancheGuet))) {
      case Guet::Fin:
        // La fin est signalée mais l'enfant n'est peut-être pas encore récoltable :
        // attendre qu'il le soit, ce qui ne tarde pas. Ne jamais retourner guetter une
        // fin déjà signalée.
        recolter(true);
        break;
      case Guet::Lisible:
        return Evenement::Lisible;
      case Guet::Rien:
        // Entre deux tranches, le coup d'œil au noyau : une fin que le guet n'a pas
        // signalée est vue ici.
        if (recolter(false)) break;
        if (steady_clock::now() >= limite) return Evenement::Limite;
        break;
      case Guet::Impossible: {
        // Système sans moyen de prévenir : de courtes pauses croissantes, faute de mieux.
        if (recolter(false)) break;
        if (steady_clock::now() >= limite) return Evenement::Limite;
        const milliseconds p = std::min<milliseconds>(pause, ms);
        if (fd >= 0) {
          struct pollfd q = {fd, POLLIN, 0};
          if (::poll(&q, 1, static_cast<int>(p.count())) > 0) return Evenement::Lisible;
        } else {
          std::this_thread::sleep_for(p);
        }
        pause = std::min<milliseconds>(pause * 2, milliseconds(50));
        break;
      }
    }
  }
  fin = fin_;
  return Evenement::Fin;
}

void Enfant::tuer() {
  // Tant que l'enfant n'est pas récolté, son numéro reste le sien (zombie compris) : le
  // groupe -pid ne peut être celui d'un autre.
  if (attendu_ || pid_ <= 0) return;
  // Le groupe d'abord : si l'enfant l'a quitté, ce qu'il y a laissé meurt quand même.
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
}

Fin tuerEtRecolter(Enfant& enfant, const ApresTuer& apres) {
  enfant.tuer();
  Fin fin;
  const auto limite = std::chrono::steady_clock::now() + apres.delai;
  const bool mort = apres.attendre ? apres.attendre(enfant, limite, fin)
                                   : enfant.attendreJusqua(limite, fin);
  if (mort) return fin;
  confierAuRecolteur(std::move(enfant), apres.delai);
  return Fin{true, 0, SIGKILL};
}

bool attendreOuTuer(Enfant& enfant, std::chrono::steady_clock::time_point limite, Fin& fin,
                    const ApresTuer& apres) {
  if (enfant.attendreJusqua(limite, fin)) return true;
  fin = tuerEtRecolter(enfant, apres);
  return false;
}

const Erreur& ErrDelaiOutil() {
  static const Erreur e("délai dépassé");
  return e;
}

const Erreur& ErrSortieTropLongue() {
  static const Erreur e("sortie trop longue");
  return e;
}

bool arreteParSesBornes(const Erreur& e) {
  return e.est(ErrDelaiOutil()) || e.est(ErrSortieTropLongue());
}

namespace {

// « 4 Mio » quand la borne est un nombre rond de Mio ou de Kio, sinon « N octets ».
std::string taille(std::size_t octets) {
  if (octets >= (1u << 20) && octets % (1u << 20) == 0) {
    return std::to_string(octets >> 20) + " Mio";
  }
  if (octets >= (1u << 10) && octets % (1u << 10) == 0) {
    return std::to_string(octets >> 10) + " Kio";
  }
  return std::to_string(octets) + " octets";
}

// Ce qu'a donné une lecture du tube.
enum class Lu { Donnees, RienPourLInstant, FinDeFichier, Trop };

// Lit ce que le tube (non bloquant) a déjà, sans dépasser `max` octets gardés en tout.
Lu lireTube(int fd, std::string& sortie, std::size_t max) {
  char tampon[16384];
  // Un octet de plus que la borne suffit à savoir qu'elle est dépassée. Le reste est
  // comparé avant d'y ajouter cet octet : « max - taille + 1 » déborderait pour
  // max = SIZE_MAX, et ne lirait rien.
  const std::size_t reste = max - sortie.size();  // sortie ne dépasse jamais max
  const std::size_t voulu = reste < sizeof tampon ? reste + 1 : sizeof tampon;
  const ssize_t n = ::read(fd, tampon, voulu);
  if (n > 0) {
    const std::size_t lus = static_cast<std::size_t>(n);
    if (sortie.size() + lus > max) {
      sortie.append(tampon, max - sortie.size());
      return Lu::Trop;
    }
    sortie.append(tampon, lus);
    return Lu::Donnees;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    return Lu::RienPourLInstant;
  }
  // 0 : plus aucun écrivain ; une autre erreur de lecture ne se répare pas : le tube
  // ne sert plus, l'enfant est encore attendu.
  return Lu::FinDeFichier;
}

}  // namespace

Capture capturer(const std::string& programme, const std::vector<std::string>& arguments,
                 bool avecErreurs, const Bornes& bornes) {
  using Horloge = std::chrono::steady_clock;
  Capture c;
  int tube[2];
  if (!ouvrirTube(tube, false)) {
    c.erreur = Erreur::depuisErrno(errno, "tube vers " + guillemets(programme));
    return c;
  }
  Descripteur lecture(tube[0]);
  Descripteur ecriture(tube[1]);
  // Notre bout seulement : l'outil écrit sur l'autre, qui reste bloquant.
  const int drapeaux = ::fcntl(lecture.fd(), F_GETFL);
  if (drapeaux < 0 || ::fcntl(lecture.fd(), F_SETFL, drapeaux | O_NONBLOCK) < 0) {
    c.erreur = Erreur::depuisErrno(errno, "tube vers " + guillemets(programme));
    return c;
  }
  // La limite court dès avant le lancement.
  const auto limite = Horloge::now() + bornes.delai;
  Lancement l;
  l.programme = programme;
  l.arguments = arguments;
  l.sortie = ecriture.fd();
  l.erreurs = avecErreurs ? ecriture.fd() : -1;
  // Un groupe à lui : à la limite, ce qu'il a lancé meurt avec lui ; et quand il finit
  // de lui-même, ce qu'il y a laissé (un « sleep 300 & ») meurt aussi, avant qu'il soit
  // récolté. Un outil de l'agent n'a rien à laisser derrière lui.
  l.nouveauGroupe = true;
  l.groupeJetable = true;
  Resultat<Enfant> r = Enfant::lancer(l);
  ecriture.fermer();
  if (r.erreur) {
    c.erreur = r.erreur;
    return c;
  }
  Enfant& enfant = r.valeur;
  const std::string nom = nomDeBase(programme);
  // Les deux bornes, chacune avec un message qui nomme l'outil.
  auto borne = [&](const Erreur& cause, const std::string& texte) {
    return Erreur::envelopper(nom + " : " + texte, cause);
  };
  auto tropLongue = [&] {
    return borne(ErrSortieTropLongue(),
                 "sortie trop longue (plus de " + taille(bornes.sortieMax) + ")");
  };
  auto arreter = [&](const Erreur& e) {
    tuerEtRecolter(enfant);
    c.erreur = e;
  };

  Fin fin;
  while (true) {
    Enfant::Evenement ev;
    if (lecture) {
      ev = enfant.attendreFinOuLecture(limite, lecture.fd(), fin);
    } else {
      // Plus rien à lire : il ne reste qu'à attendre l'outil.
      ev = enfant.attendreJusqua(limite, fin) ? Enfant::Evenement::Fin : Enfant::Evenement::Limite;
    }
    if (ev == Enfant::Evenement::Limite) {
      arreter(borne(ErrDelaiOutil(), "délai dépassé (" + duree(bornes.delai) + ")"));
      return c;
    }
    if (ev == Enfant::Evenement::Lisible) {
      const Lu lu = lireTube(lecture.fd(), c.sortie, bornes.sortieMax);
      if (lu == Lu::Trop) {
        arreter(tropLongue());
        return c;
      }
      if (lu == Lu::FinDeFichier) lecture.fermer();
      continue;
    }
    // L'outil a fini : ce qu'il a écrit est déjà dans le tube. On le lit, sans attendre
    // ce qu'un petit-enfant qui garde le tube pourrait y mettre plus tard.
    while (lecture) {
      const Lu lu = lireTube(lecture.fd(), c.sortie, bornes.sortieMax);
      if (lu == Lu::Trop) {
        c.erreur = tropLongue();  // l'outil a déjà fini
        return c;
      }
      if (lu != Lu::Donnees) break;
    }
    break;
  }
  if (!fin.reussie()) c.erreur = Erreur(fin.texte());
  return c;
}

}  // namespace tavexo
