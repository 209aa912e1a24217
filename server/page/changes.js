// Tables of the changes between two lists (review, versions, import).
import { element, plural } from "./dom.js";
import { coverage } from "./logic.js";

const kindNames = { added: "Ajoutée", removed: "Supprimée", changed: "Modifiée" };
const fields = ["name", "phone", "logo", "treatment"];

function coverageText(treatment) {
    const look = coverage[treatment];
    return look ? look.text : "Inconnue (" + treatment + ")";
}

function fieldText(row, field) {
    return field === "treatment" ? coverageText(row.treatment) : row[field];
}

function fieldCell(change, field) {
    const td = element("td");
    if (change.kind === "changed" && change.fields.includes(field)) {
        td.className = "differs";
        td.appendChild(element("span", fieldText(change.before, field), "old"));
        td.appendChild(element("span", fieldText(change.after, field)));
    } else {
        td.textContent = fieldText(change.after || change.before, field);
    }
    return td;
}

function changeRow(change) {
    const tr = element("tr", null, change.kind);
    tr.appendChild(element("td", kindNames[change.kind]));
    for (const field of fields)
        tr.appendChild(fieldCell(change, field));
    return tr;
}

// Fills `body` with the changes, at most `limit` of them.
export function fillChanges(body, changes, limit) {
    const fragment = document.createDocumentFragment();
    for (const change of changes.slice(0, limit))
        fragment.appendChild(changeRow(change));
    if (changes.length > limit) {
        const tr = element("tr");
        const td = element("td", "… et " + (changes.length - limit) + " autres changements.");
        td.colSpan = 5;
        tr.appendChild(td);
        fragment.appendChild(tr);
    }
    body.replaceChildren(fragment);
}

export function changeSummary(changes) {
    const counts = { added: 0, removed: 0, changed: 0 };
    for (const change of changes)
        counts[change.kind] += 1;
    return plural(counts.added, "ligne ajoutée", "lignes ajoutées") + ", " +
           plural(counts.removed, "supprimée", "supprimées") + ", " +
           plural(counts.changed, "modifiée", "modifiées");
}
