// La page tient sa vue à coups de deltas : chacun sur la touche et la machine qu'il
// nomme, et un trou (un delta qui part d'après la version de la vue, ou qui nomme ce
// qu'elle n'a pas) lui fait redemander la vue entière sans rien appliquer. Le flux est
// remplacé dans la page par un faux que l'essai alimente : l'ordre et le contenu des
// événements sont ainsi ceux que l'essai choisit, trous compris, sans dépendre d'un
// écran qui n'en fait pas.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { arreter, demarrerEcran, ouvrirNavigateur } from "./commun.mjs";

let ecran; // { processus, lignes, ligne, port, url }
let navigateur; // { navigateur, page, fermer }
let page;

function touches() {
  return [
    { id: "trace", libelle: "Trace", genre: "commande", confirmer: false },
    { id: "notes", libelle: "Notes", genre: "application", confirmer: false },
  ];
}

// Deux Mac aux mêmes ids ; mac-a, la principale, est montrée.
function vue(version) {
  return {
    version, accueilli: true, machine: "mac-a", touches: touches(), jeton_requis: false, reseau: false,
    machines: [
      { nom: "mac-a", accueilli: true, touches: touches() },
      { nom: "mac-b", accueilli: true, touches: touches() },
    ],
  };
}

// Émet `type` sur le dernier flux ouvert par la page.
async function emettre(type, donnees) {
  await page.evaluate(([t, d]) => window.fluxOuverts.at(-1).emettre(t, d), [type, donnees]);
}
const fluxOuverts = () => page.evaluate(() => window.fluxOuverts.length);
const tuile = (id) => page.locator(`.touche[data-id="${id}"]`);
const classes = async (id) => (await tuile(id).getAttribute("class")).split(/\s+/);

before(async () => {
  ecran = await demarrerEcran(["--port", "0", "--jeton", "jeton-essai", "--web", "127.0.0.1:0"]);
  navigateur = await ouvrirNavigateur({ width: 1024, height: 768 });
  page = navigateur.page;
  await page.addInitScript(() => {
    window.fluxOuverts = [];
    class FauxFlux extends EventTarget {
      constructor(url) {
        super();
        this.url = url;
        this.readyState = FauxFlux.CONNECTING;
        window.fluxOuverts.push(this);
        queueMicrotask(() => {
          this.readyState = FauxFlux.OPEN;
          this.dispatchEvent(new Event("open"));
        });
      }
      close() { this.readyState = FauxFlux.CLOSED; }
      emettre(type, donnees) {
        if (this.readyState !== FauxFlux.CLOSED) {
          this.dispatchEvent(new MessageEvent(type, { data: JSON.stringify(donnees) }));
        }
      }
    }
    FauxFlux.CONNECTING = 0;
    FauxFlux.OPEN = 1;
    FauxFlux.CLOSED = 2;
    window.EventSource = FauxFlux;
  });
});

after(async () => {
  if (navigateur) await navigateur.fermer();
  await arreter([ecran && ecran.processus]);
});

test("chaque delta change la touche et la machine qu'il nomme, et rien d'autre", async () => {
  await page.goto(ecran.url);
  await page.waitForFunction(() => window.fluxOuverts.length === 1);
  await emettre("vue", vue(5));
  await tuile("trace").waitFor();

  // Le même id sur l'autre Mac : rien ne bouge ici.
  await emettre("delta", { de: 5, a: 6, touches: [{ machine: "mac-b", id: "trace", en_cours: true }] });
  await emettre("delta", { de: 6, a: 7, touches: [{ machine: "mac-a", id: "notes", ouverte: true }] });
  await page.locator('.touche[data-id="notes"].ouverte').waitFor();
  assert.equal((await classes("trace")).includes("en-cours"), false, "l'état de mac-b est tombé sur mac-a");

  // Un état fini remplace les champs d'état d'avant : « en cours » part, le dernier
  // résultat arrive.
  await emettre("delta", { de: 7, a: 8, touches: [{ machine: "mac-a", id: "trace", en_cours: true }] });
  await page.locator('.touche[data-id="trace"].en-cours').waitFor();
  await emettre("delta", {
    de: 8, a: 9,
    touches: [{ machine: "mac-a", id: "trace", en_cours: false, dernier: { issue: "echoue", detail: "code 3", age: 0 } }],
  });
  await page.locator('.touche[data-id="trace"] .dernier[data-issue="echoue"]').waitFor();
  assert.equal((await classes("trace")).includes("en-cours"), false);

  // mac-b montrée : l'état que son delta portait est le sien.
  await page.locator('#machines .machine[data-machine="mac-b"]').click();
  await page.locator("#agent", { hasText: "mac-b" }).waitFor();
  await page.locator('.touche[data-id="trace"].en-cours').waitFor();
  assert.equal((await classes("notes")).includes("ouverte"), false, "l'état de mac-a est tombé sur mac-b");

  // Son départ : l'en-tête de sa machine, dans le sélecteur et sur la grille en attente.
  await emettre("delta", { de: 9, a: 10, machines: [{ nom: "mac-b", accueilli: false }] });
  await page.locator('#machines .machine[data-machine="mac-b"].absente').waitFor();
  await page.locator("#grille.attente").waitFor();
  assert.equal(await page.locator('#machines .machine[data-machine="mac-a"].absente').count(), 0);
  assert.equal(await fluxOuverts(), 1, "aucun delta ne devait faire redemander la vue");
});

test("un trou fait redemander la vue entière, sans rien appliquer", async () => {
  await page.goto(ecran.url);
  await page.waitForFunction(() => window.fluxOuverts.length === 1);
  await emettre("vue", vue(20));
  await tuile("trace").waitFor();

  // Déjà dans la vue (un flux ouvert pendant un changement) : ignoré, sans trou.
  await emettre("delta", { de: 18, a: 19, touches: [{ machine: "mac-a", id: "trace", en_cours: true }] });
  assert.equal(await fluxOuverts(), 1);

  const cas = [
    { quoi: "version sautée", delta: { de: 21, a: 22, touches: [{ machine: "mac-a", id: "trace", en_cours: true }] } },
    { quoi: "touche inconnue", delta: { de: 20, a: 21, touches: [{ machine: "mac-a", id: "absente", en_cours: true }] } },
    { quoi: "machine inconnue", delta: { de: 20, a: 21, machines: [{ nom: "mac-z", accueilli: false }] } },
  ];
  for (const [n, c] of cas.entries()) {
    await emettre("delta", c.delta);
    await page.waitForFunction((k) => window.fluxOuverts.length === k, n + 2);
    assert.equal((await classes("trace")).includes("en-cours"), false, `${c.quoi} : delta appliqué`);
    // Le flux rouvert porte la vue entière, et les deltas repartent d'elle.
    await emettre("vue", vue(20));
  }
  await emettre("delta", { de: 20, a: 21, touches: [{ machine: "mac-a", id: "notes", ouverte: true }] });
  await page.locator('.touche[data-id="notes"].ouverte').waitFor();
  assert.equal(await fluxOuverts(), cas.length + 1);
});

test("l'âge d'un résultat reste celui du moment quand la page redessine sa vue", async () => {
  // L'horloge de la page est celle de l'essai : cinq minutes passent d'un coup.
  await page.clock.install();
  await page.goto(ecran.url);
  await page.waitForFunction(() => window.fluxOuverts.length === 1);
  const v = vue(30);
  v.machines[0].touches[0].dernier = { issue: "fait", detail: "", age: 10 };
  v.touches[0].dernier = { issue: "fait", detail: "", age: 10 };
  await emettre("vue", v);
  const age = page.locator('.touche[data-id="trace"] .dernier .age');
  await page.waitForFunction(() =>
    document.querySelector('.touche[data-id="trace"] .dernier .age')?.textContent === "il y a 10 s");
  await page.clock.fastForward(5 * 60 * 1000);
  await page.waitForFunction(() =>
    document.querySelector('.touche[data-id="trace"] .dernier .age')?.textContent === "il y a 5 min");
  // Un départ redessine la grille à partir de la vue gardée depuis cinq minutes.
  await emettre("delta", { de: 30, a: 31, machines: [{ nom: "mac-b", accueilli: false }] });
  await page.locator('#machines .machine[data-machine="mac-b"].absente').waitFor();
  assert.equal(await age.textContent(), "il y a 5 min");
});

test("le « depuis » d'une sonde court avec l'horloge de la page, delta après delta", async () => {
  await page.clock.install();
  await page.goto(ecran.url);
  await page.waitForFunction(() => window.fluxOuverts.length === 1);
  const v = vue(40);
  for (const t of [v.touches[0], v.machines[0].touches[0]]) Object.assign(t, { valeur: "45 %", actif: true, depuis: 10 });
  await emettre("vue", v);
  await tuile("trace").locator(".valeur", { hasText: "45 %" }).waitFor();
  await page.clock.fastForward(5 * 60 * 1000);
  await tuile("trace").click({ button: "right" });
  await page.locator("#detail").waitFor();
  assert.match(await page.locator("#detail").innerText(), /Depuis\s*\d\d:\d\d \(il y a 5 min\)/);
  // La sonde a changé il y a 30 s : c'est l'âge du delta qui compte, plus celui de la vue.
  await emettre("delta", { de: 40, a: 41, touches: [{ machine: "mac-a", id: "trace", en_cours: true, valeur: "50 %", actif: true, depuis: 30 }] });
  await page.locator('.touche[data-id="trace"].en-cours.allumee .valeur', { hasText: "50 %" }).waitFor();
  await page.waitForFunction(() => /Depuis\s*\d\d:\d\d \(il y a 3\d s\)/.test(document.getElementById("detail").innerText));
  await page.clock.fastForward(60 * 60 * 1000);
  await page.waitForFunction(() => /il y a 1 h/.test(document.getElementById("detail").innerText));
  await page.locator("#detail-fermer").click();
  assert.equal(await fluxOuverts(), 1);
});
