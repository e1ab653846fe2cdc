// Un petit réseau Wi-Fi pour les essais : trois machines, chacune dans son espace de
// noms réseau (Linux), branchées sur un pont qui vit dans un quatrième espace, « lien ».
// Une capture lancée dans « lien » voit donc chaque trame entre deux machines, comme
// une personne sur le même Wi-Fi :
//   écran    192.0.2.1  l'écran et l'agent de son Mac
//   tablette 192.0.2.2  le navigateur de la tablette
//   tiers    192.0.2.3  la personne qui écoute, puis rejoue
// Adresses TEST-NET-1 seulement : aucune autre n'est jamais visée. Les interfaces sont
// créées directement dans leurs espaces : rien n'apparaît dans celui de la machine.
//
// Il faut être root, avoir « ip » et python3 (le lanceur le vérifie avant, et saute
// l'essai en le disant). Les espaces portent le pid du processus d'essai : ceux d'un
// processus mort sans démonter (SIGKILL, délai de CTest) sont supprimés à la création
// suivante, et ceux-ci le sont à la sortie du processus, sur SIGINT, SIGTERM et SIGHUP.
import { execFile, execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { promisify } from "node:util";
import { PATIENCE } from "./commun.mjs";

const PREFIXE = "tvx"; // comme tests/aide_espaces_reseau.h : un balayage sert aux deux
const MACHINES = [
  ["ecran", "e", "192.0.2.1"],
  ["tablette", "t", "192.0.2.2"],
  ["tiers", "x", "192.0.2.3"],
];
const executerFichier = promisify(execFile);
const ICI = path.dirname(new URL(import.meta.url).pathname);

function ip(...args) {
  execFileSync("ip", args, { timeout: 10000, stdio: ["ignore", "ignore", "pipe"] });
}

// Tue ce qui tourne encore dans l'espace, puis le supprime ; jamais d'erreur.
function supprimer(espace) {
  try {
    const pids = execFileSync("ip", ["netns", "pids", espace], { timeout: 10000, encoding: "utf8" });
    for (const p of pids.split(/\s+/).filter(Boolean)) {
      try { process.kill(Number(p), "SIGKILL"); } catch { /* déjà parti */ }
    }
  } catch { /* espace déjà parti */ }
  try { ip("netns", "del", espace); } catch { /* idem */ }
}

// Les espaces « tvx<pid><lettre> » dont le processus n'existe plus.
function balayerLesAbandonnes() {
  let liste = "";
  try {
    liste = execFileSync("ip", ["netns", "list"], { timeout: 10000, encoding: "utf8" });
  } catch { return; }
  for (const ligne of liste.split("\n")) {
    const m = ligne.match(/^(tvx(\d+)[a-z])(\s|$)/);
    if (!m || Number(m[2]) === process.pid) continue;
    try {
      process.kill(Number(m[2]), 0);
    } catch (e) {
      if (e.code === "ESRCH") supprimer(m[1]);
    }
  }
}

export class Reseau {
  constructor() {
    this.espaces = { lien: `${PREFIXE}${process.pid}l` };
    this.adresses = {};
    for (const [nom, lettre, adresse] of MACHINES) {
      this.espaces[nom] = `${PREFIXE}${process.pid}${lettre}`;
      this.adresses[nom] = adresse;
    }
    this.dossier = null;
    this.demonter = () => this.detruire();
    this.surSignal = (signal) => {
      this.detruire();
      process.exit(128 + ({ SIGHUP: 1, SIGINT: 2, SIGTERM: 15 })[signal]);
    };
  }

  // Crée les quatre espaces, le pont et les trois liens. Lève une erreur qui dit quelle
  // étape a échoué ; rien ne reste alors.
  creer() {
    balayerLesAbandonnes();
    process.on("exit", this.demonter);
    for (const s of ["SIGINT", "SIGTERM", "SIGHUP"]) process.on(s, this.surSignal);
    this.dossier = mkdtempSync(path.join(tmpdir(), "tavexo-reseau-"));
    const l = this.espaces.lien;
    const etapes = [["netns", "add", l]];
    for (const [nom] of MACHINES) etapes.push(["netns", "add", this.espaces[nom]]);
    // Sans STP ni délai : les ports du pont transmettent dès qu'ils sont levés.
    etapes.push(["-n", l, "link", "add", "name", "pont", "type", "bridge", "forward_delay", "0"]);
    etapes.push(["-n", l, "link", "set", "lo", "up"], ["-n", l, "link", "set", "pont", "up"]);
    for (const [nom, , adresse] of MACHINES) {
      const e = this.espaces[nom];
      const port = "p-" + nom; // le préfixe que la capture écoute
      etapes.push(
        ["-n", l, "link", "add", "name", port, "type", "veth", "peer", "name", "wifi0", "netns", e],
        ["-n", l, "link", "set", port, "master", "pont"],
        ["-n", l, "link", "set", port, "up"],
        ["-n", e, "addr", "add", adresse + "/24", "dev", "wifi0"],
        ["-n", e, "link", "set", "lo", "up"],
        ["-n", e, "link", "set", "wifi0", "up"],
      );
    }
    for (const etape of etapes) {
      try {
        ip(...etape);
      } catch (e) {
        this.detruire();
        throw new Error(`réseau d'essai impossible (« ip ${etape.join(" ")} » : ${String(e.stderr || e.message).trim()})`);
      }
    }
  }

  // Ce qu'il faut mettre devant une commande pour la lancer dans la machine `nom`
  // (« ip netns exec » se remplace par la commande : le pid est le sien).
  devant(nom) {
    return ["ip", "netns", "exec", this.espaces[nom]];
  }

  // `programme` lancé dans la machine `nom` (options de spawn).
  lancer(nom, programme, args, options = {}) {
    const [commande, ...avant] = this.devant(nom);
    return spawn(commande, [...avant, programme, ...args], options);
  }

  // `programme` exécuté dans la machine `nom` jusqu'à sa fin (options d'execFile, délai
  // compris) : { stdout, stderr }.
  executer(nom, programme, args, options) {
    const [commande, ...avant] = this.devant(nom);
    return executerFichier(commande, [...avant, programme, ...args], options);
  }

  // Un programme à donner à playwright comme chromium : il lance `chromium` dans la
  // machine `nom`, avec les arguments et les descripteurs (le tube du protocole) reçus.
  chromiumDans(nom, chromium) {
    const enveloppe = path.join(this.dossier, `chromium-${nom}`);
    const citer = (t) => "'" + t.replaceAll("'", "'\\''") + "'";
    writeFileSync(enveloppe, `#!/bin/sh\nexec ${this.devant(nom).map(citer).join(" ")} ${citer(chromium)} "$@"\n`,
      { mode: 0o755 });
    return enveloppe;
  }

  // La capture du lien, prête : toute trame entrée sur le pont à partir de maintenant est
  // écrite dans `fichier`. `arreter()` l'arrête après qu'elle a vidé sa file, et rend
  // ce qu'elle a dit. Chaque attente est bornée (PATIENCE) : une capture muette est
  // tuée, et l'erreur le dit.
  async capturer(fichier) {
    const capture = this.lancer("lien", "python3", [path.join(ICI, "capture_lien.py"), "capturer", fichier],
      { stdio: ["ignore", "pipe", "pipe"] });
    let dit = "";
    capture.stdout.on("data", (d) => { dit += d; });
    capture.stderr.on("data", (d) => { dit += d; });
    const fin = new Promise((resoudre) => capture.on("exit", (code) => resoudre(code)));
    const prete = new Promise((resoudre) => {
      capture.stdout.on("data", () => { if (dit.includes("capture : prête")) resoudre("prête"); });
    });
    const borne = async (attente, quoi) => {
      let minuterie;
      const delai = new Promise((resoudre) => { minuterie = setTimeout(() => resoudre("délai"), PATIENCE); });
      const r = await Promise.race([attente, delai]);
      clearTimeout(minuterie);
      if (r === "délai") {
        capture.kill("SIGKILL");
        throw new Error(`capture ${quoi} en vain ${PATIENCE} ms : ${dit}`);
      }
      return r;
    };
    if ((await borne(Promise.race([prete, fin]), "attendue")) !== "prête") {
      throw new Error("capture impossible : " + dit);
    }
    return {
      arreter: async () => {
        capture.kill("SIGTERM");
        const code = await borne(fin, "arrêtée");
        if (code !== 0) throw new Error(`capture arrêtée en échec (${code}) : ${dit}`);
        return dit;
      },
    };
  }

  detruire() {
    process.off("exit", this.demonter);
    for (const s of ["SIGINT", "SIGTERM", "SIGHUP"]) process.off(s, this.surSignal);
    for (const e of Object.values(this.espaces)) supprimer(e);
    if (this.dossier) rmSync(this.dossier, { recursive: true, force: true });
    this.dossier = null;
  }
}
