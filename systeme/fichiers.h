// Lire et écrire les petits fichiers des deux programmes : créer un dossier et ses
// parents, écrire un fichier d'un coup ou le remplacer d'un seul renommage, lire tout un
// fichier privé borné en taille, écrire une ligne sur la sortie standard.
//
// Sans état : chaque fonction peut être appelée de n'importe quel fil. Les erreurs sont
// des valeurs ; leur message nomme le chemin fautif.
#ifndef TAVEXO_SYSTEME_FICHIERS_H
#define TAVEXO_SYSTEME_FICHIERS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "commun/erreur.h"

namespace tavexo {

// mkdir -p : crée `chemin` et ses parents manquants avec `mode` (moins le umask). Un
// dossier qui existe déjà, ou qu'un autre processus crée en même temps, convient ; une
// partie du chemin qui existe sans être un dossier est une faute (ENOTDIR). L'erreur
// nomme la partie du chemin qui n'a pu être créée.
Erreur creerDossiers(const std::string& chemin, mode_t mode);

// Écrit `contenu` d'un coup dans `chemin` : créé avec `mode` s'il manque, sinon vidé
// et réécrit en gardant ses droits.
Erreur ecrireFichier(const std::string& chemin, const std::string& contenu, mode_t mode);

// Met `contenu` à la place de `chemin` d'un seul renommage, son dossier créé en 0700
// s'il manque : un lecteur voit l'ancien fichier ou le nouveau, jamais un fichier à
// moitié écrit. Le nouveau fichier est en 0600 dès sa création, et sur le disque avant
// le renommage. En cas d'échec, `chemin` est intact et le temporaire retiré.
Erreur remplacerFichier(const std::string& chemin, const std::string& contenu);

// La taille au-delà de laquelle lireFichierPrive refuse un fichier (1 Mio) : un fichier
// écrit à la main n'en approche pas.
constexpr std::size_t kFichierPriveMax = std::size_t{1} << 20;

// L'erreur distinguée des droits trop larges, créée une fois : « config.json est lisible
// par d'autres que son propriétaire : chmod 600 ». Les refus de lireFichierPrive
// l'enveloppent ; on la reconnaît avec Erreur::est.
const Erreur& ErrDroits();

// Tout le contenu d'un fichier privé : liens suivis, un fichier ordinaire seulement
// (un tube ou un périphérique ne retient pas la lecture), kFichierPriveMax octets au
// plus même s'il grandit pendant qu'on le lit, aucun droit pour le groupe ni les autres
// (ErrDroits enveloppée, le message nommant `nom` à la place de config.json, suivi de
// « (droits -rw-r-----) »). Les erreurs du système sont rendues telles quelles (ENOENT
// pour un fichier absent). `nom` est le nom du fichier dans les messages.
Resultat<std::string> lireFichierPrive(const std::string& chemin, std::string_view nom);

// Écrit `ligne` sur la sortie standard ; une sortie fermée n'est pas une erreur (elle
// n'annule pas ce qui a été fait).
void ecrireSortie(const std::string& ligne);

}  // namespace tavexo

#endif
