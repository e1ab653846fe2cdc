#include "ecran/web.h"

#include <httplib.h>

#include <atomic>
#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "ecran/ressources.h"

namespace tavexo {

namespace {

using json = nlohmann::json;
using Horloge = std::chrono::steady_clock;

constexpr std::size_t kCorpsMax = 4096;  // un appui tient en quelques dizaines d'octets

const char kEnteteJeton[] = "X-Tavexo-Jeton";

// Sur chaque réponse. Aucun cadre, d'aucun site : un cadre invisible changerait les
// clics d'un visiteur en appuis (X-Frame-Options pour les navigateurs qui ignorent
// frame-ancestors). La page ne charge que ses propres fichiers, sans script ni style
// en ligne ; ses images sont les icônes d'ici, ses connexions le flux et les POST.
const char kPolitique[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// Les fichiers de la page : rien de la machine, servis sans jeton pour pouvoir le
// demander. Le manifeste et ses icônes aussi : le navigateur les charge sans cookie
// quand on pose la page sur l'écran d'accueil.
constexpr const char* kFichiersPage[] = {"/ecran.css",          "/ecran.js",
                                         "/favicon.svg",        "/manifeste.webmanifest",
                                         "/icone-appli.svg",    "/icone-appli-192.png",
                                         "/icone-appli-512.png"};

bool estLaPage(const std::string& chemin) {
  if (chemin == "/") return true;
  for (const char* f : kFichiersPage) {
    if (chemin == f) return true;
  }
  return false;
}

// Comparaison en temps constant : la durée d'un refus ne dit rien du jeton.
bool memeJeton(const std::string& a, const std::string& b) {
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return difference == 0;
}

// Empreinte courte des octets d'une icône, pour que l'adresse de l'image change avec
// elle : le navigateur la garde en cache tant qu'elle ne change pas.
std::string empreinte(const std::string& octets) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a 64 bits
  for (unsigned char c : octets) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char texte[17];
  std::snprintf(texte, sizeof texte, "%016llx", static_cast<unsigned long long>(h));
  return texte;
}

std::string texteJson(const json& j) {
  // Les textes du fil sont déjà de l'UTF-8 valide ; `replace` garde le serveur debout
  // quoi qu'il arrive.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Un nom de machine dans l'adresse d'une icône : tout sauf [A-Za-z0-9-._] encodé.
std::string encoderUrl(const std::string& texte) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : texte) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += kHex[c >> 4];
      r += kHex[c & 15];
    }
  }
  return r;
}

// Les touches d'une machine telles que la page les lit. Les âges sont ceux de
// maintenant : l'âge du fil plus le temps écoulé depuis l'arrivée de l'état, en
// secondes entières. `machine` : vide pour la principale (adresse d'icône d'un seul
// agent), sinon le nom qui choisit la machine de l'icône.
json touchesJson(const std::vector<Touche>& liste,
                 const std::map<std::string, Modele::EtatTouche>& etats,
                 Horloge::time_point maintenant, const std::string& machine) {
  json touches = json::array();
  for (const Touche& t : liste) {
    json o = {{"id", t.ID}, {"libelle", t.Libelle}, {"genre", t.Genre}, {"confirmer", t.Confirmer}};
    if (!t.Icone.Emoji.empty()) o["emoji"] = t.Icone.Emoji;
    if (t.Icone.taillePNG() > 0) {
      o["icone"] = "/icone/" + t.ID + "?" +
                   (machine.empty() ? "" : "machine=" + encoderUrl(machine) + "&") +
                   "v=" + empreinte(*t.Icone.PNG);
    }
    const auto e = etats.find(t.ID);
    if (e != etats.end()) {
      const Modele::EtatTouche& etat = e->second;
      if (etat.ouverte) o["ouverte"] = *etat.ouverte;
      if (etat.enCours) o["en_cours"] = *etat.enCours;
      if (etat.dernier) {
        const auto ecoule =
            std::chrono::duration_cast<std::chrono::seconds>(maintenant - etat.recu).count();
        o["dernier"] = {{"issue", etat.dernier->Issue},
                        {"detail", etat.dernier->Detail},
                        {"age", etat.dernier->Age + std::max<std::int64_t>(0, ecoule)}};
      }
    }
    touches.push_back(std::move(o));
  }
  return touches;
}

// L'instantané tel que la page le lit : la machine principale dans les champs simples
// (ceux d'un seul agent), et toutes les machines dans « machines », pour le sélecteur.
// `reseau` : la page est ouverte au-delà de la boucle locale (la demande du jeton le
// dit, ou ne le dit pas quand seul --web-jeton le demande).
json vueJson(const Modele::Instantane& i, Horloge::time_point maintenant, bool jetonRequis,
             bool reseau) {
  json machines = json::array();
  for (const Modele::Machine& m : i.machines) {
    json o = {{"nom", m.nom},
              {"accueilli", m.accueilli},
              {"touches", touchesJson(m.touches, m.etats, maintenant, m.nom)}};
    if (m.accueilli && !m.erreur.empty()) o["erreur"] = m.erreur;
    machines.push_back(std::move(o));
  }
  json vue = {{"accueilli", i.accueilli},
              {"machine", i.machine},
              {"touches", touchesJson(i.touches, i.etats, maintenant, "")},
              {"machines", std::move(machines)},
              {"jeton_requis", jetonRequis},
              {"reseau", reseau}};
  // Le refus d'un config.json est celui de l'agent connecté : l'agent parti, il ne dit
  // plus rien de vrai (le suivant dira le sien).
  if (i.accueilli && !i.erreur.empty()) vue["erreur"] = i.erreur;
  return vue;
}

std::string evenement(const char* type, const json& donnees) {
  return std::string("event: ") + type + "\ndata: " + texteJson(donnees) + "\n\n";
}

void repondreJson(httplib::Response& res, int statut, const json& corps) {
  res.status = statut;
  res.set_content(texteJson(corps), "application/json; charset=utf-8");
}

// La valeur du cookie `nom` dans un en-tête Cookie (« a=1; b=2 ») ; vide s'il manque.
std::string valeurCookie(const std::string& entete, const std::string& nom) {
  std::size_t debut = 0;
  while (debut < entete.size()) {
    auto fin = entete.find(';', debut);
    if (fin == std::string::npos) fin = entete.size();
    std::size_t d = entete.find_first_not_of(' ', debut);
    if (d != std::string::npos && d < fin && entete.compare(d, nom.size(), nom) == 0 &&
        d + nom.size() < fin && entete[d + nom.size()] == '=') {
      return entete.substr(d + nom.size() + 1, fin - d - nom.size() - 1);
    }
    debut = fin + 1;
  }
  return {};
}

// 128 bits tirés au hasard, en hexadécimal : la valeur du cookie de session.
std::string tirerSession() {
  std::random_device hasard;
  std::string texte;
  for (int i = 0; i < 4; ++i) {
    char morceau[9];
    std::snprintf(morceau, sizeof morceau, "%08x", static_cast<unsigned>(hasard()));
    texte += morceau;
  }
  return texte;
}

}  // namespace

bool webDisponible() { return true; }

struct ServeurWeb::Impl {
  Modele& modele;
  std::function<std::uint64_t(const std::string&, const std::string&)> appuyer;
  Reglages reglages;
  AdresseWeb adresse;
  bool jetonRequis = false;
  // Posé dans le navigateur qui a donné le bon jeton ; tiré à chaque démarrage.
  const std::string session = tirerSession();
  std::string cookie;  // nom du cookie : celui d'un port, pour deux écrans sur une machine
  httplib::Server serveur;
  std::thread fil;
  std::uint16_t port = 0;
  std::atomic<bool> arrete{false};
  std::atomic<int> flux{0};

  Impl(Modele& m, std::function<std::uint64_t(const std::string&, const std::string&)> a,
       Reglages r)
      : modele(m), appuyer(std::move(a)), reglages(std::move(r)) {}

  // Le jeton en en-tête (appuis, vérification), ou le cookie de session que sa
  // vérification a posé (flux, icônes, appuis).
  bool jetonAccepte(const httplib::Request& req) const {
    if (!jetonRequis) return true;
    if (req.has_header(kEnteteJeton) &&
        memeJeton(req.get_header_value(kEnteteJeton), reglages.jeton)) {
      return true;
    }
    const std::string valeur = valeurCookie(req.get_header_value("Cookie"), cookie);
    return !valeur.empty() && memeJeton(valeur, session);
  }

  void routes();
  void fluxEvenements(httplib::Response& res);
  void appui(const httplib::Request& req, httplib::Response& res);
};

void ServeurWeb::Impl::routes() {
  serveur.new_task_queue = [] { return new httplib::ThreadPool(kFils); };
  serveur.set_payload_max_length(kCorpsMax);
  // Un navigateur garde ses connexions ouvertes entre deux requêtes, chacune sur un fil
  // du serveur : qu'il les rende vite.
  serveur.set_keep_alive_timeout(2);
  serveur.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                               {"X-Frame-Options", "DENY"},
                               {"Content-Security-Policy", kPolitique},
                               {"Referrer-Policy", "no-referrer"}});
  serveur.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!hoteWebAccepte(adresse, reglages.noms, req.get_header_value("Host"))) {
      repondreJson(res, 403, {{"erreur", "hôte refusé"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    // Au-delà de la boucle locale, le flux et les icônes disent ce qui se passe sur le
    // Mac : le jeton pour tout, hors les fichiers de la page.
    if (!adresse.boucleLocale && !estLaPage(req.path) && !jetonAccepte(req)) {
      repondreJson(res, 403, {{"erreur", "jeton refusé"}});
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // Un nom de fichier de la page ; estLaPage dit lesquels existent.
  const char* const fichierDeLaPage = R"(/|/[a-z0-9-]+\.(css|js|svg|png|webmanifest))";
  serveur.Get(fichierDeLaPage, [](const httplib::Request& req, httplib::Response& res) {
    if (!estLaPage(req.path)) {
      res.status = 404;
      return;
    }
    const RessourceWeb* r = ressourceWeb(req.path == "/" ? "/index.html" : req.path);
    if (r == nullptr) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_content(r->contenu.data(), r->contenu.size(), std::string(r->type));
  });

  serveur.Get(R"(/icone/([a-z0-9-]{1,32}))",
              [this](const httplib::Request& req, httplib::Response& res) {
                const Png png = modele.icone(req.get_param_value("machine"), req.matches[1]);
                if (!png || png->empty()) {
                  res.status = 404;
                  return;
                }
                // L'adresse porte l'empreinte des octets : elle change avec l'icône.
                res.set_header("Cache-Control", "max-age=86400");
                res.set_content(png->data(), png->size(), "image/png");
              });

  serveur.Get("/evenements",
              [this](const httplib::Request&, httplib::Response& res) { fluxEvenements(res); });

  serveur.Post("/appui",
               [this](const httplib::Request& req, httplib::Response& res) { appui(req, res); });

  serveur.Post("/jeton", [this](const httplib::Request& req, httplib::Response& res) {
    if (!jetonAccepte(req)) {
      repondreJson(res, 403, {{"erreur", "jeton refusé"}});
      return;
    }
    // Pour le flux et les icônes, que le navigateur demande sans en-tête à lui : un
    // cookie de session, jamais le jeton lui-même, qu'aucun script ne lit (HttpOnly)
    // et qu'aucun autre site n'envoie (SameSite=Strict).
    if (jetonRequis) {
      res.set_header("Set-Cookie", cookie + "=" + session + "; Path=/; HttpOnly; SameSite=Strict");
    }
    res.status = 204;
  });
}

void ServeurWeb::Impl::fluxEvenements(httplib::Response& res) {
  if (++flux > kFluxMax) {
    --flux;
    res.set_header("Retry-After", "5");
    repondreJson(res, 503,
                 {{"erreur", "trop de pages ouvertes sur cet écran (" + std::to_string(kFluxMax) +
                                 " au plus) : fermez-en une, celle-ci réessaiera d'elle-même"}});
    return;
  }
  struct Suivi {
    std::uint64_t version = 0;      // version de la dernière vue envoyée, 0 : aucune
    std::uint64_t compteRendu = 0;  // séquence du dernier compte rendu envoyé
  };
  auto suivi = std::make_shared<Suivi>();
  // Une page qui arrive ne reçoit pas les comptes rendus d'avant elle.
  suivi->compteRendu = modele.instantane().dernierCompteRendu;
  res.set_header("Cache-Control", "no-store");
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, suivi](std::size_t, httplib::DataSink& sink) {
        if (arrete) return false;
        if (suivi->version != 0) {
          const auto v = modele.attendreChangement(suivi->version,
                                                   Horloge::now() + reglages.battement, arrete);
          if (arrete) return false;
          if (v == suivi->version) {
            static const char kBattement[] = ": battement\n\n";
            return sink.write(kBattement, sizeof kBattement - 1);
          }
        }
        // Les comptes rendus d'abord, puis la vue qui montre leurs effets, lus ensemble :
        // la version retenue couvre alors tout ce qui part.
        const Modele::Instantane i = modele.instantaneApres(suivi->compteRendu);
        std::string paquet;
        for (const auto& c : i.comptesRendus) {
          json o = {{"numero", c.numero},
                    {"machine", c.machine},
                    {"id", c.id},
                    {"issue", c.issue},
                    {"detail", c.detail}};
          paquet += evenement("compte_rendu", o);
          suivi->compteRendu = c.sequence;
        }
        suivi->version = i.version;
        paquet += evenement("vue", vueJson(i, Horloge::now(), jetonRequis, !adresse.boucleLocale));
        return sink.write(paquet.data(), paquet.size());
      },
      [this](bool) { --flux; });
}

void ServeurWeb::Impl::appui(const httplib::Request& req, httplib::Response& res) {
  // Une page d'un autre site peut envoyer un formulaire ou du texte brut sans rien
  // demander ; du JSON, non. Origin, quand le navigateur le donne, doit être nous.
  const std::string type = req.get_header_value("Content-Type");
  if (type.rfind("application/json", 0) != 0) {
    repondreJson(res, 415, {{"erreur", "corps JSON attendu"}});
    return;
  }
  if (req.has_header("Origin") &&
      req.get_header_value("Origin") != "http://" + req.get_header_value("Host")) {
    repondreJson(res, 403, {{"erreur", "origine refusée"}});
    return;
  }
  if (!jetonAccepte(req)) {
    repondreJson(res, 403, {{"erreur", "jeton refusé"}});
    return;
  }
  const json corps = json::parse(req.body, nullptr, false);
  if (corps.is_discarded() || !corps.is_object() || !corps.contains("touche") ||
      !corps["touche"].is_string() || corps["touche"].get<std::string>().empty()) {
    repondreJson(res, 400, {{"erreur", "« touche » attendue"}});
    return;
  }
  // « machine » choisit l'agent ; sans elle, le dernier accueilli (un seul agent).
  std::string machine;
  if (corps.contains("machine")) {
    if (!corps["machine"].is_string()) {
      repondreJson(res, 400, {{"erreur", "« machine » doit être un texte"}});
      return;
    }
    machine = corps["machine"].get<std::string>();
  }
  const std::uint64_t numero = appuyer(machine, corps["touche"].get<std::string>());
  if (numero == 0) {
    repondreJson(res, 409,
                 {{"erreur", machine.empty() ? std::string("pas d'agent connecté")
                                             : "pas d'agent connecté pour « " + machine + " »"}});
    return;
  }
  repondreJson(res, 200, {{"numero", numero}});
}

Resultat<std::unique_ptr<ServeurWeb>> ServeurWeb::demarrer(
    const AdresseWeb& adresse, Modele& modele,
    std::function<std::uint64_t(const std::string&, const std::string&)> appuyer,
    Reglages reglages) {
  auto impl = std::make_unique<Impl>(modele, std::move(appuyer), std::move(reglages));
  impl->adresse = adresse;
  impl->jetonRequis = !adresse.boucleLocale || impl->reglages.jetonToujours;
  impl->routes();
  int port = adresse.port;
  if (port == 0) {
    port = impl->serveur.bind_to_any_port(adresse.hote);
  } else if (!impl->serveur.bind_to_port(adresse.hote, port)) {
    port = -1;
  }
  if (port <= 0) {
    return {nullptr, Erreur("page web : écoute impossible sur " + adresse.hote + ":" +
                            std::to_string(adresse.port))};
  }
  impl->port = static_cast<std::uint16_t>(port);
  impl->cookie = "tavexo-session-" + std::to_string(port);
  Impl* p = impl.get();
  impl->fil = std::thread([p] { p->serveur.listen_after_bind(); });
  // stop() n'arrête qu'un serveur déjà lancé : on attend qu'il le soit, pour qu'un
  // arrêt juste après le démarrage ne reste pas sans effet.
  while (!impl->serveur.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return {std::unique_ptr<ServeurWeb>(new ServeurWeb(std::move(impl))), {}};
}

ServeurWeb::ServeurWeb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServeurWeb::~ServeurWeb() {
  impl_->arrete = true;
  impl_->modele.reveiller();
  impl_->serveur.stop();
  impl_->fil.join();
}

std::uint16_t ServeurWeb::port() const { return impl_->port; }

}  // namespace tavexo
