// Le fichier de configuration : où il se trouve, comment il se lit et se vérifie, et
// comment ses touches deviennent la liste de touches du protocole.
//
// Le fichier, config.json, est écrit à la main par l'utilisateur ; l'agent ne l'écrit
// jamais. Il contient un objet JSON : l'adresse de l'écran, l'identité que l'agent
// présente (nom de machine, jeton) et les touches à publier. Ce module ne garde aucun
// état entre deux appels : toutes ses fonctions peuvent être appelées depuis n'importe
// quel fil.
#ifndef TAVEXO_AGENT_CONFIG_H
#define TAVEXO_AGENT_CONFIG_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commun/erreur.h"
#include "protocole/protocole.h"
#include "systeme/fichiers.h"

namespace tavexo {

// Délai d'une touche de commande dont le fichier ne donne pas de délai (ou 0), en secondes.
constexpr std::int64_t DelaiParDefaut = 60;

// Taille maximale de config.json, en octets (1 Mio) : celle de tout fichier privé. Au-delà,
// c'est une erreur, pas un fichier qu'on tente de lire.
constexpr std::size_t ConfigMax = kFichierPriveMax;

// Une touche telle que le fichier la décrit (un élément de « touches »).
struct ToucheConfig {
  std::string ID;
  std::string Libelle;
  // Touche d'application : l'identifiant de paquet (bundle id) de l'application à ouvrir.
  std::string Application;
  // Touche de commande : le programme puis ses arguments, lancés sans shell.
  std::vector<std::string> Commande;
  // Un emoji, ou le chemin d'un fichier PNG quand estChemin(Icone) ; vide : pas d'icône
  // (une touche d'application prend alors celle de son application).
  std::string Icone;
  std::int64_t Delai = 0;  // secondes ; sans objet pour une touche d'application
  bool Confirmer = false;
  // La sonde de la touche (de tout genre) : un programme et ses arguments, lancés comme
  // une commande, dont la sortie et le code disent ce que la touche montre. Vide : pas
  // de sonde.
  std::vector<std::string> Sonde;
  // Secondes entre deux passages de la sonde ; absent : ToutesParDefaut une fois vérifié.
  std::optional<std::int64_t> Toutes;
};

// Les passages d'une sonde, en secondes : l'intervalle permis et celui d'une sonde qui
// n'en donne pas.
constexpr std::int64_t ToutesMin = 5;
constexpr std::int64_t ToutesMax = 3600;
constexpr std::int64_t ToutesParDefaut = 30;

// L'icône PNG d'une touche, ou rien (nullptr).
using FonctionPng = std::function<Png(const ToucheConfig&)>;

// Le contenu du fichier (l'objet de premier niveau).
struct Config {
  std::string Ecran;    // hôte:port de l'écran
  std::string Machine;  // nom de machine ; vide : le nom d'hôte du système
  std::string Jeton;    // secret partagé avec l'écran ; n'apparaît dans aucun message
  std::vector<ToucheConfig> Touches;

  // Les touches du fil, une par touche configurée, dans l'ordre. Une touche dont le
  // Commande n'est pas vide est de genre « commande » avec son délai, les autres de genre
  // « application » avec le délai 0. Icône : un Icone non vide qui ne désigne pas un
  // fichier devient l'emoji ; sinon, quand `png` est donnée, le PNG est ce qu'elle rend
  // pour la touche (peut-être rien) ; sinon la touche n'a pas d'icône.
  std::vector<Touche> touches(const FonctionPng& png = {}) const;

  // Une copie de la première touche dont l'ID est `id` (octet pour octet), ou une touche
  // dont tous les champs sont vides.
  ToucheConfig touche(std::string_view id) const;
};

// Les droits trop larges de config.json sont refusés par ErrDroits (systeme/fichiers.h),
// enveloppée dans l'échec de lireConfig ; on la reconnaît avec Erreur::est.

// Vrai quand `application` a la forme d'un identifiant de paquet : en entier,
// ^[A-Za-z0-9][A-Za-z0-9.-]*$ (caractères ASCII seulement).
bool bundleValide(std::string_view application);

// Vrai quand le texte d'icône désigne un fichier PNG : mis en minuscules (au sens
// Unicode), il finit par les 4 octets « .png ». Ainsi Logo.PNG est un fichier.
bool estChemin(std::string_view icone);

// Le chemin du fichier : $HOME/Library/Application Support/tavexo/config.json.
// Échoue par « $HOME is not defined » quand HOME est absente ou vide.
Resultat<std::string> cheminConfig();

// Le résultat d'un décodage du texte du fichier.
struct DecodageConfig {
  Config config;
  Erreur erreur;
};

// Décode le texte du fichier (seule la première valeur JSON est lue ; ce qui la suit est
// ignoré). Les clés se comparent aux noms des champs sans égard à la casse (repli simple
// d'Unicode). Comme sur le fil, les octets UTF-8 invalides et les \u de demi-caractère
// isolés deviennent U+FFFD. Une marque d'ordre des octets (BOM) en tête est sautée.
//
// `erreur` est la première faute que refuse le décodage strict : syntaxe, clé inconnue à
// n'importe quelle profondeur, valeur du mauvais type, nombre qui n'est pas un entier de
// 64 bits pour un champ entier, nombre au-delà de tout double (1e999 : une valeur
// refusée, pas une faute de syntaxe, et la suite est lue). Son texte dit où (ligne,
// colonne, chemin de la clé comme touches[2].libelle, les touches comptées à partir de 1)
// et quoi, sans jamais citer une valeur du fichier : le jeton ne peut pas s'y retrouver.
//
// `config` est, sans faute, le décodage complet ; avec une faute, ce qu'un décodage
// tolérant en tire : clés inconnues et valeurs du mauvais type sautées, tous les autres
// champs remplis, jusqu'à la première faute de syntaxe. Un null laisse le champ vide.
//
// Ne lève pas et ne s'appelle pas récursivement : n'importe quelle suite d'octets, même
// très imbriquée, rend un résultat.
DecodageConfig decoderConfig(std::string_view texte);

// Le résultat de lireConfig.
struct LectureConfig {
  Config config;
  bool identite = false;  // l'identité (écran, jeton, machine) permet de se connecter
  Erreur erreur;
};

// Lit et vérifie le fichier `chemin` :
// - état du fichier (liens suivis) ou lecture impossible : config vide, identite faux,
//   l'erreur du système telle quelle ;
// - autre chose qu'un fichier ordinaire (dossier, tube, périphérique…), ou plus de
//   ConfigMax octets : config vide, identite faux, une erreur qui le dit (avec la taille
//   et la limite). La lecture ne bloque jamais ;
// - un droit pour le groupe ou les autres (masque 077) : config vide, identite faux,
//   ErrDroits enveloppée, suivie de « (droits -rw-r-----) » ;
// - décodage strict refusé : la config du décodage tolérant sans touches, et
//   « config.json illisible : … » ; identite dit si l'identité passe verifierIdentite ;
// - décodage accepté, identité refusée : la config décodée, identite faux, l'erreur de
//   verifierIdentite ;
// - une touche refusée par verifierTouches : la config sans touches, identite vrai,
//   cette erreur ;
// - tout passe : la config, délais par défaut remplis, identite vrai, pas d'erreur.
// Une Machine vide prend d'abord le nom d'hôte du système, s'il en donne un ; quand ce
// nom ne passe pas VerifierNom, le message le dit et demande d'écrire « machine ».
LectureConfig lireConfig(const std::string& chemin);
// La même, le nom d'hôte venant de `hote` (appelée seulement quand « machine » est vide).
LectureConfig lireConfig(const std::string& chemin, const std::function<std::string()>& hote);

// « config.json : « ecran » manquant », puis de même pour « jeton » (un texte vide ;
// des espaces suffisent), puis l'erreur de VerifierNom sur Machine précédée de
// « config.json : ». La première faute seulement.
Erreur verifierIdentite(Config config);

// Vérifie les touches dans l'ordre, numérotées à partir de 1, et s'arrête à la première
// faute : une seule action (application ou commande), un bundle id valide, un programme
// non vide ; pour une sonde, un programme non vide, et « toutes » de ToutesMin à
// ToutesMax, jamais sans sonde. Met DelaiParDefaut dans chaque touche de commande de
// délai 0, ToutesParDefaut dans chaque sonde sans « toutes ». Puis applique
// VerifierTouches à config.touches() (sans icônes PNG), son erreur précédée de
// « config.json : ».
Erreur verifierTouches(Config& config);

}  // namespace tavexo

#endif
