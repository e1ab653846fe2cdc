#include "agent/config.h"

#include <unistd.h>
#include <utf8proc.h>

#include <cerrno>
#include <cstdlib>

#include "commun/adresse.h"
#include "commun/format.h"
#include "commun/texte.h"
#include "systeme/fichiers.h"

namespace tavexo {
namespace {

// Le nom d'hôte du système, vide s'il n'en donne pas.
std::string nomHote() {
  char nom[256 + 1] = {};  // 255 octets au plus selon POSIX, 256 sur macOS
  if (::gethostname(nom, sizeof nom - 1) != 0) return {};
  return nom;
}

}  // namespace

// Vérifié à la main plutôt que par std::regex : même langage, aucun état partagé entre
// fils, et pas de récursion dont la profondeur suivrait la longueur du texte.
bool bundleValide(std::string_view application) {
  auto alnum = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (application.empty() || !alnum(application[0])) return false;
  for (char c : application.substr(1)) {
    if (!alnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool estChemin(std::string_view icone) {
  // Mise en minuscules de tout le texte, comme le dit le contrat : une séquence invalide
  // devient U+FFFD, ce qui ne change rien aux octets de fin qui comptent.
  std::string minuscules;
  minuscules.reserve(icone.size());
  char32_t cp;
  for (std::size_t i = 0; i < icone.size();) {
    i += decoderUtf8(icone, i, cp);
    encoderUtf8(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp))),
                minuscules);
  }
  return minuscules.size() >= 4 && minuscules.compare(minuscules.size() - 4, 4, ".png") == 0;
}

std::vector<Touche> Config::touches(const FonctionPng& png) const {
  std::vector<Touche> liste;
  liste.reserve(Touches.size());
  for (const ToucheConfig& t : Touches) {
    Touche w;
    w.ID = t.ID;
    w.Libelle = t.Libelle;
    w.Confirmer = t.Confirmer;
    if (!t.Commande.empty()) {
      w.Genre = "commande";
      w.Delai = t.Delai;
    } else {
      w.Genre = "application";
    }
    if (!t.Icone.empty() && !estChemin(t.Icone)) {
      w.Icone.Emoji = t.Icone;
    } else if (png) {
      w.Icone.PNG = png(t);
    }
    liste.push_back(std::move(w));
  }
  return liste;
}

ToucheConfig Config::touche(std::string_view id) const {
  for (const ToucheConfig& t : Touches) {
    if (t.ID == id) return t;
  }
  return {};
}

Resultat<std::string> cheminConfig() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {{}, Erreur("$HOME is not defined")};
  return {std::string(home) + "/Library/Application Support/tavexo/config.json", {}};
}

Erreur verifierIdentite(Config config) {
  if (config.Ecran.empty()) return Erreur("config.json : « ecran » manquant");
  // Vérifiée ici, à la lecture : une adresse fautive est une identité inutilisable,
  // jamais une connexion tentée ailleurs que là où l'utilisateur l'a voulu.
  if (Resultat<Adresse> a = lireAdresse(config.Ecran); a.erreur) {
    return Erreur::avecContexte("config.json : « ecran »", a.erreur);
  }
  if (config.Jeton.empty()) return Erreur("config.json : « jeton » manquant");
  if (Erreur e = VerifierNom(config.Machine)) return Erreur::avecContexte("config.json", e);
  return {};
}

Erreur verifierTouches(Config& config) {
  int n = 0;
  for (ToucheConfig& t : config.Touches) {
    ++n;
    const std::string prefixe = "config.json : touche " + std::to_string(n) + " : ";
    if (t.Application.empty() == t.Commande.empty()) {
      return Erreur(prefixe + "une action, application ou commande");
    }
    if (!t.Application.empty() && !bundleValide(t.Application)) {
      return Erreur(prefixe + quoter(t.Application) + " n'est pas un bundle id");
    }
    if (!t.Commande.empty()) {
      if (t.Commande.front().empty()) return Erreur(prefixe + "commande vide");
      if (t.Delai == 0) t.Delai = DelaiParDefaut;
    }
    if (t.Sonde.empty()) {
      if (t.Toutes) return Erreur(prefixe + "« toutes » sans « sonde »");
      continue;
    }
    if (t.Sonde.front().empty()) return Erreur(prefixe + "sonde sans programme");
    if (!t.Toutes) t.Toutes = ToutesParDefaut;
    if (*t.Toutes < ToutesMin || *t.Toutes > ToutesMax) {
      return Erreur(prefixe + "« toutes » de " + std::to_string(*t.Toutes) + " s, de " +
                    std::to_string(ToutesMin) + " à " + std::to_string(ToutesMax));
    }
  }
  // Sans fonction d'icône : aucun PNG n'est vérifié ici, seule la longueur des emojis.
  if (Erreur e = VerifierTouches(config.touches())) return Erreur::avecContexte("config.json", e);
  return {};
}

LectureConfig lireConfig(const std::string& chemin) { return lireConfig(chemin, nomHote); }

LectureConfig lireConfig(const std::string& chemin, const std::function<std::string()>& hote) {
  Resultat<std::string> contenu = lireFichierPrive(chemin, "config.json");
  if (contenu.erreur) return {{}, false, contenu.erreur};

  DecodageConfig d = decoderConfig(contenu.valeur);
  Config config = std::move(d.config);
  Erreur decodage;
  if (d.erreur) {
    // Ce que le décodage tolérant a pu lire sert à se connecter et à montrer l'erreur à
    // l'écran ; les touches d'un fichier fautif ne sont jamais publiées.
    config.Touches.clear();
    decodage = Erreur::avecContexte("config.json illisible", d.erreur);
  }
  const bool machineDeLHote = config.Machine.empty();
  if (machineDeLHote) config.Machine = hote();

  if (Erreur e = verifierIdentite(config)) {
    // L'utilisateur n'a pas écrit ce nom : le message le dit, et dit quoi faire.
    if (machineDeLHote && !config.Ecran.empty() && !lireAdresse(config.Ecran).erreur &&
        !config.Jeton.empty()) {
      const char* origine = config.Machine.empty()
                                ? "le système ne donne pas de nom d'hôte"
                                : "nom d'hôte du système, pris faute de « machine »";
      e = Erreur::envelopper(
          e.message() + " (" + origine + " : indiquez « machine » dans config.json)", e);
    }
    return {std::move(config), false, decodage ? decodage : e};
  }
  if (decodage) return {std::move(config), true, decodage};
  if (Erreur e = verifierTouches(config)) {
    config.Touches.clear();
    return {std::move(config), true, e};
  }
  return {std::move(config), true, {}};
}

}  // namespace tavexo
