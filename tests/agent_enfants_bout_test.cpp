// Les enfants de l'agent face au vrai binaire : ce que ses outils laissent derrière eux,
// et ce que devient tout ce qui tourne quand on l'arrête par un signal.
#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>

#include "tests/agent_reel.h"
#include "tests/aide_processus.h"

namespace tavexo {
namespace {

using namespace essai;

// Les numéros lus dans `fichier`, un par ligne, une fois qu'il y en a au moins `n` ;
// vide si le fichier n'en a pas autant dans le temps de la patience.
std::vector<pid_t> attendreNumeros(const std::string& fichier, std::size_t n) {
  const auto limite = Horloge::now() + kPatience;
  for (;;) {
    std::vector<pid_t> pids;
    std::ifstream f(fichier);
    for (pid_t p; f >> p;) pids.push_back(p);
    if (pids.size() >= n) return pids;
    if (Horloge::now() >= limite) return {};
    std::this_thread::sleep_for(10ms);  // écrit par un script : rien à attendre d'autre
  }
}

#ifdef __linux__
std::string lireProc(pid_t pid, const char* quoi) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + quoi);
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Les enfants de `parent`, d'après /proc, avec leur ligne de commande (arguments
// séparés par des espaces).
std::vector<std::pair<pid_t, std::string>> enfantsDe(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> r;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return r;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    const std::string stat = lireProc(pid, "stat");
    const std::size_t fin = stat.rfind(')');
    if (fin == std::string::npos) continue;
    std::istringstream champs(stat.substr(fin + 2));
    char etat;
    pid_t p = 0;
    champs >> etat >> p;
    if (p != parent) continue;
    std::string ligne = lireProc(pid, "cmdline");
    for (char& c : ligne) {
      if (c == '\0') c = ' ';
    }
    while (!ligne.empty() && ligne.back() == ' ') ligne.pop_back();
    r.emplace_back(pid, ligne);
  }
  ::closedir(d);
  return r;
}

// Attend qu'un enfant de `parent` ait la ligne de commande `ligne` : l'appui répond
// « pris » avant que sa commande soit lancée.
bool attendreEnfant(pid_t parent, const std::string& ligne) {
  const auto limite = Horloge::now() + kPatience;
  while (Horloge::now() < limite) {
    for (const auto& [pid, l] : enfantsDe(parent)) {
      if (l == ligne) return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

std::vector<pid_t> enfantsDeLEssai() {
  std::vector<pid_t> r;
  for (const auto& [pid, ligne] : enfantsDe(::getpid())) r.push_back(pid);
  return r;
}
#endif

// Les descendants de l'agent (mort) qui vivent encore `duree` après : l'essai, qui les a
// recueillis, récolte ceux qui meurent, puis tue et rend les autres.
std::vector<pid_t> survivants(std::chrono::milliseconds duree) {
  std::vector<pid_t> r;
#ifdef __linux__
  const auto limite = Horloge::now() + duree;
  for (;;) {
    int statut;
    const pid_t p = ::waitpid(-1, &statut, WNOHANG);
    if (p > 0) continue;
    if (p < 0) return r;  // ECHILD : plus personne
    if (Horloge::now() >= limite) break;
    std::this_thread::sleep_for(5ms);
  }
  r = enfantsDeLEssai();
  for (pid_t p : r) ::kill(p, SIGKILL);
  for (pid_t p : r) ::waitpid(p, nullptr, 0);
#else
  (void)duree;
#endif
  return r;
}

// Une touche `["/bin/sleep","937"]` (délai 5 s) en cours et un lsappinfo pendu qui
// ignore SIGTERM, puis le signal d'arrêt : l'agent le dit au journal, tue les deux
// groupes, le dit aussi, et finit par le même signal. Rien ne lui survit.
TEST(Arret, SignalDArretTueCommandesEtOutilsEnCours) {
#ifndef __linux__
  GTEST_SKIP() << "les survivants ne se comptent qu'en les recueillant "
                  "(PR_SET_CHILD_SUBREAPER, Linux seulement)";
#endif
  recueillirLesOrphelins();
  const std::vector<std::pair<int, std::string>> cas = {
      {SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& [numero, nom] : cas) {
    SCOPED_TRACE(nom);
    AgentReel agent;
    EcranFactice ecran;
    const std::string pids = agent.home() + "/lsappinfo.pids";
    agent.outil("lsappinfo", "if [ -e \"$HOME/pendre\" ]; then\n"
                             "  echo $$ >> '" + pids + "'\n"
                             "  trap '' TERM\n"
                             "  while :; do sleep 1; done\n"
                             "fi");
    agent.ecrireConfig(config(ecran.adresse(),
                              "{\"id\":\"dort\",\"libelle\":\"D\",\"commande\":[\"/bin/sleep\","
                              "\"937\"],\"delai\":5}"));
    agent.lancer();
    auto s = ecran.accepter();
    ASSERT_TRUE(s);
    accueilSain(*s, 1);
    // Le prochain relevé des applications (toutes les 2 s) pend, pour 10 s.
    std::ofstream(agent.home() + "/pendre") << "";
    ASSERT_EQ(attendreNumeros(pids, 1).size(), 1u);
    s->ecrireBrut("{\"type\":\"appui\",\"numero\":1,\"touche\":\"dort\"}\n");
    EXPECT_EQ(s->lire().Issue, "pris");
    EXPECT_EQ(s->lire().EnCours, true);
#ifdef __linux__
    ASSERT_TRUE(attendreEnfant(agent.pid(), "/bin/sleep 937"));
#endif

    ASSERT_EQ(::kill(agent.pid(), numero), 0);
    Fin fin;
    ASSERT_TRUE(agent.finir(fin));
    EXPECT_TRUE(fin.parSignal);
    EXPECT_EQ(fin.signal, numero);  // comme sans rien intercepter : launchd voit pareil
    std::vector<std::string> arret;
    for (const std::string& l : agent.journal().lignes()) {
      if (l.rfind("arrêt", 0) == 0) arret.push_back(l);
    }
    EXPECT_EQ(arret, (std::vector<std::string>{
                         "arrêt demandé (" + nom + ")",
                         "arrêt : 2 groupes de processus tués (commandes et outils en cours)"}));
    EXPECT_EQ(survivants(5s), std::vector<pid_t>{});
  }
}

// Un outil qui lance « sleep 300 & » puis finit : à chaque passage, son reste meurt
// avec son groupe. Sinon un lsappinfo ainsi fait en laisse un de plus toutes les 2 s.
TEST(Enfants, RestesDUnOutilTuesQuandIlFinit) {
  recueillirLesOrphelins();
  AgentReel agent;
  EcranFactice ecran;
  const std::string restes = agent.home() + "/restes.pids";
  agent.outil("lsappinfo", "sleep 300 &\necho $! >> '" + restes + "'");
  agent.ecrireConfig(config(ecran.adresse(), touchesCommande(1)));
  agent.lancer();
  auto s = ecran.accepter();
  ASSERT_TRUE(s);
  accueilSain(*s, 1);
  // Le relevé du démarrage, puis celui du guet 2 s plus tard.
  const std::vector<pid_t> pids = attendreNumeros(restes, 2);
  ASSERT_EQ(pids.size(), 2u);
  for (pid_t p : pids) {
    const bool fini = finiDans(p, 5s);
    EXPECT_TRUE(fini) << "le reste " << p << " de lsappinfo vit encore";
    if (!fini) ::kill(p, SIGKILL);
  }
  EXPECT_TRUE(agent.vivant());
}

}  // namespace
}  // namespace tavexo
