// La liste de propriétés de l'écran pour launchd.
#include <string>

#include <gtest/gtest.h>

#include "ecran/installation.h"
#include "tests/aide_texte.h"

namespace tavexo {
namespace {

using essai::ligne;

// L'écran : sa propre étiquette, le paquet de l'agent (c'est lui qui porte la
// permission « Réseau local »), et pas de PATH, l'écran ne lançant aucun outil.
TEST(PlistEcran, EtiquetteDeLEcranPaquetDeLAgentSansPath) {
  const std::string p = plistEcran("/Applications/tavexo.app/Contents/MacOS/tavexo-ecran",
                                   "/U/m/Library/Logs/e&.log");
  EXPECT_EQ(ligne(p, 5), "\t<key>Label</key><string>fr.tavexo.ecran</string>");
  EXPECT_EQ(ligne(p, 6),
            "\t<key>AssociatedBundleIdentifiers</key><array><string>fr.tavexo.tavexo</string>"
            "</array>");
  EXPECT_EQ(ligne(p, 7),
            "\t<key>ProgramArguments</key><array><string>/Applications/tavexo.app/Contents/"
            "MacOS/tavexo-ecran</string></array>");
  EXPECT_EQ(ligne(p, 8), "\t<key>RunAtLoad</key><true/>");
  EXPECT_EQ(ligne(p, 9), "\t<key>KeepAlive</key><true/>");
  EXPECT_EQ(ligne(p, 10),
            "\t<key>StandardOutPath</key><string>/U/m/Library/Logs/e&amp;.log</string>");
  EXPECT_EQ(ligne(p, 11),
            "\t<key>StandardErrorPath</key><string>/U/m/Library/Logs/e&amp;.log</string>");
  EXPECT_EQ(p.find("EnvironmentVariables"), std::string::npos);
  EXPECT_EQ(cheminPlist("/U/m", etiquetteEcran), "/U/m/Library/LaunchAgents/fr.tavexo.ecran.plist");
}

}  // namespace
}  // namespace tavexo
