// Ce que les essais du navigateur font tous : lancer tavexo-ecran et lire ses lignes,
// ouvrir le chromium du système sur un profil jetable, lancer un vrai agent dans un
// HOME jetable, arrêter les programmes lancés, attendre la page au repos avant de la
// mesurer.
import { spawn } from "node:child_process";
import { once } from "node:events";
import net from "node:net";
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { networkInterfaces, tmpdir } from "node:os";
import path from "node:path";
import readline from "node:readline";
import { chromium } from "playwright-core";

export const PATIENCE = 30000; // ms : large pour une machine chargée, bornée pour un blocage

// Une adresse IPv4 de la machine hors de la boucle locale, pour ouvrir la page au réseau
// (une demande qui en vient est « d'ailleurs ») ; undefined sans elle, et les essais qui
// la demandent se sautent en le disant (SANS_RESEAU).
export const adresseReseau = Object.values(networkInterfaces()).flat()
  .find((a) => a && a.family === "IPv4" && !a.internal);
export const SANS_RESEAU = adresseReseau ? false : "aucune adresse hors de la boucle locale";

// Le chromium des essais : rien qui sorte de la machine (mises à jour, synchronisation),
// pas de QUIC. Sans bac à sable : les essais tournent souvent en root.
export const ARGUMENTS_CHROMIUM = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];

// tavexo-ecran lancé avec `options` (et les variables `environnement` en plus), une fois
// qu'il a dit où il écoute et où est sa page. `lignes` garde tout ce qu'il a écrit ;
// `ligne(voulu)` rend la première ligne, déjà lue ou à venir, qui satisfait `voulu`.
// `devant` précède la commande (« ip netns exec ESPACE », pour une autre machine).
export async function demarrerEcran(options, environnement = {}, devant = []) {
  const [programme, ...args] = [...devant, process.env.TAVEXO_ECRAN, ...options];
  const processus = spawn(programme, args, {
    stdio: ["ignore", "pipe", "pipe"], env: { ...process.env, ...environnement },
  });
  const lignes = [];
  const attentes = [];
  let erreurs = "";
  processus.stderr.on("data", (d) => { erreurs += d; });
  readline.createInterface({ input: processus.stdout }).on("line", (l) => {
    lignes.push(l);
    for (let i = attentes.length - 1; i >= 0; i--) {
      if (attentes[i].voulu(l)) attentes.splice(i, 1)[0].resoudre(l);
    }
  });
  const ligne = (voulu) => {
    const deja = lignes.find(voulu);
    if (deja) return Promise.resolve(deja);
    return new Promise((resoudre, rejeter) => {
      const minuterie = setTimeout(() => rejeter(new Error("ligne de tavexo-ecran attendue en vain")), PATIENCE);
      attentes.push({ voulu, resoudre: (l) => { clearTimeout(minuterie); resoudre(l); } });
    });
  };
  const fin = once(processus, "exit");
  const ecoute = await Promise.race([ligne((l) => l.startsWith("écran : à l'écoute sur ")), fin]);
  if (Array.isArray(ecoute)) throw new Error("tavexo-ecran s'est arrêté : " + erreurs);
  const adresseWeb = await Promise.race([ligne((l) => l.startsWith("écran : page web sur ")), fin]);
  // Une construction sans côté web est sautée par `lancer` avant d'arriver ici.
  if (Array.isArray(adresseWeb)) throw new Error("tavexo-ecran s'est arrêté : " + erreurs);
  return { processus, lignes, ligne, port: ecoute.split(":").pop(), url: adresseWeb.split(" ").pop() };
}

// Chromium sur un profil neuf, sans rien qui sorte de la machine. `fermer` le ferme et
// efface son profil (quelques Mo par lancement, qui s'accumuleraient dans /tmp).
// `options` s'ajoutent à celles du contexte (hasTouch pour un écran tactile, par exemple).
export async function ouvrirNavigateur(viewport, options = {}) {
  const profil = mkdtempSync(path.join(tmpdir(), "tavexo-chromium-"));
  let navigateur;
  try {
    navigateur = await chromium.launchPersistentContext(profil, {
      executablePath: process.env.TAVEXO_CHROMIUM,
      headless: true,
      args: ARGUMENTS_CHROMIUM,
      viewport,
      deviceScaleFactor: 1,
      ...options,
    });
  } catch (e) {
    rmSync(profil, { recursive: true, force: true });
    throw e;
  }
  navigateur.setDefaultTimeout(PATIENCE);
  const page = navigateur.pages()[0] || (await navigateur.newPage());
  const fermer = async () => {
    try {
      await navigateur.close();
    } finally {
      rmSync(profil, { recursive: true, force: true });
    }
  };
  return { navigateur, page, fermer };
}

// Un HOME jetable pour un agent (à effacer par l'essai) : son dossier temporaire et
// celui de sa configuration, créés.
export function creerHome(prefixe) {
  const home = mkdtempSync(path.join(tmpdir(), prefixe));
  const dossierConfig = path.join(home, "Library", "Application Support", "tavexo");
  mkdirSync(path.join(home, "tmp"), { recursive: true });
  mkdirSync(dossierConfig, { recursive: true });
  return { home, fichierConfig: path.join(dossierConfig, "config.json") };
}

// config.json lisible de son seul propriétaire, comme l'agent l'exige.
export function ecrireConfig(fichier, config) {
  writeFileSync(fichier, JSON.stringify(config, null, 2));
  chmodSync(fichier, 0o600);
}

// Le vrai agent dans `home`, avec les outils du Mac remplacés par ceux de
// scripts/outils-simules ; son journal va à la sortie de l'essai. `devant` : comme pour
// demarrerEcran.
export function lancerAgent(home, devant = []) {
  const [programme, ...args] = [...devant, process.env.TAVEXO_BINAIRE];
  return spawn(programme, args, {
    env: {
      ...process.env, HOME: home, TMPDIR: path.join(home, "tmp"),
      TAVEXO_OUTILS: path.join(process.env.TAVEXO_SOURCE, "scripts", "outils-simules"),
    },
    stdio: ["ignore", "inherit", "inherit"],
  });
}

// SIGTERM aux programmes encore en vie, et leur fin attendue.
export async function arreter(programmes) {
  for (const p of programmes) {
    if (p && p.exitCode === null && p.signalCode === null) {
      p.kill("SIGTERM");
      await once(p, "exit");
    }
  }
}

// La page au repos : plus de compte rendu posé sur une touche (il la couvre un instant,
// exprès), et deux images passées pour que la mise en page suive la taille donnée.
export async function auRepos(page) {
  await page.waitForFunction(() => document.querySelector(".flash") === null);
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
}

// Un agent qui ne dit que ce que l'essai lui fait dire, branché sur le port des agents :
// pour les messages que le vrai agent de cette construction n'envoie pas encore, ou
// pas au moment voulu. `envoyer(objet)` écrit une ligne ; `fermer` coupe le lien.
// Rend une fois « bienvenue » reçu.
export async function brancherFauxAgent(port, machine, jeton) {
  const prise = net.createConnection({ host: "127.0.0.1", port });
  prise.setEncoding("utf8");
  await once(prise, "connect");
  const lignes = readline.createInterface({ input: prise });
  const bienvenue = new Promise((resoudre, rejeter) => {
    const minuterie = setTimeout(() => rejeter(new Error("« bienvenue » attendu en vain")), PATIENCE);
    lignes.on("line", (l) => {
      if (JSON.parse(l).type === "bienvenue") {
        clearTimeout(minuterie);
        resoudre();
      }
    });
    prise.once("close", () => rejeter(new Error("l'écran a fermé le lien avant « bienvenue »")));
  });
  const envoyer = (objet) => prise.write(JSON.stringify(objet) + "\n");
  const ligne = (texte) => prise.write(texte + "\n");
  envoyer({ type: "bonjour", protocole: 1, machine, jeton });
  await bienvenue;
  return { envoyer, ligne, fermer: () => prise.destroy() };
}
