// The draft as last loaded, with the published list it is compared with:
// shared by the list, its editor, the review and the import.
import { api } from "./api.js";
import { $, when } from "./dom.js";
import { diffRows, fold } from "./logic.js";

const stateNames = {
    "clean": "aucune modification en cours",
    "work-in-progress": "modifications en cours",
    "to-review": "relecture demandée"
};

export const draft = {
    rows: [],                  // its rows, each with its folded name
    revision: 0,               // the revision these rows are (what an approval names)
    authors: [],               // who made its changes (none of them approves it)
    storedLogos: new Set(),    // logo names that have a picture
    logoChanges: [],           // pictures that differ from the published ones
    changes: [],               // diffRows(published, rows)
    changedNames: new Set(),   // names of the rows added or changed
    published: [],
    publishedNumber: 0
};

// Every page of a list answer: `path` and its query, then the pages after
// the last position each names (`next_after`).
async function allPages(path, first) {
    const rows = first.rows.slice();
    let next = first.next_after;
    while (next !== null && next !== undefined) {
        const page = await api("GET", path + (path.includes("?") ? "&" : "?") + "after=" + next);
        rows.push(...page.rows);
        next = page.next_after;
    }
    return rows;
}

// The rows of published version `number`.
export async function versionRows(number) {
    const path = "/api/versions/" + number;
    return allPages(path, await api("GET", path));
}

async function publishedRows(number) {
    if (number === draft.publishedNumber && draft.published.length)
        return draft.published;
    if (!number)
        return [];
    draft.published = await versionRows(number);
    draft.publishedNumber = number;
    return draft.published;
}

// The draft's state and all its rows, every page of the same revision: a
// change made while the pages were read makes the server refuse (409), and
// the reading starts again.
async function readDraft() {
    for (let attempt = 0; ; ++attempt) {
        const first = await api("GET", "/api/draft");
        try {
            first.rows = await allPages("/api/draft?revision=" + first.revision, first);
            return first;
        } catch (error) {
            if (error.code !== "stale_revision" || attempt >= 4)
                throw error;
        }
    }
}

// Loads the draft again; returns the server's answer (all its rows).
export async function loadDraft() {
    const answer = await readDraft();
    const published = await publishedRows(answer.published_version);
    draft.rows = answer.rows.map((row) => Object.assign(row, { folded: fold(row.name) }));
    draft.revision = answer.revision;
    draft.authors = answer.authors || [];
    draft.storedLogos = new Set(answer.stored_logos);
    draft.logoChanges = answer.logo_changes || [];
    draft.changes = diffRows(published, draft.rows);
    draft.changedNames = new Set(draft.changes.filter((c) => c.after).map((c) => c.after.name));
    $("review-badge").hidden = answer.state !== "to-review";
    $("review-badge").textContent = answer.state === "to-review" ? "à relire" : "";
    return answer;
}

export function draftStateText(answer) {
    let text = "Version publiée : " + answer.published_version + " — brouillon : " +
               (stateNames[answer.state] || answer.state);
    if (answer.state === "work-in-progress" && answer.last_editor)
        text += " (dernière modification par " + answer.last_editor + ")";
    if (answer.state === "to-review")
        text += " par " + answer.review_requested_by + " le " + when(answer.review_requested_at);
    return text;
}

export function logoUrl(name) {
    return "/api/draft/logos/" + encodeURIComponent(name);
}

// The picture the widgets get under `name`.
export function publishedLogoUrl(name) {
    return "/api/published/logos/" + encodeURIComponent(name);
}
