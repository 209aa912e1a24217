// The review view: what the draft changes, the checks before publication,
// and asking for review, approving or sending back.
import { api, messageOf } from "./api.js";
import { changeSummary, fillChanges } from "./changes.js";
import { $, element, plural } from "./dom.js";
import { draft, draftStateText, loadDraft } from "./draft.js";
import { canReview, me } from "./session.js";

function showSummary(answer) {
    const comment = $("review-comment");
    comment.hidden = !(answer.state === "work-in-progress" && answer.comment);
    comment.textContent = answer.comment ? "Renvoyé avec ce commentaire : " + answer.comment : "";
    $("review-summary").textContent = draft.changes.length
        ? "Par rapport à la version " + answer.published_version + " : " + changeSummary(draft.changes) + "."
        : "Le brouillon est identique à la version publiée " + answer.published_version + ".";
    fillChanges($("diff-body"), draft.changes, 2000);
}

function showChecks(issues) {
    const list = $("checks");
    list.replaceChildren();
    for (const issue of issues)
        list.appendChild(element("li", (issue.blocking ? "Bloquant — " : "Avertissement — ") + issue.message,
                                 issue.blocking ? "blocking" : ""));
    if (!issues.length)
        list.appendChild(element("li", "Aucun problème trouvé."));
}

function showActions(answer) {
    const reviewer = canReview();
    $("request-review").disabled = answer.state !== "work-in-progress";
    $("approve").hidden = !reviewer;
    $("approve").disabled = answer.state !== "to-review";
    document.querySelector(".send-back").hidden = !reviewer;
    $("send-back").disabled = answer.state !== "to-review";
    if (reviewer && answer.state === "to-review" && answer.last_editor === me.name)
        $("review-message").textContent = "Vous avez fait la dernière modification : une autre personne doit la relire.";
}

export async function loadReview() {
    $("review-message").textContent = "";
    try {
        const [answer, checks] = await Promise.all([loadDraft(), api("GET", "/api/draft/checks")]);
        $("review-state").textContent = draftStateText(answer);
        showSummary(answer);
        showChecks(checks.issues);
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
            return reviewAction(path, { confirm_drop: true }, done);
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
        reviewAction("/api/draft/approve", {}, (answer) => {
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
