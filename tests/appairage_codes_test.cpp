// Les codes d'appairage : deux par demande, un seul usage pour les deux, dix minutes,
// jamais plus de kCodesMax demandes retenues ; ce que la page envoie n'est pas le code.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

#include "ecran/appairage/codes_appairage.h"
#include "systeme/hasard.h"
#include "systeme/sha256.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;

struct HorlogeFactice {
  CodesAppairage::Instant maintenant{};
  CodesAppairage::Horloge fonction() {
    return [this] { return maintenant; };
  }
};

CodesAppairage::Issue consommer(CodesAppairage& codes, const std::string& code) {
  return codes.consommer(identifiantDeCode(code)).issue;
}

TEST(CodesAppairage, UnCodeNeSertQuUneFoisEtUseSonJumeau) {
  for (const bool parLeLien : {true, false}) {
    HorlogeFactice h;
    CodesAppairage codes(h.fonction());
    const CodesAppairage::Paire p = codes.nouveaux();
    const std::string& premier = parLeLien ? p.lien : p.saisie;
    const std::string& jumeau = parLeLien ? p.saisie : p.lien;
    const auto c = codes.consommer(identifiantDeCode(premier));
    EXPECT_EQ(c.issue, CodesAppairage::Issue::Accepte);
    EXPECT_EQ(c.cle, cleDeCode(premier)) << "la clé rendue doit être celle du code présenté";
    EXPECT_EQ(consommer(codes, premier), CodesAppairage::Issue::Inconnu);
    EXPECT_EQ(consommer(codes, jumeau), CodesAppairage::Issue::Inconnu)
        << "une demande n'appaire qu'une tablette";
  }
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
    const std::string code = codes.nouveaux().saisie;
    h.maintenant += c.apres;
    EXPECT_EQ(consommer(codes, code), c.issue) << c.apres.count() << " s";
    // Expiré ou servi, il ne revient jamais.
    EXPECT_EQ(consommer(codes, code), CodesAppairage::Issue::Inconnu);
  }
}

TEST(CodesAppairage, RefuseCeQuiNAJamaisEteDonneEtLeCodeLuiMeme) {
  HorlogeFactice h;
  CodesAppairage codes(h.fonction());
  const std::string code = codes.nouveaux().saisie;
  for (const std::string& faux : {std::string(), std::string("secret-de-l-ecran"), code.substr(1),
                                 code + "A", std::string(code.size(), 'A')}) {
    EXPECT_EQ(consommer(codes, faux), CodesAppairage::Issue::Inconnu) << faux;
  }
  // Le code en clair n'est pas son identifiant : qui l'enverrait tel quel le montrerait.
  EXPECT_EQ(codes.consommer(code).issue, CodesAppairage::Issue::Inconnu);
  EXPECT_EQ(codes.consommer(hex(cleDeCode(code))).issue, CodesAppairage::Issue::Inconnu);
  EXPECT_EQ(consommer(codes, code), CodesAppairage::Issue::Accepte);
}

TEST(CodesAppairage, CodesAleatoiresDistinctsEnSymbolesSansSosies) {
  CodesAppairage codes;
  std::set<std::string> vus;
  const std::regex lien("[0-9A-HJKMNP-TV-Z]{26}"), saisie("[0-9A-HJKMNP-TV-Z]{16}");
  for (int i = 0; i < 200; ++i) {
    const CodesAppairage::Paire p = codes.nouveaux();
    EXPECT_TRUE(std::regex_match(p.lien, lien)) << p.lien;
    EXPECT_TRUE(std::regex_match(p.saisie, saisie)) << p.saisie;
    EXPECT_TRUE(vus.insert(p.lien).second) << "code tiré deux fois : " << p.lien;
    EXPECT_TRUE(vus.insert(p.saisie).second) << "code tiré deux fois : " << p.saisie;
  }
}

TEST(CodesAppairage, UnCodeTapeSeLitCommeIlSAffiche) {
  struct Cas {
    const char* saisie;
    const char* code;
  };
  for (const Cas& c : std::vector<Cas>{
           {"ABCD-EFGH-JKMN-PQRS", "ABCDEFGHJKMNPQRS"},
           {"abcd efgh jkmn pqrs", "ABCDEFGHJKMNPQRS"},
           {" 0O1I-lL23 ", "00111123"},
           {"ABCU", ""},  // U n'est pas un symbole
           {"AB!C", ""},
           {"ÀBCD", ""},
           {"", ""},
       }) {
    EXPECT_EQ(normaliserCode(c.saisie), c.code) << c.saisie;
  }
  EXPECT_EQ(codeParGroupes("ABCDEFGHJKMNPQRS"), "ABCD-EFGH-JKMN-PQRS");
  EXPECT_EQ(normaliserCode(codeParGroupes("ABCDEFGHJKMNPQRS")), "ABCDEFGHJKMNPQRS");
}

TEST(CodesAppairage, LIdentifiantNeDitRienDeLaCle) {
  const std::string code = "ABCDEFGHJKMNPQRS";
  EXPECT_EQ(identifiantDeCode(code).size(), 64u);
  EXPECT_NE(identifiantDeCode(code), hex(cleDeCode(code)));
  EXPECT_NE(identifiantDeCode(code), identifiantDeCode("ABCDEFGHJKMNPQRT"));
  // La page calcule les mêmes (HMAC-SHA-256, la clé étant le code) : vecteur fixé ici
  // pour qu'un changement d'étiquette ne passe pas inaperçu.
  EXPECT_EQ(identifiantDeCode(code), hex(hmacSha256(code, "tavexo-appairage-identifiant")));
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
  std::vector<CodesAppairage::Paire> donnes;
  for (std::size_t i = 0; i < CodesAppairage::kCodesMax + 1; ++i) {
    donnes.push_back(codes.nouveaux());
    h.maintenant += 1s;
  }
  // La plus ancienne demande a cédé sa place, ses deux codes ensemble ; toutes les
  // autres valent encore.
  EXPECT_EQ(consommer(codes, donnes.front().lien), CodesAppairage::Issue::Inconnu);
  EXPECT_EQ(consommer(codes, donnes.front().saisie), CodesAppairage::Issue::Inconnu);
  for (std::size_t i = 1; i < donnes.size(); ++i) {
    EXPECT_EQ(consommer(codes, i % 2 ? donnes[i].lien : donnes[i].saisie), CodesAppairage::Issue::Accepte)
        << i;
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
