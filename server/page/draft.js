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
    storedLogos: new Set(),    // logo names that have a picture
    changes: [],               // diffRows(published, rows)
    changedNames: new Set(),   // names of the rows added or changed
    published: [],
    publishedNumber: 0
};

async function publishedRows(number) {
    if (number === draft.publishedNumber && draft.published.length)
        return draft.published;
    if (!number)
        return [];
    const answer = await api("GET", "/api/versions/" + number);
    draft.published = answer.rows;
    draft.publishedNumber = number;
    return answer.rows;
}

// Loads the draft again; returns the server's answer.
export async function loadDraft() {
    const answer = await api("GET", "/api/draft");
    const published = await publishedRows(answer.published_version);
    draft.rows = answer.rows.map((row) => Object.assign(row, { folded: fold(row.name) }));
    draft.storedLogos = new Set(answer.stored_logos);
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
