// Les codes d'appairage : ce que `tavexo-ecran appairer` donne pour qu'une tablette
// obtienne, une seule fois, son appareil (identifiant et clé, voir appareils.h).
//
// Chaque demande donne deux codes, liés : un long pour le lien et le code QR (26
// symboles, 130 bits, dans le fragment de l'adresse, que le navigateur n'envoie
// jamais), un court à taper (16 symboles, 80 bits, « ABCD-EFGH-JKMN-PQRS »). Les
// symboles sont ceux de Crockford (chiffres et lettres sans I, L, O, U) : à la saisie,
// O se lit 0, I et L se lisent 1, la casse, les espaces et les tirets ne comptent pas.
// Le premier des deux qui sert les use tous deux ; ils valent kValidite.
//
// Ni l'un ni l'autre ne passe sur le réseau : la page n'envoie que son identifiant
// (HMAC-SHA-256 du code, étiquette « tavexo-appairage-identifiant »), et reçoit la clé
// de l'appareil chiffrée par une clé qui en est tirée de même (« tavexo-appairage-cle ») :
// ce qu'un témoin du Wi-Fi capte ne se déchiffre qu'en retrouvant le code, 2^80 essais
// au moins. Les codes donnés sont au plus kCodesMax (les plus anciens cèdent la place) :
// une demande répétée ne fait pas grossir l'écran. Toutes les fonctions sont sûres
// entre fils.
#ifndef TAVEXO_ECRAN_APPAIRAGE_CODES_APPAIRAGE_H
#define TAVEXO_ECRAN_APPAIRAGE_CODES_APPAIRAGE_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "commun/mutex.h"

namespace tavexo {

// Le code tel qu'il se compare : majuscules, sans espace ni tiret, O lu 0, I et L lus
// 1. Vide quand `saisie` contient autre chose que des symboles, espaces et tirets.
std::string normaliserCode(std::string_view saisie);
// « ABCD-EFGH-JKMN-PQRS » : le code par groupes de quatre.
std::string codeParGroupes(std::string_view code);
// L'identifiant d'un code normalisé (64 caractères hexadécimaux) et la clé qui chiffre
// la clé de l'appareil, telles que la page les calcule.
std::string identifiantDeCode(std::string_view code);
std::array<unsigned char, 32> cleDeCode(std::string_view code);
// La clé `cle` de l'appareil `identifiant` mêlée (ou exclusif) à HMAC(`cleCode`,
// « tavexo-appairage-chiffre\n » + identifiant) : chiffrée à l'aller, déchiffrée par
// le même calcul au retour (la page le refait de son côté).
std::array<unsigned char, 32> chiffrerCle(const std::array<unsigned char, 32>& cle,
                                          const std::array<unsigned char, 32>& cleCode,
                                          std::string_view identifiant);

class CodesAppairage {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  // L'horloge : monotone, pour qu'un changement d'heure n'allonge ni n'abrège un code.
  // Les essais la remplacent.
  using Horloge = std::function<Instant()>;

  static constexpr std::chrono::minutes kValidite{10};
  static constexpr std::size_t kCodesMax = 16;  // demandes (chacune, deux codes)
  static constexpr std::size_t kLongueurLien = 26;
  static constexpr std::size_t kLongueurSaisie = 16;

  explicit CodesAppairage(Horloge horloge = &std::chrono::steady_clock::now);

  struct Paire {
    std::string lien;    // 26 symboles
    std::string saisie;  // 16 symboles (codeParGroupes pour l'afficher)
  };
  // Deux codes neufs, valables kValidite à partir de maintenant.
  Paire nouveaux();

  enum class Issue {
    Accepte,  // le code était valable : ni lui ni son jumeau ne le sont plus
    Inconnu,  // jamais donné, déjà servi, ou oublié pour faire place à d'autres
    Expire,   // donné il y a plus de kValidite
  };
  struct Consommation {
    Issue issue = Issue::Inconnu;
    std::array<unsigned char, 32> cle{};  // cleDeCode du code présenté, si Accepte
  };
  // Consomme le code dont `identifiant` est l'identifiant (identifiantDeCode).
  Consommation consommer(std::string_view identifiant);

 private:
  struct Attente {
    std::array<unsigned char, 32> cle{};
    Instant fin;
    std::uint64_t demande = 0;  // les deux codes d'une demande ont le même numéro
  };
  Horloge horloge_;
  Mutex mu_;  // garde attentes_ et demandes_
  // Empreinte (SHA-256) de l'identifiant de chaque code donné → ce qu'il faut pour
  // répondre.
  std::map<std::string, Attente> attentes_ GUARDED_BY(mu_);
  std::uint64_t demandes_ GUARDED_BY(mu_) = 0;
};

// Le message français d'un refus, que la page montre tel quel.
std::string texteRefusCode(CodesAppairage::Issue issue);

}  // namespace tavexo

#endif
