// The versions view: the published versions, what each changed, their
// export and their restoration into the draft.
import { api, messageOf } from "./api.js";
import { changeSummary, fillChanges } from "./changes.js";
import { $, button, element, notice, when } from "./dom.js";
import { versionRows } from "./draft.js";
import { diffRows } from "./logic.js";
import { showView } from "./nav.js";

function changesCell(version, previous) {
    const td = element("td");
    if (version.note)
        td.appendChild(element("div", version.note));
    if (previous)
        td.appendChild(button("Voir les changements", "Voir les changements de la version " + version.number,
                              () => showVersionChanges(version.number, previous.number)));
    else
        td.appendChild(element("span", "Première version"));
    return td;
}

function actionsCell(version) {
    const td = element("td");
    const link = element("a", "Exporter (TSV)");
    link.href = "/api/versions/" + version.number + "/export";
    link.setAttribute("download", "version-" + version.number + ".tsv");
    link.setAttribute("aria-label", "Exporter la version " + version.number + " en TSV");
    td.appendChild(link);
    td.appendChild(document.createTextNode(" "));
    td.appendChild(button("Restaurer", "Restaurer la version " + version.number,
                          () => restoreVersion(version.number)));
    return td;
}

function versionRow(version, previous) {
    const tr = element("tr");
    for (const text of [version.number, when(version.published_at), version.published_by,
                        version.requested_by, version.rows])
        tr.appendChild(element("td", text));
    tr.appendChild(changesCell(version, previous));
    tr.appendChild(actionsCell(version));
    return tr;
}

export async function loadVersions() {
    $("versions-message").textContent = "";
    $("version-changes").hidden = true;
    try {
        const { versions } = await api("GET", "/api/versions");
        $("versions-body").replaceChildren(...versions.map((version, i) => versionRow(version, versions[i + 1])));
    } catch (error) {
        $("versions-message").textContent = messageOf(error);
    }
}

async function showVersionChanges(number, previous) {
    try {
        const [before, after] = await Promise.all([versionRows(previous), versionRows(number)]);
        const changes = diffRows(before, after);
        $("version-changes-title").textContent = "Version " + number + " par rapport à la version " +
                                                 previous + " : " + changeSummary(changes);
        fillChanges($("version-changes-body"), changes, 2000);
        $("version-changes").hidden = false;
    } catch (error) {
        $("versions-message").textContent = messageOf(error);
    }
}

async function restoreVersion(number) {
    if (!window.confirm("Remplacer le brouillon par la version " + number + " ? Elle sera publiée comme une nouvelle version après relecture."))
        return;
    try {
        await api("POST", "/api/versions/" + number + "/restore");
        notice("La version " + number + " est dans le brouillon : demandez une relecture pour la publier.");
        showView("review");
    } catch (error) {
        $("versions-message").textContent = messageOf(error);
    }
}
