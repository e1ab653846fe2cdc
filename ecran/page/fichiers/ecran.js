// La page de tavexo-ecran : la grille des touches, tenue à jour par le flux
// /evenements, et les appuis renvoyés par POST /appui.
//
// Une tablette appairée (lien, code QR ou code à taper de « tavexo-ecran appairer ») a
// un identifiant d'appareil et une clé, gardés ici dans le stockage local de l'origine.
// La clé ne repasse jamais sur le réseau : chaque appui et chaque ouverture du flux
// portent un défi donné par l'écran et leur signature HMAC-SHA-256 par la clé (sha256.js,
// la page n'ayant pas crypto.subtle hors HTTPS). Qui capte le Wi-Fi ne peut ni rejouer
// une demande ni en signer une autre. Sur la machine de l'écran même, --web-jeton fait
// taper le jeton, qui donne de même une clé, pour la durée de l'onglet.
//
// Tous les textes venus de l'agent passent par textContent, jamais par innerHTML :
// un libellé ou un détail ne peut pas devenir du code de la page.
"use strict";

(function () {
  const DUREE_FLASH = 3000; // ms pendant lesquelles un compte rendu reste sur la touche
  const DUREE_APPUI_LONG = 550; // ms : un appui tenu ouvre le détail de la touche
  const CLE_APPAREIL = "tavexo-appareil";
  const CLE_SESSION = "tavexo-session";

  const grille = document.getElementById("grille");
  const barre = document.querySelector(".barre");
  const agent = document.getElementById("agent");
  const lien = document.getElementById("lien");
  const bandeau = document.getElementById("bandeau");
  const bandeauTexte = document.getElementById("bandeau-texte");
  const vide = document.getElementById("vide");
  const message = document.getElementById("message");
  const bandeauSuite = document.getElementById("bandeau-suite");
  const attenteAgent = document.getElementById("attente-agent");
  const astuce = document.getElementById("astuce");
  const selecteur = document.getElementById("machines");

  let vue = null; // la vue de la machine montrée (champs d'un seul agent)
  let vueBrute = null; // la dernière vue reçue, toutes machines, deltas appliqués
  let versionVue = 0; // la version du modèle de l'écran que montre vueBrute
  let choisie = ""; // la machine choisie dans le sélecteur ; vide : la principale
  const tuiles = new Map(); // id → élément de la touche
  const fins = new Map(); // id → instant (performance.now) de la fin de la dernière exécution
  const flashs = new Map(); // id → { issue, detail, jusqua }
  let accesDemande = false;
  // { appareil, cle } : la clé en hexadécimal. L'appareil (stockage local : il survit à
  // l'onglet), ou la session du jeton (stockage de l'onglet).
  let appareil = lireCredit(localStorage, CLE_APPAREIL);
  let session = lireCredit(sessionStorage, CLE_SESSION);

  // Le stockage peut manquer (navigation privée stricte) : le crédit vit alors le temps
  // de la page.
  function lireCredit(stockage, cle) {
    try {
      const c = JSON.parse(stockage.getItem(cle) || "null");
      return c && typeof c.appareil === "string" && /^[0-9a-f]{64}$/.test(c.cle) ? c : null;
    } catch (e) { return null; }
  }
  function garderCredit(stockage, cle, c) {
    try { stockage.setItem(cle, JSON.stringify(c)); } catch (e) { /* gardé pour cette page */ }
  }
  function oublierCredit(stockage, cle) {
    try { stockage.removeItem(cle); } catch (e) { /* rien à oublier */ }
  }
  function credit() {
    return appareil || session;
  }

  function octetsHex(h) {
    const o = new Uint8Array(h.length / 2);
    for (let i = 0; i < o.length; i++) o[i] = parseInt(h.substr(2 * i, 2), 16);
    return o;
  }
  function hexOctets(o) {
    return Array.from(o, (x) => x.toString(16).padStart(2, "0")).join("");
  }

  // Un défi neuf de l'écran, et la signature de « MÉTHODE\nCHEMIN\nDÉFI\nCORPS ».
  async function signer(methode, chemin, corps) {
    const c = credit();
    const reponse = await fetch("/defi", { cache: "no-store" });
    if (!reponse.ok) throw new Error("défi refusé");
    const { defi } = await reponse.json();
    const texte = methode + "\n" + chemin + "\n" + defi + "\n" + corps;
    return { appareil: c.appareil, defi, signature: sha256.hmac.hex(octetsHex(c.cle), texte) };
  }

  async function urlFlux() {
    if (!credit()) return "/evenements";
    const s = await signer("GET", "/evenements", "");
    return "/evenements?appareil=" + encodeURIComponent(s.appareil) + "&defi=" +
      encodeURIComponent(s.defi) + "&signature=" + s.signature;
  }

  function element(nom, classe, texte) {
    const e = document.createElement(nom);
    if (classe) e.className = classe;
    if (texte !== undefined) e.textContent = texte;
    return e;
  }

  // Typographie française : une espace insécable avant « ? », « ! », « ; » et « : », et
  // dans les guillemets, pour qu'un « ? » ne parte jamais seul à la ligne. Pour les
  // textes venus de l'agent (libellés, raisons) comme pour ceux de la page.
  function typo(texte) {
    return String(texte)
      .replace(/[ \u00a0]+([?!;])/g, "\u202f$1")
      .replace(/ +:(?=\s|$)/g, "\u00a0:")
      .replace(/« +/g, "«\u00a0")
      .replace(/ +»/g, "\u00a0»");
  }

  // Ce que l'agent dit d'une commande réussie (« code 0 ») n'apprend rien à personne.
  function detailUtile(issue, detail) {
    if (!detail || (issue === "fait" && detail === "code 0")) return "";
    return typo(detail);
  }

  function texteAge(secondes) {
    if (secondes < 1) return "à l'instant";
    if (secondes < 60) return "il y a " + secondes + " s";
    if (secondes < 3600) return "il y a " + Math.floor(secondes / 60) + " min";
    if (secondes < 86400) return "il y a " + Math.floor(secondes / 3600) + " h";
    return "il y a " + Math.floor(secondes / 86400) + " j";
  }

  function ageDe(id) {
    return Math.max(0, Math.floor((performance.now() - fins.get(id)) / 1000));
  }

  // Depuis quand la sonde dit ce qu'elle dit : l'heure de la tablette, puis l'âge.
  function texteDepuis(instant) {
    const secondes = Math.max(0, Math.floor((performance.now() - instant) / 1000));
    const date = new Date(Date.now() - secondes * 1000);
    const heure = date.toLocaleTimeString("fr-FR", { hour: "2-digit", minute: "2-digit" });
    const jour = secondes < 86400 ? heure
      : "le " + date.toLocaleDateString("fr-FR", { day: "numeric", month: "long" }) + " à " + heure;
    return jour + " (" + texteAge(secondes) + ")";
  }

  // Le voyant d'une sonde, dit pour une personne ; "" quand la touche n'en dit rien.
  function nomVoyant(actif, feminin) {
    if (actif === true) return feminin ? "allumée" : "allumé";
    if (actif === false) return feminin ? "éteinte" : "éteint";
    return "";
  }

  // Les mots du fil (« pris », « echoue ») dits pour une personne.
  function nomIssue(issue) {
    if (issue === "echoue") return "échoué";
    if (issue === "pris") return "lancé";
    return issue;
  }

  // --- Dessin --------------------------------------------------------------------

  function dessinerImage(t) {
    const boite = element("span", "image");
    if (t.icone) {
      const img = element("img");
      img.src = t.icone;
      img.alt = "";
      img.draggable = false;
      boite.append(img);
    } else if (t.emoji) {
      boite.append(element("span", "emoji", t.emoji));
    } else {
      boite.append(element("span", "initiale", Array.from(t.libelle)[0] || "?"));
    }
    return boite;
  }

  // Le doigt qui se lève après un appui tenu produit encore un clic, là où il se lève :
  // sur le voile du détail qui vient de s'ouvrir, ce clic le refermerait aussitôt. Le
  // premier clic qui suit le lever est donc avalé, s'il vient dans l'instant ; passé ce
  // délai (ou sans clic), rien n'est plus avalé. À n'appeler que doigt posé.
  let avaleur = null;
  function avalerClicSuivant() {
    if (avaleur) return;
    let minuterie = 0;
    const finir = () => {
      clearTimeout(minuterie);
      window.removeEventListener("click", avaler, true);
      window.removeEventListener("pointerup", armer, true);
      window.removeEventListener("pointercancel", armer, true);
      avaleur = null;
    };
    const avaler = (e) => {
      e.stopPropagation();
      e.preventDefault();
      finir();
    };
    const armer = () => {
      clearTimeout(minuterie);
      minuterie = setTimeout(finir, 700);
    };
    window.addEventListener("click", avaler, true);
    window.addEventListener("pointerup", armer, true);
    window.addEventListener("pointercancel", armer, true);
    avaleur = finir;
  }

  function dessinerTouche(t) {
    const b = element("button", "touche");
    b.type = "button";
    b.dataset.id = t.id;
    // Un appui tenu (ou le menu contextuel : clic droit, appui long d'Android) montre
    // le détail de la touche au lieu de l'appuyer.
    let minuterie = 0;
    let tenu = false;
    let doigt = false; // un doigt ou un stylet est posé sur la touche
    const lacher = () => {
      clearTimeout(minuterie);
      doigt = false;
    };
    b.addEventListener("pointerdown", (e) => {
      tenu = false;
      doigt = e.pointerType === "touch" || e.pointerType === "pen";
      clearTimeout(minuterie);
      minuterie = setTimeout(() => {
        tenu = true;
        montrerDetail(b.dataset.id);
        avalerClicSuivant(); // doigt ou souris, encore posé
      }, DUREE_APPUI_LONG);
    });
    for (const e of ["pointerup", "pointerleave", "pointercancel"]) b.addEventListener(e, lacher);
    // Relâché sur le détail ouvert, l'appui tenu ne finit pas en clic sur la touche :
    // Entrée ou Espace sur la touche sont alors un appui ordinaire.
    b.addEventListener("keydown", () => { tenu = false; });
    b.addEventListener("contextmenu", (e) => {
      e.preventDefault();
      // L'appui long d'Android vient doigt posé, et son lever fera un clic ; un clic
      // droit de souris n'en fait pas.
      if (doigt) avalerClicSuivant();
      lacher();
      tenu = true;
      montrerDetail(b.dataset.id);
    });
    b.addEventListener("click", () => {
      if (tenu) {
        tenu = false;
        return;
      }
      toucher(b.dataset.id);
    });
    return b;
  }

  function remplirTouche(b, t, accueilli) {
    b.replaceChildren();
    b.disabled = !accueilli;
    b.dataset.genre = t.genre;
    b.classList.toggle("ouverte", t.ouverte === true);
    b.classList.toggle("en-cours", t.en_cours === true);
    // Allumée par sa sonde ; éteinte ou sans nouvelles d'elle, la touche reste comme
    // les autres (le détail dit lequel).
    b.classList.toggle("allumee", t.actif === true);
    if (typeof t.actif === "boolean") b.dataset.actif = String(t.actif);
    else delete b.dataset.actif;
    let etat = "";
    if (t.genre === "application") etat = t.ouverte ? "ouverte" : "fermee";
    else etat = t.en_cours ? "en_cours" : "repos";
    b.dataset.etat = etat;
    // Le libellé seul cacherait aux lecteurs d'écran ce que la touche montre d'elle.
    b.setAttribute("aria-label", [t.libelle, t.valeur, nomVoyant(t.actif, true)].filter(Boolean).join(", "));

    // Dans le flux, sous le libellé : les pastilles ne couvrent pas l'icône.
    const etatBoite = element("span", "etat");
    if (t.ouverte === true) etatBoite.append(element("span", "pastille ouverte", "ouverte"));
    if (t.en_cours === true) {
      const p = element("span", "pastille en-cours");
      p.append(element("span", "anneau"), element("span", "", "en cours"));
      etatBoite.append(p);
    }
    if (t.dernier) {
      // L'issue et son âge, puis la raison entière, sur autant de lignes qu'il faut.
      const d = element("span", "dernier");
      d.dataset.issue = t.dernier.issue;
      const ligne = element("span", "ligne");
      ligne.append(element("span", "issue", t.dernier.issue === "fait" ? "✓ fait" : "✗ échoué"),
        " · ", element("span", "age", ""));
      d.append(ligne);
      const detail = detailUtile(t.dernier.issue, t.dernier.detail);
      if (detail) d.append(element("span", "detail", detail));
      etatBoite.append(d);
    }
    b.append(dessinerImage(t), element("span", "libelle", typo(t.libelle)));
    // La valeur de la sonde, juste sous le libellé : c'est elle qu'on vient lire.
    if (t.valeur) b.append(element("span", "valeur", typo(t.valeur)));
    if (etatBoite.childElementCount > 0) b.append(etatBoite);
    const f = flashs.get(t.id);
    if (f && f.jusqua > performance.now()) b.append(dessinerFlash(f));
  }

  function dessinerFlash(f) {
    const e = element("span", "flash");
    e.dataset.issue = f.issue;
    e.append(element("span", "", nomIssue(f.issue)));
    const detail = detailUtile(f.issue, f.detail);
    if (detail) e.append(element("span", "detail", detail));
    return e;
  }

  function rafraichirAges() {
    for (const [id, b] of tuiles) {
      const age = b.querySelector(".dernier .age");
      if (age && fins.has(id)) age.textContent = texteAge(ageDe(id));
    }
    if (!voileDetail.hidden) remplirDetail();
  }

  function dessiner() {
    if (!vue) return;
    barre.classList.toggle("accueilli", vue.accueilli);
    agent.textContent = vue.accueilli ? vue.machine : "en attente de l'agent";
    // Le refus d'un config.json est celui de l'agent connecté : sans agent, il ne dit
    // plus rien de vrai. Quand l'agent garde des touches malgré le refus, on le dit.
    const erreur = vue.accueilli ? vue.erreur || "" : "";
    bandeau.hidden = !erreur;
    bandeauTexte.textContent = typo(erreur);
    bandeauSuite.hidden = !(erreur && vue.touches.length > 0);
    grille.classList.toggle("attente", !vue.accueilli);
    attenteAgent.hidden = vue.accueilli || vue.touches.length > 0;
    astuce.hidden = !(vue.accueilli && vue.touches.length > 0);

    const vus = new Set();
    vue.touches.forEach((t, rang) => {
      vus.add(t.id);
      let b = tuiles.get(t.id);
      if (!b) {
        b = dessinerTouche(t);
        tuiles.set(t.id, b);
      }
      remplirTouche(b, t, vue.accueilli);
      // L'ordre de la configuration, même quand une relecture le change.
      if (grille.children[rang] !== b) grille.insertBefore(b, grille.children[rang] || null);
    });
    for (const [id, b] of tuiles) {
      if (!vus.has(id)) {
        b.remove();
        tuiles.delete(id);
      }
    }
    vide.hidden = !(vue.accueilli && vue.touches.length === 0);
    rafraichirAges();
  }

  // --- Flux d'événements -----------------------------------------------------------

  // La vue de la machine montrée : celle choisie si l'écran la connaît encore, sinon la
  // principale (le dernier agent accueilli), comme avec un seul agent.
  function vueDeMachine(v) {
    const machines = v.machines || [];
    const m = machines.find((x) => x.nom === choisie) ||
      machines.find((x) => x.nom === v.machine);
    if (!m) return v;
    return Object.assign({}, v, {
      machine: m.nom, accueilli: m.accueilli, touches: m.touches, erreur: m.erreur,
    });
  }

  // Un bouton par machine, à partir de deux. Les boutons sont gardés d'une vue à
  // l'autre (un appui en cours ne tombe pas sur un bouton remplacé).
  const boutonsMachines = new Map(); // nom → bouton
  function dessinerSelecteur(v) {
    const machines = v.machines || [];
    selecteur.hidden = machines.length < 2;
    const vus = new Set();
    machines.forEach((m, rang) => {
      vus.add(m.nom);
      let b = boutonsMachines.get(m.nom);
      if (!b) {
        b = element("button", "machine");
        b.type = "button";
        b.dataset.machine = m.nom;
        b.append(element("span", "voyant"), element("span", "nom", m.nom),
          element("span", "absent", "(absent)"));
        b.addEventListener("click", () => choisir(m.nom));
        boutonsMachines.set(m.nom, b);
      }
      b.classList.toggle("absente", !m.accueilli);
      b.querySelector(".absent").hidden = m.accueilli;
      b.setAttribute("aria-pressed", String(m.nom === vue.machine));
      if (selecteur.children[rang] !== b) selecteur.insertBefore(b, selecteur.children[rang] || null);
    });
    for (const [nom, b] of boutonsMachines) {
      if (!vus.has(nom)) {
        b.remove();
        boutonsMachines.delete(nom);
      }
    }
  }

  // Changer de machine : rien de la grille de l'autre ne doit rester (les ids de deux
  // Mac peuvent être les mêmes).
  function choisir(nom) {
    if (!vueBrute || nom === (vue && vue.machine)) return;
    choisie = nom;
    for (const b of tuiles.values()) b.remove();
    tuiles.clear();
    fins.clear();
    flashs.clear();
    fermerDetail();
    voileConfirmation.hidden = true;
    recevoirVue(vueBrute);
  }

  // L'âge arrive en secondes entières, vrai à l'arrivée de l'événement : la page le
  // change aussitôt en instant de fin (« fin », à elle), qu'elle fait courir d'elle-même.
  // Une vue gardée puis redessinée longtemps après (un départ, un changement de machine)
  // montre ainsi l'âge du moment, pas celui de son arrivée.
  // « depuis », l'âge de ce que dit la sonde, devient de même l'instant « sondeDepuis ».
  function dater(t, maintenant) {
    if (t.dernier && t.dernier.fin === undefined) t.dernier.fin = maintenant - t.dernier.age * 1000;
    if (t.depuis !== undefined && t.sondeDepuis === undefined) {
      t.sondeDepuis = maintenant - t.depuis * 1000;
    }
  }
  function daterVue(v) {
    const maintenant = performance.now();
    for (const t of v.touches || []) dater(t, maintenant);
    for (const m of v.machines || []) for (const t of m.touches) dater(t, maintenant);
  }

  function recevoirVue(brute) {
    vueBrute = brute;
    const v = vueDeMachine(brute);
    for (const t of v.touches) {
      if (t.dernier) fins.set(t.id, t.dernier.fin);
      else fins.delete(t.id);
    }
    const avant = vue && vue.machine;
    if (avant && avant !== v.machine) {
      // La principale a changé sans choix (la machine montrée est partie pour de bon).
      for (const b of tuiles.values()) b.remove();
      tuiles.clear();
      flashs.clear();
    }
    vue = v;
    dessinerSelecteur(brute);
    dessiner();
  }

  // Un delta mène la vue de sa version « de » (ou d'après) à sa version « a » : les
  // champs d'état des touches nommées, l'en-tête des machines nommées. Rend faux quand
  // il nomme ce que la vue n'a pas : elle n'est plus celle de l'écran.
  const CHAMPS_ETAT = ["ouverte", "en_cours", "dernier", "valeur", "actif", "depuis", "sondeDepuis"];
  function poserEtat(t, etat) {
    for (const c of CHAMPS_ETAT) {
      if (c in etat) t[c] = etat[c];
      else delete t[c];
    }
  }
  function poserEnTete(m, e) {
    m.accueilli = e.accueilli;
    if ("erreur" in e) m.erreur = e.erreur;
    else delete m.erreur;
  }
  function appliquerDelta(v, d) {
    const machines = v.machines || [];
    for (const e of d.touches || []) {
      const m = machines.find((x) => x.nom === e.machine);
      const t = m && m.touches.find((x) => x.id === e.id);
      if (!t) return false;
      dater(e, performance.now());
      poserEtat(t, e);
      // Les champs simples sont ceux de la principale : ses touches y sont aussi.
      const p = e.machine === v.machine && v.touches.find((x) => x.id === e.id);
      if (p && p !== t) poserEtat(p, e);
    }
    for (const e of d.machines || []) {
      const m = machines.find((x) => x.nom === e.nom);
      if (!m) return false;
      poserEnTete(m, e);
      if (e.nom === v.machine) poserEnTete(v, e);
    }
    return true;
  }

  function recevoirDelta(d) {
    if (!vueBrute || d.a <= versionVue) return; // déjà dans la vue reçue à l'ouverture
    if (d.de > versionVue || !appliquerDelta(vueBrute, d)) {
      // Un changement perdu entre les deux : seule la vue entière dit l'état juste, et
      // l'écran l'envoie à chaque flux ouvert.
      ecouter();
      return;
    }
    versionVue = d.a;
    if (d.machines && d.machines.length > 0) {
      // Un départ, un bandeau : la barre, le sélecteur, la grille estompée ou non.
      recevoirVue(vueBrute);
      return;
    }
    // Un état : ses seules tuiles, sans redessiner la grille.
    for (const e of d.touches || []) {
      if (!vue || e.machine !== vue.machine) continue;
      const t = toucheDe(e.id);
      if (!t) continue;
      if (t.dernier) fins.set(t.id, t.dernier.fin);
      else fins.delete(t.id);
      const b = tuiles.get(t.id);
      if (b) remplirTouche(b, t, vue.accueilli);
    }
    rafraichirAges();
  }

  function recevoirCompteRendu(c) {
    if (!c.id) return;
    if (c.machine && vue && c.machine !== vue.machine) return; // d'un autre Mac
    const f = { issue: c.issue, detail: c.detail || "", jusqua: performance.now() + DUREE_FLASH };
    flashs.set(c.id, f);
    const b = tuiles.get(c.id);
    if (b) {
      const ancien = b.querySelector(".flash");
      if (ancien) ancien.remove();
      b.append(dessinerFlash(f));
    }
    setTimeout(() => {
      if (flashs.get(c.id) !== f) return;
      flashs.delete(c.id);
      const t = tuiles.get(c.id);
      const e = t && t.querySelector(".flash");
      if (e) e.remove();
    }, DUREE_FLASH);
  }

  // Le flux. Après une coupure, la page réessaie à son propre rythme (1 s, doublé
  // jusqu'à ATTENTE_MAX) plutôt qu'à celui du navigateur, pour pouvoir devancer l'essai
  // suivant : une tablette qui se réveille, une page qui redevient visible ou un réseau
  // qui revient rouvrent le flux aussitôt (revenir, plus bas).
  const ATTENTE_MIN = 1000;
  const ATTENTE_MAX = 15000;
  let source = null;
  let ouverteA = 0; // performance.now() de l'ouverture du flux en cours
  let dejaConnecte = false; // un flux a été ouvert : une coupure se dit ensuite
  let horsLigneDepuis = null; // Date de la coupure, null : en ligne
  let minuterieEssai = 0;
  let attenteEssai = ATTENTE_MIN;

  // Chaque ouverture signe un défi neuf : l'EventSource ne doit jamais rouvrir seul la
  // même adresse (l'écran la refuserait), d'où la fermeture à la moindre erreur.
  let ouvertures = 0;
  async function ecouter() {
    clearTimeout(minuterieEssai);
    if (source) source.close();
    const numero = ++ouvertures;
    let url;
    try {
      url = await urlFlux();
    } catch (e) {
      if (numero === ouvertures) programmerEssai();
      return;
    }
    if (numero !== ouvertures) return;
    const s = new EventSource(url);
    source = s;
    ouverteA = 0;
    s.addEventListener("vue", (e) => {
      const v = JSON.parse(e.data);
      versionVue = v.version || 0;
      daterVue(v);
      recevoirVue(v);
    });
    s.addEventListener("delta", (e) => recevoirDelta(JSON.parse(e.data)));
    s.addEventListener("compte_rendu", (e) => recevoirCompteRendu(JSON.parse(e.data)));
    s.addEventListener("open", () => {
      if (s !== source) return;
      ouverteA = performance.now();
      enLigne();
    });
    // Une réponse qui n'est pas le flux (accès, trop de pages) le ferme pour de bon : on
    // demande pourquoi. Une coupure, le navigateur la réessaierait de lui-même ; on le
    // fait nous-mêmes.
    s.addEventListener("error", () => {
      if (s !== source) return;
      const refuse = s.readyState === EventSource.CLOSED;
      s.close();
      horsLigne();
      if (refuse) comprendreRefus();
      else programmerEssai();
    });
  }

  function programmerEssai() {
    clearTimeout(minuterieEssai);
    minuterieEssai = setTimeout(ecouter, attenteEssai);
    attenteEssai = Math.min(2 * attenteEssai, ATTENTE_MAX);
  }

  function enLigne() {
    dejaConnecte = true;
    horsLigneDepuis = null;
    attenteEssai = ATTENTE_MIN;
    lien.hidden = true;
    document.body.classList.remove("hors-ligne");
  }

  // Les états montrés datent d'avant la coupure : la page le dit, depuis quand, et
  // estompe les touches pour qu'on ne les lise pas comme ceux du moment. Rien avant une
  // première connexion, ni pendant que l'accès est demandé : rien n'a été perdu.
  function horsLigne() {
    if (!dejaConnecte || accesDemande) return;
    if (!horsLigneDepuis) horsLigneDepuis = new Date();
    const heure = horsLigneDepuis.toLocaleTimeString("fr-FR", { hour: "2-digit", minute: "2-digit" });
    lien.textContent = typo(`hors ligne depuis ${heure}, nouvel essai…`);
    lien.hidden = false;
    document.body.classList.add("hors-ligne");
  }

  // La page revient au premier plan, le réseau revient, ou la page sort du cache de
  // l'historique : le flux d'avant est peut-être mort sans que rien ne l'ait dit (une
  // tablette en veille ne voit pas la connexion tomber). On le rouvre aussitôt ; l'écran
  // renvoie la vue entière à chaque nouveau flux. Un flux ouvert à l'instant est gardé :
  // ces événements arrivent souvent à plusieurs.
  function revenir() {
    if (document.visibilityState !== "visible" || accesDemande) return;
    if (source && source.readyState === EventSource.OPEN && ouverteA &&
        performance.now() - ouverteA < 1000) return;
    attenteEssai = ATTENTE_MIN;
    ecouter();
  }
  document.addEventListener("visibilitychange", revenir);
  window.addEventListener("online", revenir);
  window.addEventListener("pageshow", (e) => { if (e.persisted) revenir(); });

  // EventSource ne dit pas pourquoi l'écran l'a refusé : on redemande le flux (signé
  // d'un défi neuf) pour lire la réponse, puis on rouvre, ou on demande l'accès.
  async function comprendreRefus() {
    const abandon = new AbortController();
    let reponse = null;
    try {
      reponse = await fetch(await urlFlux(), { signal: abandon.signal });
    } catch (e) { /* écran injoignable : nouvel essai plus bas */ }
    if (reponse && reponse.ok) abandon.abort();
    if (reponse && reponse.status === 403) {
      let refus = {};
      try { refus = await reponse.json(); } catch (e) { /* corps illisible */ }
      if (!refus.defi) {
        traiterRefus(refus);
        return;
      }
    }
    if (reponse && reponse.status === 503) {
      try {
        lien.textContent = (await reponse.json()).erreur || lien.textContent;
        lien.hidden = false;
      } catch (e) { /* corps vide */ }
    }
    programmerEssai();
  }

  // Un refus de l'écran : la page n'oublie sa clé que quand l'écran dit avoir oublié
  // l'appareil (réponse à une demande signée) ; un cookie étranger n'y fait rien.
  function traiterRefus(refus, texte) {
    if (refus.oublie) {
      if (appareil && !session) {
        appareil = null;
        oublierCredit(localStorage, CLE_APPAREIL);
      } else {
        session = null;
        oublierCredit(sessionStorage, CLE_SESSION);
      }
    }
    demanderAcces(refus.reseau !== false, texte || (refus.oublie ? refus.erreur : ""));
  }

  // --- Appuis ----------------------------------------------------------------------

  let minuterieMessage = 0;
  function dire(texte) {
    message.textContent = texte;
    message.hidden = false;
    clearTimeout(minuterieMessage);
    minuterieMessage = setTimeout(() => { message.hidden = true; }, 4000);
  }

  function toucheDe(id) {
    return vue && vue.touches.find((t) => t.id === id);
  }

  function toucher(id) {
    const t = toucheDe(id);
    if (!t || !vue.accueilli) return;
    if (t.confirmer) confirmer(t);
    else appuyer(id);
  }

  async function appuyer(id, machine = vue.machine, essai = 0) {
    const corps = JSON.stringify({ touche: id, machine });
    const entetes = { "Content-Type": "application/json" };
    let reponse;
    try {
      if (credit()) {
        const s = await signer("POST", "/appui", corps);
        entetes["X-Tavexo-Appareil"] = s.appareil;
        entetes["X-Tavexo-Defi"] = s.defi;
        entetes["X-Tavexo-Signature"] = s.signature;
      }
      reponse = await fetch("/appui", { method: "POST", headers: entetes, body: corps });
    } catch (e) {
      dire("écran injoignable : appui perdu");
      return;
    }
    if (reponse.ok) return;
    let refus = {};
    try { refus = await reponse.json(); } catch (e) { /* corps vide */ }
    if (reponse.status === 403 && refus.defi && essai === 0) {
      // Un défi expiré entre sa demande et l'appui (onglet endormi) : un autre.
      appuyer(id, machine, 1);
      return;
    }
    if (reponse.status === 403 && (refus.oublie || refus.erreur === "appairage requis")) {
      traiterRefus(refus);
      return;
    }
    dire(refus.erreur || "appui refusé");
  }

  // --- Confirmation ----------------------------------------------------------------

  const voileConfirmation = document.getElementById("confirmation");
  const titreConfirmation = document.getElementById("confirmation-titre");
  let aConfirmer = "";
  let machineAConfirmer = "";

  function confirmer(t) {
    aConfirmer = t.id;
    machineAConfirmer = vue.machine;
    titreConfirmation.textContent = typo("Appuyer sur « " + t.libelle + " » ?");
    voileConfirmation.hidden = false;
    document.getElementById("confirmation-oui").focus();
  }

  function fermerConfirmation(oui) {
    voileConfirmation.hidden = true;
    const id = aConfirmer;
    aConfirmer = "";
    if (oui && id) appuyer(id, machineAConfirmer);
  }

  document.getElementById("confirmation-oui").addEventListener("click", () => fermerConfirmation(true));
  document.getElementById("confirmation-non").addEventListener("click", () => fermerConfirmation(false));
  voileConfirmation.addEventListener("click", (e) => {
    if (e.target === voileConfirmation) fermerConfirmation(false);
  });

  // --- Détail d'une touche (appui long) ---------------------------------------------

  const voileDetail = document.getElementById("detail");
  const titreDetail = document.getElementById("detail-titre");
  const faitsDetail = document.getElementById("detail-faits");
  let enDetail = "";

  function montrerDetail(id) {
    if (!toucheDe(id)) return;
    enDetail = id;
    remplirDetail();
    voileDetail.hidden = false;
    document.getElementById("detail-fermer").focus();
  }

  // Tenu à jour pendant qu'il est ouvert : une exécution qui finit s'y voit.
  function remplirDetail() {
    const t = toucheDe(enDetail);
    if (!t) {
      voileDetail.hidden = true;
      return;
    }
    titreDetail.textContent = typo(t.libelle);
    const faits = [];
    if (t.genre === "application") {
      faits.push(["Application", t.ouverte ? "ouverte" : "fermée"]);
    } else {
      faits.push(["État", t.en_cours ? "en cours d'exécution" : "au repos"]);
    }
    // La sonde : sa valeur, son voyant, et depuis quand elle dit cela. Une valeur sans
    // voyant vient d'une sonde qui n'a dit ni oui ni non.
    if (t.valeur || typeof t.actif === "boolean") {
      if (t.valeur) faits.push(["Valeur", typo(t.valeur)]);
      faits.push(["Voyant", nomVoyant(t.actif, false) || "inconnu"]);
      if (t.sondeDepuis !== undefined) faits.push(["Depuis", texteDepuis(t.sondeDepuis)]);
    }
    if (t.dernier) {
      faits.push(["Dernier résultat", nomIssue(t.dernier.issue), t.dernier.issue]);
      if (fins.has(t.id)) faits.push(["Quand", texteAge(ageDe(t.id))]);
      const detail = detailUtile(t.dernier.issue, t.dernier.detail);
      if (detail) faits.push(["Raison", detail]);
    } else if (t.genre !== "application") {
      faits.push(["Dernier résultat", "aucun depuis le démarrage de l'agent"]);
    }
    faitsDetail.replaceChildren();
    for (const [nom, valeur, issue] of faits) {
      const dd = element("dd", "", valeur);
      if (issue) dd.dataset.issue = issue;
      faitsDetail.append(element("dt", "", nom), dd);
    }
  }

  function fermerDetail() {
    voileDetail.hidden = true;
    enDetail = "";
  }

  document.getElementById("detail-fermer").addEventListener("click", fermerDetail);
  voileDetail.addEventListener("click", (e) => {
    if (e.target === voileDetail) fermerDetail();
  });

  // --- Accès : appairer (d'une autre machine), ou le jeton (sur la machine même) ------

  const voileAcces = document.getElementById("demande-acces");
  const formulaireAppairage = document.getElementById("appairage-formulaire");
  const formulaireJeton = document.getElementById("jeton-formulaire");
  const champCode = document.getElementById("code");
  const champJeton = document.getElementById("jeton");
  const erreurCode = document.getElementById("code-erreur");
  const erreurJeton = document.getElementById("jeton-erreur");

  // `reseau` : la page vient d'une autre machine, seul l'appairage l'ouvre ; sinon
  // (--web-jeton sur la machine même), le jeton. `texte` : le refus à montrer.
  function demanderAcces(reseau, texte) {
    accesDemande = true;
    // Rien n'est perdu pendant la demande : le flux attend l'accès.
    lien.hidden = true;
    document.body.classList.remove("hors-ligne");
    formulaireAppairage.hidden = !reseau;
    formulaireJeton.hidden = reseau;
    const erreur = reseau ? erreurCode : erreurJeton;
    erreur.textContent = texte ? typo(texte) : "";
    erreur.hidden = !texte;
    voileAcces.hidden = false;
    const champ = reseau ? champCode : champJeton;
    champ.value = "";
    champ.focus();
  }

  function accesObtenu() {
    voileAcces.hidden = true;
    accesDemande = false;
    ecouter();
  }

  formulaireAppairage.addEventListener("submit", async (e) => {
    e.preventDefault();
    const refus = await appairer(champCode.value);
    if (refus) {
      erreurCode.textContent = typo(refus);
      erreurCode.hidden = false;
      return;
    }
    accesObtenu();
  });

  formulaireJeton.addEventListener("submit", async (e) => {
    e.preventDefault();
    let reponse;
    try {
      reponse = await fetch("/jeton", {
        method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ jeton: champJeton.value }),
      });
    } catch (err) {
      erreurJeton.textContent = "Écran injoignable.";
      erreurJeton.hidden = false;
      return;
    }
    let corps = {};
    try { corps = await reponse.json(); } catch (err) { /* corps vide */ }
    if (!reponse.ok || !corps.appareil || !/^[0-9a-f]{64}$/.test(corps.cle || "")) {
      erreurJeton.textContent = typo(reponse.status === 403 && corps.erreur === "jeton refusé"
        ? "Jeton refusé." : corps.erreur || "Jeton refusé.");
      erreurJeton.hidden = false;
      return;
    }
    session = { appareil: corps.appareil, cle: corps.cle };
    garderCredit(sessionStorage, CLE_SESSION, session);
    accesObtenu();
  });

  // --- Écran allumé ----------------------------------------------------------------

  // Une tablette posée comme écran de touches ne doit pas s'éteindre. Le navigateur ne
  // l'accorde qu'à une page sûre (HTTPS ou boucle locale) et visible ; il rend le verrou
  // quand la page est cachée, on le redemande à son retour. Sans lui, rien à dire ici :
  // le README explique le réglage de la tablette.
  let verrouEcran = null;
  async function garderEcranAllume() {
    if (!("wakeLock" in navigator) || !window.isSecureContext) return;
    if (document.visibilityState !== "visible" || (verrouEcran && !verrouEcran.released)) return;
    try {
      verrouEcran = await navigator.wakeLock.request("screen");
    } catch (e) { /* refusé (économie d'énergie, réglage) : l'écran suit ses réglages */ }
  }
  document.addEventListener("visibilitychange", garderEcranAllume);

  // --- Appairage ------------------------------------------------------------------

  // Le code tel que l'écran le compare (symboles de Crockford) : majuscules, sans espace
  // ni tiret, O lu 0, I et L lus 1 ; "" quand il contient autre chose.
  function normaliserCode(saisie) {
    let code = "";
    for (let c of saisie.toUpperCase()) {
      if (c === " " || c === "-") continue;
      if (c === "O") c = "0";
      if (c === "I" || c === "L") c = "1";
      if (!"0123456789ABCDEFGHJKMNPQRSTVWXYZ".includes(c)) return "";
      code += c;
    }
    return code;
  }

  // Échange un code (celui du lien ou celui tapé) contre un appareil. Seul l'identifiant
  // du code part ; la clé de l'appareil revient chiffrée par une clé tirée du code.
  // Rend le refus à montrer, ou "".
  async function appairer(saisie) {
    const code = normaliserCode(saisie);
    if (code.length < 16) return "Code incomplet : il a seize lettres et chiffres, par groupes de quatre.";
    let reponse;
    try {
      reponse = await fetch("/appairer", {
        method: "POST", headers: { "Content-Type": "application/json" },
        body: JSON.stringify({ code: sha256.hmac.hex(code, "tavexo-appairage-identifiant") }),
      });
    } catch (e) {
      return "Écran injoignable : l'appairage n'a pas pu se faire.";
    }
    let corps = {};
    try { corps = await reponse.json(); } catch (e) { /* corps vide */ }
    if (!reponse.ok || typeof corps.appareil !== "string" || !/^[0-9a-f]{64}$/.test(corps.cle || "")) {
      return corps.erreur || "Appairage refusé.";
    }
    const cleCode = sha256.hmac.array(code, "tavexo-appairage-cle");
    const masque = sha256.hmac.array(cleCode, "tavexo-appairage-chiffre\n" + corps.appareil);
    const cle = octetsHex(corps.cle).map((x, i) => x ^ masque[i]);
    appareil = { appareil: corps.appareil, cle: hexOctets(cle) };
    garderCredit(localStorage, CLE_APPAREIL, appareil);
    session = null;
    oublierCredit(sessionStorage, CLE_SESSION);
    return "";
  }

  // Ouverte par le lien d'appairage (/appairer#CODE) : le code, qui ne sert qu'une
  // fois, quitte d'abord la barre d'adresse et l'historique.
  async function appairerParLien() {
    if (location.pathname !== "/appairer") return "";
    const code = location.hash.slice(1);
    history.replaceState(null, "", "/");
    if (!code) return "";
    return appairer(code);
  }

  setInterval(rafraichirAges, 1000);
  garderEcranAllume();
  appairerParLien().then((refus) => {
    if (refus) demanderAcces(true, refus);
    else ecouter();
  });
})();
