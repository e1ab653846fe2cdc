// Les codes d'appairage : un seul usage, dix minutes, jamais plus de kCodesMax retenus.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "ecran/appairage/codes_appairage.h"
#include "systeme/hasard.h"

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
  const std::string code = codes.nouveau();
  EXPECT_EQ(codes.consommer(code), CodesAppairage::Issue::Accepte);
  EXPECT_EQ(codes.consommer(code), CodesAppairage::Issue::Inconnu);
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
    const std::string code = codes.nouveau();
    h.maintenant += c.apres;
    EXPECT_EQ(codes.consommer(code), c.issue) << c.apres.count() << " s";
    // Expiré ou servi, il ne revient jamais.
    EXPECT_EQ(codes.consommer(code), CodesAppairage::Issue::Inconnu);
  }
}

TEST(CodesAppairage, RefuseCeQuiNAJamaisEteDonne) {
  HorlogeFactice h;
  CodesAppairage codes(h.fonction());
  const std::string code = codes.nouveau();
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
    const std::string code = codes.nouveau();
    EXPECT_TRUE(std::regex_match(code, forme)) << code;
    EXPECT_TRUE(vus.insert(code).second) << "code tiré deux fois : " << code;
  }
}

TEST(Base32, VecteursDeLaRfc4648EnMinusculesSansRemplissage) {
  struct Cas {
    std::string octets, texte;
  };
  for (const Cas& c : std::vector<Cas>{{"", ""},
                                       {"f", "my"},
                                       {"fo", "mzxq"},
                                       {"foo", "mzxw6"},
                                       {"foob", "mzxw6yq"},
                                       {"fooba", "mzxw6ytb"},
                                       {"foobar", "mzxw6ytboi"},
                                       {std::string("\xff\x00", 2), "74aa"}}) {
    EXPECT_EQ(base32(c.octets), c.texte) << c.octets;
  }
}

TEST(CodesAppairage, LesDemandesRepeteesNeFontPasGrossirLaListe) {
  HorlogeFactice h;
  CodesAppairage codes(h.fonction());
  std::vector<std::string> donnes;
  for (std::size_t i = 0; i < CodesAppairage::kCodesMax + 1; ++i) {
    donnes.push_back(codes.nouveau());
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
