// La grille de tavexo-ecran telle qu'on la lit sur un téléphone et sur des tablettes :
// des libellés longs, des échecs aux raisons longues, un délai dépassé, des
// applications ouvertes, une commande en cours. À chaque taille, aucun texte ne
// chevauche un autre et aucun état n'est coupé ; les captures restent dans le
// dossier de construction (TAVEXO_CAPTURES) pour qu'on les regarde.
//
// Mêmes acteurs que ecran.test.mjs : le vrai tavexo-ecran, un vrai agent dans un HOME
// jetable (outils de scripts/outils-simules), le chromium du système.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { arreter, auRepos, creerHome, demarrerEcran, ecrireConfig, lancerAgent, ouvrirNavigateur } from "./commun.mjs";
import { mesurer } from "./mesure.mjs";

const SOURCE = process.env.TAVEXO_SOURCE;
const CAPTURES = process.env.TAVEXO_CAPTURES;
const LIBELLE_MAX = 40; // caractères, comme l'agent les accepte

const { home, fichierConfig } = creerHome("tavexo-grille-");
const porte = path.join(home, "porte"); // la touche « en cours » attend qu'elle existe

let ecran; // { processus, lignes, ligne, port, url }
let agent;
let navigateur; // { navigateur, page, fermer }
let page;

const touches = [
  { id: "notes", libelle: "Notes", application: "com.apple.Notes" },
  { id: "safari", libelle: "Safari, fenêtre de navigation privée", application: "com.apple.Safari" },
  { id: "corbeille", libelle: "Vider la corbeille", icone: "🗑️",
    commande: ["sh", "-c", "echo 'programme « /usr/local/bin/nettoyer-corbeille » introuvable dans le PATH' >&2; exit 127"] },
  { id: "heure", libelle: "Quelle heure ?", icone: "🕒", commande: ["true"] },
  { id: "absent", libelle: "Programme absent", commande: ["/nulle/part/programme-absent-de-ce-mac"] },
  { id: "lent", libelle: "Trop lent pour son délai d'une seconde", delai: 1, commande: ["sleep", "5"] },
  { id: "long", libelle: "Copier les photos vers un disque externe", icone: "📷",
    commande: ["sh", "-c", "echo 'rsync: connexion refusée par sauvegarde.local (port 873), essai abandonné' >&2; exit 10"] },
  { id: "mot", libelle: "RéinitialisationDesRéglagesDuRéseauWifi!", commande: ["true"] },
  { id: "sauvegarde", libelle: "Sauvegarde", icone: path.join(SOURCE, "exemples", "sauvegarde.png"), commande: ["true"] },
  { id: "attente", libelle: "Attendre la fin du téléchargement", icone: "⏳",
    commande: ["sh", "-c", 'while [ ! -e "$0" ]; do sleep 0.05; done', porte] },
  { id: "echec", libelle: "Échec", commande: ["sh", "-c", "echo 'disque plein' >&2; exit 3"] },
];

function tuile(id) {
  return page.locator(`.touche[data-id="${id}"]`);
}

before(async () => {
  for (const t of touches) assert.ok([...t.libelle].length <= LIBELLE_MAX, t.libelle);

  ecran = await demarrerEcran(["--port", "0", "--jeton", "jeton-essai", "--battement", "1", "--web", "127.0.0.1:0"]);
  ecrireConfig(fichierConfig, { ecran: `127.0.0.1:${ecran.port}`, machine: "mac-du-salon", jeton: "jeton-essai", touches });

  navigateur = await ouvrirNavigateur({ width: 1024, height: 768 });
  page = navigateur.page;
  // La page s'ouvre avant que l'agent ne soit lancé : le premier essai regarde ce
  // qu'elle dit en attendant.
  await page.goto(ecran.url);
});

after(async () => {
  writeFileSync(porte, "");
  if (navigateur) await navigateur.fermer();
  await arreter([agent, ecran && ecran.processus]);
  rmSync(home, { recursive: true, force: true });
});

test("avant l'agent, la page dit qu'elle l'attend", async () => {
  try {
    await page.locator("#attente-agent").waitFor();
    assert.match(await page.locator("#attente-agent").textContent(), /agent/);
    if (CAPTURES) {
      mkdirSync(CAPTURES, { recursive: true });
      await page.screenshot({ path: path.join(CAPTURES, "attente-agent-1024x768.png") });
    }
  } finally {
    // Lancé même après un échec ici : les essais suivants ont besoin de lui.
    agent = lancerAgent(home);
  }
  await page.locator("#agent", { hasText: "mac-du-salon" }).waitFor();
  await page.locator("#attente-agent").waitFor({ state: "hidden" });
});

test("chaque touche appuyée, chaque résultat arrivé", async () => {
  await tuile("echec").waitFor();
  for (const t of touches) await tuile(t.id).click();
  for (const t of touches) {
    if (t.application) await page.locator(`.touche[data-id="${t.id}"][data-etat="ouverte"]`).waitFor();
    else if (t.id === "attente") await tuile(t.id).locator(".pastille.en-cours").waitFor();
    else await tuile(t.id).locator(".dernier[data-issue]").waitFor();
  }
  assert.match(await tuile("lent").locator(".dernier").textContent(), /délai dépassé/);
  // Typographie : le « ? » tient à son mot ; une réussite se lit « fait » et son âge.
  assert.equal(await tuile("heure").locator(".libelle").textContent(), "Quelle heure\u202f?");
  assert.match(await tuile("heure").locator(".dernier").innerText(), /^✓ fait · (à l'instant|il y a \d+ s)$/);
  // Les comptes rendus des appuis passés : la grille telle qu'on la regarde.
  await page.waitForFunction(() => document.querySelector(".flash") === null);
});

const tailles = [
  { largeur: 390, hauteur: 844, nom: "telephone" },
  { largeur: 768, hauteur: 1024, nom: "tablette-portrait" },
  { largeur: 1024, hauteur: 768, nom: "tablette" },
  { largeur: 1366, hauteur: 1024, nom: "grande-tablette" },
];
const colonnesVues = [];

for (const taille of tailles) {
  test(`${taille.largeur}×${taille.hauteur} : aucun texte sur un autre, aucun état coupé`, async () => {
    await page.setViewportSize({ width: taille.largeur, height: taille.hauteur });
    await auRepos(page);
    const m = await page.evaluate(mesurer);
    if (CAPTURES) {
      mkdirSync(CAPTURES, { recursive: true });
      await page.screenshot({ path: path.join(CAPTURES, `grille-${taille.nom}-${taille.largeur}x${taille.hauteur}.png`), fullPage: true });
    }
    console.log(`${taille.largeur}×${taille.hauteur} : ${m.colonnes} colonnes, ` +
      `${m.chevauchements.length} paires de textes qui se chevauchent, ${m.coupes.length} textes coupés`);
    assert.deepEqual(m.chevauchements, []);
    assert.deepEqual(m.coupes, []);
    assert.ok(m.largeurPage <= taille.largeur, `page plus large que l'écran : ${m.largeurPage}`);
    colonnesVues.push(m.colonnes);
  });
}

test("les colonnes suivent la largeur, du téléphone à la grande tablette", () => {
  assert.equal(colonnesVues.length, tailles.length);
  for (let i = 1; i < colonnesVues.length; i++) assert.ok(colonnesVues[i] >= colonnesVues[i - 1], String(colonnesVues));
  assert.ok(colonnesVues[0] >= 2 && colonnesVues[0] < colonnesVues.at(-1), String(colonnesVues));
});

test("le détail d'un échec, par un clic droit, sur un téléphone", async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  await tuile("long").click({ button: "right" });
  const voile = page.locator("#detail");
  await voile.waitFor();
  const texte = await voile.innerText();
  assert.match(texte, /Copier les photos vers un disque externe/);
  assert.match(texte, /essai abandonné/);
  assert.match(texte, /il y a \d+ s/);
  assert.match(texte, /au repos/);
  if (CAPTURES) await page.screenshot({ path: path.join(CAPTURES, "detail-telephone-390x844.png") });
  await page.locator("#detail-fermer").click();
  await voile.waitFor({ state: "hidden" });
});
