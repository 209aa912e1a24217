// The page's logic that does not touch the document: search folding, phone
// numbers, the comparison of two lists, filters and sorts, the weekly sums
// of the usage series and CSV. Loaded by the page and by its tests.
"use strict";

var PerlaneLogic = (function () {
    var ligatures = { "\u0152": "oe", "\u0153": "oe", "\u00c6": "ae", "\u00e6": "ae", "\u00df": "ss" };
    var combining = /[\u0300-\u036f]/;
    var letterOrNumber = /[\p{L}\p{N}]/u;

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
        var decomposed = c.normalize("NFKD");
        if (decomposed !== c) {
            for (var part of decomposed)
                if (!combining.test(part))
                    foldCharacter(part, out);
            return;
        }
        if (letterOrNumber.test(c))
            out.push(c.toLowerCase());
    }

    // The widget's search folding: lower case, accents dropped, ligatures
    // spelt out, only letters, digits, "%" and "_" kept.
    function fold(text) {
        var out = [];
        for (var c of String(text))
            foldCharacter(c, out);
        return out.join("");
    }

    // A French phone number in the one form the list keeps ("01 40 00 00 42"),
    // "" for an empty field, or null when the text is not a French number.
    // Short service numbers (3646, 118 218) are kept as digits.
    function formatPhone(text) {
        var compact = String(text).replace(/[\s.\-\/()\u00a0]/g, "");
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

    function sameRow(a, b) {
        return a.name === b.name && a.phone === b.phone && a.logo === b.logo &&
               a.treatment === b.treatment;
    }

    var fields = ["name", "phone", "logo", "treatment"];

    // Rows of `after` against `before`, matched by name (exactly, then by
    // folded name for a changed spelling): [{kind, before, after, fields}],
    // kind "added", "removed" or "changed"; unchanged rows are left out.
    // `fields` names what differs in a changed row.
    function diffRows(before, after) {
        var exact = new Map();
        before.forEach(function (row, index) {
            if (!exact.has(row.name))
                exact.set(row.name, index);
        });
        var used = new Array(before.length).fill(false);
        var pairs = new Array(after.length).fill(-1);
        after.forEach(function (row, i) {
            var index = exact.get(row.name);
            if (index !== undefined && !used[index]) {
                used[index] = true;
                pairs[i] = index;
            }
        });
        var folded = new Map();
        before.forEach(function (row, index) {
            var key = fold(row.name);
            if (!used[index] && key && !folded.has(key))
                folded.set(key, index);
        });
        after.forEach(function (row, i) {
            if (pairs[i] >= 0)
                return;
            var index = folded.get(fold(row.name));
            if (index !== undefined && !used[index]) {
                used[index] = true;
                pairs[i] = index;
            }
        });
        var changes = [];
        after.forEach(function (row, i) {
            if (pairs[i] < 0) {
                changes.push({ kind: "added", before: null, after: row, fields: fields.slice() });
                return;
            }
            var old = before[pairs[i]];
            if (!sameRow(old, row))
                changes.push({ kind: "changed", before: old, after: row,
                               fields: fields.filter(function (f) { return old[f] !== row[f]; }) });
        });
        before.forEach(function (row, index) {
            if (!used[index])
                changes.push({ kind: "removed", before: row, after: null, fields: fields.slice() });
        });
        return changes;
    }

    function standsForNoLogo(logo) {
        return logo === "" || logo.indexOf("nothing.") === 0;
    }

    // The rows an editor asked for: `query` folded like the widget's search,
    // `filter` one of "all", "changed", "no-phone", "no-logo", "unknown",
    // sorted by `sort` ("name", "coverage", "changed").
    // `changedNames` is the set of names that differ from the published list;
    // `storedLogos` the set of logo names that have a picture.
    function selectRows(rows, options) {
        var key = fold(options.query || "");
        var filter = options.filter || "all";
        var picked = rows.filter(function (row) {
            if (key && row.folded.indexOf(key) < 0)
                return false;
            switch (filter) {
            case "changed": return options.changedNames.has(row.name);
            case "no-phone": return row.phone === "";
            case "no-logo":
                return standsForNoLogo(row.logo) || !options.storedLogos.has(row.logo);
            case "unknown": return row.treatment === 0;
            default: return true;
            }
        });
        var byName = function (a, b) { return a.folded < b.folded ? -1 : a.folded > b.folded ? 1 : 0; };
        var order = { 1: 0, 2: 1, 0: 2 };
        if (options.sort === "coverage")
            picked.sort(function (a, b) { return (order[a.treatment] - order[b.treatment]) || byName(a, b); });
        else if (options.sort === "changed")
            picked.sort(function (a, b) {
                return a.updated_at < b.updated_at ? 1 : a.updated_at > b.updated_at ? -1 : byName(a, b);
            });
        else
            picked.sort(byName);
        return picked;
    }

    // Monday of the ISO week of `day` ("2026-12-17" -> "2026-12-14").
    function weekOf(day) {
        var date = new Date(day + "T00:00:00Z");
        var back = (date.getUTCDay() + 6) % 7;
        date.setUTCDate(date.getUTCDate() - back);
        return date.toISOString().slice(0, 10);
    }

    // Sums `field` of daily entries by week: [{week, value}], in order.
    function weeklySums(days, field) {
        var weeks = [];
        days.forEach(function (entry) {
            var week = weekOf(entry.day);
            if (!weeks.length || weeks[weeks.length - 1].week !== week)
                weeks.push({ week: week, value: 0 });
            weeks[weeks.length - 1].value += entry[field] || 0;
        });
        return weeks;
    }

    function csvCell(value) {
        var text = String(value === null || value === undefined ? "" : value);
        // A leading =, +, - or @ would be run as a formula by a spreadsheet.
        if (/^[=+\-@]/.test(text))
            text = "'" + text;
        return /[",;\n\r]/.test(text) ? '"' + text.replace(/"/g, '""') + '"' : text;
    }

    // CSV text (comma separated, CRLF lines) of a header and rows.
    function toCsv(header, rows) {
        return [header].concat(rows).map(function (row) {
            return row.map(csvCell).join(",");
        }).join("\r\n") + "\r\n";
    }

    var coverage = {
        1: { text: "Pris en charge par la mutuelle", picture: "yes.png", banner: "yes-white.png",
             colour: "#68c266", key: "yes" },
        2: { text: "Non pris en charge", picture: "no.png", banner: "no-white.png",
             colour: "#e2270e", key: "no" },
        0: { text: "Variable selon contrat", picture: "maybe.png", banner: "no-white.png",
             colour: "#66c2b7", key: "maybe" }
    };

    return {
        fold: fold,
        formatPhone: formatPhone,
        diffRows: diffRows,
        standsForNoLogo: standsForNoLogo,
        selectRows: selectRows,
        weekOf: weekOf,
        weeklySums: weeklySums,
        toCsv: toCsv,
        coverage: coverage
    };
})();
