// Inscrire un programme comme service de l'utilisateur dans systemd (Linux) : ce que
// launchd fait sur le Mac, pour un écran posé sur une petite machine Debian. Le texte de
// l'unité, où elle se range, et son démarrage par systemctl (outils().systemctl, chaque
// fois borné par outils().bornes()).
//
// Les fonctions de texte sont pures ; inscrireDansSystemd, un seul appel à la fois.
#ifndef TAVEXO_SERVICE_SYSTEMD_H
#define TAVEXO_SERVICE_SYSTEMD_H

#include <string>
#include <string_view>

#include "commun/erreur.h"

namespace tavexo {

// Le dossier des unités de l'utilisateur : XDG_CONFIG_HOME/systemd/user quand
// `xdgConfig` est un chemin absolu (systemd ne cherche alors plus dans ~/.config), sinon
// HOME/.config/systemd/user.
std::string dossierUnites(std::string_view home, std::string_view xdgConfig);

// L'unité systemd de l'utilisateur, décrite par `description`, qui lance `executable`
// sans argument et le relance quand il finit. Le chemin est écrit entre guillemets,
// « % » doublé, pour que systemd ne le coupe ni ne le développe. Erreur quand il ne peut
// pas s'y écrire tel quel : caractère de contrôle ou UTF-8 invalide, guillemets ou barre
// oblique inverse, que systemd refuse dans le nom d'un programme.
Resultat<std::string> uniteSystemd(std::string_view description, std::string_view executable);

// Une unité de l'utilisateur à inscrire.
struct UniteUtilisateur {
  std::string nom;        // « tavexo-ecran.service »
  std::string dest;       // son fichier, dans dossierUnites()
  std::string texte;      // son contenu (uniteSystemd)
  std::string installer;  // la commande qui l'inscrit, pour les conseils des erreurs
};

// L'erreur distinguée (Erreur::est) d'une machine sans systemd de l'utilisateur :
// systemctl absent, ou qui ne joint pas le bus de la session (su, sudo, cron, ou une
// machine sans systemd).
const Erreur& ErrSansSystemdUtilisateur();

// Écrit l'unité (dossiers créés en 0755, fichier créé en 0644 ou réécrit en gardant
// ses droits), puis `systemctl --user daemon-reload`, `enable` et `restart` : enable
// la démarre à chaque ouverture de session, restart la (re)démarre tout de suite, avec
// le programme et les réglages d'aujourd'hui même si une version ancienne tournait.
// Rend l'erreur qui a arrêté l'inscription, ou aucune ; sans systemd de
// l'utilisateur, une erreur qui enveloppe ErrSansSystemdUtilisateur et dit quoi faire.
// Un seul appel à la fois.
Erreur inscrireDansSystemd(const UniteUtilisateur& unite);

// Le nom de l'utilisateur réel (son uid en chiffres s'il n'a pas de nom). Un seul fil.
std::string nomUtilisateur();

// Vrai quand systemd garde le gestionnaire de l'utilisateur `utilisateur` hors de toute
// session (loginctl enable-linger) : ses services démarrent alors avec la machine.
// `dossier` : /var/lib/systemd/linger, sauf dans les tests.
bool gardeSansSession(const std::string& utilisateur,
                      const std::string& dossier = "/var/lib/systemd/linger");

}  // namespace tavexo

#endif
