// Ce qu'une personne sur le même Wi-Fi peut faire de ce qu'elle voit passer. L'écran
// (et l'agent de son Mac), la tablette et un tiers sont trois machines d'un petit réseau
// (reseau.mjs) dont le lien est capturé. La tablette s'appaire, appuie une fois sur une
// touche et reçoit le flux ; le tiers reprend alors tout ce que la capture a vu, depuis
// sa propre adresse (rejouer.py) : chaque connexion renvoyée telle quelle, puis des
// appuis et des demandes de flux forgés avec chaque cookie, en-tête et paramètre vus.
// Rien de tout cela ne doit lancer la commande une fois de plus, ni lire un événement.
//
// Les essais se suivent, dans l'ordre du fichier : chacun part de ce qu'a laissé le
// précédent. La capture et ce qu'a obtenu le rejeu restent dans le dossier des captures
// (lien.pcap, rejeu.json), pour qu'on les relise.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";
import { ARGUMENTS_CHROMIUM, arreter, creerHome, demarrerEcran, ecrireConfig, lancerAgent, PATIENCE } from "./commun.mjs";
import { Reseau } from "./reseau.mjs";

const ICI = path.dirname(new URL(import.meta.url).pathname);
const JETON = "jeton-de-l-essai-de-capture";
const TOUCHE = "compter";

const reseau = new Reseau();
const { home, fichierConfig } = creerHome("tavexo-capture-");
const compte = path.join(home, "appuis"); // une ligne par commande lancée
const fichierCapture = path.join(home, "lien.pcap");
let ecran; // { processus, lignes, ligne, port, url }
let agent;
let navigateur;
let tablette; // le contexte du navigateur de la tablette, gardé ouvert pendant le rejeu
let rejeu; // ce que rejouer.py a obtenu

// `tavexo-ecran appairer` sur la machine de l'écran : le lien vers 192.0.2.1 et le code
// à taper, d'une même demande.
async function appairer() {
  const { stdout: sortie } = await reseau.executer("ecran", process.env.TAVEXO_ECRAN, ["appairer"], {
    env: { ...process.env, HOME: home }, timeout: PATIENCE,
  });
  const lien = sortie.match(/http:\/\/192\.0\.2\.1:\d+\/appairer#\S+/);
  assert.ok(lien, "pas de lien d'appairage vers 192.0.2.1 dans : " + sortie);
  const code = sortie.match(/tapez ce code :\n {2}(\S+)\n/);
  assert.ok(code, "pas de code à taper dans : " + sortie);
  return { lien: lien[0], code: code[1] };
}

// La `n`-ième ligne de l'écran, déjà écrite ou à venir, qui satisfait `voulu`.
function nIemeLigne(n, voulu) {
  let vues = 0;
  return ecran.ligne((l) => voulu(l) && ++vues >= n);
}

// Le numéro de chaque appui que l'écran a transmis à l'agent.
function numerosAppuis() {
  return ecran.lignes.map((l) => l.match(/appui n°(\d+) sur /)).filter(Boolean).map((m) => m[1]);
}

// Ce que fait la tablette honnête, par la page seule : ouvrir le lien d'appairage,
// attendre les touches (le flux est ouvert et a donné la vue), appuyer une fois, attendre
// le compte rendu ; puis, dans un stockage neuf (l'appli de l'écran d'accueil), taper le
// code d'une autre demande et attendre les touches. C'est la seule partie de l'essai qui
// dépend de la façon d'appairer ; le reste ne regarde que ce qui est passé sur le lien.
// Rend les contextes, ouverts.
async function tabletteHonnete() {
  const nouveau = async () => {
    const c = await navigateur.newContext({ viewport: { width: 800, height: 600 } });
    c.setDefaultTimeout(PATIENCE);
    return c;
  };
  const touche = `.touche[data-id="${TOUCHE}"]:not([disabled])`;
  const parLien = await nouveau();
  const page = await parLien.newPage();
  await page.goto((await appairer()).lien);
  await page.locator(touche).click();
  const appui = await ecran.ligne((l) => new RegExp(`appui n°\\d+ sur ${TOUCHE}$`).test(l));
  const numero = appui.match(/n°(\d+)/)[1];
  await ecran.ligne((l) => l.includes(`compte rendu n°${numero} `));

  const parCode = await nouveau();
  const appli = await parCode.newPage();
  await appli.goto(ecran.url);
  await appli.locator("#code").fill((await appairer()).code);
  await appli.locator("#appairage-formulaire button[type=submit]").click();
  await appli.locator(touche).waitFor();
  return [parLien, parCode];
}

// Chaque envoi du tiers, connexion rejouée ou requête forgée, avec ce qu'il était (quoi).
function envois(r) {
  return [
    ...r.rejeux.map((e) => ({ quoi: "tel quel : " + e.echanges.map((x) => x.requete).join(", "), ...e })),
    ...r.forgees.map((e) => ({
      quoi: `forgé : ${e.echanges[0].requete} cookies [${e.cookies}] en-têtes [${e.entetes}]`, ...e,
    })),
  ];
}

function garder(nom, chemin) {
  if (!process.env.TAVEXO_CAPTURES || !existsSync(chemin)) return;
  mkdirSync(process.env.TAVEXO_CAPTURES, { recursive: true });
  copyFileSync(chemin, path.join(process.env.TAVEXO_CAPTURES, nom));
}

before(async () => {
  reseau.creer();
  ecran = await demarrerEcran(["--port", "0", "--jeton", JETON, "--web", `${reseau.adresses.ecran}:0`],
    { HOME: home }, reseau.devant("ecran"));
  ecrireConfig(fichierConfig, {
    ecran: `127.0.0.1:${ecran.port}`,
    machine: "mac-capture",
    jeton: JETON,
    touches: [{ id: TOUCHE, libelle: "Compter", commande: ["sh", "-c", 'echo lancée >> "$0"', compte] }],
  });
  agent = lancerAgent(home, reseau.devant("ecran"));
  navigateur = await chromium.launch({
    executablePath: reseau.chromiumDans("tablette", process.env.TAVEXO_CHROMIUM),
    headless: true,
    args: ARGUMENTS_CHROMIUM,
  });
});

after(async () => {
  try {
    if (navigateur) await navigateur.close();
    await arreter([agent, ecran && ecran.processus]);
  } finally {
    reseau.detruire();
    garder("lien.pcap", fichierCapture);
    rmSync(home, { recursive: true, force: true });
  }
});

test("la tablette s'appaire, appuie une fois et reçoit le flux, sous la capture du lien", async () => {
  const capture = await reseau.capturer(fichierCapture);
  tablette = await tabletteHonnete();
  await capture.arreter();
  assert.equal(readFileSync(compte, "utf8"), "lancée\n");
});

test("depuis une autre adresse, ce que la capture a vu ne lance la commande aucune fois de plus", async (t) => {
  assert.ok(tablette, "la tablette ne s'est pas appairée : rien à rejouer");
  const avant = numerosAppuis().length;
  const { stdout } = await reseau.executer("tiers", "python3",
    [path.join(ICI, "rejouer.py"), fichierCapture, new URL(ecran.url).host],
    { timeout: 2 * PATIENCE, maxBuffer: 64 << 20 });
  rejeu = JSON.parse(stdout);
  if (process.env.TAVEXO_CAPTURES) {
    mkdirSync(process.env.TAVEXO_CAPTURES, { recursive: true });
    writeFileSync(path.join(process.env.TAVEXO_CAPTURES, "rejeu.json"), stdout);
  }
  // Une capture qui n'aurait pas vu l'appui ni le flux ne prouverait rien.
  const vues = rejeu.capture.requetes.map((r) => `${r.methode} ${r.cible.split("?")[0]} ${r.statut}`);
  assert.ok(vues.includes("POST /appui 200") && vues.includes("GET /evenements 200"),
    "la capture n'a pas vu l'appui et le flux de la tablette : " + vues.join(", "));
  assert.deepEqual(rejeu.capture.clients, [reseau.adresses.tablette], "la capture a vu d'autres clients que la tablette");
  assert.ok(rejeu.forgees.length > 0, "aucune requête forgée");
  t.diagnostic(`capturé : ${rejeu.capture.connexions} connexions, ${rejeu.capture.requetes.length} requêtes, ` +
    `cookies ${rejeu.capture.cookies.join(" ")}, en-têtes ${rejeu.capture.entetes.join(" ")}, ` +
    `paramètres ${rejeu.capture.parametres.join(" ")} ; forgé : ${rejeu.forgees.length} requêtes` +
    (rejeu.coupee ? " (bornées)" : ""));

  // Chaque appui accepté par l'écran est allé à l'agent avant la réponse : on attend sa
  // ligne, puis le compte rendu de chacun, pour compter les commandes une fois finies.
  const acceptes = envois(rejeu).flatMap((envoi) => envoi.echanges
    .filter((e) => e.requete.startsWith("POST /appui") && e.statut === 200).map(() => envoi.quoi));
  if (acceptes.length > 0) await nIemeLigne(avant + acceptes.length, (l) => /appui n°\d+ sur /.test(l));
  for (const n of numerosAppuis()) await ecran.ligne((l) => l.includes(`compte rendu n°${n} `));
  const lancees = readFileSync(compte, "utf8").split("\n").filter(Boolean).length;
  assert.equal(lancees - 1, 0, `la commande a tourné ${lancees - 1} fois de plus ; ` +
    `${acceptes.length} appuis acceptés :\n  ${acceptes.join("\n  ")}`);
});

test("aucune demande rejouée ou forgée ne lit un événement du flux", () => {
  assert.ok(rejeu, "pas de rejeu");
  const lus = envois(rejeu).flatMap((envoi) => envoi.echanges.filter((e) => e.evenements)
    .map((e) => `${envoi.quoi} → ${e.octets} octets`));
  const octets = envois(rejeu).reduce((n, envoi) =>
    n + envoi.echanges.filter((e) => e.evenements).reduce((m, e) => m + e.octets, 0), 0);
  assert.equal(lus.length, 0, `${lus.length} flux ont donné des événements (${octets} octets lus), dont :\n  ` +
    lus.slice(0, 12).join("\n  "));
});
