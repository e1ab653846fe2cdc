// Les adresses où une tablette peut ouvrir la page de l'écran : celles que
// tavexo-ecran affiche au démarrage et dans `tavexo-ecran appairer`.
//
// Une page qui écoute sur 0.0.0.0 ne s'ouvre pas à « http://0.0.0.0:8080/ » : il faut
// l'adresse de chaque interface, ou le nom .local de la machine (Bonjour), qui suit la
// machine d'un réseau à l'autre. Fonctions sûres entre fils.
#ifndef TAVEXO_ECRAN_APPAIRAGE_ADRESSES_PAGE_H
#define TAVEXO_ECRAN_APPAIRAGE_ADRESSES_PAGE_H

#include <cstdint>
#include <string>
#include <vector>

#include "commun/erreur.h"
#include "systeme/interfaces.h"
#include "systeme/outils.h"

namespace tavexo {

// Le nom .local de la machine, et pourquoi il a fallu s'en passer ou le deviner.
struct NomLocal {
  std::string nom;        // « mac-de-lea.local » ; vide quand aucun nom n'est sûr
  Erreur avertissement;   // scutil en échec (délai, sortie trop longue, nom invalide…)
  // Le nom est annoncé sur le réseau (mDNS) : toujours sous macOS (mDNSResponder) ;
  // ailleurs, quand avahi-daemon tourne. Sans annonce, une tablette ne le résout pas.
  bool annonce = false;
};

// Sous macOS, le nom Bonjour que donne `scutil --get LocalHostName` (outils().scutil,
// dans les bornes des outils), suivi de « .local » ; si scutil échoue, le nom d'hôte
// à sa place, avec l'échec dans `avertissement`. Ailleurs, le nom d'hôte (sa première
// étiquette) suivi de « .local ». Bloque au plus le délai des outils.
NomLocal nomLocal();

// Le nom que rend `programme --get LocalHostName`, suivi de « .local ». L'erreur
// nomme l'outil et la borne atteinte, ou dit que le nom rendu n'est pas une étiquette
// DNS (lettres, chiffres, tirets, 63 au plus). Appelée par nomLocal sous macOS ;
// séparée pour être essayée avec un outil de remplacement.
Resultat<std::string> nomLocalParScutil(const std::string& programme, const Bornes& bornes);

// Le nom d'hôte du système réduit à sa première étiquette, suivi de « .local » ; vide
// quand le système n'en donne pas d'utilisable.
std::string nomLocalDepuisHote(const std::string& hote);

// Vrai quand le fichier `fichierPid` (celui d'avahi-daemon) nomme un processus en vie.
// Lu avec une borne de taille : un fichier étrange ne coûte rien.
bool demonEnMarche(const std::string& fichierPid);

// Les adresses de la page servie à `hote`:`port`, de la forme « http://HÔTE:PORT/ » :
// - sur une adresse joker (0.0.0.0 : IPv4 seulement ; :: : IPv4 et IPv6), chaque
//   adresse de `locales` hors boucle locale et hors lien local IPv6 (qu'un navigateur
//   n'ouvre pas), IPv4 avant IPv6, et le nom `nom` (s'il n'est pas vide) : en premier
//   quand il est annoncé (`nomAnnonce`), il suit la machine d'un réseau à l'autre ; en
//   dernier sinon, où seul un résolveur mDNS de la tablette le trouverait ;
// - sur une adresse précise, elle seule.
// Jamais 0.0.0.0 ni ::. Une adresse IPv6 s'écrit entre crochets.
std::vector<std::string> adressesPage(const std::string& hote, std::uint16_t port,
                                      const AdressesLocales& locales, const std::string& nom,
                                      bool nomAnnonce = true);

// « http://HÔTE:PORT/ », l'hôte IPv6 entre crochets.
std::string urlPage(const std::string& hote, std::uint16_t port);

}  // namespace tavexo

#endif
