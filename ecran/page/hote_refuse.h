// Ce que voit et ce que dit l'écran quand une page est demandée sous un nom qu'il ne
// connaît pas (en-tête Host refusé) : une petite page en français qui nomme le nom
// refusé et dit comment l'accepter, et une ligne de journal au plus par minute et
// par nom.
#ifndef TAVEXO_ECRAN_PAGE_HOTE_REFUSE_H
#define TAVEXO_ECRAN_PAGE_HOTE_REFUSE_H

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "commun/limite_par_cle.h"
#include "commun/mutex.h"

namespace tavexo {

// Le nom d'un en-tête Host, sans son port ni les crochets d'une adresse IPv6, en
// minuscules : « Mac.Local:8080 » → « mac.local », « [::1]:80 » → « ::1 ». Une adresse
// IPv6 sans crochets reste entière ; un crochet non fermé donne un nom vide (mal formé,
// donc refusé).
std::string nomDeHost(std::string_view host);

// La page HTML (UTF-8, sans script ni style en ligne : la politique de la page les
// interdit) qui dit que `nom` est refusé et comment l'ajouter (--web-nom, « noms »
// de ecran.json). Le nom y est échappé : c'est le client qui l'a écrit.
std::string pageHoteRefuse(std::string_view nom);

// Une fois par fenêtre et par nom : rend vrai quand `nom` n'a pas été dit depuis
// `fenetre`. Au plus kNomsMax noms suivis à la fois : au-delà, tous les autres
// partagent une seule place (un client qui invente des noms ne fait ni grossir la
// mémoire ni déborder le journal). Sûr entre fils.
class UneFoisParNom {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  static constexpr std::size_t kNomsMax = 64;
  explicit UneFoisParNom(std::chrono::nanoseconds fenetre = std::chrono::minutes(1))
      : dits_({.fenetre = LimiteParCle::Fenetre::Fixe, .duree = fenetre, .clesMax = kNomsMax}) {}
  bool aDire(const std::string& nom, Instant maintenant) EXCLUDES(mu_);

 private:
  Mutex mu_;
  LimiteParCle dits_ GUARDED_BY(mu_);
};

}  // namespace tavexo

#endif
