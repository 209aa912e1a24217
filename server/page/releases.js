// The "Versions du widget" view: upload of a signed release (the installer
// and its .release file), the releases with their rollout and the actions
// the server allows this account (a disabled button says why), and plots of
// the versions in use and of the failed installs.
import { api, messageOf } from "./api.js";
import { $, button, element, plural, when } from "./dom.js";

const actions = [
    ["start", "Lancer le déploiement"],
    ["advance", "Étendre"],
    ["pause", "Mettre en pause"],
    ["resume", "Reprendre"],
    ["withdraw", "Retirer"]
];
// What the status line says once an action is done, from the release as it is then.
const done = {
    start: (r) => "Déploiement de la version " + r.version + " lancé à " + r.percent + " %.",
    advance: (r) => "Version " + r.version + " : déploiement étendu à " + r.percent + " %.",
    pause: (r) => "Déploiement de la version " + r.version + " mis en pause.",
    resume: (r) => "Déploiement de la version " + r.version + " repris à " + r.percent + " %.",
    withdraw: (r) => "Version " + r.version + " retirée : aucun poste ne la recevra plus."
};
// The actions shown for a release in each state.
const shown = {
    uploaded: ["start", "withdraw"],
    rolling: ["advance", "pause", "withdraw"],
    paused: ["resume", "withdraw"],
    withdrawn: []
};
const charts = {};

function rolloutText(release) {
    switch (release.state) {
    case "uploaded":
        return "Déposée, pas encore lancée";
    case "rolling":
        return "En cours : " + release.percent + " % des postes" + (release.current ? "" : " (remplacée)");
    case "paused":
        return "En pause à " + release.percent + " %";
    default:
        return "Retirée";
    }
}

function sizeText(bytes) {
    return (bytes / (1024 * 1024)).toLocaleString("fr-FR", { maximumFractionDigits: 1 }) + " Mio";
}

function rolloutCell(release) {
    const td = element("td", rolloutText(release));
    if (release.pause_reason)
        td.appendChild(element("div", release.pause_reason, "warning"));
    if (release.started_by)
        td.appendChild(element("div", "Lancé par " + release.started_by + " le " + when(release.started_at), "help"));
    return td;
}

function actionsCell(release) {
    const td = element("td");
    const reasons = element("ul", null, "reasons");
    for (const [name, label] of actions) {
        if (!shown[release.state].includes(name))
            continue;
        const refused = release.actions[name];
        const node = button(label, label + " : version " + release.version, () => act(release, name));
        if (refused) {
            node.disabled = true;
            node.title = refused;
            reasons.appendChild(element("li", label + " : " + refused));
        }
        td.appendChild(node);
        td.appendChild(document.createTextNode(" "));
    }
    if (reasons.children.length)
        td.appendChild(reasons);
    return td;
}

function releaseRow(release) {
    const tr = element("tr");
    tr.dataset.version = release.version;
    tr.appendChild(element("td", release.version));
    tr.appendChild(element("td", release.note));
    tr.appendChild(element("td", sizeText(release.size)));
    tr.appendChild(element("td", release.uploaded_by + ", " + when(release.uploaded_at)));
    tr.appendChild(rolloutCell(release));
    tr.appendChild(element("td", release.attempts));
    tr.appendChild(element("td", release.failures));
    tr.appendChild(actionsCell(release));
    return tr;
}

function showReleases(releases) {
    $("releases-body").replaceChildren(...releases.map(releaseRow));
}

async function act(release, name) {
    if (name === "withdraw" && !window.confirm("Retirer la version " + release.version + " ? Aucun poste ne la recevra plus."))
        return;
    $("releases-message").textContent = "";
    try {
        const { releases } = await api("POST", "/api/updates/releases/" + release.id + "/" + name);
        showReleases(releases);
        $("release-status").textContent = done[name](releases.find((r) => r.id === release.id));
    } catch (error) {
        $("releases-message").textContent = messageOf(error);
    }
}

function makeChart(id, config) {
    if (charts[id])
        charts[id].destroy();
    config.options = { animation: false, responsive: true, maintainAspectRatio: false,
                       scales: { x: { stacked: true }, y: { stacked: true, beginAtZero: true, ticks: { precision: 0 } } } };
    charts[id] = new Chart($(id), config);
}

const colours = ["#002357", "#68c266", "#e2270e", "#66c2b7", "#f0a30a", "#7a5ca8", "#4a5663"];

// One dataset per key, over `labels`: values[key][label] or 0.
function datasets(keys, labels, values, prefix) {
    return keys.map((key, i) => ({ label: prefix + key, backgroundColor: colours[i % colours.length],
                                   data: labels.map((label) => (values[key] && values[key][label]) || 0) }));
}

function plot(usage) {
    const days = [...new Set(usage.checks.map((c) => c.day))].sort();
    const versions = [...new Set(usage.checks.map((c) => c.version))].sort();
    const checks = {};
    for (const c of usage.checks)
        (checks[c.version] = checks[c.version] || {})[c.day] = c.checks;
    makeChart("chart-widget-versions", { type: "bar", data: {
        labels: days.map((d) => d.slice(8, 10) + "/" + d.slice(5, 7)),
        datasets: datasets(versions, days, checks, "") } });
    const released = [...new Set(usage.failures.map((f) => f.version))].sort();
    const codes = [...new Set(usage.failures.map((f) => f.result))].sort((a, b) => a - b);
    const failures = {};
    for (const f of usage.failures)
        (failures[f.result] = failures[f.result] || {})[f.version] = f.attempts;
    makeChart("chart-update-failures", { type: "bar", data: {
        labels: released, datasets: datasets(codes, released, failures, "code ") } });
}

export async function loadReleases() {
    $("releases-message").textContent = "";
    try {
        const [list, usage] = await Promise.all([api("GET", "/api/updates"), api("GET", "/api/updates/usage?days=30")]);
        const noKeys = list.keys === 0;
        $("releases-keys").textContent = noKeys
            ? "Le serveur n'a pas de clé de mise à jour (option --update-keys) : aucune version ne peut être déposée."
            : "Le serveur vérifie chaque version avec " + plural(list.keys, "clé publique", "clés publiques") +
              ". Déploiement par paliers : " + list.steps.join(" %, ") + " %. Une autre personne que celle qui a déposé la version lance son déploiement.";
        $("release-upload").disabled = noKeys;
        showReleases(list.releases);
        if (typeof Chart === "undefined")
            $("releases-message").textContent = "La bibliothèque de graphiques n'est pas installée sur le serveur (paquet libjs-chart.js).";
        else
            plot(usage);
    } catch (error) {
        $("releases-message").textContent = messageOf(error);
    }
}

// The .release file's bytes in base64, as the X-Release field carries them.
async function releaseField(file) {
    const bytes = new Uint8Array(await file.arrayBuffer());
    let binary = "";
    for (const byte of bytes)
        binary += String.fromCharCode(byte);
    return btoa(binary);
}

async function upload(event) {
    event.preventDefault();
    const installer = $("release-installer").files[0];
    const signed = $("release-signed").files[0];
    $("releases-message").textContent = "";
    if (!installer || !signed) {
        $("releases-message").textContent = "Choisissez l'installateur et son fichier .release.";
        return;
    }
    if (signed.size > 5120) {
        $("releases-message").textContent = "Ce fichier .release est trop grand : est-ce bien le manifeste signé ?";
        return;
    }
    $("release-upload").disabled = true;
    $("release-status").textContent = "Envoi de " + installer.name + " (" + sizeText(installer.size) + ")…";
    try {
        const stored = await api("POST", "/api/updates/releases", installer, "application/octet-stream",
                                 { "X-Release": await releaseField(signed) });
        $("release-form").reset();
        await loadReleases();
        $("release-status").textContent = "Version " + stored.version + " déposée : une autre personne peut maintenant lancer son déploiement.";
    } catch (error) {
        $("release-status").textContent = "";
        $("releases-message").textContent = messageOf(error);
        $("release-upload").disabled = false;
    }
}

export function wireReleases() {
    $("release-form").addEventListener("submit", upload);
}
