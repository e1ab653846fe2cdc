#include "agent/installer_systemd.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "agent/installer_fichiers.h"
#include "agent/outils.h"
#include "commun/format.h"
#include "commun/texte.h"
#include "systeme/processus.h"

namespace tavexo {

namespace {

// Ce que dit systemctl --user quand il ne joint pas le gestionnaire de l'utilisateur :
// « Failed to connect to bus: … » (systemd 247 et avant) ou « Failed to connect to user
// scope bus via local transport: … » (252 et après).
bool sansBus(const Capture& c) {
  return c.erreur && !arreteParSesBornes(c.erreur) &&
         c.sortie.find("Failed to connect to") != std::string::npos &&
         c.sortie.find("bus") != std::string::npos;
}

}  // namespace

std::string dossierUnites(std::string_view home, std::string_view xdgConfig) {
  if (!xdgConfig.empty() && xdgConfig.front() == '/') {
    return std::string(xdgConfig) + "/systemd/user";
  }
  return std::string(home) + "/.config/systemd/user";
}

const Erreur& ErrSansSystemdUtilisateur() {
  static const Erreur e("pas de systemd de l'utilisateur ici");
  return e;
}

std::string nomUtilisateur() {
  const struct passwd* p = ::getpwuid(::getuid());
  return p != nullptr && p->pw_name != nullptr ? p->pw_name : std::to_string(::getuid());
}

bool gardeSansSession(const std::string& utilisateur, const std::string& dossier) {
  return !utilisateur.empty() && ::access((dossier + "/" + utilisateur).c_str(), F_OK) == 0;
}

Erreur inscrireDansSystemd(const UniteUtilisateur& unite) {
  const std::string& dest = unite.dest;
  if (Erreur e = creerDossiersInstallation(dest.substr(0, dest.rfind('/')), 0755)) return e;
  if (Erreur e = ecrireFichier(dest, unite.texte, 0644)) return e;

  const std::vector<std::vector<std::string>> etapes = {
      {"--user", "daemon-reload"},
      {"--user", "enable", unite.nom},
      {"--user", "restart", unite.nom},
  };
  for (const auto& arguments : etapes) {
    std::string commande = "systemctl";
    for (const std::string& a : arguments) commande += " " + a;
    const Capture c = capturer(outils().systemctl, arguments, true, outils().bornes());
    if (!c.erreur) continue;
    if (arreteParSesBornes(c.erreur)) return Erreur::avecContexte(commande, c.erreur);
    // Ce qu'a dit systemctl, sur une ligne : il écrit parfois un conseil sur plusieurs.
    std::string dit(rognerEspaces(c.sortie));
    for (char& o : dit) {
      if (o == '\n') o = ' ';
    }
    const std::string cause = joindre(c.erreur.message(), tronquer(dit));
    if (c.erreur.numero() == ENOENT || sansBus(c)) {
      return Erreur::envelopper(
          ErrSansSystemdUtilisateur().message() + " (" + commande + " : " + cause + ") : l'unité " +
              guillemets(dest) +
              " est écrite, mais rien ne la démarrera. Lancez tavexo-ecran installer dans une "
              "session de l'utilisateur (ni su ni sudo) ; sur une machine sans écran de "
              "connexion, faites d'abord « loginctl enable-linger " +
              nomUtilisateur() + " » en administrateur",
          ErrSansSystemdUtilisateur());
    }
    return Erreur::envelopper(commande + " : " + cause, c.erreur);
  }
  return {};
}

}  // namespace tavexo
