#include "ecran/reglages.h"

#include <cerrno>

#include "commun/texte.h"
#include "json/decodage_strict.h"
#include "systeme/fichiers.h"

namespace tavexo {

namespace {

enum Champ : int { Port, Web, Jeton, Noms };
enum Cadre : int { CadreReglages, CadreNoms };

struct Cle {
  std::string_view nom;
  Champ champ;
};

constexpr Cle kCles[] = {
    {"port", Port},
    {"web", Web},
    {"jeton", Jeton},
    {"noms", Noms},
};

// ecran.json : un objet de textes et une liste de noms. Une clé absente (ou null) reste
// vide, pour que l'option de la ligne de commande ou la valeur par défaut s'applique.
class SchemaReglages : public SchemaJson {
 public:
  ReglagesEcran reglages;

  int champ(int, std::string_view cle) const override {
    for (const Cle& k : kCles) {
      if (memeCle(cle, k.nom)) return k.champ;
    }
    return kRefus;
  }

  std::string_view nomChamp(int c) const override {
    for (const Cle& k : kCles) {
      if (k.champ == c) return k.nom;
    }
    return {};
  }

  std::string clesPossibles(int) const override {
    std::string liste;
    for (const Cle& k : kCles) {
      if (!liste.empty()) liste += ", ";
      liste += k.nom;
    }
    return liste;
  }

  std::string_view attendu(const PlaceJson& p) const override {
    if (p.cadre == PlaceJson::kRacine) return "un objet";
    if (p.cadre == CadreNoms) return "un texte";
    return p.champ == Noms ? "une liste de textes" : "un texte";
  }

  int objet(const PlaceJson& p) override {
    return p.cadre == PlaceJson::kRacine ? CadreReglages : kRefus;
  }

  int liste(const PlaceJson& p) override {
    if (p.cadre != CadreReglages || p.champ != Noms) return kRefus;
    reglages.noms.emplace().clear();  // une clé répétée : la dernière l'emporte
    return CadreNoms;
  }

  void null(const PlaceJson& p) override {
    // Dans ecran.json, null vaut absence : l'option de la ligne de commande, ou rien.
    if (p.cadre == CadreNoms) {
      reglages.noms->emplace_back();
    } else if (p.cadre == CadreReglages) {
      if (p.champ == Noms) reglages.noms.reset();
      else if (std::optional<std::string>* t = champTexte(p.champ)) t->reset();
    }
  }

  bool texte(const PlaceJson& p, std::string& valeur) override {
    if (p.cadre == CadreNoms) {
      reglages.noms->push_back(std::move(valeur));
      return true;
    }
    std::optional<std::string>* t = p.cadre == CadreReglages ? champTexte(p.champ) : nullptr;
    if (t == nullptr) return false;
    t->emplace(std::move(valeur));
    return true;
  }

  bool accepte(const PlaceJson&, GenreJson) const override { return false; }
  void booleen(const PlaceJson&, bool) override {}
  void entier(const PlaceJson&, std::int64_t) override {}

 private:
  std::optional<std::string>* champTexte(int c) {
    switch (c) {
      case Port: return &reglages.port;
      case Web: return &reglages.web;
      case Jeton: return &reglages.jeton;
      default: return nullptr;
    }
  }
};

}  // namespace

std::string cheminReglagesEcran(std::string_view home) {
  return std::string(home) + "/Library/Application Support/tavexo/ecran.json";
}

Resultat<ReglagesEcran> lireReglagesEcran(const std::string& chemin) {
  // Même lecture que config.json : mêmes limites, mêmes droits, mêmes messages.
  Resultat<std::string> contenu = lireFichierPrive(chemin, "ecran.json");
  if (contenu.erreur) {
    // Sans fichier, l'écran tourne sur ses options : ce n'est pas une faute. Un lien
    // qui ne mène nulle part est traité de même (stat suit les liens).
    if (contenu.erreur.numero() == ENOENT) return {};
    return {{}, contenu.erreur};
  }
  SchemaReglages schema;
  // Contrairement à l'agent, l'écran ne démarre pas sur une lecture tolérante : un
  // fichier fautif pourrait laisser tomber le jeton ou l'adresse voulus.
  if (Erreur e = decoderStrict(contenu.valeur, schema)) {
    return {{}, Erreur::avecContexte("ecran.json illisible", e)};
  }
  schema.reglages.present = true;
  return {std::move(schema.reglages), {}};
}

}  // namespace tavexo
