// Les codes d'appairage : un seul usage, dix minutes, jamais plus de kCodesMax retenus.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "ecran/codes_appairage.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;

struct HorlogeFactice {
  CodesAppairage::Instant maintenant{};
  CodesAppairage::Horloge fonction() {
    return [this] { return maintenant; };
  }
};

TEST(CodesAppairage, UnCodeNeSertQuUneFois) {
  HorlogeFactice h;
  CodesAppairage codes(h.fonction());
  const auto code = codes.nouveau();
  ASSERT_FALSE(code.erreur) << code.erreur.message();
  EXPECT_EQ(codes.consommer(code.valeur), CodesAppairage::Issue::Accepte);
  EXPECT_EQ(codes.consommer(code.valeur), CodesAppairage::Issue::Inconnu);
}

TEST(CodesAppairage, ExpireAuBoutDeDixMinutesPasAvant) {
  struct Cas {
    std::chrono::seconds apres;
    CodesAppairage::Issue issue;
  };
  for (const Cas& c : {Cas{0s, CodesAppairage::Issue::Accepte},
                       Cas{599s, CodesAppairage::Issue::Accepte},
                       Cas{600s, CodesAppairage::Issue::Expire},
                       Cas{86400s, CodesAppairage::Issue::Expire}}) {
    HorlogeFactice h;
    CodesAppairage codes(h.fonction());
    const std::string code = codes.nouveau().valeur;
    h.maintenant += c.apres;
    EXPECT_EQ(codes.consommer(code), c.issue) << c.apres.count() << " s";
    // Expiré ou servi, il ne revient jamais.
    EXPECT_EQ(codes.consommer(code), CodesAppairage::Issue::Inconnu);
  }
}

TEST(CodesAppairage, RefuseCeQuiNAJamaisEteDonne) {
  HorlogeFactice h;
  CodesAppairage codes(h.fonction());
  const std::string code = codes.nouveau().valeur;
  for (const std::string& faux : {std::string(), std::string("secret-de-l-ecran"), code.substr(1),
                                 code + "a", std::string(code.size(), 'a')}) {
    EXPECT_EQ(codes.consommer(faux), CodesAppairage::Issue::Inconnu) << faux;
  }
  EXPECT_EQ(codes.consommer(code), CodesAppairage::Issue::Accepte);
}

TEST(CodesAppairage, CodesAleatoiresDistinctsEtSursDansUneAdresse) {
  CodesAppairage codes;
  std::set<std::string> vus;
  const std::regex forme("[a-z2-7]{26}");
  for (int i = 0; i < 200; ++i) {
    const std::string code = codes.nouveau().valeur;
    EXPECT_TRUE(std::regex_match(code, forme)) << code;
    EXPECT_TRUE(vus.insert(code).second) << "code tiré deux fois : " << code;
  }
}

TEST(CodesAppairage, LesDemandesRepeteesNeFontPasGrossirLaListe) {
  HorlogeFactice h;
  CodesAppairage codes(h.fonction());
  std::vector<std::string> donnes;
  for (std::size_t i = 0; i < CodesAppairage::kCodesMax + 1; ++i) {
    donnes.push_back(codes.nouveau().valeur);
    h.maintenant += 1s;
  }
  // Le plus ancien a cédé sa place ; tous les autres valent encore.
  EXPECT_EQ(codes.consommer(donnes.front()), CodesAppairage::Issue::Inconnu);
  for (std::size_t i = 1; i < donnes.size(); ++i) {
    EXPECT_EQ(codes.consommer(donnes[i]), CodesAppairage::Issue::Accepte) << i;
  }
}

TEST(CodesAppairage, ChaqueRefusDitQuoiFaireEnFrancais) {
  for (auto issue : {CodesAppairage::Issue::Inconnu, CodesAppairage::Issue::Expire}) {
    const std::string texte = texteRefusCode(issue);
    EXPECT_NE(texte.find("tavexo-ecran appairer"), std::string::npos) << texte;
  }
  EXPECT_NE(texteRefusCode(CodesAppairage::Issue::Expire).find("expiré"), std::string::npos);
  EXPECT_NE(texteRefusCode(CodesAppairage::Issue::Inconnu).find("déjà servi"), std::string::npos);
}

}  // namespace
}  // namespace tavexo
