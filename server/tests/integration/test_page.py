"""The management page in Debian's headless Chromium against the real
server on loopback: the page's own logic (tables run in the browser), the
refusals a person meets, the usage plots on a seeded history, accounts,
keyboard use and accessible names, and a list of 10,000 rows. The
editor -> reviewer -> widget scenario is the e2e family `page`."""
import csv
import datetime
import json
import os
import time
import unittest

from browser import Browser, By, available
from harness import SOURCE_DIR, Api, ServerTestCase, solid_png, stop_cluster, wait_for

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

    def assert_no_policy_violation(self):
        errors = [e for e in self.browser.console_errors() if "Content Security Policy" in e]
        self.assertEqual(errors, [])


class PageLogicTest(PageTestCase):
    """The page's functions, called in the browser that runs them."""
    accounts = ()

    def call(self, function, *args):
        return self.browser.script(f"return PerlaneLogic.{function}.apply(null, arguments);", *args)

    def test_logic_tables(self):
        self.browser.open(self.server.page_url + "/")
        self.browser.wait_visible("#login-name")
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

        days = [{"day": d, "new_installations": n} for d, n in
                (("2026-12-13", 4), ("2026-12-14", 1), ("2026-12-15", 2), ("2026-12-20", 3),
                 ("2026-12-21", 5))]
        self.assertEqual(self.call("weeklySums", days, "new_installations"),
                         [{"week": "2026-12-07", "value": 4}, {"week": "2026-12-14", "value": 6},
                          {"week": "2026-12-21", "value": 5}])
        self.assertEqual(self.call("toCsv", ["jour", "valeur"],
                                   [["a,b", "=1+1"], ['dit "oui"', 3], ["-2", None]]),
                         'jour,valeur\r\n"a,b",\'=1+1\r\n"dit ""oui""",3\r\n\'-2,\r\n')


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
        self.assert_no_policy_violation()

    def test_a_reviewer_cannot_approve_their_own_change(self):
        b = self.browser
        self.log_in("remi")
        self.assertEqual(self.edit_row("CAMIEG", treatment=1), "")
        self.show("review")
        b.find("#request-review").click()
        b.wait_text("#review-result", "Relecture demandée")
        self.assertIn("une autre personne doit la relire", b.find("#review-message").text)
        b.find("#approve").click()
        b.wait_text("#review-message", "Vous avez fait la dernière modification")
        self.assertEqual(self.api("edith").json("GET", "/api/versions")["versions"][0]["number"], 21)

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
