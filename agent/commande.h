// Ce qu'une commande de touche rend à l'écran, et la lecture de la fin de sa sortie.
//
// Rien ici ne lance de programme : voir commande_unix.h pour l'exécution elle-même.
// Toutes ces fonctions peuvent être appelées de n'importe quel fil.
#ifndef TAVEXO_AGENT_COMMANDE_H
#define TAVEXO_AGENT_COMMANDE_H

#include <cstddef>
#include <string>
#include <string_view>

namespace tavexo {

// L'issue d'une exécution pour l'écran : « fait » ou « echoue », et un court détail.
struct Execution {
  std::string issue;
  std::string detail;
};

// Le nombre d'octets examinés à la fin de la sortie d'une commande.
constexpr std::size_t garde = 4096;

// Les `garde` derniers octets (ou moins) du fichier ouvert `fd`, lus par position sans
// déplacer la position du fichier. Taille illisible : rien ; erreur de lecture : les
// octets lus avant elle. Ne possède pas `fd`.
std::string finDe(int fd);

// Les `garde` premiers octets (ou moins) du fichier ouvert `fd`, lus par position sans
// déplacer la position du fichier ; une erreur de lecture garde les octets lus avant
// elle. Ne possède pas `fd`.
std::string debutDe(int fd);

// La dernière ligne de `b` qui contient autre chose que de l'espace blanc (au sens
// Unicode), sans ses espaces aux deux bouts (un CR final compris), raccourcie par
// tronquer ; vide quand `b` n'a que du blanc.
std::string derniereLigne(std::string_view b);

}  // namespace tavexo

#endif
