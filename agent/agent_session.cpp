// La boucle de connexion, une session avec l'écran, le battement et l'écriture.
#include <cerrno>
#include <thread>
#include <utility>

#include "agent/agent.h"
#include "commun/adresse.h"
#include "commun/format.h"

namespace tavexo {

using Horloge = std::chrono::steady_clock;

// Sous macOS 15 et plus, un agent sans la permission « Réseau local » voit ses connexions
// échouer ainsi. Les réglages ne montrent que les paquets d'application : lancé hors de
// tavexo.app, l'agent n'y apparaît pas, d'où la seconde moitié de l'indication.
Erreur expliquer(const Erreur& err) {
  if (err.numero() != EHOSTUNREACH) return err;
  return Erreur::envelopper(err.message() +
                                " (si l'écran répond depuis un terminal : Réglages Système → "
                                "Confidentialité et sécurité → Réseau local, autoriser tavexo, "
                                "qui n'y figure que s'il est installé depuis tavexo.app)",
                            err);
}

namespace {

// L'identité sous laquelle l'agent se présente : écran, machine, jeton, octet pour octet.
bool memeIdentite(const Config& a, const Config& b) {
  return a.Ecran == b.Ecran && a.Machine == b.Machine && a.Jeton == b.Jeton;
}

}  // namespace

Erreur identiteChangee() {
  return Erreur("identité changée dans config.json : nouvelle présentation");
}

void Agent::Tourner(Signal& arret) {
  calculerIcones();
  relireApplications();
  std::thread guet([this, &arret] { surveiller(arret); });

  auto attente = attenteMin;
  for (;;) {
    const FinSession fin = session(arret);
    if (arret.declenche()) break;
    httpDejaDit_ = fin.erreur.est(ErrReponseHTTP());
    // Une relance (veille, réseau changé) coupe la session ou la trouve finie : l'écran
    // n'y est pour rien, la suivante part tout de suite, et c'est sa raison qui se dit.
    if (const Erreur r = prendreRelance()) {
      attente = attenteMin;
      journal.ecrire("écran : " + r.message() + " — nouvel essai tout de suite");
      continue;
    }
    // Une session coupée parce que l'identité a changé n'est pas un refus de l'écran :
    // la nouvelle identité se présente sans attendre plus que le minimum.
    const bool repartir = fin.accueilli || fin.identiteChangee;
    if (repartir) attente = attenteMin;
    journal.ecrire("écran : " + fin.erreur.message() + " — nouvel essai dans " + duree(attente));
    if (attendreEntreSessions(arret, attente)) break;
    if (const Erreur r = prendreRelance()) {
      attente = attenteMin;
      journal.ecrire("écran : " + r.message() + " — nouvel essai tout de suite");
      continue;
    }
    if (!repartir) attente = std::min(attente * 2, attenteMax);
  }
  guet.join();
}

bool Agent::attendreEntreSessions(Signal& arret, std::chrono::nanoseconds attente) {
  // La route vers l'écran au début de l'attente : le guet y compare celle d'après un
  // changement d'adresses. Sans connexion faite, l'hôte écrit dans config.json, s'il
  // est numérique ; un nom jamais joint n'a pas de route connue.
  std::string pair;
  {
    Garde garde(mu);
    pair = dernierPair;
    if (pair.empty()) {
      const Resultat<Adresse> lue = lireAdresse(config.Ecran);
      if (!lue.erreur && estNumerique(lue.valeur.hote)) pair = lue.valeur.hote;
    }
  }
  const std::string route = pair.empty() ? std::string() : routeVers(pair);

  // Un signal neuf par attente : relancer le déclenche, et l'arrêt aussi.
  auto fin = std::make_shared<Signal>();
  {
    Garde garde(mu);
    if (relance) return false;  // demandée pendant la session qui vient de finir
    attenteSession = fin;
    pairAttente = pair;
    routeAttente = route;
  }
  const std::uint64_t veille = arret.armer([fin] { fin->declencher(); });
  fin->attendre(attente);
  arret.desarmer(veille);
  {
    Garde garde(mu);
    attenteSession.reset();
  }
  return arret.declenche();
}

Erreur Agent::prendreRelance() {
  Garde garde(mu);
  return std::exchange(relance, Erreur());
}

bool Agent::abregerAttente(const Erreur& raison) {
  std::shared_ptr<Signal> attente;
  {
    Garde garde(mu);
    // Prise ici, l'attente ne s'abrège qu'une fois : un second changement dans la même
    // milliseconde ne laisse pas de relance derrière lui pour la session qui part.
    attente = std::exchange(attenteSession, nullptr);
    if (!attente) return false;
    relance = raison;
  }
  attente->declencher();
  return true;
}

void Agent::relancer(const Erreur& raison) {
  std::shared_ptr<Connexion> c, a;
  std::shared_ptr<Signal> attente;
  {
    Garde garde(mu);
    relance = raison;
    c = conn;
    a = accueil;
    attente = attenteSession;
  }
  if (c) c->fermer(raison);
  if (a) a->fermer(raison);
  if (attente) attente->declencher();
}

Agent::FinSession Agent::session(Signal& arret) {
  Config copie;
  {
    Garde garde(mu);
    copie = config;
  }

  auto [c, err] = Connexion::composer(copie.Ecran, delaiConnexion, arret);
  if (err) return {false, expliquer(err)};

  // Quoi qu'il arrive, la connexion se ferme en sortant ; l'arrêt la ferme aussi,
  // ce qui interrompt une lecture en cours. En sortant, dans l'ordre : fin du
  // battement, conn effacée (si c'est encore la nôtre), veille de l'arrêt rendue,
  // connexion fermée, et seulement alors le fil du battement attendu. Fermer avant
  // d'attendre réveille un battement bloqué dans une écriture vers un écran arrêté :
  // sinon, jusqu'à la fin de son délai, conn désignerait encore un lien mort.
  Signal fini;
  std::thread battant;
  const std::uint64_t veille = arret.armer([c] { c->fermer(); });
  struct Sortie {
    Agent& agent;
    Signal& arret;
    std::uint64_t veille;
    const std::shared_ptr<Connexion>& c;
    Signal& fini;
    std::thread& battant;
    ~Sortie() {
      fini.declencher();
      {
        Garde garde(agent.mu);
        if (agent.conn == c) agent.conn.reset();
        if (agent.accueil == c) agent.accueil.reset();
      }
      agent.sondes->quitter();
      arret.desarmer(veille);
      c->fermer();
      if (battant.joinable()) battant.join();
    }
  } sortie{*this, arret, veille, c, fini, battant};

  // La session se présente sous l'identité copiée au début. Si le guet l'a changée
  // pendant la connexion, elle s'arrête là ; sinon il saura fermer cette connexion
  // tant qu'elle attend « bienvenue ».
  auto echec = [&](Erreur e) {
    Garde garde(mu);
    return FinSession{false, std::move(e), !memeIdentite(config, copie)};
  };
  {
    Garde garde(mu);
    if (const std::string pair = c->pair(); !pair.empty()) dernierPair = pair;
    if (!memeIdentite(config, copie)) return {false, identiteChangee(), true};
    // Une relance demandée pendant la connexion (veille, réseau changé) vaut pour
    // celle-ci, faite peut-être par une route qui n'est plus : on la laisse, et la
    // suivante part tout de suite. Gardée, elle couperait plus tard une session saine.
    if (relance) return {false, relance};
    accueil = c;
  }

  Lecteur lecteur = NouveauLecteur(*c);
  Message bonjour;
  bonjour.Type = "bonjour";
  bonjour.Protocole = Version;
  bonjour.Machine = copie.Machine;
  bonjour.Jeton = copie.Jeton;
  bonjour.Instance = instance;
  if (Erreur e = envoyerSur(*c, bonjour)) return echec(e);

  c->echeanceLecture(Horloge::now() + silence);
  auto premiere = lecteur.Lire();
  if (premiere.erreur.est(ErrReponseHTTP())) {
    // « ecran » mène à un serveur web, presque toujours la page de l'écran : le bon
    // port est l'autre. L'explication se dit une fois ; les essais suivants, qui
    // reçoivent la même réponse, la rappellent en quelques mots.
    const std::string texte =
        httpDejaDit_ ? "l'adresse " + copie.Ecran + " répond encore en HTTP (port de la page web)"
                     : "l'adresse " + copie.Ecran +
                           " répond en HTTP : c'est le port de la page web de l'écran, pas "
                           "celui des agents (« port » de son ecran.json, pas « web »)";
    return echec(Erreur::envelopper(texte, premiere.erreur));
  }
  if (premiere.erreur) return echec(premiere.erreur);
  if (premiere.valeur.Type == "refus") {
    return echec(Erreur("refusé : " + quoter(premiere.valeur.Raison, 200)));
  }
  if (premiere.valeur.Type != "bienvenue") {
    return echec(Erreur("réponse inattendue : " + quoter(premiere.valeur.Type, 40)));
  }

  // Accueilli, sauf si l'identité a changé depuis la présentation : le guet a alors
  // fermé la connexion, ou va le faire ; elle ne devient pas la connexion courante.
  {
    Garde garde(mu);
    if (accueil == c) accueil.reset();
    if (!memeIdentite(config, copie)) return {false, identiteChangee(), true};
    conn = c;
  }

  journal.ecrire("écran " + copie.Ecran + " : connecté comme " + quoter(copie.Machine));
  envoyerTouches();
  envoyerEtats();
  {
    Garde garde(mu);
    sondes->accueillir(config.Touches);
  }
  try {
    battant = std::thread([this, c, &fini] { battre(c, fini); });
  } catch (const std::exception&) {
    return {true, Erreur("battement impossible à lancer")};
  }

  for (;;) {
    c->echeanceLecture(Horloge::now() + silence);
    auto lu = lecteur.Lire();
    if (lu.erreur) {
      // Fermée par une écriture ratée : c'est elle, la vraie raison. Un écran qui
      // n'accepte plus rien de la liste est traité comme un écran qui n'accueille pas :
      // attentes croissantes, plutôt qu'une liste recommencée chaque seconde.
      if (const Erreur cause = c->cause()) return {!cause.est(ErrEcritureBloquee()), cause};
      return {true, lu.erreur};
    }
    const Message& m = lu.valeur;
    if (m.Type == "appui") {
      appui(c, m);
    } else if (m.Type == "refus") {
      return {true, Erreur("coupé par l'écran : " + quoter(m.Raison, 200))};
    } else if (m.Type != "battement") {
      journal.ecrire("écran : type " + quoter(m.Type, 40) + " ignoré");
    }
  }
}

void Agent::battre(const std::shared_ptr<Connexion>& c, Signal& fini) {
  Message battement_;
  battement_.Type = "battement";
  // Les tics manqués (écriture lente) ne se rattrapent pas : le suivant part une
  // période après le précédent prévu.
  auto prochain = Horloge::now() + battement;
  while (!fini.attendreJusqua(prochain)) {
    if (Erreur e = envoyerSur(*c, battement_)) {
      c->fermer(e);
      return;
    }
    const auto maintenant = Horloge::now();
    prochain += battement;
    while (prochain <= maintenant) prochain += battement;
  }
}

Erreur Agent::envoyerSur(Connexion& c, const Message& m) {
  // La ligne se construit hors du verrou : seule l'écriture est sérialisée.
  const std::string ligne = EncoderLigne(m);
  Garde garde(ecriture);
  // Le délai borne l'absence de progrès, pas la ligne entière : une liste de touches
  // de plusieurs Mo parvient à un écran lent (tablette en Wi-Fi faible) pourvu que le
  // système accepte de ses octets avant chaque fin de délai (au-delà d'une quarantaine
  // de Kio/s, mesuré par scripts/mesure-ecran-lent), et un écran qui n'accepte plus
  // rien est lâché au bout du délai.
  c.delaiEcriture(delaiEcriture);
  return c.ecrire(ligne);
}

void Agent::envoyer(const Message& m) {
  std::shared_ptr<Connexion> c;
  {
    Garde garde(mu);
    c = conn;
  }
  if (!c) return;
  // La cause reste à la connexion : la session la rapporte au lieu d'un « connexion
  // fermée » qui ne dirait rien.
  if (Erreur e = envoyerSur(*c, m)) c->fermer(e);
}

}  // namespace tavexo
