#include "service/systemd.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "commun/format.h"
#include "commun/texte.h"
#include "systeme/fichiers.h"
#include "systeme/outils.h"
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

Resultat<std::string> uniteSystemd(std::string_view description, std::string_view executable) {
  // Entre guillemets, une espace ne coupe plus le chemin ; « % » (spécificateurs) se
  // double. systemd ne développe pas « $ » dans le nom du programme, et refuse les
  // guillemets et la barre oblique inverse (« Executable name contains special
  // characters ») : un tel chemin est refusé ici, avant d'écrire l'unité.
  std::string chemin;
  for (std::size_t i = 0; i < executable.size();) {
    char32_t cp;
    const std::size_t n = decoderUtf8(executable, i, cp);
    const bool invalide = cp == kRemplacement && executable.substr(i, n) != "\xEF\xBF\xBD";
    if (invalide || cp < 0x20 || cp == 0x7F || cp == U'"' || cp == U'\'' || cp == U'\\') {
      return {{}, Erreur("chemin du programme impossible à écrire dans une unité systemd : " +
                         quoter(executable))};
    }
    if (cp == U'%') chemin += '%';
    chemin.append(executable.substr(i, n));
    i += n;
  }
  std::string r;
  r += "[Unit]\n";
  r += "Description=" + std::string(description) + "\n";
  // Relancé sans fin, comme KeepAlive sous launchd : la limite de démarrages de systemd
  // l'abandonnerait pour de bon après cinq échecs rapprochés (un port encore pris, un
  // ecran.json en cours d'écriture).
  r += "StartLimitIntervalSec=0\n";
  r += "\n";
  r += "[Service]\n";
  // exec : le démarrage n'est réussi qu'une fois le programme lancé, si bien qu'un
  // exécutable disparu se voit dès l'installation.
  r += "Type=exec\n";
  r += "ExecStart=\"" + chemin + "\"\n";
  r += "Restart=always\n";
  r += "RestartSec=5\n";
  r += "\n";
  r += "[Install]\n";
  r += "WantedBy=default.target\n";
  return {r, {}};
}

Erreur inscrireDansSystemd(const UniteUtilisateur& unite) {
  const std::string& dest = unite.dest;
  if (Erreur e = creerDossiers(dest.substr(0, dest.rfind('/')), 0755)) return e;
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
              " est écrite, mais rien ne la démarrera. Lancez " + unite.installer +
              " dans une session de l'utilisateur (ni su ni sudo) ; sur une machine sans écran de "
              "connexion, faites d'abord « loginctl enable-linger " +
              nomUtilisateur() + " » en administrateur",
          ErrSansSystemdUtilisateur());
    }
    return Erreur::envelopper(commande + " : " + cause, c.erreur);
  }
  return {};
}

}  // namespace tavexo
