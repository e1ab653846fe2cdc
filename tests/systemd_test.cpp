// Le texte de l'unité systemd d'un service de l'utilisateur.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commun/format.h"
#include "service/systemd.h"
#include "tests/aide_texte.h"

namespace tavexo {
namespace {

using essai::ligne;

TEST(UniteSystemd, TexteExact) {
  const Resultat<std::string> u = uniteSystemd("tavexo-ecran, l'écran de tavexo", "/usr/local/bin/tavexo-ecran");
  ASSERT_FALSE(u.erreur) << u.erreur.message();
  EXPECT_EQ(u.valeur,
            "[Unit]\n"
            "Description=tavexo-ecran, l'écran de tavexo\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=exec\n"
            "ExecStart=\"/usr/local/bin/tavexo-ecran\"\n"
            "Restart=always\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

// Un chemin que systemd couperait (espace) ou développerait (%h) ne doit pas changer de
// sens dans ExecStart ; un chemin qu'il refuserait est refusé ici, avant d'écrire quoi
// que ce soit.
TEST(UniteSystemd, CheminEchappeOuRefuse) {
  struct Cas {
    std::string chemin;
    std::string execStart;  // vide : refusé
  };
  const std::vector<Cas> cas = {
      {"/a b/tavexo-ecran", "ExecStart=\"/a b/tavexo-ecran\""},
      {"/a%h/$HOME/x", "ExecStart=\"/a%%h/$HOME/x\""},  // « $ » : pas développé là
      {"/a\"b", ""},
      {"/a'b", ""},
      {"/a\\b", ""},
      {"/é/😀/\xef\xbf\xbd", "ExecStart=\"/é/😀/\xef\xbf\xbd\""},  // U+FFFD valide
      {"/a\nb", ""},
      {"/a\tb", ""},
      {"/a\x7f", ""},
      {"/a\xff", ""},
      {"/a\xed\xa0\x80", ""},  // substitut encodé
  };
  for (const auto& c : cas) {
    const Resultat<std::string> u = uniteSystemd("tavexo-ecran, l'écran de tavexo", c.chemin);
    if (c.execStart.empty()) {
      EXPECT_EQ(u.erreur.message(),
                "chemin du programme impossible à écrire dans une unité systemd : " +
                    quoter(c.chemin));
      continue;
    }
    ASSERT_FALSE(u.erreur) << quoter(c.chemin) << " : " << u.erreur.message();
    EXPECT_EQ(ligne(u.valeur, 7), c.execStart) << quoter(c.chemin);
  }
}

}  // namespace
}  // namespace tavexo
