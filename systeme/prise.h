// Ce que partagent les sockets des deux programmes : une adresse écrite d'une seule
// façon (pour que le journal et les limites nomment une machine toujours pareil), les
// écritures sans SIGPIPE et les descripteurs non bloquants fermés à l'exécution.
// Fonctions sans état, sûres entre fils.
#ifndef TAVEXO_SYSTEME_PRISE_H
#define TAVEXO_SYSTEME_PRISE_H

#include <sys/socket.h>

#include <string>

namespace tavexo {

// Le drapeau de send qui fait d'une écriture vers un bout parti une erreur (EPIPE) au
// lieu d'un SIGPIPE qui tuerait le programme. macOS n'a pas MSG_NOSIGNAL : il faut y
// poser SO_NOSIGPIPE sur chaque socket, à sa création ou à l'accept.
#ifdef MSG_NOSIGNAL
inline constexpr int kSansSigpipe = MSG_NOSIGNAL;
#else
inline constexpr int kSansSigpipe = 0;
#endif

// Rend `fd` non bloquant et fermé à l'exécution (Linux le fait à la création avec
// SOCK_NONBLOCK | SOCK_CLOEXEC ; macOS ne les a pas). Faux, errno posé, en cas d'échec.
bool nonBloquantSansHeritage(int fd);

// Des adresses numériques : « 192.0.2.7 », « 2001:db8::7 », « fe80::1%4 » (lien local,
// avec le numéro de son interface). Une adresse IPv4 vue dans IPv6 (::ffff:a.b.c.d)
// s'écrit en IPv4 : une tablette jointe par une socket IPv6 double pile a le même nom
// que par IPv4. Vide pour une famille autre qu'IPv4 et IPv6 (ou nullptr).
std::string texteAdresse(const sockaddr* adresse);

// Le port d'une adresse IPv4 ou IPv6, 0 pour une autre famille (ou nullptr).
int portAdresse(const sockaddr* adresse);

}  // namespace tavexo

#endif
