// Un canal entre deux programmes du même utilisateur sur la même machine : une socket
// Unix, droits 0600, dans un dossier privé de l'utilisateur. Sert à `tavexo-ecran
// appairer`, qui demande à l'écran en marche un code d'appairage : rien d'autre que ce
// compte ne doit pouvoir en obtenir un.
//
// Trois gardes, parce qu'aucune ne suffit partout : le dossier (à l'utilisateur, fermé
// en écriture aux autres), les droits de la socket, et l'identité de l'autre bout, lue
// du noyau à chaque connexion (SO_PEERCRED, getpeereid sous macOS).
//
// Un échange : une demande d'une ligne (au plus demandeMax octets), une réponse (au
// plus reponseMax octets) jusqu'à la fermeture. Chaque côté n'attend l'autre que
// `delai` : un client muet ne retient pas le serveur, un serveur figé ne retient pas
// le client.
#ifndef TAVEXO_SYSTEME_CANAL_LOCAL_H
#define TAVEXO_SYSTEME_CANAL_LOCAL_H

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "commun/erreur.h"

namespace tavexo {

struct BornesCanal {
  std::chrono::milliseconds delai{2000};
  std::size_t demandeMax = 256;
  std::size_t reponseMax = std::size_t{64} << 10;
};

// L'erreur distinguée (Erreur::est) d'un canal où personne n'écoute : pas de socket,
// ou une socket laissée par un programme qui n'est plus là.
const Erreur& ErrPersonneALEcoute();

class ServeurCanal {
 public:
  // Reçoit la demande (sans sa fin de ligne), rend la réponse. Appelée depuis le fil du
  // serveur, une demande à la fois. `refus` reçoit, pour le journal, ce qui a été
  // refusé (autre utilisateur, demande trop longue, délai) ; peut être vide.
  // `repetee`, quand il est donné, reçoit à sa place les refus d'une connexion, qu'un
  // autre compte peut répéter sans fin : `sorte` les regroupe, `pluriel` nomme ceux qui
  // sont tus ; le programme y branche son Limiteur (commun/limiteur.h). Tous deux sont
  // appelés dans le fil du serveur.
  using Repondre = std::function<std::string(const std::string& demande)>;
  using Refus = std::function<void(const std::string& raison)>;
  using Repetee = std::function<void(const std::string& sorte, const std::string& ligne,
                                     const std::string& pluriel)>;

  // Crée la socket `chemin` (0600) et sert dans un fil à lui. Le dossier de `chemin`
  // est créé (0700, parents compris) s'il manque ; il doit appartenir à l'utilisateur et n'être
  // modifiable que par lui. Une socket laissée par un programme disparu est remplacée ;
  // une socket où un autre programme répond est laissée, et l'erreur le dit (deux
  // écrans du même utilisateur). Autre chose qu'une socket à ce chemin : refusé.
  static Resultat<std::unique_ptr<ServeurCanal>> ouvrir(const std::string& chemin,
                                                        Repondre repondre, Refus refus = {},
                                                        BornesCanal bornes = {},
                                                        Repetee repetee = {});
  ServeurCanal(const ServeurCanal&) = delete;
  ServeurCanal& operator=(const ServeurCanal&) = delete;
  // Arrête le fil, ferme la socket et l'efface (si c'est toujours la sienne).
  ~ServeurCanal();

  struct Impl;

 private:
  explicit ServeurCanal(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Envoie `demande` (une ligne, sans « \n ») au serveur de `chemin` et rend sa réponse.
// L'erreur enveloppe ErrPersonneALEcoute quand aucun serveur n'est là ; sinon elle dit
// la borne atteinte (délai, réponse trop longue) ou l'autre bout refusé (pas le même
// utilisateur).
Resultat<std::string> demanderCanal(const std::string& chemin, const std::string& demande,
                                    const BornesCanal& bornes = {});

}  // namespace tavexo

#endif
