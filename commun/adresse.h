// L'adresse de l'écran, « hôte:port » ou « [v6]:port », lue et vérifiée avant toute
// connexion : un port hors de 1 à 65535 ne doit jamais atteindre getaddrinfo, qui le
// ramènerait en silence dans l'intervalle (99999 devient 34463 avec la glibc) et
// mènerait le jeton ailleurs que là où l'utilisateur l'a voulu.
//
// Fonction pure, sans état : appelable de tout fil.
#ifndef TAVEXO_COMMUN_ADRESSE_H
#define TAVEXO_COMMUN_ADRESSE_H

#include <string>
#include <string_view>

#include "commun/erreur.h"

namespace tavexo {

struct Adresse {
  std::string hote;  // sans les crochets d'une adresse IPv6
  std::string port;  // tel qu'écrit : un nombre de 1 à 65535, ou un nom de service
};

// Sépare `texte` en hôte et port, au dernier « : ». Refuse, avec un message qui dit ce
// qui ne va pas :
// - une espace (ou tabulation, fin de ligne), où qu'elle soit : « espace dans
//   « 127.0.0.1:7000 » : une adresse s'écrit sans espace » ;
// - un port absent ou vide : « port manquant dans « 127.0.0.1 » » ;
// - un hôte vide (ou « [] ») : « hôte manquant dans « :7000 » » ;
// - un « : » dans un hôte sans crochets : « trop de « : » dans « ::1:80 » (…) » ;
// - un port fait de chiffres hors de 1 à 65535 : « port 99999 hors de 1 à 65535 » ;
// - un port qui n'est ni des chiffres ni un nom de service (une lettre d'abord, puis
//   lettres, chiffres et « - », 15 caractères au plus) : « port « 7a » : ni un nombre
//   ni un nom de service ».
Resultat<Adresse> lireAdresse(std::string_view texte);

}  // namespace tavexo

#endif
