#include "ecran/appairage/appairage.h"

#include <nlohmann/json.hpp>

#include "ecran/appairage/qr.h"
#include "json/ecriture.h"
#include "systeme/canal_local.h"

namespace tavexo {

namespace {

using json = nlohmann::json;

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

Resultat<Appareils::Appareil> Appairage::echanger(std::string_view code) {
  const CodesAppairage::Issue issue = codes_.consommer(code);
  if (issue != CodesAppairage::Issue::Accepte) {
    return {{}, Erreur::envelopper(texteRefusCode(issue), ErrCodeRefuse())};
  }
  return appareils_->ajouter();
}

std::string Appairage::repondreCanal(const std::string& demande,
                                     const std::function<std::vector<std::string>()>& adresses) {
  if (demande == "code") {
    return texteJson({{"code", codes_.nouveau()}, {"adresses", adresses()}});
  }
  if (demande == "oublier") {
    const std::size_t n = appareils_->nombre();
    if (const Erreur e = appareils_->oublier()) return texteJson({{"erreur", e.message()}});
    return texteJson({{"oublies", n}});
  }
  return texteJson({{"erreur", "demande inconnue"}});
}

int commandeAppairer(const std::vector<std::string>& arguments, const std::string& home,
                     bool couleurs, std::FILE* sortie, std::FILE* erreurs) {
  bool oublier = false;
  for (const std::string& a : arguments) {
    if (a == "--oublier") {
      oublier = true;
    } else {
      ecrire(erreurs, "usage : tavexo-ecran appairer [--oublier]\n");
      return 2;
    }
  }
  if (home.empty()) {
    ecrire(erreurs, "tavexo-ecran appairer : HOME n'est pas défini\n");
    return 1;
  }
  const std::string canal = cheminCanalAppairage(home);
  const Resultat<std::string> reponse = demanderCanal(canal, oublier ? "oublier" : "code");
  if (reponse.erreur) {
    if (oublier && reponse.erreur.est(ErrPersonneALEcoute())) {
      // Aucun écran en marche : le fichier suffit, le prochain écran le lira vide.
      if (const Erreur e = oublierAppareils(cheminAppareils(home))) {
        ecrire(erreurs, "tavexo-ecran appairer : " + e.message() + "\n");
        return 1;
      }
      ecrire(sortie, "appareils oubliés : chacun devra s'appairer de nouveau\n");
      return 0;
    }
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
  if (oublier) {
    ecrire(sortie, "appareils oubliés (" + std::to_string(j.value("oublies", 0)) +
                       ") : chacun devra s'appairer de nouveau\n");
    return 0;
  }
  const std::string code = j.value("code", std::string());
  std::vector<std::string> liens;
  if (j.contains("adresses") && j["adresses"].is_array()) {
    for (const json& a : j["adresses"]) {
      if (a.is_string()) liens.push_back(lienAppairage(a.get<std::string>(), code));
    }
  }
  if (code.empty() || liens.empty()) {
    ecrire(erreurs,
           "tavexo-ecran appairer : l'écran n'a pas d'adresse joignable depuis une tablette "
           "(page web sur la boucle locale, ou aucun réseau)\n");
    return 1;
  }
  std::string texte =
      "Ouvrez l'un de ces liens sur la tablette (une seule fois, dans les 10 minutes) :\n";
  for (const std::string& l : liens) texte += "  " + l + "\n";
  const Resultat<CodeQr> qr = coderQr(liens.front());
  if (!qr.erreur) {
    texte += "ou visez ce code avec son appareil photo :\n" + dessinerQr(qr.valeur, couleurs);
  }
  ecrire(sortie, texte);
  return 0;
}

}  // namespace tavexo
