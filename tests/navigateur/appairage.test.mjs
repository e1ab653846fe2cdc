// Une tablette appairée d'un seul geste : le lien de `tavexo-ecran appairer` ouvert
// dans un navigateur neuf mène aux touches sans rien taper, et sans que son code ni la
// clé de l'appareil passent sur le réseau ; le code à taper fait de même dans un
// stockage neuf ; un relancement (même cookies, même stockage) y revient ; un code servi
// est refusé en français ; un appui rejoué, ou qui n'a que le cookie, est refusé ; un
// cookie étranger ne fait rien oublier ; `--oublier` ferme la page ouverte et la
// renvoie à l'appairage. La page est ouverte au réseau (une adresse de la machine hors
// de la boucle) : c'est là que l'appairage sert.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import { chromium } from "playwright-core";
import { adresseReseau, ARGUMENTS_CHROMIUM, arreter, creerHome, demarrerEcran, ecrireConfig, lancerAgent, PATIENCE, SANS_RESEAU } from "./commun.mjs";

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
  const lien = sortie.match(/http:\/\/\S+\/appairer#[0-9A-HJKMNP-TV-Z]{26}/);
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

const appuis = path.join(home, "appuis");

before(async () => {
  if (!adresseReseau) return;
  ecran = await demarrerEcran(["--port", "0", "--jeton", "jeton-essai-appairage", "--web",
    `${adresseReseau.address}:0`], { HOME: home });
  ecrireConfig(fichierConfig, {
    ecran: `127.0.0.1:${ecran.port}`,
    machine: "mac-essai",
    jeton: "jeton-essai-appairage",
    touches: [{ id: "echec", libelle: "Échec", commande: ["sh", "-c", 'echo x >> "$0"; exit 3', appuis] }],
  });
  agent = lancerAgent(home);
  navigateur = await chromium.launch({
    executablePath: process.env.TAVEXO_CHROMIUM, headless: true, args: ARGUMENTS_CHROMIUM,
  });
});

after(async () => {
  if (navigateur) await navigateur.close();
  await arreter([agent, ecran && ecran.processus]);
  rmSync(home, { recursive: true, force: true });
});

function nombreDAppuis() {
  try { return readFileSync(appuis, "utf8").split("\n").filter(Boolean).length; } catch (e) { return 0; }
}

// Attend que la commande ait tourné `n` fois en tout (sa ligne écrite avant sa fin).
async function attendreAppuis(n) {
  const limite = Date.now() + PATIENCE;
  while (nombreDAppuis() < n && Date.now() < limite) await new Promise((r) => setTimeout(r, 20));
  assert.equal(nombreDAppuis(), n);
}

// Chaque requête de la page, adresse et corps : ce qu'un témoin du Wi-Fi verrait.
function guetterRequetes(page) {
  const vues = [];
  page.on("request", (r) => vues.push({ url: r.url(), corps: r.postData() || "", entetes: r.headers() }));
  return vues;
}

let etatAppaire; // cookies et stockage de la tablette appairée

test("le lien d'appairage mène aux touches sans rien taper, et rien de secret ne part", { skip: SANS_RESEAU }, async () => {
  const lien = await lienAppairage();
  const code = lien.split("#")[1];
  const contexte = await nouveauContexte();
  const page = await contexte.newPage();
  const vues = guetterRequetes(page);
  await page.goto(lien);
  await page.locator(touche).waitFor();
  assert.equal(await page.locator("#demande-acces").isVisible(), false);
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
  // Ni le code ni la clé de l'appareil ne sont partis, ni dans une adresse, ni dans un
  // corps, ni dans un en-tête.
  const cle = JSON.parse(await page.evaluate(() => localStorage.getItem("tavexo-appareil"))).cle;
  assert.match(cle, /^[0-9a-f]{64}$/);
  for (const v of vues) {
    const tout = v.url + "\n" + v.corps + "\n" + JSON.stringify(v.entetes);
    assert.ok(!tout.includes(code), "le code est parti : " + v.url);
    assert.ok(!tout.includes(cle), "la clé est partie : " + v.url);
  }
  await capture(page, "appairage-800x600.png");
  etatAppaire = await contexte.storageState();
  await contexte.close();
});

test("relancée avec les mêmes cookies et le même stockage, la page revient aux touches", { skip: SANS_RESEAU }, async () => {
  const contexte = await nouveauContexte(etatAppaire);
  const page = await contexte.newPage();
  await page.goto(ecran.url);
  await page.locator(touche).waitFor();
  assert.equal(await page.locator("#demande-acces").isVisible(), false);
  // Et un appui part, signé par la page.
  const avant = nombreDAppuis();
  await page.locator(touche).click();
  await ecran.ligne((l) => / sur echec$/.test(l));
  await attendreAppuis(avant + 1);
  await contexte.close();
});

test("le code à taper appaire une page neuve, posée sur l'écran d'accueil", { skip: SANS_RESEAU }, async () => {
  const sortie = await appairer();
  const tape = sortie.match(/tapez ce code :\n {2}([0-9A-HJKMNP-TV-Z]{4}(?:-[0-9A-HJKMNP-TV-Z]{4}){3})\n/);
  assert.ok(tape, "pas de code à taper dans : " + sortie);
  // Un stockage neuf : celui d'une appli de l'écran d'accueil, qui n'a rien de l'onglet.
  const contexte = await nouveauContexte();
  const page = await contexte.newPage();
  const vues = guetterRequetes(page);
  await page.goto(ecran.url);
  const boite = page.locator("#appairage-formulaire");
  await boite.waitFor();
  assert.equal(await page.locator("#jeton-formulaire").isVisible(), false);
  // Tapé à la main : minuscules, espaces à la place des tirets.
  await page.locator("#code").fill(tape[1].toLowerCase().replaceAll("-", " "));
  await page.locator("#appairage-formulaire button[type=submit]").click();
  await page.locator(touche).waitFor();
  assert.equal(await boite.isVisible(), false);
  const normalise = tape[1].replaceAll("-", "");
  for (const v of vues) {
    const tout = (v.url + v.corps + JSON.stringify(v.entetes)).toUpperCase();
    assert.ok(!tout.includes(normalise), "le code est parti : " + v.url);
  }
  // Le lien de la même demande ne sert plus : une demande, une tablette.
  const lien = sortie.match(/http:\/\/\S+\/appairer#[0-9A-HJKMNP-TV-Z]{26}/)[0];
  const autre = await nouveauContexte();
  const p2 = await autre.newPage();
  await p2.goto(lien);
  await p2.locator("#code-erreur", { hasText: "déjà servi" }).waitFor();
  await autre.close();
  await contexte.close();
});

test("un code déjà servi est refusé, en français, et la page propose d'appairer", { skip: SANS_RESEAU }, async () => {
  const lien = await lienAppairage();
  const premier = await nouveauContexte();
  const p1 = await premier.newPage();
  await p1.goto(lien);
  await p1.locator(touche).waitFor();
  await premier.close();
  const contexte = await nouveauContexte();
  const page = await contexte.newPage();
  await page.goto(lien);
  const erreur = page.locator("#code-erreur");
  await erreur.waitFor();
  assert.match(await erreur.innerText(), /déjà servi/);
  assert.match(await erreur.innerText(), /tavexo-ecran appairer/);
  assert.equal(new URL(page.url()).hash, "", "le code est resté dans la barre d'adresse");
  await capture(page, "appairage-refuse-800x600.png");
  await contexte.close();
});

test("un appui rejoué tel quel, ou qui n'a que le cookie, est refusé", { skip: SANS_RESEAU }, async () => {
  const contexte = await nouveauContexte(etatAppaire);
  const page = await contexte.newPage();
  await page.goto(ecran.url);
  await page.locator(touche).waitFor();
  // L'appui tel que la page l'envoie : ses en-têtes et son corps.
  const capte = page.waitForRequest((r) => r.url().endsWith("/appui"));
  await page.locator(touche).click();
  const appui = await capte;
  const apres = nombreDAppuis() + 1;
  await attendreAppuis(apres);
  const entetes = appui.headers();
  const rejeu = await contexte.request.post(ecran.url + "appui", {
    headers: {
      "Content-Type": "application/json",
      "X-Tavexo-Appareil": entetes["x-tavexo-appareil"],
      "X-Tavexo-Defi": entetes["x-tavexo-defi"],
      "X-Tavexo-Signature": entetes["x-tavexo-signature"],
    },
    data: appui.postData(),
  });
  assert.equal(rejeu.status(), 403);
  // Le cookie part avec la demande (même hôte) ; rien d'autre.
  const cookieSeul = await contexte.request.post(ecran.url + "appui", {
    headers: { "Content-Type": "application/json" }, data: { touche: "echec" },
  });
  assert.equal(cookieSeul.status(), 403);
  // Le jeton des agents non plus.
  const jeton = await contexte.request.post(ecran.url + "appui", {
    headers: { "Content-Type": "application/json", "X-Tavexo-Jeton": "jeton-essai-appairage" },
    data: { touche: "echec" },
  });
  assert.equal(jeton.status(), 403);
  // Le refus est rendu avant tout envoi à l'agent : rien à attendre de plus.
  assert.equal(nombreDAppuis(), apres, "une demande refusée a lancé la commande");
  await contexte.close();
});

test("un cookie écrasé par un autre service ne fait rien oublier à la page", { skip: SANS_RESEAU }, async () => {
  const contexte = await nouveauContexte(etatAppaire);
  const cookie = etatAppaire.cookies.find((c) => c.name.startsWith("tavexo-appareil-"));
  await contexte.addCookies([{ ...cookie, value: "ecrase-par-un-autre-service" }]);
  const page = await contexte.newPage();
  await page.goto(ecran.url);
  await page.locator(touche).waitFor();
  const avant = nombreDAppuis();
  await page.locator(touche).click();
  await attendreAppuis(avant + 1);
  assert.ok(await page.evaluate(() => localStorage.getItem("tavexo-appareil")), "la clé a été oubliée");
  assert.equal(await page.locator("#demande-acces").isVisible(), false);
  await contexte.close();
});

test("après --oublier, la page ouverte se ferme et revient à l'appairage", { skip: SANS_RESEAU }, async () => {
  const contexte = await nouveauContexte(etatAppaire);
  const page = await contexte.newPage();
  await page.goto(ecran.url);
  await page.locator(touche).waitFor();
  const t0 = Date.now();
  const sortie = await appairer("--oublier");
  assert.match(sortie, /appareils oubliés/);
  await page.locator("#appairage-formulaire").waitFor();
  console.log(`# page renvoyée à l'appairage ${Date.now() - t0} ms après --oublier`);
  assert.match(await page.locator("#code-erreur").innerText(), /appareil inconnu/);
  // La clé oubliée ne sert plus : le stockage de la page l'a effacée.
  assert.equal(await page.evaluate(() => localStorage.getItem("tavexo-appareil")), null);
  await contexte.close();
});
