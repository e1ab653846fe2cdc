// Le modèle de l'écran et ce qu'il laisse passer au terminal : mémoire
// bornée quelle que soit la durée, attentes sur l'horloge monotone, aucun caractère de
// contrôle venu d'ailleurs jusqu'au terminal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ecran/affichage.h"
#include "ecran/modele.h"
#include "ecran/agents/serveur_agents.h"
#include "systeme/connexion.h"
#include "tests/aide_interruptions.h"

namespace tavexo {
namespace {

using namespace std::chrono_literals;
using Horloge = std::chrono::steady_clock;

Message compteRendu(std::uint64_t numero, const std::string& issue) {
  Message m;
  m.Type = "compte_rendu";
  m.Numero = numero;
  m.Issue = issue;
  return m;
}

Message listeDe(const std::vector<Touche>& touches) {
  Message m;
  m.Type = "touches";
  m.Touches = touches;
  return m;
}

bool aucunControle(const std::string& s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == 0x9b) return false;
  }
  return true;
}

// Une page ou un script qui appuie sans fin, sur des touches qui existent ou non : ce
// que le modèle retient des appuis reste borné, et l'appui récent garde sa touche.
TEST(Modele, LesAppuisSuivisRestentBornes) {
  Modele modele;
  const std::uint64_t session = modele.accueillir("mac");
  modele.recevoir(session, listeDe({Touche{"date", "Date", "commande", {}, 60, false}}));
  constexpr std::uint64_t kAppuis = 5000;
  // Sans compte rendu final : ils attendent tous, l'agent ne répond que « pris ».
  for (std::uint64_t n = 1; n <= kAppuis; ++n) {
    modele.noterAppui(n, "inconnue-" + std::to_string(n));
    modele.recevoir(session, compteRendu(n, "pris"));
  }
  // Le compte rendu final d'un très vieil appui ne retrouve plus sa touche ; celui du
  // dernier, si.
  modele.recevoir(session, compteRendu(1, "echoue"));
  modele.recevoir(session, compteRendu(kAppuis, "echoue"));
  const auto crs = modele.instantaneApres(0).comptesRendus;
  ASSERT_GE(crs.size(), 2u);
  EXPECT_EQ(crs[crs.size() - 2].id, "");
  EXPECT_EQ(crs.back().id, "inconnue-" + std::to_string(kAppuis));

  // Les fins : seules les plus récentes restent attendables.
  for (std::uint64_t n = kAppuis + 1; n <= 2 * kAppuis; ++n) {
    modele.noterAppui(n, "date");
    modele.recevoir(session, compteRendu(n, "fait"));
  }
  const auto passee = Horloge::now() - 1s;
  EXPECT_FALSE(modele.attendreFin(kAppuis + 1, "inconnue", passee));
  EXPECT_TRUE(modele.attendreFin(2 * kAppuis, "inconnue", passee));
  EXPECT_LE(modele.suivis(), 256u + 256u);
}

// Un compte rendu final libère son appui tout de suite : le suivi ne garde que les
// appuis en attente.
TEST(Modele, UnAppuiFiniNEstPlusSuivi) {
  Modele modele;
  const std::uint64_t session = modele.accueillir("mac");
  for (std::uint64_t n = 1; n <= 10; ++n) {
    modele.noterAppui(n, "date");
    modele.recevoir(session, compteRendu(n, "pris"));
    modele.recevoir(session, compteRendu(n, n % 2 ? "fait" : "echoue"));
  }
  modele.noterAppui(11, "date");
  // Dix fins gardées pour le scénario, un seul appui encore suivi.
  EXPECT_EQ(modele.suivis(), 10u + 1u);
}

// Un agent qui envoie des états sous des ids inventées, ou qui retire des touches :
// le modèle ne retient que les états des touches de sa liste courante.
TEST(Modele, LesEtatsSuiventLaListeCourante) {
  Modele modele;
  const std::uint64_t session = modele.accueillir("mac");
  modele.recevoir(session, listeDe({Touche{"a", "A", "commande", {}, 60, false},
                                    Touche{"b", "B", "commande", {}, 60, false}}));
  const auto etat = [](const std::string& id) {
    Message m;
    m.Type = "etat";
    m.ID = id;
    m.EnCours = false;
    m.Dernier = Issue{"fait", "ok", 1};
    return m;
  };
  modele.recevoir(session, etat("a"));
  modele.recevoir(session, etat("b"));
  for (int i = 0; i < 10000; ++i) modele.recevoir(session, etat("inventee-" + std::to_string(i)));
  auto i = modele.instantane();
  EXPECT_EQ(i.etats.size(), 2u);
  EXPECT_EQ(i.etats.count("inventee-0"), 0u);
  // États affichés et « au repos » comptés : deux de chaque.
  EXPECT_EQ(modele.etatsRetenus(), 4u);

  // « a » retiré de la liste : son état part avec elle ; « b » garde le sien.
  modele.recevoir(session, listeDe({Touche{"b", "B", "commande", {}, 60, false}}));
  i = modele.instantane();
  EXPECT_EQ(i.etats.size(), 1u);
  EXPECT_EQ(i.etats.count("b"), 1u);
  EXPECT_EQ(modele.etatsRetenus(), 2u);
}

// L'empreinte d'une icône est calculée une fois, à l'arrivée de la liste, et suit
// l'ordre des touches ; vide pour une touche sans PNG.
TEST(Modele, EmpreintesCalculeesALArriveeDeLaListe) {
  Modele modele;
  const std::uint64_t session = modele.accueillir("mac");
  Touche avec{"a", "A", "application", {}, 0, false};
  avec.Icone.PNG = std::make_shared<const std::string>("octets");
  modele.recevoir(session, listeDe({Touche{"b", "B", "commande", {}, 60, false}, avec}));
  const auto i = modele.instantane();
  ASSERT_EQ(i.empreintes.size(), 2u);
  EXPECT_EQ(i.empreintes[0], "");
  EXPECT_EQ(i.empreintes[1], Modele::empreinteIcone("octets"));
  ASSERT_EQ(i.machines.size(), 1u);
  EXPECT_EQ(i.machines[0].empreintes, i.empreintes);
}

Message etatDe(const std::string& id, bool enCours) {
  Message m;
  m.Type = "etat";
  m.ID = id;
  m.EnCours = enCours;
  return m;
}

// Deux Mac aux mêmes ids : le delta d'un état porte la machine qui l'a envoyé et son
// état à elle ; un départ qui laisse la principale en place est un en-tête, celui
// qui la change, comme une nouvelle liste ou un accueil, demande la vue entière.
TEST(Modele, LeDeltaDitQuelleTouchePourQuelleMachine) {
  Modele modele;
  const std::vector<Touche> liste = {Touche{"date", "Date", "commande", {}, 60, false},
                                     Touche{"notes", "Notes", "application", {}, 0, false}};
  const std::uint64_t a = modele.accueillir("mac-a");
  modele.recevoir(a, listeDe(liste));
  const std::uint64_t b = modele.accueillir("mac-b");  // la principale
  modele.recevoir(b, listeDe(liste));
  const std::uint64_t depart = modele.instantane().version;

  modele.recevoir(a, etatDe("date", true));
  modele.recevoir(a, compteRendu(1, "pris"));
  modele.recevoir(a, etatDe("date", false));  // la même touche : une fois, son état courant
  Modele::Delta d = modele.deltaApres(depart, 0);
  EXPECT_FALSE(d.entier);
  EXPECT_EQ(d.de, depart);
  EXPECT_EQ(d.a, depart + 3);
  ASSERT_EQ(d.etats.size(), 1u);
  EXPECT_EQ(d.etats[0].machine, "mac-a");
  EXPECT_EQ(d.etats[0].id, "date");
  EXPECT_EQ(d.etats[0].etat.enCours, false);
  EXPECT_TRUE(d.machines.empty());
  ASSERT_EQ(d.comptesRendus.size(), 1u);

  // La même liste relue avec un refus : le bandeau seul ; mac-a partie, la principale
  // reste mac-b : son en-tête seul.
  Message refus = listeDe(liste);
  refus.Erreur = "config.json : ligne 2";
  modele.recevoir(a, refus);
  modele.perdre(a);
  d = modele.deltaApres(depart + 3, 1);
  EXPECT_FALSE(d.entier);
  EXPECT_TRUE(d.etats.empty());
  ASSERT_EQ(d.machines.size(), 1u);
  EXPECT_EQ(d.machines[0].nom, "mac-a");
  EXPECT_FALSE(d.machines[0].accueilli);
  EXPECT_EQ(d.machines[0].erreur, refus.Erreur);

  struct Cas {
    const char* quoi;
    std::function<void()> faire;
  };
  const std::vector<Cas> cas = {
      {"nouvelle liste", [&] { modele.recevoir(b, listeDe({liste[0]})); }},
      {"départ de la principale, mac-b encore connectée",
       [&] {
         const std::uint64_t c = modele.accueillir("mac-c");
         modele.recevoir(c, listeDe(liste));
         const std::uint64_t v = modele.instantane().version;
         modele.perdre(c);  // la principale redevient mac-b
         EXPECT_TRUE(modele.deltaApres(v, 1).entier);
       }},
      {"accueil", [&] { modele.accueillir("mac-a"); }},
  };
  for (const Cas& k : cas) {
    SCOPED_TRACE(k.quoi);
    const std::uint64_t v = modele.instantane().version;
    k.faire();
    d = modele.deltaApres(v, 1);
    ASSERT_TRUE(d.entier);
    EXPECT_EQ(d.entier->version, d.a);
    EXPECT_TRUE(d.etats.empty());
  }
}

// Ce que dit la sonde d'une touche, dans ses états successifs : gardé avec l'arrivée
// du premier état qui l'a dit, que les états qui le répètent (un appui, une relecture)
// ne changent pas ; effacé par un état qui ne le porte plus. Le delta porte le tout.
TEST(Modele, LaSondeGardeDepuisQuandElleDitCela) {
  Modele modele;
  const std::uint64_t session = modele.accueillir("mac");
  modele.recevoir(session, listeDe({Touche{"son", "Son", "commande", {}, 60, false}}));
  struct Cas {
    const char* quoi;
    bool enCours;
    std::string valeur;
    std::optional<bool> actif;
    bool change;  // « depuis » repart de cet état
  };
  const std::vector<Cas> cas = {
      {"première valeur", false, "45 %", true, true},
      {"la même, pendant un appui", true, "45 %", true, false},
      {"la même, l'appui fini", false, "45 %", true, false},
      {"le voyant seul change", false, "45 %", false, true},
      {"la valeur seule change", false, "0 %", false, true},
      {"la sonde ne sait plus", false, "0 %", std::nullopt, true},
      {"un état sans sonde l'efface", false, "", std::nullopt, true},
      {"elle revient", false, "0 %", false, true},
  };
  Horloge::time_point depuis;
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.quoi);
    const std::uint64_t v = modele.version();
    Message m = etatDe("son", c.enCours);
    m.Valeur = c.valeur;
    m.Actif = c.actif;
    modele.recevoir(session, m);
    const auto i = modele.instantane();
    ASSERT_EQ(i.etats.count("son"), 1u);
    const Modele::EtatTouche& e = i.etats.at("son");
    EXPECT_EQ(e.valeur, c.valeur);
    EXPECT_EQ(e.actif, c.actif);
    EXPECT_EQ(e.enCours, c.enCours);
    if (c.change) {
      EXPECT_EQ(e.sondeDepuis, e.recu);
      EXPECT_GE(e.sondeDepuis, depuis);
    } else {
      EXPECT_EQ(e.sondeDepuis, depuis);
      EXPECT_GE(e.recu, depuis);
    }
    depuis = e.sondeDepuis;
    // Un état, même répété, part en delta : la page suit chaque changement.
    const Modele::Delta d = modele.deltaApres(v, 0);
    ASSERT_FALSE(d.entier);
    ASSERT_EQ(d.etats.size(), 1u);
    EXPECT_EQ(d.etats[0].etat.valeur, c.valeur);
    EXPECT_EQ(d.etats[0].etat.actif, c.actif);
    EXPECT_EQ(d.etats[0].etat.sondeDepuis, depuis);
  }
}

// Un Mac qui revient (veille, réseau coupé) renvoie ce que ses sondes disaient déjà :
// leur « depuis » survit au nouveau lien ; une sonde qui dit autre chose repart de son
// arrivée ; ce que disait une touche retirée de la nouvelle liste est oublié.
TEST(Modele, UnMacQuiRevientGardeLeDepuisDeSesSondes) {
  Modele modele;
  const std::vector<Touche> liste = {Touche{"son", "Son", "commande", {}, 60, false},
                                     Touche{"wifi", "Wi-Fi", "commande", {}, 60, false},
                                     Touche{"retiree", "Retirée", "commande", {}, 60, false}};
  const auto sonde = [](const std::string& id, const std::string& valeur) {
    Message m = etatDe(id, false);
    m.Valeur = valeur;
    m.Actif = true;
    return m;
  };
  std::uint64_t session = modele.accueillir("mac");
  modele.recevoir(session, listeDe(liste));
  for (const char* id : {"son", "wifi", "retiree"}) modele.recevoir(session, sonde(id, "avant"));
  const auto avant = modele.instantane().etats;
  modele.perdre(session);

  session = modele.accueillir("mac");
  EXPECT_TRUE(modele.instantane().etats.empty()) << "rien de l'ancien lien dans la vue";
  modele.recevoir(session, listeDe({liste[0], liste[1]}));
  // Les sondes gardées de « son » et « wifi » et leurs « au repos » ; plus rien de
  // « retiree ».
  EXPECT_EQ(modele.etatsRetenus(), 2u + 2u);
  modele.recevoir(session, sonde("son", "avant"));
  modele.recevoir(session, sonde("wifi", "après"));
  const auto apres = modele.instantane().etats;
  EXPECT_EQ(apres.at("son").sondeDepuis, avant.at("son").sondeDepuis);
  EXPECT_EQ(apres.at("wifi").sondeDepuis, apres.at("wifi").recu);
  EXPECT_GT(apres.at("wifi").recu, avant.at("wifi").recu);
  // Consommées par leur premier état : deux états, deux « au repos », rien d'autre.
  EXPECT_EQ(modele.etatsRetenus(), 2u + 2u);

  // Le lien suivant, après un état sans sonde : rien à reprendre.
  modele.recevoir(session, etatDe("son", false));
  session = modele.accueillir("mac");
  modele.recevoir(session, listeDe(liste));
  modele.recevoir(session, sonde("son", "avant"));
  const auto e = modele.instantane().etats.at("son");
  EXPECT_EQ(e.sondeDepuis, e.recu);
}

// Une page très en retard (ou un journal dépassé) reçoit la vue entière ; le journal
// reste borné quel que soit le nombre de changements.
TEST(Modele, LeJournalDesChangementsResteBorne) {
  Modele modele;
  const std::uint64_t s = modele.accueillir("mac");
  modele.recevoir(s, listeDe({Touche{"date", "Date", "commande", {}, 60, false}}));
  const std::uint64_t depart = modele.instantane().version;
  for (std::size_t n = 0; n < 3 * Modele::kJournalMax; ++n) modele.recevoir(s, etatDe("date", n % 2));
  EXPECT_EQ(modele.changementsRetenus(), Modele::kJournalMax);
  EXPECT_TRUE(modele.deltaApres(depart, 0).entier);
  const std::uint64_t recent = modele.instantane().version - 10;
  const Modele::Delta d = modele.deltaApres(recent, 0);
  EXPECT_FALSE(d.entier);
  EXPECT_EQ(d.etats.size(), 1u);
  // À jour : rien.
  const Modele::Delta rien = modele.deltaApres(modele.instantane().version, 0);
  EXPECT_EQ(rien.de, rien.a);
  EXPECT_FALSE(rien.entier);
}

TEST(Modele, AttenteDeChangement) {
  struct Cas {
    const char* nom;
    bool changer;       // un autre fil change le modèle
    bool reveiller;     // un autre fil demande l'arrêt
    bool attenduAutre;  // la version rendue diffère de celle attendue
  };
  const Cas cas[] = {
      {"limite atteinte", false, false, false},
      {"changement", true, false, true},
      {"arrêt demandé", false, true, false},
  };
  for (const Cas& c : cas) {
    SCOPED_TRACE(c.nom);
    Modele modele;
    std::atomic<bool> arret{false};
    const std::uint64_t v = modele.instantane().version;
    const auto limite = c.changer || c.reveiller ? 30s : 200ms;
    std::thread autre([&] {
      std::this_thread::sleep_for(20ms);
      if (c.changer) modele.accueillir("mac");
      if (c.reveiller) {
        arret = true;
        modele.reveiller();
      }
    });
    const auto debut = Horloge::now();
    const auto rendue = modele.attendreChangement(v, debut + limite, arret);
    const auto duree = Horloge::now() - debut;
    autre.join();
    EXPECT_EQ(rendue != v, c.attenduAutre);
    if (!c.changer && !c.reveiller) {
      EXPECT_GE(duree, limite);
    }
    EXPECT_LT(duree, 10s);
  }
}

// Des interruptions répétées réveillent l'attente avant l'heure : elle ne s'arrête ni
// avant sa limite, ni bien après.
TEST(Modele, AttenteTenueMalgreLesInterruptions) {
  Modele modele;
  std::atomic<bool> arret{false};
  const std::uint64_t v = modele.instantane().version;
  std::uint64_t rendue = 0;
  const auto duree = essai::dureeSousInterruptions([&](Horloge::time_point debut) {
    rendue = modele.attendreChangement(v, debut + 300ms, arret);
  });
  EXPECT_EQ(rendue, v);
  EXPECT_GE(duree, 300ms);
  EXPECT_LT(duree, 3s);
}

TEST(SansControles, SequencesDuTerminalEchappees) {
  struct Cas {
    std::string entree;
    std::string sortie;
  };
  const std::vector<Cas> cas = {
      {"date", "date"},
      {"Éteindre l'écran 🌙", "Éteindre l'écran 🌙"},
      {"a\x1b[2Jb", "a\\x1b[2Jb"},                   // effacer l'écran
      {"x\x1b]0;titre\x07", "x\\x1b]0;titre\\x07"},  // changer le titre
      {"ligne\rfausse\n", "ligne\\x0dfausse\\x0a"},
      {std::string("nul\0!", 5), "nul\\x00!"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J",
       "csi\\u009b2J"},  // CSI sur 8 bits, en UTF-8
      {"brut\x9b"
       "2J",
       "brut\\x9b2J"},                 // le même octet seul, invalide
      {"barre\\x1b", "barre\\\\x1b"},  // un « \x1b » écrit tel quel reste distinct
  };
  for (const Cas& c : cas) {
    EXPECT_EQ(sansControles(c.entree), c.sortie) << c.sortie;
    EXPECT_TRUE(aucunControle(sansControles(c.entree))) << c.sortie;
  }
}

// L'id d'une touche, tel qu'une requête l'envoie, jusqu'aux lignes du terminal : celles
// du port des agents (appui) et celles de la vue texte (états et comptes rendus de l'agent).
TEST(SansControles, RienDeBrutAuTerminal) {
  const std::string id = "x\x1b[2J\x1b]0;pris\x07\r";
  std::vector<std::string> lignes;
  Modele modele;
  auto agents = ServeurAgents::demarrer("127.0.0.1", 0, OptionsEcran{}, modele,
                                       [&](const std::string& l) { lignes.push_back(l); });
  ASSERT_FALSE(agents.erreur) << agents.erreur.message();
  agents.valeur->appuyer(id);  // aucun agent : l'appui est dit ignoré
  Message etat;
  etat.Type = "etat";
  etat.ID = id;
  etat.EnCours = false;
  etat.Dernier = Issue{"echoue", "sortie\x1b[31m rouge", 0};
  etat.Valeur = "45 %\x1b[2K";  // la sortie d'une sonde
  etat.Actif = true;
  lignes.push_back(afficher(etat));
  Message cr = compteRendu(1, "echoue");
  cr.Detail = "touche inconnue\x1b[1A";
  lignes.push_back(afficher(cr));
  ASSERT_EQ(lignes.size(), 3u);
  for (const std::string& l : lignes) EXPECT_TRUE(aucunControle(l)) << sansControles(l);
  EXPECT_NE(lignes[0].find("x\\x1b[2J"), std::string::npos) << lignes[0];
  EXPECT_NE(lignes[1].find(", valeur \"45 %\\x1b[2K\", allumée"), std::string::npos) << lignes[1];
}

}  // namespace
}  // namespace tavexo
