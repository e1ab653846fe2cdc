#include "ecran/web.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "commun/format.h"
#include "ecran/appairage.h"
#include "ecran/hote_refuse.h"
#include "ecran/ressources.h"
#include "ecran/web_porte.h"
#include "ecran/web_vue.h"
#include "systeme/sha256.h"

namespace tavexo {

namespace {

using json = nlohmann::json;
using Horloge = std::chrono::steady_clock;

constexpr std::size_t kCorpsMax = 4096;  // un appui tient en quelques dizaines d'octets

const char kEnteteJeton[] = "X-Tavexo-Jeton";
const char kEntetePreuve[] = "X-Tavexo-Preuve";
// Un an : une tablette posée au mur ne doit pas avoir à s'appairer de nouveau.
constexpr long long kDureeAppareil = 365LL * 24 * 3600;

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

// Comparaison en temps constant : on compare les empreintes SHA-256 des deux textes,
// de taille fixe, octet par octet sans s'arrêter au premier écart ; la durée d'un
// refus ne dit rien du jeton, ni de son contenu ni de sa longueur.
bool memeJeton(const std::string& a, const std::string& b) {
  const auto ea = sha256(a);
  const auto eb = sha256(b);
  unsigned char difference = 0;
  for (std::size_t i = 0; i < ea.size(); ++i) difference |= ea[i] ^ eb[i];
  return difference == 0;
}

std::string texteJson(const json& j) {
  // Les textes du fil sont déjà de l'UTF-8 valide ; `replace` garde le serveur debout
  // quoi qu'il arrive.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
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

#ifdef MSG_NOSIGNAL
constexpr int kSansSigpipe = MSG_NOSIGNAL;
#else
constexpr int kSansSigpipe = 0;  // macOS : SO_NOSIGPIPE posé à l'accept
#endif

// Une connexion vue par la bibliothèque HTTP, le temps de ses requêtes : les lectures
// s'arrêtent à l'échéance de la requête, les écritures quand le pair ne prend plus
// rien depuis `sansProgres`, toutes deux à l'arrêt du serveur.
class FluxHttp final : public httplib::Stream {
 public:
  FluxHttp(ConnexionWeb& c, int arret, std::chrono::milliseconds sansProgres)
      : c_(c), arret_(arret), sansProgres_(sansProgres), pairProgres_(Horloge::now()) {}

  // Ce que la requête n'a pas lu (le début de la suivante) reste dans la connexion.
  ~FluxHttp() override { c_.lu.erase(0, debut_); }

  bool is_readable() const override {
    return debut_ < c_.lu.size() || attendre(POLLIN, c_.echeance);
  }
  bool is_writable() const override { return attendre(POLLOUT, Horloge::now() + sansProgres_); }

  ssize_t read(char* ptr, size_t size) override {
    if (debut_ < c_.lu.size()) {
      const std::size_t n = std::min(size, c_.lu.size() - debut_);
      std::memcpy(ptr, c_.lu.data() + debut_, n);
      debut_ += n;
      return static_cast<ssize_t>(n);
    }
    for (;;) {
      if (!attendre(POLLIN, c_.echeance)) return -1;
      const ssize_t n = ::recv(c_.socket.fd(), ptr, size, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      return n;
    }
  }

  ssize_t write(const char* ptr, size_t size) override {
    // Le pair prend-il encore ce qu'on lui envoie ? Un flux que personne ne lit (onglet
    // endormi, page qui ne lit pas) garde sinon sa place tant que la mémoire tampon du
    // système, côté pair puis ici, n'est pas pleine : des heures, à un battement par
    // quinzaine de secondes.
    const long reste = octetsNonPris(c_.socket.fd());
    const auto maintenant = Horloge::now();
    if (reste >= 0) {
      if (reste == 0 || reste < resteApres_) {
        pairProgres_ = maintenant;
      } else if (maintenant - pairProgres_ >= sansProgres_) {
        return -1;
      }
    }
    std::size_t fait = 0;
    while (fait < size) {
      const ssize_t n = ::send(c_.socket.fd(), ptr + fait, size - fait, kSansSigpipe);
      if (n > 0) {
        fait += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) &&
          attendre(POLLOUT, Horloge::now() + sansProgres_)) {
        continue;
      }
      return -1;
    }
    resteApres_ = octetsNonPris(c_.socket.fd());
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    adresse(::getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    adresse(::getsockname, ip, port);
  }
  socket_t socket() const override { return c_.socket.fd(); }

 private:
  // Attend `evenement` sur la socket jusqu'à `limite` ; faux à l'échéance, à l'arrêt ou
  // sur erreur.
  bool attendre(short evenement, Horloge::time_point limite) const {
    for (;;) {
      const auto maintenant = Horloge::now();
      if (maintenant >= limite) return false;
      pollfd p[2] = {{c_.socket.fd(), evenement, 0}, {arret_, POLLIN, 0}};
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limite - maintenant);
      const int n = ::poll(p, 2, static_cast<int>(std::min<long long>(ms.count() + 1, 60000)));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || p[1].revents != 0) return false;
      if (p[0].revents != 0) return true;
    }
  }

  template <typename F>
  void adresse(F nom, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t taille = sizeof a;
    ip.clear();
    port = 0;
    if (nom(c_.socket.fd(), reinterpret_cast<sockaddr*>(&a), &taille) != 0) return;
    char texte[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
      ::inet_ntop(AF_INET, &v4.sin_addr, texte, sizeof texte);
      port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, texte, sizeof texte);
      port = ntohs(v6.sin6_port);
    }
    ip = texte;
  }

  ConnexionWeb& c_;
  const int arret_;
  const std::chrono::milliseconds sansProgres_;
  std::size_t debut_ = 0;  // octets de c_.lu déjà lus
  Horloge::time_point pairProgres_;  // la dernière fois que le pair a pris quelque chose
  long resteApres_ = 0;              // octets non pris juste après la dernière écriture
};

// La bibliothèque HTTP ne sert ici qu'à lire une requête, la router et écrire sa
// réponse : les connexions sont acceptées et lues par la porte, puis servies par nos
// fils (voir ServeurWeb::Impl). process_request est ce qu'elle offre pour cela.
class Routeur : public httplib::Server {
 public:
  bool traiter(httplib::Stream& flux, bool fermer, bool& fermee) {
    return process_request(flux, fermer, fermee, nullptr);
  }
  // Les réponses par morceaux (le flux d'événements) ne continuent que tant que la
  // bibliothèque croit son écoute ouverte : elle ne le sait que par svr_sock_, que
  // seul son listen() pose. Ce n'est pas une socket qu'elle utilise ici.
  void ouvrir() { svr_sock_ = 0; }
  void fermer() { svr_sock_ = INVALID_SOCKET; }
  ~Routeur() override { fermer(); }
};

// Les connexions prêtes (requête complète), en attente d'un fil. Bornée : au-delà,
// la porte les ferme.
class FilePretes {
 public:
  explicit FilePretes(std::size_t max) : max_(max) {}
  // Faux quand la file est pleine ou close : `c` est alors fermée.
  bool deposer(ConnexionWeb c) {
    {
      std::lock_guard<std::mutex> garde(mu_);
      if (close_ || file_.size() >= max_) return false;
      file_.push_back(std::move(c));
    }
    cv_.notify_one();
    return true;
  }
  // Attend une connexion ; faux une fois la file close.
  bool prendre(ConnexionWeb& c) {
    std::unique_lock<std::mutex> verrou(mu_);
    // Sans échéance : aucune attente sur l'horloge ici (voir modele.h).
    cv_.wait(verrou, [this] { return close_ || !file_.empty(); });
    if (close_) return false;
    c = std::move(file_.front());
    file_.pop_front();
    return true;
  }
  void clore() {
    {
      std::lock_guard<std::mutex> garde(mu_);
      close_ = true;
      file_.clear();
    }
    cv_.notify_all();
  }

 private:
  const std::size_t max_;
  std::mutex mu_;  // garde file_ et close_ ; feuille
  std::condition_variable cv_;
  std::deque<ConnexionWeb> file_;
  bool close_ = false;
};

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
  std::string cookieAppareil;  // de même, celui de l'identifiant d'appareil
  UneFoisParNom hotesDits;     // les noms d'hôte refusés dits au journal
  UneFoisParNom refusAppairageDits;  // les codes refusés dits au journal, par adresse
  Routeur serveur;
  std::atomic<bool> arrete{false};
  Signal arret;  // déclenché à l'arrêt : réveille les lectures et écritures des fils
  std::atomic<int> flux{0};
  FilePretes pretes{64};
  std::vector<std::thread> fils;
  // Détruite après l'arrêt des fils, qui lui rendent leurs connexions.
  std::unique_ptr<PorteWeb> porte;

  Impl(Modele& m, std::function<std::uint64_t(const std::string&, const std::string&)> a,
       Reglages r)
      : modele(m), appuyer(std::move(a)), reglages(std::move(r)) {}

  enum class Verdict { Accepte, Refuse, TropDEssais };

  // L'identifiant d'appareil du cookie ; vide sans appairage ou sans cookie.
  std::string identifiantAppareil(const httplib::Request& req) const {
    if (reglages.appairage == nullptr) return {};
    return valeurCookie(req.get_header_value("Cookie"), cookieAppareil);
  }
  // Un appareil appairé qui joint sa preuve (en-tête, ou paramètre du flux) : la page
  // elle-même, et non un service qui n'aurait que le cookie.
  bool appareilProuve(const httplib::Request& req) const {
    const std::string id = identifiantAppareil(req);
    if (id.empty()) return false;
    const std::string preuve = req.has_header(kEntetePreuve) ? req.get_header_value(kEntetePreuve)
                                                             : req.get_param_value("preuve");
    return reglages.appairage->appareils().prouve(id, preuve);
  }
  // Ce qu'un appui doit porter de plus qu'un cookie : le jeton en en-tête, ou la preuve
  // d'un appareil.
  bool appuiProuve(const httplib::Request& req) const {
    if (!jetonRequis || appareilProuve(req)) return true;
    return req.has_header(kEnteteJeton) &&
           memeJeton(req.get_header_value(kEnteteJeton), reglages.jeton);
  }

  // Le cookie de session que la vérification du jeton a posé (flux, icônes, appuis),
  // ou le jeton en en-tête (appuis, vérification) ; un jeton faux compte parmi les
  // essais de son adresse.
  Verdict verifierJeton(const httplib::Request& req) {
    if (!jetonRequis || appareilProuve(req)) return Verdict::Accepte;
    // Les icônes, qu'une <img> demande sans rien pouvoir joindre : le cookie d'un
    // appareil appairé suffit (elles ne disent que l'image d'une touche).
    if (req.path.rfind("/icone/", 0) == 0) {
      const std::string id = identifiantAppareil(req);
      if (!id.empty() && reglages.appairage->appareils().reconnu(id)) return Verdict::Accepte;
    }
    const std::string valeur = valeurCookie(req.get_header_value("Cookie"), cookie);
    if (!valeur.empty() && memeJeton(valeur, session)) return Verdict::Accepte;
    if (!req.has_header(kEnteteJeton)) return Verdict::Refuse;
    const auto maintenant = reglages.horloge();
    bool dire = false;
    {
      std::lock_guard<std::mutex> garde(essaisMu);
      Essais& e = essais[req.remote_addr];
      if (maintenant - e.debut >= reglages.fenetreEssais) {
        e.debut = maintenant;
        e.faux = 0;
      }
      e.vu = maintenant;
      if (e.faux >= reglages.essaisMax) return Verdict::TropDEssais;
      if (memeJeton(req.get_header_value(kEnteteJeton), reglages.jeton)) return Verdict::Accepte;
      ++e.faux;
      if (e.dit == Horloge::time_point{} || maintenant - e.dit >= std::chrono::minutes(1)) {
        e.dit = maintenant;
        dire = true;
      }
      oublierEssais();
    }
    // Hors du verrou : le journal a le sien.
    if (dire) reglages.journal("page web : jeton refusé depuis " + req.remote_addr);
    return Verdict::Refuse;
  }

  // Les gardes d'un POST qui agit (appui, appairage) : une page d'un autre site peut
  // envoyer un formulaire ou du texte brut sans rien demander ; du JSON, non. Origin,
  // quand le navigateur le donne, doit être nous. Répond au refus ; faux sans refus.
  static bool refuserAutreOrigine(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      repondreJson(res, 415, {{"erreur", "corps JSON attendu"}});
      return true;
    }
    if (req.has_header("Origin") &&
        req.get_header_value("Origin") != "http://" + req.get_header_value("Host")) {
      repondreJson(res, 403, {{"erreur", "origine refusée"}});
      return true;
    }
    return false;
  }

  // Répond au refus `v` ; faux quand il n'y a pas de refus.
  bool refuser(Verdict v, const httplib::Request& req, httplib::Response& res) {
    if (v == Verdict::Accepte) return false;
    if (v == Verdict::Refuse) {
      // « reseau » : la page, qui n'a pas encore de vue, choisit ainsi son aide.
      repondreJson(res, 403, {{"erreur", "jeton refusé"}, {"reseau", !adresse.boucleLocale}});
      return true;
    }
    long long reste = 1;
    {
      std::lock_guard<std::mutex> garde(essaisMu);
      const auto e = essais.find(req.remote_addr);
      if (e != essais.end()) {
        reste = std::max<long long>(
            1, std::chrono::ceil<std::chrono::seconds>(e->second.debut + reglages.fenetreEssais -
                                                       reglages.horloge())
                   .count());
      }
    }
    res.set_header("Retry-After", std::to_string(reste));
    repondreJson(res, 429,
                 {{"erreur", "trop d'essais de jeton faux depuis cette adresse : réessayez dans " +
                                 std::to_string(reste) + " s"}});
    return true;
  }

  // essaisMu tenu : au-delà de kAdressesSuivies adresses, les moins récemment vues
  // sont oubliées, pour que la mémoire ne suive pas le nombre d'adresses d'un attaquant.
  void oublierEssais() {
    while (essais.size() > kAdressesSuivies) {
      auto vieille = essais.begin();
      for (auto it = essais.begin(); it != essais.end(); ++it) {
        if (it->second.vu < vieille->second.vu) vieille = it;
      }
      essais.erase(vieille);
    }
  }

  struct Essais {
    Horloge::time_point debut;  // début de la fenêtre
    int faux = 0;               // jetons faux dans la fenêtre
    Horloge::time_point dit;    // dernière ligne au journal pour cette adresse
    Horloge::time_point vu;     // dernier essai
  };
  static constexpr std::size_t kAdressesSuivies = 256;
  std::mutex essaisMu;  // garde essais ; feuille
  std::map<std::string, Essais> essais;  // par adresse du pair

  void routes();
  // Le travail d'un fil : les requêtes des connexions prêtes, une à la fois.
  void servir();
  void fluxEvenements(httplib::Response& res);
  void appui(const httplib::Request& req, httplib::Response& res);
  void appairer(const httplib::Request& req, httplib::Response& res);
};

void ServeurWeb::Impl::servir() {
  const int reveil = arret.descripteur();
  ConnexionWeb c;
  while (pretes.prendre(c)) {
    if (arrete) continue;
    bool fermee = false;
    bool servie = false;
    {
      FluxHttp f(c, reveil, reglages.sansProgresMax);
      servie = serveur.traiter(f, /*fermer=*/arrete.load(), fermee);
    }
    // Entre deux requêtes, la connexion attend à la porte, sans tenir ce fil.
    if (servie && !fermee && !arrete) porte->rendre(std::move(c));
    c = ConnexionWeb{};
  }
}

void ServeurWeb::Impl::routes() {
  serveur.set_payload_max_length(kCorpsMax);
  // L'en-tête Keep-Alive des réponses dit le temps qu'une connexion attend la requête
  // suivante à la porte.
  serveur.set_keep_alive_timeout(std::max<long long>(
      1, std::chrono::duration_cast<std::chrono::seconds>(reglages.reposMax).count()));
  serveur.set_default_headers({{"X-Content-Type-Options", "nosniff"},
                               {"X-Frame-Options", "DENY"},
                               {"Content-Security-Policy", kPolitique},
                               {"Referrer-Policy", "no-referrer"}});
  serveur.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (!hoteWebAccepte(adresse, reglages.noms, req.get_header_value("Host"))) {
      // Une tablette qui ouvre la page sous un nom inconnu : la page dit lequel, et
      // comment l'accepter ; le terminal de l'écran aussi, une fois par minute.
      const std::string nom = nomDeHost(req.get_header_value("Host"));
      if (hotesDits.aDire(nom, reglages.horloge())) {
        reglages.journal("page web : nom d'hôte refusé " + quoter(nom, 40) + " (depuis " +
                         req.remote_addr + ") ; pour l'accepter : --web-nom, ou « noms » "
                         "dans ecran.json");
      }
      res.status = 403;
      res.set_content(pageHoteRefuse(nom), "text/html; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Le flux et les icônes disent ce qui se passe sur le Mac : quand le jeton est
    // exigé (au-delà de la boucle locale, ou --web-jeton), il l'est de tout, hors les
    // fichiers de la page.
    // Les POST se vérifient dans leur route, corps lu : refusé ici, avant la lecture,
    // leur corps resterait sur la connexion et ferait échouer la demande suivante du
    // navigateur (400).
    if (jetonRequis && req.method != "POST" && !estLaPage(req.path) &&
        req.path != "/appairer" && refuser(verifierJeton(req), req, res)) {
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

  // Le lien d'appairage ouvre la page elle-même ; son script échange le code.
  serveur.Get("/appairer", [](const httplib::Request&, httplib::Response& res) {
    const RessourceWeb* r = ressourceWeb("/index.html");
    if (r == nullptr) {
      res.status = 404;
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(r->contenu.data(), r->contenu.size(), std::string(r->type));
  });

  serveur.Post("/appairer",
               [this](const httplib::Request& req, httplib::Response& res) { appairer(req, res); });

  serveur.Get("/evenements",
              [this](const httplib::Request&, httplib::Response& res) { fluxEvenements(res); });

  serveur.Post("/appui",
               [this](const httplib::Request& req, httplib::Response& res) { appui(req, res); });

  serveur.Post("/jeton", [this](const httplib::Request& req, httplib::Response& res) {
    if (refuser(verifierJeton(req), req, res)) return;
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
        paquet += evenement("vue",
                            vueJson(i, reglages.horloge(), jetonRequis, !adresse.boucleLocale));
        return sink.write(paquet.data(), paquet.size());
      },
      [this](bool) { --flux; });
}

void ServeurWeb::Impl::appairer(const httplib::Request& req, httplib::Response& res) {
  if (reglages.appairage == nullptr) {
    repondreJson(res, 404, {{"erreur", "cet écran n'appaire pas de tablette"}});
    return;
  }
  // Mêmes gardes qu'un appui : seule la page de cet écran échange un code.
  if (refuserAutreOrigine(req, res)) return;
  const json corps = json::parse(req.body, nullptr, false);
  if (corps.is_discarded() || !corps.is_object() || !corps.contains("code") ||
      !corps["code"].is_string()) {
    repondreJson(res, 400, {{"erreur", "« code » attendu"}});
    return;
  }
  const auto appareil = reglages.appairage->echanger(corps["code"].get<std::string>());
  if (appareil.erreur) {
    const bool refuse = appareil.erreur.est(ErrCodeRefuse());
    if (!refuse || refusAppairageDits.aDire(req.remote_addr, reglages.horloge())) {
      reglages.journal("page web : appairage refusé depuis " + req.remote_addr + " : " +
                       appareil.erreur.message());
    }
    repondreJson(res, refuse ? 403 : 500, {{"erreur", appareil.erreur.message()}});
    return;
  }
  reglages.journal("page web : tablette appairée depuis " + req.remote_addr);
  res.set_header("Set-Cookie", cookieAppareil + "=" + appareil.valeur.identifiant +
                                   "; Path=/; Max-Age=" + std::to_string(kDureeAppareil) +
                                   "; HttpOnly; SameSite=Strict");
  res.set_header("Cache-Control", "no-store");
  repondreJson(res, 200, {{"preuve", appareil.valeur.preuve}});
}

void ServeurWeb::Impl::appui(const httplib::Request& req, httplib::Response& res) {
  if (refuserAutreOrigine(req, res)) return;
  if (refuser(verifierJeton(req), req, res)) return;
  if (!appuiProuve(req)) {
    repondreJson(res, 403, {{"erreur", "jeton refusé"}, {"reseau", !adresse.boucleLocale}});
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
  if (!impl->reglages.horloge) impl->reglages.horloge = [] { return Horloge::now(); };
  if (!impl->reglages.journal) {
    impl->reglages.journal = [](const std::string& ligne) {
      std::fprintf(stderr, "tavexo-ecran : %s\n", ligne.c_str());
    };
  }
  impl->routes();
  Impl* p = impl.get();
  PorteWeb::Reglages porte;
  porte.requeteMax = impl->reglages.requeteMax;
  porte.reposMax = impl->reglages.reposMax;
  porte.attentesMax = impl->reglages.attentesMax;
  porte.corpsMax = kCorpsMax;
  porte.journal = impl->reglages.journal;
  auto ouverte = PorteWeb::ouvrir(adresse.hote, adresse.port, porte, [p](ConnexionWeb c) {
    // File pleine : la connexion est fermée (détruite ici).
    (void)p->pretes.deposer(std::move(c));
  });
  if (ouverte.erreur) return {nullptr, ouverte.erreur};
  impl->porte = std::move(ouverte.valeur);
  impl->cookie = "tavexo-session-" + std::to_string(impl->porte->port());
  impl->cookieAppareil = "tavexo-appareil-" + std::to_string(impl->porte->port());
  impl->serveur.ouvrir();
  for (int i = 0; i < kFils; ++i) impl->fils.emplace_back([p] { p->servir(); });
  return {std::unique_ptr<ServeurWeb>(new ServeurWeb(std::move(impl))), {}};
}

ServeurWeb::ServeurWeb(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServeurWeb::~ServeurWeb() {
  impl_->arrete = true;
  impl_->serveur.fermer();
  impl_->arret.declencher();
  impl_->modele.reveiller();
  // Les fils d'abord : ils rendent leurs connexions à la porte, qui doit vivre jusque-là.
  impl_->pretes.clore();
  for (std::thread& f : impl_->fils) f.join();
  impl_->porte.reset();
}

std::uint16_t ServeurWeb::port() const { return impl_->porte->port(); }

}  // namespace tavexo
