// Le programme qui s'installe : où il se trouve, tous liens résolus, pour que launchd ou
// systemd le relance même si le lien par lequel on l'a lancé change ou disparaît.
#ifndef TAVEXO_SERVICE_PROGRAMME_H
#define TAVEXO_SERVICE_PROGRAMME_H

#include <functional>
#include <string>

#include "commun/erreur.h"

namespace tavexo {

// Ce que le système dit du programme au démarrage, pris avant toute autre chose : le
// chemin du fichier du programme (tel que le système le donne, éventuellement relatif
// sous macOS, vide s'il ne le donne pas) et le dossier de travail d'alors (ou l'erreur
// qui a empêché de le lire).
struct Demarrage {
  std::string executable;
  Resultat<std::string> dossier;
};

// À appeler au tout début de main, dans le fil principal.
Demarrage capturerDemarrage();

// Le chemin absolu du programme, tous liens résolus. Rend l'erreur du système, ou
// « cannot find executable path ». De n'importe quel fil.
Resultat<std::string> cheminProgramme(const Demarrage& d);

// Reçoit une ligne d'avertissement (sans date ni fin de ligne) : ce qui n'arrête pas
// une installation mais que l'utilisateur doit savoir.
using Avertir = std::function<void(const std::string&)>;

}  // namespace tavexo

#endif
