// Le décodage du texte de config.json en Config : le schéma du fichier, que le cadre des
// décodages stricts (json/decodage_strict.h) parcourt en un seul passage. Il remplit la
// Config comme le ferait le décodage tolérant ; sans faute, les deux décodages donnent
// la même Config, et avec une faute le résultat strict est jeté de toute façon.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agent/config.h"
#include "commun/texte.h"
#include "json/decodage_strict.h"

namespace tavexo {
namespace {

enum Champ : int {
  Ecran,
  Machine,
  Jeton,
  Touches,
  ID,
  Libelle,
  Application,
  Commande,
  Icone,
  Delai,
  Confirmer,
  Sonde,
  Toutes,
};

// Les objets et les listes du fichier.
enum Cadre : int { CadreConfig, CadreTouches, CadreTouche, CadreCommande, CadreSonde };

struct Cle {
  std::string_view nom;
  Champ champ;
};

constexpr Cle kClesConfig[] = {
    {"ecran", Ecran},
    {"machine", Machine},
    {"jeton", Jeton},
    {"touches", Touches},
};

constexpr Cle kClesTouche[] = {
    {"id", ID},
    {"libelle", Libelle},
    {"application", Application},
    {"commande", Commande},
    {"icone", Icone},
    {"delai", Delai},
    {"confirmer", Confirmer},
    {"sonde", Sonde},
    {"toutes", Toutes},
};

template <std::size_t N>
std::string listeCles(const Cle (&cles)[N]) {
  std::string liste;
  for (const Cle& k : cles) {
    if (!liste.empty()) liste += ", ";
    liste += k.nom;
  }
  return liste;
}

template <std::size_t N>
int trouverChamp(const Cle (&cles)[N], std::string_view cle) {
  for (const Cle& k : cles) {
    if (memeCle(cle, k.nom)) return k.champ;
  }
  return SchemaJson::kRefus;
}

class SchemaConfig : public SchemaJson {
 public:
  Config config;

  int champ(int cadre, std::string_view cle) const override {
    return cadre == CadreConfig ? trouverChamp(kClesConfig, cle) : trouverChamp(kClesTouche, cle);
  }

  std::string_view nomChamp(int c) const override {
    for (const Cle& k : kClesConfig) {
      if (k.champ == c) return k.nom;
    }
    for (const Cle& k : kClesTouche) {
      if (k.champ == c) return k.nom;
    }
    return {};
  }

  std::string clesPossibles(int cadre) const override {
    return cadre == CadreTouche ? listeCles(kClesTouche) : listeCles(kClesConfig);
  }

  std::string_view attendu(const PlaceJson& p) const override {
    if (p.cadre == PlaceJson::kRacine) return "un objet";
    if (p.cadre == CadreTouches) return "un objet (une touche)";
    if (p.cadre == CadreCommande || p.cadre == CadreSonde) return "un texte";
    switch (p.champ) {
      case Touches: return "une liste de touches";
      case Commande:
      case Sonde: return "une liste de textes";
      case Delai:
      case Toutes: return "un entier";
      case Confirmer: return "un booléen (true ou false)";
      default: return "un texte";
    }
  }

  int objet(const PlaceJson& p) override {
    if (p.cadre == PlaceJson::kRacine) return CadreConfig;
    if (p.cadre == CadreTouches) {
      config.Touches.emplace_back();
      return CadreTouche;
    }
    return kRefus;
  }

  int liste(const PlaceJson& p) override {
    if (p.liste || p.cadre == PlaceJson::kRacine) return kRefus;
    if (p.champ == Touches) {
      config.Touches.clear();  // une clé répétée : la dernière l'emporte
      return CadreTouches;
    }
    if (p.champ == Commande) {
      touche().Commande.clear();
      return CadreCommande;
    }
    if (p.champ == Sonde) {
      touche().Sonde.clear();
      return CadreSonde;
    }
    return kRefus;
  }

  void null(const PlaceJson& p) override {
    if (p.cadre == PlaceJson::kRacine) return;  // un fichier « null » : une Config vide
    if (p.cadre == CadreTouches) {
      config.Touches.emplace_back();
    } else if (p.cadre == CadreCommande) {
      touche().Commande.emplace_back();
    } else if (p.cadre == CadreSonde) {
      touche().Sonde.emplace_back();
    } else if (std::string* t = champTexte(p.champ)) {
      t->clear();
    } else if (p.champ == Touches) {
      config.Touches.clear();
    } else if (p.champ == Commande) {
      touche().Commande.clear();
    } else if (p.champ == Sonde) {
      touche().Sonde.clear();
    } else if (p.champ == Toutes) {
      touche().Toutes.reset();
    } else if (p.champ == Delai) {
      touche().Delai = 0;
    } else if (p.champ == Confirmer) {
      touche().Confirmer = false;
    }
  }

  bool texte(const PlaceJson& p, std::string& valeur) override {
    if (p.cadre == CadreCommande) {
      touche().Commande.push_back(std::move(valeur));
      return true;
    }
    if (p.cadre == CadreSonde) {
      touche().Sonde.push_back(std::move(valeur));
      return true;
    }
    if (p.cadre == PlaceJson::kRacine || p.liste) return false;
    std::string* t = champTexte(p.champ);
    if (t == nullptr) return false;
    *t = std::move(valeur);
    return true;
  }

  bool accepte(const PlaceJson& p, GenreJson g) const override {
    if (p.cadre != CadreTouche) return false;
    return (g == GenreJson::Booleen && p.champ == Confirmer) ||
           (g == GenreJson::Entier && (p.champ == Delai || p.champ == Toutes));
  }

  void booleen(const PlaceJson&, bool valeur) override { touche().Confirmer = valeur; }
  void entier(const PlaceJson& p, std::int64_t valeur) override {
    if (p.champ == Toutes) {
      touche().Toutes = valeur;
    } else {
      touche().Delai = valeur;
    }
  }

 private:
  ToucheConfig& touche() { return config.Touches.back(); }

  std::string* champTexte(int c) {
    switch (c) {
      case Ecran: return &config.Ecran;
      case Machine: return &config.Machine;
      case Jeton: return &config.Jeton;
      case ID: return &touche().ID;
      case Libelle: return &touche().Libelle;
      case Application: return &touche().Application;
      case Icone: return &touche().Icone;
      default: return nullptr;
    }
  }
};

}  // namespace

DecodageConfig decoderConfig(std::string_view brut) {
  SchemaConfig schema;
  Erreur faute = decoderStrict(brut, schema);
  return {std::move(schema.config), std::move(faute)};
}

}  // namespace tavexo
