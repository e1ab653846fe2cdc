// Deux Mac sur un écran : le vrai tavexo-ecran avec sa page, deux vrais agents aux
// noms de machine différents (chacun dans son HOME jetable, outils du Mac remplacés),
// et le chromium du système. On change de machine dans la page, on appuie sur une
// touche de chacune, et chaque appui doit arriver à son agent, et à lui seul.
//
// Les deux agents ont une touche de même id (« trace ») : un appui mal aiguillé
// créerait le fichier de l'autre.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { once } from "node:events";
import { existsSync, mkdirSync, rmSync } from "node:fs";
import path from "node:path";
import { arreter, auRepos, creerHome, demarrerEcran, ecrireConfig, lancerAgent, ouvrirNavigateur } from "./commun.mjs";
import { mesurer } from "./mesure.mjs";

const CAPTURES = process.env.TAVEXO_CAPTURES;

let ecran; // { processus, lignes, ligne, port, url }
let navigateur; // { navigateur, page, fermer }
let page;
const agents = new Map(); // machine → { home, trace, processus }

// Un agent dans son HOME, sous le nom `machine`, avec une touche « trace » qui crée
// le fichier `trace` de ce HOME, et une touche à lui seul.
function ajouterAgent(port, machine, libelle, propre) {
  const { home, fichierConfig } = creerHome("tavexo-machines-");
  const trace = path.join(home, "trace");
  ecrireConfig(fichierConfig, {
    ecran: `127.0.0.1:${port}`,
    machine,
    jeton: "jeton-essai",
    touches: [
      { id: "trace", libelle, icone: "📝", commande: ["touch", trace] },
      { id: propre, libelle: "Rien", commande: ["true"] },
    ],
  });
  agents.set(machine, { home, trace, processus: lancerAgent(home) });
}

function bouton(machine) {
  return page.locator(`#machines .machine[data-machine="${machine}"]`);
}

async function choisir(machine) {
  await bouton(machine).click();
  await page.locator(`#machines .machine[data-machine="${machine}"][aria-pressed="true"]`).waitFor();
  await page.locator("#agent", { hasText: machine }).waitFor();
}

before(async () => {
  ecran = await demarrerEcran(["--port", "0", "--jeton", "jeton-essai", "--web", "127.0.0.1:0"]);

  // L'un après l'autre : bêta, accueilli en dernier, est la machine que la page montre
  // d'abord.
  ajouterAgent(ecran.port, "mac-alpha", "Trace alpha", "rien-alpha");
  await ecran.ligne((l) => l.startsWith('agent "mac-alpha" accueilli'));
  ajouterAgent(ecran.port, "mac-beta", "Trace bêta", "rien-beta");
  await ecran.ligne((l) => l.startsWith('agent "mac-beta" accueilli'));

  navigateur = await ouvrirNavigateur({ width: 1024, height: 768 });
  page = navigateur.page;
  await page.goto(ecran.url);
});

after(async () => {
  if (navigateur) await navigateur.fermer();
  await arreter([...[...agents.values()].map((a) => a.processus), ecran && ecran.processus]);
  for (const a of agents.values()) rmSync(a.home, { recursive: true, force: true });
});

test("le sélecteur montre les deux Mac, et chacun ses touches", async () => {
  await bouton("mac-alpha").waitFor();
  await bouton("mac-beta").waitFor();
  await page.locator('.touche[data-id="rien-beta"]').waitFor();
  assert.equal(await bouton("mac-beta").getAttribute("aria-pressed"), "true");

  await choisir("mac-alpha");
  await page.locator('.touche[data-id="rien-alpha"]').waitFor();
  assert.deepEqual(await page.locator(".touche .libelle").allTextContents(), ["Trace alpha", "Rien"]);
  // Rien de l'autre Mac ne reste dans la grille.
  assert.equal(await page.locator('.touche[data-id="rien-beta"]').count(), 0);

  await choisir("mac-beta");
  await page.locator('.touche[data-id="rien-beta"]').waitFor();
  assert.deepEqual(await page.locator(".touche .libelle").allTextContents(), ["Trace bêta", "Rien"]);
  assert.equal(await page.locator('.touche[data-id="rien-alpha"]').count(), 0);
});

test("chaque appui arrive à l'agent de la machine choisie, et à lui seul", async () => {
  const alpha = agents.get("mac-alpha");
  const beta = agents.get("mac-beta");

  await choisir("mac-alpha");
  const tuile = page.locator('.touche[data-id="trace"]');
  await page.locator(".touche .libelle", { hasText: "Trace alpha" }).waitFor();
  await tuile.click();
  await tuile.locator('.dernier[data-issue="fait"]').waitFor();
  assert.equal(existsSync(alpha.trace), true, "l'appui sur alpha a créé son fichier");
  assert.equal(existsSync(beta.trace), false, "l'appui sur alpha n'a rien fait chez bêta");
  await ecran.ligne((l) => / sur trace de mac-alpha$/.test(l));

  await choisir("mac-beta");
  await page.locator(".touche .libelle", { hasText: "Trace bêta" }).waitFor();
  // La tuile de bêta n'a pas le résultat d'alpha : aucun appui ne l'a encore touchée.
  assert.equal(await tuile.locator(".dernier").count(), 0);
  await tuile.click();
  await tuile.locator('.dernier[data-issue="fait"]').waitFor();
  assert.equal(existsSync(beta.trace), true, "l'appui sur bêta a créé son fichier");
  assert.equal(ecran.lignes.filter((l) => / sur trace de mac-/.test(l)).length, 2);
});

test("un Mac qui part laisse l'autre en service", async () => {
  const alpha = agents.get("mac-alpha");
  alpha.processus.kill("SIGTERM");
  await once(alpha.processus, "exit");
  await page.locator('#machines .machine.absente[data-machine="mac-alpha"]').waitFor();
  // Bêta, montré, reste accueilli et ses touches répondent.
  await page.locator("#agent", { hasText: "mac-beta" }).waitFor();
  assert.equal(await page.locator(".grille.attente").count(), 0);
  assert.equal(await page.locator('.touche[data-id="rien-beta"]').isEnabled(), true);
});

for (const taille of [{ largeur: 390, hauteur: 844 }, { largeur: 1024, hauteur: 768 }]) {
  test(`${taille.largeur}×${taille.hauteur} : le sélecteur ne chevauche ni la barre ni la grille`, async () => {
    await page.setViewportSize({ width: taille.largeur, height: taille.hauteur });
    await auRepos(page);
    // Le Mac parti reste dans le sélecteur, dit absent.
    assert.equal(await page.locator('#machines .machine[data-machine="mac-alpha"] .absent').isVisible(), true);
    const m = await page.evaluate(mesurer);
    if (CAPTURES) {
      mkdirSync(CAPTURES, { recursive: true });
      await page.screenshot({ path: path.join(CAPTURES, `deux-mac-${taille.largeur}x${taille.hauteur}.png`), fullPage: true });
    }
    assert.deepEqual(m.chevauchements, []);
    assert.deepEqual(m.coupes, []);
    assert.ok(m.largeurPage <= taille.largeur, `page plus large que l'écran : ${m.largeurPage}`);
  });
}
