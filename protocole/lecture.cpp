// Lecture : découpage du flux en lignes, dans un tampon borné par LigneMax.
#include <algorithm>
#include <cstring>
#include <new>

#include "protocole/protocole.h"

namespace tavexo {
namespace {

constexpr std::size_t kTamponInitial = 65536;

std::string_view sansRetourChariot(std::string_view l) {
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  return l;
}

}  // namespace

Lecteur::Lecteur(Source& r) : r_(&r), tampon_(kTamponInitial) {}

Lecteur NouveauLecteur(Source& r) { return Lecteur(r); }

Resultat<std::string_view> Lecteur::ligneSuivante() {
  if (finale_) return {{}, finale_};
  for (;;) {
    char* d = tampon_.data();
    // On reprend la recherche du \n là où la lecture précédente l'avait laissée : une
    // ligne de 6 Mio arrivée par morceaux n'est parcourue qu'une fois.
    const std::size_t depuis = debut_ + vu_;
    if (const void* lf = std::memchr(d + depuis, '\n', fin_ - depuis)) {
      const auto p = static_cast<std::size_t>(static_cast<const char*>(lf) - d);
      std::string_view ligne(d + debut_, p - debut_);
      debut_ = p + 1;
      vu_ = 0;
      return {sansRetourChariot(ligne), {}};
    }
    vu_ = fin_ - debut_;
    // Le tampon ne dépasse jamais LigneMax : une ligne qui le remplit sans \n est trop
    // longue, même si le flux finit juste après.
    if (vu_ >= LigneMax) {
      finale_ = ErrLigneTropLongue();
      return {{}, finale_};
    }
    if (finAtteinte_) {
      if (vu_ == 0) {
        finale_ = ErrFinDeFlux();
        return {{}, finale_};
      }
      std::string_view ligne(d + debut_, vu_);
      debut_ = fin_;
      vu_ = 0;
      return {sansRetourChariot(ligne), {}};
    }
    if (fin_ == tampon_.size()) {
      if (debut_ > 0) {
        std::memmove(d, d + debut_, fin_ - debut_);
        fin_ -= debut_;
        debut_ = 0;
      } else {
        tampon_.resize(std::min(2 * tampon_.size(), LigneMax));
      }
    }
    auto lu = r_->lire(tampon_.data() + fin_, tampon_.size() - fin_);
    if (lu.erreur) {
      // Une ligne commencée quand le flux échoue est perdue : la connexion est finie.
      finale_ = lu.erreur;
      return {{}, finale_};
    }
    if (lu.valeur == 0) {
      finAtteinte_ = true;
    } else {
      fin_ += std::min(lu.valeur, tampon_.size() - fin_);
    }
  }
}

Resultat<Message> Lecteur::Lire() {
  Resultat<std::string_view> ligne;
  try {
    ligne = ligneSuivante();
  } catch (const std::bad_alloc&) {
    finale_ = Erreur("mémoire insuffisante pour une ligne de " + std::to_string(vu_) + " octets");
    return {{}, finale_};
  } catch (...) {
    // La source appartient à l'appelant : quoi qu'elle fasse, Lire ne lève pas.
    finale_ = Erreur("lecture du flux impossible");
    return {{}, finale_};
  }
  if (ligne.erreur) return {{}, ligne.erreur};
  return decoder(ligne.valeur);
}

}  // namespace tavexo
