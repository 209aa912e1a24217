// The page's logic that does not touch the document: search folding, phone
// numbers, the comparison of two lists, filters and sorts, the weekly sums
// of the usage series and CSV. Imported by the views and by the page's tests.

const ligatures = { "\u0152": "oe", "\u0153": "oe", "\u00c6": "ae", "\u00e6": "ae", "\u00df": "ss" };
const combining = /[\u0300-\u036f]/;
const letterOrNumber = /[\p{L}\p{N}]/u;

function foldCharacter(c, out) {
    if ((c >= "a" && c <= "z") || (c >= "0" && c <= "9") || c === "%" || c === "_") {
        out.push(c);
        return;
    }
    if (c >= "A" && c <= "Z") {
        out.push(c.toLowerCase());
        return;
    }
    if (c.charCodeAt(0) < 0x80)
        return; // ASCII punctuation, spaces and controls
    if (ligatures[c]) {
        out.push(ligatures[c]);
        return;
    }
    // é -> e + combining accent (dropped), ﬁ -> fi, ² -> 2.
    const decomposed = c.normalize("NFKD");
    if (decomposed !== c) {
        for (const part of decomposed)
            if (!combining.test(part))
                foldCharacter(part, out);
        return;
    }
    if (letterOrNumber.test(c))
        out.push(c.toLowerCase());
}

// The widget's search folding: lower case, accents dropped, ligatures
// spelt out, only letters, digits, "%" and "_" kept.
export function fold(text) {
    const out = [];
    for (const c of String(text))
        foldCharacter(c, out);
    return out.join("");
}

// A French phone number in the one form the list keeps ("01 40 00 00 42"),
// "" for an empty field, or null when the text is not a French number.
// Short service numbers (3646, 118 218) are kept as digits.
export function formatPhone(text) {
    let compact = String(text).replace(/[\s.\-\/()\u00a0]/g, "");
    if (compact === "")
        return "";
    if (/^\+33/.test(compact))
        compact = "0" + compact.slice(3);
    else if (/^0033/.test(compact))
        compact = "0" + compact.slice(4);
    compact = compact.replace(/^00(?=\d{9}$)/, "0"); // "+33 (0)1 ..." gives "001..."
    if (!/^\d+$/.test(compact))
        return null;
    if (/^0[1-9]\d{8}$/.test(compact))
        return compact.replace(/(\d\d)(?=\d)/g, "$1 ");
    if (/^(1\d{3}|3\d{3}|118\d{3})$/.test(compact))
        return compact.length === 6 ? compact.slice(0, 3) + " " + compact.slice(3) : compact;
    return null;
}

const fields = ["name", "phone", "logo", "treatment"];

const sameRow = (a, b) => fields.every((field) => a[field] === b[field]);

// Pairs rows of `after` with unused rows of `before` whose `key` is the same
// (a null key pairs nothing); `pairs[i]` is the index in `before` of
// after[i]'s match, -1 for none yet.
function pairBy(key, before, after, used, pairs) {
    const index = new Map();
    before.forEach((row, i) => {
        const k = key(row);
        if (!used[i] && k !== null && !index.has(k))
            index.set(k, i);
    });
    after.forEach((row, i) => {
        if (pairs[i] >= 0)
            return;
        const found = index.get(key(row));
        if (found !== undefined && !used[found]) {
            used[found] = true;
            pairs[i] = found;
        }
    });
}

// Rows of `after` against `before`, matched by name (exactly, then by
// folded name for a changed spelling): [{kind, before, after, fields}],
// kind "added", "removed" or "changed"; unchanged rows are left out.
// `fields` names what differs in a changed row.
export function diffRows(before, after) {
    const used = new Array(before.length).fill(false);
    const pairs = new Array(after.length).fill(-1);
    pairBy((row) => row.name, before, after, used, pairs);
    pairBy((row) => fold(row.name) || null, before, after, used, pairs);
    const changes = [];
    after.forEach((row, i) => {
        if (pairs[i] < 0) {
            changes.push({ kind: "added", before: null, after: row, fields: fields.slice() });
            return;
        }
        const old = before[pairs[i]];
        if (!sameRow(old, row))
            changes.push({ kind: "changed", before: old, after: row,
                           fields: fields.filter((f) => old[f] !== row[f]) });
    });
    before.forEach((row, i) => {
        if (!used[i])
            changes.push({ kind: "removed", before: row, after: null, fields: fields.slice() });
    });
    return changes;
}

export function standsForNoLogo(logo) {
    return logo === "" || logo.startsWith("nothing.");
}

function keeps(row, filter, options) {
    switch (filter) {
    case "changed": return options.changedNames.has(row.name);
    case "no-phone": return row.phone === "";
    case "no-logo": return standsForNoLogo(row.logo) || !options.storedLogos.has(row.logo);
    case "unknown": return row.treatment === 0;
    default: return true;
    }
}

const byName = (a, b) => (a.folded < b.folded ? -1 : a.folded > b.folded ? 1 : 0);
const coverageOrder = { 1: 0, 2: 1, 0: 2 };
const orders = new Map([
    ["coverage", (a, b) => (coverageOrder[a.treatment] - coverageOrder[b.treatment]) || byName(a, b)],
    ["changed", (a, b) => (a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : byName(a, b))]
]);

// The rows an editor asked for: `query` folded like the widget's search,
// `filter` one of "all", "changed", "no-phone", "no-logo", "unknown",
// sorted by `sort` ("name", "coverage", "changed").
// `changedNames` is the set of names that differ from the published list;
// `storedLogos` the set of logo names that have a picture.
export function selectRows(rows, options) {
    const key = fold(options.query || "");
    const filter = options.filter || "all";
    const picked = rows.filter((row) => (!key || row.folded.includes(key)) && keeps(row, filter, options));
    return picked.sort(orders.get(options.sort) || byName);
}

// Monday of the ISO week of `day` ("2026-12-17" -> "2026-12-14").
export function weekOf(day) {
    const date = new Date(day + "T00:00:00Z");
    const back = (date.getUTCDay() + 6) % 7;
    date.setUTCDate(date.getUTCDate() - back);
    return date.toISOString().slice(0, 10);
}

// Sums `field` of daily entries by week: [{week, value}], in order.
export function weeklySums(days, field) {
    const weeks = [];
    for (const entry of days) {
        const week = weekOf(entry.day);
        if (!weeks.length || weeks[weeks.length - 1].week !== week)
            weeks.push({ week, value: 0 });
        weeks[weeks.length - 1].value += entry[field] || 0;
    }
    return weeks;
}

function csvCell(value) {
    let text = String(value === null || value === undefined ? "" : value);
    // A leading =, +, - or @ would be run as a formula by a spreadsheet,
    // and a leading tab or carriage return hides one behind it.
    if (/^[=+\-@\t\r]/.test(text))
        text = "'" + text;
    return /[",;\n\r]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
}

// CSV text (comma separated, CRLF lines) of a header and rows.
export function toCsv(header, rows) {
    return [header, ...rows].map((row) => row.map(csvCell).join(",")).join("\r\n") + "\r\n";
}

export const coverage = {
    1: { text: "Pris en charge par la mutuelle", picture: "yes.png", banner: "yes-white.png",
         colour: "#68c266", key: "yes" },
    2: { text: "Non pris en charge", picture: "no.png", banner: "no-white.png",
         colour: "#e2270e", key: "no" },
    0: { text: "Variable selon contrat", picture: "maybe.png", banner: "no-white.png",
         colour: "#66c2b7", key: "maybe" }
};
