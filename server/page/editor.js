// The editor of a row of the draft (a modal dialog), with a preview of the
// row as the widget shows it and the upload of a new logo.
import { api, messageOf } from "./api.js";
import { $, dropZone, notice, pictures } from "./dom.js";
import { draft, logoUrl } from "./draft.js";
import { coverage, fold, formatPhone, standsForNoLogo } from "./logic.js";

const editor = {
    row: null,          // the row edited, null for a new one
    saved: null,        // called once the row is stored; returns a promise
    pendingLogo: null,  // the picture chosen, sent on save
    previewUrl: ""      // its blob: address
};

function chosenTreatment() {
    const checked = document.querySelector("#editor input[name='treatment']:checked");
    return checked ? Number(checked.value) : null;
}

function previewLogo() {
    const logo = $("preview-logo");
    const name = $("edit-logo-name").value.trim();
    if (editor.previewUrl)
        logo.src = editor.previewUrl;
    else if (name && !standsForNoLogo(name) && draft.storedLogos.has(name))
        logo.src = logoUrl(name);
    else
        logo.removeAttribute("src");
    logo.hidden = !logo.getAttribute("src");
}

function updatePreview() {
    const treatment = chosenTreatment();
    const look = coverage[treatment];
    $("preview-name").textContent = $("edit-name").value;
    $("preview-tick").src = look ? pictures[look.key] : pictures.maybe;
    $("preview-banner").className = "w-banner" + (look ? " " + look.key : "");
    $("preview-banner-text").textContent = look ? look.text : "Aucune information trouvée";
    $("preview-banner-tick").src = look && treatment === 1 ? pictures.yesWhite : pictures.noWhite;
    const phone = formatPhone($("edit-phone").value);
    $("preview-phone").textContent = phone ? phone : "";
    previewLogo();
}

function setPreviewUrl(url) {
    if (editor.previewUrl)
        URL.revokeObjectURL(editor.previewUrl);
    editor.previewUrl = url;
}

// Opens the editor on `row` (null for a new row); `saved` shows the list
// again once the row is stored.
export function openEditor(row, saved) {
    editor.row = row;
    editor.saved = saved;
    editor.pendingLogo = null;
    setPreviewUrl("");
    $("editor-title").textContent = row ? "Modifier « " + row.name + " »" : "Ajouter une mutuelle";
    $("edit-name").value = row ? row.name : "";
    $("edit-phone").value = row ? row.phone : "";
    $("edit-logo-name").value = row ? row.logo : "nothing.jpg";
    $("edit-logo-file").value = "";
    document.querySelectorAll("#editor input[name='treatment']").forEach((radio) => {
        radio.checked = row ? Number(radio.value) === row.treatment : false;
    });
    $("editor-error").textContent = "";
    $("editor-warning").textContent = "";
    updatePreview();
    $("editor").showModal();
    $("edit-name").focus();
}

function todayStamp() {
    return new Date().toISOString().slice(0, 10).replace(/-/g, "");
}

function logoProblem(file) {
    if (file.type !== "image/png" && file.type !== "image/jpeg")
        return "Le logo doit être une image PNG ou JPEG.";
    if (file.size > 2 * 1024 * 1024)
        return "Le logo dépasse 2 Mio.";
    return "";
}

function chooseLogo(file) {
    $("editor-error").textContent = "";
    if (!file)
        return;
    const problem = logoProblem(file);
    if (problem) {
        $("editor-error").textContent = problem;
        return;
    }
    editor.pendingLogo = file;
    setPreviewUrl(URL.createObjectURL(file));
    // A new name, so that installed widgets fetch the new picture.
    const stem = fold($("edit-name").value) || "logo";
    $("edit-logo-name").value = stem + "-" + todayStamp() + (file.type === "image/png" ? ".png" : ".jpg");
    updatePreview();
}

// What is wrong with the editor's fields, or "".
function editorProblem(name, phone, treatment) {
    if (!name)
        return "Le nom est obligatoire.";
    const editing = editor.row;
    if (draft.rows.some((row) => row.name === name && (!editing || row.id !== editing.id)))
        return "Le nom « " + name + " » figure déjà dans la liste : choisissez un autre nom ou modifiez la ligne existante.";
    if (phone === null)
        return "Numéro de téléphone non reconnu : un numéro français est attendu, par exemple 01 40 00 00 42.";
    if (treatment === null)
        return "Choisissez la prise en charge.";
    if (!$("edit-logo-name").value.trim())
        return "Le nom du fichier du logo est obligatoire (« nothing.jpg » pour aucun logo).";
    return "";
}

// Stores the row (and first its new logo); returns the server's warnings.
async function store(editing, row) {
    const logo = editor.pendingLogo;
    const answer = logo ? await api("POST", logoUrl(row.logo), logo, logo.type) : null;
    if (editing)
        await api("POST", "/api/draft/rows/" + editing.id, row);
    else
        await api("POST", "/api/draft/rows", row);
    return (answer && answer.warnings) || [];
}

async function saveEditor() {
    const name = $("edit-name").value.trim();
    const phone = formatPhone($("edit-phone").value);
    const treatment = chosenTreatment();
    const problem = editorProblem(name, phone, treatment);
    $("editor-error").textContent = problem;
    if (problem)
        return;
    $("edit-phone").value = phone;
    const row = { name, phone, logo: $("edit-logo-name").value.trim(), treatment };
    const { row: editing, saved } = editor;
    $("editor-save").disabled = true;
    try {
        const warnings = await store(editing, row);
        // The list is shown as stored before the editor closes.
        await saved();
        $("editor").close();
        notice("« " + name + " » est enregistrée dans le brouillon ; elle sera publiée après relecture." +
               (warnings.length ? " " + warnings.join(" ") : ""));
    } catch (error) {
        $("editor-error").textContent = messageOf(error);
    } finally {
        $("editor-save").disabled = false;
    }
}

export function wireEditor() {
    $("editor-form").addEventListener("submit", (event) => {
        if (event.submitter && event.submitter.value === "cancel")
            return;
        event.preventDefault();
        saveEditor();
    });
    for (const id of ["edit-name", "edit-phone", "edit-logo-name"])
        $(id).addEventListener("input", updatePreview);
    $("edit-phone").addEventListener("blur", () => {
        const phone = formatPhone($("edit-phone").value);
        if (phone !== null)
            $("edit-phone").value = phone;
    });
    document.querySelectorAll("#editor input[name='treatment']").forEach((radio) => {
        radio.addEventListener("change", updatePreview);
    });
    $("edit-logo-file").addEventListener("change", () => chooseLogo($("edit-logo-file").files[0]));
    dropZone($("logo-drop"), chooseLogo);
    $("editor").addEventListener("close", () => { editor.row = null; });
}
