// La porte du serveur de la page : la socket d'écoute, et les connexions tant que leur
// requête n'est pas arrivée en entier.
//
// Un seul fil (le sien) accepte et lit toutes les connexions en attente, par poll :
// une connexion n'occupe un fil du serveur qu'une fois sa requête complète (en-têtes,
// et corps annoncé par Content-Length quand il est petit). Un client qui envoie ses
// en-têtes octet par octet, ou n'envoie rien, ne tient donc aucun fil ; il est fermé
// quand le temps d'une requête est passé, ou quand les attentes sont trop nombreuses
// (la plus ancienne part).
//
// Les erreurs d'accept : celle d'une seule connexion (ECONNABORTED, EPROTO…) est dite
// au journal et la porte continue ; plus de descripteurs (EMFILE, ENFILE) : une ligne
// par épisode et une pause des acceptations ; toute autre (socket d'écoute
// inutilisable) : une ligne, puis une nouvelle socket d'écoute sur le même port.
#ifndef TAVEXO_ECRAN_WEB_PORTE_H
#define TAVEXO_ECRAN_WEB_PORTE_H

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commun/erreur.h"
#include "systeme/processus.h"  // Descripteur
#include "systeme/signal.h"

namespace tavexo {

// Une connexion d'un navigateur, avec ce qu'on en a déjà lu.
struct ConnexionWeb {
  using Horloge = std::chrono::steady_clock;
  Descripteur socket;
  std::string lu;  // reçu, pas encore lu par le serveur : la requête, voire le début de la suivante
  Horloge::time_point arrivee;   // entrée dans les attentes, pour fermer la plus ancienne
  Horloge::time_point echeance;  // la requête entière avant
  bool commencee = false;        // un octet de la requête en cours est arrivé
  std::string pair;              // l'adresse du pair, pour le journal
};

class PorteWeb {
 public:
  using Horloge = std::chrono::steady_clock;

  struct Reglages {
    std::chrono::milliseconds requeteMax{10000};
    std::chrono::milliseconds reposMax{2000};
    std::size_t attentesMax = 32;
    std::size_t enTetesMax = 16384;  // octets d'en-têtes ; au-delà, la connexion est fermée
    std::size_t corpsMax = 4096;     // corps attendu ici ; plus grand, le serveur le refuse
    std::chrono::milliseconds pauseDescripteurs{500};
    std::function<void(const std::string&)> journal;  // appelée dans le fil de la porte
  };

  // Écoute sur `hote` (numérique) et `port` (0 : un port libre). `servir` reçoit chaque
  // connexion dont la requête est complète, dans le fil de la porte : elle ne doit pas
  // bloquer (le serveur la met dans sa file).
  static Resultat<std::unique_ptr<PorteWeb>> ouvrir(const std::string& hote, std::uint16_t port,
                                                    Reglages reglages,
                                                    std::function<void(ConnexionWeb)> servir);

  PorteWeb(const PorteWeb&) = delete;
  PorteWeb& operator=(const PorteWeb&) = delete;
  // Arrête le fil et ferme l'écoute et les attentes.
  ~PorteWeb();

  std::uint16_t port() const { return port_; }

  // Rend une connexion après sa réponse (keep-alive) : elle attend sa requête suivante
  // ici, reposMax au plus. Sûre entre fils.
  void rendre(ConnexionWeb c);

 private:
  PorteWeb(std::string hote, Reglages reglages, std::function<void(ConnexionWeb)> servir);
  Erreur ecouter(std::uint16_t port);
  void boucle();
  void accepter(Horloge::time_point maintenant);
  // Lit ce qui est arrivé sur l'attente `i` ; rend faux quand elle est finie (servie ou
  // fermée) et doit quitter les attentes.
  bool lire(ConnexionWeb& c);
  // Vrai quand c.lu tient une requête complète ; `tropGrande` : elle ne tiendra pas.
  bool complete(const ConnexionWeb& c, bool& tropGrande) const;
  void ajouterAttente(ConnexionWeb c);
  void dire(const std::string& ligne) const;

  const std::string hote_;
  const Reglages reglages_;
  const std::function<void(ConnexionWeb)> servir_;
  std::uint16_t port_ = 0;
  Descripteur ecoute_;
  Descripteur reveilLu_, reveilEcrit_;  // tube : écrit par rendre et l'arrêt, lu par poll
  Signal arret_;
  std::thread fil_;

  // Le fil de la porte seul touche à ce qui suit.
  std::vector<ConnexionWeb> attentes_;
  Horloge::time_point pauseJusqua_{};
  bool sansDescripteurs_ = false;  // épisode EMFILE/ENFILE en cours, déjà dit
  Horloge::time_point derniereErreurDite_{};
  std::uint64_t erreursTues_ = 0;  // erreurs d'accept d'une connexion, pas encore dites

  std::mutex mu_;  // garde rendues_ ; feuille
  std::vector<ConnexionWeb> rendues_;
};

}  // namespace tavexo

#endif
