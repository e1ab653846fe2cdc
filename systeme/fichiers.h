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

// Le début du nom des fichiers temporaires de remplacerFichier, dans le dossier du
// fichier remplacé : « .tavexo-ecriture.NOM.XXXXXX ». Caché, et reconnaissable par
// retirerRestesDEcriture.
inline constexpr std::string_view kPrefixeEcriture = ".tavexo-ecriture.";

// Met `contenu` à la place de `chemin` d'un seul renommage, son dossier créé en 0700
// s'il manque : un lecteur voit l'ancien fichier ou le nouveau, jamais un fichier à
// moitié écrit, même après une panne de courant. Le temporaire (kPrefixeEcriture, dans
// le même dossier) est en 0600 dès sa création et verrouillé (flock) jusqu'au
// renommage ; son contenu est sur le disque avant le renommage (sous macOS, vidé
// jusqu'au support par F_FULLFSYNC), et le dossier après. En cas d'échec avant le
// renommage, `chemin` est intact et le temporaire retiré ; une erreur du vidage du
// dossier, après, dit que `chemin` a son nouveau contenu sans garantie qu'il survive à
// une panne. Tout fil ; deux écritures du même chemin à la fois : la dernière gagne.
Erreur remplacerFichier(const std::string& chemin, const std::string& contenu);

// Retire de `dossier` les temporaires de remplacerFichier laissés par une écriture
// interrompue (programme tué, panne) : ceux dont personne ne tient le verrou. Le
// verrou d'un processus tué est rendu par le système ; un temporaire d'une écriture en
// cours, de ce processus ou d'un autre, est donc laissé, quel que soit son âge. Rien
// d'autre n'est touché : ni un nom sans le préfixe, ni un lien, un dossier ou un
// fichier d'un autre utilisateur qui le porte. Rend le nombre de fichiers retirés ; un
// dossier absent n'en a aucun. À appeler au démarrage, avant la première lecture.
Resultat<std::size_t> retirerRestesDEcriture(const std::string& dossier);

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
