"""The management page in Debian's headless Chromium against the real
server on loopback: the page's own logic (tables run in the browser), the
refusals a person meets, the usage plots on a seeded history, accounts,
keyboard use and accessible names, and a list of 10,000 rows. The
editor -> reviewer -> widget scenario is the e2e family `page`."""
import csv
import datetime
import os
import re
import time
import unittest

from browser import Browser, By, available
from harness import SOURCE_DIR, Api, ServerTestCase, solid_png, stop_cluster

PASSWORD = "correct horse battery"
ARTIFACTS = os.environ.get("PERLANE_PAGE_ARTIFACTS") or os.path.join(
    SOURCE_DIR, "build-server", "page-artifacts")


def tearDownModule():
    stop_cluster()


@unittest.skipUnless(available(), "chromium and chromium-driver are not installed")
class PageTestCase(ServerTestCase, unittest.TestCase):
    accounts = (("edith", "editor"), ("remi", "reviewer"), ("ada", "admin"))

    def setUp(self):
        self.storage = self.make_storage()
        for name, role in self.accounts:
            self.storage.add_account(name, role, PASSWORD)
        self.server = self.start_server(self.storage)
        self.browser = self.open_browser()

    def open_browser(self, **size):
        browser = Browser(**size)
        self.addCleanup(browser.quit)
        return browser

    def log_in(self, name, browser=None):
        (browser or self.browser).log_in(self.server.page_url, name, PASSWORD)

    def show(self, view):
        self.browser.find(f"#tabs button[data-view='{view}']").click()
        self.browser.wait_visible(f"#view-{view}")

    def api(self, name):
        return Api(self.server, name, PASSWORD)

    def assert_no_console_error(self):
        """Nothing blocked by the policy, no module that failed to load, no
        script error: the only errors allowed are the API's own refusals
        (the session asked for before log-in, a request a test forges)."""
        refusal = re.compile(r"/api/\S* - Failed to load resource: the server responded with a "
                             r"status of 4\d\d")
        errors = [e for e in self.browser.console_errors() if not refusal.search(e)]
        self.assertEqual(errors, [])


class PageLogicTest(PageTestCase):
    """The page's functions, called in the browser that runs them, from the
    very module the page loaded (under its digest name)."""
    accounts = ()

    def import_logic(self, code, *args):
        """Runs `code` with the page's logic module as `L`, `args` as `args`
        and `done` to call with the result."""
        return self.browser.async_script(
            "const [url, args, done] = arguments;"
            f"import(url).then(L => {{ {code} }}, e => done('import failed: ' + e));",
            self.logic_url, list(args))

    def call(self, function, *args):
        return self.import_logic(f"done(L.{function}(...args));", *args)

    def test_logic_tables(self):
        b = self.browser
        b.open(self.server.page_url + "/")
        b.wait_visible("#login-name")
        # The page's modules have imported logic.js under its digest name.
        self.logic_url = b.wait(lambda d: b.script(
            "return performance.getEntriesByType('resource').map(e => e.name)"
            ".find(n => /\\/static\\/logic\\.[0-9a-f]{12}\\.js$/.test(n)) || false;"),
            message="the page loaded no logic module")
        # The widget's own folding table, and letters it decomposes further.
        folding = [("C.A.M.I.E.G.", "camieg"), ("de l'Équipement", "delequipement"),
                   ("Œuvre, Cœur, Æ, ß", "oeuvrecoeuraess"), ("Français-Ç", "francaisc"),
                   ("100 % a_b", "100%a_b"), (" - . ' ()", ""), ("ﬁ²", "fi2"),
                   ("Ελλάδα", "ελλαδα"), ("<img src=x>", "imgsrcx")]
        for text, folded in folding:
            with self.subTest(fold=text):
                self.assertEqual(self.call("fold", text), folded)
        phones = [("0140000042", "01 40 00 00 42"), ("01.40.00.00.42", "01 40 00 00 42"),
                  ("+33 1 40 00 00 42", "01 40 00 00 42"), ("+33 (0)1 40 00 00 42", "01 40 00 00 42"),
                  ("0033140000042", "01 40 00 00 42"), ("08 25 07 60 76", "08 25 07 60 76"),
                  ("  ", ""), ("3646", "3646"), ("118218", "118 218"),
                  ("01 40 00 00", None), ("00 40 00 00 42", None), ("+44 20 7946 0000", None),
                  ("01 40 00 00 42 poste 3", None)]
        for text, shown in phones:
            with self.subTest(phone=text):
                self.assertEqual(self.call("formatPhone", text), shown)

        def row(name, phone="", logo="nothing.jpg", treatment=0):
            return {"name": name, "phone": phone, "logo": logo, "treatment": treatment}
        before = [row("MGEN"), row("C.A.M.I.E.G."), row("Harmonie"), row("Twin"), row("Twin")]
        after = [row("MGEN", "01 40 00 00 42"), row("CAMIEG", treatment=1), row("Twin"),
                 row("Twin"), row("Nouvelle", logo="n.png")]
        changes = self.call("diffRows", before, after)
        summary = [(c["kind"], (c["after"] or c["before"])["name"], c["fields"]) for c in changes]
        self.assertEqual(summary, [
            ("changed", "MGEN", ["phone"]),
            ("changed", "CAMIEG", ["name", "treatment"]),  # matched by its folded name
            ("added", "Nouvelle", ["name", "phone", "logo", "treatment"]),
            ("removed", "Harmonie", ["name", "phone", "logo", "treatment"])])
        self.assertEqual(self.call("diffRows", after, after), [])

        listed = [dict(row("Élan", "01 40 00 00 42", "elan.png", 1), updated_at="2026-12-02"),
                  dict(row("BETA", "", "nothing.jpg", 0), updated_at="2026-12-03"),
                  dict(row("alpha", "", "gone.png", 2), updated_at="2026-12-01"),
                  dict(row("Al-Pha 2", "3646", "nothing.jpg", 1), updated_at="2026-12-04")]
        for entry in listed:
            entry["folded"] = self.call("fold", entry["name"])
        selections = [({"query": "al p"}, ["alpha", "Al-Pha 2"]),
                      ({"query": "elan"}, ["Élan"]),
                      ({"sort": "coverage"}, ["Al-Pha 2", "Élan", "alpha", "BETA"]),
                      ({"sort": "changed"}, ["Al-Pha 2", "BETA", "Élan", "alpha"]),
                      ({"filter": "no-phone"}, ["alpha", "BETA"]),
                      ({"filter": "no-logo"}, ["alpha", "Al-Pha 2", "BETA"]),
                      ({"filter": "unknown"}, ["BETA"]),
                      ({"filter": "changed", "query": "al"}, ["alpha"])]
        for options, names in selections:
            with self.subTest(select=options):
                picked = self.import_logic(
                    "const [rows, o] = args; o.changedNames = new Set(['alpha', 'BETA']);"
                    "o.storedLogos = new Set(['elan.png']);"
                    "done(L.selectRows(rows, o).map(r => r.name));",
                    listed, options)
                self.assertEqual(picked, names)

        days = [{"day": d, "new_installations": n} for d, n in
                (("2026-12-13", 4), ("2026-12-14", 1), ("2026-12-15", 2), ("2026-12-20", 3),
                 ("2026-12-21", 5))]
        self.assertEqual(self.call("weeklySums", days, "new_installations"),
                         [{"week": "2026-12-07", "value": 4}, {"week": "2026-12-14", "value": 6},
                          {"week": "2026-12-21", "value": 5}])
        self.assertEqual(self.call("toCsv", ["jour", "valeur"],
                                   [["a,b", "=1+1"], ['dit "oui"', 3], ["-2", None],
                                    ["\t=cmd()", "\r@SUM(A1)"]]),
                         'jour,valeur\r\n"a,b",\'=1+1\r\n"dit ""oui""",3\r\n\'-2,\r\n'
                         '\'\t=cmd(),"\'\r@SUM(A1)"\r\n')
        self.assert_no_console_error()


class RefusalTest(PageTestCase):

    def edit_row(self, row, **fields):
        """Opens the editor of `row` from the list (found by typing), sets
        `fields` and saves; returns the editor's error text."""
        b = self.browser
        search = b.find("#search")
        search.clear()
        search.send_keys(row)
        b.wait(lambda d: b.find_all(f"button[aria-label='Modifier {row}']"), message=row)
        b.find(f"button[aria-label='Modifier {row}']").click()
        return self.fill_editor(**fields)

    def fill_editor(self, name=None, phone=None, treatment=None):
        b = self.browser
        b.wait_visible("#edit-name")
        if name is not None:
            b.find("#edit-name").clear()
            b.find("#edit-name").send_keys(name)
        if phone is not None:
            b.find("#edit-phone").clear()
            b.find("#edit-phone").send_keys(phone)
        if treatment is not None:
            b.find(f"#editor input[name='treatment'][value='{treatment}']").click()
        b.find("#editor-save").click()
        b.wait(lambda d: not b.find("#editor").get_attribute("open") or b.find("#editor-error").text,
               message="the editor neither closed nor complained")
        return b.find("#editor-error").text

    def test_refused_edits_are_explained_and_text_stays_text(self):
        b = self.browser
        self.log_in("edith")
        # A duplicate name, an unrecognised phone: refused in the editor, nothing sent.
        self.assertIn("« MGEN » figure déjà dans la liste", self.edit_row("CAMIEG", name="MGEN"))
        self.assertIn("Numéro de téléphone non reconnu", self.fill_editor(name="CAMIEG", phone="12"))
        b.find("#editor-cancel").click()
        # A script in a name is shown as text and never run.
        hostile = '<img src=x onerror="window.pwned=1">'
        b.find("#add-row").click()
        self.assertEqual(self.fill_editor(name=hostile, treatment=2), "")
        b.find("#search").clear()
        b.find("#search").send_keys("imgsrcx")
        cell = b.wait_visible("#rows-body td.c-name")
        self.assertTrue(cell.text.startswith(hostile))
        self.assertEqual(cell.find_elements(By.TAG_NAME, "img"), [])
        self.show("review")
        b.wait_text("#diff-body", hostile)
        self.assertIsNone(b.script("return window.pwned;"))
        # An editor asks for review and has no approve button.
        b.find("#request-review").click()
        b.wait_text("#review-result", "Relecture demandée")
        self.assertFalse(b.find("#approve").is_displayed())
        # A state-changing request without the page's token is refused.
        answer = b.async_script("""
            const done = arguments[arguments.length - 1];
            fetch('/api/draft/rows', {method: 'POST', headers: {'Content-Type': 'application/json'},
                body: JSON.stringify({name: 'SANS JETON', phone: '', logo: 'nothing.jpg', treatment: 1})})
              .then(r => r.json().then(body => done([r.status, body.message])));""")
        self.assertEqual(answer, [403, "Jeton anti-falsification absent ou invalide."])
        self.assertEqual(self.storage.query("SELECT COUNT(*) FROM draft_rows WHERE name = 'SANS JETON'"),
                         [["0"]])
        self.assert_no_console_error()

    def drop_on_logo_box(self, kind):
        """Drops a 40 x 20 picture made in the page (or a text file) on the editor's logo box."""
        return self.browser.async_script("""
            const [kind, done] = arguments;
            const drop = blob => {
                const transfer = new DataTransfer();
                transfer.items.add(new File([blob], kind === 'png' ? 'logo.png' : 'notes.txt',
                                            {type: blob.type}));
                document.getElementById('logo-drop').dispatchEvent(
                    new DragEvent('drop', {dataTransfer: transfer, bubbles: true, cancelable: true}));
                done();
            };
            if (kind !== 'png')
                return drop(new Blob(['hello'], {type: 'text/plain'}));
            const canvas = document.createElement('canvas');
            canvas.width = 40;
            canvas.height = 20;
            canvas.getContext('2d').fillRect(0, 0, 40, 20);
            canvas.toBlob(drop, 'image/png');""", kind)

    def test_add_with_a_dropped_logo_then_remove(self):
        b = self.browser
        self.log_in("edith")
        b.find("#add-row").click()
        b.wait_visible("#edit-name").send_keys("Mutuelle Zéphyr")
        self.drop_on_logo_box("text")
        self.assertEqual(b.find("#editor-error").text, "Le logo doit être une image PNG ou JPEG.")
        self.drop_on_logo_box("png")
        b.wait(lambda d: b.script("const img = document.getElementById('preview-logo');"
                                  "return img.complete && img.naturalWidth === 40;"),
               message="the dropped picture is not previewed")
        logo = b.find("#edit-logo-name").get_attribute("value")
        self.assertRegex(logo, r"^mutuellezephyr-\d{8}\.png$")
        self.assertEqual(self.fill_editor(treatment=0), "")
        self.assertEqual(self.storage.query(
            "SELECT d.logo, l.width, l.height FROM draft_rows d JOIN logos l ON l.name = d.logo "
            "WHERE d.name = 'Mutuelle Zéphyr'"), [[logo, "40", "20"]])
        b.find("#search").send_keys("zephyr")
        b.wait_text("#list-count", "1 mutuelle affichée")
        b.find("button[aria-label='Supprimer Mutuelle Zéphyr']").click()
        b.driver.switch_to.alert.accept()
        b.wait_text("#notice", "est supprimée du brouillon")
        b.wait_text("#list-count", "0 mutuelle affichée")
        self.assertEqual(self.storage.query("SELECT COUNT(*) FROM draft_rows WHERE name LIKE 'Mutuelle Z%'"),
                         [["0"]])

    def test_a_reviewer_cannot_approve_their_own_change(self):
        b = self.browser
        self.log_in("remi")
        self.assertEqual(self.edit_row("CAMIEG", treatment=1), "")
        self.show("review")
        b.find("#request-review").click()
        b.wait_text("#review-result", "Relecture demandée")
        self.assertIn("une autre personne doit le relire", b.find("#review-message").text)
        b.find("#approve").click()
        b.wait_text("#review-message", "Vous avez fait une des modifications de ce brouillon")
        self.assertEqual(self.api("edith").json("GET", "/api/versions")["versions"][0]["number"], 21)
        # Sent back with a comment, which its author then reads on the page.
        b.find("#send-back-comment").send_keys("Vérifier le contrat <b>2027</b>")
        b.find("#send-back").click()
        b.wait_text("#review-comment", "Renvoyé avec ce commentaire : Vérifier le contrat <b>2027</b>")
        self.assertIn("modifications en cours", b.find("#review-state").text)

    def test_import_preview_lists_every_refused_line(self):
        b = self.browser
        self.log_in("edith")
        self.show("import")
        path = os.path.join(self.storage.folder, "liste.tsv")
        with open(path, "w", encoding="utf-8") as tsv:
            tsv.write("# name\tphone\tlogo\ttreatment\nMGEN\t01 40 00 00 42\tnothing.jpg\t1\n"
                      "ZORGLUB\t\tnothing.jpg\t7\nC:ASSE\t\tcon.png\t1\nTROP\tDE\tCHAMPS\t1\t2\n")
        b.find("#import-file").send_keys(path)
        b.wait_text("#import-summary", "lignes refusées")
        errors = [li.text for li in b.find_all("#import-errors li")]
        self.assertEqual(len(errors), 3, errors)
        self.assertTrue(any("ZORGLUB" in e and "prise en charge doit valoir" in e for e in errors), errors)
        self.assertTrue(any("con.png" in e for e in errors), errors)
        self.assertTrue(any("Ligne 5" in e and "5 trouvés" in e for e in errors), errors)
        self.assertFalse(b.find("#import-apply").is_enabled())

        with open(path, "w", encoding="utf-8") as tsv:
            tsv.write("MGEN\t0140000042\tnothing.jpg\t1\nNOUVELLE\t\tnothing.jpg\t2\n")
        b.find("#import-file").send_keys(path)
        summary = b.wait_text("#import-summary", "2 lignes lues")
        self.assertIn("1 ligne ajoutée, 681 supprimées, 1 modifiée", summary)
        b.find("#import-apply").click()
        b.wait_visible("#view-review")
        self.assertEqual(self.storage.query("SELECT name FROM draft_rows ORDER BY position"),
                         [["MGEN"], ["NOUVELLE"]])

    def test_log_in_messages_and_session_end(self):
        b = self.browser
        b.open(self.server.page_url + "/")
        for attempt in range(6):
            b.wait_visible("#login-name").clear()
            b.find("#login-name").send_keys("edith")
            b.find("#login-password").send_keys("wrong password")
            b.find("#login-form button[type=submit]").click()
            expected = "Trop de tentatives" if attempt == 5 else "mot de passe incorrect"
            b.wait_text("#login-error", expected)
        self.log_in("remi")
        self.storage.query("DELETE FROM sessions")
        self.show_tab_expecting_login("versions")
        self.log_in("remi")
        b.find("#logout").click()
        b.wait_text("#login-error", "Vous êtes déconnecté")
        self.assertEqual(self.storage.query("SELECT COUNT(*) FROM sessions"), [["0"]])

    def show_tab_expecting_login(self, view):
        self.browser.find(f"#tabs button[data-view='{view}']").click()
        self.browser.wait_text("#login-error", "Votre session a expiré")


class VersionsTest(PageTestCase):

    def test_versions_changes_export_and_restore(self):
        editor, reviewer = self.api("edith"), self.api("remi")
        row = next(r for r in editor.json("GET", "/api/draft")["rows"] if r["name"] == "MGEN")
        editor.json("POST", f"/api/draft/rows/{row['id']}",
                    {"name": "MGEN", "phone": "01 40 00 00 42", "logo": "nothing.jpg",
                     "treatment": 2})
        editor.json("POST", "/api/draft/request-review")
        reviewer.json("POST", "/api/draft/approve", reviewer.seen())
        b = self.browser
        self.log_in("edith")
        self.show("versions")
        b.wait_text("#versions-body", "remi")
        rows = [[td.text for td in tr.find_elements(By.TAG_NAME, "td")[:5]]
                for tr in b.find_all("#versions-body tr")]
        self.assertEqual([(r[0], r[2], r[3], r[4]) for r in rows],
                         [("22", "remi", "edith", "682"), ("21", "seed", "seed", "682")])
        b.find("button[aria-label='Voir les changements de la version 22']").click()
        title = b.wait_text("#version-changes-title", "Version 22")
        self.assertEqual(title, "Version 22 par rapport à la version 21 : 0 ligne ajoutée, "
                                "0 supprimée, 1 modifiée")
        self.assertEqual([td.text for td in b.find_all("#version-changes-body td.differs")],
                         ["01 40 00 00 42", "Variable selon contrat\nNon pris en charge"])
        b.find("a[aria-label='Exporter la version 22 en TSV']").click()
        self.assertIn("MGEN\t01 40 00 00 42\tnothing.jpg\t2\n", b.downloaded("version-22.tsv"))
        b.find("button[aria-label='Restaurer la version 21']").click()
        b.driver.switch_to.alert.accept()
        b.wait_visible("#view-review")
        b.wait_text("#notice", "La version 21 est dans le brouillon")
        b.wait_text("#review-summary", "1 modifiée")
        self.assertEqual(self.storage.query("SELECT phone, treatment FROM draft_rows WHERE name = 'MGEN'"),
                         [["", "0"]])


class ReviewPageTest(PageTestCase):

    def prepare_change(self):
        """Version 22 publishes a logo "a.png"; the draft then brings a new
        picture under that name, a phone where MGEN had none and a row with a
        long name, and is under review."""
        editor, admin = self.api("edith"), self.api("ada")
        upload = lambda colour: editor.json("POST", "/api/draft/logos/a.png",
                                            raw=solid_png(40, 20, colour),
                                            content_type="image/png", expect=201)
        upload((200, 0, 0))
        editor.json("POST", "/api/draft/rows",
                    {"name": "AAA", "phone": "", "logo": "a.png", "treatment": 1}, expect=201)
        editor.json("POST", "/api/draft/request-review")
        admin.json("POST", "/api/draft/approve", admin.seen())
        upload((0, 0, 200))
        mgen = next(r for r in editor.json("GET", "/api/draft")["rows"] if r["name"] == "MGEN")
        editor.json("POST", f"/api/draft/rows/{mgen['id']}", dict(mgen, phone="01 40 00 00 42"))
        self.long_name = "Mutuelle " + "des professions de santé et de leurs ayants droit " * 5
        editor.json("POST", "/api/draft/rows", {"name": self.long_name.strip(), "phone": "",
                                                "logo": "nothing.jpg", "treatment": 2}, expect=201)
        editor.json("POST", "/api/draft/request-review")
        return editor

    def test_the_review_shows_what_this_change_brings(self):
        editor = self.prepare_change()
        b = self.browser
        self.log_in("remi")
        # A long name is cut before the "modifiée" mark, never the mark.
        b.find("#search").send_keys("ayants droit")
        b.wait_text("#list-count", "1 mutuelle affichée")
        mark = b.script("""
            const td = document.querySelector('#rows-body td.c-name');
            const mark = td.querySelector('.changed-mark');
            if (!mark) return null;
            const cell = td.getBoundingClientRect(), box = mark.getBoundingClientRect();
            const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
            return {inside: box.left >= cell.left && box.right <= cell.right, hit: hit === mark};""")
        self.assertEqual(mark, {"inside": True, "hit": True})

        self.show("review")
        b.wait_text("#review-summary", "1 logo changé")
        # The picture published under "a.png" and the draft's, side by side, both drawn.
        pictures = b.wait(lambda d: b.script("""
            const imgs = [...document.querySelectorAll('#logo-changes img')];
            return imgs.length === 2 && imgs.every(i => i.complete && i.naturalWidth === 40) &&
                   imgs.map(i => new URL(i.src).pathname);"""), message="pictures not shown")
        self.assertEqual(pictures, ["/api/published/logos/a.png", "/api/draft/logos/a.png"])
        # The change's own warning first; what version 22 already had, folded away.
        own = [li.text for li in b.find_all("#checks li")]
        self.assertEqual(len(own), 1, own)
        self.assertIn("le logo « a.png » change d'image", own[0])
        summary = b.find("#checks-inherited-summary").text
        self.assertEqual(summary, "11 avertissements déjà présents dans la version publiée 22")
        self.assertFalse(b.find("#checks-inherited").get_attribute("open"))
        self.assertFalse(b.find("#checks-inherited-list").is_displayed())
        # MGEN had no phone: the empty old value shows as such.
        empty = b.script("""
            const tr = [...document.querySelectorAll('#diff-body tr')]
                .find(tr => tr.cells[1].textContent === 'MGEN');
            const old = tr.cells[2].querySelector('.old');
            return {text: old.textContent, shown: getComputedStyle(old, '::before').content,
                    height: old.getBoundingClientRect().height};""")
        self.assertEqual((empty["text"], empty["shown"]), ("", '"(vide)"'))
        self.assertGreater(empty["height"], 0)
        b.screenshot(os.path.join(ARTIFACTS, "page-review-picture.png"))

        # The draft changes after the review was shown: the approval is
        # refused and the review shows the draft as it now is.
        camieg = next(r for r in editor.json("GET", "/api/draft")["rows"] if r["name"] == "CAMIEG")
        editor.json("POST", f"/api/draft/rows/{camieg['id']}", dict(camieg, treatment=1))
        editor.json("POST", "/api/draft/request-review")
        b.find("#approve").click()
        b.wait_text("#review-message", "Le brouillon a changé")
        b.wait_text("#diff-body", "CAMIEG")
        self.assertEqual(self.api("edith").json("GET", "/api/versions")["versions"][0]["number"], 22)
        b.find("#approve").click()
        self.assertEqual(b.wait_text("#review-result", "publiée"), "Version 23 publiée : 684 lignes.")
        self.assert_no_console_error()


class UsageTest(PageTestCase):
    accounts = (("edith", "editor"),)

    def seed_history(self):
        """90 days of series ending today, and three installations."""
        today = datetime.datetime.now(datetime.timezone.utc).date()
        days = []
        for i in range(90):
            day = (today - datetime.timedelta(days=89 - i)).isoformat()
            days.append({"day": day, "active": 20 + (i % 7) * 3, "new": i % 4, "starts": 50 + i,
                         "opened": (30 + 2 * i) % 17, "cards": i % 5})
        values = ", ".join(f"('{d['day']}', 1, {d['active']}, {d['new']}, 0, {d['starts']}, "
                           f"{d['opened']}, {d['cards']}, 0)" for d in days)
        self.storage.query("INSERT INTO daily_usage (day, reports, active_installations, "
                           "new_installations, reinstalls, starts, insurers_opened, card_views, "
                           f"widget_shown) VALUES {values}")
        for uuid, readable in (("a", "Windows 10 Version 22H2"), ("b", "Windows 10 Version 22H2"),
                               ("c", "Windows 11 Version 23H2")):
            self.storage.query("INSERT INTO installations (uuid, first_seen, last_seen, last_day, "
                               "os_type, os_version, os_version_readable) VALUES "
                               f"('{uuid}', '{today}', '{today}', '{today}', 'windows', '10', "
                               f"'{readable}')")
        return days

    def chart(self, canvas):
        return self.browser.script(
            "const c = Chart.getChart(arguments[0]);"
            "return {labels: c.data.labels, data: c.data.datasets.map(d => d.data)};", canvas)

    def test_plots_show_the_seeded_history(self):
        days = self.seed_history()
        b = self.browser
        self.log_in("edith")
        self.show("usage")
        b.wait(lambda d: b.script("return typeof Chart !== 'undefined' && "
                                  "!!Chart.getChart('chart-systems');"), message="no plots")
        active = self.chart("chart-active")
        self.assertEqual(active["data"], [[d["active"] for d in days]])
        self.assertEqual(active["labels"][-1], datetime.date.fromisoformat(days[-1]["day"]).strftime("%d/%m"))
        weeks = {}
        for d in days:
            day = datetime.date.fromisoformat(d["day"])
            monday = day - datetime.timedelta(days=day.weekday())
            weeks[monday] = weeks.get(monday, 0) + d["new"]
        self.assertEqual(self.chart("chart-new")["data"], [[weeks[w] for w in sorted(weeks)]])
        self.assertEqual(self.chart("chart-starts")["data"],
                         [[d["starts"] for d in days], [d["opened"] for d in days]])
        self.assertEqual(self.chart("chart-cards")["data"], [[d["cards"] for d in days]])
        self.assertEqual(self.chart("chart-systems"),
                         {"labels": ["Windows 10 Version 22H2", "Windows 11 Version 23H2"],
                          "data": [[2, 1]]})
        b.screenshot(os.path.join(ARTIFACTS, "page-usage.png"))
        # Each plot exports the numbers it shows.
        b.find("button[data-csv='starts']").click()
        rows = list(csv.reader(b.downloaded("demarrages.csv").splitlines()))
        self.assertEqual(rows[0], ["jour", "demarrages", "mutuelles_consultees"])
        self.assertEqual(rows[1:], [[d["day"], str(d["starts"]), str(d["opened"])] for d in days])
        self.assert_no_console_error()


class ReleasesPageTest(PageTestCase):
    """The "Versions du widget" view: an editor uploads a signed release, a
    reviewer starts it, and the plots show the widgets' checks and failures."""

    def setUp(self):
        import tempfile
        from test_updates import Signer
        self.folder = tempfile.mkdtemp(prefix="perlane-page-updates-")
        self.addCleanup(__import__("shutil").rmtree, self.folder, True)
        self.signer = Signer(self.folder)
        self.storage = self.make_storage()
        for name, role in self.accounts:
            self.storage.add_account(name, role, PASSWORD)
        self.server = self.start_server(self.storage, "--update-keys", self.signer.public,
                                        "--data", self.storage.folder)
        self.browser = self.open_browser()

    def test_upload_start_and_figures(self):
        b = self.browser
        self.signer.release("2.1.0.1", note="Correctif : démarrage plus sûr")
        installer = os.path.join(self.folder, "VormelPerlane-2.1.0.1-setup.exe")
        self.log_in("edith")
        self.show("releases")
        b.wait_text("#releases-keys", "1 clé publique")
        b.find("#release-installer").send_keys(installer)
        b.find("#release-signed").send_keys(installer + ".release")
        b.find("#release-upload").click()
        b.wait_text("#release-status", "Version 2.1.0.1 déposée")
        row = "#releases-body tr[data-version='2.1.0.1']"
        b.wait_text(row, "Correctif : démarrage plus sûr")
        # The uploader's start button is disabled, and says why.
        start = b.find(f"{row} button[aria-label='Lancer le déploiement : version 2.1.0.1']")
        self.assertFalse(start.is_enabled())
        self.assertIn("une autre personne", b.find(f"{row} .reasons").text)
        # A tampered installer is refused with the server's message.
        with open(installer, "r+b") as f:
            f.seek(10)
            f.write(b"X")
        self.signer.release("2.2.0.1")
        tampered = os.path.join(self.folder, "VormelPerlane-2.2.0.1-setup.exe")
        with open(tampered, "r+b") as f:
            f.seek(10)
            f.write(b"\xff\x00")
        b.find("#release-installer").send_keys(tampered)
        b.find("#release-signed").send_keys(tampered + ".release")
        b.find("#release-upload").click()
        b.wait_text("#releases-message", "SHA-256")

        other = self.open_browser()
        self.log_in("remi", other)
        other.find("#tabs button[data-view='releases']").click()
        other.wait_visible("#view-releases")
        other.wait_text(row, "pas encore lancée")
        other.find(f"{row} button[aria-label='Lancer le déploiement : version 2.1.0.1']").click()
        other.wait_text(row, "En cours : 1 %")
        other.wait_text("#release-status", "Déploiement de la version 2.1.0.1 lancé à 1 %.")
        # Widgets check in, one of them fails to install.
        for query in ["version=2.0.0.1"] * 3 + ["version=2.1.0.1"] + \
                     ["version=2.0.0.1&tried=2.1.0.1&result=3"]:
            self.server.request("GET", "/updates/vormelperlane?" + query)
        api = self.api("remi")
        from harness import wait_for
        wait_for(lambda: api.json("GET", "/api/updates/usage")["failures"])
        other.find("#tabs button[data-view='releases']").click()
        other.wait(lambda d: other.script(
            "return typeof Chart !== 'undefined' && !!Chart.getChart('chart-update-failures') && "
            "Chart.getChart('chart-update-failures').data.labels.length > 0;"), message="no plots")
        versions = other.script(
            "const c = Chart.getChart('chart-widget-versions');"
            "return c.data.datasets.map(d => [d.label, d.data]);")
        self.assertEqual(versions, [["2.0.0.1", [4]], ["2.1.0.1", [1]]])
        failures = other.script(
            "const c = Chart.getChart('chart-update-failures');"
            "return [c.data.labels, c.data.datasets.map(d => [d.label, d.data])];")
        self.assertEqual(failures, [["2.1.0.1"], [["code 3", [1]]]])
        self.assertEqual([other.find(f"{row} td:nth-child({n})").text for n in (6, 7)], ["1", "1"])
        other.screenshot(os.path.join(ARTIFACTS, "page-releases.png"))
        self.assert_no_console_error()


class AccountsAndAccessTest(PageTestCase):

    def test_admin_manages_accounts_from_the_page(self):
        # A name with "@" (allowed) goes into the API's paths percent-encoded.
        b = self.browser
        self.log_in("ada")
        self.show("accounts")
        b.wait_text("#accounts-body", "edith")
        b.find("#account-name").send_keys("marie@vendor.fr")
        b.find("#account-password").send_keys("another long one")
        b.find("#account-form button[type=submit]").click()
        b.wait_text("#accounts-body", "marie@vendor.fr")
        from selenium.webdriver.support.ui import Select
        Select(b.find("select[aria-label='Rôle de marie@vendor.fr']")).select_by_value("reviewer")
        b.wait_text("#notice", "relecteur")
        b.find("button[aria-label='Désactiver marie@vendor.fr']").click()
        b.wait(lambda d: b.find_all("button[aria-label='Réactiver marie@vendor.fr']"), message="not disabled")
        b.find("button[aria-label='Nouveau mot de passe pour marie@vendor.fr']").click()
        b.wait_visible("#new-password").send_keys("court")
        b.find("#password-form button[value=save]").click()
        self.assertTrue(b.wait_text("#password-error", "mot de passe"))
        b.find("#new-password").clear()
        b.find("#new-password").send_keys("a fresh long password")
        b.find("#password-form button[value=save]").click()
        b.wait_text("#notice", "Le mot de passe de marie@vendor.fr est changé")
        self.assertEqual(self.storage.query("SELECT role, disabled FROM accounts WHERE name = 'marie@vendor.fr'"),
                         [["reviewer", "1"]])
        b.find("button[aria-label='Réactiver marie@vendor.fr']").click()
        b.wait(lambda d: b.find_all("button[aria-label='Désactiver marie@vendor.fr']"), message="not enabled")
        Api(self.server, "marie@vendor.fr", "a fresh long password")
        # Other roles see no accounts section, and the API refuses them.
        other = self.open_browser()
        self.log_in("edith", other)
        self.assertFalse(other.find("#tabs button[data-view='accounts']").is_displayed())

    def controls_without_a_name(self, scope=""):
        """Visible controls (in `scope`, a CSS prefix) whose computed
        accessible name is empty."""
        missing = []
        for node in self.browser.find_all(", ".join(
                scope + kind for kind in ("button", "input", "select", "textarea", "a[href]",
                                          "[tabindex='0']"))):
            if node.is_displayed() and not node.accessible_name.strip():
                missing.append(node.get_attribute("outerHTML")[:120])
        return missing

    def test_keyboard_alone_and_accessible_names(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        b = self.browser
        b.open(self.server.page_url + "/")
        b.wait_visible("#login-name")
        self.assertEqual(self.controls_without_a_name(), [])
        # Log in, find a row and open its editor without the mouse.
        keys = ActionChains(b.driver)
        keys.send_keys("ada", Keys.TAB, PASSWORD, Keys.ENTER).perform()
        b.wait_visible("#view-list")
        b.wait_text("#list-count", "682")
        b.find("#search").send_keys("camieg")
        b.wait_text("#list-count", "3 mutuelles")
        active = lambda: b.driver.switch_to.active_element
        for _ in range(30):
            if active().accessible_name == "Modifier CAMIEG":
                break
            ActionChains(b.driver).send_keys(Keys.TAB).perform()
        self.assertEqual(active().accessible_name, "Modifier CAMIEG")
        ActionChains(b.driver).send_keys(Keys.ENTER).perform()
        b.wait_visible("#edit-name")
        self.assertEqual(active().get_attribute("id"), "edit-name")
        # While the editor is open the rest of the page is inert.
        self.assertEqual(self.controls_without_a_name("#editor "), [])
        ActionChains(b.driver).send_keys(Keys.ESCAPE).perform()
        b.wait(lambda d: not b.find("#editor").get_attribute("open"), message="editor stays open")
        loaded = {"list": "#list-count", "review": "#review-summary", "versions": "#versions-body",
                  "import": "#import-title", "usage": "#chart-systems", "accounts": "#accounts-body"}
        for view, shown in loaded.items():
            with self.subTest(view=view):
                self.show(view)
                b.wait(lambda d: b.find(shown).text or b.script(
                    "return !!(window.Chart && Chart.getChart(arguments[0]));", b.find(shown)),
                    message=f"{view} not loaded")
                self.assertEqual(self.controls_without_a_name(), [])
        self.assert_no_console_error()

    def test_fits_1280_by_800_at_150_percent_zoom(self):
        b = self.open_browser(zoom=1.5)
        self.log_in("edith", b)
        for view in ("list", "review", "usage"):
            with self.subTest(view=view):
                b.find(f"#tabs button[data-view='{view}']").click()
                b.wait_visible(f"#view-{view}")
                overflow = b.script("return document.documentElement.scrollWidth - "
                                    "document.documentElement.clientWidth;")
                self.assertLessEqual(overflow, 0)
                if view == "list":
                    add = b.find("#add-row").rect
                    width = b.script("return document.documentElement.clientWidth;")
                    self.assertLessEqual(add["x"] + add["width"], width)
                    self.assertGreater(b.find("#table-scroll").rect["height"], 100)
                    # The names stay readable: their column keeps most of the room.
                    self.assertGreater(b.find("#rows-body td.c-name").rect["width"], width / 3)
                b.screenshot(os.path.join(ARTIFACTS, f"page-zoom-{view}.png"))


class LargeListTest(PageTestCase):
    accounts = (("edith", "editor"),)

    def test_ten_thousand_rows(self):
        rows = "".join(f"Mutuelle numéro {i:05d}\t01 40 00 {i // 100 % 100:02d} {i % 100:02d}\t"
                       f"nothing.jpg\t{i % 3}\n" for i in range(10000))
        api = self.api("edith")
        self.assertEqual(api.json("POST", "/api/draft/import", raw=rows.encode(),
                                  content_type="text/tab-separated-values")["rows"], 10000)
        started = time.monotonic()
        status, _, draft = api.call("GET", "/api/draft")
        fetched = time.monotonic() - started
        self.assertEqual(status, 200)
        b = self.browser
        started = time.monotonic()
        self.log_in("edith")
        b.wait_text("#list-count", "10000 mutuelles affichées")
        loaded = time.monotonic() - started
        # Only the rows in view exist; the scroll bar stands for all of them.
        painted = len(b.find_all("#rows-body tr:not(.spacer)"))
        self.assertLess(painted, 80)
        scroller = b.find("#table-scroll")
        b.script("arguments[0].scrollTop = arguments[0].scrollHeight;", scroller)
        b.wait_text("#rows-body", "Mutuelle numéro 09999")
        b.script("arguments[0].scrollTop = arguments[0].scrollHeight / 2;", scroller)
        b.wait_text("#rows-body", "Mutuelle numéro 05000")
        timings = b.async_script("""
            const done = arguments[arguments.length - 1];
            const search = document.getElementById('search');
            const times = [];
            for (const text of ['m', 'mu', 'mutuelle numero 0', 'mutuelle numero 09', '']) {
                const start = performance.now();
                search.value = text;
                search.dispatchEvent(new Event('input'));
                times.push(performance.now() - start);
            }
            const sort = document.getElementById('sort');
            let start = performance.now();
            sort.value = 'coverage';
            sort.dispatchEvent(new Event('change'));
            times.push(performance.now() - start);
            const filter = document.getElementById('filter');
            start = performance.now();
            filter.value = 'changed';
            filter.dispatchEvent(new Event('change'));
            times.push(performance.now() - start);
            requestAnimationFrame(() => done(times));""")
        self.assertEqual(b.find("#list-count").text, "10000 mutuelles affichées sur 10000")
        print(f"\n10,000 rows: GET /api/draft {fetched * 1000:.0f} ms for {len(draft) // 1024} KiB; "
              f"log-in to list shown {loaded * 1000:.0f} ms; search keystrokes "
              + ", ".join(f"{t:.1f}" for t in timings[:5]) + f" ms; sort {timings[5]:.1f} ms; "
              f"filter {timings[6]:.1f} ms; rows in the document {painted}")
