#include "ecran/agents/serveur_agents.h"

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>

#include <algorithm>
#include <cerrno>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <cstring>
#include <map>

#include "commun/format.h"
#include "commun/mutex.h"
#include "commun/texte.h"
#include "ecran/affichage.h"
#include "ecran/refus.h"
#include "ecran/reseau/boucle.h"
#include "ecran/reseau/ecoute.h"
#include "protocole/protocole.h"
#include "systeme/prise.h"
#include "systeme/sha256.h"

namespace tavexo {

using Horloge = std::chrono::steady_clock;

namespace {

// `t` coupé à `max` caractères, « … » compris.
void borner(std::string& t, std::size_t max) {
  if (t.size() <= max || compterCaracteres(t) <= max) return;
  t = std::string(premiersCaracteres(t, max - 1)) + "…";
}

// Ce qu'un agent envoie, ramené à ce que le modèle peut garder longtemps : une liste
// qui ne passe pas les règles du fil (celles que l'agent applique avant d'envoyer)
// est remplacée par son erreur ; chaque texte libre est borné. Faux pour un message
// que le modèle n'a pas à voir (type inconnu, id de touche impossible).
bool bornerMessage(Message& m) {
  if (m.Type == "touches") {
    if (Erreur e = VerifierTouches(m.Touches)) {
      m.Touches.clear();
      m.Erreur = "liste de touches refusée par l'écran : " + e.message();
    }
    borner(m.Erreur, ServeurAgents::kTexteMax);
    return true;
  }
  if (m.Type == "etat") {
    if (m.ID.empty() || m.ID.size() > 32) return false;  // aucune touche n'a cet id
    if (m.Dernier) {
      borner(m.Dernier->Issue, 16);
      borner(m.Dernier->Detail, ServeurAgents::kTexteMax);
    }
    // L'agent coupe déjà la valeur comme un libellé ; un autre pourrait l'oublier, et
    // chaque touche la garde jusqu'au changement suivant.
    borner(m.Valeur, LibelleMax);
    return true;
  }
  if (m.Type == "compte_rendu") {
    borner(m.Issue, 16);
    borner(m.Detail, ServeurAgents::kTexteMax);
    borner(m.Touche, 32);
    return true;
  }
  return m.Type == "battement";
}

void rendreMemoireLibre() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::string texteDuree(std::chrono::milliseconds d) {
  const auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Une écriture sans progrès ce temps ferme la connexion : un agent qui ne lit plus ne
// garde pas sa place (ni la mémoire de ce qu'on lui envoie).
constexpr std::chrono::seconds kEcritureMax{5};
// Ce qui attend d'être envoyé à un agent, au plus ; au-delà, il ne lit plus.
constexpr std::size_t kEnAttenteMax = 1 << 20;
// Connexions qui finissent (un refus part), au plus ; au-delà, la plus ancienne est
// libérée sans attendre.
constexpr std::size_t kPartantesMax = 32;

timeval enTimeval(std::chrono::milliseconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<decltype(tv.tv_sec)>(d.count() / 1000);
  tv.tv_usec = static_cast<decltype(tv.tv_usec)>((d.count() % 1000) * 1000);
  return tv;
}

}  // namespace

// Une connexion, dans le fil de la boucle seulement.
struct ConnexionAgent {
  ServeurAgents::Impl* serveur = nullptr;
  std::uint64_t id = 0;        // croît à chaque connexion : la plus petite est la plus ancienne
  bufferevent* bev = nullptr;  // possédé ; libéré par fermer()
  std::string pair;
  bool accueillie = false;
  // Fermée pour l'écran : ce qui reste à envoyer part (un refus, un bienvenue), la fin
  // est écrite, et la connexion attend celle du pair, kEcritureMax au plus. Ce que le
  // pair envoie encore est jeté : fermer sans le lire ferait perdre au pair notre
  // dernière ligne (RST).
  bool partante = false;
  bool refusEnAttente = false;  // un refus ralenti n'est pas encore écrit
  bool finEcrite = false;
  std::string machine;
  std::uint64_t session = 0;
  std::string instance;
  Horloge::time_point entendu;  // la dernière ligne lue (horloge des options)
  // Octets du tampon d'entrée déjà parcourus sans fin de ligne : une liste de 6 Mio
  // arrivée par morceaux n'est parcourue qu'une fois.
  std::size_t vu = 0;
  Minuterie bonjour;            // delaiBonjour, jusqu'au bonjour
  Minuterie battement;
  Minuterie attente;  // refus ralenti, puis sa fermeture bornée
};

struct ServeurAgents::Impl {
  Impl(OptionsEcran o, Modele& m, std::function<void(const std::string&)> d)
      : options(std::move(o)), modele(m), dire(std::move(d)) {}

  const OptionsEcran options;
  Modele& modele;
  const std::function<void(const std::string&)> dire;
  std::unique_ptr<Boucle> boucle;
  std::uint16_t port = 0;
  evconnlistener* ecoute = nullptr;
  Minuterie reprise;  // accept en pause, faute de descripteurs
  Minuterie oubli;    // tous les quarts de oubliParti : les Mac partis depuis lors oubliés
  bool sansDescripteurs = false;

  // Dans le fil de la boucle seulement.
  std::map<std::uint64_t, std::unique_ptr<ConnexionAgent>> connexions;
  std::uint64_t prochaine = 0;
  std::size_t enAccueil = 0;
  LimiteRefus refus;

  // Ordre des verrous : mu, puis celui du modèle (une feuille). Le fil de la boucle
  // publie ici les agents accueillis ; appuyer les lit depuis d'autres fils.
  struct Liaison {
    std::uint64_t connexion = 0;
    std::uint64_t ordre = 0;  // croît à chaque accueil : le plus grand est le dernier
  };
  mutable Mutex mu;
  std::map<std::string, Liaison> agents GUARDED_BY(mu);
  std::uint64_t ordre GUARDED_BY(mu) = 0;
  std::uint64_t numero GUARDED_BY(mu) = 0;
  std::size_t nombre GUARDED_BY(mu) = 0;  // connexions ouvertes, lisible d'autres fils

  Horloge::time_point maintenant() const {
    return options.horloge ? options.horloge() : Horloge::now();
  }
  void direRepetee(const std::string& sorte, const std::string& ligne, const std::string& pluriel) {
    if (options.direRepetee) {
      options.direRepetee(sorte, ligne, pluriel);
    } else {
      dire(ligne);
    }
  }
  void compter() {
    std::size_t n = 0;
    for (const auto& [id, c] : connexions) n += c->partante ? 0 : 1;
    Garde garde(mu);
    nombre = n;
  }

  static void surAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* arg);
  static void surErreurAccept(evconnlistener*, void* arg);
  static void surLecture(bufferevent* bev, void* arg);
  static void surEcriture(bufferevent* bev, void* arg);
  static void surEvenement(bufferevent* bev, short quoi, void* arg);

  ConnexionAgent* trouver(std::uint64_t id) {
    const auto it = connexions.find(id);
    return it == connexions.end() ? nullptr : it->second.get();
  }
  void accepter(int fd);
  void lire(ConnexionAgent& c);
  void premiereLigne(ConnexionAgent& c, std::string_view ligne);
  void ligneDAgent(ConnexionAgent& c, std::string_view ligne);
  // Envoie `m` ; faux quand la connexion ne prend plus rien (elle est alors fermée).
  bool envoyer(ConnexionAgent& c, const Message& m);
  // Envoie un refus, puis ferme une fois parti (kEcritureMax au plus) ; après `apres`.
  void refuser(ConnexionAgent& c, const std::string& raison,
               std::chrono::milliseconds apres = std::chrono::milliseconds::zero());
  // Ferme `c` pour l'écran (la perte de l'agent notée partout, puis `fin` dite) ; la
  // connexion finit d'envoyer, puis part (partir).
  void fermer(std::uint64_t id, const std::string& fin = {});
  void partir(ConnexionAgent& c);
  void finirEcriture(ConnexionAgent& c);
  void liberer(std::uint64_t id);
  void noterRefus(ConnexionAgent& c, const std::string& machine);
  void accueillir(ConnexionAgent& c, const Message& b);
};

void ServeurAgents::Impl::surAccept(evconnlistener*, evutil_socket_t fd, sockaddr*, int, void* arg) {
  static_cast<Impl*>(arg)->accepter(fd);
}

void ServeurAgents::Impl::surErreurAccept(evconnlistener* l, void* arg) {
  auto* s = static_cast<Impl*>(arg);
  const int e = EVUTIL_SOCKET_ERROR();
  // Les erreurs d'une seule connexion (ECONNABORTED…), la bibliothèque les passe sans
  // rien dire. Celles-ci durent : réessayer tout de suite tournerait à vide. Une pause,
  // et une ligne par épisode.
  if (!s->sansDescripteurs) {
    const bool descripteurs = e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM;
    s->dire(std::string(descripteurs ? "écran : plus de descripteurs pour accueillir les agents ("
                                     : "écran : accept : échec (") +
            std::strerror(e) + ") : nouvel essai toutes les 500 ms, sans autre ligne jusqu'au retour");
    s->sansDescripteurs = true;
  }
  evconnlistener_disable(l);
  s->reprise.armer(std::chrono::milliseconds(500));
}

void ServeurAgents::Impl::accepter(int fd) {
  if (sansDescripteurs) {
    sansDescripteurs = false;
    dire("écran : descripteurs de nouveau disponibles, les agents sont de nouveau accueillis");
  }
  if (!reglerConnexion(fd)) {
    ::close(fd);
    return;
  }
  const std::string pair = adressePair(fd);
  // Place : d'abord la borne de l'adresse, puis celle de l'écran ; la plus ancienne
  // connexion pas encore accueillie cède la sienne.
  std::size_t muettesIci = 0;
  ConnexionAgent* vieilleIci = nullptr;
  ConnexionAgent* vieille = nullptr;
  for (auto& [id, c] : connexions) {
    if (c->accueillie || c->partante) continue;
    if (vieille == nullptr) vieille = c.get();
    if (c->pair == pair) {
      ++muettesIci;
      if (vieilleIci == nullptr) vieilleIci = c.get();
    }
  }
  std::size_t ouvertes = 0;
  for (auto& [autreId, c] : connexions) ouvertes += c->partante ? 0 : 1;
  ConnexionAgent* evincee = nullptr;
  std::string pourquoi;
  if (muettesIci >= kMuettesParAdresse) {
    evincee = vieilleIci;
    pourquoi = "fermée pour faire place : " + std::to_string(kMuettesParAdresse) +
               " connexions sans bonjour de " + pair + " au plus";
  } else if (ouvertes >= kConnexionsMax) {
    evincee = vieille;
    pourquoi = "fermée pour faire place : " + std::to_string(kConnexionsMax) +
               " connexions, toutes prises";
  }
  if (ouvertes >= kConnexionsMax && evincee == nullptr) {
    // Toutes accueillies : la nouvelle est refusée, en le lui disant.
    const std::string ligne = EncoderLigne([] {
      Message m;
      m.Type = "refus";
      m.Raison = "trop de connexions sur cet écran (" + std::to_string(kConnexionsMax) + " au plus)";
      return m;
    }());
    (void)!::send(fd, ligne.data(), ligne.size(), kSansSigpipe);
    ::close(fd);
    direRepetee("de trop",
                "connexion refusée : trop de connexions sur cet écran (" +
                    std::to_string(kConnexionsMax) + " au plus)",
                "connexions refusées de trop");
    return;
  }
  if (evincee != nullptr) {
    direRepetee("évincée", "connexion de " + evincee->pair + " " + pourquoi,
                "connexions fermées pour faire place");
    fermer(evincee->id);
  }
  bufferevent* bev = bufferevent_socket_new(boucle->base(), fd, BEV_OPT_CLOSE_ON_FREE);
  if (bev == nullptr) {
    ::close(fd);
    return;
  }
  auto c = std::make_unique<ConnexionAgent>();
  c->id = ++prochaine;
  c->bev = bev;
  c->pair = pair;
  c->entendu = maintenant();
  const std::uint64_t id = c->id;
  c->bonjour = Minuterie(*boucle, [this, id] {
    ConnexionAgent* x = trouver(id);
    if (x == nullptr || x->accueillie) return;
    direRepetee("muette",
                "connexion de " + x->pair + " fermée : pas de bonjour en " +
                    texteDuree(options.delaiBonjour),
                "connexions fermées faute de bonjour");
    fermer(id);
  });
  c->bonjour.armer(options.delaiBonjour);
  // La lecture s'arrête à la borne de la première ligne : un inconnu ne fait pas
  // grossir le tampon au-delà.
  bufferevent_setwatermark(bev, EV_READ, 0, kPremiereLigneMax + 1);
  const timeval ecriture = enTimeval(kEcritureMax);
  bufferevent_set_timeouts(bev, nullptr, &ecriture);
  c->serveur = this;
  bufferevent_setcb(bev, &Impl::surLecture, &Impl::surEcriture, &Impl::surEvenement, c.get());
  bufferevent_enable(bev, EV_READ);
  connexions.emplace(id, std::move(c));
  compter();
}

// Les rappels d'un bufferevent reçoivent sa connexion : bufferevent_free les coupe, aucun
// n'arrive après. Dans un rappel, la connexion peut être fermée : on la retrouve ensuite
// par son id, jamais par le pointeur.
void ServeurAgents::Impl::surLecture(bufferevent* bev, void* arg) {
  (void)bev;
  auto* c = static_cast<ConnexionAgent*>(arg);
  c->serveur->lire(*c);
}

void ServeurAgents::Impl::surEcriture(bufferevent* bev, void* arg) {
  (void)bev;
  auto* c = static_cast<ConnexionAgent*>(arg);
  // Tout est parti : la fin suit.
  if (c->partante && !c->refusEnAttente) c->serveur->finirEcriture(*c);
}

void ServeurAgents::Impl::surEvenement(bufferevent* bev, short quoi, void* arg) {
  (void)bev;
  auto* c = static_cast<ConnexionAgent*>(arg);
  Impl* s = c->serveur;
  if (c->partante) {
    s->liberer(c->id);  // le pair a fini à son tour, ou ne prend plus rien
    return;
  }
  if (!c->accueillie) {
    if (!c->partante && (quoi & BEV_EVENT_EOF)) {
      s->direRepetee("avant bonjour", "connexion perdue avant le bonjour : " + ErrFinDeFlux().message(),
                     "connexions perdues avant le bonjour");
    } else if (!c->partante) {
      s->direRepetee("avant bonjour",
                     "connexion de " + c->pair + " perdue avant le bonjour : " +
                         ((quoi & BEV_EVENT_TIMEOUT) ? std::string("écriture bloquée")
                                                     : std::string(std::strerror(EVUTIL_SOCKET_ERROR()))),
                     "connexions perdues avant le bonjour");
    }
    s->fermer(c->id);
    return;
  }
  std::string fin;
  if (quoi & BEV_EVENT_EOF) {
    fin = "l'agent " + quoter(c->machine) + " a fermé la connexion";
  } else if ((quoi & BEV_EVENT_TIMEOUT) && (quoi & BEV_EVENT_READING)) {
    fin = "connexion perdue avec " + quoter(c->machine) + " : rien lu depuis " +
          std::to_string(s->options.silence) + " s";
  } else if (quoi & BEV_EVENT_TIMEOUT) {
    fin = "connexion perdue avec " + quoter(c->machine) + " : écriture bloquée depuis " +
          std::to_string(kEcritureMax.count()) + " s";
  } else {
    fin = "connexion perdue avec " + quoter(c->machine) + " : " +
          std::strerror(EVUTIL_SOCKET_ERROR());
  }
  s->fermer(c->id, fin);
}

void ServeurAgents::Impl::lire(ConnexionAgent& c) {
  const std::uint64_t id = c.id;
  evbuffer* entree = bufferevent_get_input(c.bev);
  for (;;) {
    ConnexionAgent* x = trouver(id);
    if (x == nullptr) return;
    if (x->partante) {
      evbuffer_drain(entree, evbuffer_get_length(entree));
      return;
    }
    const std::size_t max = x->accueillie ? LigneMax : kPremiereLigneMax;
    std::size_t finDeLigne = 0;
    evbuffer_ptr depuis;
    evbuffer_ptr_set(entree, &depuis, x->vu, EVBUFFER_PTR_SET);
    const evbuffer_ptr p = evbuffer_search_eol(entree, &depuis, &finDeLigne, EVBUFFER_EOL_LF);
    if (p.pos < 0) {
      x->vu = evbuffer_get_length(entree);
      if (x->vu < max) return;  // la suite viendra
      if (!x->accueillie) {
        direRepetee("avant bonjour",
                    "connexion de " + x->pair + " fermée : première ligne de plus de " +
                        std::to_string(kPremiereLigneMax) + " octets",
                    "connexions perdues avant le bonjour");
        refuser(*x, "bonjour de plus de " + std::to_string(kPremiereLigneMax) + " octets");
      } else {
        fermer(id, "connexion perdue avec " + quoter(x->machine) + " : " +
                       ErrLigneTropLongue().message());
      }
      return;
    }
    const std::size_t longueur = static_cast<std::size_t>(p.pos);
    if (longueur + finDeLigne > max) {
      if (!x->accueillie) {
        refuser(*x, "bonjour de plus de " + std::to_string(kPremiereLigneMax) + " octets");
      } else {
        fermer(id, "connexion perdue avec " + quoter(x->machine) + " : " +
                       ErrLigneTropLongue().message());
      }
      return;
    }
    x->vu = 0;
    std::string ligne(longueur, '\0');
    evbuffer_remove(entree, ligne.data(), longueur);
    evbuffer_drain(entree, finDeLigne);
    if (!ligne.empty() && ligne.back() == '\r') ligne.pop_back();
    if (x->accueillie) {
      ligneDAgent(*x, ligne);
    } else {
      premiereLigne(*x, ligne);
    }
  }
}

bool ServeurAgents::Impl::envoyer(ConnexionAgent& c, const Message& m) {
  evbuffer* sortie = bufferevent_get_output(c.bev);
  if (evbuffer_get_length(sortie) > kEnAttenteMax) {
    fermer(c.id, c.accueillie ? "connexion perdue avec " + quoter(c.machine) +
                                    " : l'agent ne lit plus ce qu'on lui envoie"
                              : std::string());
    return false;
  }
  const std::string ligne = EncoderLigne(m);
  return bufferevent_write(c.bev, ligne.data(), ligne.size()) == 0;
}

void ServeurAgents::Impl::refuser(ConnexionAgent& c, const std::string& raison,
                                  std::chrono::milliseconds apres) {
  Message m;
  m.Type = "refus";
  m.Raison = raison;
  if (apres <= std::chrono::milliseconds::zero()) {
    envoyer(c, m);
    partir(c);
    return;
  }
  const std::uint64_t id = c.id;
  c.refusEnAttente = true;
  partir(c);
  c.attente = Minuterie(*boucle, [this, id, m] {
    ConnexionAgent* x = trouver(id);
    if (x == nullptr) return;
    x->refusEnAttente = false;
    envoyer(*x, m);
    if (evbuffer_get_length(bufferevent_get_output(x->bev)) == 0) finirEcriture(*x);
    x->attente = Minuterie(*boucle, [this, id] { liberer(id); });
    x->attente.armer(kEcritureMax);
  });
  c.attente.armer(apres);
}

void ServeurAgents::Impl::partir(ConnexionAgent& c) {
  if (c.partante) return;
  c.partante = true;
  c.accueillie = false;
  c.bonjour.desarmer();
  c.battement.desarmer();
  // Lire (et jeter) jusqu'à la fin du pair, sans borne de tampon : rien ne s'amasse.
  bufferevent_setwatermark(c.bev, EV_READ, 0, 0);
  const timeval ecriture = enTimeval(kEcritureMax);
  bufferevent_set_timeouts(c.bev, nullptr, &ecriture);
  bufferevent_enable(c.bev, EV_READ);
  const std::uint64_t id = c.id;
  c.attente = Minuterie(*boucle, [this, id] { liberer(id); });
  c.attente.armer(kEcritureMax);
  if (!c.refusEnAttente && evbuffer_get_length(bufferevent_get_output(c.bev)) == 0) {
    finirEcriture(c);
  }
  compter();
  // Les partantes ne comptent pas dans les bornes ; elles sont bornées à part, pour
  // qu'un déluge de mauvais bonjours ne tienne pas des descripteurs par milliers.
  std::size_t partantes = 0;
  ConnexionAgent* vieille = nullptr;
  for (auto& [autreId, x] : connexions) {
    if (!x->partante) continue;
    ++partantes;
    if (vieille == nullptr) vieille = x.get();
  }
  if (partantes > kPartantesMax && vieille != nullptr && vieille != &c) liberer(vieille->id);
}

void ServeurAgents::Impl::finirEcriture(ConnexionAgent& c) {
  if (c.finEcrite) return;
  c.finEcrite = true;
  const int fd = bufferevent_getfd(c.bev);
  if (fd >= 0) ::shutdown(fd, SHUT_WR);
}

void ServeurAgents::Impl::liberer(std::uint64_t id) {
  const auto it = connexions.find(id);
  if (it == connexions.end()) return;
  std::unique_ptr<ConnexionAgent> c = std::move(it->second);
  connexions.erase(it);
  compter();
  bufferevent_free(c->bev);
  c->bev = nullptr;
}

void ServeurAgents::Impl::fermer(std::uint64_t id, const std::string& fin) {
  ConnexionAgent* c = trouver(id);
  if (c == nullptr || c->partante) return;
  const bool accueillie = c->accueillie;
  partir(*c);
  if (!accueillie) {
    if (!fin.empty()) dire(fin);
    return;
  }
  {
    Garde garde(mu);
    const auto place = agents.find(c->machine);
    if (place != agents.end() && place->second.connexion == id) agents.erase(place);
  }
  modele.perdre(c->session, maintenant());
  // Dit une fois la perte notée partout : qui lit cette ligne voit l'écran à jour.
  if (!fin.empty()) dire(fin);
}

void ServeurAgents::Impl::noterRefus(ConnexionAgent& c, const std::string& machine) {
  const bool dejaRalentie = refus.ecartee(c.pair, maintenant());
  const LimiteRefus::Decision d = refus.refuser(c.pair, maintenant());
  if (d.dire || d.ecarteeMaintenant) {
    std::string ligne = "agent " + quoter(machine, 40) + " refusé depuis " +
                        (c.pair.empty() ? std::string("une adresse inconnue") : c.pair) +
                        " : mauvais jeton";
    if (d.tus > 0) {
      ligne += " (et " + std::to_string(d.tus) + " autre" + (d.tus > 1 ? "s" : "") +
               " depuis cette adresse, non dit" + (d.tus > 1 ? "s" : "") + ")";
    }
    if (d.ecarteeMaintenant) {
      ligne += " ; " + std::to_string(LimiteRefus::kRefusMax) +
               " refus en moins d'une minute : les suivants de cette adresse attendront " +
               texteDuree(options.attenteRefus) + " leur réponse, pendant une minute";
    }
    dire(ligne);
  }
  // Le refus d'une adresse déjà ralentie attend : le bon jeton, lui, est lu aussitôt.
  // L'agent écrit la raison dans son journal : elle dit quoi corriger, et pourquoi la
  // réponse a tardé.
  std::string raison = "jeton refusé : ce n'est pas celui de cet écran";
  if (dejaRalentie) {
    raison += " (" + std::to_string(LimiteRefus::kRefusMax) +
              " refus en moins d'une minute depuis cette adresse : chaque refus attend " +
              texteDuree(options.attenteRefus) + ", pendant une minute)";
  }
  refuser(c, raison, dejaRalentie ? options.attenteRefus : std::chrono::milliseconds::zero());
}

void ServeurAgents::Impl::premiereLigne(ConnexionAgent& c, std::string_view texte) {
  auto lu = Lecteur::decoder(texte);
  if (lu.erreur) {
    direRepetee("inattendu", "connexion de " + c.pair + " : " + lu.erreur.message(),
                "premiers messages illisibles");
    refuser(c, "bonjour attendu");
    return;
  }
  const Message& b = lu.valeur;
  if (b.Type != "bonjour") {
    direRepetee("inattendu", "premier message inattendu : " + quoter(b.Type),
                "premiers messages inattendus");
    fermer(c.id);
    return;
  }
  c.bonjour.desarmer();
  const std::string machine = b.Machine;
  // Sans s'arrêter au premier écart : la durée d'un refus ne doit pas guider qui
  // cherche le jeton octet par octet.
  if (!egauxTempsConstant(b.Jeton, options.jeton)) {
    noterRefus(c, machine);
    return;
  }
  // La règle de l'agent lui-même : un nom vide, démesuré ou avec « = » ou « ; » ne
  // passe pas.
  if (Erreur e = VerifierNom(machine)) {
    std::string raison = e.message();
    borner(raison, 200);  // le message cite le nom entier
    direRepetee("nom", "agent refusé depuis " + c.pair + " : " + raison,
                "agents refusés pour leur nom");
    refuser(c, raison);
    return;
  }
  accueillir(c, b);
}

void ServeurAgents::Impl::accueillir(ConnexionAgent& c, const Message& b) {
  const std::string machine = b.Machine;
  std::string instance = b.Instance;
  borner(instance, 64);  // l'agent en tire 16 chiffres ; rien de plus ne se garde
  std::uint64_t ancienne = 0;
  bool plein = false;
  bool pris = false;
  {
    Garde garde(mu);
    const auto place = agents.find(machine);
    if (place == agents.end()) {
      plein = agents.size() >= kAgentsMax;
    } else {
      ancienne = place->second.connexion;
    }
  }
  if (ancienne != 0) {
    const ConnexionAgent* enPlace = trouver(ancienne);
    if (enPlace != nullptr && !instance.empty() && !enPlace->instance.empty() &&
        enPlace->instance != instance) {
      pris = maintenant() - enPlace->entendu < kEntenduRecemment;
    }
  }
  if (pris) {
    const std::string raison = "nom de machine déjà pris par un autre agent";
    direRepetee("pris", "agent " + quoter(machine) + " refusé depuis " + c.pair + " : " + raison,
                "agents refusés sous un nom déjà pris");
    refuser(c, raison);
    return;
  }
  if (plein) {
    const std::string raison =
        "trop de machines sur cet écran (" + std::to_string(kAgentsMax) + " au plus)";
    direRepetee("plein", "agent " + quoter(machine) + " refusé : " + raison,
                "agents refusés faute de place");
    refuser(c, raison);
    return;
  }
  Message bienvenue;
  bienvenue.Type = "bienvenue";
  if (!envoyer(c, bienvenue)) return;
  c.accueillie = true;
  c.machine = machine;
  c.instance = instance;
  c.entendu = maintenant();
  // Accueilli : les lignes du protocole, et le silence borné par la lecture.
  bufferevent_setwatermark(c.bev, EV_READ, 0, LigneMax + 1);
  const timeval silence = enTimeval(std::chrono::seconds(options.silence));
  const timeval ecriture = enTimeval(kEcritureMax);
  bufferevent_set_timeouts(c.bev, &silence, &ecriture);
  {
    Garde garde(mu);
    Liaison& l = agents[machine];
    l.connexion = c.id;
    l.ordre = ++ordre;
    // Avant de fermer l'ancienne : la perte qu'elle va noter porte une session déjà
    // remplacée, et ne montre pas la machine partie.
    c.session = modele.accueillir(machine);
  }
  if (ancienne != 0 && trouver(ancienne) != nullptr) {
    fermer(ancienne, "connexion perdue avec " + quoter(machine) + " : remplacée par une nouvelle");
    dire("agent " + quoter(machine) + " : nouvelle connexion, l'ancienne est fermée");
  }
  dire("agent " + quoter(machine) + " accueilli (protocole " + std::to_string(b.Protocole) + ")");
  const std::uint64_t id = c.id;
  c.battement = Minuterie(*boucle, [this, id] {
    ConnexionAgent* x = trouver(id);
    if (x == nullptr) return;
    Message m;
    m.Type = "battement";
    if (envoyer(*x, m)) x->battement.armer(std::chrono::seconds(options.battement));
  });
  c.battement.armer(std::chrono::seconds(options.battement));
}

void ServeurAgents::Impl::ligneDAgent(ConnexionAgent& c, std::string_view texte) {
  auto lu = Lecteur::decoder(texte);
  c.entendu = maintenant();
  if (lu.erreur) {
    // Une ligne illisible n'empêche pas de lire la suivante.
    dire(lu.erreur.message());
    return;
  }
  const bool liste = lu.valeur.Type == "touches";
  if (bornerMessage(lu.valeur)) modele.recevoir(c.session, lu.valeur);
  if (liste) {
    // Une liste remplacée libère ses icônes (jusqu'à 60 × 64 Kio) et le tampon de sa
    // ligne : la glibc les garderait pour elle, l'écran grossirait à chaque relecture.
    // L'allocateur de macOS rend déjà les grandes zones au système.
    lu = {};
    rendreMemoireLibre();
  }
}

Resultat<std::unique_ptr<ServeurAgents>> ServeurAgents::demarrer(
    const std::string& hote, std::uint16_t port, OptionsEcran options, Modele& modele,
    std::function<void(const std::string&)> dire) {
  auto impl = std::make_unique<Impl>(std::move(options), modele, std::move(dire));
  auto boucle = Boucle::creer();
  if (boucle.erreur) return {nullptr, boucle.erreur};
  impl->boucle = std::move(boucle.valeur);
  auto ecoute = ouvrirEcoute(hote, port, "port des agents");
  if (ecoute.erreur) return {nullptr, ecoute.erreur};
  impl->port = portLocal(ecoute.valeur.fd());
  Impl* p = impl.get();
  impl->ecoute = evconnlistener_new(impl->boucle->base(), &Impl::surAccept, p,
                                    LEV_OPT_CLOSE_ON_FREE | LEV_OPT_CLOSE_ON_EXEC, -1,
                                    ecoute.valeur.fd());
  if (impl->ecoute == nullptr) return {nullptr, Erreur("port des agents : écoute impossible (libevent)")};
  ecoute.valeur.relacher();
  evconnlistener_set_error_cb(impl->ecoute, &Impl::surErreurAccept);
  impl->reprise = Minuterie(*impl->boucle, [p] { evconnlistener_enable(p->ecoute); });
  const auto tour = std::max<std::chrono::nanoseconds>(impl->options.oubliParti / 4,
                                                       std::chrono::milliseconds(10));
  impl->oubli = Minuterie(*impl->boucle, [p, tour] {
    const auto apres = p->options.oubliParti;
    for (const std::string& nom : p->modele.oublierPartiesAvant(p->maintenant() - apres)) {
      p->dire("l'agent " + quoter(nom, 40) + " est parti depuis " + dureeArrondie(apres) +
              " : oublié");
    }
    p->oubli.armer(tour);
  });
  impl->oubli.armer(tour);
  impl->boucle->lancer();
  return {std::unique_ptr<ServeurAgents>(new ServeurAgents(std::move(impl))), {}};
}

ServeurAgents::ServeurAgents(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServeurAgents::~ServeurAgents() {
  impl_->boucle->arreter();
  // Fil arrêté : tout se libère ici, sans rappel.
  for (auto& [id, c] : impl_->connexions) {
    if (c->bev != nullptr) bufferevent_free(c->bev);
    c->bev = nullptr;
  }
  impl_->connexions.clear();
  if (impl_->ecoute != nullptr) evconnlistener_free(impl_->ecoute);
  impl_->reprise = Minuterie();
  impl_->oubli = Minuterie();
}

std::uint16_t ServeurAgents::port() const { return impl_->port; }

std::size_t ServeurAgents::connexions() const {
  Garde garde(impl_->mu);
  return impl_->nombre;
}

std::uint64_t ServeurAgents::appuyer(const std::string& id) { return appuyer("", id); }

std::uint64_t ServeurAgents::appuyer(const std::string& machine, const std::string& id) {
  Impl& s = *impl_;
  std::uint64_t connexion = 0;
  std::string nom;
  bool plusieurs = false;
  std::uint64_t numero = 0;
  {
    Garde garde(s.mu);
    if (machine.empty()) {
      std::uint64_t ordre = 0;
      for (const auto& [autreNom, l] : s.agents) {
        if (l.ordre > ordre) {
          ordre = l.ordre;
          connexion = l.connexion;
          nom = autreNom;
        }
      }
    } else if (const auto place = s.agents.find(machine); place != s.agents.end()) {
      connexion = place->second.connexion;
      nom = machine;
    }
    plusieurs = s.agents.size() > 1;
    if (connexion != 0) numero = ++s.numero;
  }
  if (connexion == 0) {
    s.dire((machine.empty() ? std::string("pas d'agent connecté")
                            : "pas d'agent " + sansControles(machine) + " connecté") +
           " : appui sur " + sansControles(id) + " ignoré");
    return 0;
  }
  // Noté avant l'envoi : le compte rendu peut revenir avant que l'écriture ne parte.
  s.modele.noterAppui(numero, id);
  // L'id vient d'une requête de la page ou du clavier : rien de brut au terminal.
  s.dire("appui n°" + std::to_string(numero) + " sur " + sansControles(id) +
         (plusieurs ? " de " + sansControles(nom) : ""));
  Message m;
  m.Type = "appui";
  m.Numero = numero;
  m.Touche = id;
  Impl* p = impl_.get();
  s.boucle->executer([p, connexion, m] {
    ConnexionAgent* c = p->trouver(connexion);
    if (c != nullptr && c->accueillie) p->envoyer(*c, m);
  });
  return numero;
}

}  // namespace tavexo
