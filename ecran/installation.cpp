#include "ecran/installation.h"

#include <cstdio>
#include <cstdlib>

#include "commun/format.h"
#include "ecran/reglages.h"
#include "ecran/page/serveur_web.h"
#include "service/systemd.h"
#include "systeme/fichiers.h"
#include "systeme/outils.h"

namespace tavexo {

namespace {

// `texte` tel qu'un shell le relit : entre apostrophes, chacune des siennes écrite
// '\''. Le chemin du Mac, « Library/Application Support », a une espace : collé tel
// quel, « chmod 600 » recevrait deux chemins faux.
std::string pourLeShell(const std::string& texte) {
  std::string r = "'";
  for (char c : texte) r += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return r + "'";
}

// Ce qu'il faut écrire pour que l'écran ait un jeton : le README donne le même exemple.
std::string quoiEcrire(const std::string& chemin) {
  return "écrivez-y {\"jeton\": \"…\", \"web\": \"0.0.0.0:8080\"}, avec un jeton de votre "
         "choix de 12 caractères au moins (le même que dans config.json), puis "
         "« chmod 600 " +
         pourLeShell(chemin) + " », et relancez tavexo-ecran installer";
}

// L'écran installé doit pouvoir démarrer : sans jeton, ou avec un jeton trop faible
// pour une adresse ouverte au réseau, il s'arrêterait aussitôt, relancé sans fin.
Erreur verifierReglages(const std::string& chemin) {
  const Resultat<ReglagesEcran> lu = lireReglagesEcran(chemin);
  // Le chemin en tête : l'utilisateur doit savoir quel fichier corriger.
  if (lu.erreur) return Erreur::avecContexte(guillemets(chemin), lu.erreur);
  const ReglagesEcran& r = lu.valeur;
  if (!r.present) {
    return Erreur("pas de jeton pour l'écran : " + guillemets(chemin) + " n'existe pas ; " +
                  quoiEcrire(chemin));
  }
  if (!r.jeton || r.jeton->empty()) {
    return Erreur("pas de jeton dans " + guillemets(chemin) + " ; " + quoiEcrire(chemin));
  }
  // Chaque adresse avec les mots de ce qu'elle ouvre, comme au démarrage de l'écran :
  // « port » est celui des agents, « web » celui de la page.
  struct Ecoute {
    const char* cle;
    const std::optional<std::string>& valeur;
    const char* quoi;
    Erreur (*verifier)(const AdresseWeb&, std::string_view);
  };
  for (const Ecoute& e : {Ecoute{"port", r.port, "adresse du port des agents", verifierJetonPort},
                          Ecoute{"web", r.web, "adresse web", verifierJetonWeb}}) {
    if (!e.valeur) continue;
    const Resultat<AdresseWeb> adresse = lireAdresseEcoute(*e.valeur, e.quoi);
    const std::string contexte = guillemets(chemin) + " : « " + e.cle + " »";
    if (adresse.erreur) return Erreur::avecContexte(contexte, adresse.erreur);
    if (Erreur faible = e.verifier(adresse.valeur, *r.jeton)) {
      return Erreur::avecContexte(contexte, faible);
    }
  }
  return {};
}

Erreur installerLaunchd(const std::string& home, const std::string& exe,
                        const RelancesChargement& relances, const Avertir& avertir) {
  if (const std::string a = avertissementHorsPaquet(exe); !a.empty() && avertir) avertir(a);
  const std::string dest = cheminPlistEcran(home);
  const std::string journal = cheminJournalEcran(home);
  if (Erreur e = inscrireDansLaunchd({std::string(etiquetteEcran), dest, plistEcran(exe, journal)},
                                     relances)) {
    return e;
  }
  ecrireSortie("installé : " + dest + " — journal : " + journal + "\n");
  return {};
}

Erreur installerSystemd(const std::string& home, const std::string& exe) {
  const Resultat<std::string> texte = uniteEcran(exe);
  if (texte.erreur) return texte.erreur;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const std::string dest =
      dossierUnites(home, xdg != nullptr ? xdg : "") + "/" + std::string(kUniteEcran);
  if (Erreur e = inscrireDansSystemd({kUniteEcran, dest, texte.valeur, "tavexo-ecran installer"})) return e;
  std::string lignes =
      "installé : " + dest + " — journal : journalctl --user -u " + std::string(kUniteEcran) + "\n";
  // Sans session ouverte, le gestionnaire de l'utilisateur ne tourne pas : sur une
  // machine sans écran de connexion, l'écran ne démarrerait qu'à la prochaine connexion.
  if (const std::string moi = nomUtilisateur(); !gardeSansSession(moi)) {
    lignes += "sur une machine sans session ouverte, « loginctl enable-linger " + moi +
              " » (en administrateur) le démarre avec la machine\n";
  }
  ecrireSortie(lignes);
  return {};
}

}  // namespace

Resultat<Lanceur> lanceurEnVigueur(bool& choisi) {
  const char* v = std::getenv("TAVEXO_LANCEUR");
  choisi = v != nullptr && *v != '\0';
  if (!choisi) {
    // Le seul endroit où la plateforme décide du lanceur.
#ifdef __APPLE__
    return {Lanceur::launchd, {}};
#else
    return {Lanceur::systemd, {}};
#endif
  }
  const std::string nom = v;
  if (nom == "launchd") return {Lanceur::launchd, {}};
  if (nom == "systemd") return {Lanceur::systemd, {}};
  return {{}, Erreur("TAVEXO_LANCEUR : " + quoter(nom) + " inconnu (launchd ou systemd)")};
}

Resultat<std::string> uniteEcran(std::string_view executable) {
  return uniteSystemd("tavexo-ecran, l'écran de tavexo", executable);
}

std::string plistEcran(std::string_view executable, std::string_view journal) {
  return plistLaunchd({etiquetteEcran, kIdentifiantPaquet, executable, std::nullopt, journal});
}

std::string cheminPlistEcran(const std::string& home) { return cheminPlist(home, etiquetteEcran); }

std::string cheminJournalEcran(const std::string& home) {
  return cheminJournal(home, "tavexo-ecran.log");
}

Erreur installerEcran(const Demarrage& d, Lanceur lanceur, const RelancesChargement& relances,
                      const Avertir& avertir) {
  const Resultat<std::string> programme = cheminProgramme(d);
  if (programme.erreur) return programme.erreur;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Erreur("$HOME is not defined");
  if (Erreur e = verifierReglages(cheminReglagesEcran(home))) return e;
  if (lanceur == Lanceur::launchd)
    return installerLaunchd(home, programme.valeur, relances, avertir);
  return installerSystemd(home, programme.valeur);
}

int commandeInstaller(const Demarrage& d) {
  const auto dire = [](const std::string& ligne) {
    std::fprintf(stderr, "tavexo-ecran : %s\n", ligne.c_str());
  };
  // TAVEXO_OUTILS détourne launchctl et systemctl : jamais en silence, et jamais vers un
  // dossier que d'autres pourraient remplir.
  const Resultat<std::string> outilsRemplaces = dossierOutilsRemplaces();
  if (outilsRemplaces.erreur) {
    dire(outilsRemplaces.erreur.message());
    return 1;
  }
  if (!outilsRemplaces.valeur.empty()) {
    dire("outils pris dans " + quoter(outilsRemplaces.valeur) +
         " (TAVEXO_OUTILS), pas dans le système");
  }
  bool choisi = false;
  const Resultat<Lanceur> lanceur = lanceurEnVigueur(choisi);
  if (lanceur.erreur) {
    dire(lanceur.erreur.message());
    return 1;
  }
  if (choisi) {
    dire(std::string("installation par ") +
         (lanceur.valeur == Lanceur::launchd ? "launchd" : "systemd") + " (TAVEXO_LANCEUR)");
  }
  if (Erreur e = installerEcran(d, lanceur.valeur, {}, dire)) {
    dire(e.message());
    return 1;
  }
  return 0;
}

}  // namespace tavexo
