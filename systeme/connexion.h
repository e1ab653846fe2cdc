// Une connexion TCP, propriétaire de sa socket.
//
// Contrat, le même sous Linux et macOS :
// - `fermer` peut être appelée depuis n'importe quel fil, autant de fois qu'on veut ;
//   elle réveille en quelques millisecondes une lecture ou une écriture bloquée dans
//   un autre fil (attente par poll sur la socket et sur un tube de réveil propre à la
//   connexion : shutdown seul ne réveille pas toujours un recv sous macOS) ;
// - la socket n'est rendue au système qu'à la destruction de l'objet, c'est-à-dire
//   quand plus aucun fil ne détient la connexion (shared_ptr) : un numéro de
//   descripteur recyclé ne reçoit donc jamais une écriture destinée à l'écran ;
// - écrire vers un pair disparu ne lève jamais SIGPIPE ;
// - la socket est fermée à l'exécution : aucun programme lancé n'en hérite ;
// - lectures et écritures sont bornées par une échéance sur l'horloge monotone.
//
// Un seul fil lit à la fois (le Lecteur de la session) ; les écritures sont
// sérialisées par l'appelant (verrou d'écriture de l'agent).
#ifndef TAVEXO_SYSTEME_CONNEXION_H
#define TAVEXO_SYSTEME_CONNEXION_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "systeme/signal.h"
#include "commun/erreur.h"
#include "protocole/protocole.h"

namespace tavexo {

// Erreur d'une opération sur une connexion fermée par `fermer`.
const Erreur& ErrConnexionFermee();
// Erreur d'une lecture ou d'une écriture dont l'échéance est passée.
const Erreur& ErrDelaiDepasse();
// Erreur d'une écriture dont la patience est épuisée : aucun octet accepté depuis
// delaiEcriture. Enveloppe ErrDelaiDepasse.
const Erreur& ErrEcritureBloquee();

class Connexion final : public Source, public Puits {
 public:
  using Horloge = std::chrono::steady_clock;

  // Ouvre une connexion vers `adresse` (« hôte:port », « [v6]:port »). La tentative,
  // résolution du nom comprise, dure au plus `delai` et s'abandonne si `arret` se
  // déclenche. Une adresse numérique ne passe pas par la résolution.
  static Resultat<std::shared_ptr<Connexion>> composer(std::string_view adresse,
                                                       std::chrono::nanoseconds delai,
                                                       Signal& arret);
  // Prend possession d'une socket déjà connectée (côté écran : tavexo-ecran, essais).
  static Resultat<std::shared_ptr<Connexion>> adopter(int fd);

  Connexion(const Connexion&) = delete;
  Connexion& operator=(const Connexion&) = delete;
  ~Connexion() override;

  // Échéances des lectures et des écritures suivantes ; Horloge::time_point::max()
  // pour aucune. Sûres entre fils.
  void echeanceLecture(Horloge::time_point t) { lecture_.store(t.time_since_epoch().count()); }
  void echeanceEcriture(Horloge::time_point t) { ecriture_.store(t.time_since_epoch().count()); }
  // Patience des écritures suivantes : une écriture échoue (ErrEcritureBloquee, « écriture
  // bloquée depuis 5s ») quand `d` passe sans que le système accepte un octet de plus.
  // Le système n'accepte pas octet par octet : avec le seuil des octets pas encore
  // partis (128 Kio, TCP_NOTSENT_LOWAT), il rend la main quand la file est retombée
  // sous ce seuil (sous Linux, sous sa moitié), soit par pas de dizaines de Kio. Ce qui
  // est borné, c'est donc l'absence de progrès, pas la durée de la ligne : un écran
  // qui lit assez vite pour vider un tel pas en moins de `d` reçoit toute la liste ; un
  // écran arrêté ou plus lent est lâché au bout de `d`. Joue avec l'échéance ci-dessus :
  // la première atteinte l'emporte. Par défaut, aucune.
  void delaiEcriture(std::chrono::nanoseconds d) {
    patience_.store(std::chrono::duration_cast<Horloge::duration>(d).count());
  }

  // Source : au moins un octet, 0 à la fin du flux, ou ErrDelaiDepasse,
  // ErrConnexionFermee, ou l'erreur du système.
  Resultat<std::size_t> lire(char* tampon, std::size_t n) override;
  // Puits : tous les octets, ou une erreur. Une écriture interrompue par son échéance
  // ou sa patience après avoir envoyé une partie de la ligne ferme la connexion : la
  // ligne coupée ne doit pas se recoller à la suivante chez le pair.
  Erreur ecrire(std::string_view ligne) override;

  // L'adresse numérique du pair, sans le port (« 192.0.2.7 », « ::1 ») ; vide quand le
  // système ne la donne plus. Une adresse IPv4 vue par une socket IPv6 est rendue en
  // IPv4. Sûre entre fils.
  std::string pair() const;

  void fermer();
  // Ferme en notant la cause, que cause() rendra : la première notée reste. Sert à dire
  // pourquoi une connexion s'est fermée à qui la lisait (écriture bloquée, par exemple).
  void fermer(const Erreur& cause);
  bool fermee() const { return fermee_.load(); }
  // La cause notée par fermer(cause) ; vide sans elle.
  Erreur cause() const;
  // L'adresse locale de la socket, sous la forme de systeme/interfaces.h ; vide si le
  // système ne la donne pas.
  std::string adresseLocale() const;

 private:
  Connexion(int fd, int reveilLecture, int reveilEcriture);
  // Attend que la socket soit prête pour `evenement` (POLLIN ou POLLOUT) avant
  // l'échéance `echeance` ; rend une erreur sinon.
  Erreur attendre(short evenement, std::int64_t echeance);

  const int fd_;
  const int reveil_[2];  // tube de réveil : [0] surveillé par poll, [1] écrit par fermer
  std::atomic<bool> fermee_{false};
  std::atomic<Horloge::rep> lecture_{Horloge::time_point::max().time_since_epoch().count()};
  std::atomic<Horloge::rep> ecriture_{Horloge::time_point::max().time_since_epoch().count()};
  std::atomic<Horloge::rep> patience_{Horloge::duration::max().count()};
  mutable std::mutex causeMu_;  // garde cause_
  Erreur cause_;
};

// Une socket d'écoute (côté écran : tavexo-ecran et essais). Déplaçable, non copiable.
class Ecouteur {
 public:
  // Écoute sur `hote` (numérique) et `port` (0 : un port libre choisi par le système).
  static Resultat<Ecouteur> ecouter(const std::string& hote, std::uint16_t port);

  Ecouteur() = default;
  Ecouteur(Ecouteur&& autre) noexcept;
  Ecouteur& operator=(Ecouteur&& autre) noexcept;
  ~Ecouteur();

  std::uint16_t port() const { return port_; }
  // Accepte une connexion avant `limite`, ou rend ErrDelaiDepasse.
  Resultat<std::shared_ptr<Connexion>> accepter(Connexion::Horloge::time_point limite);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace tavexo

#endif
