"""The real widget against the real perlane-server: the seed is served, a
change goes through draft, review and publish by the management API, the
widget shows it after its next start, and its usage reports are counted in
the daily series."""
import os
import shutil
import sys
import tempfile
import unittest

from desktop import (HEADER_HEIGHT, GREEN, MEDIUM, SEARCH_HEIGHT, TINY, DesktopTestCase,
                     Installation, solid_png, wait_for)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "server", "tests", "integration"))
from harness import SERVER_BIN, Api, Server, Storage  # noqa: E402

PASSWORD = "correct horse battery"
LOGO_RED = (0xC0, 0x10, 0x30)
TOP = HEADER_HEIGHT + SEARCH_HEIGHT


class PerlaneServerTest(DesktopTestCase):

    def setUp(self):
        if not os.access(SERVER_BIN, os.X_OK):
            self.fail(f"perlane-server not built: {SERVER_BIN} (scripts/server-build.sh)")
        self.folder = tempfile.mkdtemp(prefix="perlane-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.installation = Installation(self.folder)
        self.storage = Storage("sqlite")
        self.addCleanup(self.storage.cleanup)
        for name, role in (("edith", "editor"), ("remi", "reviewer")):
            self.storage.add_account(name, role, PASSWORD)
        self.server = Server(self.storage)
        self.addCleanup(self.server.stop)
        self.server.url = f"http://127.0.0.1:{self.server.port}"
        self.widgets = []
        self.addCleanup(self._stop_widgets)

    def reports_today(self, api):
        return api.json("GET", "/api/usage/daily?days=1")["days"][0]

    def publish_camieg(self):
        editor, reviewer = Api(self.server, "edith", PASSWORD), Api(self.server, "remi", PASSWORD)
        row = next(r for r in editor.json("GET", "/api/draft")["rows"] if r["name"] == "CAMIEG")
        editor.json("POST", f"/api/draft/rows/{row['id']}",
                    {"name": "CAMIEG", "phone": "01 40 00 00 42", "logo": "camieg-e2e.png",
                     "treatment": 1})
        editor.json("POST", "/api/draft/logos/camieg-e2e.png", raw=solid_png(60, 60, LOGO_RED),
                    content_type="image/png", expect=201)
        editor.json("POST", "/api/draft/request-review")
        self.assertEqual(reviewer.json("POST", "/api/draft/approve", {})["version"], 22)
        return editor

    def test_publish_reaches_the_widget_and_reports_are_counted(self):
        widget = self.start()
        # The seed is served at the widget's own version: nothing changes.
        wait_for(lambda: self.storage.query("SELECT COUNT(*) FROM reports") == [["1"]],
                 timeout=20, message="first usage report not stored")
        self.assertEqual(self.installation.data_version(), "21")
        self.search(widget, "CAMIEG", MEDIUM)
        widget.stop()

        api = self.publish_camieg()
        widget = self.start()
        wait_for(lambda: self.installation.data_version() == "22", timeout=20,
                 message="the published version did not reach the widget")
        self.assertEqual(self.installation.store_query(
            "SELECT phone, logo, treatment FROM Mutuelles WHERE name = 'CAMIEG'"),
            [("01 40 00 00 42", "camieg-e2e.png", 1)])
        # Shown white first, fetched once, then drawn (see test_data).
        self.search(widget, "ZCAMIEG", TINY)
        self.desktop.key("Home", "Delete")
        widget.wait_main(MEDIUM)
        saved = os.path.join(self.installation.logo_folder, "camieg-e2e.png")
        wait_for(lambda: os.path.exists(saved), message="logo not downloaded")
        window, info = self.search(widget, "CAMIE", MEDIUM)
        self.settle()
        self.assert_colour(self.shot("logo"), info["x"] + 252, info["y"] + TOP + 19, LOGO_RED,
                           tolerance=12)
        info = self.choose_first_row(widget)
        shot = self.shot("covered")
        for x in (10, 270):  # "Pris en charge": the green banner
            self.assert_colour(shot, info["x"] + x, info["y"] + TOP + 5, GREEN)

        wait_for(lambda: self.reports_today(api)["reports"] == 2, timeout=20,
                 message="second usage report not counted")
        today = self.reports_today(api)
        self.assertEqual((today["active_installations"], today["new_installations"]), (1, 1))
        self.assertEqual(today["starts"], 2)


if __name__ == "__main__":
    unittest.main()
