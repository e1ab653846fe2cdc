#include "ecran/ecran.h"

#include <unistd.h>

#include <cerrno>

#include "ecran/affichage.h"
#include "ecran/appairage/adresses_page.h"
#include "ecran/appairage/appairage.h"
#include "ecran/installation.h"
#include "commun/format.h"
#include "systeme/canal_local.h"
#include "systeme/fichiers.h"
#include "systeme/interfaces.h"

namespace tavexo {

namespace {

// Les adresses où ouvrir la page : celles des interfaces (et le nom .local) pour une
// page qui écoute sur toutes, jamais 0.0.0.0 ; la boucle locale quand rien d'autre ne
// mène à la machine. Relues à chaque appel : le Mac change de réseau.
std::vector<std::string> adressesDeLaPage(const std::string& hote, std::uint16_t port,
                                          const NomLocal& nom) {
  const Resultat<AdressesLocales> locales = adressesLocales();
  std::vector<std::string> adresses = adressesPage(hote, port, locales.valeur, nom.nom, nom.annonce);
  if (adresses.empty()) adresses.push_back(urlPage(hote == "::" ? "::1" : "127.0.0.1", port));
  return adresses;
}

// Une écoute impossible ; quand le port est pris, la cause la plus probable.
Erreur erreurDEcoute(const Erreur& e) {
  return Erreur(e.message() +
                (e.numero() == EADDRINUSE ? " (un autre tavexo-ecran tourne-t-il déjà ?)" : ""));
}

}  // namespace

Ecran::Demarrage Ecran::demarrer(Reglages r) {
  std::unique_ptr<Ecran> e(new Ecran());
  const auto dire = r.dire;
  // La vue texte : une ou quelques lignes par message de l'agent. Avec plusieurs Mac,
  // chaque ligne dit lequel parle.
  e->modele_.observer([dire](const std::string& machine, const Message& m) {
    if (m.Type == "battement") return;
    if (machine.empty()) {
      dire(afficher(m));
      return;
    }
    const std::string prefixe = "[" + sansControles(machine) + "] ";
    std::string texte = prefixe + afficher(m);
    for (auto i = texte.find('\n'); i != std::string::npos; i = texte.find('\n', i + 1)) {
      texte.insert(i + 1, prefixe);
    }
    dire(texte);
  });

  const std::string hotePort = r.agents.hote;
  auto agents = ServeurAgents::demarrer(hotePort, r.agents.port, r.options, e->modele_, dire);
  if (agents.erreur) return {nullptr, erreurDEcoute(agents.erreur), 1};
  e->agents_ = std::move(agents.valeur);
  const bool v6 = hotePort.find(':') != std::string::npos;
  dire("écran : à l'écoute sur " + (v6 ? "[" + hotePort + "]" : hotePort) + ":" +
       std::to_string(e->agents_->port()));
  if (!r.agents.boucleLocale) {
    dire("écran : le port des agents est ouvert au réseau (" + hotePort +
         ") : seul le jeton de l'écran y fait entrer");
  }
  if (!r.web) return {std::move(e), {}, 0};

  const AdresseWeb adresseWeb = *r.web;
  // La page s'ouvre d'ordinaire sous le nom .local de la machine ou son nom d'hôte :
  // acceptés d'office dans Host, en plus des noms donnés.
  const NomLocal nom = nomLocal();
  if (nom.avertissement) dire("écran : nom .local : " + nom.avertissement.message());
  ServeurWeb::Reglages reglages;
  // Les lignes du serveur (noms refusés, appairages) dans la sortie de l'écran, avec
  // les autres : c'est là qu'on regarde.
  reglages.journal = [dire](const std::string& ligne) { dire("écran : " + ligne); };
  if (r.options.direRepetee) {
    reglages.direRepetee = [repetee = r.options.direRepetee](const std::string& sorte,
                                                             const std::string& ligne,
                                                             const std::string& pluriel) {
      repetee(sorte, "écran : " + ligne, pluriel);
    };
  }
  reglages.jeton = r.options.jeton;
  reglages.jetonToujours = r.webJeton;
  reglages.noms = r.webNoms;
  if (!nom.nom.empty()) reglages.noms.push_back(nom.nom);
  char hote[256] = {};
  if (::gethostname(hote, sizeof hote - 1) == 0 && hote[0] != '\0') reglages.noms.push_back(hote);
  if (!r.home.empty()) {
    // Les temporaires d'une écriture interrompue (écran tué pendant un appairage) ne
    // sont jamais relus : retirés avant la lecture, pour ne pas s'accumuler.
    const std::string appareils = cheminAppareils(r.home);
    const std::string dossier = appareils.substr(0, appareils.rfind('/'));
    const Resultat<std::size_t> restes = retirerRestesDEcriture(dossier);
    if (restes.erreur) {
      dire("écran : temporaires d'écriture : " + restes.erreur.message());
    } else if (restes.valeur > 0) {
      dire("écran : " + std::to_string(restes.valeur) +
           " temporaire(s) d'une écriture interrompue retiré(s) de " + guillemets(dossier));
    }
    // Un fichier d'appareils ouvert aux autres se corrige avant de servir, comme
    // ecran.json.
    auto ouvert = Appairage::ouvrir(appareils);
    if (ouvert.erreur) return {nullptr, ouvert.erreur, 2};
    e->appairage_ = std::move(ouvert.valeur);
    reglages.appairage = e->appairage_.get();
    if (e->appairage_->appareils().ignorees() > 0) {
      dire("écran : " + std::to_string(e->appairage_->appareils().ignorees()) +
           " ligne(s) illisible(s) ignorée(s) dans " + cheminAppareils(r.home));
    }
  }
  ServeurAgents* port = e->agents_.get();
  auto page = ServeurWeb::demarrer(
      adresseWeb, e->modele_,
      [port](const std::string& machine, const std::string& id) {
        return port->appuyer(machine, id);
      },
      reglages);
  if (page.erreur) return {nullptr, erreurDEcoute(page.erreur), 1};
  e->page_ = std::move(page.valeur);
  const std::uint16_t portWeb = e->page_->port();
  for (const std::string& a : adressesDeLaPage(adresseWeb.hote, portWeb, nom)) {
    dire("écran : page web sur " + a);
  }
  if (!adresseWeb.boucleLocale) {
    dire("écran : attention, la page web est ouverte au réseau (" + adresseWeb.hote +
         ") : un appui y lance des commandes sur le Mac ; seules les tablettes appairées "
         "(tavexo-ecran appairer) y voient ou font quelque chose");
  }
  if (e->appairage_) {
    Appairage* appairage = e->appairage_.get();
    auto ouvert = ServeurCanal::ouvrir(
        cheminCanalAppairage(r.home),
        [appairage, hoteWeb = adresseWeb.hote, portWeb, nomPage = nom](const std::string& d) {
          return appairage->repondreCanal(
              d, [&] { return adressesDeLaPage(hoteWeb, portWeb, nomPage); });
        },
        [dire](const std::string& refus) { dire("écran : " + refus); }, BornesCanal{},
        reglages.direRepetee);
    if (ouvert.erreur) {
      // Un second écran du même compte, par exemple : la page sert quand même.
      dire("écran : appairage indisponible : " + ouvert.erreur.message());
    } else {
      e->canal_ = std::move(ouvert.valeur);
      if (!adresseWeb.boucleLocale) dire("écran : pour appairer une tablette : tavexo-ecran appairer");
    }
  }
  return {std::move(e), {}, 0};
}

Ecran::~Ecran() {
  canal_.reset();
  page_.reset();
  appairage_.reset();
  agents_.reset();
}

std::uint16_t Ecran::portAgents() const { return agents_->port(); }

std::uint16_t Ecran::portPage() const { return page_ ? page_->port() : 0; }

std::uint64_t Ecran::appuyer(const std::string& machine, const std::string& id) {
  return agents_->appuyer(machine, id);
}

}  // namespace tavexo
