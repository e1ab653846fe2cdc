// Les options et ecran.json sur le vrai programme : chaque nombre lu strictement, les
// adresses d'écoute, le jeton exigé au-delà de la boucle locale avant toute écoute, et
// la ligne de commande qui l'emporte sur le fichier.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "aide_noms.h"
#include "aide_processus.h"

namespace tavexo {
namespace {

struct Cas {
  const char* nom;
  const char* options;
  const char* fichier;  // contenu de ecran.json ; nullptr : pas de fichier
  int statut;
  const char* morceau;  // dans ce que le programme dit (sorties mêlées)
  mode_t mode = 0600;
};

// Lance tavexo-ecran avec un HOME à lui (et son ecran.json), rend son statut et tout
// ce qu'il a dit. Les cas qui démarrent s'arrêtent seuls (--duree 1).
int lancer(const Cas& c, std::string& texte) {
  essai::DossierTemporaire home;
  if (c.fichier != nullptr) {
    const std::string dossier = home / "Library/Application Support/tavexo";
    std::filesystem::create_directories(dossier);
    const std::string chemin = home.ecrire("Library/Application Support/tavexo/ecran.json", c.fichier);
    ::chmod(chemin.c_str(), c.mode);
  }
  const std::string commande = "HOME='" + home.chemin() + "' " + TAVEXO_ECRAN + " " + c.options +
                               " 2>&1 </dev/null";
  FILE* sortie = ::popen(commande.c_str(), "r");
  if (sortie == nullptr) return -1;
  char tampon[512];
  for (std::size_t n; (n = std::fread(tampon, 1, sizeof tampon, sortie)) > 0;) texte.append(tampon, n);
  const int statut = ::pclose(sortie);
  return WIFEXITED(statut) ? WEXITSTATUS(statut) : -1;
}

class OptionsEcran : public ::testing::TestWithParam<Cas> {};

TEST_P(OptionsEcran, StatutEtMessage) {
  const Cas& c = GetParam();
  std::string texte;
  EXPECT_EQ(lancer(c, texte), c.statut) << texte;
  EXPECT_NE(texte.find(c.morceau), std::string::npos) << texte;
  // Refusé : avant toute écoute, rien n'a été ouvert.
  if (c.statut != 0) {
    EXPECT_EQ(texte.find("à l'écoute"), std::string::npos) << texte;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cas, OptionsEcran,
    ::testing::Values(
        // Chaque nombre, en entier, ou rien.
        Cas{"port_suivi_de_texte", "--port 127.0.0.1:7000x", nullptr, 2,
            "--port : adresse \"127.0.0.1:7000x\" : port de 0 à 65535 attendu"},
        Cas{"port_nom_d_hote", "--port ecran.local:7000", nullptr, 2,
            "l'hôte doit être une adresse numérique"},
        Cas{"port_vide", "--port ''", nullptr, 2, "port de 0 à 65535 attendu"},
        Cas{"web_suivi_de_texte", "--web 8080x", nullptr, 2,
            "--web : adresse web \"8080x\" : port de 0 à 65535 attendu"},
        Cas{"battement_avec_unite", "--battement 5s", nullptr, 2,
            "--battement : un nombre entier de secondes de 1 à 86400 est attendu, pas \"5s\""},
        Cas{"battement_nul", "--battement 0", nullptr, 2, "--battement : un nombre entier"},
        Cas{"silence_decimal", "--silence 1.5", nullptr, 2, "--silence : un nombre entier"},
        Cas{"duree_signee", "--duree +3", nullptr, 2, "--duree : un nombre entier"},
        Cas{"duree_negative", "--duree -1", nullptr, 2, "--duree : un nombre entier"},
        Cas{"duree_demesuree", "--duree 99999999999", nullptr, 2, "--duree : un nombre entier"},
        Cas{"valeur_manquante", "--silence", nullptr, 2, "--silence demande une valeur"},
        Cas{"option_inconnue", "--porte 7000", nullptr, 2, "option \"--porte\" inconnue"},
        // L'aide, sous les noms que tavexo connaît aussi.
        Cas{"aide_courte", "-h", nullptr, 0, "usage : tavexo-ecran"},
        Cas{"aide_longue", "--help", nullptr, 0, "usage : tavexo-ecran"},
        Cas{"nombres_justes", "--port 127.0.0.1:0 --battement 5 --silence 45 --duree 1", nullptr,
            0, "à l'écoute sur 127.0.0.1:"},
        // Au-delà de la boucle locale, un jeton fort, avant toute écoute.
        Cas{"reseau_jeton_par_defaut", "--port 0.0.0.0:0 --duree 1", nullptr, 2,
            "le port des agents ouvert au réseau (0.0.0.0)"},
        Cas{"reseau_jeton_court", "--port 0.0.0.0:0 --jeton court --duree 1", nullptr, 2,
            "un jeton de 5 caractères"},
        Cas{"reseau_jeton_fort", "--port 0.0.0.0:0 --jeton jeton-assez-long --duree 1", nullptr,
            0, "à l'écoute sur 0.0.0.0:"},
        // ecran.json : lu, refusé comme config.json, et la ligne de commande l'emporte.
        Cas{"fichier_seul", "--duree 1", R"({"port":"0.0.0.0:0","jeton":"jeton-assez-long"})", 0,
            "à l'écoute sur 0.0.0.0:"},
        Cas{"fichier_jeton_court", "--duree 1", R"({"port":"0.0.0.0:0","jeton":"court"})", 2,
            "un jeton de 5 caractères"},
        Cas{"option_port_l_emporte", "--port 127.0.0.1:0 --duree 1",
            R"({"port":"0.0.0.0:0","jeton":"court"})", 0, "à l'écoute sur 127.0.0.1:"},
        Cas{"option_jeton_l_emporte", "--jeton jeton-assez-long --duree 1",
            R"({"port":"0.0.0.0:0","jeton":"court"})", 0, "à l'écoute sur 0.0.0.0:"},
        Cas{"fichier_port_fautif", "--duree 1", R"({"port":"7000x"})", 2,
            "ecran.json : « port » : adresse \"7000x\" : port de 0 à 65535 attendu"},
        Cas{"fichier_jeton_vide", "--duree 1", R"({"jeton":""})", 2, "ecran.json : « jeton » vide"},
        Cas{"fichier_lisible_par_d_autres", "--duree 1", R"({"jeton":"jeton-assez-long"})", 2,
            "ecran.json est lisible par d'autres que son propriétaire : chmod 600 (droits "
            "-rw-r--r--)",
            0644},
        Cas{"fichier_cle_inconnue", "--duree 1", "{\"jeton\":\"x\",\n \"prot\":\"7000\"}", 2,
            "ecran.json illisible : ligne 2, colonne 2 : clé inconnue « prot »"}),
    essai::NomDuCas());

}  // namespace
}  // namespace tavexo
