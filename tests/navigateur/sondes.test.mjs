// Des touches qui montrent ce que dit leur sonde : la valeur sous le libellé, la touche
// allumée quand la sonde dit oui, comme avant quand elle dit non ou ne sait pas. Aux
// quatre tailles, aucun texte ne chevauche un autre ni ne sort de sa touche, la valeur
// est sous le libellé, et chaque texte d'une touche allumée se lit sur son fond ; les
// captures restent dans le dossier de construction (TAVEXO_CAPTURES).
//
// Le vrai tavexo-ecran, le chromium du système, et un faux agent branché sur le port
// des agents : il envoie les états que l'essai choisit, sonde comprise.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { arreter, auRepos, brancherFauxAgent, demarrerEcran, ouvrirNavigateur } from "./commun.mjs";
import { mesurer } from "./mesure.mjs";

const CAPTURES = process.env.TAVEXO_CAPTURES;

let ecran; // { processus, lignes, ligne, port, url }
let agent; // { envoyer, ligne, fermer }
let navigateur; // { navigateur, page, fermer }
let page;

const commande = (id, libelle, icone) => ({ id, libelle, genre: "commande", delai: 60, confirmer: false, ...(icone ? { icone: { emoji: icone } } : {}) });
const touches = [
  commande("son", "Volume de sortie", "🔊"),
  commande("muet", "Muet", "🔇"),
  commande("wifi", "Wi-Fi"),
  commande("batterie", "Batterie du MacBook Pro", "🔋"),
  commande("service", "Santé du service de sauvegarde distante"),
  { id: "notes", libelle: "Notes", genre: "application", confirmer: false },
  commande("mot", "Mot"),
  commande("inconnue", "Sonde qui ne sait pas"),
  commande("sans", "Sans sonde", "🕒"),
];
const QUARANTE = "82 %; en décharge; 4:12 restantes, prés…"; // 40 caractères, coupé par l'agent
const etats = [
  { id: "son", en_cours: false, valeur: "45 %", actif: true },
  { id: "muet", en_cours: false, actif: true },
  { id: "wifi", en_cours: false, valeur: "Wi-Fi Power (en0): Off", actif: false },
  { id: "batterie", en_cours: false, valeur: QUARANTE, actif: true,
    dernier: { issue: "echoue", detail: "code 1 : pmset: impossible de lire l'état de la batterie (IOPS)", age: 75 } },
  { id: "service", en_cours: true, valeur: "HTTP 200 · 12 ms", actif: true },
  { id: "notes", ouverte: true, valeur: "3 fenêtres", actif: true },
  { id: "mot", en_cours: false, valeur: "ValeurSansEspaceQuiRemplitQuaranteCaract", actif: true },
  { id: "inconnue", en_cours: false, valeur: "??" },
  { id: "sans", en_cours: false, dernier: { issue: "fait", detail: "code 0", age: 3 } },
];
const allumees = etats.filter((e) => e.actif === true).map((e) => e.id);

const tuile = (id) => page.locator(`.touche[data-id="${id}"]`);
const etat = (e) => agent.envoyer({ type: "etat", ...e });

before(async () => {
  ecran = await demarrerEcran(["--port", "0", "--jeton", "jeton-essai", "--silence", "600", "--web", "127.0.0.1:0"]);
  agent = await brancherFauxAgent(ecran.port, "mac-sondes", "jeton-essai");
  agent.envoyer({ type: "touches", touches });
  for (const e of etats) etat(e);
  navigateur = await ouvrirNavigateur({ width: 1024, height: 768 });
  page = navigateur.page;
  await page.goto(ecran.url);
  await tuile("sans").locator(".dernier").waitFor();
});

after(async () => {
  if (agent) agent.fermer();
  if (navigateur) await navigateur.fermer();
  await arreter([ecran && ecran.processus]);
});

// Ce qu'une touche montre de sa sonde, tel que le navigateur l'a posé.
function lireTouches() {
  // Luminance relative et contraste, selon la définition du W3C.
  const luminance = ([r, g, b]) => {
    const c = [r, g, b].map((v) => {
      const x = v / 255;
      return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const contraste = (a, b) => {
    const [x, y] = [luminance(a), luminance(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const couleurs = (texte) => [...texte.matchAll(/rgba?\(([^)]+)\)/g)].map((m) => m[1].split(",").map(Number));
  return [...document.querySelectorAll(".touche")].map((b) => {
    const s = getComputedStyle(b);
    // Le fond : les arrêts du dégradé, ou la couleur unie.
    const fonds = couleurs(s.backgroundImage).length > 0 ? couleurs(s.backgroundImage) : couleurs(s.backgroundColor);
    const libelle = b.querySelector(".libelle").getBoundingClientRect();
    const v = b.querySelector(".valeur");
    const etatBoite = b.querySelector(".etat");
    // Le pire contraste d'un texte de la touche (hors compte rendu, posé sur son voile).
    let pire = Infinity;
    let pireTexte = "";
    const marche = document.createTreeWalker(b, NodeFilter.SHOW_TEXT);
    for (let n = marche.nextNode(); n; n = marche.nextNode()) {
      if (!n.textContent.trim() || n.parentElement.closest(".flash")) continue;
      const couleur = couleurs(getComputedStyle(n.parentElement).color)[0];
      for (const f of fonds) {
        const c = contraste(couleur, f);
        if (c < pire) [pire, pireTexte] = [c, n.textContent];
      }
    }
    return {
      id: b.dataset.id,
      allumee: b.classList.contains("allumee"),
      actif: b.dataset.actif,
      bord: s.borderTopColor,
      fond: s.backgroundImage,
      aria: b.getAttribute("aria-label"),
      cadre: b.getBoundingClientRect().toJSON(),
      libelle: libelle.toJSON(),
      valeur: v ? { texte: v.textContent, boite: v.getBoundingClientRect().toJSON() } : null,
      etat: etatBoite ? etatBoite.getBoundingClientRect().toJSON() : null,
      pire, pireTexte,
    };
  });
}

test("chaque touche dit ce que dit sa sonde", async () => {
  const lues = new Map((await page.evaluate(lireTouches)).map((t) => [t.id, t]));
  for (const e of etats) {
    const t = lues.get(e.id);
    assert.equal(t.valeur ? t.valeur.texte : undefined, e.valeur, e.id);
    assert.equal(t.allumee, e.actif === true, `${e.id} allumée`);
    assert.equal(t.actif, e.actif === undefined ? undefined : String(e.actif), e.id);
  }
  // Éteinte, inconnue ou sans sonde : le fond et le liseré d'une touche ordinaire.
  for (const id of ["wifi", "inconnue", "sans"]) {
    assert.equal(lues.get(id).fond, lues.get("sans").fond, id);
    assert.equal(lues.get(id).bord, lues.get("sans").bord, id);
  }
  // Allumée : un autre fond, un liseré ambré (bleu pendant une exécution).
  for (const id of allumees) {
    assert.notEqual(lues.get(id).fond, lues.get("sans").fond, id);
    assert.equal(lues.get(id).bord, id === "service" ? "rgb(91, 140, 255)" : "rgb(255, 207, 74)", id);
  }
  assert.equal(lues.get("son").aria, "Volume de sortie, 45 %, allumée");
  assert.equal(lues.get("wifi").aria, "Wi-Fi, Wi-Fi Power (en0): Off, éteinte");
  assert.equal(lues.get("sans").aria, "Sans sonde");
});

const tailles = [
  { largeur: 390, hauteur: 844, nom: "telephone" },
  { largeur: 768, hauteur: 1024, nom: "tablette-portrait" },
  { largeur: 1024, hauteur: 768, nom: "tablette" },
  { largeur: 1366, hauteur: 1024, nom: "grande-tablette" },
];

for (const taille of tailles) {
  test(`${taille.largeur}×${taille.hauteur} : la valeur sous le libellé, rien l'un sur l'autre, tout lisible`, async () => {
    await page.setViewportSize({ width: taille.largeur, height: taille.hauteur });
    await auRepos(page);
    const m = await page.evaluate(mesurer);
    const lues = await page.evaluate(lireTouches);
    if (CAPTURES) {
      mkdirSync(CAPTURES, { recursive: true });
      await page.screenshot({ path: path.join(CAPTURES, `sondes-${taille.nom}-${taille.largeur}x${taille.hauteur}.png`), fullPage: true });
    }
    const pire = Math.min(...lues.map((t) => t.pire));
    console.log(`${taille.largeur}×${taille.hauteur} : ${m.colonnes} colonnes, ${m.chevauchements.length} chevauchements, ` +
      `${m.coupes.length} textes coupés, contraste le plus faible ${pire.toFixed(2)}`);
    assert.deepEqual(m.chevauchements, []);
    assert.deepEqual(m.coupes, []);
    assert.ok(m.largeurPage <= taille.largeur, `page plus large que l'écran : ${m.largeurPage}`);
    const marge = 1;
    for (const t of lues) {
      if (!t.valeur) continue;
      const v = t.valeur.boite;
      assert.ok(v.top >= t.libelle.bottom - marge, `${t.id} : valeur à ${v.top}, libellé fini à ${t.libelle.bottom}`);
      assert.ok(v.left >= t.cadre.left && v.right <= t.cadre.right, `${t.id} : valeur hors de sa touche`);
      if (t.etat) assert.ok(v.bottom <= t.etat.top + marge, `${t.id} : valeur sur l'état`);
    }
    // 4,5 : le seuil des textes ordinaires ; vrai pour chaque texte de chaque touche.
    for (const t of lues) assert.ok(t.pire >= 4.5, `${t.id} : « ${t.pireTexte} » à ${t.pire.toFixed(2)}`);
  });
}

test("un état nouveau change la touche sur place, un état sans sonde l'éteint", async () => {
  await page.setViewportSize({ width: 1024, height: 768 });
  etat({ id: "son", en_cours: false, valeur: "50 %", actif: true });
  etat({ id: "muet", en_cours: false });
  etat({ id: "wifi", en_cours: false, valeur: "Wi-Fi Power (en0): On", actif: true });
  await tuile("son").locator(".valeur", { hasText: "50 %" }).waitFor();
  await page.locator('.touche[data-id="muet"]:not(.allumee):not([data-actif])').waitFor();
  await page.locator('.touche[data-id="wifi"].allumee .valeur', { hasText: "On" }).waitFor();
  assert.equal(await tuile("muet").locator(".valeur").count(), 0);

  // Une valeur qui n'est pas un texte : l'écran écarte la ligne et le dit ; la touche
  // garde ce qu'elle montrait.
  agent.ligne('{"type":"etat","id":"son","en_cours":false,"valeur":45,"actif":false}');
  await ecran.ligne((l) => l.includes("champ « valeur » : un texte était attendu, un nombre est venu"));
  etat({ id: "sans", en_cours: false, dernier: { issue: "fait", detail: "code 0", age: 0 } });
  await page.waitForFunction(() => document.querySelector('.touche[data-id="sans"] .dernier .age')?.textContent === "à l'instant");
  assert.equal(await tuile("son").locator(".valeur").textContent(), "50 %");
  assert.equal(await tuile("son").getAttribute("data-actif"), "true");
});

test("le détail dit la valeur, le voyant et depuis quand, sur un téléphone", async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  const voile = page.locator("#detail");
  const cas = [
    { id: "son", attendus: [/Valeur\s*50 %/, /Voyant\s*allumé/, /Depuis\s*\d\d:\d\d \((à l'instant|il y a \d+ s)\)/] },
    { id: "inconnue", attendus: [/Valeur\s*\?\?/, /Voyant\s*inconnu/, /Depuis/] },
    { id: "muet", absents: [/Valeur/, /Voyant/, /Depuis/] },
  ];
  for (const c of cas) {
    await tuile(c.id).click({ button: "right" });
    await voile.waitFor();
    const texte = await voile.innerText();
    for (const r of c.attendus || []) assert.match(texte, r, c.id);
    for (const r of c.absents || []) assert.doesNotMatch(texte, r, c.id);
    if (CAPTURES && c.id === "son") await page.screenshot({ path: path.join(CAPTURES, "sondes-detail-telephone-390x844.png") });
    await page.locator("#detail-fermer").click();
    await voile.waitFor({ state: "hidden" });
  }
});
