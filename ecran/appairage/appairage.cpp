/*
 * Pairs devices with the page and holds both ends of a local text channel. On the screen's side,
 * Appairage trades a code for a new device entry and answers channel requests in JSON. On the
 * command's side, commandeAppairer sends one request, checks the JSON and prints links, a QR code
 * or the list. When nobody listens on the channel, listing and forgetting fall back on the device
 * file, while asking for a code fails, since codes come from the running screen. Request words and
 * JSON keys must stay the same on both sides.
 */
#include "ecran/appairage/appairage.h"

#include <nlohmann/json.hpp>

#include "ecran/appairage/qr.h"
#include "json/ecriture.h"
#include "systeme/canal_local.h"
#include "systeme/sha256.h"

namespace tavexo {

namespace {

using json = nlohmann::json;

// La liste du canal (« liste ») : ce que `--liste` montre.
json listeJson(const Appareils& appareils) {
  // Only the name and the two dates are copied, so nothing else a Fiche holds leaves by the
  // channel. lister also calls this for the file, which gives both sources the same shape.
  json liste = json::array();
  for (const Appareils::Fiche& f : appareils.liste()) {
    liste.push_back({{"nom", f.nom}, {"appaire", texteDate(f.appaire)}, {"utilise", texteDate(f.utilise)}});
  }
  return liste;
}

void ecrire(std::FILE* f, const std::string& texte) {
  std::fwrite(texte.data(), 1, texte.size(), f);
  std::fflush(f);
}

}  // namespace

std::string cheminCanalAppairage(std::string_view home) {
  return std::string(home) + "/Library/Application Support/tavexo/ecran.sock";
}

std::string lienAppairage(const std::string& url, const std::string& code) {
  return url + "appairer#" + code;
}

const Erreur& ErrCodeRefuse() {
  static const Erreur e("code d'appairage refusé");
  return e;
}

Resultat<std::unique_ptr<Appairage>> Appairage::ouvrir(std::string cheminAppareils,
                                                       CodesAppairage::Horloge horloge) {
  auto a = Appareils::ouvrir(std::move(cheminAppareils));
  if (a.erreur) return {nullptr, a.erreur};
  return {std::unique_ptr<Appairage>(new Appairage(std::move(a.valeur), std::move(horloge))), {}};
}

Resultat<Appairage::AppareilDonne> Appairage::echanger(std::string_view identifiantCode,
                                                     std::string_view nom, std::int64_t maintenant,
                                                     std::optional<Appareils::Fiche>* oublie) {
  // The code is judged first: unless the outcome is Accepte, ajouter is not called and the device
  // list stays as it was.
  const CodesAppairage::Consommation c = codes_.consommer(identifiantCode);
  if (c.issue != CodesAppairage::Issue::Accepte) {
    return {{}, Erreur::envelopper(texteRefusCode(c.issue), ErrCodeRefuse())};
  }
  auto ajoute = appareils_->ajouter(nom, maintenant, oublie);
  if (ajoute.erreur) return {{}, ajoute.erreur};
  AppareilDonne donne;
  donne.identifiant = ajoute.valeur.identifiant;
  donne.nom = ajoute.valeur.nom;
  // The reply carries the device's key only in encrypted form, under the key that came with the
  // code. The new identifier is also an input, so this step has to follow ajouter.
  donne.cleChiffree = hex(chiffrerCle(ajoute.valeur.cle, c.cle, donne.identifiant));
  return {std::move(donne), {}};
}

std::string Appairage::repondreCanal(const std::string& demande,
                                     const std::function<std::vector<std::string>()>& adresses) {
  if (demande == "code") {
    // One pair holds the code in two forms: one to put in a link, one to type, split into groups
    // here. adresses is called for this request alone.
    const CodesAppairage::Paire p = codes_.nouveaux();
    return texteJson({{"lien", p.lien}, {"code", codeParGroupes(p.saisie)}, {"adresses", adresses()}});
  }
  if (demande == "liste") return texteJson({{"appareils", listeJson(*appareils_)}});
  if (demande == "oublier") {
    const auto n = appareils_->oublier();
    if (n.erreur) return texteJson({{"erreur", n.erreur.message()}});
    return texteJson({{"oublies", n.valeur}});
  }
  // The trailing space tells this request from the bare word handled above. "oublier iPad ·
  // Safari" passes on "iPad · Safari": the rest is taken whole, spaces included.
  constexpr std::string_view kOublierUn = "oublier ";
  if (demande.rfind(kOublierUn, 0) == 0) {
    const auto f = appareils_->oublierUn(std::string_view(demande).substr(kOublierUn.size()));
    if (f.erreur) return texteJson({{"erreur", f.erreur.message()}});
    return texteJson({{"oublies", 1}, {"nom", f.valeur.nom}});
  }
  return texteJson({{"erreur", "demande inconnue"}});
}

namespace {

// Une adresse de page qu'aucune tablette n'ouvre : la machine même.
bool adresseDeBoucle(const std::string& url) {
  // The prefixes follow the form urlPage writes, brackets included for IPv6; "127." covers the
  // whole 127/8 block.
  return url.rfind("http://127.", 0) == 0 || url.rfind("http://[::1]", 0) == 0 ||
         url.rfind("http://localhost", 0) == 0;
}

int oublier(const std::string& home, const std::string& designation, std::FILE* sortie,
            std::FILE* erreurs) {
  const std::string demande = designation.empty() ? "oublier" : "oublier " + designation;
  const Resultat<std::string> reponse = demanderCanal(cheminCanalAppairage(home), demande);
  if (reponse.erreur) {
    // Only the answer that nobody is listening permits touching the file. Any other failure may
    // mean a running screen that still holds the list, so the command stops.
    if (!reponse.erreur.est(ErrPersonneALEcoute())) {
      ecrire(erreurs, "tavexo-ecran appairer : l'écran en marche n'a pas pu être joint (" +
                          reponse.erreur.message() + ") : rien n'est oublié\n");
      return 1;
    }
    // Personne au canal : le fichier suffit, pourvu qu'aucun écran ne tienne la liste
    // (un écran dont le canal est cassé la récrirait au prochain appairage).
    const auto n = oublierAppareils(cheminAppareils(home), designation);
    if (n.erreur) {
      std::string message = "tavexo-ecran appairer : " + n.erreur.message();
      if (n.erreur.est(ErrEcranEnMarche())) {
        message += ", mais son canal local ne répond pas : rien n'est oublié ; arrêtez l'écran "
                   "(ou relancez-le) puis réessayez";
      }
      ecrire(erreurs, message + "\n");
      return 1;
    }
    ecrire(sortie, designation.empty() ? "aucun écran en marche : appareils oubliés (" +
                                             std::to_string(n.valeur) + ") au fichier\n"
                                       : "aucun écran en marche : appareil oublié au fichier\n");
    return 0;
  }
  // With exceptions turned off, malformed JSON comes back as a discarded value, handled below like
  // an error. A reply without "oublies" is not taken for success either.
  const json j = json::parse(reponse.valeur, nullptr, false);
  if (j.is_discarded() || !j.is_object() || j.contains("erreur") || !j.contains("oublies")) {
    const std::string raison = j.is_object() && j.contains("erreur") && j["erreur"].is_string()
                                   ? j["erreur"].get<std::string>()
                                   : "réponse illisible de l'écran";
    ecrire(erreurs, "tavexo-ecran appairer : " + raison + " : rien n'est oublié\n");
    return 1;
  }
  if (designation.empty()) {
    ecrire(sortie, "appareils oubliés (" + std::to_string(j.value("oublies", 0)) +
                       ") : chacun devra s'appairer de nouveau ; leurs pages ouvertes sont fermées\n");
  } else {
    // The designation may have been a date, so the name in the screen's reply is preferred and the
    // designation is only the fallback.
    ecrire(sortie, "appareil « " + j.value("nom", designation) +
                       " » oublié : il devra s'appairer de nouveau ; ses pages ouvertes sont fermées\n");
  }
  return 0;
}

int lister(const std::string& home, std::FILE* sortie, std::FILE* erreurs) {
  const Resultat<std::string> reponse = demanderCanal(cheminCanalAppairage(home), "liste");
  json j;
  if (reponse.erreur) {
    if (!reponse.erreur.est(ErrPersonneALEcoute())) {
      ecrire(erreurs, "tavexo-ecran appairer : l'écran en marche n'a pas pu être joint (" +
                          reponse.erreur.message() + ")\n");
      return 1;
    }
    // Aucun écran : la liste du fichier, lue sans verrou (rien n'y est écrit).
    auto a = Appareils::ouvrir(cheminAppareils(home), /*verrouPartage=*/false);
    if (a.erreur) {
      ecrire(erreurs, "tavexo-ecran appairer : " + a.erreur.message() + "\n");
      return 1;
    }
    // Gives j the shape of a channel reply, so that the checks and the display below serve both
    // sources.
    j["appareils"] = listeJson(*a.valeur);
  } else {
    j = json::parse(reponse.valeur, nullptr, false);
  }
  // The order of these tests matters: indexing a value that is neither object nor null by key
  // throws, and contains keeps [] from adding a missing key.
  if (j.is_discarded() || !j.is_object() || !j.contains("appareils") || !j["appareils"].is_array()) {
    ecrire(erreurs, "tavexo-ecran appairer : réponse illisible de l'écran\n");
    return 1;
  }
  if (j["appareils"].empty()) {
    ecrire(sortie, "aucun appareil appairé\n");
    return 0;
  }
  std::string texte = "Appareils appairés (" + std::to_string(j["appareils"].size()) + ", " +
                      std::to_string(Appareils::kAppareilsMax) + " au plus) :\n";
  for (const json& a : j["appareils"]) {
    // value throws on anything but an object, so such an entry is skipped.
    if (!a.is_object()) continue;
    texte += "  " + a.value("nom", std::string()) + " — appairé le " + a.value("appaire", std::string()) +
             ", servi le " + a.value("utilise", std::string()) + "\n";
  }
  texte += "Pour en oublier un : tavexo-ecran appairer --oublier NOM (ou sa date d'appairage)\n";
  ecrire(sortie, texte);
  return 0;
}

}  // namespace

// Returns 2 for wrong arguments, 1 for a failure and 0 once the request is carried out. HOME is
// checked before any connection because the channel and file paths are built from it.
int commandeAppairer(const std::vector<std::string>& arguments, const std::string& home,
                     bool couleurs, std::FILE* sortie, std::FILE* erreurs) {
  const auto usage = [&] {
    ecrire(erreurs, "usage : tavexo-ecran appairer [--liste | --oublier [NOM | DATE]]\n");
    return 2;
  };
  bool oublierTout = false, liste = false;
  std::string designation;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& a = arguments[i];
    // Everything after --oublier becomes the designation, even a word that looks like an option;
    // with nothing after it, the designation stays empty and all devices are forgotten. --liste
    // followed by --oublier, or given twice, is a usage error.
    if (a == "--oublier" && !oublierTout && !liste) {
      oublierTout = true;
      // La désignation peut tenir en plusieurs mots (« iPad · Safari », une date et son
      // heure) : tout ce qui suit.
      for (++i; i < arguments.size(); ++i) designation += (designation.empty() ? "" : " ") + arguments[i];
    } else if (a == "--liste" && !oublierTout && !liste) {
      liste = true;
    } else {
      return usage();
    }
  }
  if (home.empty()) {
    ecrire(erreurs, "tavexo-ecran appairer : HOME n'est pas défini\n");
    return 1;
  }
  if (oublierTout) return oublier(home, designation, sortie, erreurs);
  if (liste) return lister(home, sortie, erreurs);
  const Resultat<std::string> reponse = demanderCanal(cheminCanalAppairage(home), "code");
  if (reponse.erreur) {
    std::string message = "tavexo-ecran appairer : " + reponse.erreur.message();
    if (reponse.erreur.est(ErrPersonneALEcoute())) {
      message += " : lancez d'abord l'écran avec sa page ouverte au réseau (--web 0.0.0.0:8080)";
    }
    ecrire(erreurs, message + "\n");
    return 1;
  }
  const json j = json::parse(reponse.valeur, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    ecrire(erreurs, "tavexo-ecran appairer : réponse illisible de l'écran\n");
    return 1;
  }
  if (j.contains("erreur")) {
    ecrire(erreurs, "tavexo-ecran appairer : " + j.value("erreur", std::string()) + "\n");
    return 1;
  }
  // Missing fields become empty strings here; they are rejected below, before the links built from
  // them are used.
  const std::string lien = j.value("lien", std::string());
  const std::string code = j.value("code", std::string());
  std::vector<std::string> liens, locales;
  if (j.contains("adresses") && j["adresses"].is_array()) {
    for (const json& a : j["adresses"]) {
      if (!a.is_string()) continue;
      const std::string url = a.get<std::string>();
      // A tablet opening a loopback address would reach itself, so these are set apart and shown
      // only when no other address is left.
      if (adresseDeBoucle(url)) {
        locales.push_back(url);
      } else {
        liens.push_back(lienAppairage(url, lien));
      }
    }
  }
  if (lien.empty() || code.empty()) {
    ecrire(erreurs, "tavexo-ecran appairer : réponse illisible de l'écran\n");
    return 1;
  }
  if (liens.empty()) {
    // La page n'écoute que sur la machine même : aucune tablette ne l'atteint, et le
    // panneau de la machine n'a rien à appairer.
    std::string message =
        "tavexo-ecran appairer : la page n'est pas ouverte au réseau : aucune tablette ne "
        "peut l'atteindre. Pour l'ouvrir, écrivez « \"web\": \"0.0.0.0:8080\" » dans ecran.json "
        "(ou lancez l'écran avec --web 0.0.0.0:8080), puis relancez-le.\n";
    for (const std::string& l : locales) {
      message += "Sur cette machine même (un panneau, un kiosque), la page s'ouvre sans appairage : " + l + "\n";
    }
    ecrire(erreurs, message);
    return 1;
  }
  std::string texte =
      "Ouvrez l'un de ces liens sur la tablette (une seule fois, dans les 10 minutes) :\n";
  for (const std::string& l : liens) texte += "  " + l + "\n";
  // Only the first link is encoded, so the order of "adresses" decides which one gets scanned. If
  // encoding fails, the links and the typed code still suffice and the command succeeds.
  const Resultat<CodeQr> qr = coderQr(liens.front());
  if (!qr.erreur) {
    texte += "ou visez ce code avec son appareil photo :\n" + dessinerQr(qr.valeur, couleurs);
  }
  texte += "ou, dans la page déjà ouverte (l'appli de l'écran d'accueil), tapez ce code :\n  " +
           code + "\n";
  ecrire(sortie, texte);
  return 0;
}

}  // namespace tavexo
