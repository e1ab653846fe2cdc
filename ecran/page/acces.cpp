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
    {"GET", "/icone/", Credit::Lecture},
    {"GET", "/evenements", Credit::Lecture},
    {"POST", "/jeton", Credit::Lecture},
    {"POST", "/appui", Credit::Appui},
};

// Lecture : voir l'en-tête.
DecisionAcces lecture(const DemandeAcces& d, const ContexteAcces& c, bool icone) {
  if (!c.jetonRequis) return {};
  if (!d.appareil.empty() && c.appareilProuve(d.appareil, d.preuve)) return {};
  if (icone && !d.appareil.empty() && c.appareilReconnu(d.appareil)) return {};
  if (!d.session.empty() && c.memeSession(d.session)) return {};
  if (!d.jeton) return {VerdictAcces::JetonRefuse, false};
  if (c.essaisEpuises) return {VerdictAcces::TropDEssais, false};
  if (c.memeJeton(*d.jeton)) return {};
  return {VerdictAcces::JetonRefuse, true};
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

DecisionAcces deciderAcces(const DemandeAcces& d, const ContexteAcces& c) {
  if (!d.hoteAccepte) return {VerdictAcces::HoteRefuse, false};
  const RoutePage* route = routePage(d.methode, d.chemin);
  // Hors de la table : un GET demande la lecture avant d'apprendre qu'il n'y a rien
  // (la réponse ne dit pas ce qui existe) ; un POST est introuvable.
  const Credit credit = route != nullptr ? route->credit
                        : d.methode == "POST" ? Credit::Aucun
                                              : Credit::Lecture;
  const bool icone = route != nullptr && route->chemin == "/icone/";
  if (credit == Credit::Origine || credit == Credit::Appui) {
    if (d.typeContenu.rfind("application/json", 0) != 0) return {VerdictAcces::CorpsPasJson, false};
    if (d.origine && *d.origine != "http://" + d.host) return {VerdictAcces::OrigineRefusee, false};
  }
  if (credit == Credit::Lecture || credit == Credit::Appui) {
    const DecisionAcces l = lecture(d, c, icone);
    if (l.verdict != VerdictAcces::Accepte) return l;
  }
  if (credit == Credit::Appui && c.jetonRequis) {
    const bool prouve = !d.appareil.empty() && c.appareilProuve(d.appareil, d.preuve);
    if (!prouve && !(d.jeton && c.memeJeton(*d.jeton))) return {VerdictAcces::JetonRefuse, false};
  }
  if (route == nullptr) return {VerdictAcces::Introuvable, false};
  return {};
}

}  // namespace tavexo
