// La page de tavexo-ecran dans un vrai navigateur : le vrai tavexo-ecran avec son côté
// web, un vrai agent dans un HOME jetable (outils du Mac remplacés par ceux de
// scripts/outils-simules), et le chromium du système piloté par playwright-core.
//
// Les essais se suivent sur la même page et le même agent, dans l'ordre du fichier :
// chacun part de l'état laissé par le précédent.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { createHash, createHmac } from "node:crypto";
import { once } from "node:events";
import { existsSync, rmSync, writeFileSync } from "node:fs";
import path from "node:path";
import { adresseReseau, arreter, creerHome, demarrerEcran, ecrireConfig, lancerAgent, ouvrirNavigateur, SANS_RESEAU } from "./commun.mjs";

const SOURCE = process.env.TAVEXO_SOURCE;
const CAPTURE = process.env.TAVEXO_CAPTURE;

const { home, fichierConfig } = creerHome("tavexo-navigateur-");
const porte = path.join(home, "porte"); // la commande « fichier » attend qu'elle existe
const cible = path.join(home, "cible"); // … puis crée ce fichier
const confirme = path.join(home, "confirme");

let ecran; // { processus, lignes, ligne, port, url }
let agent;
let config;
let navigateur; // { navigateur, page, fermer }
let page;
// Les plaintes du navigateur contre la politique de sécurité de la page : elle n'en
// doit causer aucune (ni script, ni style, ni image, ni flux bloqués).
const violations = [];
function guetterViolations(p) {
  p.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) violations.push(m.text());
  });
}

function tuile(id) {
  return page.locator(`.touche[data-id="${id}"]`);
}

const JETON = "un jeton à moi, assez long";

before(async () => {
  // --web-jeton : la page demande le jeton sur la machine même. Celui de l'exemple du
  // README, « à » compris : la page l'envoie en UTF-8.
  ecran = await demarrerEcran(["--port", "0", "--jeton", JETON, "--battement", "1", "--web", "127.0.0.1:0", "--web-jeton"]);

  config = {
    ecran: `127.0.0.1:${ecran.port}`,
    machine: "mac-essai",
    jeton: JETON,
    touches: [
      { id: "notes", libelle: "Notes", application: "com.apple.Notes" },
      { id: "safari", libelle: "Safari", application: "com.apple.Safari" },
      {
        id: "fichier", libelle: "Créer le fichier", icone: "📄",
        commande: ["sh", "-c", 'while [ ! -e "$0" ]; do sleep 0.05; done; touch "$1"', porte, cible],
      },
      { id: "sauvegarde", libelle: "Sauvegarde", icone: path.join(SOURCE, "exemples", "sauvegarde.png"), commande: ["true"] },
      { id: "echec", libelle: "Échec", commande: ["sh", "-c", "echo 'disque plein' >&2; exit 3"] },
      { id: "eteindre", libelle: "Éteindre l'écran", icone: "🌙", confirmer: true, commande: ["touch", confirme] },
    ],
  };
  ecrireConfig(fichierConfig, config);
  agent = lancerAgent(home);

  navigateur = await ouvrirNavigateur({ width: 1000, height: 540 });
  page = navigateur.page;
  guetterViolations(page);
  await page.goto(ecran.url);
});

after(async () => {
  writeFileSync(porte, "");
  if (navigateur) await navigateur.fermer();
  await arreter([agent, ecran && ecran.processus]);
  rmSync(home, { recursive: true, force: true });
});

test("la page demande le jeton une fois, et refuse un faux", async () => {
  const voile = page.locator("#jeton-formulaire");
  await voile.waitFor();
  // Sur la machine même, c'est --web-jeton qui le demande : ni tablette ni Mac dans ses
  // mots, et aucun appairage proposé.
  assert.doesNotMatch(await voile.innerText(), /ouverte au réseau|tablette|Mac/);
  assert.match(await voile.innerText(), /demande son jeton/);
  assert.equal(await page.locator("#appairage-formulaire").isVisible(), false);
  // Un faux, avec « € » : refusé en le disant (un en-tête ne l'aurait pas porté).
  await page.locator("#jeton").fill("un jeton à moi, assez long, 5 €");
  await page.locator("#jeton-formulaire button[type=submit]").click();
  await page.locator("#jeton-erreur", { hasText: "Jeton refusé." }).waitFor();
  assert.equal(await voile.isVisible(), true);
  await page.locator("#jeton").fill(JETON);
  await page.locator("#jeton-formulaire button[type=submit]").click();
  await voile.waitFor({ state: "hidden" });
  // Gardé pour l'onglet : un rechargement ne le redemande pas.
  await page.reload();
  await page.locator(".touche").first().waitFor();
  assert.equal(await voile.isVisible(), false);
});

test("un jeton avec « à » et « € » s'entre tel quel", async () => {
  const jeton = "à 5 € près, un jeton assez long";
  const autre = await demarrerEcran(["--port", "0", "--jeton", jeton, "--web", "127.0.0.1:0", "--web-jeton"]);
  const p = await navigateur.navigateur.newPage();
  try {
    guetterViolations(p);
    await p.goto(autre.url);
    await p.locator("#jeton-formulaire").waitFor();
    await p.locator("#jeton").fill(jeton);
    await p.locator("#jeton-formulaire button[type=submit]").click();
    await p.locator("#jeton-formulaire").waitFor({ state: "hidden" });
    // La session du jeton ouvre le flux : la première vue (sans agent) arrive.
    await p.locator(".grille.attente").waitFor({ state: "attached" });
  } finally {
    await p.close();
    await arreter([autre.processus]);
  }
});

test("toutes les touches, dans l'ordre, avec libellés et icônes", async () => {
  await page.locator("#agent", { hasText: "mac-essai" }).waitFor();
  await page.locator(".touche").nth(5).waitFor();
  const libelles = await page.locator(".touche .libelle").allTextContents();
  assert.deepEqual(libelles, ["Notes", "Safari", "Créer le fichier", "Sauvegarde", "Échec", "Éteindre l'écran"]);
  // Les icônes des applications (mdfind, plutil, sips remplaçants) et du PNG configuré :
  // des images chargées, réduites à 128 pixels au plus.
  for (const id of ["notes", "safari", "sauvegarde"]) {
    const img = tuile(id).locator("img");
    await img.waitFor();
    await page.waitForFunction((e) => e.complete && e.naturalWidth > 0, await img.elementHandle());
    const [largeur, hauteur] = await img.evaluate((e) => [e.naturalWidth, e.naturalHeight]);
    assert.ok(largeur > 0 && largeur <= 128 && hauteur <= 128, `${id} : ${largeur}x${hauteur}`);
  }
  assert.equal(await tuile("fichier").locator(".emoji").textContent(), "📄");
  // Sans icône : le libellé seul (et son initiale), aucune image.
  assert.equal(await tuile("echec").locator("img").count(), 0);
  assert.equal(await tuile("notes").getAttribute("data-etat"), "fermee");
});

test("une commande qui crée un fichier : en cours, puis fait", async () => {
  await tuile("fichier").click();
  await tuile("fichier").locator(".pastille.en-cours").waitFor();
  assert.equal(await tuile("fichier").getAttribute("data-etat"), "en_cours");
  assert.equal(existsSync(cible), false);
  writeFileSync(porte, "");
  await tuile("fichier").locator('.flash[data-issue="fait"]').waitFor();
  await tuile("fichier").locator('.dernier[data-issue="fait"]').waitFor();
  assert.equal(await tuile("fichier").getAttribute("data-etat"), "repos");
  // « fait » et son âge ; le « code 0 » du fil n'apprend rien à personne.
  assert.match(await tuile("fichier").locator(".dernier").innerText(), /^✓ fait · (à l'instant|il y a \d+ s)$/);
  assert.equal(existsSync(cible), true);
});

test("une commande en échec montre « échoué » et son détail", async () => {
  await tuile("echec").click();
  const flash = tuile("echec").locator('.flash[data-issue="echoue"]');
  await flash.waitFor();
  assert.match(await flash.textContent(), /échoué.*disque plein/);
  const dernier = tuile("echec").locator('.dernier[data-issue="echoue"]');
  await dernier.waitFor();
  // Espace insécable avant les deux-points : « : » ne commence jamais une ligne.
  assert.equal(await dernier.locator(".detail").textContent(), "code 3\u00a0: disque plein");
  // L'âge court dans la page, sans nouveau message de l'agent.
  await page.waitForFunction(() => {
    const age = document.querySelector('.touche[data-id="echec"] .dernier .age');
    return age && /il y a [2-9] s/.test(age.textContent);
  });
});

test("une application se montre ouverte après son appui", async () => {
  await tuile("notes").click();
  await tuile("notes").locator('.flash[data-issue="fait"]').waitFor();
  // L'agent voit l'application ouverte à son prochain tour de guet.
  await page.locator('.touche[data-id="notes"][data-etat="ouverte"] .pastille.ouverte').waitFor();
});

test("une touche à confirmer demande d'abord, et Annuler n'envoie rien", async () => {
  const voile = page.locator("#confirmation");
  await tuile("eteindre").click();
  await voile.waitFor();
  assert.match(await page.locator("#confirmation-titre").textContent(), /Éteindre l'écran/);
  await page.locator("#confirmation-non").click();
  await voile.waitFor({ state: "hidden" });

  await tuile("eteindre").click();
  await voile.waitFor();
  await page.locator("#confirmation-oui").click();
  await tuile("eteindre").locator('.dernier[data-issue="fait"]').waitFor();
  assert.equal(existsSync(confirme), true);
  // Un seul appui est parti pour cette touche : celui qui a été confirmé.
  assert.equal(ecran.lignes.filter((l) => / sur eteindre$/.test(l)).length, 1);

});

test("capture d'écran : une commande en cours parmi les autres", async () => {
  rmSync(porte);
  await tuile("fichier").click();
  await tuile("fichier").locator(".pastille.en-cours").waitFor();
  // Les comptes rendus passés, la grille telle qu'on la regarde.
  await page.waitForFunction(() => document.querySelector(".flash") === null);
  if (CAPTURE) await page.screenshot({ path: CAPTURE });
  writeFileSync(porte, "");
  await tuile("fichier").locator('.pastille.en-cours').waitFor({ state: "detached" });
});

test("une relecture de config.json redessine la grille", async () => {
  // Safari retirée, Échec renommée et placée en tête.
  const touches = config.touches.filter((t) => t.id !== "safari" && t.id !== "echec");
  touches.unshift({ ...config.touches.find((t) => t.id === "echec"), libelle: "Échec (renommée)" });
  writeFileSync(fichierConfig, JSON.stringify({ ...config, touches }));
  await page.waitForFunction(() => document.querySelectorAll(".touche").length === 5);
  const libelles = await page.locator(".touche .libelle").allTextContents();
  assert.deepEqual(libelles, ["Échec (renommée)", "Notes", "Créer le fichier", "Sauvegarde", "Éteindre l'écran"]);
  // Le dernier résultat de la touche déplacée la suit.
  await tuile("echec").locator('.dernier[data-issue="echoue"]').waitFor();
});

test("un config.json cassé montre le bandeau d'erreur", async () => {
  writeFileSync(fichierConfig, '{ cassé');
  const bandeau = page.locator("#bandeau");
  await bandeau.waitFor();
  assert.match(await bandeau.textContent(), /config\.json/);
  // L'agent garde les touches de la lecture d'avant : le bandeau le dit.
  assert.equal(await page.locator("#bandeau-suite").isVisible(), true);
  assert.equal(await page.locator(".touche").count(), 5);
});

test("le détail d'une touche, par un appui long : résultat entier, âge, état", async () => {
  const b = await tuile("echec").boundingBox();
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2);
  await page.mouse.down();
  const voile = page.locator("#detail");
  await voile.waitFor();
  await page.mouse.up();
  const texte = await voile.innerText();
  assert.match(texte, /Échec \(renommée\)/);
  assert.match(texte, /échoué/);
  assert.match(texte, /code 3\u00a0: disque plein/);
  assert.match(texte, /il y a \d+ (s|min)/);
  assert.match(texte, /au repos/);
  await page.locator("#detail-fermer").click();
  await voile.waitFor({ state: "hidden" });
  // L'appui tenu n'a pas appuyé la touche.
  assert.equal(ecran.lignes.filter((l) => / sur echec$/.test(l)).length, 1);
});

test("l'agent arrêté : « en attente de l'agent »", async () => {
  agent.kill("SIGTERM");
  await once(agent, "exit");
  await page.locator("#agent", { hasText: "en attente de l'agent" }).waitFor();
  assert.equal(await page.locator(".grille.attente").count(), 1);
  // Le refus de config.json était celui de l'agent parti : il ne reste pas affiché.
  assert.equal(await page.locator("#bandeau").isVisible(), false);
});

test("ouverte au réseau : aucun jeton n'ouvre la page, seul l'appairage", {
  skip: SANS_RESEAU,
}, async () => {
  const jetonReseau = "jeton-du-reseau-essai";
  const autre = await demarrerEcran(["--port", "0", "--jeton", jetonReseau, "--web", `${adresseReseau.address}:0`]);
  try {
    const p = await navigateur.navigateur.newPage();
    guetterViolations(p);
    await p.goto(autre.url);
    // Le flux est refusé sans appairage : aucune vue, et la page dit comment appairer,
    // sans champ pour le jeton.
    const boite = p.locator("#appairage-formulaire");
    await boite.waitFor();
    assert.match(await boite.innerText(), /tavexo-ecran appairer/);
    assert.equal(await p.locator("#jeton-formulaire").isVisible(), false);
    assert.equal(await p.locator(".grille.attente").count(), 0);
    // Le jeton des agents, même juste, n'y fait rien : ni en session, ni en en-tête.
    const essais = await p.evaluate(async (jeton) => {
      const session = await fetch("/jeton", {
        method: "POST", headers: { "Content-Type": "application/json" }, body: JSON.stringify({ jeton }),
      });
      const flux = await fetch("/evenements", { headers: { "X-Tavexo-Jeton": jeton } });
      return { session: session.status, texte: await session.text(), flux: flux.status };
    }, jetonReseau);
    assert.equal(essais.session, 403);
    assert.match(essais.texte, /appairez cette tablette/);
    assert.equal(essais.flux, 403);
    await p.close();
  } finally {
    await arreter([autre.processus]);
  }
});

test("le manifeste de l'écran d'accueil et ses icônes sont servis", async () => {
  const manifeste = await page.evaluate(async () => {
    const lien = document.querySelector('link[rel="manifest"]');
    const r = await fetch(lien.href);
    const m = await r.json();
    const icones = [];
    for (const i of m.icons) {
      const ri = await fetch(new URL(i.src, lien.href));
      icones.push({ src: i.src, statut: ri.status, type: ri.headers.get("Content-Type"), voulu: i.type });
    }
    return { statut: r.status, type: r.headers.get("Content-Type"), display: m.display, icones };
  });
  assert.equal(manifeste.statut, 200);
  assert.equal(manifeste.type, "application/manifest+json");
  assert.equal(manifeste.display, "fullscreen");
  assert.ok(manifeste.icones.length >= 2);
  for (const i of manifeste.icones) {
    assert.equal(i.statut, 200, i.src);
    assert.equal(i.type, i.voulu, i.src);
  }
});

// La page charge /sha256.js sous sa politique, et la bibliothèque y calcule comme
// OpenSSL (node:crypto) : clé en octets, texte en UTF-8.
test("la page a SHA-256 et HMAC-SHA-256 par /sha256.js", async () => {
  const cle = [0, 1, 2, 0xfe, 0xff];
  const message = "POST /appui à 3 € 😀";
  const calcule = await page.evaluate(([c, m]) => ({
    hmac: sha256.hmac.hex(new Uint8Array(c), m),
    empreinte: sha256.hex(m),
  }), [cle, message]);
  assert.equal(calcule.hmac, createHmac("sha256", Buffer.from(cle)).update(message, "utf8").digest("hex"));
  assert.equal(calcule.empreinte, createHash("sha256").update(message, "utf8").digest("hex"));
});

test("aucune violation de la politique de sécurité de la page", () => {
  assert.deepEqual(violations, []);
});
