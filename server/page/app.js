// The management page: log-in, the draft list and its editor, review,
// versions, import, usage plots and accounts, all through the server's JSON
// API. Text from data is only ever set with textContent.
"use strict";

(function () {
    var L = PerlaneLogic;
    var pictures = document.body.dataset;
    var roleNames = { editor: "rédacteur", reviewer: "relecteur", admin: "administrateur" };
    var roleRank = { editor: 0, reviewer: 1, admin: 2 };
    var stateNames = {
        "clean": "aucune modification en cours",
        "work-in-progress": "modifications en cours",
        "to-review": "relecture demandée"
    };

    var state = {
        me: null,
        csrf: "",
        view: "list",
        draft: null,
        rows: [],
        byId: new Map(),
        published: [],
        publishedNumber: 0,
        changes: [],
        changedNames: new Set(),
        storedLogos: new Set(),
        shown: [],
        rowHeight: 42,
        editing: null,
        pendingLogo: null,
        previewUrl: "",
        importText: null,
        usage: null,
        charts: {}
    };

    function $(id) {
        return document.getElementById(id);
    }

    function element(tag, text, className) {
        var node = document.createElement(tag);
        if (text !== undefined && text !== null)
            node.textContent = String(text);
        if (className)
            node.className = className;
        return node;
    }

    function button(text, label, action) {
        var node = element("button", text);
        node.type = "button";
        if (label)
            node.setAttribute("aria-label", label);
        node.addEventListener("click", action);
        return node;
    }

    function when(iso) {
        if (!iso)
            return "";
        var date = new Date(iso);
        return isNaN(date) ? iso : date.toLocaleString("fr-FR", { dateStyle: "short", timeStyle: "short" });
    }

    function plural(count, one, many) {
        return count + " " + (count > 1 ? many : one);
    }

    // ---- The API -------------------------------------------------------

    function ApiError(status, code, message, details) {
        this.status = status;
        this.code = code;
        this.message = message;
        this.details = details;
    }

    function api(method, path, body, contentType) {
        var headers = { "Accept": "application/json" };
        var payload;
        if (method === "POST") {
            headers["X-CSRF-Token"] = state.csrf;
            if (body instanceof Blob || typeof body === "string") {
                payload = body;
                headers["Content-Type"] = contentType || "application/octet-stream";
            } else {
                payload = JSON.stringify(body || {});
                headers["Content-Type"] = "application/json";
            }
        }
        return fetch(path, { method: method, headers: headers, body: payload, credentials: "same-origin" })
            .then(function (response) {
                var type = response.headers.get("Content-Type") || "";
                var read = type.indexOf("application/json") === 0 ? response.json() : Promise.resolve(null);
                return read.then(function (data) {
                    if (response.ok)
                        return data;
                    var message = data && data.message ? data.message
                                                        : "Le serveur a répondu " + response.status + ".";
                    var error = new ApiError(response.status, data && data.error, message, data && data.details);
                    if (response.status === 401 && path !== "/api/login")
                        sessionEnded();
                    throw error;
                });
            }, function () {
                throw new ApiError(0, "network", "Le serveur ne répond pas. Vérifiez la connexion et réessayez.");
            });
    }

    function messageOf(error) {
        return error instanceof ApiError ? error.message : "Erreur inattendue : " + error;
    }

    function notice(text) {
        $("notice").textContent = text || "";
    }

    // ---- Log-in, session, views ----------------------------------------

    function sessionEnded() {
        if (!state.me)
            return;
        state.me = null;
        showLogin("Votre session a expiré : reconnectez-vous.");
    }

    function showLogin(message) {
        state.me = null;
        state.csrf = "";
        $("tabs").hidden = true;
        $("who").hidden = true;
        document.querySelectorAll(".view").forEach(function (view) { view.hidden = true; });
        $("view-login").hidden = false;
        $("login-error").textContent = message || "";
        notice("");
        $("login-name").focus();
    }

    function loggedIn(session) {
        state.me = { name: session.name, role: session.role };
        state.csrf = session.csrf_token;
        $("who-name").textContent = session.name + " (" + (roleNames[session.role] || session.role) + ")";
        $("who").hidden = false;
        $("tabs").hidden = false;
        document.querySelectorAll("[data-role='admin']").forEach(function (node) {
            node.hidden = session.role !== "admin";
        });
        $("view-login").hidden = true;
        $("login-form").reset();
        showView("list");
    }

    function canReview() {
        return state.me && roleRank[state.me.role] >= roleRank.reviewer;
    }

    function showView(name) {
        state.view = name;
        document.querySelectorAll(".view").forEach(function (view) {
            view.hidden = view.id !== "view-" + name;
        });
        document.querySelectorAll("#tabs button").forEach(function (tab) {
            if (tab.dataset.view === name)
                tab.setAttribute("aria-current", "page");
            else
                tab.removeAttribute("aria-current");
        });
        var load = { list: loadList, review: loadReview, versions: loadVersions, import: resetImport,
                     usage: loadUsage, accounts: loadAccounts }[name];
        load();
    }

    // ---- The draft ---------------------------------------------------------

    function publishedRows(number) {
        if (number === state.publishedNumber && state.published.length)
            return Promise.resolve(state.published);
        if (!number)
            return Promise.resolve([]);
        return api("GET", "/api/versions/" + number).then(function (answer) {
            state.published = answer.rows;
            state.publishedNumber = number;
            return answer.rows;
        });
    }

    function loadDraft() {
        return api("GET", "/api/draft").then(function (draft) {
            return publishedRows(draft.published_version).then(function (published) {
                state.draft = draft;
                state.rows = draft.rows.map(function (row) {
                    row.folded = L.fold(row.name);
                    return row;
                });
                state.byId = new Map(state.rows.map(function (row) { return [row.id, row]; }));
                state.storedLogos = new Set(draft.stored_logos);
                state.changes = L.diffRows(published, state.rows);
                state.changedNames = new Set(state.changes.filter(function (c) { return c.after; })
                                                 .map(function (c) { return c.after.name; }));
                $("review-badge").hidden = draft.state !== "to-review";
                $("review-badge").textContent = draft.state === "to-review" ? "à relire" : "";
                return draft;
            });
        });
    }

    function draftStateText(draft) {
        var text = "Version publiée : " + draft.published_version + " — brouillon : " +
                   (stateNames[draft.state] || draft.state);
        if (draft.state === "work-in-progress" && draft.last_editor)
            text += " (dernière modification par " + draft.last_editor + ")";
        if (draft.state === "to-review")
            text += " par " + draft.review_requested_by + " le " + when(draft.review_requested_at);
        return text;
    }

    // Loads the draft again and shows it; `keepScroll` after an edit.
    function loadList(keepScroll) {
        return loadDraft().then(function (draft) {
            $("draft-state").textContent = draftStateText(draft);
            renderList(keepScroll === true);
        }).catch(function (error) { notice(messageOf(error)); });
    }

    function logoUrl(name) {
        return "/api/draft/logos/" + encodeURIComponent(name);
    }

    // The logo as the widget shows it: a white rounded box, the picture
    // fitted inside; blank when the list names no picture or none is loaded.
    function logoBox(name) {
        var box = element("span", null, "w-logo");
        if (!L.standsForNoLogo(name) && state.storedLogos.has(name)) {
            var img = element("img");
            img.alt = "Logo " + name;
            img.src = logoUrl(name);
            img.loading = "lazy";
            box.appendChild(img);
        } else {
            box.setAttribute("role", "img");
            box.setAttribute("aria-label", L.standsForNoLogo(name) ? "Aucun logo" : "Logo « " + name + " » non chargé");
        }
        return box;
    }

    function coverageCell(treatment) {
        var look = L.coverage[treatment] || { text: "Inconnue (" + treatment + ")", picture: "" };
        var span = element("span", null, "cover");
        if (look.picture) {
            var img = element("img");
            img.alt = "";
            img.src = pictures[look.key];
            span.appendChild(img);
        }
        span.appendChild(element("span", look.text, "cover-text"));
        span.title = look.text;
        return span;
    }

    function renderList(keepScroll) {
        state.shown = L.selectRows(state.rows, {
            query: $("search").value,
            filter: $("filter").value,
            sort: $("sort").value,
            changedNames: state.changedNames,
            storedLogos: state.storedLogos
        });
        $("list-count").textContent = plural(state.shown.length, "mutuelle affichée", "mutuelles affichées") +
                                      " sur " + state.rows.length;
        if (!keepScroll)
            $("table-scroll").scrollTop = 0;
        paintRows();
    }

    function rowElement(row) {
        var tr = element("tr");
        tr.dataset.id = row.id;
        var cover = element("td", null, "c-cover");
        cover.appendChild(coverageCell(row.treatment));
        tr.appendChild(cover);
        var name = element("td", row.name, "c-name");
        name.title = row.name;
        if (state.changedNames.has(row.name))
            name.appendChild(element("span", "modifiée", "changed-mark"));
        tr.appendChild(name);
        tr.appendChild(element("td", row.phone, "c-phone"));
        var logo = element("td", null, "c-logo");
        logo.appendChild(logoBox(row.logo));
        tr.appendChild(logo);
        var changed = element("td", when(row.updated_at) + " (" + row.updated_by + ")", "c-when");
        changed.title = changed.textContent;
        tr.appendChild(changed);
        var actions = element("td", null, "c-actions");
        var group = element("div", null, "row-actions");
        group.appendChild(button("Modifier", "Modifier " + row.name, function () { openEditor(row); }));
        group.appendChild(button("Supprimer", "Supprimer " + row.name, function () { removeRow(row); }));
        actions.appendChild(group);
        tr.appendChild(actions);
        return tr;
    }

    function spacer(height) {
        var tr = element("tr", null, "spacer");
        tr.setAttribute("aria-hidden", "true");
        var td = element("td");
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
        var scroller = $("table-scroll");
        var body = $("rows-body");
        var height = state.rowHeight;
        var first = Math.max(0, Math.floor(scroller.scrollTop / height) - 10);
        var count = Math.ceil(scroller.clientHeight / height) + 20;
        var last = Math.min(state.shown.length, first + count);
        var painted = state.painted;
        if (painted && painted.rows === state.shown && painted.first === first && painted.last === last &&
            painted.height === height)
            return;
        state.painted = { rows: state.shown, first: first, last: last, height: height };
        var fragment = document.createDocumentFragment();
        fragment.appendChild(spacer(first * height));
        for (var i = first; i < last; ++i)
            fragment.appendChild(rowElement(state.shown[i]));
        fragment.appendChild(spacer((state.shown.length - last) * height));
        body.replaceChildren(fragment);
        var sample = body.children[1];
        if (sample && sample.dataset.id) {
            var measured = sample.getBoundingClientRect().height;
            if (measured > 0 && Math.abs(measured - state.rowHeight) > 0.5) {
                state.rowHeight = measured;
                paintRows();
            }
        }
    }

    var paintPending = false;
    function schedulePaint() {
        if (paintPending)
            return;
        paintPending = true;
        requestAnimationFrame(function () {
            paintPending = false;
            paintRows();
        });
    }

    function removeRow(row) {
        if (!window.confirm("Supprimer « " + row.name + " » du brouillon ?"))
            return;
        api("POST", "/api/draft/rows/" + row.id + "/delete").then(function () {
            return loadList(true);
        }).then(function () {
            notice("« " + row.name + " » est supprimée du brouillon. Elle sera retirée après relecture.");
        }).catch(function (error) { notice(messageOf(error)); });
    }

    // ---- The editor ------------------------------------------------------

    function chosenTreatment() {
        var checked = document.querySelector("#editor input[name='treatment']:checked");
        return checked ? Number(checked.value) : null;
    }

    function updatePreview() {
        var treatment = chosenTreatment();
        var look = L.coverage[treatment];
        $("preview-name").textContent = $("edit-name").value;
        $("preview-tick").src = look ? pictures[look.key] : pictures.maybe;
        var banner = $("preview-banner");
        banner.className = "w-banner" + (look ? " " + look.key : "");
        $("preview-banner-text").textContent = look ? look.text : "Aucune information trouvée";
        $("preview-banner-tick").src = look && treatment === 1 ? pictures.yesWhite : pictures.noWhite;
        var phone = L.formatPhone($("edit-phone").value);
        $("preview-phone").textContent = phone ? phone : "";
        var logo = $("preview-logo");
        var name = $("edit-logo-name").value.trim();
        if (state.previewUrl)
            logo.src = state.previewUrl;
        else if (name && !L.standsForNoLogo(name) && state.storedLogos.has(name))
            logo.src = logoUrl(name);
        else
            logo.removeAttribute("src");
        logo.hidden = !logo.getAttribute("src");
    }

    function openEditor(row) {
        state.editing = row;
        state.pendingLogo = null;
        if (state.previewUrl)
            URL.revokeObjectURL(state.previewUrl);
        state.previewUrl = "";
        $("editor-title").textContent = row ? "Modifier « " + row.name + " »" : "Ajouter une mutuelle";
        $("edit-name").value = row ? row.name : "";
        $("edit-phone").value = row ? row.phone : "";
        $("edit-logo-name").value = row ? row.logo : "nothing.jpg";
        $("edit-logo-file").value = "";
        document.querySelectorAll("#editor input[name='treatment']").forEach(function (radio) {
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

    function chooseLogo(file) {
        $("editor-error").textContent = "";
        if (!file)
            return;
        if (file.type !== "image/png" && file.type !== "image/jpeg") {
            $("editor-error").textContent = "Le logo doit être une image PNG ou JPEG.";
            return;
        }
        if (file.size > 2 * 1024 * 1024) {
            $("editor-error").textContent = "Le logo dépasse 2 Mio.";
            return;
        }
        state.pendingLogo = file;
        if (state.previewUrl)
            URL.revokeObjectURL(state.previewUrl);
        state.previewUrl = URL.createObjectURL(file);
        // A new name, so that installed widgets fetch the new picture.
        var stem = L.fold($("edit-name").value) || "logo";
        $("edit-logo-name").value = stem + "-" + todayStamp() + (file.type === "image/png" ? ".png" : ".jpg");
        updatePreview();
    }

    // What is wrong with the editor's fields, or "".
    function editorProblem(name, phone, treatment) {
        if (!name)
            return "Le nom est obligatoire.";
        var other = state.rows.find(function (row) {
            return row.name === name && (!state.editing || row.id !== state.editing.id);
        });
        if (other)
            return "Le nom « " + name + " » figure déjà dans la liste : choisissez un autre nom ou modifiez la ligne existante.";
        if (phone === null)
            return "Numéro de téléphone non reconnu : un numéro français est attendu, par exemple 01 40 00 00 42.";
        if (treatment === null)
            return "Choisissez la prise en charge.";
        if (!$("edit-logo-name").value.trim())
            return "Le nom du fichier du logo est obligatoire (« nothing.jpg » pour aucun logo).";
        return "";
    }

    function saveEditor() {
        var name = $("edit-name").value.trim();
        var phone = L.formatPhone($("edit-phone").value);
        var treatment = chosenTreatment();
        var problem = editorProblem(name, phone, treatment);
        $("editor-error").textContent = problem;
        if (problem)
            return;
        $("edit-phone").value = phone;
        var logo = $("edit-logo-name").value.trim();
        var row = { name: name, phone: phone, logo: logo, treatment: treatment };
        var editing = state.editing;
        var warnings = [];
        $("editor-save").disabled = true;
        var upload = state.pendingLogo
            ? api("POST", logoUrl(logo), state.pendingLogo, state.pendingLogo.type).then(function (answer) {
                warnings = answer.warnings || [];
            })
            : Promise.resolve();
        upload.then(function () {
            return editing ? api("POST", "/api/draft/rows/" + editing.id, row)
                           : api("POST", "/api/draft/rows", row);
        }).then(function () {
            // The list is shown as stored before the editor closes.
            return loadList(true);
        }).then(function () {
            $("editor").close();
            notice("« " + name + " » est enregistrée dans le brouillon ; elle sera publiée après relecture." +
                   (warnings.length ? " " + warnings.join(" ") : ""));
        }).catch(function (error) {
            $("editor-error").textContent = messageOf(error);
        }).then(function () {
            $("editor-save").disabled = false;
        });
    }

    // ---- Review ----------------------------------------------------------

    function coverageText(treatment) {
        var look = L.coverage[treatment];
        return look ? look.text : "Inconnue (" + treatment + ")";
    }

    var kindNames = { added: "Ajoutée", removed: "Supprimée", changed: "Modifiée" };

    function fieldText(row, field) {
        return field === "treatment" ? coverageText(row.treatment) : row[field];
    }

    function changeRow(change) {
        var tr = element("tr", null, change.kind);
        tr.appendChild(element("td", kindNames[change.kind]));
        ["name", "phone", "logo", "treatment"].forEach(function (field) {
            var row = change.after || change.before;
            var td = element("td");
            if (change.kind === "changed" && change.fields.indexOf(field) >= 0) {
                td.className = "differs";
                td.appendChild(element("span", fieldText(change.before, field), "old"));
                td.appendChild(element("span", fieldText(change.after, field)));
            } else {
                td.textContent = fieldText(row, field);
            }
            tr.appendChild(td);
        });
        return tr;
    }

    // Fills `body` with the changes, at most `limit` of them.
    function fillChanges(body, changes, limit) {
        var fragment = document.createDocumentFragment();
        changes.slice(0, limit).forEach(function (change) { fragment.appendChild(changeRow(change)); });
        if (changes.length > limit) {
            var tr = element("tr");
            var td = element("td", "… et " + (changes.length - limit) + " autres changements.");
            td.colSpan = 5;
            tr.appendChild(td);
            fragment.appendChild(tr);
        }
        body.replaceChildren(fragment);
    }

    function changeSummary(changes) {
        var counts = { added: 0, removed: 0, changed: 0 };
        changes.forEach(function (change) { counts[change.kind] += 1; });
        return plural(counts.added, "ligne ajoutée", "lignes ajoutées") + ", " +
               plural(counts.removed, "supprimée", "supprimées") + ", " +
               plural(counts.changed, "modifiée", "modifiées");
    }

    function loadReview() {
        $("review-message").textContent = "";
        return Promise.all([loadDraft(), api("GET", "/api/draft/checks")]).then(function (answers) {
            var draft = answers[0];
            var checks = answers[1];
            $("review-state").textContent = draftStateText(draft);
            var comment = $("review-comment");
            comment.hidden = !(draft.state === "work-in-progress" && draft.comment);
            comment.textContent = draft.comment ? "Renvoyé avec ce commentaire : " + draft.comment : "";
            $("review-summary").textContent = state.changes.length
                ? "Par rapport à la version " + draft.published_version + " : " + changeSummary(state.changes) + "."
                : "Le brouillon est identique à la version publiée " + draft.published_version + ".";
            fillChanges($("diff-body"), state.changes, 2000);
            var list = $("checks");
            list.replaceChildren();
            checks.issues.forEach(function (issue) {
                var li = element("li", (issue.blocking ? "Bloquant — " : "Avertissement — ") + issue.message,
                                 issue.blocking ? "blocking" : "");
                list.appendChild(li);
            });
            if (!checks.issues.length)
                list.appendChild(element("li", "Aucun problème trouvé."));
            var reviewer = canReview();
            $("request-review").disabled = draft.state !== "work-in-progress";
            $("approve").hidden = !reviewer;
            $("approve").disabled = draft.state !== "to-review";
            document.querySelector(".send-back").hidden = !reviewer;
            $("send-back").disabled = draft.state !== "to-review";
            if (reviewer && draft.state === "to-review" && draft.last_editor === state.me.name)
                $("review-message").textContent =
                    "Vous avez fait la dernière modification : une autre personne doit la relire.";
        }).catch(function (error) { $("review-message").textContent = messageOf(error); });
    }

    function reviewAction(path, body, done) {
        $("review-message").textContent = "";
        $("review-result").textContent = "";
        return api("POST", path, body).then(function (answer) {
            return loadReview().then(function () { done(answer); });
        }).catch(function (error) {
            if (error.code === "confirm_drop" && window.confirm(error.message))
                return reviewAction(path, { confirm_drop: true }, done);
            var text = error.message;
            if (error.code === "checks_failed" && Array.isArray(error.details))
                text += " " + error.details.filter(function (d) { return d.blocking; })
                                           .map(function (d) { return d.message; }).join(" ");
            $("review-message").textContent = text;
        });
    }

    // ---- Versions --------------------------------------------------------

    function loadVersions() {
        $("versions-message").textContent = "";
        $("version-changes").hidden = true;
        return api("GET", "/api/versions").then(function (answer) {
            var body = $("versions-body");
            body.replaceChildren();
            answer.versions.forEach(function (version, index) {
                var previous = answer.versions[index + 1];
                var tr = element("tr");
                tr.appendChild(element("td", version.number));
                tr.appendChild(element("td", when(version.published_at)));
                tr.appendChild(element("td", version.published_by));
                tr.appendChild(element("td", version.requested_by));
                tr.appendChild(element("td", version.rows));
                var changes = element("td");
                if (version.note)
                    changes.appendChild(element("div", version.note));
                if (previous)
                    changes.appendChild(button("Voir les changements",
                                               "Voir les changements de la version " + version.number,
                                               function () { showVersionChanges(version.number, previous.number); }));
                else
                    changes.appendChild(element("span", "Première version"));
                tr.appendChild(changes);
                var actions = element("td");
                var link = element("a", "Exporter (TSV)");
                link.href = "/api/versions/" + version.number + "/export";
                link.setAttribute("download", "version-" + version.number + ".tsv");
                link.setAttribute("aria-label", "Exporter la version " + version.number + " en TSV");
                actions.appendChild(link);
                actions.appendChild(document.createTextNode(" "));
                actions.appendChild(button("Restaurer", "Restaurer la version " + version.number,
                                           function () { restoreVersion(version.number); }));
                tr.appendChild(actions);
                body.appendChild(tr);
            });
        }).catch(function (error) { $("versions-message").textContent = messageOf(error); });
    }

    function showVersionChanges(number, previous) {
        Promise.all([api("GET", "/api/versions/" + previous), api("GET", "/api/versions/" + number)])
            .then(function (answers) {
                var changes = L.diffRows(answers[0].rows, answers[1].rows);
                $("version-changes-title").textContent = "Version " + number + " par rapport à la version " +
                                                         previous + " : " + changeSummary(changes);
                fillChanges($("version-changes-body"), changes, 2000);
                $("version-changes").hidden = false;
            }).catch(function (error) { $("versions-message").textContent = messageOf(error); });
    }

    function restoreVersion(number) {
        if (!window.confirm("Remplacer le brouillon par la version " + number + " ? Elle sera publiée comme une nouvelle version après relecture."))
            return;
        api("POST", "/api/versions/" + number + "/restore").then(function () {
            notice("La version " + number + " est dans le brouillon : demandez une relecture pour la publier.");
            showView("review");
        }).catch(function (error) { $("versions-message").textContent = messageOf(error); });
    }

    // ---- Import ----------------------------------------------------------

    function resetImport() {
        state.importText = null;
        $("import-file").value = "";
        $("import-summary").textContent = "";
        $("import-errors").replaceChildren();
        $("import-errors-title").hidden = true;
        $("import-preview").hidden = true;
        $("import-apply").disabled = true;
        $("import-message").textContent = "";
        return loadDraft().catch(function (error) { $("import-message").textContent = messageOf(error); });
    }

    function previewImport(file) {
        resetImport().then(function () {
            return file.text();
        }).then(function (text) {
            return api("POST", "/api/draft/import?preview=1", text, "text/tab-separated-values; charset=utf-8")
                .then(function (answer) {
                    var errors = $("import-errors");
                    answer.errors.forEach(function (message) { errors.appendChild(element("li", message, "blocking")); });
                    $("import-errors-title").hidden = !answer.errors.length;
                    var changes = L.diffRows(state.rows, answer.rows);
                    $("import-summary").textContent = "« " + file.name + " » : " +
                        plural(answer.rows.length, "ligne lue", "lignes lues") + " ; par rapport au brouillon : " +
                        changeSummary(changes) + "." +
                        (answer.errors.length ? " " + plural(answer.errors.length, "ligne refusée", "lignes refusées") +
                                                " : corrigez le fichier, rien n'est importé." : "");
                    fillChanges($("import-body"), changes, 1000);
                    $("import-preview").hidden = !changes.length;
                    state.importText = answer.errors.length ? null : text;
                    $("import-apply").disabled = !state.importText;
                });
        }).catch(function (error) { $("import-message").textContent = messageOf(error); });
    }

    // ---- Usage -------------------------------------------------------------

    function shortDay(day) {
        return day.slice(8, 10) + "/" + day.slice(5, 7);
    }

    function makeChart(id, config) {
        if (state.charts[id])
            state.charts[id].destroy();
        config.options = Object.assign({ animation: false, responsive: true, maintainAspectRatio: false,
                                         plugins: { legend: { display: config.data.datasets.length > 1 } },
                                         scales: { y: { beginAtZero: true, ticks: { precision: 0 } } } },
                                       config.options || {});
        state.charts[id] = new Chart($(id), config);
    }

    function loadUsage() {
        $("usage-message").textContent = "";
        return Promise.all([api("GET", "/api/usage/daily?days=90"), api("GET", "/api/usage/systems?days=30")])
            .then(function (answers) {
                var days = answers[0].days;
                var systems = answers[1].systems;
                var weeks = L.weeklySums(days, "new_installations");
                state.usage = { days: days, weeks: weeks, systems: systems };
                if (typeof Chart === "undefined") {
                    $("usage-message").textContent = "La bibliothèque de graphiques n'est pas installée sur le serveur (paquet libjs-chart.js).";
                    return;
                }
                var labels = days.map(function (d) { return shortDay(d.day); });
                makeChart("chart-active", { type: "line", data: { labels: labels, datasets: [
                    { label: "Installations actives", data: days.map(function (d) { return d.active_installations; }),
                      borderColor: "#002357", backgroundColor: "#002357", pointRadius: 2 }] } });
                makeChart("chart-new", { type: "bar", data: {
                    labels: weeks.map(function (w) { return "sem. du " + shortDay(w.week); }),
                    datasets: [{ label: "Nouvelles installations", data: weeks.map(function (w) { return w.value; }),
                                 backgroundColor: "#68c266" }] } });
                makeChart("chart-starts", { type: "line", data: { labels: labels, datasets: [
                    { label: "Démarrages", data: days.map(function (d) { return d.starts; }),
                      borderColor: "#002357", backgroundColor: "#002357", pointRadius: 2 },
                    { label: "Mutuelles consultées", data: days.map(function (d) { return d.insurers_opened; }),
                      borderColor: "#e2270e", backgroundColor: "#e2270e", pointRadius: 2 }] } });
                makeChart("chart-cards", { type: "bar", data: { labels: labels, datasets: [
                    { label: "Fenêtre de la carte ouverte", data: days.map(function (d) { return d.card_views; }),
                      backgroundColor: "#66c2b7" }] } });
                makeChart("chart-systems", { type: "bar", data: {
                    labels: systems.map(function (s) { return s.os_version_readable || (s.os_type + " " + s.os_version); }),
                    datasets: [{ label: "Installations", data: systems.map(function (s) { return s.installations; }),
                                 backgroundColor: "#002357" }] }, options: { indexAxis: "y",
                    scales: { x: { beginAtZero: true, ticks: { precision: 0 } } } } });
            }).catch(function (error) { $("usage-message").textContent = messageOf(error); });
    }

    function usageCsv(kind) {
        var u = state.usage;
        if (!u)
            return null;
        var tables = {
            active: ["installations-actives", ["jour", "installations_actives"],
                     u.days.map(function (d) { return [d.day, d.active_installations]; })],
            new: ["nouvelles-installations", ["semaine_du", "nouvelles_installations"],
                  u.weeks.map(function (w) { return [w.week, w.value]; })],
            starts: ["demarrages", ["jour", "demarrages", "mutuelles_consultees"],
                     u.days.map(function (d) { return [d.day, d.starts, d.insurers_opened]; })],
            cards: ["fenetre-carte", ["jour", "fenetre_carte_ouverte"],
                    u.days.map(function (d) { return [d.day, d.card_views]; })],
            systems: ["systemes", ["systeme", "version", "version_lisible", "installations"],
                      u.systems.map(function (s) { return [s.os_type, s.os_version, s.os_version_readable, s.installations]; })]
        };
        return tables[kind];
    }

    function download(name, text, type) {
        var url = URL.createObjectURL(new Blob([text], { type: type }));
        var link = element("a");
        link.href = url;
        link.download = name;
        document.body.appendChild(link);
        link.click();
        link.remove();
        setTimeout(function () { URL.revokeObjectURL(url); }, 10000);
    }

    // ---- Accounts ----------------------------------------------------------

    function loadAccounts() {
        $("accounts-message").textContent = "";
        return api("GET", "/api/accounts").then(function (answer) {
            var body = $("accounts-body");
            body.replaceChildren();
            answer.accounts.forEach(function (account) {
                var tr = element("tr");
                tr.appendChild(element("td", account.name));
                var roleCell = element("td");
                var select = element("select");
                select.setAttribute("aria-label", "Rôle de " + account.name);
                Object.keys(roleNames).forEach(function (role) {
                    var option = element("option", roleNames[role]);
                    option.value = role;
                    option.selected = role === account.role;
                    select.appendChild(option);
                });
                select.addEventListener("change", function () {
                    changeAccount(account.name, { role: select.value },
                                  "Le rôle de " + account.name + " est maintenant " + roleNames[select.value] + ".");
                });
                roleCell.appendChild(select);
                tr.appendChild(roleCell);
                tr.appendChild(element("td", account.disabled ? "Désactivé" : "Actif"));
                tr.appendChild(element("td", when(account.created_at)));
                var actions = element("td");
                actions.appendChild(button(account.disabled ? "Réactiver" : "Désactiver",
                                           (account.disabled ? "Réactiver " : "Désactiver ") + account.name,
                                           function () {
                                               changeAccount(account.name, { disabled: !account.disabled },
                                                             account.name + (account.disabled ? " est réactivé." : " est désactivé."));
                                           }));
                actions.appendChild(document.createTextNode(" "));
                actions.appendChild(button("Nouveau mot de passe", "Nouveau mot de passe pour " + account.name,
                                           function () { askPassword(account.name); }));
                tr.appendChild(actions);
                body.appendChild(tr);
            });
        }).catch(function (error) { $("accounts-message").textContent = messageOf(error); });
    }

    function changeAccount(name, change, done) {
        return api("POST", "/api/accounts/" + encodeURIComponent(name), change).then(function () {
            return loadAccounts().then(function () { notice(done); });
        }).catch(function (error) {
            // Shown again as stored (a refused role change puts the old one back).
            return loadAccounts().then(function () { $("accounts-message").textContent = messageOf(error); });
        });
    }

    function askPassword(name) {
        $("password-account").textContent = name;
        $("new-password").value = "";
        $("password-error").textContent = "";
        $("password-dialog").dataset.account = name;
        $("password-dialog").showModal();
        $("new-password").focus();
    }

    // ---- Wiring --------------------------------------------------------------

    function dropZone(zone, take) {
        zone.addEventListener("dragover", function (event) {
            event.preventDefault();
            zone.classList.add("over");
        });
        zone.addEventListener("dragleave", function () { zone.classList.remove("over"); });
        zone.addEventListener("drop", function (event) {
            event.preventDefault();
            zone.classList.remove("over");
            if (event.dataTransfer.files.length)
                take(event.dataTransfer.files[0]);
        });
    }

    function wire() {
        $("login-form").addEventListener("submit", function (event) {
            event.preventDefault();
            $("login-error").textContent = "";
            api("POST", "/api/login", { name: $("login-name").value, password: $("login-password").value })
                .then(loggedIn)
                .catch(function (error) {
                    $("login-error").textContent = messageOf(error);
                    $("login-password").value = "";
                    $("login-password").focus();
                });
        });
        $("logout").addEventListener("click", function () {
            api("POST", "/api/logout").catch(function () {}).then(function () {
                showLogin("Vous êtes déconnecté.");
            });
        });
        document.querySelectorAll("#tabs button").forEach(function (tab) {
            tab.addEventListener("click", function () {
                notice("");
                showView(tab.dataset.view);
            });
        });
        $("search").addEventListener("input", function () { renderList(false); });
        $("sort").addEventListener("change", function () { renderList(false); });
        $("filter").addEventListener("change", function () { renderList(false); });
        $("table-scroll").addEventListener("scroll", schedulePaint, { passive: true });
        window.addEventListener("resize", schedulePaint);
        $("add-row").addEventListener("click", function () { openEditor(null); });

        $("editor-form").addEventListener("submit", function (event) {
            var submitter = event.submitter;
            if (submitter && submitter.value === "cancel")
                return;
            event.preventDefault();
            saveEditor();
        });
        ["edit-name", "edit-phone", "edit-logo-name"].forEach(function (id) {
            $(id).addEventListener("input", updatePreview);
        });
        $("edit-phone").addEventListener("blur", function () {
            var phone = L.formatPhone($("edit-phone").value);
            if (phone !== null)
                $("edit-phone").value = phone;
        });
        document.querySelectorAll("#editor input[name='treatment']").forEach(function (radio) {
            radio.addEventListener("change", updatePreview);
        });
        $("edit-logo-file").addEventListener("change", function () { chooseLogo($("edit-logo-file").files[0]); });
        dropZone($("logo-drop"), chooseLogo);
        $("editor").addEventListener("close", function () { state.editing = null; });

        $("request-review").addEventListener("click", function () {
            reviewAction("/api/draft/request-review", {}, function () {
                $("review-result").textContent = "Relecture demandée : une autre personne doit maintenant approuver.";
            });
        });
        $("approve").addEventListener("click", function () {
            reviewAction("/api/draft/approve", {}, function (answer) {
                $("review-result").textContent = "Version " + answer.version + " publiée : " +
                                                 plural(answer.rows, "ligne", "lignes") + ".";
            });
        });
        $("send-back").addEventListener("click", function () {
            reviewAction("/api/draft/send-back", { comment: $("send-back-comment").value }, function () {
                $("send-back-comment").value = "";
                $("review-result").textContent = "Brouillon renvoyé à son auteur.";
            });
        });

        $("import-file").addEventListener("change", function () {
            if ($("import-file").files[0])
                previewImport($("import-file").files[0]);
        });
        dropZone($("import-drop"), previewImport);
        $("import-apply").addEventListener("click", function () {
            if (!state.importText)
                return;
            api("POST", "/api/draft/import", state.importText, "text/tab-separated-values; charset=utf-8")
                .then(function (answer) {
                    notice(plural(answer.rows, "ligne importée", "lignes importées") +
                           " dans le brouillon ; demandez une relecture pour les publier.");
                    showView("review");
                }).catch(function (error) { $("import-message").textContent = messageOf(error); });
        });

        document.querySelectorAll("[data-csv]").forEach(function (node) {
            node.setAttribute("aria-label", "Exporter en CSV : " + node.parentNode.querySelector("figcaption").textContent);
            node.addEventListener("click", function () {
                var table = usageCsv(node.dataset.csv);
                if (table)
                    download(table[0] + ".csv", L.toCsv(table[1], table[2]), "text/csv;charset=utf-8");
            });
        });

        $("account-form").addEventListener("submit", function (event) {
            event.preventDefault();
            var name = $("account-name").value.trim();
            api("POST", "/api/accounts", { name: name, role: $("account-role").value,
                                           password: $("account-password").value })
                .then(function () {
                    $("account-form").reset();
                    return loadAccounts().then(function () { notice("Le compte " + name + " est créé."); });
                }).catch(function (error) { $("accounts-message").textContent = messageOf(error); });
        });
        $("password-form").addEventListener("submit", function (event) {
            if (event.submitter && event.submitter.value === "cancel")
                return;
            event.preventDefault();
            var name = $("password-dialog").dataset.account;
            api("POST", "/api/accounts/" + encodeURIComponent(name), { password: $("new-password").value })
                .then(function () {
                    $("password-dialog").close();
                    notice("Le mot de passe de " + name + " est changé.");
                }).catch(function (error) { $("password-error").textContent = messageOf(error); });
        });
    }

    wire();
    api("GET", "/api/session").then(loggedIn, function () { showLogin(""); });
})();
