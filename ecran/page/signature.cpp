/*
 * Builds and checks the HMAC-SHA256 signatures of requests, and issues the single-use challenges
 * they cover. A challenge carries its own issue time and a seal under a key drawn at construction,
 * so nothing is stored when it is given out. Memory is spent only on consumption, when servis_
 * records the challenge to refuse a replay.
 */
#include "ecran/page/signature.h"

#include <algorithm>

#include "systeme/hasard.h"
#include "systeme/sha256.h"

namespace tavexo {

namespace {

// Les 16 premiers octets (32 chiffres) suffisent à un défi : on ne peut en forger un
// qu'en devinant 128 bits.
std::string sceau(const std::string& cle, std::string_view tr) {
  return hex(hmacSha256(cle, tr)).substr(0, 32);
}

bool chiffres(std::string_view s) {
  // Fifteen digits at most keep std::stoll in verifier within range; an empty string would make it
  // throw.
  return !s.empty() && s.size() <= 15 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string texteASigner(std::string_view methode, std::string_view chemin,
                         std::string_view defi, std::string_view corps) {
  std::string t;
  t.reserve(methode.size() + chemin.size() + defi.size() + corps.size() + 3);
  // The body comes last, so its own newlines cannot shift the fields before it.
  t.append(methode).append("\n").append(chemin).append("\n").append(defi).append("\n").append(corps);
  return t;
}

bool signatureValide(const std::array<unsigned char, 32>& cle, std::string_view methode,
                     std::string_view chemin, std::string_view defi, std::string_view corps,
                     std::string_view signatureHex) {
  const std::string attendue =
      hex(hmacSha256(std::string_view(reinterpret_cast<const char*>(cle.data()), cle.size()),
                       texteASigner(methode, chemin, defi, corps)));
  return egauxTempsConstant(attendue, signatureHex);
}

// origine_ calls horloge_, which must therefore be initialised first.
Defis::Defis(Horloge horloge)
    : horloge_(std::move(horloge)), origine_(horloge_()), cle_(octetsAuHasard(32)) {}

std::string Defis::nouveau() const {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(horloge_() - origine_).count();
  const std::string tr = std::to_string(ms) + "." + hexaAuHasard(16);
  return tr + "." + sceau(cle_, tr);
}

// Changes nothing, so a Valable challenge stays usable until consommer. With "1500.ab.S", the seal
// S must match "1500.ab", and the age counts from origine_ + 1500 ms.
Defis::Issue Defis::verifier(std::string_view defi) const {
  const auto point1 = defi.find('.');
  const auto point2 = point1 == std::string_view::npos ? point1 : defi.find('.', point1 + 1);
  if (point2 == std::string_view::npos || defi.size() - point2 - 1 != 32) return Issue::Illisible;
  const std::string_view t = defi.substr(0, point1);
  if (!chiffres(t)) return Issue::Illisible;
  if (!egauxTempsConstant(sceau(cle_, defi.substr(0, point2)), defi.substr(point2 + 1))) {
    return Issue::Illisible;
  }
  const Instant donne = origine_ + std::chrono::milliseconds(std::stoll(std::string(t)));
  const Instant maintenant = horloge_();
  if (donne > maintenant + std::chrono::seconds(1) || maintenant - donne >= kValidite) {
    return Issue::Expire;
  }
  if (servis_.find(defi) != servis_.end()) return Issue::DejaServi;
  return Issue::Valable;
}

Defis::Issue Defis::consommer(std::string_view defi) {
  const Issue issue = verifier(defi);
  if (issue != Issue::Valable) return issue;
  const Instant maintenant = horloge_();
  // Purging before the size check frees places held by expired entries; Plein then means
  // kServisMax challenges are still remembered, and this one is not recorded.
  std::erase_if(servis_, [&](const auto& e) { return e.second <= maintenant; });
  if (servis_.size() >= kServisMax) return Issue::Plein;
  servis_.emplace(std::string(defi), maintenant + kValidite);
  return Issue::Valable;
}

}  // namespace tavexo
