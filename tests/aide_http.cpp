#include "tests/aide_http.h"

#include <event2/buffer.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace tavexo::essai {

bool MoinsSansCasse::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string ReponseHttp::get_header_value(const std::string& nom) const {
  const auto e = headers.find(nom);
  return e == headers.end() ? std::string() : e->second;
}

ClientHttp::ClientHttp(std::string hote, int port) : hote_(std::move(hote)), port_(port) {}

struct ClientHttp::Demande {
  evhttp_cmd_type methode = EVHTTP_REQ_GET;
  const std::string* chemin = nullptr;
  const EntetesHttp* entetes = nullptr;
  const std::string* corps = nullptr;
  const std::string* type = nullptr;
  const SurReponseHttp* surReponse = nullptr;
  const RecepteurHttp* recepteur = nullptr;
};

namespace {

constexpr ev_ssize_t kEntetesMax = 64 * 1024;

long long enMs(std::chrono::milliseconds d) { return static_cast<long long>(d.count()); }

timeval versTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((d.count() % 1000) * 1000);
  return tv;
}

struct LibererBase {
  void operator()(event_base* b) const { event_base_free(b); }
};
struct LibererConnexion {
  void operator()(evhttp_connection* c) const { evhttp_connection_free(c); }
};
struct LibererEvenement {
  void operator()(event* e) const { event_free(e); }
};

// Écrire vers un serveur qui a déjà fermé (un refus rendu avant le corps) lève
// SIGPIPE, qui tuerait le programme d'essai : le signal est retenu dans ce fil le temps
// de l'appel, puis consommé s'il est venu. Ignorer SIGPIPE dans tout le processus le
// ferait hériter aux programmes que les essais lancent.
class SansSigpipe {
 public:
  SansSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &avant_);
  }
  ~SansSigpipe() {
    if (sigismember(&avant_, SIGPIPE)) return;  // déjà retenu par l'appelant : à lui
    sigset_t enAttente;
    sigemptyset(&enAttente);
    if (sigpending(&enAttente) == 0 && sigismember(&enAttente, SIGPIPE)) {
      int recu = 0;
      sigwait(&pipe_, &recu);  // en attente : rendu tout de suite
    }
    pthread_sigmask(SIG_SETMASK, &avant_, nullptr);
  }
  SansSigpipe(const SansSigpipe&) = delete;
  SansSigpipe& operator=(const SansSigpipe&) = delete;

 private:
  sigset_t pipe_;
  sigset_t avant_;
};

// L'état d'un échange, que les rappels de libevent partagent avec l'appel.
struct Echange {
  event_base* base = nullptr;
  evhttp_request* demande = nullptr;  // nul dès que libevent l'a rendue ou libérée
  const SurReponseHttp* surReponse = nullptr;
  const RecepteurHttp* recepteur = nullptr;
  std::size_t octetsMax = 0;
  std::chrono::milliseconds attente{};
  std::chrono::milliseconds dureeMax{};
  std::size_t lus = 0;
  ReponseHttp reponse;
  bool entetesLus = false;
  bool complete = false;
  std::string raison;  // pourquoi l'échange a cessé avant sa fin ; vide sinon

  void arreter(std::string pourquoi) {
    if (raison.empty()) raison = std::move(pourquoi);
    evhttp_request* d = demande;
    demande = nullptr;
    // Annulable depuis le rappel d'un morceau (contrat d'evhttp_cancel_request) ; le
    // rappel d'erreur qui suit ne change plus la raison.
    if (d != nullptr) evhttp_cancel_request(d);
    event_base_loopbreak(base);
  }
};

void copierEntetes(evhttp_request* d, Echange& e) {
  e.reponse.status = evhttp_request_get_response_code(d);
  const evkeyvalq* entetes = evhttp_request_get_input_headers(d);
  for (const evkeyval* h = entetes->tqh_first; h != nullptr; h = h->next.tqe_next) {
    e.reponse.headers.emplace(h->key, h->value);
  }
  e.entetesLus = true;
}

int surEntetes(evhttp_request* d, void* arg) {
  auto& e = *static_cast<Echange*>(arg);
  copierEntetes(d, e);
  if (e.surReponse != nullptr && *e.surReponse && !(*e.surReponse)(e.reponse)) {
    // Un résultat négatif fait fermer la connexion à libevent, qui rend alors la
    // demande par le rappel d'erreur.
    e.raison = "arrêté à la réception des en-têtes";
    return -1;
  }
  return 0;
}

// Passe ce que la demande a reçu au récepteur, ou au corps ; faux si l'échange a cessé.
bool prendreCorps(evhttp_request* d, Echange& e) {
  evbuffer* entree = evhttp_request_get_input_buffer(d);
  const std::size_t n = evbuffer_get_length(entree);
  if (n == 0) return true;
  if (n > e.octetsMax - e.lus) {
    e.arreter("corps au-delà de " + std::to_string(e.octetsMax) + " octets");
    return false;
  }
  e.lus += n;
  std::string morceau(n, '\0');
  evbuffer_remove(entree, morceau.data(), n);
  if (e.recepteur == nullptr || !*e.recepteur) {
    e.reponse.body += morceau;
    return true;
  }
  if (!(*e.recepteur)(morceau.data(), morceau.size())) {
    e.arreter("arrêté par le récepteur");
    return false;
  }
  return true;
}

void surMorceau(evhttp_request* d, void* arg) { prendreCorps(d, *static_cast<Echange*>(arg)); }

// `numero` : l'errno que libevent rétablit avant le rappel d'erreur.
std::string texteErreur(evhttp_request_error erreur, int numero, const Echange& e) {
  switch (erreur) {
    case EVREQ_HTTP_TIMEOUT:
      return "rien reçu ni écrit en " + std::to_string(enMs(e.attente)) + " ms";
    case EVREQ_HTTP_EOF:
      return "connexion fermée par le serveur avant la fin de la réponse";
    case EVREQ_HTTP_INVALID_HEADER:
      return "en-têtes de réponse illisibles ou au-delà de " + std::to_string(kEntetesMax) +
             " octets";
    case EVREQ_HTTP_BUFFER_ERROR:
      return std::string("connexion impossible, ou erreur de lecture ou d'écriture : ") +
             std::strerror(numero);
    case EVREQ_HTTP_REQUEST_CANCEL:
      return "demande annulée";
    case EVREQ_HTTP_DATA_TOO_LONG:
      return "corps au-delà de " + std::to_string(e.octetsMax) + " octets";
  }
  return "erreur inconnue de libevent";
}

void surErreur(evhttp_request_error erreur, void* arg) {
  const int numero = errno;
  auto& e = *static_cast<Echange*>(arg);
  if (e.raison.empty()) e.raison = texteErreur(erreur, numero, e);
  // libevent libère la demande au retour : plus rien à annuler.
  e.demande = nullptr;
  event_base_loopbreak(e.base);
}

// Fin de la demande ; après une erreur, `d` est nul.
void surFin(evhttp_request* d, void* arg) {
  auto& e = *static_cast<Echange*>(arg);
  const bool enCours = e.demande != nullptr;
  // libevent la libère au retour, et une demande rendue ne s'annule plus.
  e.demande = nullptr;
  if (d != nullptr && enCours && e.raison.empty() && evhttp_request_get_response_code(d) != 0) {
    if (!e.entetesLus) copierEntetes(d, e);
    if (prendreCorps(d, e)) e.complete = true;
  } else if (e.raison.empty()) {
    // Une connexion qui échoue finit ici sans passer par le rappel d'erreur, et
    // libevent a déjà refermé la socket : errno ne dit plus pourquoi.
    e.raison = "pas de réponse : connexion refusée, ou fermée avant la réponse";
  }
  event_base_loopbreak(e.base);
}

void surDureeMax(evutil_socket_t, short, void* arg) {
  auto& e = *static_cast<Echange*>(arg);
  e.arreter("échange plus long que " + std::to_string(enMs(e.dureeMax)) + " ms");
}

}  // namespace

ResultatHttp ClientHttp::echanger(const Demande& d) const {
  SansSigpipe sansSigpipe;
  // Avant la boucle et la connexion : détruit après elles, il reste valable pour leurs
  // derniers rappels.
  Echange e;
  std::unique_ptr<event_base, LibererBase> base(event_base_new());
  if (!base) return ResultatHttp::echec("event_base_new a échoué");
  std::unique_ptr<evhttp_connection, LibererConnexion> connexion(evhttp_connection_base_new(
      base.get(), nullptr, hote_.c_str(), static_cast<ev_uint16_t>(port_)));
  if (!connexion) return ResultatHttp::echec("evhttp_connection_base_new a échoué");
  const timeval attente = versTimeval(attente_);
  evhttp_connection_set_timeout_tv(connexion.get(), &attente);
  evhttp_connection_set_retries(connexion.get(), 0);
  evhttp_connection_set_max_headers_size(connexion.get(), kEntetesMax);
  evhttp_connection_set_max_body_size(connexion.get(), static_cast<ev_ssize_t>(octetsMax_));

  e.base = base.get();
  e.surReponse = d.surReponse;
  e.recepteur = d.recepteur;
  e.octetsMax = octetsMax_;
  e.attente = attente_;
  e.dureeMax = dureeMax_;

  std::unique_ptr<event, LibererEvenement> minuteur(evtimer_new(base.get(), surDureeMax, &e));
  if (!minuteur) return ResultatHttp::echec("evtimer_new a échoué");
  const timeval duree = versTimeval(dureeMax_);
  evtimer_add(minuteur.get(), &duree);

  evhttp_request* demande = evhttp_request_new(surFin, &e);
  if (demande == nullptr) return ResultatHttp::echec("evhttp_request_new a échoué");
  evhttp_request_set_header_cb(demande, surEntetes);
  evhttp_request_set_chunked_cb(demande, surMorceau);
  evhttp_request_set_error_cb(demande, surErreur);
  evkeyvalq* sortants = evhttp_request_get_output_headers(demande);
  bool avecHost = false;
  for (const auto& [nom, valeur] : *d.entetes) {
    avecHost = avecHost || ::strcasecmp(nom.c_str(), "Host") == 0;
    if (evhttp_add_header(sortants, nom.c_str(), valeur.c_str()) != 0) {
      evhttp_request_free(demande);
      return ResultatHttp::echec("en-tête refusé par libevent : " + nom);
    }
  }
  if (!avecHost) {
    const bool v6 = hote_.find(':') != std::string::npos;
    const std::string host = (v6 ? "[" + hote_ + "]" : hote_) + ":" + std::to_string(port_);
    evhttp_add_header(sortants, "Host", host.c_str());
  }
  evhttp_add_header(sortants, "Connection", "close");
  if (d.corps != nullptr) {
    if (d.type != nullptr && !d.type->empty()) {
      evhttp_add_header(sortants, "Content-Type", d.type->c_str());
    }
    evbuffer_add(evhttp_request_get_output_buffer(demande), d.corps->data(), d.corps->size());
  }
  e.demande = demande;
  if (evhttp_make_request(connexion.get(), demande, d.methode, d.chemin->c_str()) != 0) {
    // libevent a gardé ou libéré la demande selon l'étape de l'échec : la connexion
    // libérée emporte ce qui lui reste.
    return ResultatHttp::echec("evhttp_make_request a échoué");
  }
  event_base_dispatch(base.get());
  if (e.demande != nullptr) e.arreter("boucle finie sans réponse");
  if (!e.complete) {
    return ResultatHttp::echec(e.raison.empty() ? "pas de réponse" : e.raison);
  }
  return ResultatHttp(std::move(e.reponse));
}

ResultatHttp ClientHttp::Get(const std::string& chemin, const EntetesHttp& entetes) const {
  Demande d;
  d.chemin = &chemin;
  d.entetes = &entetes;
  return echanger(d);
}

ResultatHttp ClientHttp::Get(const std::string& chemin, const RecepteurHttp& recepteur) const {
  return Get(chemin, EntetesHttp{}, recepteur);
}

ResultatHttp ClientHttp::Get(const std::string& chemin, const EntetesHttp& entetes,
                             const RecepteurHttp& recepteur) const {
  return Get(chemin, entetes, SurReponseHttp{}, recepteur);
}

ResultatHttp ClientHttp::Get(const std::string& chemin, const EntetesHttp& entetes,
                             const SurReponseHttp& surReponse,
                             const RecepteurHttp& recepteur) const {
  Demande d;
  d.chemin = &chemin;
  d.entetes = &entetes;
  d.surReponse = &surReponse;
  d.recepteur = &recepteur;
  return echanger(d);
}

ResultatHttp ClientHttp::Post(const std::string& chemin, const EntetesHttp& entetes,
                              const std::string& corps, const std::string& type) const {
  Demande d;
  d.methode = EVHTTP_REQ_POST;
  d.chemin = &chemin;
  d.entetes = &entetes;
  d.corps = &corps;
  d.type = &type;
  return echanger(d);
}

ResultatHttp ClientHttp::Post(const std::string& chemin, const std::string& corps,
                              const std::string& type) const {
  return Post(chemin, EntetesHttp{}, corps, type);
}

}  // namespace tavexo::essai
