#include "ecran/page/vue.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <limits>

namespace tavexo {

namespace {

using json = nlohmann::json;
using Horloge = std::chrono::steady_clock;

// a + b pour des âges en secondes, sans déborder (l'agent peut envoyer INT64_MAX) ni
// descendre sous 0.
std::int64_t ajouterAge(std::int64_t a, std::int64_t b) {
  a = std::max<std::int64_t>(a, 0);
  b = std::max<std::int64_t>(b, 0);
  return a > std::numeric_limits<std::int64_t>::max() - b ? std::numeric_limits<std::int64_t>::max()
                                                          : a + b;
}

// Un nom de machine dans l'adresse d'une icône : tout sauf [A-Za-z0-9-._] encodé.
std::string encoderUrl(const std::string& texte) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : texte) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += kHex[c >> 4];
      r += kHex[c & 15];
    }
  }
  return r;
}

// Les champs d'état d'une touche, ceux que la page remplace à chaque état reçu.
void ajouterEtat(json& o, const Modele::EtatTouche& etat, Horloge::time_point maintenant) {
  if (etat.ouverte) o["ouverte"] = *etat.ouverte;
  if (etat.enCours) o["en_cours"] = *etat.enCours;
  if (etat.dernier) {
    const auto ecoule =
        std::chrono::duration_cast<std::chrono::seconds>(maintenant - etat.recu).count();
    o["dernier"] = {{"issue", etat.dernier->Issue},
                    {"detail", etat.dernier->Detail},
                    {"age", ajouterAge(etat.dernier->Age, ecoule)}};
  }
  // La sonde : « depuis », en secondes entières, est l'âge de ce qu'elle dit, compté
  // comme celui du dernier résultat ; rien quand elle ne dit rien.
  if (!etat.valeur.empty()) o["valeur"] = etat.valeur;
  if (etat.actif) o["actif"] = *etat.actif;
  if (!etat.valeur.empty() || etat.actif) {
    o["depuis"] = ajouterAge(
        0, std::chrono::duration_cast<std::chrono::seconds>(maintenant - etat.sondeDepuis).count());
  }
}

// Les touches d'une machine telles que la page les lit. Les âges sont ceux de
// maintenant : l'âge du fil plus le temps écoulé depuis l'arrivée de l'état, en
// secondes entières. `machine` : vide pour la principale (adresse d'icône d'un seul
// agent), sinon le nom qui choisit la machine de l'icône.
json touchesJson(const std::vector<Touche>& liste, const std::vector<std::string>& empreintes,
                 const std::map<std::string, Modele::EtatTouche>& etats,
                 Horloge::time_point maintenant, const std::string& machine) {
  json touches = json::array();
  for (std::size_t n = 0; n < liste.size(); ++n) {
    const Touche& t = liste[n];
    json o = {{"id", t.ID}, {"libelle", t.Libelle}, {"genre", t.Genre}, {"confirmer", t.Confirmer}};
    if (!t.Icone.Emoji.empty()) o["emoji"] = t.Icone.Emoji;
    // L'empreinte, calculée à l'arrivée de la liste, versionne l'adresse de l'image :
    // le navigateur la garde en cache tant qu'elle ne change pas.
    if (n < empreintes.size() && !empreintes[n].empty()) {
      o["icone"] = "/icone/" + t.ID + "?" +
                   (machine.empty() ? "" : "machine=" + encoderUrl(machine) + "&") +
                   "v=" + empreintes[n];
    }
    const auto e = etats.find(t.ID);
    if (e != etats.end()) ajouterEtat(o, e->second, maintenant);
    touches.push_back(std::move(o));
  }
  return touches;
}

}  // namespace

// Les champs que la page lit sont décrits dans web_vue.h.
json vueJson(const Modele::Instantane& i, Horloge::time_point maintenant, bool jetonRequis,
             bool reseau) {
  json machines = json::array();
  for (const Modele::Machine& m : i.machines) {
    json o = {{"nom", m.nom},
              {"accueilli", m.accueilli},
              {"touches", touchesJson(m.touches, m.empreintes, m.etats, maintenant, m.nom)}};
    if (m.accueilli && !m.erreur.empty()) o["erreur"] = m.erreur;
    machines.push_back(std::move(o));
  }
  json vue = {{"accueilli", i.accueilli},
              {"machine", i.machine},
              {"touches", touchesJson(i.touches, i.empreintes, i.etats, maintenant, "")},
              {"machines", std::move(machines)},
              {"jeton_requis", jetonRequis},
              {"reseau", reseau},
              {"version", i.version}};
  // Le refus d'un config.json est celui de l'agent connecté : l'agent parti, il ne dit
  // plus rien de vrai (le suivant dira le sien).
  if (i.accueilli && !i.erreur.empty()) vue["erreur"] = i.erreur;
  return vue;
}

json deltaJson(const Modele::Delta& d, Horloge::time_point maintenant) {
  json delta = {{"de", d.de}, {"a", d.a}};
  if (!d.etats.empty()) {
    json touches = json::array();
    for (const Modele::Delta::Etat& e : d.etats) {
      json o = {{"machine", e.machine}, {"id", e.id}};
      ajouterEtat(o, e.etat, maintenant);
      touches.push_back(std::move(o));
    }
    delta["touches"] = std::move(touches);
  }
  if (!d.machines.empty()) {
    json machines = json::array();
    for (const Modele::Delta::EnTete& m : d.machines) {
      json o = {{"nom", m.nom}, {"accueilli", m.accueilli}};
      // Comme dans la vue : le refus d'un config.json part avec son agent.
      if (m.accueilli && !m.erreur.empty()) o["erreur"] = m.erreur;
      machines.push_back(std::move(o));
    }
    delta["machines"] = std::move(machines);
  }
  return delta;
}

}  // namespace tavexo
