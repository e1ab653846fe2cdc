/*
 * Issues one-time pairing codes and redeems them. nouveaux draws two codes per request, one for a
 * link and one to type, and stores under a hash of each code's identifier the key derived from it,
 * never the code itself. consommer looks up the identifier it receives and removes both codes of
 * the request, so using one cancels the other. mu_ guards the pending codes.
 */
#include "ecran/appairage/codes_appairage.h"

#include <algorithm>

#include "ecran/appairage/appareils.h"
#include "systeme/hasard.h"
#include "systeme/sha256.h"

namespace tavexo {

namespace {

constexpr std::string_view kSymboles = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// `n` symboles tirés au hasard, 5 bits chacun.
std::string symbolesAuHasard(std::size_t n) {
  // Rounds up to whole bytes: 8 symbols need 40 bits, so 5 bytes. Bits are read from the high end:
  // bytes 0x84 0x40 begin 10000 10001, that is 16 and 17, giving « GH ».
  const std::string octets = octetsAuHasard((n * 5 + 7) / 8);
  std::string code;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned valeur = 0;
    for (std::size_t b = 0; b < 5; ++b) {
      const std::size_t bit = i * 5 + b;
      valeur = valeur * 2 + ((static_cast<unsigned char>(octets[bit / 8]) >> (7 - bit % 8)) & 1U);
    }
    code += kSymboles[valeur];
  }
  return code;
}

}  // namespace

std::string normaliserCode(std::string_view saisie) {
  std::string code;
  for (char c : saisie) {
    if (c == ' ' || c == '-') continue;
    // Uppercasing comes first so that the look-alike rules also catch small letters: « o1l-ab »
    // becomes « 011AB ». One foreign symbol, U included, empties the whole result.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c == 'O') c = '0';
    if (c == 'I' || c == 'L') c = '1';
    if (kSymboles.find(c) == std::string_view::npos) return {};
    code += c;
  }
  return code;
}

std::string codeParGroupes(std::string_view code) {
  std::string g;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i > 0 && i % 4 == 0) g += '-';
    g += code[i];
  }
  return g;
}

// Expects the code without dashes, as nouveaux hashes it. The label differs from the one in
// cleDeCode, so the identifier can be sent without giving the key.
std::string identifiantDeCode(std::string_view code) {
  const auto m = hmacSha256(code, "tavexo-appairage-identifiant");
  return hex(m);
}

std::array<unsigned char, 32> cleDeCode(std::string_view code) {
  return hmacSha256(code, "tavexo-appairage-cle");
}

std::array<unsigned char, 32> chiffrerCle(const std::array<unsigned char, 32>& cle,
                                          const std::array<unsigned char, 32>& cleCode,
                                          std::string_view identifiant) {
  const auto masque =
      hmacSha256(std::string_view(reinterpret_cast<const char*>(cleCode.data()), cleCode.size()),
                 "tavexo-appairage-chiffre\n" + std::string(identifiant));
  std::array<unsigned char, 32> melee{};
  // Exclusive or undoes itself: 0x5A with mask 0x3C gives 0x66, and 0x66 with 0x3C gives 0x5A
  // again.
  for (std::size_t i = 0; i < melee.size(); ++i) melee[i] = cle[i] ^ masque[i];
  return melee;
}

CodesAppairage::CodesAppairage(Horloge horloge) : horloge_(std::move(horloge)) {}

CodesAppairage::Paire CodesAppairage::nouveaux() {
  Paire p{symbolesAuHasard(kLongueurLien), symbolesAuHasard(kLongueurSaisie)};
  const Instant maintenant = horloge_();
  Garde garde(mu_);
  // Place faite d'abord aux codes périmés, puis à la demande la plus ancienne (toutes
  // ont la même validité).
  std::erase_if(attentes_, [&](const auto& e) { return e.second.fin <= maintenant; });
  // Each request holds two entries, so removing the oldest one makes room for the new pair.
  while (attentes_.size() + 2 > 2 * kCodesMax) {
    const auto ancien = std::min_element(attentes_.begin(), attentes_.end(), [](const auto& a, const auto& b) {
      return a.second.demande < b.second.demande;
    });
    const std::uint64_t d = ancien->second.demande;
    std::erase_if(attentes_, [d](const auto& e) { return e.second.demande == d; });
  }
  const std::uint64_t demande = ++demandes_;
  for (const std::string* code : {&p.lien, &p.saisie}) {
    attentes_[empreinteHex(identifiantDeCode(*code))] = {cleDeCode(*code), maintenant + kValidite, demande};
  }
  return p;
}

CodesAppairage::Consommation CodesAppairage::consommer(std::string_view identifiant) {
  // L'empreinte sert de clé : la recherche ne compare jamais l'identifiant lui-même,
  // et sa durée ne dit rien de lui.
  const std::string cle = empreinteHex(identifiant);
  const Instant maintenant = horloge_();
  Garde garde(mu_);
  const auto e = attentes_.find(cle);
  if (e == attentes_.end()) return {};
  Consommation c;
  // The end instant itself counts as expired, matching the purge in nouveaux.
  c.issue = maintenant < e->second.fin ? Issue::Accepte : Issue::Expire;
  if (c.issue == Issue::Accepte) c.cle = e->second.cle;
  const std::uint64_t d = e->second.demande;
  // Search and removal share one hold of mu_, so of two simultaneous attempts only one can be
  // accepted.
  std::erase_if(attentes_, [d](const auto& x) { return x.second.demande == d; });
  return c;
}

std::string texteRefusCode(CodesAppairage::Issue issue) {
  switch (issue) {
    case CodesAppairage::Issue::Expire:
      return "ce code d'appairage a expiré (il vaut 10 minutes) : demandez-en un nouveau "
             "sur le Mac avec « tavexo-ecran appairer »";
    // Used and nonexistent codes share this text because consommer leaves no trace of a removed
    // entry.
    case CodesAppairage::Issue::Inconnu:
      return "ce code d'appairage a déjà servi ou n'existe pas : vérifiez-le, ou demandez-en "
             "un nouveau sur le Mac avec « tavexo-ecran appairer »";
    case CodesAppairage::Issue::Accepte:
      break;
  }
  return "";
}

}  // namespace tavexo
