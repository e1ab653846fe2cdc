// Le guet : configuration relue quand le fichier change, applications ouvertes et
// fermées, icônes des touches.
#include <sys/stat.h>

#include <cerrno>
#include <unordered_set>
#include <utility>

#include "agent/agent.h"
#include "agent/parallele.h"
#include "commun/format.h"
#include "systeme/fichier.h"
#include "systeme/processus.h"

namespace tavexo {

using Horloge = std::chrono::steady_clock;

void Agent::surveiller(Signal& arret) {
  // Les avis d'abord, la première lecture des adresses ensuite : un changement entre
  // les deux ne se perd pas.
  AvisAdresses avis;
  Resultat<AvisAdresses> ouverts = ouvrirAvis();
  if (ouverts.erreur) {
    journal.ecrire("réseau : pas d'avis du noyau (" + ouverts.erreur.message() +
                   ") — adresses relues à chaque tic");
  } else {
    avis = std::move(ouverts.valeur);
  }
  veillerReseau(true);

  // Un tour plus long que la période retarde le suivant ; les tics manqués entre-temps
  // sont perdus, pas rattrapés.
  auto prochain = Horloge::now() + periode;
  Horloge::time_point finRepit{};
  for (;;) {
    // Entre deux tics, l'attente guette aussi les avis, hors du répit qui suit un
    // réveil par eux ; le répit fini, elle reprend avec eux jusqu'au tic.
    const bool enRepit = avis.ouvert() && Horloge::now() < finRepit;
    const auto limite = enRepit ? std::min(prochain, finRepit) : prochain;
    const Signal::Reveil r = arret.attendreJusqua(limite, enRepit ? -1 : avis.descripteur());
    if (r == Signal::Reveil::declenche) return;
    if (r == Signal::Reveil::lisible) {
      // Seules les adresses se jugent tout de suite ; le reste attend son tic.
      finRepit = Horloge::now() + repitAvis;
      if (avisDisentChangement(avis)) veillerReseau(true);
      continue;
    }
    if (Horloge::now() < prochain) continue;  // fin du répit
    ticDeGuet(avis);
    const auto maintenant = Horloge::now();
    prochain += periode;
    while (prochain <= maintenant) prochain += periode;
  }
}

void Agent::ticDeGuet(AvisAdresses& avis) {
  if (aChaqueTic) aChaqueTic();
  // Ce qu'un répit a laissé dans la file se lit ici.
  veillerReseau(!avis.ouvert() || avisDisentChangement(avis));
  const bool relue = relireConfig();
  relireApplications();
  // Les icônes qu'une passe trop longue a remises viennent maintenant, sauf si une
  // relecture vient d'en faire une nouvelle passe entière.
  if (!relue && reprendreIcones()) {
    envoyerTouches();
    envoyerEtats();
  }
}

bool Agent::avisDisentChangement(AvisAdresses& avis) {
  const AvisAdresses::Releve lu = avis.lire();
  if (!lu.erreur) return lu.changement;
  journal.ecrire("réseau : avis du noyau perdus (" + lu.erreur.message() +
                 ") — adresses relues à chaque tic");
  avis = AvisAdresses();
  return true;
}

void Agent::veillerReseau(bool relireAdresses) {
  // La veille d'abord : au réveil, l'adresse a souvent changé aussi, et une seule
  // relance suffit.
  const std::chrono::nanoseconds enVeille = veille();
  const std::optional<std::chrono::nanoseconds> avant = std::exchange(veilleVue_, enVeille);
  bool relancee = false;
  if (avant && enVeille - *avant > veilleMin) {
    const auto secondes = std::chrono::duration_cast<std::chrono::seconds>(enVeille - *avant);
    relancer(Erreur("veille de " + std::to_string(secondes.count()) + " s : reconnexion"));
    relancee = true;
  }
  if (!relireAdresses && !relireAuTic_ && adressesVues_) return;

  // Les adresses de la machine. Une lecture ratée ne dit rien : on recommence au tic
  // suivant, avis ou pas, et l'on compare à ce qu'on avait vu.
  Resultat<AdressesLocales> lues = lireAdresses();
  relireAuTic_ = static_cast<bool>(lues.erreur);
  if (lues.erreur) return;
  // La première lecture juge aussi la connexion s'il y en a une : son adresse a pu
  // changer avant que le guet ne regarde.
  const bool premiere = !adressesVues_;
  const bool changees = !premiere && lues.valeur != *adressesVues_;
  if (!premiere && !changees) return;
  AdressesLocales precedentes = premiere ? AdressesLocales() : std::move(*adressesVues_);
  adressesVues_ = std::move(lues.valeur);
  if (relancee) return;

  std::shared_ptr<Connexion> c;
  bool enAttente;
  {
    Garde garde(mu);
    c = conn ? conn : accueil;
    enAttente = attenteSession != nullptr;
  }
  if (c) {
    // Seule l'adresse de la connexion compte : des interfaces vont et viennent
    // d'elles-mêmes (le Wi-Fi pair à pair du Mac, un VPN) sans rien couper.
    const std::string locale = c->adresseLocale();
    if (!locale.empty() && adressesVues_->count(locale) == 0) {
      relancer(Erreur("adresse locale " + locale + " disparue : reconnexion"));
    }
  } else if (enAttente && changees) {
    // Une interface sans rapport avec l'écran (un conteneur, un VPN, un pont) qui
    // change d'adresse toutes les secondes ne doit pas ramener l'attente au minimum à
    // chaque fois : contre un écran qui refuse, l'agent frapperait à sa porte sans fin.
    if (const Erreur raison = changementVersLEcran(precedentes)) abregerAttente(raison);
  }
}

namespace {

// Une adresse par laquelle on peut joindre une autre machine que celle-ci : ni la
// boucle locale, ni une adresse de lien local, que le système se donne tout seul.
bool menantAuReseau(const std::string& adresse) {
  return adresse.rfind("127.", 0) != 0 && adresse != "::1" && adresse.rfind("fe80:", 0) != 0 &&
         adresse.rfind("169.254.", 0) != 0;
}

bool reseauPresent(const AdressesLocales& adresses) {
  for (const std::string& a : adresses) {
    if (menantAuReseau(a)) return true;
  }
  return false;
}

}  // namespace

Erreur Agent::changementVersLEcran(const AdressesLocales& avant) {
  std::string pair, route;
  {
    Garde garde(mu);
    pair = pairAttente;
    route = routeAttente;
  }
  if (!pair.empty()) {
    // La route vers l'écran : celle du début de l'attente perdue (l'adresse locale de la
    // dernière connexion partie avec elle), ou une route qui apparaît. Sans route du
    // tout, un essai de plus échouerait : l'attente suit son cours.
    const std::string maintenant = routeVers(pair);
    if (maintenant.empty() || maintenant == route) return {};
    return Erreur("route vers l'écran changée (par " + maintenant + ")");
  }
  // L'écran, nommé, n'a jamais été joint : sa route est inconnue. Seule l'arrivée d'un
  // réseau, quand la machine n'en avait pas, peut y mener.
  if (!reseauPresent(avant) && reseauPresent(*adressesVues_)) {
    return Erreur("réseau de la machine retrouvé");
  }
  return {};
}

bool Agent::relireConfig() {
  struct stat etatFichier {};
  if (::stat(chemin.c_str(), &etatFichier) != 0) {
    const Erreur e = Erreur::depuisErrno(errno, "stat " + chemin);
    bool dejaDit;
    {
      Garde garde(mu);
      dejaDit = !dateConfig;
      dateConfig.reset();
      tailleConfig = 0;
      modeConfig = 0;
      // « introuvable » seulement quand il n'y a rien là : une boucle de liens ou un
      // dossier interdit laissent le fichier en place, mais illisible.
      const bool absent = e.numero() == ENOENT || e.numero() == ENOTDIR;
      if (!dejaDit) {
        erreur = std::string(absent ? "config.json introuvable : " : "config.json illisible : ") +
                 e.message();
      }
    }
    if (dejaDit) return false;
    journal.ecrire("config : " + e.message() + " — la précédente reste");
    envoyerTouches();
    return false;
  }

  // Date, taille et mode notés avant la lecture : un fichier cassé n'est signalé qu'une
  // fois, jusqu'à son prochain changement.
  const auto date = dateModification(etatFichier);
  const auto taille = static_cast<std::int64_t>(etatFichier.st_size);
  const mode_t mode = etatFichier.st_mode;
  {
    Garde garde(mu);
    const bool inchange = dateConfig == date && taille == tailleConfig && mode == modeConfig;
    dateConfig = date;
    tailleConfig = taille;
    modeConfig = mode;
    if (inchange) return false;
  }

  LectureConfig lu = lireConfig(chemin);
  bool nouvelleIdentite = false;
  std::size_t nombre = 0;
  std::shared_ptr<Connexion> c;
  {
    Garde garde(mu);
    if (lu.erreur) {
      erreur = lu.erreur.message();
    } else {
      nouvelleIdentite = lu.config.Ecran != config.Ecran || lu.config.Machine != config.Machine ||
                         lu.config.Jeton != config.Jeton;
      if (lu.config.Ecran != config.Ecran) dernierPair.clear();  // un autre écran
      nombre = lu.config.Touches.size();
      config = std::move(lu.config);
      erreur.clear();
      // Avant le lot d'états qui suit : une touche qui perd sa sonde y perd son résultat.
      sondes->configurer(config.Touches);
    }
    // Une session qui attend encore « bienvenue » s'est présentée sous l'ancienne
    // identité : elle se ferme elle aussi.
    c = conn ? conn : accueil;
  }
  if (lu.erreur) {
    journal.ecrire("config : " + lu.erreur.message() + " — la précédente reste");
  } else {
    journal.ecrire("config relue : " + std::to_string(nombre) + " touches");
  }

  calculerIcones();
  if (nouvelleIdentite && c) {
    // La prochaine session se présentera avec la nouvelle identité.
    c->fermer();
    return true;
  }
  // Entre deux sessions, la nouvelle identité (un jeton corrigé, après des refus qui
  // ont fait grandir l'attente jusqu'à 30 s) se présente tout de suite.
  if (nouvelleIdentite) abregerAttente(identiteChangee());
  envoyerTouches();
  envoyerEtats();
  return true;
}

void Agent::relireApplications() {
  Resultat<Ouvertes> liste = apps();
  if (liste.erreur) {
    // Un échec ordinaire se tait, et l'ensemble précédent reste ; un outil arrêté par
    // ses bornes se dit, sans quoi rien n'expliquerait des états figés.
    if (arreteParSesBornes(liste.erreur)) {
      journal.ecrire("applications : " + liste.erreur.message() + " — états inchangés");
    }
    return;
  }

  Garde lot(emission);
  std::vector<Message> changements;
  {
    Garde garde(mu);
    auto ouverte = [](const Ouvertes& o, const std::string& bundle) {
      const auto trouvee = o.find(bundle);
      return trouvee != o.end() && trouvee->second;
    };
    for (const ToucheConfig& t : config.Touches) {
      if (t.Application.empty()) continue;
      const bool maintenant = ouverte(liste.valeur, t.Application);
      if (maintenant == ouverte(ouvertes, t.Application)) continue;
      Message m;
      m.Type = "etat";
      m.ID = t.ID;
      m.Ouverte = maintenant;
      changements.push_back(std::move(m));
    }
    ouvertes.swap(liste.valeur);
    // Une liste part : les états suivront, tous ; le guet n'attend pas derrière elle.
    if (listeEnVol && !changements.empty()) {
      etatsAttendus = true;
      changements.clear();
    }
  }
  for (const Message& m : changements) envoyer(m);
}

void Agent::calculerIcones() { passeIcones(false); }

bool Agent::reprendreIcones() { return passeIcones(true); }

bool Agent::passeIcones(bool reprise) {
  std::vector<ToucheConfig> touches;
  std::unordered_set<std::string> aReprendre;
  {
    Garde garde(mu);
    if (reprise) {
      if (iconesRemises.empty()) return false;
      aReprendre.insert(iconesRemises.begin(), iconesRemises.end());
    }
    touches = config.Touches;
  }
  // Les touches dont on demande l'icône, et les demandes : deux touches de même source
  // (même fichier, ou même application sans fichier) n'en font qu'une, qui ne lance ses
  // outils, et donc sa conversion, qu'une fois.
  std::vector<std::size_t> demandees;       // indices des touches
  std::vector<std::size_t> demandeDe;       // pour chacune, l'indice de sa demande
  std::vector<std::size_t> representantes;  // pour chaque demande, une touche qui la porte
  std::unordered_map<std::string, std::size_t> parSource;
  for (std::size_t i = 0; i < touches.size(); ++i) {
    const ToucheConfig& t = touches[i];
    // Un emoji est lui-même son icône : rien à demander.
    if (!t.Icone.empty() && !estChemin(t.Icone)) continue;
    if (reprise && aReprendre.count(t.ID) == 0) continue;
    // L'opération ne lit que ces deux champs, et le fichier l'emporte.
    const std::string source =
        t.Icone.empty() ? "application:" + t.Application : "fichier:" + t.Icone;
    const auto [place, nouvelle] = parSource.try_emplace(source, representantes.size());
    if (nouvelle) representantes.push_back(i);
    demandees.push_back(i);
    demandeDe.push_back(place->second);
  }

  // Les outils tournent sans verrou, jusqu'à iconesMax demandes à la fois : chaque
  // demande attend surtout ses outils. Passé le budget, plus aucune ne part. Les
  // résultats sont jugés et notés ensuite dans l'ordre des touches, si bien que table et
  // journal sont ceux d'une passe faite une touche après l'autre ; la table change d'un
  // coup.
  std::vector<IconeDemandee> resultats(representantes.size());
  std::vector<char> parties(representantes.size(), 0);  // une case par demande
  const auto limite = Horloge::now() + budgetIcones;
  faireEnParallele(representantes.size(), iconesMax, [&](std::size_t k) {
    if (budgetIconesUse(limite)) return;
    parties[k] = 1;
    resultats[k] = icone(touches[representantes[k]]);
  });

  std::unordered_map<std::string, Png> nouvelles;
  std::vector<std::string> faites;  // touches dont la demande est partie
  std::vector<std::string> remises;
  for (std::size_t j = 0; j < demandees.size(); ++j) {
    const ToucheConfig& t = touches[demandees[j]];
    const std::size_t k = demandeDe[j];
    if (!parties[k]) {
      remises.push_back(t.ID);
      continue;
    }
    faites.push_back(t.ID);
    const IconeDemandee& r = resultats[k];
    if (r.png) {
      if (r.png->size() <= IconeMax && EstPNG(*r.png)) {
        nouvelles[t.ID] = r.png;
      } else {
        journal.ecrire(t.ID + " : icône laissée de côté (" + std::to_string(r.taille()) +
                       " octets), libellé seul");
      }
    } else if (!t.Icone.empty() || !t.Application.empty()) {
      // La raison suit la ligne : un fichier introuvable, un « ~ » non développé, un
      // outil en échec ou arrêté ne laissent pas l'utilisateur deviner.
      std::string ligne = t.ID + " : pas d'icône, libellé seul";
      if (r.raison) ligne += " — " + r.raison.message();
      journal.ecrire(ligne);
    }
  }
  if (!remises.empty()) {
    journal.ecrire("icônes : " + std::to_string(remises.size()) +
                   (remises.size() > 1 ? " touches remises" : " touche remise") +
                   " à la passe suivante (passe de plus de " + duree(budgetIcones) +
                   "), libellé seul en attendant");
  }
  {
    Garde garde(mu);
    if (reprise) {
      for (const std::string& id : faites) {
        const auto trouvee = nouvelles.find(id);
        if (trouvee != nouvelles.end()) {
          icones[id] = trouvee->second;
        } else {
          icones.erase(id);
        }
      }
    } else {
      icones.swap(nouvelles);
    }
    iconesRemises.swap(remises);
  }
  return true;
}

}  // namespace tavexo
