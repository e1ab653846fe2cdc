// Décodage d'une ligne en Message, par l'interface SAX de nlohmann/json.
//
// Le SAX nous donne un parcours itératif : l'analyseur de nlohmann garde sa pile dans
// un vecteur, et la nôtre tient en un petit tableau (message > touches > touche >
// icône) plus un compteur pour les valeurs ignorées. Une ligne de 6 Mio de « [ » ne
// fait donc grossir la pile d'exécution de personne.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "commun/format.h"
#include "commun/texte.h"
#include "protocole/base64.h"
#include "protocole/protocole.h"

namespace tavexo {
namespace {

using json = nlohmann::json;

enum class Champ : std::uint8_t {
  aucun,
  type,
  protocole,
  machine,
  jeton,
  instance,
  raison,
  touches,
  erreur,
  id,
  ouverte,
  enCours,
  dernier,
  valeur,
  actif,
  numero,
  touche,
  issue,
  detail,
  libelle,
  genre,
  icone,
  delai,
  confirmer,
  emoji,
  png,
  age,
};

struct Cle {
  std::string_view nom;
  Champ champ;
};

constexpr Cle kClesMessage[] = {
    {"type", Champ::type},       {"protocole", Champ::protocole},
    {"machine", Champ::machine}, {"jeton", Champ::jeton},
    {"instance", Champ::instance},
    {"raison", Champ::raison},   {"touches", Champ::touches},
    {"erreur", Champ::erreur},   {"id", Champ::id},
    {"ouverte", Champ::ouverte}, {"en_cours", Champ::enCours},
    {"dernier", Champ::dernier}, {"valeur", Champ::valeur},
    {"actif", Champ::actif},     {"numero", Champ::numero},
    {"touche", Champ::touche},   {"issue", Champ::issue},
    {"detail", Champ::detail},
};
constexpr Cle kClesTouche[] = {
    {"id", Champ::id},       {"libelle", Champ::libelle}, {"genre", Champ::genre},
    {"icone", Champ::icone}, {"delai", Champ::delai},     {"confirmer", Champ::confirmer},
};
constexpr Cle kClesIcone[] = {{"emoji", Champ::emoji}, {"png", Champ::png}};
constexpr Cle kClesIssue[] = {
    {"issue", Champ::issue}, {"detail", Champ::detail}, {"age", Champ::age}};

template <std::size_t N>
Champ trouver(const Cle (&cles)[N], std::string_view cle) {
  for (const auto& c : cles) {
    if (c.nom == cle) return c.champ;
  }
  for (const auto& c : cles) {
    if (memeCle(cle, c.nom)) return c.champ;
  }
  return Champ::aucun;
}

std::string_view nomDe(Champ c) {
  for (const auto& k : kClesMessage)
    if (k.champ == c) return k.nom;
  for (const auto& k : kClesTouche)
    if (k.champ == c) return k.nom;
  for (const auto& k : kClesIcone)
    if (k.champ == c) return k.nom;
  for (const auto& k : kClesIssue)
    if (k.champ == c) return k.nom;
  return "?";
}

// Ce qu'un champ attend, pour les messages d'erreur.
const char* attendu(Champ c) {
  switch (c) {
    case Champ::protocole:
    case Champ::delai:
    case Champ::age:
      return "un entier de -9223372036854775808 à 9223372036854775807";
    case Champ::numero:
      return "un entier de 0 à 18446744073709551615";
    case Champ::ouverte:
    case Champ::enCours:
    case Champ::actif:
    case Champ::confirmer:
      return "un booléen";
    case Champ::touches:
      return "un tableau de touches";
    case Champ::icone:
    case Champ::dernier:
      return "un objet";
    case Champ::png:
      return "un texte en base64";
    default:
      return "un texte";
  }
}

// --- Traduction des erreurs de l'analyseur -----------------------------------------

// Les erreurs de nlohmann sont des phrases anglaises de forme fixe ; on en tire le
// sens pour écrire la nôtre.
std::string jetonLu(std::string_view nom) {
  if (nom == "end of input") return "la fin de la ligne";
  if (nom == "string literal") return "un texte";
  if (nom == "number literal") return "un nombre";
  if (nom == "true literal") return "true";
  if (nom == "false literal") return "false";
  if (nom == "null literal") return "null";
  if (nom.size() == 3 && nom.front() == '\'') return "« " + std::string(1, nom[1]) + " »";
  return std::string(nom);
}

std::string jetonAttendu(std::string_view nom, std::string_view contexte) {
  if (nom == "end of input") return "de la fin de la ligne";
  if (nom == "string literal") return "d'une clé entre guillemets";
  if (nom == "':'") return "de « : »";
  if (nom == "']'") return "de « , » ou « ] »";
  if (nom == "'}'") return "de « , » ou « } »";
  if (contexte.find("value") != std::string_view::npos) return "d'une valeur";
  return "de " + std::string(nom);
}

std::string erreurLexeur(std::string_view quoi) {
  struct Traduction {
    std::string_view anglais, francais;
  };
  static constexpr Traduction kTraductions[] = {
      {"invalid string: missing closing quote", "texte sans guillemet fermant"},
      {"invalid string: control character", "caractère de contrôle non échappé dans un texte"},
      {"invalid string: '\\u' must be followed", "« \\u » sans quatre chiffres hexadécimaux"},
      {"invalid string: surrogate", "demi-caractère UTF-16 isolé"},
      {"invalid string: forbidden character after backslash", "échappement inconnu"},
      {"invalid string: ill-formed UTF-8", "UTF-8 invalide"},
      {"invalid number", "nombre mal formé"},
      {"invalid literal", "mot inconnu"},
      {"invalid BOM", "caractère inattendu en début de ligne"},
  };
  for (const auto& t : kTraductions) {
    if (quoi.find(t.anglais) != std::string_view::npos) return std::string(t.francais);
  }
  return "jeton invalide";
}

bool estLettre(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Le mot qui contient l'octet `i` de `texte` : pour un mot inconnu, l'analyseur ne
// garde pas le jeton fautif lui-même.
std::string_view motEn(std::string_view texte, std::size_t i) {
  std::size_t debut = i;
  while (debut > 0 && estLettre(texte[debut - 1])) --debut;
  std::size_t fin = i;
  while (fin < texte.size() && estLettre(texte[fin])) ++fin;
  if (fin == debut && fin < texte.size()) ++fin;  // un seul caractère qui n'est pas une lettre
  return texte.substr(debut, fin - debut);
}

// `position` est le nombre d'octets lus par l'analyseur, fin de texte comprise : on le
// ramène dans la ligne.
std::string traduire(std::string_view texte, std::size_t position, const std::string& dernier,
                     const nlohmann::detail::exception& ex) {
  const std::string_view quoi = ex.what();
  position = std::min(position, texte.size());
  std::string m = "JSON invalide à l'octet " + std::to_string(position) + " : ";
  if (quoi.find("number overflow") != std::string_view::npos) {
    return m + "nombre hors limites " + quoter(dernier, 40);
  }
  if (quoi.find("invalid literal") != std::string_view::npos && position > 0) {
    return m + "mot inconnu " + quoter(motEn(texte, position - 1), 40);
  }
  if (quoi.find("; last read: ") != std::string_view::npos) {
    return m + erreurLexeur(quoi) + " " + quoter(dernier, 40);
  }
  const auto u = quoi.find("unexpected ");
  if (u == std::string_view::npos) return m + "syntaxe incorrecte";
  std::string_view lu = quoi.substr(u + 11);
  std::string_view espere;
  if (const auto pv = lu.find("; expected "); pv != std::string_view::npos) {
    espere = lu.substr(pv + 11);
    lu = lu.substr(0, pv);
  }
  m += jetonLu(lu);
  if (!espere.empty()) m += " au lieu " + jetonAttendu(espere, quoi);
  return m;
}

// --- Le gestionnaire SAX -------------------------------------------------------------

class Decodeur {
 public:
  explicit Decodeur(std::string_view texte) : texte_(texte) {}

  Message m;
  std::string erreur;  // rempli quand le décodage s'arrête sur une faute

  // Interface SAX de nlohmann. Rendre faux arrête l'analyse.
  bool null() {
    if (saut_ > 0) return true;
    if (hauteur_ == 0) return true;  // « null » pour toute la ligne : message vide
    if (cadre() == Cadre::touches) {
      m.Touches.emplace_back();
      return true;
    }
    const Champ c = prendre();
    switch (c) {
      case Champ::aucun:
        break;
      case Champ::ouverte:
        m.Ouverte.reset();
        break;
      case Champ::enCours:
        m.EnCours.reset();
        break;
      case Champ::dernier:
        m.Dernier.reset();
        break;
      case Champ::actif:
        m.Actif.reset();
        break;
      case Champ::touches:
        m.Touches.clear();
        break;
      case Champ::icone:
        touche().Icone = {};
        break;
      case Champ::png:
        touche().Icone.PNG.reset();
        break;
      case Champ::protocole:
        m.Protocole = 0;
        break;
      case Champ::numero:
        m.Numero = 0;
        break;
      case Champ::delai:
        touche().Delai = 0;
        break;
      case Champ::age:
        m.Dernier->Age = 0;
        break;
      case Champ::confirmer:
        touche().Confirmer = false;
        break;
      default:
        texte(c)->clear();
        break;
    }
    return true;
  }

  bool boolean(bool v) {
    if (saut_ > 0) return true;
    if (!dansObjet()) return refuserValeur("un booléen");
    const Champ c = prendre();
    switch (c) {
      case Champ::aucun:
        return true;
      case Champ::ouverte:
        m.Ouverte = v;
        return true;
      case Champ::enCours:
        m.EnCours = v;
        return true;
      case Champ::actif:
        m.Actif = v;
        return true;
      case Champ::confirmer:
        touche().Confirmer = v;
        return true;
      default:
        return refuser(c, "un booléen");
    }
  }

  // nlohmann ne rend un entier signé que pour un nombre écrit avec « - ».
  bool number_integer(std::int64_t v) {
    if (saut_ > 0) return true;
    if (!dansObjet()) return refuserValeur("un nombre");
    const Champ c = prendre();
    if (c == Champ::aucun) return true;
    if (std::int64_t* e = entier(c)) {
      *e = v;
      return true;
    }
    return refuser(c, c == Champ::numero ? "un nombre négatif" : "un nombre");
  }

  bool number_unsigned(std::uint64_t v) {
    if (saut_ > 0) return true;
    if (!dansObjet()) return refuserValeur("un nombre");
    const Champ c = prendre();
    if (c == Champ::aucun) return true;
    if (c == Champ::numero) {
      m.Numero = v;
      return true;
    }
    if (std::int64_t* e = entier(c)) {
      if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return refuser(c, "un entier trop grand");
      }
      *e = static_cast<std::int64_t>(v);
      return true;
    }
    return refuser(c, "un nombre");
  }

  // Un nombre avec fraction ou exposant, ou un entier qui ne tient pas sur 64 bits.
  bool number_float(double, const std::string& ecrit) {
    if (saut_ > 0) return true;
    if (!dansObjet()) return refuserValeur("un nombre");
    const Champ c = prendre();
    if (c == Champ::aucun) return true;
    if (c == Champ::numero || entier(c) != nullptr) {
      const bool entierEcrit = ecrit.find_first_of(".eE") == std::string::npos;
      return refuser(c, entierEcrit ? "un entier hors limites" : "un nombre non entier");
    }
    return refuser(c, "un nombre");
  }

  bool string(std::string& v) {
    if (saut_ > 0) return true;
    if (!dansObjet()) return refuserValeur("un texte");
    const Champ c = prendre();
    if (c == Champ::aucun) return true;
    if (c == Champ::png) {
      std::string octets;
      if (!base64::decoder(v, octets)) return echouer(c, "base64 invalide");
      auto& png = touche().Icone.PNG;
      if (octets.empty()) {
        png.reset();
      } else {
        png = std::make_shared<const std::string>(std::move(octets));
      }
      return true;
    }
    if (std::string* t = texte(c)) {
      // Le tampon du jeton de l'analyseur est vidé au jeton suivant : on peut le prendre.
      *t = std::move(v);
      return true;
    }
    return refuser(c, "un texte");
  }

  bool binary(json::binary_t&) { return refuserValeur("des octets"); }

  bool start_object(std::size_t) {
    if (saut_ > 0) {
      ++saut_;
      return true;
    }
    if (hauteur_ == 0) return empiler(Cadre::message);
    if (cadre() == Cadre::touches) {
      m.Touches.emplace_back();
      return empiler(Cadre::touche);
    }
    const Champ c = prendre();
    switch (c) {
      case Champ::aucun:
        saut_ = 1;
        return true;
      case Champ::icone:
        touche().Icone = {};
        return empiler(Cadre::icone);
      case Champ::dernier:
        m.Dernier.emplace();
        return empiler(Cadre::issue);
      default:
        return refuser(c, "un objet");
    }
  }

  bool end_object() {
    if (saut_ > 0) {
      --saut_;
      return true;
    }
    --hauteur_;
    return true;
  }

  bool start_array(std::size_t) {
    if (saut_ > 0) {
      ++saut_;
      return true;
    }
    if (!dansObjet()) return refuserValeur("un tableau");
    const Champ c = prendre();
    if (c == Champ::aucun) {
      saut_ = 1;
      return true;
    }
    if (c != Champ::touches) return refuser(c, "un tableau");
    m.Touches.clear();
    return empiler(Cadre::touches);
  }

  bool end_array() {
    if (saut_ > 0) {
      --saut_;
      return true;
    }
    --hauteur_;
    return true;
  }

  bool key(std::string& cle) {
    if (saut_ > 0) return true;
    switch (cadre()) {
      case Cadre::message:
        enAttente_ = trouver(kClesMessage, cle);
        break;
      case Cadre::touche:
        enAttente_ = trouver(kClesTouche, cle);
        break;
      case Cadre::icone:
        enAttente_ = trouver(kClesIcone, cle);
        break;
      case Cadre::issue:
        enAttente_ = trouver(kClesIssue, cle);
        break;
      case Cadre::touches:
        break;  // impossible : un tableau n'a pas de clés
    }
    return true;
  }

  bool parse_error(std::size_t position, const std::string& dernier,
                   const nlohmann::detail::exception& ex) {
    erreur = traduire(texte_, position, dernier, ex);
    return false;
  }

 private:
  enum class Cadre : std::uint8_t { message, touches, touche, icone, issue };

  Cadre cadre() const { return pile_[hauteur_ - 1]; }
  bool dansObjet() const { return hauteur_ > 0 && cadre() != Cadre::touches; }

  bool empiler(Cadre c) {
    pile_[hauteur_++] = c;  // au plus quatre niveaux : message > touches > touche > icône
    return true;
  }

  // Le champ de la dernière clé lue, consommé par la valeur qui la suit.
  Champ prendre() {
    const Champ c = enAttente_;
    enAttente_ = Champ::aucun;
    return c;
  }

  Touche& touche() { return m.Touches.back(); }

  std::string* texte(Champ c) {
    const Cadre k = cadre();
    switch (c) {
      case Champ::type:
        return &m.Type;
      case Champ::machine:
        return &m.Machine;
      case Champ::jeton:
        return &m.Jeton;
      case Champ::instance:
        return &m.Instance;
      case Champ::raison:
        return &m.Raison;
      case Champ::erreur:
        return &m.Erreur;
      case Champ::id:
        return k == Cadre::touche ? &touche().ID : &m.ID;
      case Champ::touche:
        return &m.Touche;
      case Champ::valeur:
        return &m.Valeur;
      case Champ::issue:
        return k == Cadre::issue ? &m.Dernier->Issue : &m.Issue;
      case Champ::detail:
        return k == Cadre::issue ? &m.Dernier->Detail : &m.Detail;
      case Champ::libelle:
        return &touche().Libelle;
      case Champ::genre:
        return &touche().Genre;
      case Champ::emoji:
        return &touche().Icone.Emoji;
      default:
        return nullptr;
    }
  }

  std::int64_t* entier(Champ c) {
    switch (c) {
      case Champ::protocole:
        return &m.Protocole;
      case Champ::delai:
        return &touche().Delai;
      case Champ::age:
        return &m.Dernier->Age;
      default:
        return nullptr;
    }
  }

  // Le chemin du champ `c` dans le message, pour situer une faute : « touches[2].delai ».
  std::string chemin(Champ c) const {
    std::string p;
    const std::string indice =
        "touches[" + std::to_string(m.Touches.size() - (cadre() == Cadre::touches ? 0 : 1)) + "]";
    switch (cadre()) {
      case Cadre::message:
        break;
      case Cadre::touches:
        return indice;
      case Cadre::touche:
        p = indice + ".";
        break;
      case Cadre::icone:
        p = indice + ".icone.";
        break;
      case Cadre::issue:
        p = "dernier.";
        break;
    }
    return p + std::string(nomDe(c));
  }

  bool echouer(Champ c, std::string_view faute) {
    erreur = "champ « " + chemin(c) + " » : " + std::string(faute);
    return false;
  }

  bool refuser(Champ c, std::string_view trouve) {
    return echouer(
        c, std::string(attendu(c)) + " était attendu, " + std::string(trouve) + " est venu");
  }

  // Une valeur hors de tout champ : à la racine (il faut un objet) ou comme élément de
  // « touches » (il faut des objets).
  bool refuserValeur(std::string_view trouve) {
    if (hauteur_ == 0) {
      erreur = "un objet JSON était attendu, " + std::string(trouve) + " est venu";
    } else {
      erreur = "champ « " + chemin(Champ::aucun) + " » : un objet était attendu, " +
               std::string(trouve) + " est venu";
    }
    return false;
  }

  std::string_view texte_;  // la ligne analysée, pour situer les fautes
  std::array<Cadre, 4> pile_{};
  std::size_t hauteur_ = 0;
  std::size_t saut_ = 0;  // profondeur dans une valeur ignorée (clé inconnue)
  Champ enAttente_ = Champ::aucun;
};

// --- Préparation de la ligne -----------------------------------------------------------

bool estBlanc(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Erreur illisible(const std::string& raison) {
  return Erreur::envelopper("message illisible : " + raison, ErrMessageIllisible());
}

}  // namespace

Resultat<Message> Lecteur::decoder(std::string_view ligne) {
  try {
    bool vide = true;
    for (char c : ligne) {
      if (!estBlanc(c)) {
        vide = false;
        break;
      }
    }
    if (vide) return {{}, illisible("ligne vide")};
    // Une réponse HTTP : le pair est un serveur web (la page de l'écran, par exemple),
    // pas l'autre bout du protocole. Distinguée, pour que l'appelant puisse le dire.
    if (ligne.substr(0, 5) == "HTTP/") {
      return {{}, Erreur::envelopper("message illisible : une réponse HTTP", ErrReponseHTTP())};
    }
    // L'analyseur prend un octet nul pour la fin du texte : « null\0x » passerait.
    if (const void* nul = std::memchr(ligne.data(), '\0', ligne.size())) {
      const auto pos = static_cast<std::size_t>(static_cast<const char*>(nul) - ligne.data());
      return {{}, illisible("octet nul à l'octet " + std::to_string(pos + 1))};
    }
    // L'analyseur saute une marque d'ordre des octets en tête ; le fil n'en a pas.
    if (ligne.substr(0, 3) == "\xEF\xBB\xBF") {
      return {{}, illisible("marque d'ordre des octets (BOM) en début de ligne")};
    }
    std::string copie;
    const std::string_view texte = preparerJson(ligne, copie);
    Decodeur d(texte);
    const bool ok = json::sax_parse(texte.data(), texte.data() + texte.size(), &d,
                                    json::input_format_t::json, /*strict=*/true);
    if (!ok) return {{}, illisible(d.erreur.empty() ? "JSON invalide" : d.erreur)};
    return {std::move(d.m), {}};
  } catch (const std::bad_alloc&) {
    return {{}, illisible("mémoire insuffisante")};
  } catch (const std::exception& e) {
    return {{}, illisible(std::string("décodage interrompu : ") + e.what())};
  } catch (...) {
    return {{}, illisible("décodage interrompu")};
  }
}

}  // namespace tavexo
