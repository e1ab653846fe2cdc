#include "agent/macos_darwin.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "commun/format.h"
#include "commun/texte.h"
#include "systeme/fichier.h"
#include "systeme/fichiers.h"
#include "systeme/outils.h"
#include "systeme/processus.h"
#include "systeme/sha256.h"

namespace tavexo {

namespace {

// Au plus `max` octets du début de `chemin`, s'il désigne (liens suivis) un fichier
// ordinaire ; rien quand il ne s'ouvre pas, ne se lit pas, ou n'est pas un fichier
// ordinaire. Un tube nommé, un périphérique ou un dossier n'est jamais lu : ouvrir un
// tube bloquerait jusqu'à l'arrivée d'un écrivain, et /dev/zero ne finit pas. La
// lecture est bornée, un fichier énorme ne coûte que `max` octets.
// `taille` reçoit, quand il n'est pas nul, la taille du fichier lu, qui peut dépasser
// `max`.
Png lireFichier(const std::string& chemin, std::size_t max, std::uint64_t* taille = nullptr) {
  // Le premier examen évite d'ouvrir un périphérique ; l'ouverture sans blocage et le
  // second, sur le descripteur, couvrent un fichier remplacé entre les deux.
  struct stat st;
  if (::stat(chemin.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  Descripteur f(::open(chemin.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!f || ::fstat(f.fd(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (taille != nullptr) *taille = static_cast<std::uint64_t>(st.st_size);
  std::string contenu;
  char tampon[16384];
  while (contenu.size() < max) {
    const ssize_t n = ::read(f.fd(), tampon, std::min(sizeof tampon, max - contenu.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return nullptr;
    }
    if (n == 0) break;
    contenu.append(tampon, static_cast<std::size_t>(n));
  }
  return std::make_shared<const std::string>(std::move(contenu));
}

// Le nom de l'entrée du cache : les 8 premiers octets du SHA-256 de
// « chemin|date|taille » en hexadécimal minuscule, puis « .png ».
std::string nomEntree(const std::string& source, const struct stat& st) {
  const std::string cle = source + "|" + std::to_string(dateModificationNs(st)) + "|" +
                          std::to_string(static_cast<std::int64_t>(st.st_size));
  const auto empreinte = sha256(cle);
  static const char chiffres[] = "0123456789abcdef";
  std::string nom;
  for (std::size_t i = 0; i < 8; ++i) {
    nom.push_back(chiffres[empreinte[i] >> 4]);
    nom.push_back(chiffres[empreinte[i] & 15]);
  }
  return nom + ".png";
}

// Un octet nul couperait le chemin pour le système, qui examinerait alors un autre
// fichier que celui nommé : un tel chemin ne désigne rien.
bool contientNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Note dans `raison` (s'il n'est pas nul) l'échec de `outil` : tel quel quand l'outil a
// été arrêté par ses bornes (le message le nomme déjà), sinon précédé de son nom.
void noterEchec(const char* outil, const Erreur& e, Erreur* raison) {
  if (raison == nullptr) return;
  *raison = arreteParSesBornes(e) ? e : Erreur::avecContexte(outil, e);
}

// Pourquoi la source `source` ne se lit pas (errno `numero`), avec de quoi corriger les
// fautes les plus courantes d'un chemin écrit à la main.
Erreur sourceIllisible(const std::string& source, int numero) {
  std::string texte = "fichier " + guillemets(source);
  if (numero == ENOENT || numero == ENOTDIR) {
    texte += " introuvable";
  } else {
    texte += " illisible";
  }
  if (!source.empty() && source.front() == '~') {
    texte += " (« ~ » n'est pas développé : écrire le chemin entier, /Users/…)";
  } else if (!source.empty() && source.front() != '/') {
    char dossier[4096];
    const std::string ici = ::getcwd(dossier, sizeof dossier) ? dossier : "?";
    texte += " (chemin relatif, lu depuis " + guillemets(ici) + " : écrire le chemin entier)";
  }
  // « introuvable » dit déjà tout ; les autres causes gardent le texte du système.
  if (numero == ENOENT || numero == ENOTDIR) return Erreur::systeme(numero, texte);
  return Erreur::depuisErrno(numero, texte);
}

}  // namespace

Erreur ouvrirApplication(const std::string& bundle) {
  const Capture c = capturer(outils().open, {"-b", bundle}, true, outils().bornes());
  if (!c.erreur) return Erreur();
  // Ce qu'un outil arrêté en route a écrit ne dit rien de sûr : la borne elle-même
  // est la raison de l'échec.
  if (arreteParSesBornes(c.erreur)) return c.erreur;
  const Erreur e = erreurOpen(c.sortie, c.erreur);
  // L'écran et le journal disent quel id n'a pas d'application : c'est ce qu'il faut
  // corriger dans config.json. L'id a passé la règle des bundle ids : rien à échapper.
  if (e.est(ErrAppIntrouvable())) return Erreur::envelopper("app introuvable : " + bundle, e);
  return e;
}

Resultat<Ouvertes> applicationsOuvertes() {
  const Capture c = capturer(outils().lsappinfo, {"list"}, false, outils().bornes());
  if (c.erreur) return {{}, c.erreur};
  return {bundlesOuverts(c.sortie), Erreur()};
}

std::string cacheIcones() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return joindreChemins({std::string(home) + "/Library/Caches", "tavexo"});
}

IconeDemandee iconePNG(const ToucheConfig& t, const std::string& cache) {
  std::string source = t.Icone;
  Erreur raison;
  if (source.empty() && !t.Application.empty()) {
    const std::string app = applicationDe(t.Application, &raison);
    if (!app.empty()) {
      source = iconeDeApp(app, &raison);
      // Sans CFBundleIconFile, l'icône est dans le catalogue de ressources de
      // l'application (CFBundleIconName), que seul macOS sait lire. Un plutil arrêté par
      // ses bornes ne dit pas cela : on ne lance pas un outil de plus derrière lui.
      if (source.empty() && raison && !arreteParSesBornes(raison)) {
        return iconeDuSysteme(app, cache);
      }
    }
  }
  if (source.empty()) {
    IconeDemandee rien;
    rien.raison = raison;
    return rien;
  }
  return convertir(source, cache);
}

std::string fichierIcone(const std::string& bundle, Erreur* raison) {
  const std::string app = applicationDe(bundle, raison);
  if (app.empty()) return "";
  return iconeDeApp(app, raison);
}

std::string applicationDe(const std::string& bundle, Erreur* raison) {
  // L'id a passé la règle des bundle ids : il ne contient pas d'apostrophe.
  const Capture c = capturer(outils().mdfind, {"kMDItemCFBundleIdentifier == '" + bundle + "'"},
                             false, outils().bornes());
  if (c.erreur) {
    noterEchec("mdfind", c.erreur, raison);
    return "";
  }
  const std::string_view sortie = c.sortie;
  // Seule la première ligne compte, même blanche quand une suivante donne un chemin.
  const std::string_view app = rognerEspaces(sortie.substr(0, sortie.find('\n')));
  if (app.empty()) {
    if (raison != nullptr) {
      *raison =
          Erreur("application " + guillemets(bundle) + " introuvable (mdfind ne la trouve pas)");
    }
    return "";
  }
  return std::string(app);
}

std::string iconeDeApp(const std::string& app, Erreur* raison) {
  const std::string plist = joindreChemins({app, "Contents", "Info.plist"});
  const Capture c =
      capturer(outils().plutil, {"-extract", "CFBundleIconFile", "raw", "-o", "-", plist}, false,
               outils().bornes());
  if (c.erreur) {
    if (raison != nullptr && !arreteParSesBornes(c.erreur)) {
      *raison = Erreur::envelopper("plutil : pas de CFBundleIconFile lisible dans " +
                                       guillemets(plist) + " (" + c.erreur.message() + ")",
                                   c.erreur);
    } else {
      noterEchec("plutil", c.erreur, raison);
    }
    return "";
  }
  return joindreChemins({app, "Contents", "Resources", nomIcns(c.sortie)});
}

namespace {

IconeDemandee rien(Erreur raison) {
  IconeDemandee r;
  r.raison = std::move(raison);
  return r;
}

// La part commune aux deux fabricants d'icônes, sips et osascript : l'entrée du cache
// nommée d'après `source` (nomEntree, avec son état `st`) est rendue si elle est là ;
// sinon `fabriquer` l'écrit, sous le chemin qu'elle reçoit, et `outil` nomme l'outil
// dans les raisons d'échec.
IconeDemandee parLeCache(const std::string& source, const struct stat& st,
                         const std::string& cache, const char* outil,
                         const std::function<Capture(const std::string& sortie)>& fabriquer) {
  // Assez pour refuser ce qui est trop grand, sans rien changer à un résultat valable.
  constexpr std::size_t lecture = IconeMax + 1;
  if (cache.empty() || contientNul(cache)) return rien(Erreur("pas de cache d'icônes (HOME vide)"));
  const std::string nom = nomEntree(source, st);
  const std::string dest = joindreChemins({cache, nom});

  // Une entrée lisible est rendue sans vérification : c'est l'appelant qui juge, d'après
  // la taille du fichier, que la lecture bornée ne dit pas.
  IconeDemandee deja;
  deja.png = lireFichier(dest, lecture, &deja.tailleFichier);
  if (deja.png) return deja;

  if (creerDossiers(cache, 0700)) {
    return rien(Erreur("cache d'icônes " + guillemets(cache) + " impossible à créer"));
  }
  // sips écrit dans un dossier privé du cache, puis l'entrée prend place d'un seul
  // renommage (atomique dans un même système de fichiers). Deux conversions de la même
  // source à la fois, d'une passe de l'agent et d'une autre, ou de deux agents du même
  // utilisateur, ne se mêlent donc jamais, et nul ne lit une entrée à moitié écrite : la
  // dernière arrivée remplace l'autre, de même contenu. Un dossier plutôt qu'un fichier
  // temporaire, pour que sips crée lui-même son fichier de sortie, sous le nom de
  // l'entrée. Un dossier laissé par un agent tué en pleine conversion ne porte pas un nom
  // d'entrée et n'est jamais lu.
  std::string prive = joindreChemins({cache, ".conversion-XXXXXX"});
  if (::mkdtemp(prive.data()) == nullptr) {
    return rien(Erreur::depuisErrno(errno, "cache d'icônes " + guillemets(cache)));
  }
  const std::string sortie = prive + "/" + nom;
  const Capture fait = fabriquer(sortie);
  Erreur echec;
  if (fait.erreur) {
    noterEchec(outil, fait.erreur, &echec);
  } else if (::rename(sortie.c_str(), dest.c_str()) != 0) {
    // L'outil a réussi sans rien écrire, ou le cache refuse l'entrée.
    echec = Erreur::depuisErrno(errno, std::string(outil) + " : pas de fichier converti");
  }
  if (echec) ::unlink(sortie.c_str());
  ::rmdir(prive.c_str());  // échoue sans dommage si sips y a laissé autre chose
  if (echec) return rien(echec);

  // Le fichier converti reste au cache quoi qu'on décide ici.
  std::uint64_t taille = 0;
  Png png = lireFichier(dest, lecture, &taille);
  if (!png) return rien(Erreur("conversion illisible dans le cache"));
  if (png->size() > IconeMax) {
    return rien(Erreur("conversion de " + std::to_string(taille) + " octets, plus que " +
                       std::to_string(IconeMax)));
  }
  if (!EstPNG(std::string_view(*png))) return rien(Erreur("la conversion n'est pas un PNG"));
  return png;
}

// L'icône que macOS montre pour l'application `app` (NSWorkspace iconForFile), dessinée
// dans une image de 128 × 128 pixels et écrite en PNG au chemin donné. En JavaScript
// pour Automation (osascript -l JavaScript), qui joint AppKit sans rien compiler : les
// arguments qui suivent le script vont à son gestionnaire run.
constexpr const char kScriptIcone[] = R"(ObjC.import("AppKit");
function run(argv) {
  var image = $.NSWorkspace.sharedWorkspace.iconForFile(argv[0]);
  var cote = 128;
  var rep = $.NSBitmapImageRep.alloc.initWithBitmapDataPlanesPixelsWidePixelsHighBitsPerSampleSamplesPerPixelHasAlphaIsPlanarColorSpaceNameBytesPerRowBitsPerPixel(null, cote, cote, 8, 4, true, false, $.NSDeviceRGBColorSpace, 0, 0);
  $.NSGraphicsContext.saveGraphicsState;
  $.NSGraphicsContext.setCurrentContext($.NSGraphicsContext.graphicsContextWithBitmapImageRep(rep));
  image.drawInRectFromRectOperationFraction($.NSMakeRect(0, 0, cote, cote), $.NSZeroRect, $.NSCompositingOperationCopy, 1);
  $.NSGraphicsContext.restoreGraphicsState;
  var png = rep.representationUsingTypeProperties($.NSBitmapImageFileTypePNG, $());
  if (!png.writeToFileAtomically(argv[1], true)) throw new Error("écriture impossible : " + argv[1]);
})";

}  // namespace

IconeDemandee convertir(const std::string& source, const std::string& cache) {
  struct stat st;
  if (contientNul(source)) return rien(Erreur("chemin coupé par un octet nul"));
  if (::stat(source.c_str(), &st) != 0) return rien(sourceIllisible(source, errno));
  // sips lirait un tube ou un périphérique sans fin : seul un fichier ordinaire est une
  // source.
  if (!S_ISREG(st.st_mode)) {
    return rien(Erreur(guillemets(source) + " n'est pas un fichier ordinaire"));
  }
  // Ce que sips écrit sur sa sortie n'est pas lu ; la capture le borne, comme son temps.
  return parLeCache(source, st, cache, "sips", [&](const std::string& sortie) {
    return capturer(outils().sips, {"-s", "format", "png", "-Z", "128", source, "--out", sortie},
                    false, outils().bornesSips());
  });
}

IconeDemandee iconeDuSysteme(const std::string& app, const std::string& cache) {
  // L'entrée du cache suit l'Info.plist de l'application, que chaque mise à jour
  // réécrit : une application mise à jour redonne son icône.
  const std::string plist = joindreChemins({app, "Contents", "Info.plist"});
  struct stat st;
  if (contientNul(plist)) return rien(Erreur("chemin coupé par un octet nul"));
  if (::stat(plist.c_str(), &st) != 0) return rien(sourceIllisible(plist, errno));
  if (!S_ISREG(st.st_mode)) return rien(Erreur(guillemets(plist) + " n'est pas un fichier ordinaire"));
  return parLeCache(plist, st, cache, "osascript", [&](const std::string& sortie) {
    return capturer(outils().osascript, {"-l", "JavaScript", "-e", kScriptIcone, app, sortie},
                    false, outils().bornes());
  });
}

}  // namespace tavexo
