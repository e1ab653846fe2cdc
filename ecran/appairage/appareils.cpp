/*
 * Keeps the paired devices in memory and in a text file with one line per device. ouvrir parses
 * the lines into entrees_; afterwards ajouter, utiliser and oublierUn prepare file changes on a
 * copy of the list, hand it to ecrire, and put it in place of entrees_ once the write has
 * succeeded, all under mu_. Between processes a separate lock file arbitrates: shared for an
 * object opened with verrouPartage, exclusive for oublierAppareils. generation_ rises when ajouter
 * evicts a device or when devices are forgotten.
 */
#include "ecran/appairage/appareils.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "commun/format.h"
#include "systeme/fichiers.h"
#include "systeme/hasard.h"
#include "systeme/sha256.h"

namespace tavexo {

namespace {

constexpr std::string_view kNom = "ecran-appareils";
constexpr std::string_view kVersion = "a1";
constexpr std::size_t kNomMax = 60;

bool estHex(std::string_view s, std::size_t taille) {
  return s.size() == taille && std::all_of(s.begin(), s.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool lireEntier(std::string_view s, std::int64_t& v) {
  // Eighteen digits at most keep the value below 10^18, inside std::int64_t, so the loop needs no
  // overflow test. After a failure v may hold a partial value, which the caller must drop.
  if (s.empty() || s.size() > 18) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  return true;
}

// Le nom tel qu'il s'écrit au fichier : une ligne, sans caractère de contrôle.
std::string nomPropre(std::string_view nom) {
  // Dropping bytes below 0x20 removes newlines, so a name cannot start a second record in the
  // file; bytes from 0x80 up pass this filter, as UTF-8 needs them.
  std::string n;
  for (unsigned char c : nom) {
    if (c >= 0x20 && c != 0x7f) n += static_cast<char>(c);
  }
  while (!n.empty() && n.back() == ' ') n.pop_back();
  if (n.size() > kNomMax) n.resize(kNomMax);
  // Ne pas couper un caractère UTF-8 en deux.
  while (!n.empty() && (static_cast<unsigned char>(n.back()) & 0xC0) == 0x80) n.pop_back();
  if (!n.empty() && (static_cast<unsigned char>(n.back()) & 0xC0) == 0xC0) n.pop_back();
  return n.empty() ? std::string("tablette") : n;
}

// Works byte by byte: in the default C locale only ASCII letters change, so « É » and « é » stay
// different.
std::string minuscules(std::string_view s) {
  std::string m(s);
  for (char& c : m) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return m;
}

Erreur aucunAppareil(std::string_view designation) {
  return Erreur("aucun appareil appairé ne s'appelle ni ne date « " + std::string(designation) +
                " » : « tavexo-ecran appairer --liste » les montre");
}

// The lock sits beside the list, not on it: the list is replaced by a rename, and a flock on the
// old file would no longer guard the one at that path.
std::string cheminVerrou(const std::string& chemin) { return chemin + ".verrou"; }

// Ouvre (crée) le fichier du verrou et le prend : partagé pour un écran, exclusif et
// sans attendre pour un oubli hors écran. Rend -1 et errno quand il est pris.
Descripteur prendreVerrou(const std::string& chemin, bool partage, Erreur& erreur) {
  const std::string v = cheminVerrou(chemin);
  if (Erreur e = creerDossiers(chemin.substr(0, chemin.rfind('/')), 0700)) {
    erreur = e;
    return {};
  }
  Descripteur fd(::open(v.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    const int n = errno;
    erreur = Erreur::depuisErrno(n, guillemets(v));
    return {};
  }
  // The lock lasts as long as the returned descriptor stays open. Shared locks coexist, shared and
  // exclusive exclude each other, and LOCK_NB turns a conflict into EWOULDBLOCK instead of a wait.
  if (::flock(fd.fd(), (partage ? LOCK_SH : LOCK_EX) | LOCK_NB) != 0) {
    const int n = errno;
    erreur = n == EWOULDBLOCK ? Erreur::envelopper("un écran en marche tient la liste des appareils",
                                                       ErrEcranEnMarche())
                                  : Erreur::depuisErrno(n, guillemets(v));
    return {};
  }
  return fd;
}

}  // namespace

const Erreur& ErrEcranEnMarche() {
  static const Erreur e("écran en marche");
  return e;
}

std::string empreinteHex(std::string_view texte) { return hex(sha256(texte)); }

std::string cheminAppareils(std::string_view home) {
  return std::string(home) + "/Library/Application Support/tavexo/" + std::string(kNom);
}

std::string texteDate(std::int64_t secondes) {
  const std::time_t t = static_cast<std::time_t>(secondes);
  std::tm local{};
  localtime_r(&t, &local);
  char texte[32];
  std::strftime(texte, sizeof texte, "%Y-%m-%d %H:%M", &local);
  return texte;
}

std::string nomDAppareil(std::string_view ua) {
  const auto a = [&](std::string_view s) { return ua.find(s) != std::string_view::npos; };
  std::string systeme;
  // Android browsers also say Linux, so Android has to be tested before it.
  if (a("iPad")) systeme = "iPad";
  else if (a("iPhone")) systeme = "iPhone";
  else if (a("Android")) systeme = "Android";
  else if (a("CrOS")) systeme = "Chromebook";
  else if (a("Macintosh")) systeme = "Mac";
  else if (a("Windows")) systeme = "Windows";
  else if (a("Linux")) systeme = "Linux";
  std::string navigateur;
  // Edge also carries Chrome/ and Safari/, and Chrome carries Safari/, so the narrower mark goes
  // first: a string with Android, Linux, Chrome/ and Safari/ gives « Android · Chrome ».
  if (a("Firefox/") || a("FxiOS/")) navigateur = "Firefox";
  else if (a("Edg/") || a("EdgiOS/")) navigateur = "Edge";
  else if (a("Chrome/") || a("CriOS/")) navigateur = "Chrome";
  else if (a("Safari/") || a("AppleWebKit/")) navigateur = "Safari";
  if (systeme.empty() && navigateur.empty()) return "tablette";
  if (systeme.empty()) return navigateur;
  if (navigateur.empty()) return systeme;
  return systeme + " · " + navigateur;
}

Resultat<std::unique_ptr<Appareils>> Appareils::ouvrir(std::string chemin, bool verrouPartage) {
  std::unique_ptr<Appareils> a(new Appareils(std::move(chemin)));
  if (verrouPartage) {
    Erreur e;
    // Taken before the file is read: otherwise oublierAppareils could empty the file between the
    // read and the lock, and this object would keep devices already forgotten.
    a->verrou_ = prendreVerrou(a->chemin_, /*partage=*/true, e);
    if (!a->verrou_) return {nullptr, Erreur::avecContexte("appareils appairés", e)};
  }
  // Même lecture que ecran.json : fichier ordinaire, 1 Mio au plus, privé.
  Resultat<std::string> contenu = lireFichierPrive(a->chemin_, kNom);
  if (contenu.erreur) {
    if (contenu.erreur.numero() == ENOENT) return {std::move(a), {}};
    return {nullptr, Erreur::avecContexte(guillemets(a->chemin_), contenu.erreur)};
  }
  Garde garde(a->mu_);
  std::string_view reste = contenu.valeur;
  while (!reste.empty()) {
    const auto fin = reste.find('\n');
    std::string_view ligne = reste.substr(0, fin);
    reste = fin == std::string_view::npos ? std::string_view{} : reste.substr(fin + 1);
    if (ligne.empty()) continue;
    // a1 ID CLÉ APPAIRÉ UTILISÉ NOM
    std::vector<std::string_view> champs;
    std::string_view r = ligne;
    // Five cuts at single spaces; the remainder is the name, which may itself contain spaces. Two
    // spaces in a row among the first fields give an empty field, which the checks below refuse.
    for (int i = 0; i < 5; ++i) {
      const auto sp = r.find(' ');
      if (sp == std::string_view::npos) break;
      champs.push_back(r.substr(0, sp));
      r = r.substr(sp + 1);
    }
    Entree e;
    if (champs.size() != 5 || champs[0] != kVersion || !estHex(champs[1], 32) ||
        !lireHex(champs[2], e.cle) || !lireEntier(champs[3], e.appaire) ||
        !lireEntier(champs[4], e.utilise) || r.empty()) {
      // A skipped line stays in the file only until the next ecrire, which writes nothing but the
      // entries it is given.
      ++a->ignorees_;
      continue;
    }
    e.identifiant = std::string(champs[1]);
    // The file holds the last written use, so both instants start equal and utiliser measures its
    // interval from there.
    e.utiliseEcrit = e.utilise;
    e.nom = nomPropre(r);
    a->entrees_.push_back(std::move(e));
  }
  while (a->entrees_.size() > kAppareilsMax) a->entrees_.erase(a->entrees_.begin());
  return {std::move(a), {}};
}

Resultat<Appareils::Appareil> Appareils::ajouter(std::string_view nom, std::int64_t maintenant,
                                                 std::optional<Fiche>* oublie) {
  Appareil appareil;
  appareil.identifiant = hexaAuHasard(16);
  const std::string octets = octetsAuHasard(32);
  std::memcpy(appareil.cle.data(), octets.data(), 32);
  Garde garde(mu_);
  // If ecrire fails, dropping this copy also undoes the eviction below.
  std::vector<Entree> suivantes = entrees_;
  std::optional<Fiche> parti;
  if (suivantes.size() >= kAppareilsMax) {
    // Compares utilise, the fresher value in memory, not the written one; on a tie min_element
    // keeps the first, the earliest in the list.
    const auto moinsServi = std::min_element(
        suivantes.begin(), suivantes.end(),
        [](const Entree& x, const Entree& y) { return x.utilise < y.utilise; });
    parti = Fiche{moinsServi->identifiant, moinsServi->nom, moinsServi->appaire, moinsServi->utilise};
    suivantes.erase(moinsServi);
  }
  // Un nom unique : c'est par lui (ou par la date) qu'on oublie un appareil.
  const std::string base = nomPropre(nom);
  std::string unique = base;
  // Case is ignored here as in oublierUn. With « iPad » and « ipad 2 » present, a new « iPad »
  // becomes « iPad 3 ».
  for (int n = 2;; ++n) {
    const bool pris = std::any_of(suivantes.begin(), suivantes.end(),
                                  [&](const Entree& x) { return minuscules(x.nom) == minuscules(unique); });
    if (!pris) break;
    unique = base + " " + std::to_string(n);
  }
  suivantes.push_back({appareil.identifiant, appareil.cle, maintenant, maintenant, maintenant, unique});
  appareil.nom = unique;
  if (Erreur e = ecrire(suivantes)) return {{}, e};
  entrees_ = std::move(suivantes);
  // Adding alone takes no key away, so the generation moves only when a device was evicted.
  if (parti) generation_.fetch_add(1, std::memory_order_acq_rel);
  if (oublie != nullptr) *oublie = std::move(parti);
  return {std::move(appareil), {}};
}

// The pointer aims into entrees_ and may dangle once the list changes, so it must not outlive the
// hold on mu_; cle copies the key out under that lock.
const Appareils::Entree* Appareils::trouver(std::string_view identifiant) const {
  for (const Entree& e : entrees_) {
    if (e.identifiant == identifiant) return &e;
  }
  return nullptr;
}

std::optional<Appareils::Cle> Appareils::cle(std::string_view identifiant) const {
  if (identifiant.empty()) return std::nullopt;
  Garde garde(mu_);
  const Entree* e = trouver(identifiant);
  if (e == nullptr) return std::nullopt;
  return e->cle;
}

Erreur Appareils::utiliser(std::string_view identifiant, std::int64_t maintenant) {
  Garde garde(mu_);
  auto it = std::find_if(entrees_.begin(), entrees_.end(),
                         [&](const Entree& e) { return e.identifiant == identifiant; });
  // An unknown device is not an error: it may have been forgotten since its key was read. The
  // second test keeps utilise from going backwards when the clock steps back or calls arrive out
  // of order.
  if (it == entrees_.end() || maintenant <= it->utilise) return {};
  // With utiliseEcrit at 1000, a use at 4599 changes memory only and one at 4600 rewrites the
  // file. Reopening the file can thus bring utilise back by up to 3599 seconds.
  if (maintenant - it->utiliseEcrit < kUsageEcritApres) {
    it->utilise = maintenant;
    return {};
  }
  std::vector<Entree> suivantes = entrees_;
  Entree& e = suivantes[static_cast<std::size_t>(it - entrees_.begin())];
  e.utilise = e.utiliseEcrit = maintenant;
  if (Erreur err = ecrire(suivantes)) return err;
  entrees_ = std::move(suivantes);
  return {};
}

Resultat<std::size_t> Appareils::oublier() {
  Garde garde(mu_);
  // Writing an empty list also removes the lines ouvrir had skipped, hence ignorees_ back to 0
  // below; the returned number leaves them out.
  if (Erreur e = ecrire({})) return {0, e};
  const std::size_t n = entrees_.size();
  entrees_.clear();
  ignorees_ = 0;
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return {n, {}};
}

Resultat<Appareils::Fiche> Appareils::oublierUn(std::string_view designation) {
  const std::string d = minuscules(designation);
  Garde garde(mu_);
  std::vector<std::size_t> candidats;
  for (std::size_t i = 0; i < entrees_.size(); ++i) {
    const Entree& e = entrees_[i];
    const std::string date = texteDate(e.appaire);
    // An empty designation matches nothing here; it means every device only in oublierAppareils. «
    // 2027-01-03 » fits each device paired that day, so two of them lead to the ambiguity error.
    if (!d.empty() && (minuscules(e.nom) == d || date == d || date.substr(0, 10) == d)) {
      candidats.push_back(i);
    }
  }
  if (candidats.empty()) return {{}, aucunAppareil(designation)};
  if (candidats.size() > 1) {
    std::string noms;
    for (std::size_t i : candidats) {
      noms += (noms.empty() ? "" : ", ") + std::string("« ") + entrees_[i].nom + " » (" +
              texteDate(entrees_[i].appaire) + ")";
    }
    return {{}, Erreur("« " + std::string(designation) + " » désigne plusieurs appareils : " + noms +
                       " ; donnez son nom")};
  }
  std::vector<Entree> suivantes = entrees_;
  const Entree parti = suivantes[candidats.front()];
  suivantes.erase(suivantes.begin() + static_cast<std::ptrdiff_t>(candidats.front()));
  if (Erreur e = ecrire(suivantes)) return {{}, e};
  entrees_ = std::move(suivantes);
  // Raised after entrees_ has changed and before mu_ is released, so a thread that sees the new
  // number and then calls cle gets the new list.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  return {Fiche{parti.identifiant, parti.nom, parti.appaire, parti.utilise}, {}};
}

std::vector<Appareils::Fiche> Appareils::liste() const {
  Garde garde(mu_);
  std::vector<Fiche> l;
  for (const Entree& e : entrees_) l.push_back({e.identifiant, e.nom, e.appaire, e.utilise});
  return l;
}

std::size_t Appareils::nombre() const {
  Garde garde(mu_);
  return entrees_.size();
}

std::size_t Appareils::ignorees() const {
  Garde garde(mu_);
  return ignorees_;
}

Erreur Appareils::ecrire(const std::vector<Entree>& liste) const {
  std::string contenu;
  for (const Entree& e : liste) {
    // Writes utiliseEcrit, not utilise, so the value memory takes for the written one stays true
    // when another device's change causes the write.
    contenu += std::string(kVersion) + " " + e.identifiant + " " + hex(e.cle) +
               " " + std::to_string(e.appaire) + " " + std::to_string(e.utiliseEcrit) + " " + e.nom +
               "\n";
  }
  if (Erreur e = remplacerFichier(chemin_, contenu)) {
    return Erreur::avecContexte("appareils appairés", e);
  }
  return {};
}

Resultat<std::size_t> oublierAppareils(const std::string& chemin, std::string_view designation) {
  // Sans fichier, rien à oublier (un écran en marche écrit le fichier avant de retenir
  // quoi que ce soit), et rien n'est créé.
  struct stat st {};
  if (::lstat(chemin.c_str(), &st) != 0 && errno == ENOENT) {
    if (designation.empty()) return {0, {}};
    return {0, aucunAppareil(designation)};
  }
  Erreur e;
  const Descripteur verrou = prendreVerrou(chemin, /*partage=*/false, e);
  if (!verrou) return {0, Erreur::avecContexte("appareils appairés", e)};
  // verrou lives to the end of the function and so covers both the read and the rewrite. Asking
  // for the shared lock here would open the lock file again, and flock would set that request
  // against our own exclusive lock.
  auto a = Appareils::ouvrir(chemin, /*verrouPartage=*/false);
  if (a.erreur) return {0, a.erreur};
  if (designation.empty()) {
    // Skipped lines alone still justify a rewrite, which clears them and returns 0.
    if (a.valeur->nombre() == 0 && a.valeur->ignorees() == 0) return {0, {}};
    return a.valeur->oublier();
  }
  auto un = a.valeur->oublierUn(designation);
  if (un.erreur) return {0, un.erreur};
  return {1, {}};
}

}  // namespace tavexo
