// The management page: log-in, the draft list and its editor, review,
// versions, import, usage plots, the widget's releases and accounts, all
// through the server's JSON API. Text from data is only ever set as text (textContent).
import { loadAccounts, wireAccounts } from "./accounts.js";
import { notice } from "./dom.js";
import { wireEditor } from "./editor.js";
import { resetImport, wireImport } from "./import.js";
import { loadList, wireList } from "./list.js";
import { defineViews, showView } from "./nav.js";
import { loadReleases, wireReleases } from "./releases.js";
import { loadReview, wireReview } from "./review.js";
import { startSession } from "./session.js";
import { loadUsage, wireUsage } from "./usage.js";
import { loadVersions } from "./versions.js";

defineViews({ list: loadList, review: loadReview, versions: loadVersions, import: resetImport,
              usage: loadUsage, releases: loadReleases, accounts: loadAccounts });

document.querySelectorAll("#tabs button").forEach((tab) => {
    tab.addEventListener("click", () => {
        notice("");
        showView(tab.dataset.view);
    });
});
wireList();
wireEditor();
wireReview();
wireImport();
wireUsage();
wireReleases();
wireAccounts();
startSession();
