// The import view: a TSV file read in the browser, previewed by the server
// against the draft, then imported in place of the draft.
import { api, messageOf } from "./api.js";
import { changeSummary, fillChanges } from "./changes.js";
import { $, dropZone, element, notice, plural } from "./dom.js";
import { draft, loadDraft } from "./draft.js";
import { diffRows } from "./logic.js";
import { showView } from "./nav.js";

const tsvType = "text/tab-separated-values; charset=utf-8";

// The text of the file previewed without refused lines, else null.
let importText = null;

export async function resetImport() {
    importText = null;
    $("import-file").value = "";
    $("import-summary").textContent = "";
    $("import-errors").replaceChildren();
    $("import-errors-title").hidden = true;
    $("import-preview").hidden = true;
    $("import-apply").disabled = true;
    $("import-message").textContent = "";
    try {
        await loadDraft();
    } catch (error) {
        $("import-message").textContent = messageOf(error);
    }
}

function summary(file, answer, changes) {
    const refused = answer.errors.length;
    return "« " + file.name + " » : " + plural(answer.rows.length, "ligne lue", "lignes lues") +
           " ; par rapport au brouillon : " + changeSummary(changes) + "." +
           (refused ? " " + plural(refused, "ligne refusée", "lignes refusées") +
                      " : corrigez le fichier, rien n'est importé." : "");
}

function showPreview(file, text, answer) {
    const errors = $("import-errors");
    for (const message of answer.errors)
        errors.appendChild(element("li", message, "blocking"));
    $("import-errors-title").hidden = !answer.errors.length;
    const changes = diffRows(draft.rows, answer.rows);
    $("import-summary").textContent = summary(file, answer, changes);
    fillChanges($("import-body"), changes, 1000);
    $("import-preview").hidden = !changes.length;
    importText = answer.errors.length ? null : text;
    $("import-apply").disabled = !importText;
}

async function previewImport(file) {
    try {
        await resetImport();
        const text = await file.text();
        showPreview(file, text, await api("POST", "/api/draft/import?preview=1", text, tsvType));
    } catch (error) {
        $("import-message").textContent = messageOf(error);
    }
}

async function applyImport() {
    if (!importText)
        return;
    try {
        const answer = await api("POST", "/api/draft/import", importText, tsvType);
        notice(plural(answer.rows, "ligne importée", "lignes importées") +
               " dans le brouillon ; demandez une relecture pour les publier.");
        showView("review");
    } catch (error) {
        $("import-message").textContent = messageOf(error);
    }
}

export function wireImport() {
    $("import-file").addEventListener("change", () => {
        if ($("import-file").files[0])
            previewImport($("import-file").files[0]);
    });
    dropZone($("import-drop"), previewImport);
    $("import-apply").addEventListener("click", applyImport);
}
