#include "ecran/appairage/qr.h"

#include <qrencode.h>

#include <cerrno>
#include <memory>

namespace tavexo {

Resultat<CodeQr> coderQr(std::string_view texte) {
  if (texte.empty() || texte.find('\0') != std::string_view::npos) {
    return {{}, Erreur("code QR : texte vide ou contenant un octet nul")};
  }
  const std::string c(texte);
  errno = 0;
  // Tout en octets : la détection de modes de libqrencode n'apporte rien pour une adresse.
  std::unique_ptr<QRcode, void (*)(QRcode*)> qr(QRcode_encodeString8bit(c.c_str(), 0, QR_ECLEVEL_M),
                                                &QRcode_free);
  if (!qr) {
    if (errno == ERANGE || errno == EINVAL) {
      return {{}, Erreur("code QR : texte trop long (" + std::to_string(texte.size()) + " octets)")};
    }
    return {{}, Erreur::depuisErrno(errno, "code QR")};
  }
  CodeQr code;
  code.largeur = qr->width;
  const std::size_t n = static_cast<std::size_t>(qr->width) * static_cast<std::size_t>(qr->width);
  code.modules.resize(n);
  // Le bit de poids faible de chaque octet dit si le module est noir.
  for (std::size_t i = 0; i < n; ++i) code.modules[i] = (qr->data[i] & 1) != 0;
  return {std::move(code), {}};
}

std::string dessinerQr(const CodeQr& code, bool couleurs) {
  static const char* const kBlocs[4] = {" ", "\u2584", "\u2580", "\u2588"};  // rien, bas, haut, les deux
  const int bord = code.largeur + 2 * kMargeQr;
  std::string dessin;
  for (int y = 0; y < bord; y += 2) {
    if (couleurs) dessin += "\x1b[30;107m";
    for (int x = 0; x < bord; ++x) {
      // Hors du code (marge, rangée du bas d'une hauteur impaire) : clair.
      const bool haut = code.noir(x - kMargeQr, y - kMargeQr);
      const bool bas = y + 1 < bord && code.noir(x - kMargeQr, y + 1 - kMargeQr);
      // Avec couleurs, le bloc peint le noir ; sans, il peint le clair.
      const bool h = couleurs ? haut : !haut;
      const bool b = couleurs ? bas : (y + 1 < bord ? !bas : false);
      dessin += kBlocs[(h ? 2 : 0) | (b ? 1 : 0)];
    }
    if (couleurs) dessin += "\x1b[0m";
    dessin += '\n';
  }
  return dessin;
}

}  // namespace tavexo
