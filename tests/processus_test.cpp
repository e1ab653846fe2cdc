// Lancement de programmes sans shell, attente bornée, capture, chemins des outils.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "systeme/outils.h"
#include "systeme/processus.h"
#include "systeme/processus_recolteur.h"
#include "systeme/verrou.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using essai::DossierTemporaire;
using Horloge = std::chrono::steady_clock;

// Des bornes que les essais ordinaires n'atteignent jamais.
const Bornes kLarges{60s, std::size_t{64} << 20};

// Lance `sh -c script` ; la sortie standard (et d'erreur, mêlée) va dans un tube lu
// jusqu'à la fin, comme le fait capturer, mais avec un Lancement complet.
struct Resultat2 {
  std::string sortie;
  Fin fin;
  Erreur erreur;
};
Resultat2 lancerSh(Lancement l) {
  Resultat2 r;
  int tube[2];
  if (!essai::ouvrirTube(tube)) {
    r.erreur = Erreur("pipe");
    return r;
  }
  l.sortie = tube[1];
  l.erreurs = tube[1];
  auto e = Enfant::lancer(l);
  ::close(tube[1]);
  if (e.erreur) {
    ::close(tube[0]);
    r.erreur = e.erreur;
    return r;
  }
  char b[512];
  for (ssize_t n; (n = ::read(tube[0], b, sizeof b)) > 0;) r.sortie.append(b, n);
  ::close(tube[0]);
  r.fin = e.valeur.attendre();
  return r;
}

Lancement sh(const std::string& script) {
  Lancement l;
  l.programme = "sh";
  l.arguments = {"-c", script};
  return l;
}

TEST(Capturer, SortieSeuleOuMeleeAuxErreurs) {
  const std::string script = "echo un; echo deux >&2; echo trois";
  Capture seule = capturer("sh", {"-c", script}, false, kLarges);
  EXPECT_FALSE(seule.erreur) << seule.erreur.message();
  EXPECT_EQ(seule.sortie, "un\ntrois\n");
  // Un seul descripteur pour les deux flux : l'ordre d'écriture est gardé.
  Capture melee = capturer("sh", {"-c", script}, true, kLarges);
  EXPECT_EQ(melee.sortie, "un\ndeux\ntrois\n");
}

// Un outil qui finit à l'instant (open -b, plutil, lsappinfo) doit être vu fini à
// l'instant, pas à sa limite de 10 s : sur un Mac, la note de fin de kqueue d'un enfant
// déjà mort peut ne jamais venir, et seul le coup d'œil qui suit l'inscription le voit.
// 500 fois sur un Mac, où la faute se cache ; 50 ailleurs, où le guet est autre.
TEST(Capturer, OutilQuiFinitAussitotVuFiniAussitot) {
#ifdef __APPLE__
  constexpr int kFois = 500;
#else
  constexpr int kFois = 50;
#endif
  Bornes bornes = kLarges;
  bornes.delai = std::chrono::seconds(10);
  auto pire = std::chrono::nanoseconds::zero();
  for (int i = 0; i < kFois; ++i) {
    const auto debut = std::chrono::steady_clock::now();
    const Capture c = capturer("/usr/bin/true", {}, false, bornes);
    const auto duree = std::chrono::steady_clock::now() - debut;
    ASSERT_FALSE(c.erreur) << i << " : " << c.erreur.message();
    pire = std::max(pire, duree);
  }
  // Une seconde : cent fois ce qu'il faut sur une machine chargée, dix fois moins que la
  // limite qu'atteindrait une fin manquée.
  EXPECT_LT(pire, std::chrono::seconds(1));
}

TEST(Capturer, EchecGardeLaSortie) {
  struct Cas {
    std::string script;
    std::string sortie;
    std::string erreur;
  };
  const std::vector<Cas> cas = {
      {"printf 'a moitié'; exit 3", "a moitié", "exit status 3"},
      {"echo avant; kill -KILL $$", "avant\n", "signal: 9"},
  };
  for (const auto& c : cas) {
    Capture r = capturer("sh", {"-c", c.script}, false, kLarges);
    EXPECT_EQ(r.sortie, c.sortie) << c.script;
    EXPECT_EQ(r.erreur.message(), c.erreur) << c.script;
  }
}

TEST(Capturer, GrosseSortieLueJusquAuBout) {
  // Plus que ce que contient un tube : l'enfant bloquerait si on attendait avant de lire.
  Capture r = capturer("sh",
                       {"-c",
                        "i=0; while [ $i -lt 5000 ]; do echo 0123456789abcdef; "
                        "i=$((i+1)); done"},
                       false, kLarges);
  EXPECT_FALSE(r.erreur);
  EXPECT_EQ(r.sortie.size(), 5000u * 17);
}

// Toute borne de sortie vaut, jusqu'à la plus grande : SIZE_MAX faisait déborder le
// calcul de ce qu'il restait à lire, et une sortie vide passait pour une réussite.
TEST(Capturer, ToutesLesBornesDeSortieJusquAuMaximum) {
  struct Cas {
    std::size_t max;
    std::string sortie;
    bool trop;
  };
  const std::vector<Cas> cas = {
      {SIZE_MAX, "un\ndeux\n", false},
      {SIZE_MAX - 1, "un\ndeux\n", false},
      {8, "un\ndeux\n", false},
      {7, "un\ndeux", true},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.max);
    const Capture r = capturer("sh", {"-c", "echo un; echo deux"}, false, {10s, c.max});
    EXPECT_EQ(r.sortie, c.sortie);
    EXPECT_EQ(r.erreur.est(ErrSortieTropLongue()), c.trop) << r.erreur.message();
    if (!c.trop) {
      EXPECT_FALSE(r.erreur) << r.erreur.message();
    }
  }
}

// Un outil qui ne finit pas est tué à sa limite, avec son groupe, et lui-même s'il a
// quitté ce groupe ; ce qu'il avait écrit reste rendu. La limite laisse au script, même
// sur une machine chargée, le temps d'écrire avant d'attendre.
TEST(Capturer, OutilEnPlanTueASaLimite) {
  essai::recueillirLesOrphelins();
  DossierTemporaire d;
  struct Cas {
    const char* nom;
    std::string programme;
    std::vector<std::string> arguments;
    std::string nomDeBase;  // au début du message
  };
  // Chaque outil note son numéro, puis celui d'un petit-enfant resté dans le groupe.
  const std::string script =
      "echo $$ > '" + d / "pid" + "'; sleep 30 & echo $! > '" + d / "petit" + "'; echo debut; wait";
  const std::vector<Cas> cas = {
      {"outil qui attend", "sh", {"-c", script}, "sh"},
      {"outil sorti de son groupe",
       TAVEXO_SETSID,
       {"--groupe-du-parent", "sh", "-c", script},
       "tavexo-essai-setsid"},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const auto debut = Horloge::now();
    const Capture r = capturer(c.programme, c.arguments, false, {2s, 1 << 20});
    const auto duree = Horloge::now() - debut;
    EXPECT_TRUE(r.erreur.est(ErrDelaiOutil())) << r.erreur.message();
    EXPECT_TRUE(arreteParSesBornes(r.erreur));
    EXPECT_EQ(r.erreur.message(), c.nomDeBase + " : délai dépassé (2s)");
    EXPECT_EQ(r.sortie, "debut\n");
    EXPECT_GE(duree, 2s);
    EXPECT_LT(duree, 15s);
    const pid_t pid = std::atoi(essai::lire(d / "pid").c_str());
    const pid_t petit = std::atoi(essai::lire(d / "petit").c_str());
    ASSERT_GT(pid, 0);
    ASSERT_GT(petit, 0);
    // L'outil est récolté (ni vivant ni zombie) ; dans le premier cas, le petit-enfant
    // est mort avec le groupe.
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    if (c.programme == "sh") {
      EXPECT_TRUE(essai::disparu(petit));
    } else {
      // Le groupe tué n'est plus le sien : le petit-enfant, hors d'atteinte, vit encore.
      ::kill(petit, SIGKILL);
      EXPECT_TRUE(essai::disparu(petit));
    }
  }
}

// Un petit-enfant qui garde le tube ouvert ne retient pas la capture : elle lit jusqu'à
// la fin de l'outil, pas jusqu'à la fin de fichier.
// Un outil qui laisse derrière lui un petit-enfant (qui garde le tube, de surcroît) :
// la capture ne l'attend pas, et il meurt avec le groupe de l'outil, sans attendre sa
// propre fin ; sinon chaque passage de l'outil en laisserait un de plus.
TEST(Capturer, PetitEnfantLaisseParLOutilNeRetientPasEtMeurtAvecLui) {
  essai::recueillirLesOrphelins();
  DossierTemporaire d;
  const auto debut = Horloge::now();
  // La limite, longue, n'est jamais atteinte : seule la fin de l'outil compte.
  const Capture r = capturer(
      "sh", {"-c", "sleep 300 & echo $! > '" + d / "petit" + "'; echo /Applications/Notes.app"},
      false, {20s, 1 << 20});
  EXPECT_LT(Horloge::now() - debut, 10s);
  EXPECT_FALSE(r.erreur) << r.erreur.message();
  EXPECT_EQ(r.sortie, "/Applications/Notes.app\n");
  const pid_t petit = std::atoi(essai::lire(d / "petit").c_str());
  ASSERT_GT(petit, 0);
  const bool fini = essai::finiDans(petit, 5s);
  EXPECT_TRUE(fini) << "le petit-enfant de l'outil vit encore";
  if (!fini) ::kill(petit, SIGKILL);
}

// Ce que l'on garde d'une sortie est borné : au-delà, l'outil est tué sans attendre sa
// fin ni sa limite, et rien de plus n'entre en mémoire.
TEST(Capturer, SortieInondeeArreteeALaBorne) {
  constexpr std::size_t kBorne = 64 * 1024;
  struct Cas {
    const char* nom;
    std::string script;
    bool trop;
  };
  const std::vector<Cas> cas = {
      {"juste la borne", "head -c 65536 /dev/zero", false},
      {"un octet de trop", "head -c 65537 /dev/zero", true},
      {"une ligne sans fin", "cat /dev/zero", true},
      {"trop, puis l'attente", "head -c 200000 /dev/zero; sleep 30", true},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    const auto debut = Horloge::now();
    const Capture r = capturer("sh", {"-c", c.script}, false, {30s, kBorne});
    EXPECT_LT(Horloge::now() - debut, 10s);
    EXPECT_EQ(r.sortie.size(), kBorne);
    if (c.trop) {
      EXPECT_TRUE(r.erreur.est(ErrSortieTropLongue())) << r.erreur.message();
      EXPECT_EQ(r.erreur.message(), "sh : sortie trop longue (plus de 64 Kio)");
    } else {
      EXPECT_FALSE(r.erreur) << r.erreur.message();
    }
  }
}

TEST(Lancer, ProgrammeIntrouvable) {
  struct Cas {
    std::string programme;
    std::string message;
  };
  const std::vector<Cas> cas = {
      {"tavexo-programme-absent", "programme « tavexo-programme-absent » introuvable"},
      {"/nulle/part/prog", "programme « /nulle/part/prog » introuvable"},
      {"", "programme «  » introuvable"},
  };
  for (const auto& c : cas) {
    Lancement l;
    l.programme = c.programme;
    auto e = Enfant::lancer(l);
    EXPECT_EQ(e.erreur.message(), c.message);
    EXPECT_EQ(e.erreur.numero(), ENOENT);
  }
}

TEST(Lancer, NomChercheDansLePathDeLAgent) {
  DossierTemporaire d;
  ASSERT_FALSE(d.chemin().empty());
  ::mkdir((d / "a").c_str(), 0755);
  ::mkdir((d / "b").c_str(), 0755);
  // Le premier dossier a un fichier du même nom mais non exécutable : il est sauté.
  d.ecrire("a/outil-essai", "#!/bin/sh\necho mauvais\n", false);
  d.ecrire("b/outil-essai", "#!/bin/sh\necho \"bon $1\"\n", true);
  std::string ancien = std::getenv("PATH");
  ::setenv("PATH", (":" + d / "a" + ":" + d / "b" + ":" + ancien).c_str(), 1);
  Capture r = capturer("outil-essai", {"x y"}, false, kLarges);
  ::setenv("PATH", ancien.c_str(), 1);
  EXPECT_FALSE(r.erreur) << r.erreur.message();
  EXPECT_EQ(r.sortie, "bon x y\n");  // l'argument passe tel quel, sans shell
}

// Les éléments du PATH qui dépendent du dossier de l'agent (vide, « . », relatif) sont
// tous sautés, selon une seule règle : le programme qu'une touche lance ne dépend jamais
// du dossier où l'agent a été démarré.
TEST(Lancer, ElementsRelatifsDuPathSautes) {
  DossierTemporaire d;
  ASSERT_FALSE(d.chemin().empty());
  for (const char* s : {"ici", "ici/bin", "ailleurs"}) ::mkdir((d / s).c_str(), 0755);
  d.ecrire("ici/outil-relatif", "#!/bin/sh\necho imposteur\n", true);
  d.ecrire("ici/bin/outil-relatif", "#!/bin/sh\necho imposteur\n", true);
  struct Retour {
    char dossier[4096];
    Retour() { EXPECT_NE(::getcwd(dossier, sizeof dossier), nullptr); }
    ~Retour() { EXPECT_EQ(::chdir(dossier), 0); }
  } retour;
  ASSERT_EQ(::chdir((d / "ici").c_str()), 0);
  const std::string systeme = std::getenv("PATH");
  for (const std::string debut : {":", ".:", "bin:", "./bin:", "::"}) {
    SCOPED_TRACE(debut);
    essai::Environnement path("PATH", (debut + systeme).c_str());
    Lancement l;
    l.programme = "outil-relatif";
    l.dossier = d / "ailleurs";
    Resultat2 r = lancerSh(l);
    EXPECT_EQ(r.erreur.message(), "programme « outil-relatif » introuvable");
    EXPECT_EQ(r.sortie, "");
  }
  // Le même dossier, nommé par son chemin absolu, sert.
  essai::Environnement path("PATH", (d / "ici/bin:" + systeme).c_str());
  Lancement l;
  l.programme = "outil-relatif";
  Resultat2 r = lancerSh(l);
  EXPECT_FALSE(r.erreur) << r.erreur.message();
  EXPECT_EQ(r.sortie, "imposteur\n");
}

TEST(Lancer, DossierDeTravailEtEntreeVide) {
  DossierTemporaire d;
  ASSERT_FALSE(d.chemin().empty());
  Lancement l = sh("pwd; cat; echo fin");  // cat lit /dev/null : rend la main aussitôt
  l.dossier = d.chemin();
  Resultat2 r = lancerSh(l);
  ASSERT_FALSE(r.erreur) << r.erreur.message();
  char reel[4096];
  ASSERT_NE(::realpath(d.chemin().c_str(), reel), nullptr);
  EXPECT_EQ(r.sortie, std::string(reel) + "\nfin\n");
}

TEST(Lancer, DossierDeTravailInaccessible) {
  DossierTemporaire d;
  std::string fichier = d.ecrire("fichier", "x");
  struct Cas {
    std::string dossier;
    std::string debut;
  };
  const std::vector<Cas> cas = {
      {d / "absent", "dossier de travail « " + d / "absent" + " » inaccessible : "},
      {fichier, "dossier de travail « " + fichier + " » inaccessible : "},
  };
  for (const auto& c : cas) {
    Lancement l = sh("true");
    l.dossier = c.dossier;
    auto e = Enfant::lancer(l);
    ASSERT_TRUE(e.erreur);
    EXPECT_EQ(e.erreur.message().rfind(c.debut, 0), 0u) << e.erreur.message();
  }
}

TEST(Lancer, SignauxRemisParDefautChezLEnfant) {
  // L'agent ignore et bloque SIGTERM : l'enfant doit pourtant mourir de son propre kill.
  // Un shell non interactif garde ignorés les signaux ignorés à son entrée : s'ils
  // fuyaient, il survivrait et écrirait « survit ».
  struct sigaction ignore = {}, ancienne = {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &ancienne), 0);
  sigset_t bloques, ancien;
  sigemptyset(&bloques);
  sigaddset(&bloques, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &bloques, &ancien);

  Resultat2 r = lancerSh(sh("kill -TERM $$; echo survit"));

  ::pthread_sigmask(SIG_SETMASK, &ancien, nullptr);
  ::sigaction(SIGTERM, &ancienne, nullptr);
  ASSERT_FALSE(r.erreur) << r.erreur.message();
  EXPECT_TRUE(r.fin.parSignal);
  EXPECT_EQ(r.fin.signal, SIGTERM);
  EXPECT_EQ(r.sortie, "");
}

TEST(Lancer, AucunDescripteurDeLAgentNEstHerite) {
  // Des descripteurs ouverts comme l'agent les ouvre, tous close-on-exec : un tube, une
  // socket, et le pidfd (ou la kqueue) d'un autre enfant en cours d'attente bornée.
  int tube[2];
  ASSERT_TRUE(essai::ouvrirTube(tube));
  int sock = essai::ouvrirSocket();
  ASSERT_GE(sock, 0);
  auto dormeur = Enfant::lancer(sh("sleep 30"));
  ASSERT_FALSE(dormeur.erreur);
  Fin fin;
  EXPECT_FALSE(dormeur.valeur.attendreJusqua(Horloge::now() + 1ms, fin));
  // Témoin : un descripteur ouvert sans close-on-exec. Sous Linux il est hérité (la
  // garantie porte sur ce que l'agent ouvre) ; macOS ferme tout ce qui n'est pas nommé.
  int temoin = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(temoin, 0);

  std::set<int> attendus;
#ifndef __APPLE__
  attendus = essai::descripteursHeritables();
  EXPECT_EQ(attendus.count(temoin), 1u);
#endif
  Resultat2 r = lancerSh(sh(essai::sondeDescripteurs()));
  EXPECT_FALSE(r.erreur) << r.erreur.message();
  EXPECT_EQ(essai::lireNumeros(r.sortie), attendus) << r.sortie;

  ::close(temoin);
  ::close(sock);
  ::close(tube[0]);
  ::close(tube[1]);
}

TEST(Enfant, AttenteBorneeEtGroupe) {
  essai::recueillirLesOrphelins();
  int tube[2];
  ASSERT_TRUE(essai::ouvrirTube(tube));
  Lancement l = sh("sleep 30 & echo $!; wait");
  l.nouveauGroupe = true;
  l.sortie = tube[1];
  auto e = Enfant::lancer(l);
  ::close(tube[1]);
  ASSERT_FALSE(e.erreur) << e.erreur.message();
  pid_t pid = e.valeur.pid();
  EXPECT_EQ(::getpgid(pid), pid);  // chef de son propre groupe
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  char b[32] = {};
  ASSERT_GT(::read(tube[0], b, sizeof b - 1), 0);
  ::close(tube[0]);
  pid_t petitEnfant = std::atoi(b);
  ASSERT_GT(petitEnfant, 0);

  auto debut = Horloge::now();
  Fin fin;
  EXPECT_FALSE(e.valeur.attendreJusqua(debut + 200ms, fin));
  EXPECT_GE(Horloge::now() - debut, 200ms);

  e.valeur.tuer();
  // La fin arrive bien avant la limite : l'attente se réveille à la mort de l'enfant.
  ASSERT_TRUE(e.valeur.attendreJusqua(Horloge::now() + 30s, fin));
  EXPECT_LT(Horloge::now() - debut, 10s);
  EXPECT_TRUE(fin.parSignal);
  EXPECT_EQ(fin.signal, SIGKILL);
  EXPECT_EQ(fin.texte(), "signal: 9");
  // Le sleep du groupe est mort aussi.
  EXPECT_TRUE(essai::disparu(petitEnfant));
  // Une seconde attente rend la même fin.
  EXPECT_EQ(e.valeur.attendre().signal, SIGKILL);
}

TEST(Enfant, FinAvantLaLimite) {
  auto e = Enfant::lancer(sh("exit 7"));
  ASSERT_FALSE(e.erreur);
  Fin fin;
  ASSERT_TRUE(e.valeur.attendreJusqua(Horloge::now() + 60s, fin));
  EXPECT_FALSE(fin.parSignal);
  EXPECT_EQ(fin.code, 7);
  EXPECT_EQ(fin.texte(), "exit status 7");
  EXPECT_FALSE(fin.reussie());
}

// Ce qui suit la fin vue est commun à tous les systèmes ; seul le guet diffère. Un
// guetteur remplaçant joue ici les noyaux que ce système-ci n'a pas : celui de macOS,
// dont la note de fin arrive une seule fois et parfois avant que l'enfant soit
// récoltable, et un noyau qui ne sait pas prévenir. L'enfant vit encore 200 ms quand
// la fin est signalée : la fenêtre, brève sur un Mac, est ici grande ouverte.
TEST(Enfant, AttenteCommuneQuelQueSoitLeGuet) {
  struct Cas {
    const char* nom;
    std::function<Enfant::Guet(int appel, std::chrono::milliseconds)> guet;
    int appelsMax;
  };
  const std::vector<Cas> cas = {
      {"fin signalée une fois, avant d'être récoltable",
       [](int appel, std::chrono::milliseconds d) {
         if (appel == 0) return Enfant::Guet::Fin;
         std::this_thread::sleep_for(d);  // la note ne revient jamais
         return Enfant::Guet::Rien;
       },
       1},
      {"guet interrompu, puis fin",
       [](int appel, std::chrono::milliseconds) {
         return appel < 3 ? Enfant::Guet::Rien : Enfant::Guet::Fin;
       },
       4},
      {"système sans moyen de prévenir",
       [](int, std::chrono::milliseconds) { return Enfant::Guet::Impossible; }, 1000},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    auto e = Enfant::lancer(sh("sleep 0.2; exit 3"));
    ASSERT_FALSE(e.erreur);
    const pid_t pid = e.valeur.pid();
    int appels = 0;
    Enfant::Guetteur guetteur = [&](std::chrono::milliseconds d) { return c.guet(appels++, d); };
    const auto debut = Horloge::now();
    Fin fin;
    ASSERT_TRUE(e.valeur.attendreJusqua(debut + 20s, fin, guetteur));
    EXPECT_LT(Horloge::now() - debut, 10s);
    EXPECT_FALSE(fin.parSignal);
    EXPECT_EQ(fin.code, 3);
    EXPECT_LE(appels, c.appelsMax);
    // Récolté : ni vivant ni zombie.
    errno = 0;
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
  }
}

// Un guet qui ne signale jamais la fin, comme kqueue quand NOTE_EXIT se perd pour un
// enfant qui vient de finir : l'attente ne lui fait jamais confiance plus d'une seconde
// d'affilée, et voit la fin par le noyau entre deux tranches, bien avant la limite.
TEST(Enfant, GuetQuiManqueLaFinNeRetientPasJusquALaLimite) {
  struct Cas {
    const char* nom;
    std::string script;
    int code;
  };
  const std::vector<Cas> cas = {
      {"fini avant le premier guet", "exit 4", 4},
      {"fini pendant une tranche", "sleep 0.3; exit 6", 6},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    auto e = Enfant::lancer(sh(c.script));
    ASSERT_FALSE(e.erreur);
    std::chrono::milliseconds plusLongue(0);
    Enfant::Guetteur aveugle = [&](std::chrono::milliseconds d) {
      plusLongue = std::max(plusLongue, d);
      std::this_thread::sleep_for(d);  // le délai de kevent passe, sans note
      return Enfant::Guet::Rien;
    };
    const auto debut = Horloge::now();
    Fin fin;
    ASSERT_TRUE(e.valeur.attendreJusqua(debut + 8s, fin, aveugle));
    EXPECT_LT(Horloge::now() - debut, 5s);
    EXPECT_EQ(fin.code, c.code);
    EXPECT_LE(plusLongue, 1000ms);
  }
}

TEST(Enfant, LimiteDejaPasseeVoitEncoreUneFinVenue) {
  // L'enfant a fini (zombie, pas encore récolté) avant qu'on regarde : une limite
  // passée n'empêche pas de le voir.
  auto e = Enfant::lancer(sh("exit 5"));
  ASSERT_FALSE(e.erreur);
  siginfo_t info = {};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(e.valeur.pid()), &info, WEXITED | WNOWAIT), 0);
  Fin fin;
  EXPECT_TRUE(e.valeur.attendreJusqua(Horloge::now() - 1s, fin));
  EXPECT_EQ(fin.code, 5);

  auto vivant = Enfant::lancer(sh("sleep 30"));
  ASSERT_FALSE(vivant.erreur);
  const auto debut = Horloge::now();
  EXPECT_FALSE(vivant.valeur.attendreJusqua(debut - 1s, fin));
  EXPECT_LT(Horloge::now() - debut, 1s);
  EXPECT_EQ(fin.code, 5);  // non touchée
}

// Un enfant tué qui ne meurt pas dans le temps donné (pris dans une lecture que rien
// n'interrompt) : l'attente, jouée ici par une attente qui ne voit jamais la fin, rend
// la main à son terme, l'enfant part au fil de récolte, qui le dit, puis le récolte.
TEST(Enfant, TueQuiNeMeurtPasConfieAuRecolteur) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lignes;
  rapporterRecoltes([&](const std::string& l) {
    std::lock_guard<std::mutex> g(mu);
    lignes.push_back(l);
    cv.notify_all();
  });
  // Le rapport ne doit pas survivre à ce qu'il remplit, même si l'essai s'arrête tôt.
  struct Retrait {
    ~Retrait() { rapporterRecoltes(nullptr); }
  } retrait;
  Lancement l = sh("sleep 30");
  l.nouveauGroupe = true;
  auto e = Enfant::lancer(l);
  ASSERT_FALSE(e.erreur);
  const pid_t pid = e.valeur.pid();
  ApresTuer apres;
  apres.delai = 100ms;
  apres.attendre = [](Enfant&, Horloge::time_point limite, Fin&) {
    std::this_thread::sleep_until(limite);  // la mort ne vient pas à temps
    return false;
  };
  const auto debut = Horloge::now();
  Fin fin;
  EXPECT_FALSE(attendreOuTuer(e.valeur, debut + 50ms, fin, apres));
  EXPECT_LT(Horloge::now() - debut, 5s);
  EXPECT_TRUE(fin.parSignal);
  EXPECT_EQ(fin.signal, SIGKILL);
  EXPECT_EQ(e.valeur.pid(), -1);  // il n'appartient plus à l'appelant
  const std::string nom = "« sh » (pid " + std::to_string(pid) + ")";
  {
    std::unique_lock<std::mutex> g(mu);
    ASSERT_TRUE(cv.wait_for(g, 30s, [&] { return lignes.size() >= 2; }));
    EXPECT_EQ(lignes.at(0), nom + " encore là 100ms après SIGKILL : confié au fil de récolte");
    EXPECT_EQ(lignes.at(1), nom + " enfin récolté");
  }
  EXPECT_EQ(enfantsAuRecolteur(), 0u);
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // ni vivant ni zombie
  EXPECT_EQ(errno, ECHILD);
}

TEST(Enfant, DestructionTueEtRecolte) {
  pid_t pid;
  {
    auto e = Enfant::lancer(sh("sleep 30"));
    ASSERT_FALSE(e.erreur);
    pid = e.valeur.pid();
    // Déplacé : seul le nouveau propriétaire agit ; l'ancien ne tue rien en partant.
    Enfant a = std::move(e.valeur);
    { Enfant vide = std::move(e.valeur); }
    EXPECT_EQ(::kill(pid, 0), 0);
  }
  // Tué et récolté : ni vivant ni zombie.
  errno = 0;
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// Un seul détenteur par fichier de verrou, rendu à la destruction ; le second apprend
// qui le tient.
TEST(Verrou, UnSeulDetenteurParFichier) {
  DossierTemporaire d;
  const std::string chemin = d / "agent.verrou";
  Resultat<Verrou> premier = Verrou::prendre(chemin);
  ASSERT_FALSE(premier.erreur) << premier.erreur.message();
  struct stat st;
  ASSERT_EQ(::stat(chemin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  {
    // Déplacé, il est toujours tenu.
    Verrou tenu = std::move(premier.valeur);
    const Resultat<Verrou> second = Verrou::prendre(chemin);
    EXPECT_TRUE(second.erreur.est(ErrVerrouPris()));
    EXPECT_EQ(second.erreur.message(), "tenu par le processus " + std::to_string(::getpid()));
  }
  // Rendu avec son détenteur : le suivant le prend.
  const Resultat<Verrou> apres = Verrou::prendre(chemin);
  EXPECT_FALSE(apres.erreur) << apres.erreur.message();
  // Un lien à la place du fichier n'est pas suivi.
  ::unlink(chemin.c_str());
  ASSERT_EQ(::symlink((d / "ailleurs").c_str(), chemin.c_str()), 0);
  EXPECT_TRUE(Verrou::prendre(chemin).erreur);
  EXPECT_NE(::access((d / "ailleurs").c_str(), F_OK), 0);
}

// À la place du fichier de verrou, autre chose qu'un fichier ordinaire à un seul lien
// de l'utilisateur : rien n'y est jamais écrit ni vidé. Le verrou est pris tel quel quand
// il peut l'être (un second preneur est alors refusé), sinon l'erreur nomme le chemin.
TEST(Verrou, FichierQuiNEstPasANousJamaisEcritNiVide) {
  DossierTemporaire d;
  const std::string chemin = d / "agent.verrou";
  const std::string cible = d / "these.txt";
  const std::string contenu = "11400 octets de thèse\n";
  auto fichierDeLUtilisateur = [&] {
    FILE* f = std::fopen(cible.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(contenu.c_str(), f);
    std::fclose(f);
  };
  struct Cas {
    const char* nom;
    std::function<void()> poser;
    bool pris;  // le verrou est pris, en lecture seule ; sinon une erreur
  };
  std::vector<Cas> cas = {
      {"lien physique vers un fichier de l'utilisateur",
       [&] {
         fichierDeLUtilisateur();
         ASSERT_EQ(::link(cible.c_str(), chemin.c_str()), 0);
       },
       true},
      {"lien symbolique vers un fichier de l'utilisateur",
       [&] {
         fichierDeLUtilisateur();
         ASSERT_EQ(::symlink(cible.c_str(), chemin.c_str()), 0);
       },
       true},
      {"dossier", [&] { ASSERT_EQ(::mkdir(chemin.c_str(), 0700), 0); }, true},
      {"lien symbolique vers rien",
       [&] { ASSERT_EQ(::symlink((d / "ailleurs").c_str(), chemin.c_str()), 0); }, false},
      {"tube nommé", [&] { ASSERT_EQ(::mkfifo(chemin.c_str(), 0600), 0); }, false},
  };
  // Un fichier laissé par un « sudo tavexo » : root peut l'ouvrir, mais il n'est pas à
  // l'utilisateur qui lance ; le donner à nobody le simule.
  if (::geteuid() == 0) {
    cas.push_back({"fichier d'un autre utilisateur",
                   [&] {
                     fichierDeLUtilisateur();
                     ASSERT_EQ(::rename(cible.c_str(), chemin.c_str()), 0);
                     ASSERT_EQ(::chown(chemin.c_str(), 65534, 65534), 0);
                     fichierDeLUtilisateur();  // le contenu attendu, à comparer
                   },
                   true});
  }
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    std::filesystem::remove_all(chemin);
    std::filesystem::remove(cible);
    c.poser();
    // Un tube nommé ne se lit pas : l'ouverture attendrait un écrivain.
    auto contenuDe = [&] {
      return std::filesystem::is_regular_file(chemin) ? essai::lire(chemin) : std::string();
    };
    const std::string avant = contenuDe();
    {
      Resultat<Verrou> premier = Verrou::prendre(chemin);
      if (c.pris) {
        ASSERT_FALSE(premier.erreur) << premier.erreur.message();
        const Resultat<Verrou> second = Verrou::prendre(chemin);
        EXPECT_TRUE(second.erreur.est(ErrVerrouPris())) << second.erreur.message();
        EXPECT_EQ(second.erreur.message(), "tenu par un autre processus");
      } else {
        ASSERT_TRUE(premier.erreur);
        EXPECT_FALSE(premier.erreur.est(ErrVerrouPris()));
        EXPECT_EQ(premier.erreur.message().rfind("verrou « " + chemin + " » : ", 0), 0u)
            << premier.erreur.message();
      }
    }
    EXPECT_EQ(contenuDe(), avant);
    if (std::filesystem::exists(cible)) {
      EXPECT_EQ(essai::lire(cible), contenu);
    }
    EXPECT_FALSE(std::filesystem::exists(d / "ailleurs"));
  }
}

// Un nettoyeur efface le fichier de verrou, ou le remplace : le verrou tenu ne protège
// plus rien, puisqu'un second agent en créerait et prendrait un autre. enPlace le voit ;
// un verrou qui tient toujours, déplacé compris, reste en place.
TEST(Verrou, FichierEffaceOuRemplaceVuParEnPlace) {
  DossierTemporaire d;
  const std::string chemin = d / "agent.verrou";
  struct Cas {
    const char* nom;
    std::function<void()> faire;
    bool enPlace;
  };
  const std::vector<Cas> cas = {
      {"rien ne change", [] {}, true},
      {"effacé", [&] { ASSERT_EQ(::unlink(chemin.c_str()), 0); }, false},
      {"effacé puis recréé par un second agent",
       [&] {
         ASSERT_EQ(::unlink(chemin.c_str()), 0);
         Resultat<Verrou> second = Verrou::prendre(chemin);
         ASSERT_FALSE(second.erreur) << second.erreur.message();
       },
       false},
      {"remplacé par un autre fichier",
       [&] {
         const std::string autre = d / "autre";
         FILE* f = std::fopen(autre.c_str(), "w");
         ASSERT_NE(f, nullptr);
         std::fclose(f);
         ASSERT_EQ(::rename(autre.c_str(), chemin.c_str()), 0);
       },
       false},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    std::filesystem::remove(chemin);
    Resultat<Verrou> pris = Verrou::prendre(chemin);
    ASSERT_FALSE(pris.erreur) << pris.erreur.message();
    EXPECT_TRUE(pris.valeur.ecrit());
    Verrou tenu = std::move(pris.valeur);
    EXPECT_TRUE(tenu.enPlace());
    c.faire();
    EXPECT_EQ(tenu.enPlace(), c.enPlace);
    // Reprendre : un nouveau fichier, à nouveau en place.
    if (!c.enPlace) {
      Resultat<Verrou> repris = Verrou::prendre(chemin);
      ASSERT_FALSE(repris.erreur) << repris.erreur.message();
      tenu = std::move(repris.valeur);
      EXPECT_TRUE(tenu.enPlace());
    }
  }
  EXPECT_FALSE(Verrou().enPlace());
}

TEST(Outils, DossierDeRemplacants) {
  // Premier appel de outils() dans ce programme : la variable est lue maintenant.
  ::setenv("TAVEXO_OUTILS", "/tmp/faux-outils", 1);
  EXPECT_EQ(outils().launchctl, "/tmp/faux-outils/launchctl");
  EXPECT_EQ(outils().open, "/tmp/faux-outils/open");
  ::unsetenv("TAVEXO_OUTILS");
  EXPECT_EQ(outils().sips, "/tmp/faux-outils/sips");  // lue une seule fois

  Outils o;
  o.launchctl = "/ailleurs/launchctl";
  remplacerOutils(o);
  EXPECT_EQ(outils().launchctl, "/ailleurs/launchctl");
  EXPECT_EQ(outils().open, "/usr/bin/open");
}

}  // namespace
}  // namespace tavexo
