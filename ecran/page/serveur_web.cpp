#include "ecran/page/serveur_web.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <ctime>
#include <optional>

#include "commun/format.h"
#include "commun/limite_par_cle.h"
#include "commun/mutex.h"
#include "ecran/page/acces.h"
#include "ecran/appairage/appairage.h"
#include "ecran/page/hote_refuse.h"
#include "ecran/reseau/boucle.h"
#include "ecran/reseau/ecoute.h"
#include "ecran/page/ressources.h"
#include "ecran/page/signature.h"
#include "ecran/page/vue.h"
#include "json/ecriture.h"
#include "systeme/hasard.h"
#include "systeme/sha256.h"

namespace tavexo {

namespace {

using json = nlohmann::json;
using Horloge = std::chrono::steady_clock;

constexpr std::size_t kCorpsMax = 4096;       // un appui tient en quelques dizaines d'octets
constexpr std::size_t kEnTetesMax = 16384;    // ligne de requête et en-têtes
constexpr std::size_t kLectureMax = 32768;    // lu d'avance par connexion, au plus
constexpr std::size_t kFluxEnAttenteMax = 256 * 1024;  // pas encore parti d'un flux

// Une demande signée (signature.h) : en-têtes d'un POST, paramètres du flux (un
// EventSource n'envoie pas d'en-tête à lui).
const char kEnteteAppareil[] = "X-Tavexo-Appareil";
const char kEnteteDefi[] = "X-Tavexo-Defi";
const char kEnteteSignature[] = "X-Tavexo-Signature";
// Le cookie d'appareil (les icônes seulement) vaut un an, renouvelé à chaque flux
// ouvert : une tablette qui sert ne le perd jamais.
constexpr long long kDureeAppareil = 365LL * 24 * 3600;
// Les sessions ouvertes par le jeton sur la boucle locale, au plus (les plus anciennes
// cèdent la place) ; en mémoire seulement : un redémarrage les oublie.
constexpr std::size_t kSessionsMax = 16;

// Sur chaque réponse. Aucun cadre, d'aucun site : un cadre invisible changerait les
// clics d'un visiteur en appuis (X-Frame-Options pour les navigateurs qui ignorent
// frame-ancestors). La page ne charge que ses propres fichiers, sans script ni style
// en ligne ; ses images sont les icônes d'ici, ses connexions le flux et les POST.
const char kPolitique[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'self'; "
    "frame-ancestors 'none'";

// « /icone/ID » avec un ID de 1 à 32 caractères [a-z0-9-] ; vide sinon.
std::string idIcone(const std::string& chemin) {
  constexpr std::string_view kPrefixe = "/icone/";
  if (chemin.rfind(kPrefixe, 0) != 0) return {};
  const std::string id = chemin.substr(kPrefixe.size());
  if (id.empty() || id.size() > 32) return {};
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return {};
  }
  return id;
}

std::string evenement(const char* type, const json& donnees) {
  return std::string("event: ") + type + "\ndata: " + texteJson(donnees) + "\n\n";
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


// Octets écrits sur la socket que le pair n'a pas encore pris (pas encore partis, ou
// partis sans accusé) ; -1 quand le système ne le dit pas.
long octetsNonPris(int fd) {
#if defined(__APPLE__)
  int n = 0;
  socklen_t taille = sizeof n;
  return ::getsockopt(fd, SOL_SOCKET, SO_NWRITE, &n, &taille) == 0 ? n : -1;
#elif defined(__linux__)
  int n = 0;
  return ::ioctl(fd, TIOCOUTQ, &n) == 0 ? n : -1;
#else
  (void)fd;
  return -1;
#endif
}

const char* raison(int statut) {
  switch (statut) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 413: return "Payload Too Large";
    case 415: return "Unsupported Media Type";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "";
  }
}

timeval enTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(d.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((d.count() % 1000) * 1000);
  return tv;
}

// Une requête reçue en entier, telle que les routes la lisent.
struct Requete {
  evhttp_request* req = nullptr;
  std::string methode;
  std::string chemin;
  std::string pair;
  std::string corps;
  evkeyvalq parametres{};

  Requete() {
    parametres.tqh_first = nullptr;
    parametres.tqh_last = &parametres.tqh_first;
  }
  ~Requete() { evhttp_clear_headers(&parametres); }
  Requete(const Requete&) = delete;
  Requete& operator=(const Requete&) = delete;

  bool aEntete(const char* nom) const {
    return evhttp_find_header(evhttp_request_get_input_headers(req), nom) != nullptr;
  }
  std::string entete(const char* nom) const {
    const char* v = evhttp_find_header(evhttp_request_get_input_headers(req), nom);
    return v == nullptr ? std::string() : std::string(v);
  }
  std::string parametre(const char* nom) const {
    const char* v = evhttp_find_header(&parametres, nom);
    return v == nullptr ? std::string() : std::string(v);
  }
};

// Une réponse à écrire d'un coup : en-têtes et corps partent ensemble.
struct Reponse {
  int statut = 200;
  std::vector<std::pair<std::string, std::string>> entetes;
  std::string type;
  std::string corps;
  std::string_view statique;  // un fichier de la page, servi sans copie
  Png png;                    // une icône, servie sans copie

  void json_(int s, const json& j) {
    statut = s;
    type = "application/json; charset=utf-8";
    corps = texteJson(j);
  }
  void entete(std::string nom, std::string valeur) {
    entetes.emplace_back(std::move(nom), std::move(valeur));
  }
};

}  // namespace

// Ce que le rappel du tampon d'entrée d'une connexion reçoit : il retrouve la connexion
// par son id, jamais par un pointeur qu'elle aurait pu laisser.
struct ContexteEntree {
  ServeurWeb::Impl* serveur;
  std::uint64_t id;
};

// Une connexion d'un navigateur, vue de la boucle, de son acceptation à sa fin.
struct ConnexionPage {
  ServeurWeb::Impl* serveur = nullptr;
  std::uint64_t id = 0;
  // Le bufferevent de la connexion, qu'evhttp utilise et libère ; on y garde une
  // référence, rendue quand evhttp l'a libéré (ramasser) : d'ici là, la socket reste
  // ouverte et aucun autre ne prend son numéro.
  bufferevent* bev = nullptr;
  ContexteEntree* contexte = nullptr;
  evbuffer_cb_entry* rappelEntree = nullptr;
  int fd = -1;
  std::string pair;
  Horloge::time_point arrivee;
  bool admise = false;     // la place lui a été faite
  bool enRequete = false;  // une requête entière est arrivée ; sa réponse n'est pas finie
  bool commencee = false;  // un octet de la requête en cours est arrivé
  bool flux = false;       // sert le flux d'événements
  bool fermee = false;     // fermée par nous : attend qu'evhttp la libère
  Minuterie echeance;      // requête entière, ou repos entre deux requêtes
};

struct ServeurWeb::Impl {
  Impl(Modele& m, std::function<std::uint64_t(const std::string&, const std::string&)> a,
       Reglages r)
      : modele(m), appuyer(std::move(a)), reglages(std::move(r)) {}

  Modele& modele;
  std::function<std::uint64_t(const std::string&, const std::string&)> appuyer;
  Reglages reglages;
  AdresseWeb adresse;
  std::string cookieAppareil;  // celui d'un port, pour deux écrans sur une machine
  std::unique_ptr<Defis> defis;  // fait au démarrage, à l'horloge des réglages
  // Les sessions du jeton (boucle locale) : identifiant → clé, et leur ordre d'arrivée.
  struct Session {
    Appareils::Cle cle{};
    std::uint64_t ordre = 0;
  };
  std::map<std::string, Session> sessions;
  std::uint64_t sessionsOuvertes = 0;
  std::uint64_t generationVue = 0;  // des appareils, à la dernière revue des flux
  UneFoisParNom hotesDits;     // les noms d'hôte refusés dits au journal
  UneFoisParNom refusAppairageDits;  // les codes refusés dits au journal, par adresse

  std::unique_ptr<Boucle> boucle;
  evhttp* http = nullptr;
  evconnlistener* ecoute = nullptr;
  std::uint16_t port = 0;
  bool finie = false;  // le destructeur libère tout : les rappels de fin ne font plus rien
  event* changement = nullptr;  // activé par le modèle, depuis n'importe quel fil
  Minuterie battement;
  Minuterie reprise;  // accept en pause, faute de descripteurs
  bool sansDescripteurs = false;  // accept en pause, déjà dit
  bool pauseDescripteurs = false;  // … faute de descripteurs

  // Les connexions, par id et par bufferevent. Fil de la boucle seulement.
  std::map<std::uint64_t, std::unique_ptr<ConnexionPage>> connexions;
  std::map<bufferevent*, ConnexionPage*> parBev;
  std::uint64_t prochaine = 0;
  Minuterie ramassage;

  // Les flux ouverts, par connexion evhttp.
  struct Flux {
    evhttp_request* req = nullptr;
    std::uint64_t connexion = 0;
    std::string appareil;  // l'appareil qui l'a signé ; vide : session ou sans crédit
    Horloge::time_point dernierEnvoi;
    Horloge::time_point pairProgres;  // la dernière fois que le pair a pris quelque chose
    long resteApres = 0;              // octets non pris juste après la dernière écriture
  };
  std::map<evhttp_connection*, Flux> flux;
  // La dernière vue entière écrite, reprise telle quelle par les pages qui ouvrent leur
  // flux à la même version dans la seconde (ses âges sont en secondes) : des tablettes
  // qui reviennent ensemble, après un redémarrage de l'écran, ne la font écrire qu'une
  // fois.
  struct VueEcrite {
    std::uint64_t version = 0;
    Horloge::time_point faite;
    std::string texte;
  };
  VueEcrite vueEcrite;
  const std::string& ecrireVue(const Modele::Instantane& i);
  std::uint64_t versionEnvoyee = 0;
  std::uint64_t compteRenduEnvoye = 0;

  using Verdict = VerdictAcces;
  // Les jetons faux, par adresse du pair : essaisMax par fenetreEssais (fenêtre fixe),
  // puis 429 jusqu'à sa fin ; et la ligne du journal, une par minute et par adresse.
  // Faites au démarrage, aux réglages donnés.
  std::unique_ptr<LimiteParCle> jetonsFaux;
  std::unique_ptr<LimiteParCle> jetonsFauxDits;

  // --- Connexions ---
  static bufferevent* nouvelleConnexion(event_base* base, void* arg);
  static void entreeChangee(evbuffer* tampon, const evbuffer_cb_info* info, void* ctx);
  // Rend les connexions qu'evhttp a libérées ; `toutes` : à l'arrêt, toutes.
  void ramasser(bool toutes = false);
  void oublier(std::map<std::uint64_t, std::unique_ptr<ConnexionPage>>::iterator it);
  static void surErreurAccept(evconnlistener* l, void* arg);
  void admettre(std::uint64_t id);
  // Une ligne qui se répète sous une attaque (voir Reglages::direRepetee).
  void direRepetee(const std::string& sorte, const std::string& ligne, const std::string& pluriel) {
    if (reglages.direRepetee) {
      reglages.direRepetee(sorte, ligne, pluriel);
    } else {
      reglages.journal(ligne);
    }
  }
  void fermer(ConnexionPage& c);
  ConnexionPage* trouver(std::uint64_t id) {
    const auto it = connexions.find(id);
    return it == connexions.end() ? nullptr : it->second.get();
  }
  ConnexionPage* deRequete(evhttp_request* req) {
    evhttp_connection* evcon = evhttp_request_get_connection(req);
    if (evcon == nullptr) return nullptr;
    const auto it = parBev.find(evhttp_connection_get_bufferevent(evcon));
    return it == parBev.end() ? nullptr : it->second;
  }

  // --- Requêtes ---
  static void surRequete(evhttp_request* req, void* arg);
  void traiter(evhttp_request* req);
  void envoyer(const Requete& r, Reponse& rep);
  bool routes(Requete& r, Reponse& rep);  // faux : le flux a pris la requête

  std::string identifiantAppareil(const Requete& r) const;
  // Vrai quand la demande doit porter un crédit : venue d'ailleurs, ou --web-jeton.
  bool local(const Requete& r) const { return reglages.pairLocal(r.pair); }
  bool creditRequis(const Requete& r) const { return !local(r) || reglages.jetonToujours; }
  // `signataire` reçoit l'appareil d'une demande bien signée (vide pour une session).
  Verdict decider(const Requete& r, const std::string& host, bool hoteAccepte,
                  std::string& signataire);
  Signature verifierSignature(const Requete& r, std::string& signataire);
  bool refuser(Verdict v, const Requete& r, Reponse& rep);
  void appui(const Requete& r, Reponse& rep);
  void appairer(const Requete& r, Reponse& rep);
  void ouvrirSession(const Requete& r, Reponse& rep);
  std::string cookieRenouvele(const std::string& appareil) const {
    return cookieAppareil + "=" + appareil + "; Path=/; Max-Age=" + std::to_string(kDureeAppareil) +
           "; HttpOnly; SameSite=Strict";
  }
  // Ferme les flux des appareils oubliés depuis la dernière revue.
  void revoirFlux();

  // --- Flux d'événements ---
  bool ouvrirFlux(const Requete& r, Reponse& rep, const std::string& signataire);
  static void fluxFerme(evhttp_connection* evcon, void* arg);
  static void surChangement(int, short, void* arg);
  void diffuser();
  void battre();
  // Écrit `texte` sur le flux ; faux quand le flux est abandonné (il est alors fermé).
  bool ecrireFlux(evhttp_connection* evcon, Flux& f, const std::string& texte);
  void fermerFlux(evhttp_connection* evcon);
};

// --- Connexions ------------------------------------------------------------------

// Chaque connexion qu'evhttp accepte prend un bufferevent fait ici : on y garde une
// référence pour savoir quand evhttp l'a libéré (il n'a plus de rappels), et un rappel
// sur son tampon d'entrée voit arriver le premier octet de chaque requête. La place est
// faite au tour suivant de la boucle, socket connue.
bufferevent* ServeurWeb::Impl::nouvelleConnexion(event_base* base, void* arg) {
  auto* s = static_cast<Impl*>(arg);
  s->ramasser();
  bufferevent* bev = bufferevent_socket_new(base, -1, BEV_OPT_CLOSE_ON_FREE);
  if (bev == nullptr) return nullptr;
  bufferevent_incref(bev);
  // Ce qu'une connexion lit d'avance est borné, quoi que le pair envoie.
  bufferevent_setwatermark(bev, EV_READ, 0, kLectureMax);
  auto c = std::make_unique<ConnexionPage>();
  c->serveur = s;
  c->id = ++s->prochaine;
  c->arrivee = Horloge::now();
  c->bev = bev;
  c->contexte = new ContexteEntree{s, c->id};
  c->rappelEntree = evbuffer_add_cb(bufferevent_get_input(bev), &Impl::entreeChangee, c->contexte);
  const std::uint64_t id = c->id;
  c->echeance = Minuterie(*s->boucle, [s, id] {
    ConnexionPage* x = s->trouver(id);
    if (x == nullptr) return;
    if (!x->admise) {
      s->admettre(id);
    } else if (!x->enRequete && !x->flux) {
      // Requête trop lente (dite), ou repos trop long entre deux requêtes (l'ordinaire).
      if (x->commencee) {
        s->direRepetee("page lente",
                       "page web : connexion de " + x->pair + " fermée : requête pas arrivée en "
                       "entier en " + std::to_string(s->reglages.requeteMax.count()) + " ms",
                       "connexions de la page fermées, requête trop lente");
      }
      s->fermer(*x);
    }
  });
  c->echeance.armer(std::chrono::nanoseconds::zero());
  s->parBev[bev] = c.get();
  s->connexions.emplace(id, std::move(c));
  if (!s->ramassage.armee()) s->ramassage.armer(std::chrono::milliseconds(100));
  return bev;
}

void ServeurWeb::Impl::entreeChangee(evbuffer*, const evbuffer_cb_info* info, void* ctx) {
  auto* contexte = static_cast<ContexteEntree*>(ctx);
  Impl* s = contexte->serveur;
  if (info->n_added == 0 || s->finie) return;
  ConnexionPage* c = s->trouver(contexte->id);
  if (c != nullptr && c->admise && !c->commencee && !c->enRequete && !c->flux && !c->fermee) {
    // Le premier octet d'une requête suivante (keep-alive) : son temps court d'ici.
    c->commencee = true;
    c->echeance.armer(s->reglages.requeteMax);
  }
}

void ServeurWeb::Impl::oublier(std::map<std::uint64_t, std::unique_ptr<ConnexionPage>>::iterator it) {
  std::unique_ptr<ConnexionPage> c = std::move(it->second);
  connexions.erase(it);
  parBev.erase(c->bev);
  evbuffer_remove_cb_entry(bufferevent_get_input(c->bev), c->rappelEntree);
  delete c->contexte;
  bufferevent_disable(c->bev, EV_READ | EV_WRITE);
  bufferevent_decref(c->bev);  // la dernière référence : la socket se ferme
}

void ServeurWeb::Impl::ramasser(bool toutes) {
  for (auto it = connexions.begin(); it != connexions.end();) {
    const auto suivante = std::next(it);
    bufferevent_event_cb evenement = nullptr;
    bufferevent_getcb(it->second->bev, nullptr, nullptr, &evenement, nullptr);
    // Une connexion vivante a toujours le rappel d'erreur d'evhttp ; libérée par lui,
    // plus aucun. (Pas encore admise : evhttp n'a pas fini de la monter.)
    if (toutes || (it->second->admise && evenement == nullptr)) oublier(it);
    it = suivante;
  }
}

namespace {
// Le rappel d'erreur d'une écoute reçoit l'argument de son rappel d'accept, qu'evhttp a
// pris pour lui : le serveur se retrouve par l'écoute.
Mutex ecoutesMu;  // feuille
std::map<evconnlistener*, ServeurWeb::Impl*>& ecoutes() REQUIRES(ecoutesMu) {
  static std::map<evconnlistener*, ServeurWeb::Impl*> table;
  return table;
}
}  // namespace

void ServeurWeb::Impl::surErreurAccept(evconnlistener* l, void*) {
  Impl* s = nullptr;
  {
    Garde garde(ecoutesMu);
    const auto it = ecoutes().find(l);
    if (it == ecoutes().end()) return;
    s = it->second;
  }
  const int e = EVUTIL_SOCKET_ERROR();
  // Les erreurs d'une seule connexion (ECONNABORTED…), la bibliothèque les passe sans
  // rien dire. Celles-ci durent (plus de descripteurs, écoute en défaut) : réessayer
  // tout de suite tournerait à vide. Une pause, et une ligne par épisode.
  if (!s->sansDescripteurs) {
    const bool descripteurs = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
    s->pauseDescripteurs = descripteurs;
    s->reglages.journal(std::string("page web : accept : ") + std::strerror(e) +
                        (descripteurs ? " ; nouvelles connexions en pause tant que cela dure"
                                      : " ; nouvelles connexions en pause, nouvel essai toutes les 500 ms"));
    s->sansDescripteurs = true;
  }
  evconnlistener_disable(l);
  s->reprise.armer(std::chrono::milliseconds(500));
}

void ServeurWeb::Impl::admettre(std::uint64_t id) {
  ConnexionPage* c = trouver(id);
  if (c == nullptr) return;
  c->admise = true;
  bufferevent_event_cb evenement = nullptr;
  bufferevent_getcb(c->bev, nullptr, nullptr, &evenement, nullptr);
  if (evenement == nullptr) {  // evhttp l'a déjà rendue
    oublier(connexions.find(id));
    return;
  }
  c->fd = bufferevent_getfd(c->bev);
  if (c->fd >= 0) {
    reglerConnexion(c->fd);
    c->pair = adressePair(c->fd);
  }
  if (sansDescripteurs) {
    sansDescripteurs = false;
    reglages.journal(pauseDescripteurs
                         ? "page web : descripteurs de nouveau disponibles, connexions reprises"
                         : "page web : accept de nouveau possible, connexions reprises");
  }
  // Les connexions qui attendent leur requête : au plus attentesParAdresse d'une même
  // adresse, attentesMax en tout. Au-delà, la plus ancienne cède sa place : une
  // connexion honnête envoie sa requête d'un coup, elle ne reste pas longtemps ici.
  const auto attend = [](const ConnexionPage& x) {
    return x.admise && !x.fermee && !x.enRequete && !x.flux;
  };
  for (int passe = 0; passe < 2; ++passe) {
    std::size_t n = 0;
    ConnexionPage* vieille = nullptr;
    for (auto& [autreId, x] : connexions) {
      if (!attend(*x) || (passe == 0 && x->pair != c->pair)) continue;
      ++n;
      if (vieille == nullptr) vieille = x.get();
    }
    const std::size_t max = passe == 0 ? reglages.attentesParAdresse : reglages.attentesMax;
    if (n > max && vieille != nullptr) {
      direRepetee("page évincée",
                  "page web : connexion de " + vieille->pair + " fermée pour faire place : " +
                      std::to_string(max) + " connexions en attente de leur requête" +
                      (passe == 0 ? " par adresse" : "") + " au plus",
                  "connexions de la page fermées pour faire place");
      fermer(*vieille);
    }
  }
  if (c->fermee) return;
  // La première requête a son temps depuis l'arrivée de la connexion.
  c->commencee = true;
  c->echeance.armer(reglages.requeteMax);
}

void ServeurWeb::Impl::fermer(ConnexionPage& c) {
  if (c.fermee) return;
  c.fermee = true;
  c.echeance.desarmer();
  // La bibliothèque voit la fin du flux et libère la connexion et ses requêtes ; le
  // ramassage rend ensuite notre référence.
  if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
}

// --- Requêtes --------------------------------------------------------------------

void ServeurWeb::Impl::surRequete(evhttp_request* req, void* arg) {
  static_cast<Impl*>(arg)->traiter(req);
}

void ServeurWeb::Impl::traiter(evhttp_request* req) {
  Requete r;
  r.req = req;
  switch (evhttp_request_get_command(req)) {
    case EVHTTP_REQ_GET: r.methode = "GET"; break;
    case EVHTTP_REQ_HEAD: r.methode = "HEAD"; break;
    case EVHTTP_REQ_POST: r.methode = "POST"; break;
    default: r.methode = "AUTRE"; break;
  }
  const evhttp_uri* uri = evhttp_request_get_evhttp_uri(req);
  const char* chemin = uri != nullptr ? evhttp_uri_get_path(uri) : nullptr;
  r.chemin = chemin != nullptr && *chemin != '\0' ? chemin : "/";
  const char* requete = uri != nullptr ? evhttp_uri_get_query(uri) : nullptr;
  if (requete != nullptr) evhttp_parse_query_str(requete, &r.parametres);
  ConnexionPage* c = deRequete(req);
  if (c != nullptr && !c->admise) {
    // La requête est arrivée avec la connexion, avant son tour d'admission.
    const std::uint64_t id = c->id;
    admettre(id);
    c = trouver(id);
  }
  if (c != nullptr) {
    c->enRequete = true;
    c->echeance.desarmer();
    r.pair = c->pair;
  }
  evbuffer* entree = evhttp_request_get_input_buffer(req);
  const std::size_t n = std::min(evbuffer_get_length(entree), kCorpsMax);
  r.corps.resize(n);
  evbuffer_copyout(entree, r.corps.data(), n);
  Reponse rep;
  if (!routes(r, rep)) return;  // un flux, qui vit au-delà de ce rappel
  envoyer(r, rep);
}

void ServeurWeb::Impl::envoyer(const Requete& r, Reponse& rep) {
  evkeyvalq* sortie = evhttp_request_get_output_headers(r.req);
  evhttp_add_header(sortie, "X-Content-Type-Options", "nosniff");
  evhttp_add_header(sortie, "X-Frame-Options", "DENY");
  evhttp_add_header(sortie, "Content-Security-Policy", kPolitique);
  evhttp_add_header(sortie, "Referrer-Policy", "no-referrer");
  for (const auto& [nom, valeur] : rep.entetes) evhttp_add_header(sortie, nom.c_str(), valeur.c_str());
  evbuffer* corps = evbuffer_new();
  if (rep.png) {
    // Une copie du pointeur vit avec le tampon : l'icône peut être remplacée entre-temps.
    auto* garde = new Png(rep.png);
    evbuffer_add_reference(
        corps, rep.png->data(), rep.png->size(),
        [](const void*, size_t, void* g) { delete static_cast<Png*>(g); }, garde);
  } else if (!rep.statique.empty()) {
    evbuffer_add_reference(corps, rep.statique.data(), rep.statique.size(), nullptr, nullptr);
  } else {
    evbuffer_add(corps, rep.corps.data(), rep.corps.size());
  }
  if (!rep.type.empty()) evhttp_add_header(sortie, "Content-Type", rep.type.c_str());
  if (ConnexionPage* c = deRequete(r.req)) {
    c->enRequete = false;
    c->commencee = false;
    // Gardée ouverte pour la requête suivante, reposMax au plus.
    c->echeance.armer(reglages.reposMax);
  }
  evhttp_send_reply(r.req, rep.statut, raison(rep.statut), corps);
  evbuffer_free(corps);
}

std::string ServeurWeb::Impl::identifiantAppareil(const Requete& r) const {
  const std::string id = valeurCookie(r.entete("Cookie"), cookieAppareil);
  return id.size() <= 64 ? id : std::string();
}

// La politique (acces.h) décide ; ici, ce qu'apporte la requête et ce que sait le
// serveur.
ServeurWeb::Impl::Verdict ServeurWeb::Impl::decider(const Requete& r, const std::string& host,
                                                    bool hoteAccepte, std::string& signataire) {
  DemandeAcces d;
  d.methode = r.methode;
  d.chemin = r.chemin;
  d.hoteAccepte = hoteAccepte;
  d.host = host;
  d.typeContenu = r.entete("Content-Type");
  if (r.aEntete("Origin")) d.origine = r.entete("Origin");
  d.appareil = identifiantAppareil(r);
  ContexteAcces c;
  c.creditRequis = creditRequis(r);
  c.appareilReconnu = [this](const std::string& id) {
    return sessions.count(id) > 0 ||
           (reglages.appairage != nullptr && reglages.appairage->appareils().cle(id).has_value());
  };
  c.signature = [&] { return verifierSignature(r, signataire); };
  return deciderAcces(d, c);
}

Signature ServeurWeb::Impl::verifierSignature(const Requete& r, std::string& signataire) {
  // Le flux porte sa signature dans son adresse, un POST dans ses en-têtes.
  const bool post = r.methode == "POST";
  const std::string appareil = post ? r.entete(kEnteteAppareil) : r.parametre("appareil");
  const std::string defi = post ? r.entete(kEnteteDefi) : r.parametre("defi");
  const std::string signature = post ? r.entete(kEnteteSignature) : r.parametre("signature");
  if (appareil.empty() && defi.empty() && signature.empty()) return Signature::Absente;
  std::optional<Appareils::Cle> cle;
  const auto session = sessions.find(appareil);
  if (session != sessions.end()) {
    cle = session->second.cle;
  } else if (reglages.appairage != nullptr && appareil.size() <= 64) {
    cle = reglages.appairage->appareils().cle(appareil);
  }
  if (!cle) return Signature::AppareilInconnu;
  // HEAD se signe comme GET : c'est la même demande, sans corps en réponse.
  const std::string methode = r.methode == "HEAD" ? std::string("GET") : r.methode;
  if (!signatureValide(*cle, methode, r.chemin, defi, r.corps, signature)) return Signature::Refusee;
  if (defis->consommer(defi) != Defis::Issue::Valable) return Signature::Refusee;
  if (session == sessions.end()) {
    signataire = appareil;
    if (const Erreur e = reglages.appairage->appareils().utiliser(appareil, std::time(nullptr))) {
      direRepetee("usage appareil", "page web : " + e.message(), "usages d'appareil non écrits");
    }
  }
  return Signature::Valide;
}

// Répond au refus `v` ; faux quand il n'y a pas de refus.
bool ServeurWeb::Impl::refuser(Verdict v, const Requete& r, Reponse& rep) {
  switch (v) {
    case Verdict::Accepte:
    case Verdict::Introuvable:  // la route le dit, après
      return false;
    case Verdict::HoteRefuse: {
      // Une tablette qui ouvre la page sous un nom inconnu : la page dit lequel, et
      // comment l'accepter ; le terminal de l'écran aussi, une fois par minute.
      const std::string nom = nomDeHost(r.entete("Host"));
      if (hotesDits.aDire(nom, reglages.horloge())) {
        reglages.journal("page web : nom d'hôte refusé " + quoter(nom, 40) + " (depuis " +
                         r.pair + ") ; pour l'accepter : --web-nom, ou « noms » dans ecran.json");
      }
      rep.statut = 403;
      rep.type = "text/html; charset=utf-8";
      rep.corps = pageHoteRefuse(nom);
      return true;
    }
    case Verdict::CorpsPasJson:
      rep.json_(415, {{"erreur", "corps JSON attendu"}});
      return true;
    case Verdict::OrigineRefusee:
      rep.json_(403, {{"erreur", "origine refusée"}});
      return true;
    case Verdict::AppairageRequis:
      // « reseau » : la page choisit ainsi ce qu'elle propose (appairer, ou le jeton sur
      // la machine même).
      rep.json_(403, {{"erreur", "appairage requis"}, {"reseau", !local(r)}});
      return true;
    case Verdict::AppareilInconnu:
      // Seul refus qui fasse oublier sa clé à la page : il ne vient que d'une demande
      // signée au nom d'un appareil que l'écran ne connaît plus, jamais d'un cookie.
      rep.json_(403, {{"erreur", "appareil inconnu : cette tablette a été oubliée par l'écran"},
                      {"oublie", true},
                      {"reseau", !local(r)}});
      return true;
    case Verdict::SignatureRefusee:
      rep.json_(403, {{"erreur", "signature refusée"}, {"defi", true}});
      return true;
  }
  return false;
}

bool ServeurWeb::Impl::routes(Requete& r, Reponse& rep) {
  const std::string host = r.entete("Host");
  const bool hoteAccepte = hoteWebAccepte(adresse, reglages.noms, host);
  const bool get = r.methode == "GET" || r.methode == "HEAD";
  const bool post = r.methode == "POST";
  if (hoteAccepte && post && r.chemin == "/appairer" && reglages.appairage == nullptr) {
    rep.json_(404, {{"erreur", "cet écran n'appaire pas de tablette"}});
    return true;
  }
  std::string signataire;
  if (refuser(decider(r, host, hoteAccepte, signataire), r, rep)) return true;
  // Un fichier de la page, compilé dans le programme, avec sa règle de cache.
  const auto fichier = [&rep](std::string_view chemin, const char* cache) {
    const RessourceWeb* f = ressourceWeb(chemin);
    if (f == nullptr) {
      rep.statut = 404;
      return true;
    }
    rep.entete("Cache-Control", cache);
    rep.type = std::string(f->type);
    rep.statique = f->contenu;
    return true;
  };
  if (get && estFichierDeLaPage(r.chemin)) {
    return fichier(r.chemin == "/" ? "/index.html" : r.chemin, "no-cache");
  }
  if (get && !idIcone(r.chemin).empty()) {
    const Png png = modele.icone(r.parametre("machine"), idIcone(r.chemin));
    if (!png || png->empty()) {
      rep.statut = 404;
      return true;
    }
    // L'adresse porte l'empreinte des octets : elle change avec l'icône.
    rep.entete("Cache-Control", "max-age=86400");
    rep.type = "image/png";
    rep.png = png;
    return true;
  }
  // Le lien d'appairage ouvre la page elle-même ; son script échange le code.
  if (r.chemin == "/appairer" && get) return fichier("/index.html", "no-store");
  if (r.chemin == "/appairer" && post) {
    appairer(r, rep);
    return true;
  }
  if (r.chemin == "/defi" && get) {
    rep.entete("Cache-Control", "no-store");
    rep.json_(200, {{"defi", defis->nouveau()}});
    return true;
  }
  if (r.chemin == "/evenements" && get) return ouvrirFlux(r, rep, signataire);
  if (r.chemin == "/appui" && post) {
    appui(r, rep);
    return true;
  }
  if (r.chemin == "/jeton" && post) {
    ouvrirSession(r, rep);
    return true;
  }
  rep.statut = 404;
  return true;
}

void ServeurWeb::Impl::ouvrirSession(const Requete& r, Reponse& rep) {
  // Le jeton est le secret des agents : il passe en clair dans leur « bonjour », et une
  // personne le choisit. Il n'ouvre donc la page que sur la machine même, où aucun
  // témoin du Wi-Fi ne le voit ; d'ailleurs, seul l'appairage ouvre la page.
  if (!local(r)) {
    rep.json_(403, {{"erreur", "le jeton ne s'entre que sur la machine de l'écran : appairez cette "
                               "tablette (sur l'écran, « tavexo-ecran appairer », puis son lien, "
                               "son code QR ou son code à taper)"},
                    {"reseau", true}});
    return;
  }
  if (!reglages.jetonToujours) {
    rep.statut = 204;
    return;
  }
  const auto maintenant = reglages.horloge();
  if (jetonsFaux->pleine(r.pair, maintenant)) {
    const long long reste = std::max<long long>(
        1, std::chrono::ceil<std::chrono::seconds>(jetonsFaux->finFenetre(r.pair) - maintenant)
               .count());
    rep.entete("Retry-After", std::to_string(reste));
    rep.json_(429, {{"erreur", "trop d'essais de jeton faux depuis cette adresse : réessayez dans " +
                                   std::to_string(reste) + " s"}});
    return;
  }
  // Dans le corps JSON, en UTF-8 : un en-tête ne porte pas « à » ni « € » tels quels.
  const json corps = json::parse(r.corps, nullptr, false);
  if (corps.is_discarded() || !corps.is_object() || !corps.contains("jeton") ||
      !corps["jeton"].is_string()) {
    rep.json_(400, {{"erreur", "« jeton » attendu"}});
    return;
  }
  if (!egauxTempsConstant(corps["jeton"].get<std::string>(), reglages.jeton)) {
    jetonsFaux->noter(r.pair, maintenant);
    if (jetonsFauxDits->noter(r.pair, maintenant).admis) {
      reglages.journal("page web : jeton refusé depuis " + r.pair);
    }
    rep.json_(403, {{"erreur", "jeton refusé"}, {"reseau", false}});
    return;
  }
  // Une session : une clé que l'onglet garde et dont il signe, comme un appareil. Elle
  // part en clair, mais sur la boucle locale seulement.
  while (sessions.size() >= kSessionsMax) {
    sessions.erase(std::min_element(sessions.begin(), sessions.end(), [](const auto& a, const auto& b) {
      return a.second.ordre < b.second.ordre;
    }));
  }
  const std::string id = "session-" + hexaAuHasard(16);
  Session ouverte;
  const std::string octets = octetsAuHasard(32);
  std::memcpy(ouverte.cle.data(), octets.data(), 32);
  ouverte.ordre = ++sessionsOuvertes;
  sessions[id] = ouverte;
  rep.entete("Cache-Control", "no-store");
  // Le cookie, pour les icônes seulement (une <img> ne signe pas) ; sans durée : il
  // finit avec le navigateur, comme la session.
  rep.entete("Set-Cookie", cookieAppareil + "=" + id + "; Path=/; HttpOnly; SameSite=Strict");
  rep.json_(200, {{"appareil", id}, {"cle", hex(ouverte.cle)}});
}

void ServeurWeb::Impl::appairer(const Requete& r, Reponse& rep) {
  // Les gardes d'un POST qui agit (acces.h) sont passées : seule la page de cet écran
  // échange un code. Elle n'envoie que l'identifiant du code, et reçoit la clé de son
  // appareil chiffrée par la clé du code (codes_appairage.h).
  const json corps = json::parse(r.corps, nullptr, false);
  if (corps.is_discarded() || !corps.is_object() || !corps.contains("code") ||
      !corps["code"].is_string()) {
    rep.json_(400, {{"erreur", "« code » attendu"}});
    return;
  }
  std::optional<Appareils::Fiche> oublie;
  const auto appareil = reglages.appairage->echanger(corps["code"].get<std::string>(),
                                                     nomDAppareil(r.entete("User-Agent")),
                                                     std::time(nullptr), &oublie);
  if (appareil.erreur) {
    const bool refuse = appareil.erreur.est(ErrCodeRefuse());
    if (!refuse || refusAppairageDits.aDire(r.pair, reglages.horloge())) {
      reglages.journal("page web : appairage refusé depuis " + r.pair + " : " +
                       appareil.erreur.message());
    }
    rep.json_(refuse ? 403 : 500, {{"erreur", appareil.erreur.message()}});
    return;
  }
  if (oublie) {
    reglages.journal("page web : appareil « " + oublie->nom + " » (appairé le " +
                     texteDate(oublie->appaire) + ") oublié pour faire place : " +
                     std::to_string(Appareils::kAppareilsMax) + " au plus, le moins servi part");
  }
  reglages.journal("page web : tablette appairée depuis " + r.pair + " (« " +
                   appareil.valeur.nom + " »)");
  rep.entete("Set-Cookie", cookieRenouvele(appareil.valeur.identifiant));
  rep.entete("Cache-Control", "no-store");
  rep.json_(200, {{"appareil", appareil.valeur.identifiant}, {"cle", appareil.valeur.cleChiffree}});
}

void ServeurWeb::Impl::appui(const Requete& r, Reponse& rep) {
  // Origine et signature : vérifiées par la politique (acces.h).
  const json corps = json::parse(r.corps, nullptr, false);
  if (corps.is_discarded() || !corps.is_object() || !corps.contains("touche") ||
      !corps["touche"].is_string() || corps["touche"].get<std::string>().empty()) {
    rep.json_(400, {{"erreur", "« touche » attendue"}});
    return;
  }
  // « machine » choisit l'agent ; sans elle, le dernier accueilli (un seul agent).
  std::string machine;
  if (corps.contains("machine")) {
    if (!corps["machine"].is_string()) {
      rep.json_(400, {{"erreur", "« machine » doit être un texte"}});
      return;
    }
    machine = corps["machine"].get<std::string>();
  }
  const std::uint64_t numero = appuyer(machine, corps["touche"].get<std::string>());
  if (numero == 0) {
    rep.json_(409, {{"erreur", machine.empty() ? std::string("pas d'agent connecté")
                                                : "pas d'agent connecté pour « " + machine + " »"}});
    return;
  }
  rep.json_(200, {{"numero", numero}});
}

// --- Flux d'événements -----------------------------------------------------------

bool ServeurWeb::Impl::ouvrirFlux(const Requete& r, Reponse& rep, const std::string& signataire) {
  ConnexionPage* c = deRequete(r.req);
  evhttp_connection* evcon = evhttp_request_get_connection(r.req);
  if (c == nullptr || evcon == nullptr) {
    rep.statut = 500;
    return true;
  }
  if (flux.size() >= static_cast<std::size_t>(kFluxMax)) {
    rep.entete("Retry-After", "5");
    rep.json_(503, {{"erreur", "trop de pages ouvertes sur cet écran (" + std::to_string(kFluxMax) +
                                   " au plus) : fermez-en une, celle-ci réessaiera d'elle-même"}});
    return true;
  }
  c->flux = true;
  c->enRequete = true;
  c->echeance.desarmer();
  evkeyvalq* sortie = evhttp_request_get_output_headers(r.req);
  evhttp_add_header(sortie, "X-Content-Type-Options", "nosniff");
  evhttp_add_header(sortie, "X-Frame-Options", "DENY");
  evhttp_add_header(sortie, "Content-Security-Policy", kPolitique);
  evhttp_add_header(sortie, "Referrer-Policy", "no-referrer");
  evhttp_add_header(sortie, "Content-Type", "text/event-stream");
  evhttp_add_header(sortie, "Cache-Control", "no-store");
  if (!signataire.empty()) evhttp_add_header(sortie, "Set-Cookie", cookieRenouvele(signataire).c_str());
  evhttp_send_reply_start(r.req, 200, "OK");
  // Un flux n'a pas d'échéance de lecture : il ne dit rien. Une écriture sans progrès
  // sansProgresMax l'abandonne, et le pair qui ferme est vu aussitôt.
  const timeval ecriture = enTimeval(reglages.sansProgresMax);
  bufferevent_set_timeouts(c->bev, nullptr, &ecriture);
  evhttp_connection_set_closecb(evcon, &Impl::fluxFerme, this);
  Flux f;
  f.req = r.req;
  f.connexion = c->id;
  f.appareil = signataire;
  f.pairProgres = Horloge::now();
  auto& place = flux[evcon] = f;
  // La vue d'abord ; une page qui arrive ne reçoit pas les comptes rendus d'avant elle.
  const auto maintenant = reglages.horloge();
  if (vueEcrite.texte.empty() || vueEcrite.version != modele.version() ||
      maintenant - vueEcrite.faite >= std::chrono::seconds(1) || maintenant < vueEcrite.faite) {
    ecrireVue(modele.instantane());
  }
  ecrireFlux(evcon, place, vueEcrite.texte);
  return false;
}

const std::string& ServeurWeb::Impl::ecrireVue(const Modele::Instantane& i) {
  vueEcrite.version = i.version;
  vueEcrite.faite = reglages.horloge();
  vueEcrite.texte =
      evenement("vue", vueJson(i, vueEcrite.faite, !adresse.boucleLocale || reglages.jetonToujours,
                               !adresse.boucleLocale));
  return vueEcrite.texte;
}

void ServeurWeb::Impl::fluxFerme(evhttp_connection* evcon, void* arg) {
  auto* s = static_cast<Impl*>(arg);
  const auto it = s->flux.find(evcon);
  if (it == s->flux.end()) return;
  evhttp_request* req = it->second.req;
  s->flux.erase(it);
  // Détachée de sa connexion (le pair est parti), la requête est à nous de libérer ;
  // attachée, la bibliothèque la libère avec la connexion.
  if (evhttp_request_get_connection(req) == nullptr) evhttp_send_reply_end(req);
}

void ServeurWeb::Impl::revoirFlux() {
  if (reglages.appairage == nullptr) return;
  const std::uint64_t g = reglages.appairage->appareils().generation();
  if (g == generationVue) return;
  generationVue = g;
  std::vector<evhttp_connection*> oublies;
  for (auto& [evcon, f] : flux) {
    if (!f.appareil.empty() && !reglages.appairage->appareils().cle(f.appareil)) oublies.push_back(evcon);
  }
  for (evhttp_connection* evcon : oublies) fermerFlux(evcon);
}

void ServeurWeb::Impl::fermerFlux(evhttp_connection* evcon) {
  const auto it = flux.find(evcon);
  if (it == flux.end()) return;
  flux.erase(it);
  evhttp_connection_free(evcon);
}

bool ServeurWeb::Impl::ecrireFlux(evhttp_connection* evcon, Flux& f, const std::string& texte) {
  ConnexionPage* c = trouver(f.connexion);
  if (c == nullptr) {
    fermerFlux(evcon);
    return false;
  }
  // Le pair prend-il encore ce qu'on lui envoie ? Un flux que personne ne lit (onglet
  // endormi, page qui ne lit pas) garde sinon sa place tant que la mémoire tampon du
  // système, côté pair puis ici, n'est pas pleine : des heures.
  const auto maintenant = Horloge::now();
  const long reste = c->fd >= 0 ? octetsNonPris(c->fd) : -1;
  const std::size_t enAttente = evbuffer_get_length(bufferevent_get_output(c->bev));
  if (reste >= 0 && enAttente == 0 && (reste == 0 || reste < f.resteApres)) {
    f.pairProgres = maintenant;
  } else if (reste < 0 && enAttente == 0) {
    f.pairProgres = maintenant;
  }
  if (maintenant - f.pairProgres >= reglages.sansProgresMax || enAttente > kFluxEnAttenteMax) {
    direRepetee("flux lent",
                "page web : flux de " + c->pair + " fermé : la page ne prend plus rien",
                "flux fermés, la page ne prenant plus rien");
    fermerFlux(evcon);
    return false;
  }
  evbuffer* morceau = evbuffer_new();
  evbuffer_add(morceau, texte.data(), texte.size());
  evhttp_send_reply_chunk(f.req, morceau);
  evbuffer_free(morceau);
  f.dernierEnvoi = maintenant;
  f.resteApres = c->fd >= 0 ? octetsNonPris(c->fd) : -1;
  return true;
}

void ServeurWeb::Impl::surChangement(int, short, void* arg) { static_cast<Impl*>(arg)->diffuser(); }

void ServeurWeb::Impl::diffuser() {
  // Ce qui a changé depuis le dernier envoi, lu sous un seul verrou avec les comptes
  // rendus : un état, un départ, un mot ; la vue entière seulement quand une liste a
  // changé (ou un accueil, ou la principale). Le tout écrit une fois, et le même texte
  // part sur chaque flux : le coût d'un changement ne suit ni le nombre de pages ni la
  // taille des listes.
  const Modele::Delta d = modele.deltaApres(versionEnvoyee, compteRenduEnvoye);
  if (d.a == versionEnvoyee && d.comptesRendus.empty()) return;
  std::string paquet;
  for (const auto& c : d.comptesRendus) {
    json o = {{"numero", c.numero},
              {"machine", c.machine},
              {"id", c.id},
              {"issue", c.issue},
              {"detail", c.detail}};
    paquet += evenement("compte_rendu", o);
    compteRenduEnvoye = c.sequence;
  }
  versionEnvoyee = d.a;
  if (flux.empty()) return;
  if (d.entier) {
    paquet += ecrireVue(*d.entier);
  } else if (d.a != d.de) {
    // Même sans rien à montrer (un compte rendu seul), la version avance : la page
    // qui la suit sait qu'elle n'a rien perdu.
    paquet += evenement("delta", deltaJson(d, reglages.horloge()));
  }
  std::vector<evhttp_connection*> ouverts;
  for (auto& [evcon, f] : flux) ouverts.push_back(evcon);
  for (evhttp_connection* evcon : ouverts) {
    const auto it = flux.find(evcon);
    if (it != flux.end()) ecrireFlux(evcon, it->second, paquet);
  }
}

void ServeurWeb::Impl::battre() {
  // Un commentaire sur chaque flux resté muet un battement : une page disparue est
  // ainsi oubliée, et les relais ne coupent pas un flux calme.
  static const std::string kBattement = ": battement\n\n";
  const auto maintenant = Horloge::now();
  std::vector<evhttp_connection*> ouverts;
  for (auto& [evcon, f] : flux) {
    if (maintenant - f.dernierEnvoi >= reglages.battement) ouverts.push_back(evcon);
  }
  for (evhttp_connection* evcon : ouverts) {
    const auto it = flux.find(evcon);
    if (it != flux.end()) ecrireFlux(evcon, it->second, kBattement);
  }
  battement.armer(reglages.battement);
}

// --- Démarrage et arrêt ----------------------------------------------------------

Resultat<std::unique_ptr<ServeurWeb>> ServeurWeb::demarrer(
    const AdresseWeb& adresse, Modele& modele,
    std::function<std::uint64_t(const std::string&, const std::string&)> appuyer,
    Reglages reglages) {
  auto impl = std::make_unique<Impl>(modele, std::move(appuyer), std::move(reglages));
  impl->adresse = adresse;
  {
    LimiteParCle::Reglages faux;
    faux.fenetre = LimiteParCle::Fenetre::Fixe;
    faux.duree = impl->reglages.fenetreEssais;
    faux.admis = static_cast<std::size_t>(std::max(1, impl->reglages.essaisMax));
    faux.clesMax = 256;  // la mémoire ne suit pas le nombre d'adresses d'un attaquant
    faux.debordement = LimiteParCle::Debordement::PlusAnciens;
    impl->jetonsFaux = std::make_unique<LimiteParCle>(faux);
    LimiteParCle::Reglages dits = faux;
    dits.duree = std::chrono::minutes(1);
    dits.admis = 1;
    impl->jetonsFauxDits = std::make_unique<LimiteParCle>(dits);
  }
  if (!impl->reglages.horloge) impl->reglages.horloge = [] { return Horloge::now(); };
  // Une demande de la machine même : le noyau ne laisse entrer aucun paquet d'ailleurs
  // avec une adresse de boucle (adressePair écrit une adresse IPv4 mappée en IPv4).
  if (!impl->reglages.pairLocal) impl->reglages.pairLocal = &estBoucleLocale;
  impl->defis = std::make_unique<Defis>(impl->reglages.horloge);
  if (!impl->reglages.journal) {
    impl->reglages.journal = [](const std::string& ligne) {
      std::fprintf(stderr, "tavexo-ecran : %s\n", ligne.c_str());
    };
  }
  auto boucle = Boucle::creer();
  if (boucle.erreur) return {nullptr, boucle.erreur};
  impl->boucle = std::move(boucle.valeur);
  auto ecoute = ouvrirEcoute(adresse.hote, adresse.port, "page web");
  if (ecoute.erreur) return {nullptr, ecoute.erreur};
  impl->port = portLocal(ecoute.valeur.fd());
  Impl* p = impl.get();
  event_base* base = impl->boucle->base();
  impl->http = evhttp_new(base);
  if (impl->http == nullptr) return {nullptr, Erreur("page web : serveur HTTP impossible (libevent)")};
  evhttp_set_max_headers_size(impl->http, kEnTetesMax);
  evhttp_set_max_body_size(impl->http, kCorpsMax);
  evhttp_set_allowed_methods(impl->http, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD | EVHTTP_REQ_POST);
  // Le filet de la bibliothèque : une connexion sans lecture ni écriture ce temps est
  // fermée. Les échéances plus courtes (requête, repos) sont les nôtres.
  const timeval inactivite = enTimeval(impl->reglages.sansProgresMax);
  evhttp_set_timeout_tv(impl->http, &inactivite);
  evhttp_set_bevcb(impl->http, &Impl::nouvelleConnexion, p);
  evhttp_set_gencb(impl->http, &Impl::surRequete, p);
  impl->ecoute = evconnlistener_new(base, nullptr, nullptr,
                                    LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC, -1,
                                    ecoute.valeur.fd());
  if (impl->ecoute == nullptr) return {nullptr, Erreur("page web : écoute impossible (libevent)")};
  ecoute.valeur.relacher();
  if (evhttp_bind_listener(impl->http, impl->ecoute) == nullptr) {
    return {nullptr, Erreur("page web : écoute impossible (libevent)")};
  }
  // evhttp possède désormais l'écoute et la libère avec lui.
  {
    Garde garde(ecoutesMu);
    ecoutes()[impl->ecoute] = p;
  }
  evconnlistener_set_error_cb(impl->ecoute, &Impl::surErreurAccept);
  impl->reprise = Minuterie(*impl->boucle, [p] { evconnlistener_enable(p->ecoute); });
  impl->battement = Minuterie(*impl->boucle, [p] { p->battre(); });
  impl->ramassage = Minuterie(*impl->boucle, [p] {
    p->ramasser();
    // Un appareil oublié (`tavexo-ecran appairer --oublier`) perd ses flux ouverts
    // dans le dixième de seconde : ce tour revient tant qu'une connexion est là.
    p->revoirFlux();
    if (!p->connexions.empty()) p->ramassage.armer(std::chrono::milliseconds(100));
  });
  impl->battement.armer(impl->reglages.battement);
  impl->changement = event_new(base, -1, 0, &Impl::surChangement, p);
  impl->cookieAppareil = "tavexo-appareil-" + std::to_string(impl->port);
  event* changement = impl->changement;
  impl->versionEnvoyee = modele.instantane().version;
  impl->compteRenduEnvoye = modele.instantane().dernierCompteRendu;
  modele.surChangement(reinterpret_cast<std::uintptr_t>(p),
                       [changement] { event_active(changement, EV_TIMEOUT, 0); });
  impl->boucle->lancer();
  return {std::unique_ptr<ServeurWeb>(new ServeurWeb(std::move(impl))), {}};
}

ServeurWeb::ServeurWeb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServeurWeb::~ServeurWeb() {
  Impl& s = *impl_;
  s.modele.surChangement(reinterpret_cast<std::uintptr_t>(impl_.get()), nullptr);
  s.boucle->arreter();
  // Fil arrêté : plus aucun rappel ne court. evhttp libère ses connexions (les flux
  // compris) et l'écoute ; on rend ensuite nos références.
  s.finie = true;
  s.flux.clear();
  s.battement = Minuterie();
  s.reprise = Minuterie();
  s.ramassage = Minuterie();
  {
    Garde garde(ecoutesMu);
    ecoutes().erase(s.ecoute);
  }
  if (s.http != nullptr) evhttp_free(s.http);
  s.ramasser(/*toutes=*/true);
  if (s.changement != nullptr) event_free(s.changement);
  s.boucle.reset();
}

std::uint16_t ServeurWeb::port() const { return impl_->port; }

}  // namespace tavexo
