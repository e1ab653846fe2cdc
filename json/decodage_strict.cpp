#include "json/decodage_strict.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <vector>

#include "commun/format.h"
#include "commun/texte.h"

// Le schéma est fixe et peu profond, mais le texte peut être imbriqué à volonté : la
// position dans le schéma tient dans une pile explicite et les valeurs sautées dans un
// compteur de profondeur, jamais dans la pile d'appels. L'analyseur de nlohmann est
// lui-même itératif. Le fichier n'est lu qu'une fois, même s'il pèse plusieurs
// mégaoctets.

namespace tavexo {
namespace {

// --- Positions --------------------------------------------------------------------

// Un itérateur sur le texte qui compte les octets que l'analyseur a pris : les
// événements SAX ne disent pas où ils se trouvent, ce compteur le dit.
class Curseur {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  Curseur(const char* p, std::size_t* lu) : p_(p), lu_(lu) {}
  reference operator*() const { return *p_; }
  Curseur& operator++() {
    ++p_;
    ++*lu_;
    return *this;
  }
  Curseur operator++(int) {
    Curseur avant = *this;
    ++*this;
    return avant;
  }
  bool operator==(const Curseur& autre) const { return p_ == autre.p_; }
  bool operator!=(const Curseur& autre) const { return p_ != autre.p_; }

 private:
  const char* p_;
  std::size_t* lu_;
};

bool dansNombre(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Début d'un texte JSON dont le guillemet fermant précède `fin` : le premier guillemet
// en arrière qui n'est pas échappé (précédé d'un nombre pair de barres).
std::size_t debutTexte(std::string_view t, std::size_t fin) {
  if (fin == 0) return 0;
  for (std::size_t i = fin - 1; i > 0;) {
    --i;
    if (t[i] != '"') continue;
    std::size_t barres = 0;
    while (barres < i && t[i - 1 - barres] == '\\') ++barres;
    if (barres % 2 == 0) return i;
  }
  return 0;
}

// Début d'un nombre qui finit avant `fin`, ou avant le caractère que l'analyseur a lu
// en avance pour savoir que le nombre était fini.
std::size_t debutNombre(std::string_view t, std::size_t fin) {
  std::size_t i = fin;
  if (i > 0 && !dansNombre(t[i - 1])) --i;
  while (i > 0 && dansNombre(t[i - 1])) --i;
  return i;
}

// Vrai quand `t` entier est un nombre JSON : -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool nombreJson(std::string_view t) {
  std::size_t i = 0;
  auto chiffres = [&] {
    const std::size_t debut = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > debut;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!chiffres()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!chiffres()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!chiffres()) return false;
  }
  return i == t.size();
}

// Un nombre bien écrit mais démesuré (1e999, ou un entier de 400 chiffres), remplacé
// avant l'analyse.
struct Demesure {
  std::size_t debut;  // position de son premier caractère
  bool entier;        // écrit sans virgule ni exposant
};

// nlohmann s'arrête net sur un nombre qu'aucun double ne contient, sans reprise
// possible : tout ce qui suit, l'identité comprise, serait perdu pour un fichier bien
// formé. Chacun de ces nombres est donc remplacé sur place par « 0 » suivi d'espaces
// (même longueur : les positions des fautes ne bougent pas), et noté pour que le
// décodeur le refuse comme une valeur du mauvais type. La limite est celle de strtod,
// que nlohmann emploie aussi. Le texte est suivi comme le fait l'analyseur (textes et
// échappements) ; après une faute de syntaxe, ce qu'on y remplace ne sera pas lu.
std::vector<Demesure> neutraliserDemesures(std::string_view& texte, std::string& copie) {
  std::vector<Demesure> trouves;
  std::string nombre;
  bool dansTexte = false;
  for (std::size_t i = 0; i < texte.size(); ++i) {
    const char c = texte[i];
    if (dansTexte) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        dansTexte = false;
      }
      continue;
    }
    if (c == '"') {
      dansTexte = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t fin = i;
    while (fin < texte.size() && dansNombre(texte[fin])) ++fin;
    const std::string_view t = texte.substr(i, fin - i);
    if (nombreJson(t)) {
      nombre.assign(t);
      if (!std::isfinite(std::strtod(nombre.c_str(), nullptr))) {
        trouves.push_back({i, t.find_first_of(".eE") == std::string_view::npos});
        if (texte.data() != copie.data()) {
          copie.assign(texte);
          texte = copie;
        }
        copie[i] = '0';
        std::fill(copie.begin() + static_cast<std::ptrdiff_t>(i + 1),
                  copie.begin() + static_cast<std::ptrdiff_t>(fin), ' ');
      }
    }
    i = fin - 1;
  }
  return trouves;
}

// « ligne L, colonne C » de l'octet `pos` ; les colonnes comptent des caractères.
std::string ligneColonne(std::string_view t, std::size_t pos) {
  std::size_t ligne = 1;
  std::size_t debutLigne = 0;
  for (std::size_t i = 0; i < pos && i < t.size(); ++i) {
    if (t[i] == '\n') {
      ++ligne;
      debutLigne = i + 1;
    }
  }
  const std::size_t colonne =
      compterCaracteres(t.substr(debutLigne, std::min(pos, t.size()) - debutLigne)) + 1;
  return "ligne " + std::to_string(ligne) + ", colonne " + std::to_string(colonne);
}

// --- Fautes de syntaxe ------------------------------------------------------------
//
// Les messages de nlohmann sont en anglais et peuvent citer le texte lu (« last read:
// '…' »), donc le jeton. On n'en garde que des mots connus, traduits ; le texte du
// fichier n'est jamais recopié.

// Le nom français d'un lexème tel que nlohmann le nomme ; vide s'il est inconnu.
std::string nomLexeme(std::string_view nom) {
  struct Nom {
    std::string_view anglais;
    std::string_view francais;
  };
  static constexpr Nom kNoms[] = {
      {"'['", "« [ »"},
      {"'{'", "« { »"},
      {"']'", "« ] »"},
      {"'}'", "« } »"},
      {"':'", "« : »"},
      {"','", "« , »"},
      {"string literal", "un texte entre guillemets"},
      {"number literal", "un nombre"},
      {"true literal", "true"},
      {"false literal", "false"},
      {"null literal", "null"},
      {"end of input", "la fin du texte"},
      {"'[', '{', or a literal", "une valeur"},
  };
  for (const Nom& n : kNoms) {
    if (nom == n.anglais) return std::string(n.francais);
  }
  return {};
}

// Ce que dit en français une erreur du lexeur de nlohmann (un texte, un nombre ou un
// mot mal écrits).
std::string fauteLexeur(std::string_view message) {
  struct Faute {
    std::string_view debut;
    std::string_view francais;
  };
  static constexpr Faute kFautes[] = {
      {"invalid string: control character U+000A",
       "retour à la ligne dans un texte (guillemet fermant oublié ?)"},
      {"invalid string: control character",
       "caractère de contrôle dans un texte : il s'écrit avec « \\ »"},
      {"invalid string: missing closing quote", "texte sans guillemet fermant"},
      {"invalid string: '\\u' must be followed by 4 hex digits",
       "« \\u » doit être suivi de 4 chiffres hexadécimaux"},
      {"invalid string: surrogate", "« \\u » de demi-caractère (substitut) sans son autre moitié"},
      {"invalid string: forbidden character after backslash",
       "après « \\ », seuls \" \\ / b f n r t u sont permis"},
      {"invalid string", "texte mal écrit"},
      {"invalid number", "nombre mal écrit"},
      {"invalid literal",
       "mot inconnu : un texte s'écrit entre guillemets, seuls true, false et null s'en passent"},
      {"invalid BOM", "marque d'ordre des octets (BOM) invalide"},
  };
  for (const Faute& f : kFautes) {
    if (message.substr(0, f.debut.size()) == f.debut) return std::string(f.francais);
  }
  return "JSON mal formé";
}

// --- Le cadre ---------------------------------------------------------------------

std::string_view nomGenre(GenreJson g) {
  switch (g) {
    case GenreJson::Null: return "null";
    case GenreJson::Booleen: return "un booléen";
    case GenreJson::Entier:
    case GenreJson::Nombre: return "un nombre";
    case GenreJson::Texte: return "un texte";
    case GenreJson::Objet: return "un objet";
    case GenreJson::Liste: return "une liste";
  }
  return {};
}

using json = nlohmann::json;

// Un objet ou une liste ouverts.
struct Niveau {
  int cadre;
  bool liste;
  int champ = SchemaJson::kRefus;  // objet : le champ de sa dernière clé lue
  std::size_t elements = 0;        // liste : éléments déjà commencés
};

class Cadre {
 public:
  Cadre(std::string_view texte, std::vector<Demesure> demesures, SchemaJson& schema)
      : texte_(texte), demesures_(std::move(demesures)), schema_(schema) {}

  std::size_t* compteur() { return &lu_; }
  Erreur faute() { return std::move(faute_); }

  // Le texte n'a pas donné une valeur entière (analyse interrompue par une exception).
  void interrompu() { fauteA(texte_.size(), "JSON illisible"); }

  // --- Interface SAX de nlohmann ---

  bool null() {
    if (saut_ > 0) return true;
    PlaceJson p;
    if (!place(p)) return true;
    schema_.null(p);
    return true;
  }

  bool boolean(bool valeur) {
    PlaceJson p;
    if (!accepter(GenreJson::Booleen, GenreJson::Booleen, p)) return true;
    schema_.booleen(p, valeur);
    return true;
  }

  bool number_integer(json::number_integer_t valeur) {
    PlaceJson p;
    if (!accepter(GenreJson::Entier, GenreJson::Entier, p)) return true;
    schema_.entier(p, valeur);
    return true;
  }

  bool number_unsigned(json::number_unsigned_t valeur) {
    PlaceJson p;
    if (!accepter(GenreJson::Entier, GenreJson::Entier, p)) return true;
    if (const Demesure* d = demesure()) {
      fauteValeur(GenreJson::Nombre, d->entier ? "nombre trop grand pour un entier de 64 bits"
                                               : "nombre hors limites");
      return true;
    }
    if (valeur > static_cast<json::number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      fauteValeur(GenreJson::Entier, "nombre trop grand pour un entier de 64 bits");
      return true;
    }
    schema_.entier(p, static_cast<std::int64_t>(valeur));
    return true;
  }

  bool number_float(json::number_float_t, const json::string_t& ecrit) {
    PlaceJson p;
    if (!accepter(GenreJson::Nombre, GenreJson::Entier, p)) return true;
    // nlohmann range parmi les flottants les entiers trop grands pour 64 bits.
    const bool entier = ecrit.find_first_of(".eE") == std::string::npos;
    fauteValeur(GenreJson::Nombre, entier ? "nombre trop grand pour un entier de 64 bits"
                                          : "il faut un entier, sans virgule ni exposant");
    return true;
  }

  bool string(json::string_t& valeur) {
    if (saut_ > 0) return true;
    PlaceJson p;
    if (!place(p)) return true;
    if (!schema_.texte(p, valeur)) fauteType(GenreJson::Texte, p);
    return true;
  }

  bool binary(json::binary_t&) { return true; }  // jamais produit pour du JSON

  bool start_object(std::size_t) { return ouvrir(GenreJson::Objet); }
  bool start_array(std::size_t) { return ouvrir(GenreJson::Liste); }

  bool key(json::string_t& cle) {
    if (saut_ > 0) return true;
    Niveau& n = pile_.back();
    n.champ = schema_.champ(n.cadre, cle);
    // La faute d'une clé inconnue n'est retenue qu'à sa valeur : une chaîne qui n'est pas
    // suivie de « : » n'était pas une clé (peut-être un jeton mal placé), et la faute de
    // syntaxe qui suit l'emporte sans citer ce texte.
    if (n.champ == SchemaJson::kRefus && !faute_) {
      cleInconnue_ = std::move(cle);
      posCle_ = debutTexte(texte_, lu_);
    }
    return true;
  }

  bool end_object() {
    if (saut_ > 0) {
      --saut_;
      return true;
    }
    pile_.pop_back();
    return true;
  }

  bool end_array() { return end_object(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::json::exception& e) {
    fauteSyntaxe(position, e.what());
    return false;
  }

 private:
  // Appelée une fois au début de chaque valeur qui n'est pas sautée : remplit `p`, et
  // compte les éléments des listes pour situer les fautes. Faux pour la valeur d'une clé
  // inconnue, dont la faute est alors notée.
  bool place(PlaceJson& p) {
    if (pile_.empty()) return true;
    Niveau& n = pile_.back();
    p.cadre = n.cadre;
    p.liste = n.liste;
    if (n.liste) {
      ++n.elements;
      return true;
    }
    p.champ = n.champ;
    if (n.champ != SchemaJson::kRefus) return true;
    fauteCle();
    return false;
  }

  // Pour une valeur scalaire autre qu'un texte : vrai quand sa place la prend (comme
  // `question`). Sinon la faute (clé inconnue, ou type `genre`) est notée.
  bool accepter(GenreJson genre, GenreJson question, PlaceJson& p) {
    if (saut_ > 0) return false;
    if (!place(p)) return false;
    if (schema_.accepte(p, question)) return true;
    fauteType(genre, p);
    return false;
  }

  bool ouvrir(GenreJson genre) {
    if (saut_ > 0) {
      ++saut_;
      return true;
    }
    PlaceJson p;
    if (place(p)) {
      const bool liste = genre == GenreJson::Liste;
      const int cadre = liste ? schema_.liste(p) : schema_.objet(p);
      if (cadre != SchemaJson::kRefus) {
        pile_.push_back({cadre, liste});
        return true;
      }
      fauteType(genre, p);
    }
    saut_ = 1;
    return true;
  }

  // Le nombre démesuré remplacé par le « 0 » que l'analyseur vient de lire, s'il en est un.
  const Demesure* demesure() const {
    const std::size_t debut = debutNombre(texte_, lu_);
    const auto trouve =
        std::lower_bound(demesures_.begin(), demesures_.end(), debut,
                         [](const Demesure& d, std::size_t pos) { return d.debut < pos; });
    return trouve != demesures_.end() && trouve->debut == debut ? &*trouve : nullptr;
  }

  // Le chemin des `n` premiers niveaux, pour les messages : « jeton »,
  // « touches[2].delai », « touches[2].commande[1] » ; vide pour l'objet de premier niveau.
  std::string chemin(std::size_t n) const {
    std::string r;
    for (std::size_t i = 0; i < n; ++i) {
      const Niveau& niveau = pile_[i];
      if (niveau.liste) {
        r += "[" + std::to_string(niveau.elements) + "]";
      } else {
        if (!r.empty()) r += ".";
        r += schema_.nomChamp(niveau.champ);
      }
    }
    return r;
  }

  // Où commence la valeur dont l'analyseur vient d'annoncer le début (les objets et les
  // listes) ou la fin (les valeurs scalaires).
  std::size_t debutValeur(GenreJson g) const {
    switch (g) {
      case GenreJson::Texte: return debutTexte(texte_, lu_);
      case GenreJson::Entier:
      case GenreJson::Nombre: return debutNombre(texte_, lu_);
      case GenreJson::Booleen:  // l'analyseur s'arrête sur la dernière lettre du mot
        return lu_ >= 5 && texte_.substr(lu_ - 5, 5) == "false" ? lu_ - 5 : lu_ - 4;
      case GenreJson::Null: return lu_ - 4;
      case GenreJson::Objet:
      case GenreJson::Liste: return lu_ - 1;
    }
    return lu_;
  }

  void fauteA(std::size_t pos, std::string quoi) {
    if (faute_) return;
    faute_ = Erreur(ligneColonne(texte_, pos) + " : " + quoi);
  }

  void fauteType(GenreJson trouve, const PlaceJson& p) {
    if (faute_) return;
    std::string quoi = chemin(pile_.size());
    if (!quoi.empty()) quoi += " : ";
    quoi += "il faut " + std::string(schema_.attendu(p)) + ", pas " + std::string(nomGenre(trouve));
    fauteA(debutValeur(trouve), std::move(quoi));
  }

  void fauteValeur(GenreJson trouve, std::string_view raison) {
    if (faute_) return;
    fauteA(debutValeur(trouve), chemin(pile_.size()) + " : " + std::string(raison));
  }

  void fauteCle() {
    if (faute_) return;
    // Le chemin de l'objet qui porte la clé : « touches[2] : », rien au premier niveau.
    std::string quoi = chemin(pile_.size() - 1);
    if (!quoi.empty()) quoi += " : ";
    // La clé est citée comme %.40q, sans ses guillemets : c'est le texte de l'utilisateur,
    // échappé pour que rien d'illisible n'arrive à l'écran.
    std::string cite = quoter(cleInconnue_, 40);
    quoi += "clé inconnue « " + cite.substr(1, cite.size() - 2) + " » (clés possibles : " +
            schema_.clesPossibles(pile_.back().cadre) + ")";
    fauteA(posCle_, std::move(quoi));
  }

  void fauteSyntaxe(std::size_t position, std::string_view message) {
    if (faute_) return;
    // `position` compte les caractères lus, la fin du texte comprise.
    std::size_t pos = std::min(position > 0 ? position - 1 : 0, texte_.size());
    if (texte_.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      fauteA(pos, "fichier vide : il faut un objet JSON");
      return;
    }
    // « syntax error while parsing CONTEXTE - unexpected X; expected Y », ou, pour une
    // faute du lexeur, « … - MESSAGE; last read: '…' ».
    std::string_view reste = message;
    const std::size_t tiret = reste.find(" - ");
    reste = tiret == std::string_view::npos ? std::string_view() : reste.substr(tiret + 3);
    constexpr std::string_view kInattendu = "unexpected ";
    constexpr std::string_view kAttendu = "; expected ";
    if (reste.substr(0, kInattendu.size()) != kInattendu) {
      fauteA(pos, fauteLexeur(reste));
      return;
    }
    reste.remove_prefix(kInattendu.size());
    const std::size_t point = reste.find(kAttendu);
    const std::string_view brut = reste.substr(0, point);
    const std::string trouve = nomLexeme(brut);
    const std::string voulu =
        point == std::string_view::npos ? std::string() : nomLexeme(reste.substr(point + kAttendu.size()));
    if (brut == "string literal") {
      pos = debutTexte(texte_, std::min(position, texte_.size()));
    } else if (brut == "number literal") {
      pos = debutNombre(texte_, std::min(position, texte_.size()));
    } else if (brut == "true literal" || brut == "null literal") {
      pos = position >= 4 ? position - 4 : 0;
    } else if (brut == "false literal") {
      pos = position >= 5 ? position - 5 : 0;
    }
    if (brut == "end of input") {
      fauteA(pos, voulu.empty() ? "le texte s'arrête trop tôt"
                                : "le texte s'arrête trop tôt : il manque " + voulu);
    } else if (trouve.empty()) {
      fauteA(pos, "JSON mal formé");
    } else if (voulu.empty()) {
      fauteA(pos, trouve + " inattendu ici");
    } else {
      fauteA(pos, "il faut " + voulu + " ici, pas " + trouve + virguleOubliee(brut, voulu, pos));
    }
  }

  // Un texte ou un « { » là où l'analyseur attendait la fin de l'objet ou de la liste,
  // juste après une valeur complète : c'est presque toujours la virgule qui sépare deux
  // éléments qui manque, à la fin de la ligne précédente. Le dire, plutôt que de
  // laisser chercher à l'endroit montré, qui est juste.
  std::string virguleOubliee(std::string_view brut, const std::string& voulu,
                             std::size_t pos) const {
    if (brut != "string literal" && brut != "'{'" && brut != "'['") return {};
    if (voulu != "« } »" && voulu != "« ] »") return {};
    std::size_t avant = std::min(pos, texte_.size());
    while (avant > 0 && std::string_view(" \t\r\n").find(texte_[avant - 1]) != std::string_view::npos) {
      --avant;
    }
    if (avant == 0) return {};
    auto ligne = [this](std::size_t p) {
      return 1 + static_cast<std::size_t>(std::count(texte_.begin(), texte_.begin() + p, '\n'));
    };
    const std::size_t ligneValeur = ligne(avant - 1);
    if (ligneValeur == ligne(pos)) return " (virgule manquante ?)";
    return " (virgule manquante à la fin de la ligne " + std::to_string(ligneValeur) + " ?)";
  }

  std::string_view texte_;
  std::vector<Demesure> demesures_;  // dans l'ordre des positions
  SchemaJson& schema_;
  std::size_t lu_ = 0;  // octets pris par l'analyseur (Curseur)
  Erreur faute_;
  std::vector<Niveau> pile_;
  std::size_t saut_ = 0;  // profondeur dans une valeur sautée, 0 hors d'elle
  std::string cleInconnue_;
  std::size_t posCle_ = 0;
};

}  // namespace

Erreur decoderStrict(std::string_view brut, SchemaJson& schema) {
  // Ce que l'analyseur refuserait mais que nos lecteurs remplacent (octets invalides,
  // demi-caractères isolés), puis les nombres démesurés : sur place, dans une copie
  // faite seulement s'il le faut.
  std::string copie;
  std::string_view texte = preparerJson(brut, copie);
  std::vector<Demesure> demesures = neutraliserDemesures(texte, copie);
  Cadre c(texte, std::move(demesures), schema);
  try {
    Curseur debut(texte.data(), c.compteur());
    Curseur fin(texte.data() + texte.size(), c.compteur());
    json::sax_parse(debut, fin, &c, json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {
    c.interrompu();
  }
  return c.faute();
}

}  // namespace tavexo
