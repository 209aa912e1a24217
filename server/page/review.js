// The review view: what the draft changes (rows and pictures), the checks
// before publication (what this change brings apart from what the published
// version already had), and asking for review, approving or sending back.
// An approval names the revision shown: if the draft changed meanwhile the
// server refuses it and the view shows the draft as it now is.
import { api, messageOf } from "./api.js";
import { changeSummary, fillChanges } from "./changes.js";
import { $, element, plural } from "./dom.js";
import { draft, draftStateText, loadDraft, logoUrl, publishedLogoUrl } from "./draft.js";
import { canReview, me } from "./session.js";

function showSummary(answer) {
    const comment = $("review-comment");
    comment.hidden = !(answer.state === "work-in-progress" && answer.comment);
    comment.textContent = answer.comment ? "Renvoyé avec ce commentaire : " + answer.comment : "";
    const pictures = draft.logoChanges.length;
    $("review-summary").textContent = draft.changes.length || pictures
        ? "Par rapport à la version " + answer.published_version + " : " + changeSummary(draft.changes) +
          (pictures ? ", " + plural(pictures, "logo changé", "logos changés") : "") + "."
        : "Le brouillon est identique à la version publiée " + answer.published_version + ".";
    fillChanges($("diff-body"), draft.changes, 2000);
}

function picture(url, alt) {
    const img = element("img");
    img.src = url;
    img.alt = alt;
    return img;
}

function pictureSide(title, content) {
    const side = element("div", null, "side");
    side.appendChild(element("span", title, "side-title"));
    side.appendChild(content);
    return side;
}

// Each picture the draft would publish under a name, beside the one the
// widgets get now under that name.
function showLogoChanges() {
    const list = $("logo-changes");
    list.replaceChildren(...draft.logoChanges.map((change) => {
        const figure = element("figure", null, "logo-change");
        figure.appendChild(element("figcaption", "« " + change.name + " » — " +
            (change.replaces_published ? "image remplacée" : "nouvelle image") +
            ", chargée par " + change.uploaded_by + " (" + change.width + " × " + change.height + ")"));
        figure.appendChild(pictureSide("Publiée", change.replaces_published
            ? picture(publishedLogoUrl(change.name), "Logo « " + change.name + " » publié")
            : element("span", "aucune image publiée", "none")));
        figure.appendChild(pictureSide("Dans le brouillon",
            picture(logoUrl(change.name), "Logo « " + change.name + " » du brouillon")));
        return figure;
    }));
    $("logo-changes-title").hidden = !draft.logoChanges.length;
}

function checkItem(issue) {
    return element("li", (issue.blocking ? "Bloquant — " : "Avertissement — ") + issue.message,
                   issue.blocking ? "blocking" : "");
}

// What this change brings first; warnings the published version already
// had are folded away under their count (a blocking one always shows).
function showChecks(issues, publishedVersion) {
    const own = issues.filter((issue) => issue.blocking || !issue.inherited);
    const inherited = issues.filter((issue) => !issue.blocking && issue.inherited);
    const list = $("checks");
    list.replaceChildren(...own.map(checkItem));
    if (!own.length)
        list.appendChild(element("li", "Aucun problème apporté par ce brouillon."));
    $("checks-inherited").hidden = !inherited.length;
    $("checks-inherited-summary").textContent =
        plural(inherited.length, "avertissement déjà présent", "avertissements déjà présents") +
        " dans la version publiée " + publishedVersion;
    $("checks-inherited-list").replaceChildren(...inherited.map(checkItem));
}

function showActions(answer) {
    const reviewer = canReview();
    $("request-review").disabled = answer.state !== "work-in-progress";
    $("approve").hidden = !reviewer;
    $("approve").disabled = answer.state !== "to-review";
    document.querySelector(".send-back").hidden = !reviewer;
    $("send-back").disabled = answer.state !== "to-review";
    if (reviewer && answer.state === "to-review" && draft.authors.includes(me.name))
        $("review-message").textContent = "Vous avez fait une des modifications de ce brouillon : " +
                                          "une autre personne doit le relire.";
}

// The draft and its checks, of one revision.
async function readReview() {
    for (let attempt = 0; ; ++attempt) {
        const [answer, checks] = await Promise.all([loadDraft(), api("GET", "/api/draft/checks")]);
        if (checks.revision === answer.revision || attempt >= 4)
            return [answer, checks];
    }
}

export async function loadReview() {
    $("review-message").textContent = "";
    try {
        const [answer, checks] = await readReview();
        $("review-state").textContent = draftStateText(answer);
        showSummary(answer);
        showLogoChanges();
        showChecks(checks.issues, answer.published_version);
        showActions(answer);
    } catch (error) {
        $("review-message").textContent = messageOf(error);
    }
}

function refusalText(error) {
    let text = error.message;
    if (error.code === "checks_failed" && Array.isArray(error.details))
        text += " " + error.details.filter((d) => d.blocking).map((d) => d.message).join(" ");
    return text;
}

async function reviewAction(path, body, done) {
    $("review-message").textContent = "";
    $("review-result").textContent = "";
    let answer;
    try {
        answer = await api("POST", path, body);
    } catch (error) {
        if (error.code === "confirm_drop" && window.confirm(error.message))
            return reviewAction(path, Object.assign({}, body, { confirm_drop: true }), done);
        if (error.code === "stale_revision")
            await loadReview(); // the draft as it now is, to be read again
        $("review-message").textContent = refusalText(error);
        return;
    }
    await loadReview();
    done(answer);
}

export function wireReview() {
    $("request-review").addEventListener("click", () => {
        reviewAction("/api/draft/request-review", {}, () => {
            $("review-result").textContent = "Relecture demandée : une autre personne doit maintenant approuver.";
        });
    });
    $("approve").addEventListener("click", () => {
        reviewAction("/api/draft/approve", { revision: draft.revision }, (answer) => {
            $("review-result").textContent = "Version " + answer.version + " publiée : " +
                                             plural(answer.rows, "ligne", "lignes") + ".";
        });
    });
    $("send-back").addEventListener("click", () => {
        reviewAction("/api/draft/send-back", { comment: $("send-back-comment").value }, () => {
            $("send-back-comment").value = "";
            $("review-result").textContent = "Brouillon renvoyé à son auteur.";
        });
    });
}
