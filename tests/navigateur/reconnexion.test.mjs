// La page qui reste avec son utilisateur : rien d'alarmant avant la première connexion,
// une coupure dite avec son heure et les touches estompées, un retour au premier plan
// qui rouvre le flux aussitôt, et un appui long au doigt dont le lever ne referme pas le
// détail.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import path from "node:path";
import { adresseReseau, arreter, creerHome, demarrerEcran, ecrireConfig, lancerAgent, ouvrirNavigateur, SANS_RESEAU } from "./commun.mjs";

const { home, fichierConfig } = creerHome("tavexo-reconnexion-");
let ecran; // { processus, lignes, ligne, port, url }
let agent;
let navigateur; // { navigateur, page, fermer }
let page;

before(async () => {
  ecran = await demarrerEcran(["--port", "0", "--jeton", "jeton-essai", "--web", "127.0.0.1:0"]);
  ecrireConfig(fichierConfig, {
    ecran: `127.0.0.1:${ecran.port}`,
    machine: "mac-essai",
    jeton: "jeton-essai",
    touches: [{ id: "echec", libelle: "Échec", commande: ["sh", "-c", "exit 3"] }],
  });
  agent = lancerAgent(home);
  navigateur = await ouvrirNavigateur({ width: 800, height: 600 }, { hasTouch: true });
  page = navigateur.page;
  // Chaque clic que reçoit la page, vu avant qu'elle ne le traite (ou ne l'avale).
  await page.addInitScript(() => {
    window.clicsVus = 0;
    window.addEventListener("click", () => { window.clicsVus++; }, true);
  });
  await page.goto(ecran.url);
  await page.locator('.touche[data-id="echec"]:not([disabled])').waitFor();
});

after(async () => {
  if (navigateur) await navigateur.fermer();
  await arreter([agent, ecran && ecran.processus]);
  rmSync(home, { recursive: true, force: true });
});

test("un appui long au doigt laisse le détail ouvert après le lever", async () => {
  const b = await page.locator('.touche[data-id="echec"]').boundingBox();
  const point = { x: Math.round(b.x + b.width / 2), y: Math.round(b.y + b.height / 2) };
  // De vrais événements tactiles, par le protocole du navigateur : le doigt posé, tenu
  // jusqu'au détail, puis levé.
  const cdp = await page.context().newCDPSession(page);
  await cdp.send("Input.dispatchTouchEvent", { type: "touchStart", touchPoints: [point] });
  const voile = page.locator("#detail");
  await voile.waitFor();
  const clicsAvant = await page.evaluate(() => window.clicsVus);
  await cdp.send("Input.dispatchTouchEvent", { type: "touchEnd", touchPoints: [] });
  // Le clic qui suit le lever est celui qui refermait le détail : on l'attend, puis on
  // laisse passer deux images pour que son effet, s'il en a un, soit visible.
  await page.waitForFunction((n) => window.clicsVus > n, clicsAvant);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal(await voile.isVisible(), true, "le détail s'est refermé au lever du doigt");
  // Le détail se ferme ensuite comme d'habitude, et l'appui tenu n'a rien lancé.
  await page.locator("#detail-fermer").tap();
  await voile.waitFor({ state: "hidden" });
  assert.equal(ecran.lignes.filter((l) => / sur echec$/.test(l)).length, 0);
});

test("flux coupé : « hors ligne depuis » avec l'heure, touches estompées", async () => {
  assert.equal(await page.locator("#lien").isVisible(), false);
  await arreter([ecran.processus]);
  const lien = page.locator("#lien");
  await lien.waitFor();
  assert.match(await lien.innerText(), /^hors ligne depuis \d\d:\d\d, nouvel essai…$/);
  assert.doesNotMatch(await lien.innerText(), /perdue/);
  assert.equal(await page.evaluate(() => document.body.classList.contains("hors-ligne")), true);
  // L'estompage suit une transition : il s'attend.
  await page.waitForFunction(() => Number(getComputedStyle(document.querySelector(".grille")).opacity) < 0.6);
  if (process.env.TAVEXO_CAPTURES) {
    mkdirSync(process.env.TAVEXO_CAPTURES, { recursive: true });
    await page.screenshot({ path: path.join(process.env.TAVEXO_CAPTURES, "hors-ligne-800x600.png") });
  }
});

test("de retour au premier plan, la page rouvre le flux aussitôt", async () => {
  // Quatre essais manqués (le flux coupé, puis 1, 2 et 4 s plus tard) : l'essai suivant
  // de la page est alors à 8 s. Rouvert bien avant, le flux l'a été par le retour au
  // premier plan ; la durée mesurée est écrite pour qu'on la lise.
  await new Promise((resoudre, rejeter) => {
    let essais = 0;
    const minuterie = setTimeout(() => rejeter(new Error("la page ne réessaie plus")), 30000);
    const compter = (r) => {
      if (!r.url().endsWith("/evenements") || ++essais < 4) return;
      clearTimeout(minuterie);
      page.off("requestfailed", compter);
      resoudre();
    };
    page.on("requestfailed", compter);
  });
  const portWeb = new URL(ecran.url).port;
  ecran = await demarrerEcran(["--port", ecran.port, "--jeton", "jeton-essai", "--web", `127.0.0.1:${portWeb}`]);
  const t0 = Date.now();
  // Ce que fait le navigateur quand la tablette se réveille ou que l'onglet revient.
  await page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  await page.locator("#lien").waitFor({ state: "hidden" });
  const ecoule = Date.now() - t0;
  console.log(`# flux rouvert ${ecoule} ms après le retour au premier plan`);
  assert.ok(ecoule < 5000, `flux rouvert ${ecoule} ms après le retour au premier plan`);
  assert.equal(await page.evaluate(() => document.body.classList.contains("hors-ligne")), false);
});

test("avant la première connexion et pendant la demande d'appairage, rien ne dit « perdue »", {
  skip: SANS_RESEAU,
}, async () => {
  const autre = await demarrerEcran(["--port", "0", "--jeton", "jeton-du-reseau-essai", "--web", `${adresseReseau.address}:0`]);
  const onglet = await navigateur.navigateur.newPage();
  try {
    await onglet.goto(autre.url);
    await onglet.locator("#appairage-formulaire").waitFor();
    // Le flux a été refusé (403) avant que l'appairage ne soit demandé : cela ne fait ni
    // « connexion perdue » ni « hors ligne ».
    await onglet.waitForFunction(() => document.querySelector("#code") === document.activeElement);
    assert.equal(await onglet.locator("#lien").isVisible(), false);
    assert.equal(await onglet.evaluate(() => document.body.classList.contains("hors-ligne")), false);
  } finally {
    await onglet.close();
    await arreter([autre.processus]);
  }
});
