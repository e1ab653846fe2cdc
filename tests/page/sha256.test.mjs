// Le SHA-256 et le HMAC-SHA-256 que la page reçoit à « /sha256.js » (tiers/js-sha256,
// compilé tel quel dans tavexo-ecran) : chargé comme par une balise <script>, dans un
// contexte sans module ni require, puis comparé aux valeurs publiées (FIPS 180-4,
// RFC 4231) et, sur des entrées tirées au hasard, à node:crypto, c'est-à-dire à la
// libcrypto d'OpenSSL que node embarque (la même que hmacSha256 côté écran, sous Linux).
// Le tirage part d'une graine fixe (TAVEXO_GRAINE pour en changer), dite à chaque échec.
import assert from "node:assert/strict";
import { createHash, createHmac } from "node:crypto";
import { readFileSync } from "node:fs";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const racine = process.env.TAVEXO_SOURCE
  ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const source = readFileSync(path.join(racine, "tiers/js-sha256/sha256.js"), "utf8");

// Un contexte nu, comme le global d'une page : le fichier doit y poser `sha256` seul.
const page = vm.createContext({});
vm.runInContext(source, page, { filename: "sha256.js" });
const { sha256 } = page;
// Les octets se font dans le contexte de la page, comme ceux que la page passera.
const PageUint8Array = vm.runInContext("Uint8Array", page);

const octets = (n, o) => new PageUint8Array(n).fill(o);
const suite = (de, a) => PageUint8Array.from({ length: a - de + 1 }, (_, i) => de + i);
const texte = (s) => Buffer.from(s, "utf8");

test("le fichier pose sha256 sur le global, sans module", () => {
  assert.equal(typeof sha256, "function");
  assert.equal(typeof sha256.hex, "function");
  assert.equal(typeof sha256.hmac.hex, "function");
});

test("FIPS 180-4 : les exemples publiés", () => {
  const cas = [
    ["vide", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"],
    ["abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"],
    ["448 bits", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
      "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"],
    ["un million de « a »", "a".repeat(1000000),
      "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"],
  ];
  for (const [nom, message, attendu] of cas) {
    assert.equal(sha256.hex(message), attendu, nom);
    assert.equal(sha256(message), attendu, `${nom} (appel direct)`);
  }
});

test("RFC 4231 : cas 1 à 7, clé en Uint8Array", () => {
  const cas = [
    ["1", octets(20, 0x0b), "Hi There",
      "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"],
    ["2", PageUint8Array.from(texte("Jefe")), "what do ya want for nothing?",
      "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"],
    ["3", octets(20, 0xaa), octets(50, 0xdd),
      "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"],
    ["4", suite(0x01, 0x19), octets(50, 0xcd),
      "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"],
    // Publié tronqué à 128 bits.
    ["5", octets(20, 0x0c), "Test With Truncation", "a3b6167473100ee06e0c796c2955552b"],
    ["6", octets(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
      "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"],
    ["7", octets(131, 0xaa),
      "This is a test using a larger than block-size key and a larger than block-size " +
      "data. The key needs to be hashed before being used by the HMAC algorithm.",
      "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"],
  ];
  for (const [nom, cle, message, attendu] of cas) {
    assert.equal(sha256.hmac.hex(cle, message).slice(0, attendu.length), attendu, `cas ${nom}`);
  }
});

// xorshift32 : le même tirage d'une machine à l'autre, pour rejouer un échec.
function generateur(graine) {
  let x = graine >>> 0 || 1;
  return () => {
    x ^= x << 13; x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5; x >>>= 0;
    return x;
  };
}

// Des caractères de toutes les largeurs en UTF-8 : ASCII, Latin-1 (« à »), le reste du
// plan de base (« € »), les plans au-delà (paires de substituts), et de temps en temps
// un substitut seul, que TextEncoder et OpenSSL par Buffer écrivent U+FFFD.
function texteAuHasard(tirer, longueur) {
  const morceaux = [];
  for (let i = 0; i < longueur; i++) {
    const genre = tirer() % 16;
    if (genre < 6) morceaux.push(String.fromCharCode(0x20 + (tirer() % 95)));
    else if (genre < 9) morceaux.push(String.fromCharCode(0x80 + (tirer() % 0x780)));
    else if (genre < 12) morceaux.push(String.fromCharCode(0x800 + (tirer() % 0xd000)));
    else if (genre < 15) morceaux.push(String.fromCodePoint(0x10000 + (tirer() % 0xfffff)));
    else morceaux.push(String.fromCharCode(0xd800 + (tirer() % 0x800)));
  }
  return morceaux.join("");
}

function octetsAuHasard(tirer, longueur) {
  const o = new PageUint8Array(longueur);
  for (let i = 0; i < longueur; i++) o[i] = tirer() & 0xff;
  return o;
}

test("contre OpenSSL sur des entrées au hasard", () => {
  const graine = Number(process.env.TAVEXO_GRAINE ?? 20270103);
  const tirer = generateur(graine);
  const essais = [];
  // Chaque longueur de message de 0 à 200 octets une fois (le remplissage change aux
  // frontières de bloc : 55, 56, 64, 119, 120…), puis 2 000 tirages libres.
  for (let n = 0; n <= 200; n++) essais.push({ cle: tirer() % 201, message: n, binaire: n % 2 === 0 });
  for (let i = 0; i < 2000; i++) {
    essais.push({ cle: tirer() % 201, message: tirer() % 1001, binaire: tirer() % 2 === 0 });
  }
  for (const [i, e] of essais.entries()) {
    const cle = octetsAuHasard(tirer, e.cle);
    // Un texte de n caractères fait jusqu'à 4n octets : n/3 caractères gardent l'ordre
    // de grandeur de 0 à 1 000 octets.
    const message = e.binaire
      ? octetsAuHasard(tirer, e.message)
      : texteAuHasard(tirer, Math.ceil(e.message / 3));
    const brut = e.binaire ? Buffer.from(message) : texte(message);
    const quoi = () => `graine ${graine}, essai ${i} : clé de ${e.cle} octets, message ` +
      (e.binaire ? `de ${brut.length} octets` : `texte de ${brut.length} octets en UTF-8`);
    assert.equal(sha256.hex(message), createHash("sha256").update(brut).digest("hex"),
      `SHA-256, ${quoi()}`);
    assert.equal(sha256.hmac.hex(cle, message),
      createHmac("sha256", Buffer.from(cle)).update(brut).digest("hex"), `HMAC, ${quoi()}`);
  }
});
