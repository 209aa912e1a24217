// The list view: the draft's rows, searched, filtered and sorted, with only
// the rows in view in the document.
import { api, messageOf } from "./api.js";
import { $, button, element, notice, pictures, plural, when } from "./dom.js";
import { draft, draftStateText, loadDraft, logoUrl } from "./draft.js";
import { openEditor } from "./editor.js";
import { coverage, selectRows, standsForNoLogo } from "./logic.js";

const view = {
    shown: [],       // the rows selected, in order
    rowHeight: 42,   // measured on the first row painted
    painted: null    // what the document holds: {rows, first, last, height}
};

// Loads the draft again and shows it; `keepScroll` after an edit.
export async function loadList(keepScroll) {
    try {
        const answer = await loadDraft();
        $("draft-state").textContent = draftStateText(answer);
        renderList(keepScroll === true);
    } catch (error) {
        notice(messageOf(error));
    }
}

// The logo as the widget shows it: a white rounded box, the picture
// fitted inside; blank when the list names no picture or none is loaded.
function logoBox(name) {
    const box = element("span", null, "w-logo");
    if (!standsForNoLogo(name) && draft.storedLogos.has(name)) {
        const img = element("img");
        img.alt = "Logo " + name;
        img.src = logoUrl(name);
        img.loading = "lazy";
        box.appendChild(img);
    } else {
        box.setAttribute("role", "img");
        box.setAttribute("aria-label", standsForNoLogo(name) ? "Aucun logo" : "Logo « " + name + " » non chargé");
    }
    return box;
}

function coverageCell(treatment) {
    const look = coverage[treatment] || { text: "Inconnue (" + treatment + ")", picture: "" };
    const span = element("span", null, "cover");
    if (look.picture) {
        const img = element("img");
        img.alt = "";
        img.src = pictures[look.key];
        span.appendChild(img);
    }
    span.appendChild(element("span", look.text, "cover-text"));
    span.title = look.text;
    return span;
}

function renderList(keepScroll) {
    view.shown = selectRows(draft.rows, {
        query: $("search").value,
        filter: $("filter").value,
        sort: $("sort").value,
        changedNames: draft.changedNames,
        storedLogos: draft.storedLogos
    });
    $("list-count").textContent = plural(view.shown.length, "mutuelle affichée", "mutuelles affichées") +
                                  " sur " + draft.rows.length;
    if (!keepScroll)
        $("table-scroll").scrollTop = 0;
    paintRows();
}

function cell(className, content) {
    const td = element("td", null, className);
    td.appendChild(content);
    return td;
}

function nameCell(row) {
    const td = element("td", null, "c-name");
    td.title = row.name;
    td.appendChild(element("span", row.name, "name"));
    if (draft.changedNames.has(row.name)) {
        td.classList.add("changed");
        td.appendChild(element("span", "modifiée", "changed-mark"));
    }
    return td;
}

function actionsCell(row) {
    const group = element("div", null, "row-actions");
    group.appendChild(button("Modifier", "Modifier " + row.name, () => openEditor(row, () => loadList(true))));
    group.appendChild(button("Supprimer", "Supprimer " + row.name, () => removeRow(row)));
    return cell("c-actions", group);
}

function rowElement(row) {
    const tr = element("tr");
    tr.dataset.id = row.id;
    tr.appendChild(cell("c-cover", coverageCell(row.treatment)));
    tr.appendChild(nameCell(row));
    tr.appendChild(element("td", row.phone, "c-phone"));
    tr.appendChild(cell("c-logo", logoBox(row.logo)));
    const changed = element("td", when(row.updated_at) + " (" + row.updated_by + ")", "c-when");
    changed.title = changed.textContent;
    tr.appendChild(changed);
    tr.appendChild(actionsCell(row));
    return tr;
}

function spacer(height) {
    const tr = element("tr", null, "spacer");
    tr.setAttribute("aria-hidden", "true");
    const td = element("td");
    td.colSpan = 6;
    td.style.height = height + "px";
    tr.appendChild(td);
    return tr;
}

// Only the rows in view (and a few around) exist in the document; two
// spacer rows stand for the others, so the scroll bar stays true.
// Rows already in the document stay when the range in view is the same
// (a small scroll, a resize): the focus and the elements stay put.
function paintRows() {
    const scroller = $("table-scroll");
    const height = view.rowHeight;
    const first = Math.max(0, Math.floor(scroller.scrollTop / height) - 10);
    const count = Math.ceil(scroller.clientHeight / height) + 20;
    const last = Math.min(view.shown.length, first + count);
    const painted = view.painted;
    if (painted && painted.rows === view.shown && painted.first === first && painted.last === last &&
        painted.height === height)
        return;
    view.painted = { rows: view.shown, first, last, height };
    const fragment = document.createDocumentFragment();
    fragment.appendChild(spacer(first * height));
    for (let i = first; i < last; ++i)
        fragment.appendChild(rowElement(view.shown[i]));
    fragment.appendChild(spacer((view.shown.length - last) * height));
    $("rows-body").replaceChildren(fragment);
    measureRows();
}

// Paints again when the rows are not as high as thought.
function measureRows() {
    const sample = $("rows-body").children[1];
    if (!sample || !sample.dataset.id)
        return;
    const measured = sample.getBoundingClientRect().height;
    if (measured > 0 && Math.abs(measured - view.rowHeight) > 0.5) {
        view.rowHeight = measured;
        paintRows();
    }
}

let paintPending = false;
function schedulePaint() {
    if (paintPending)
        return;
    paintPending = true;
    requestAnimationFrame(() => {
        paintPending = false;
        paintRows();
    });
}

async function removeRow(row) {
    if (!window.confirm("Supprimer « " + row.name + " » du brouillon ?"))
        return;
    try {
        await api("POST", "/api/draft/rows/" + row.id + "/delete");
        await loadList(true);
        notice("« " + row.name + " » est supprimée du brouillon. Elle sera retirée après relecture.");
    } catch (error) {
        notice(messageOf(error));
    }
}

export function wireList() {
    $("search").addEventListener("input", () => renderList(false));
    $("sort").addEventListener("change", () => renderList(false));
    $("filter").addEventListener("change", () => renderList(false));
    $("table-scroll").addEventListener("scroll", schedulePaint, { passive: true });
    window.addEventListener("resize", schedulePaint);
    $("add-row").addEventListener("click", () => openEditor(null, () => loadList(true)));
}
