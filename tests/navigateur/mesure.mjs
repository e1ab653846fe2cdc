// Mesures de la page, partagées par les essais de la grille et des Mac : la fonction
// est envoyée telle quelle au navigateur (page.evaluate), elle n'utilise donc rien
// d'autre que le DOM.

// Les boîtes de texte de la page, telles que le navigateur les a posées : les
// rectangles de chaque nœud de texte visible (un par ligne), leurs paires qui se
// chevauchent, et ce qui déborde de sa touche ou de sa boîte.
export function mesurer() {
  const boites = [];
  const marche = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = marche.nextNode(); n; n = marche.nextNode()) {
    if (!n.textContent.trim()) continue;
    const parent = n.parentElement;
    if (!parent || !parent.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    const r = document.createRange();
    r.selectNodeContents(n);
    const rects = [...r.getClientRects()].filter((x) => x.width > 0 && x.height > 0);
    boites.push({ texte: n.textContent, rects, touche: parent.closest(".touche") });
  }
  const chevauchements = [];
  const marge = 1; // px : deux lignes qui se touchent ne se chevauchent pas
  for (let i = 0; i < boites.length; i++) {
    for (let j = i + 1; j < boites.length; j++) {
      const recouvre = boites[i].rects.some((a) => boites[j].rects.some((b) =>
        Math.min(a.right, b.right) - Math.max(a.left, b.left) > marge &&
        Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top) > marge));
      if (recouvre) chevauchements.push([boites[i].texte, boites[j].texte]);
    }
  }
  const coupes = [];
  for (const b of boites) {
    if (!b.touche) continue;
    const cadre = b.touche.getBoundingClientRect();
    if (b.rects.some((x) => x.left < cadre.left - marge || x.right > cadre.right + marge ||
        x.top < cadre.top - marge || x.bottom > cadre.bottom + marge)) {
      coupes.push("hors de sa touche : " + b.texte);
    }
  }
  for (const e of document.querySelectorAll(".touche, .touche *")) {
    if (!e.checkVisibility()) continue;
    const s = getComputedStyle(e);
    if (s.textOverflow === "ellipsis") coupes.push("points de suspension : " + e.textContent);
    if (s.overflow !== "visible" && (e.scrollWidth > e.clientWidth + marge || e.scrollHeight > e.clientHeight + marge)) {
      coupes.push(`coupé (${e.scrollWidth}x${e.scrollHeight} dans ${e.clientWidth}x${e.clientHeight}) : ` + e.textContent);
    }
  }
  const colonnes = getComputedStyle(document.getElementById("grille")).gridTemplateColumns.split(" ").length;
  const largeurPage = document.documentElement.scrollWidth;
  return { chevauchements, coupes, colonnes, largeurPage };
}
