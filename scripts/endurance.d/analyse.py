"""Le dépouillement d'un essai d'endurance, sans processus ni horloge.

Tout ce qui décide du verdict vit ici, à part du pilotage : le relevé des lignes de
l'écran (appuis, comptes rendus, accueils), le classement des appuis restés sans
compte rendu final, et le jugement de la tendance des mesures. Les heures sont des
secondes depuis le début de l'essai, notées à la réception de chaque ligne.
"""

import re
from dataclasses import dataclass, field

# L'écran numérote ses appuis à partir de 1 à chaque lancement : un appui se
# désigne donc par (lancement, numéro).
_APPUI = re.compile(r"^appui n°(\d+) sur (.*)$")
_COMPTE_RENDU = re.compile(r"^compte rendu n°(\d+) : (\S+)(?: — (.*))?$")
_ACCUEIL = re.compile(r'^agent ".*" accueilli \(protocole \d+\)$')
_IGNORE = re.compile(r"^pas d'agent connecté : appui sur (.*) ignoré$")
_FERMEE = re.compile(r"^état \S+ : fermée$")
_FIN_CONNEXION = re.compile(r"^(l'agent a fermé la connexion|connexion perdue.*)$")

FINALES = ("fait", "echoue")


@dataclass
class Appui:
    lancement: int
    numero: int
    touche: str
    envoi: float
    pris: bool = False
    issue: str = ""      # issue finale, vide tant qu'elle manque
    detail: str = ""
    fin: float = -1.0    # heure du compte rendu final

    @property
    def rendu(self):
        return self.issue != ""


@dataclass
class Lancement:
    """Un lancement de l'écran : ses appuis et ce qui est arrivé à ses connexions."""
    appuis: dict = field(default_factory=dict)   # numéro → Appui
    accueils: list = field(default_factory=list)  # heures des « accueilli »
    fins: list = field(default_factory=list)      # (heure, ligne) des connexions perdues
    ignores: int = 0                               # appuis faits sans agent connecté


class Releve:
    """Lit, ligne à ligne, la sortie des lancements successifs de l'écran."""

    def __init__(self):
        self.lancements = {}
        self.anomalies = []  # textes : comptes rendus en trop, sans appui, hors ordre
        self.fermees = 0     # états « fermée » d'une touche d'application

    def lancement(self, n):
        return self.lancements.setdefault(n, Lancement())

    def lire(self, n, heure, ligne):
        lanc = self.lancement(n)
        if m := _APPUI.match(ligne):
            numero = int(m.group(1))
            lanc.appuis[numero] = Appui(n, numero, m.group(2), heure)
        elif m := _COMPTE_RENDU.match(ligne):
            self._compte_rendu(n, lanc, int(m.group(1)), m.group(2), m.group(3) or "", heure)
        elif _ACCUEIL.match(ligne):
            lanc.accueils.append(heure)
        elif _IGNORE.match(ligne):
            lanc.ignores += 1
        elif _FERMEE.match(ligne):
            self.fermees += 1
        elif _FIN_CONNEXION.match(ligne):
            lanc.fins.append((heure, ligne))

    def _compte_rendu(self, n, lanc, numero, issue, detail, heure):
        appui = lanc.appuis.get(numero)
        ou = f"lancement {n}, n°{numero}"
        if appui is None:
            self.anomalies.append(f"{ou} : compte rendu « {issue} » sans appui")
            return
        if issue not in FINALES:
            if appui.rendu:
                self.anomalies.append(f"{ou} : « {issue} » après le compte rendu final")
            appui.pris = True
            return
        if appui.rendu:
            self.anomalies.append(
                f"{ou} : second compte rendu final « {issue} » après « {appui.issue} »")
            return
        appui.issue, appui.detail, appui.fin = issue, detail, heure

    def appuis(self):
        for n in sorted(self.lancements):
            lanc = self.lancements[n]
            for numero in sorted(lanc.appuis):
                yield lanc.appuis[numero]

    def accueils(self):
        return sorted(h for lanc in self.lancements.values() for h in lanc.accueils)


@dataclass
class Bilan:
    envoyes: int = 0        # appuis que l'écran a envoyés à l'agent
    ignores: int = 0        # appuis faits pendant que le lien était coupé
    dans_marge: int = 0     # envoyés peu avant une coupure prévue : non exigés
    perdus_coupure: int = 0  # parmi eux, restés sans compte rendu final
    exiges: int = 0          # ceux dont le compte rendu final est exigé
    rendus: int = 0          # comptes rendus finaux reçus, sur tous les appuis envoyés
    manquants: list = field(default_factory=list)  # Appui exigés sans compte rendu final
    latences: list = field(default_factory=list)    # secondes, appui → compte rendu final
    par_issue: dict = field(default_factory=dict)   # (touche, issue, détail) → nombre


def classer(releve, coupures, marge):
    """Range chaque appui envoyé.

    `coupures` donne, par lancement, l'heure à laquelle on l'a arrêté exprès. Un appui
    envoyé moins de `marge` secondes avant cette heure peut perdre son compte rendu
    avec la connexion : on ne l'exige pas, on compte seulement ceux qui se perdent.
    Tous les autres appuis envoyés doivent avoir leur compte rendu final ; la fin de
    l'essai laisse le temps de les attendre, elle ne sert donc pas d'excuse.
    """
    b = Bilan()
    for lanc in releve.lancements.values():
        b.ignores += lanc.ignores
    for a in releve.appuis():
        b.envoyes += 1
        if a.rendu:
            b.rendus += 1
            b.latences.append(a.fin - a.envoi)
            cle = (a.touche, a.issue, _sans_chiffres(a.detail))
            b.par_issue[cle] = b.par_issue.get(cle, 0) + 1
        coupure = coupures.get(a.lancement)
        if coupure is not None and a.envoi >= coupure - marge:
            b.dans_marge += 1
            if not a.rendu:
                b.perdus_coupure += 1
            continue
        b.exiges += 1
        if not a.rendu:
            b.manquants.append(a)
    return b


def _sans_chiffres(texte):
    # Les détails ne diffèrent souvent que par une durée ou un numéro : on les regroupe.
    return re.sub(r"\d+", "#", texte)


def fins_imprevues(releve):
    """Les connexions que l'écran a vues finir sans qu'on l'ait arrêté."""
    return [(n, h, ligne) for n, lanc in sorted(releve.lancements.items())
            for h, ligne in lanc.fins]


# --- Tendance des mesures -------------------------------------------------------

@dataclass
class Tendance:
    jugee: bool
    premier: float = 0.0   # moyenne du premier tiers après la mise en train
    dernier: float = 0.0   # moyenne du dernier tiers
    pente: float = 0.0     # droite des moindres carrés, par minute
    permis: float = 0.0    # hausse tolérée entre les deux tiers
    hausse: bool = False


def pente_par_minute(temps, valeurs):
    n = len(temps)
    if n < 2:
        return 0.0
    mt, mv = sum(temps) / n, sum(valeurs) / n
    var = sum((t - mt) ** 2 for t in temps)
    if var == 0:
        return 0.0
    cov = sum((t - mt) * (v - mv) for t, v in zip(temps, valeurs))
    return cov / var * 60.0


def juger(temps, valeurs, debut, fin, absolu, relatif, minimum=6):
    """Dit si une mesure monte entre les heures `debut` et `fin`.

    On compare la moyenne du dernier tiers des mesures à celle du premier : une
    moyenne ne se laisse pas emporter par un pic isolé (une rafale de commandes au
    moment d'une mesure), alors qu'une fuite, même lente, écarte les deux tiers d'une
    quantité proportionnelle à la durée. La hausse tolérée est `absolu` plus `relatif`
    fois la moyenne du premier tiers. La pente n'est donnée qu'à titre indicatif : un
    seul palier de l'allocateur la tire autant qu'une fuite régulière. Les mesures
    prises après `fin`, agent au repos, ne se comparent pas à celles prises sous charge.
    """
    points = [(t, v) for t, v in zip(temps, valeurs) if debut <= t <= fin]
    if len(points) < minimum:
        return Tendance(jugee=False)
    tiers = len(points) // 3
    premier = sum(v for _, v in points[:tiers]) / tiers
    dernier = sum(v for _, v in points[-tiers:]) / tiers
    permis = absolu + relatif * premier
    return Tendance(
        jugee=True, premier=premier, dernier=dernier,
        pente=pente_par_minute([t for t, _ in points], [v for _, v in points]),
        permis=permis, hausse=dernier - premier > permis)


# --- Journal de l'agent ---------------------------------------------------------

_HORODATAGE = re.compile(r"^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$")


def sortes_de_messages(lignes):
    """Compte les lignes du journal par sorte : chiffres et textes cités effacés."""
    sortes = {}
    for ligne in lignes:
        m = _HORODATAGE.match(ligne)
        message = m.group(1) if m else "(sans horodatage) " + ligne
        sorte = re.sub(r"\d+", "#", re.sub(r'"(?:[^"\\]|\\.)*"', '"…"', message))
        sortes[sorte] = sortes.get(sorte, 0) + 1
    return sortes


_APPUI_JOURNAL = re.compile(r'^appui \d+ sur "(?:[^"\\]|\\.)*"( : .*)?$')


def appuis_du_journal(lignes):
    """(appuis, issues) : les lignes d'appui et les lignes d'issue finale du journal.

    L'agent écrit « appui N sur "touche" » à l'arrivée d'un appui, et la même chose
    suivie de « : issue "détail" » quand il le rend.
    """
    appuis = issues = 0
    for ligne in lignes:
        h = _HORODATAGE.match(ligne)
        m = _APPUI_JOURNAL.match(h.group(1)) if h else None
        if m and m.group(1):
            issues += 1
        elif m:
            appuis += 1
    return appuis, issues
