// Les adresses que l'écran affiche mènent vraiment à sa page, depuis une autre
// machine : l'écran (page sur 0.0.0.0) dans un espace de noms réseau à 192.0.2.1, la
// tablette dans un autre à 192.0.2.2. Chaque adresse affichée au démarrage et dans
// `tavexo-ecran appairer` est ouverte depuis la tablette ; le lien d'appairage y est
// échangé contre un appareil, qui ouvre ensuite le flux d'une demande signée. Sans root ni
// « ip », l'essai se passe en le disant.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ecran/appairage/adresses_page.h"
#include "ecran/appairage/codes_appairage.h"
#include "ecran/page/serveur_web.h"
#include "ecran/page/signature.h"
#include "systeme/sha256.h"
#include "systeme/connexion.h"
#include "systeme/processus.h"
#include "tests/aide_espaces_reseau.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using essai::DeuxMachines;
using Horloge = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr const char* kJeton = "jeton-de-l-appairage-essai";

using Programme = essai::ProgrammeDansEspace;

// Une demande écrite à la main vers `hote:port`, depuis le fil courant, et toute la
// réponse (jusqu'à la fermeture, 1 Mio au plus). Les demandes sont en HTTP/1.1, avec
// Connection: close : à une demande HTTP/1.0, un serveur peut répondre en 1.0 comme en
// 1.1, et la ligne d'état comparée ici dépendrait de la bibliothèque qui le sert.
Resultat<std::string> http(const std::string& hote, const std::string& port,
                           const std::string& demande) {
  Signal jamais;
  auto c = Connexion::composer(hote + ":" + port, 5s, jamais);
  if (c.erreur) return {{}, c.erreur};
  c.valeur->echeanceEcriture(Horloge::now() + 5s);
  if (Erreur e = c.valeur->ecrire(demande)) return {{}, e};
  c.valeur->echeanceLecture(Horloge::now() + 10s);
  std::string reponse;
  char tampon[4096];
  while (reponse.size() < (std::size_t{1} << 20)) {
    auto n = c.valeur->lire(tampon, sizeof tampon);
    if (n.erreur || n.valeur == 0) break;
    reponse.append(tampon, n.valeur);
  }
  return {std::move(reponse), {}};
}

std::string statut(const std::string& reponse) { return reponse.substr(0, reponse.find("\r\n")); }

class Appairage : public ::testing::Test {
 protected:
  void SetUp() override {
    // La page est ce que l'essai ouvre : sans elle (libc++ sous Linux), rien à juger.
    const std::string raison = machines_.creer();
    if (!raison.empty()) GTEST_SKIP() << "essai entre deux machines passé : " << raison;
  }
  std::unique_ptr<Programme> lancer(const std::vector<std::string>& arguments) {
    Lancement l;
    l.programme = TAVEXO_ECRAN;
    l.arguments = arguments;
    return std::make_unique<Programme>(machines_, 0, l,
                                       std::vector<std::string>{"HOME=" + home_.chemin()});
  }
  // Depuis la tablette (espace « b »).
  Resultat<std::string> depuisLaTablette(const std::string& hote, const std::string& port,
                                         const std::string& demande) {
    Resultat<std::string> r{{}, Erreur("pas entré dans l'espace de la tablette")};
    machines_.dansEspace(1, [&] { r = http(hote, port, demande); });
    return r;
  }
  DeuxMachines machines_;
  essai::DossierTemporaire home_;
};

TEST_F(Appairage, LesAdressesAfficheesOuvrentLaPageEtLeLienAppaireLaTablette) {
  auto ecran = lancer({"--web", "0.0.0.0:8080", "--jeton", kJeton});
  ecran->attendre("tavexo-ecran appairer");
  // Au démarrage : l'adresse de l'espace et le nom .local, jamais 0.0.0.0 ni la
  // boucle locale (rien d'autre n'est joignable dans l'espace). Le nom d'abord
  // seulement s'il est annoncé (avahi-daemon) : sans quoi la tablette ne le résout pas.
  const std::regex ligneAdresse("écran : page web sur (http://([^/:]+):8080/)");
  std::vector<std::string> adresses, noms;
  for (const std::string& l : ecran->lignes()) {
    std::smatch m;
    if (std::regex_match(l, m, ligneAdresse)) {
      adresses.push_back(m[1]);
      noms.push_back(m[2]);
    }
  }
  ASSERT_EQ(noms.size(), 2u) << ::testing::PrintToString(ecran->lignes());
  const bool annonce = demonEnMarche("/run/avahi-daemon/pid");
  const std::string nomLocal = noms[annonce ? 0 : 1];
  EXPECT_TRUE(nomLocal.ends_with(".local")) << nomLocal;
  EXPECT_EQ(noms[annonce ? 1 : 0], DeuxMachines::kAdresseA);

  // La page, depuis la tablette, par l'adresse affichée, et sous le nom .local (que
  // le Mac annonce par Bonjour ; ici, le seul en-tête Host le porte).
  for (const std::string& host : {std::string(DeuxMachines::kAdresseA) + ":8080", nomLocal + ":8080"}) {
    const auto page =
        depuisLaTablette(DeuxMachines::kAdresseA, "8080",
                         "GET / HTTP/1.1\r\nConnection: close\r\nHost: " + host + "\r\n\r\n");
    ASSERT_FALSE(page.erreur) << page.erreur.message();
    EXPECT_EQ(statut(page.valeur), "HTTP/1.1 200 OK") << host;
    EXPECT_NE(page.valeur.find("ecran.js"), std::string::npos) << host;
  }
  // Un nom inconnu : la page en français qui le nomme.
  const auto refus =
      depuisLaTablette(DeuxMachines::kAdresseA, "8080",
                       "GET / HTTP/1.1\r\nConnection: close\r\nHost: intrus.example:8080\r\n\r\n");
  ASSERT_FALSE(refus.erreur);
  EXPECT_EQ(statut(refus.valeur), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(refus.valeur.find("intrus.example"), std::string::npos);
  EXPECT_NE(refus.valeur.find("--web-nom"), std::string::npos);

  // tavexo-ecran appairer, du même compte sur la même machine : les mêmes adresses.
  Lancement l;
  l.programme = TAVEXO_ECRAN;
  l.arguments = {"appairer"};
  Programme appairer(machines_, 0, l, {"HOME=" + home_.chemin()});
  ASSERT_EQ(appairer.statut(), 0) << ::testing::PrintToString(appairer.lignes());
  std::string code;
  std::size_t liens = 0;
  for (const std::string& l2 : appairer.lignes()) {
    std::smatch m;
    static const std::regex lien(R"(  (http://[^ ]+/)appairer#([0-9A-HJKMNP-TV-Z]{26}))");
    if (!std::regex_match(l2, m, lien)) continue;
    EXPECT_EQ(m[1].str(), adresses.at(liens)) << l2;
    code = m[2];
    ++liens;
  }
  ASSERT_EQ(liens, 2u) << ::testing::PrintToString(appairer.lignes());

  // Le lien ouvert sur la tablette : la page, puis l'échange du code.
  const std::string host = "Host: " + std::string(DeuxMachines::kAdresseA) + ":8080\r\n";
  const auto pageAppairer =
      depuisLaTablette(DeuxMachines::kAdresseA, "8080",
                       "GET /appairer HTTP/1.1\r\nConnection: close\r\n" + host + "\r\n");
  ASSERT_FALSE(pageAppairer.erreur);
  EXPECT_EQ(statut(pageAppairer.valeur), "HTTP/1.1 200 OK");
  // La page n'envoie que l'identifiant du code, et déchiffre la clé qui revient.
  const std::string corps = json{{"code", identifiantDeCode(code)}}.dump();
  const auto echange = depuisLaTablette(DeuxMachines::kAdresseA, "8080",
                                        "POST /appairer HTTP/1.1\r\nConnection: close\r\n" + host +
                                            "Content-Type: application/json\r\nContent-Length: " +
                                            std::to_string(corps.size()) + "\r\n\r\n" + corps);
  ASSERT_FALSE(echange.erreur);
  ASSERT_EQ(statut(echange.valeur), "HTTP/1.1 200 OK") << echange.valeur;
  std::smatch cookie;
  ASSERT_TRUE(std::regex_search(echange.valeur, cookie,
                                std::regex("Set-Cookie: (tavexo-appareil-8080=[0-9a-f]+); Path=/; "
                                           "Max-Age=31536000; HttpOnly; SameSite=Strict")))
      << echange.valeur;
  const json donne = json::parse(echange.valeur.substr(echange.valeur.find("\r\n\r\n") + 4), nullptr, false);
  ASSERT_TRUE(donne.is_object() && donne.contains("appareil") && donne.contains("cle")) << echange.valeur;
  const std::string appareil = donne["appareil"].get<std::string>();
  std::array<unsigned char, 32> chiffree{};
  ASSERT_TRUE(lireHex(donne["cle"].get<std::string>(), chiffree)) << echange.valeur;
  const auto octets = chiffrerCle(chiffree, cleDeCode(code), appareil);
  const std::string cle(reinterpret_cast<const char*>(octets.data()), octets.size());
  const auto defi = [&] {
    const auto r = depuisLaTablette(DeuxMachines::kAdresseA, "8080",
                                    "GET /defi HTTP/1.1\r\nConnection: close\r\n" + host + "\r\n");
    const json j = json::parse(r.valeur.substr(r.valeur.find("\r\n\r\n") + 4), nullptr, false);
    return j.is_object() ? j.value("defi", std::string()) : std::string();
  };
  const std::string d = defi();
  const std::string signe = "GET /evenements?appareil=" + appareil + "&defi=" + d + "&signature=" +
                            hex(hmacSha256(cle, texteASigner("GET", "/evenements", d, "")));

  // L'appareil ouvre le flux d'une demande signée ; le cookie seul, non.
  struct Cas {
    std::string demande;
    std::string statut;
  };
  for (const Cas& c : {Cas{signe, "HTTP/1.1 200 OK"}, Cas{"GET /evenements", "HTTP/1.1 403 Forbidden"}}) {
    Resultat<std::string> r;
    machines_.dansEspace(1, [&] {
      Signal jamais;
      auto cx = Connexion::composer(std::string(DeuxMachines::kAdresseA) + ":8080", 5s, jamais);
      ASSERT_FALSE(cx.erreur);
      ASSERT_FALSE(cx.valeur->ecrire(c.demande + " HTTP/1.1\r\nConnection: close\r\n" + host +
                                     "Cookie: " + cookie[1].str() + "\r\n\r\n"));
      // Le flux ne finit pas : sa première ligne suffit.
      cx.valeur->echeanceLecture(Horloge::now() + 10s);
      char tampon[256];
      auto n = cx.valeur->lire(tampon, sizeof tampon);
      ASSERT_FALSE(n.erreur) << n.erreur.message();
      r.valeur.assign(tampon, n.valeur);
    });
    EXPECT_EQ(statut(r.valeur), c.statut) << c.demande;
  }

  // Le code a servi : une seconde fois, refusé en le disant.
  const auto encore = depuisLaTablette(DeuxMachines::kAdresseA, "8080",
                                       "POST /appairer HTTP/1.1\r\nConnection: close\r\n" + host +
                                           "Content-Type: application/json\r\nContent-Length: " +
                                           std::to_string(corps.size()) + "\r\n\r\n" + corps);
  ASSERT_FALSE(encore.erreur);
  EXPECT_EQ(statut(encore.valeur), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(encore.valeur.find("déjà servi"), std::string::npos) << encore.valeur;
}

}  // namespace
}  // namespace tavexo
