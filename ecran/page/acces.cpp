#include "ecran/page/acces.h"

namespace tavexo {

namespace {

constexpr std::string_view kFichiersPage[] = {"/",
                                              "/ecran.css",
                                              "/ecran.js",
                                              "/sha256.js",
                                              "/favicon.svg",
                                              "/manifeste.webmanifest",
                                              "/icone-appli.svg",
                                              "/icone-appli-192.png",
                                              "/icone-appli-512.png"};

// La route de tous les fichiers de la page.
constexpr RoutePage kFichiers = {"GET", "", Credit::Aucun};

constexpr RoutePage kRoutes[] = {
    {"GET", "/appairer", Credit::Aucun},
    {"POST", "/appairer", Credit::Origine},
    {"GET", "/defi", Credit::Aucun},
    {"GET", "/icone/", Credit::Icone},
    {"GET", "/evenements", Credit::Signee},
    {"POST", "/jeton", Credit::Origine},
    {"POST", "/appui", Credit::Appui},
};

VerdictAcces verdictDe(Signature s) {
  switch (s) {
    case Signature::Valide:
      return VerdictAcces::Accepte;
    case Signature::AppareilInconnu:
      return VerdictAcces::AppareilInconnu;
    case Signature::Refusee:
      return VerdictAcces::SignatureRefusee;
    case Signature::Absente:
      break;
  }
  return VerdictAcces::AppairageRequis;
}

}  // namespace

bool estFichierDeLaPage(std::string_view chemin) {
  for (const std::string_view f : kFichiersPage) {
    if (chemin == f) return true;
  }
  return false;
}

const RoutePage* routePage(std::string_view methode, std::string_view chemin) {
  const std::string_view m = methode == "HEAD" ? std::string_view("GET") : methode;
  if (m == "GET" && estFichierDeLaPage(chemin)) return &kFichiers;
  for (const RoutePage& r : kRoutes) {
    if (r.methode != m) continue;
    const bool prefixe = r.chemin.size() > 1 && r.chemin.back() == '/';
    if (prefixe ? chemin.substr(0, r.chemin.size()) == r.chemin && chemin.size() > r.chemin.size()
                : chemin == r.chemin) {
      return &r;
    }
  }
  return nullptr;
}

VerdictAcces deciderAcces(const DemandeAcces& d, const ContexteAcces& c) {
  if (!d.hoteAccepte) return VerdictAcces::HoteRefuse;
  const RoutePage* route = routePage(d.methode, d.chemin);
  // Hors de la table : un GET demande un crédit avant d'apprendre qu'il n'y a rien (la
  // réponse ne dit pas ce qui existe) ; un POST est introuvable.
  const Credit credit = route != nullptr ? route->credit
                        : d.methode == "POST" ? Credit::Aucun
                                              : Credit::Signee;
  if (credit == Credit::Origine || credit == Credit::Appui) {
    if (d.typeContenu.rfind("application/json", 0) != 0) return VerdictAcces::CorpsPasJson;
    if (d.origine && *d.origine != "http://" + d.host) return VerdictAcces::OrigineRefusee;
  }
  if (c.creditRequis && (credit == Credit::Signee || credit == Credit::Appui)) {
    const VerdictAcces v = verdictDe(c.signature());
    if (v != VerdictAcces::Accepte) return v;
  }
  if (c.creditRequis && credit == Credit::Icone) {
    if (d.appareil.empty() || !c.appareilReconnu(d.appareil)) {
      const VerdictAcces v = verdictDe(c.signature());
      if (v != VerdictAcces::Accepte) return v;
    }
  }
  if (route == nullptr) return VerdictAcces::Introuvable;
  return VerdictAcces::Accepte;
}

}  // namespace tavexo
