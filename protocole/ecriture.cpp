// Écriture d'un message : un encodeur JSON à nous, parce que le fil fixe l'ordre des
// champs, les règles d'omission et chaque échappement, et qu'une liste de 60 icônes
// (5 Mo de base64) doit s'écrire sans copie intermédiaire.
#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include "commun/texte.h"
#include "protocole/base64.h"
#include "protocole/protocole.h"

namespace tavexo {
namespace {

// Pire cas d'un texte : chaque octet devient un échappement de six caractères
// (\u00XX, ou \ufffd pour un octet invalide), plus les guillemets.
constexpr std::size_t borneTexte(std::string_view s) { return 6 * s.size() + 2; }
// Tout ce qui n'est pas texte ni PNG (clés, ponctuation, nombres) tient largement dans
// ces marges.
constexpr std::size_t kFixeMessage = 512;
constexpr std::size_t kFixeTouche = 256;

std::size_t borne(const Message& m) {
  std::size_t n = kFixeMessage;
  for (std::string_view s :
       {std::string_view(m.Type), std::string_view(m.Machine), std::string_view(m.Jeton),
        std::string_view(m.Instance),
        std::string_view(m.Raison), std::string_view(m.Erreur), std::string_view(m.ID),
        std::string_view(m.Touche), std::string_view(m.Issue), std::string_view(m.Detail),
        std::string_view(m.Valeur)}) {
    n += borneTexte(s);
  }
  if (m.Dernier) n += borneTexte(m.Dernier->Issue) + borneTexte(m.Dernier->Detail);
  for (const auto& t : m.Touches) {
    n += kFixeTouche + borneTexte(t.ID) + borneTexte(t.Libelle) + borneTexte(t.Genre) +
         borneTexte(t.Icone.Emoji) + base64::tailleEncodee(t.Icone.taillePNG());
  }
  return n;
}

// 1 pour les octets qu'un texte ne peut pas recopier tels quels : contrôles, " et \,
// < > & (que le fil échappe pour qu'une ligne puisse passer dans du HTML), et tout
// octet non ASCII, qu'il faut valider (et U+2028/U+2029 échapper).
constexpr std::array<bool, 256> tableSpeciaux() {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) {
    t[c] = c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
  }
  return t;
}
constexpr std::array<bool, 256> kSpeciaux = tableSpeciaux();

// Écrit dans un tampon déjà dimensionné par `borne` : aucune vérification de place.
class Redacteur {
 public:
  explicit Redacteur(char* p) : p_(p) {}
  char* fin() const { return p_; }

  void brut(std::string_view s) {
    std::memcpy(p_, s.data(), s.size());
    p_ += s.size();
  }
  void car(char c) { *p_++ = c; }

  void texte(std::string_view s) {
    car('"');
    std::size_t debut = 0;
    for (std::size_t i = 0; i < s.size();) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (!kSpeciaux[c]) {
        ++i;
        continue;
      }
      brut(s.substr(debut, i - debut));
      if (c < 0x80) {
        echapperAscii(c);
        ++i;
      } else {
        char32_t cp;
        const std::size_t n = decoderUtf8(s, i, cp);
        if (n == 1) {
          brut("\\ufffd");  // octet qui n'appartient à aucune séquence valide
        } else if (cp == 0x2028 || cp == 0x2029) {
          brut(cp == 0x2028 ? "\\u2028" : "\\u2029");
        } else {
          brut(s.substr(i, n));
        }
        i += n;
      }
      debut = i;
    }
    brut(s.substr(debut));
    car('"');
  }

  template <class Entier>
  void entier(Entier v) {
    p_ = std::to_chars(p_, p_ + 24, v).ptr;
  }

  void booleen(bool v) { brut(v ? "true" : "false"); }

  void png(const Png& b) {
    car('"');
    if (b) p_ = base64::encoder(*b, p_);
    car('"');
  }

 private:
  void echapperAscii(unsigned char c) {
    switch (c) {
      case '"':
        brut("\\\"");
        return;
      case '\\':
        brut("\\\\");
        return;
      case '\b':
        brut("\\b");
        return;
      case '\f':
        brut("\\f");
        return;
      case '\n':
        brut("\\n");
        return;
      case '\r':
        brut("\\r");
        return;
      case '\t':
        brut("\\t");
        return;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        brut("\\u00");
        car(kHex[c >> 4]);
        car(kHex[c & 15]);
      }
    }
  }

  char* p_;
};

void ecrireIcone(Redacteur& r, const Icone& i) {
  r.car('{');
  bool premier = true;
  if (!i.Emoji.empty()) {
    r.brut("\"emoji\":");
    r.texte(i.Emoji);
    premier = false;
  }
  if (i.taillePNG() > 0) {
    r.brut(premier ? "\"png\":" : ",\"png\":");
    r.png(i.PNG);
  }
  r.car('}');
}

void ecrireTouche(Redacteur& r, const Touche& t) {
  r.brut("{\"id\":");
  r.texte(t.ID);
  r.brut(",\"libelle\":");
  r.texte(t.Libelle);
  r.brut(",\"genre\":");
  r.texte(t.Genre);
  r.brut(",\"icone\":");
  ecrireIcone(r, t.Icone);
  if (t.Delai != 0) {
    r.brut(",\"delai\":");
    r.entier(t.Delai);
  }
  if (t.Confirmer) r.brut(",\"confirmer\":true");
  r.car('}');
}

void ecrireIssue(Redacteur& r, const Issue& i) {
  r.brut("{\"issue\":");
  r.texte(i.Issue);
  if (!i.Detail.empty()) {
    r.brut(",\"detail\":");
    r.texte(i.Detail);
  }
  if (i.Age != 0) {
    r.brut(",\"age\":");
    r.entier(i.Age);
  }
  r.car('}');
}

// Un champ texte omis quand il est vide ; `cle` porte déjà sa virgule et ses deux-points.
void champTexte(Redacteur& r, std::string_view cle, const std::string& v) {
  if (v.empty()) return;
  r.brut(cle);
  r.texte(v);
}

}  // namespace

std::string EncoderLigne(const Message& m) {
  std::string ligne;
  ligne.resize(borne(m));
  Redacteur r(ligne.data());
  r.brut("{\"type\":");
  r.texte(m.Type);
  if (m.Protocole != 0) {
    r.brut(",\"protocole\":");
    r.entier(m.Protocole);
  }
  champTexte(r, ",\"machine\":", m.Machine);
  champTexte(r, ",\"jeton\":", m.Jeton);
  champTexte(r, ",\"instance\":", m.Instance);
  champTexte(r, ",\"raison\":", m.Raison);
  if (!m.Touches.empty()) {
    r.brut(",\"touches\":[");
    for (std::size_t i = 0; i < m.Touches.size(); ++i) {
      if (i > 0) r.car(',');
      ecrireTouche(r, m.Touches[i]);
    }
    r.car(']');
  }
  champTexte(r, ",\"erreur\":", m.Erreur);
  champTexte(r, ",\"id\":", m.ID);
  if (m.Ouverte) {
    r.brut(",\"ouverte\":");
    r.booleen(*m.Ouverte);
  }
  if (m.EnCours) {
    r.brut(",\"en_cours\":");
    r.booleen(*m.EnCours);
  }
  if (m.Dernier) {
    r.brut(",\"dernier\":");
    ecrireIssue(r, *m.Dernier);
  }
  if (m.Numero != 0) {
    r.brut(",\"numero\":");
    r.entier(m.Numero);
  }
  champTexte(r, ",\"touche\":", m.Touche);
  champTexte(r, ",\"issue\":", m.Issue);
  champTexte(r, ",\"detail\":", m.Detail);
  champTexte(r, ",\"valeur\":", m.Valeur);
  if (m.Actif) {
    r.brut(",\"actif\":");
    r.booleen(*m.Actif);
  }
  r.brut("}\n");
  ligne.resize(static_cast<std::size_t>(r.fin() - ligne.data()));
  return ligne;
}

Erreur Ecrire(Puits& w, const Message& m) {
  // Une seule écriture par ligne : deux messages écrits sous le verrou de l'appelant ne
  // peuvent pas se mêler, et un message n'est jamais coupé par ce module.
  return w.ecrire(EncoderLigne(m));
}

}  // namespace tavexo
