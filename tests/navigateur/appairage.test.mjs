// Une tablette appairée d'un seul geste : le lien de `tavexo-ecran appairer` ouvert
// dans un navigateur neuf mène aux touches sans rien taper, un relancement (même
// cookies, même stockage) y revient, un code servi est refusé en français, `--oublier`
// renvoie l'appareil à l'appairage, et un appui qui n'a que le cookie est refusé.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, rmSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { chromium } from "playwright-core";
import { ARGUMENTS_CHROMIUM, arreter, creerHome, demarrerEcran, ecrireConfig, lancerAgent, PATIENCE } from "./commun.mjs";

const executer = promisify(execFile);
const { home, fichierConfig } = creerHome("tavexo-appairage-");
let ecran;
let agent;
let navigateur;

// `tavexo-ecran appairer` pour l'écran de ce HOME : sa sortie.
async function appairer(...options) {
  const { stdout } = await executer(process.env.TAVEXO_ECRAN, ["appairer", ...options], {
    env: { ...process.env, HOME: home }, timeout: PATIENCE,
  });
  return stdout;
}

async function lienAppairage() {
  const sortie = await appairer();
  const lien = sortie.match(/http:\/\/\S+\/appairer#[a-z2-7]{26}/);
  assert.ok(lien, "pas de lien d'appairage dans : " + sortie);
  return lien[0];
}

async function nouveauContexte(etat) {
  const contexte = await navigateur.newContext({ viewport: { width: 800, height: 600 }, storageState: etat });
  contexte.setDefaultTimeout(PATIENCE);
  return contexte;
}

const touche = '.touche[data-id="echec"]:not([disabled])';

function capture(page, nom) {
  if (!process.env.TAVEXO_CAPTURES) return Promise.resolve();
  mkdirSync(process.env.TAVEXO_CAPTURES, { recursive: true });
  return page.screenshot({ path: path.join(process.env.TAVEXO_CAPTURES, nom) });
}

before(async () => {
  // --web-jeton : la page demande le jeton (ou un appareil) même sur la boucle locale,
  // comme ouverte au réseau.
  ecran = await demarrerEcran(["--port", "0", "--jeton", "jeton-essai-appairage", "--web", "127.0.0.1:0",
    "--web-jeton"], { HOME: home });
  ecrireConfig(fichierConfig, {
    ecran: `127.0.0.1:${ecran.port}`,
    machine: "mac-essai",
    jeton: "jeton-essai-appairage",
    touches: [{ id: "echec", libelle: "Échec", commande: ["sh", "-c", "exit 3"] }],
  });
  agent = lancerAgent(home);
  navigateur = await chromium.launch({
    executablePath: process.env.TAVEXO_CHROMIUM,
    headless: true,
    args: ARGUMENTS_CHROMIUM,
  });
});

after(async () => {
  if (navigateur) await navigateur.close();
  await arreter([agent, ecran && ecran.processus]);
  rmSync(home, { recursive: true, force: true });
});

let etatAppaire; // cookies et stockage de la tablette appairée

test("le lien d'appairage mène aux touches sans rien taper, et le code quitte la barre d'adresse", async () => {
  const lien = await lienAppairage();
  const contexte = await nouveauContexte();
  const page = await contexte.newPage();
  await page.goto(lien);
  await page.locator(touche).waitFor();
  assert.equal(await page.locator("#demande-jeton").isVisible(), false);
  assert.equal(new URL(page.url()).pathname, "/");
  assert.equal(new URL(page.url()).hash, "");
  const cookies = await contexte.cookies();
  const appareil = cookies.find((c) => c.name.startsWith("tavexo-appareil-"));
  assert.ok(appareil, "pas de cookie d'appareil : " + JSON.stringify(cookies));
  assert.equal(appareil.httpOnly, true);
  assert.equal(appareil.sameSite, "Strict");
  // Un an, à quelques secondes près.
  const reste = appareil.expires - Date.now() / 1000;
  assert.ok(reste > 364 * 86400 && reste <= 365 * 86400, `durée du cookie : ${reste} s`);
  await capture(page, "appairage-800x600.png");
  etatAppaire = await contexte.storageState();
  await contexte.close();
});

test("relancée avec les mêmes cookies et le même stockage, la page revient aux touches", async () => {
  const contexte = await nouveauContexte(etatAppaire);
  const page = await contexte.newPage();
  await page.goto(ecran.url);
  await page.locator(touche).waitFor();
  assert.equal(await page.locator("#demande-jeton").isVisible(), false);
  // Et un appui part, avec la preuve que la page ajoute d'elle-même.
  await page.locator(touche).click();
  await ecran.ligne((l) => / sur echec$/.test(l));
  await contexte.close();
});

test("un code déjà servi est refusé, en français, et la page demande le jeton", async () => {
  const lien = await lienAppairage();
  const premier = await nouveauContexte();
  await (await premier.newPage()).goto(lien);
  await premier.close();
  const contexte = await nouveauContexte();
  const page = await contexte.newPage();
  await page.goto(lien);
  const erreur = page.locator("#jeton-erreur");
  await erreur.waitFor();
  assert.match(await erreur.innerText(), /déjà servi/);
  assert.match(await erreur.innerText(), /tavexo-ecran appairer/);
  assert.equal(new URL(page.url()).hash, "", "le code est resté dans la barre d'adresse");
  await capture(page, "appairage-refuse-800x600.png");
  await contexte.close();
});

test("un appui avec le seul cookie, sans la preuve de la page, est refusé", async () => {
  const contexte = await nouveauContexte(etatAppaire);
  // Le cookie part avec la demande (même hôte) ; rien d'autre.
  const sansPreuve = await contexte.request.post(ecran.url + "appui", {
    headers: { "Content-Type": "application/json" }, data: { touche: "echec" },
  });
  assert.equal(sansPreuve.status(), 403);
  // Une preuve fausse non plus.
  const fausse = await contexte.request.post(ecran.url + "appui", {
    headers: { "Content-Type": "application/json", "X-Tavexo-Preuve": "a".repeat(52) },
    data: { touche: "echec" },
  });
  assert.equal(fausse.status(), 403);
  await contexte.close();
});

test("après --oublier, l'appareil revient à l'appairage", async () => {
  const sortie = await appairer("--oublier");
  assert.match(sortie, /appareils oubliés/);
  const contexte = await nouveauContexte(etatAppaire);
  const page = await contexte.newPage();
  await page.goto(ecran.url);
  await page.locator("#demande-jeton").waitFor();
  assert.equal(await page.locator(touche).count(), 0);
  // La preuve oubliée ne sert plus : le stockage de la page l'a effacée.
  assert.equal(await page.evaluate(() => localStorage.getItem("tavexo-preuve")), null);
  await contexte.close();
});
