#include "agent/macos.h"

#include "commun/texte.h"

namespace tavexo {

namespace {

// Les messages que `open -b` imprime quand aucune application n'a l'id demandé : selon
// la version de macOS, l'un, l'autre ou les deux.
constexpr std::string_view kIntrouvable = "LSCopyApplicationURLsForBundleIdentifier";
constexpr std::string_view kIntrouvableAutre = "Unable to find application with bundle identifier";

constexpr std::string_view kBundleID = "bundleID=\"";

// \s des expressions du listage : l'espace ASCII sans \v.
bool estBlanc(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

namespace {
char minuscule(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::size_t HachageSansCasse::operator()(const std::string& s) const {
  std::string bas(s);
  for (char& c : bas) c = minuscule(c);
  return std::hash<std::string>()(bas);
}

bool EgalSansCasse::operator()(const std::string& a, const std::string& b) const {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (minuscule(a[i]) != minuscule(b[i])) return false;
  }
  return true;
}

const Erreur& ErrAppIntrouvable() {
  static const Erreur e("app introuvable");
  return e;
}

Erreur erreurOpen(std::string_view sortie, const Erreur& err) {
  const std::string_view texte = rognerEspaces(sortie);
  if (texte.find(kIntrouvable) != std::string_view::npos ||
      texte.find(kIntrouvableAutre) != std::string_view::npos) {
    return ErrAppIntrouvable();
  }
  if (texte.empty()) return err;
  return Erreur(tronquer(texte.substr(0, texte.find('\n'))));
}

Ouvertes bundlesOuverts(std::string_view sortie) {
  Ouvertes ouvertes;
  const std::size_t n = sortie.size();
  // `p` est toujours un début de ligne (début du texte ou juste après « \n ») où une
  // correspondance peut commencer. Toutes les lignes dont les blancs mènent au même
  // caractère réussissent ou échouent ensemble : après un échec, on repart donc de la
  // ligne qui suit ce caractère, ce qui garde le parcours linéaire.
  std::size_t p = 0;
  while (p < n) {
    std::size_t q = p;
    while (q < n && estBlanc(sortie[q])) ++q;
    std::size_t suite = q;  // où chercher la fin de ligne avant la tentative suivante
    if (sortie.substr(q, kBundleID.size()) == kBundleID) {
      const std::size_t debut = q + kBundleID.size();
      const std::size_t fin = sortie.find('"', debut);
      // Sans guillemet fermant ici, il n'y en a pas non plus pour les lignes suivantes.
      if (fin == std::string_view::npos) break;
      if (fin > debut) ouvertes[std::string(sortie.substr(debut, fin - debut))] = true;
      // Après une correspondance, la suivante ne peut commencer qu'après elle ; après
      // des guillemets vides, le guillemet fermant n'est pas une fin de ligne.
      suite = fin + 1;
    }
    const std::size_t nl = sortie.find('\n', suite);
    if (nl == std::string_view::npos) break;
    p = nl + 1;
  }
  return ouvertes;
}

std::string nomIcns(std::string_view s) {
  const std::string_view nom = rognerEspaces(s);
  for (std::size_t i = nom.size(); i > 0; --i) {
    if (nom[i - 1] == '/') break;
    if (nom[i - 1] == '.') return std::string(nom);
  }
  return std::string(nom) + ".icns";
}

std::string nettoyerChemin(std::string_view chemin) {
  if (chemin.empty()) return ".";
  const bool absolu = chemin[0] == '/';
  const std::size_t n = chemin.size();
  std::string sortie;
  sortie.reserve(n);
  std::size_t r = 0;
  // `butee` : longueur de `sortie` en deçà de laquelle un « .. » ne remonte plus
  // (la racine, ou des « .. » déjà gardés en tête d'un chemin relatif).
  std::size_t butee = 0;
  if (absolu) {
    sortie.push_back('/');
    r = 1;
    butee = 1;
  }
  while (r < n) {
    if (chemin[r] == '/') {
      ++r;
    } else if (chemin[r] == '.' && (r + 1 == n || chemin[r + 1] == '/')) {
      ++r;
    } else if (chemin[r] == '.' && chemin[r + 1] == '.' && (r + 2 == n || chemin[r + 2] == '/')) {
      r += 2;
      if (sortie.size() > butee) {
        std::size_t w = sortie.size() - 1;
        while (w > butee && sortie[w] != '/') --w;
        sortie.resize(w);
      } else if (!absolu) {
        if (!sortie.empty()) sortie.push_back('/');
        sortie += "..";
        butee = sortie.size();
      }
    } else {
      if (sortie.size() != (absolu ? 1u : 0u)) sortie.push_back('/');
      while (r < n && chemin[r] != '/') sortie.push_back(chemin[r++]);
    }
  }
  if (sortie.empty()) return ".";
  return sortie;
}

std::string joindreChemins(std::initializer_list<std::string_view> elements) {
  std::string joint;
  bool premier = true;
  for (std::string_view e : elements) {
    if (e.empty()) continue;
    if (!premier) joint.push_back('/');
    joint += e;
    premier = false;
  }
  if (premier) return "";
  return nettoyerChemin(joint);
}

}  // namespace tavexo
