"""The real widget against the real perlane-server: a fresh server on loopback
with an editor and a reviewer, and the check that CAMIEG's published change
(covered, new phone, red logo) reached the widget."""
import os
import shutil
import sys
import tempfile

from desktop import (GREEN, HEADER_HEIGHT, MEDIUM, SEARCH_HEIGHT, TINY, DesktopTestCase,
                     Installation, colour_close, wait_for)

from desktop import REPO_DIR  # noqa: E402

sys.path.insert(0, os.path.join(REPO_DIR, "server", "tests", "integration"))
from harness import SERVER_BIN, Api, Server, Storage  # noqa: E402,F401

PASSWORD = "correct horse battery"
LOGO_RED = (0xC0, 0x10, 0x30)
TOP = HEADER_HEIGHT + SEARCH_HEIGHT


class ServerDesktopTestCase(DesktopTestCase):
    """perlane-server on SQLite in place of the reference server; accounts
    "edith" (editor) and "remi" (reviewer)."""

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

    def assert_camieg_published(self, widget, logo, typed="CAMIE"):
        """Version 22 reached the widget: CAMIEG is stored covered with the new
        phone and `logo`, the logo is fetched and drawn, the banner is green."""
        wait_for(lambda: self.installation.data_version() == "22", timeout=20,
                 message="the published version did not reach the widget")
        self.assertEqual(self.installation.store_query(
            "SELECT phone, logo, treatment FROM Mutuelles WHERE name = 'CAMIEG'"),
            [("01 40 00 00 42", logo, 1)])
        # Shown white first, fetched once, then drawn (see test_data).
        self.search(widget, "ZCAMIEG", TINY)
        self.desktop.key("Home", "Delete")
        widget.wait_main(MEDIUM)
        wait_for(lambda: os.path.exists(os.path.join(self.installation.logo_folder, logo)),
                 message="logo not downloaded")
        window, info = self.search(widget, typed, MEDIUM)
        self.settle()
        self.assert_colour(self.shot("logo"), info["x"] + 252, info["y"] + TOP + 19, LOGO_RED,
                           tolerance=12)
        info = self.choose_first_row(widget)
        # "Pris en charge par la mutuelle": the green banner, once it has slid in.
        banner = [(info["x"] + x, info["y"] + TOP + 5) for x in (10, 270)]
        shot = self.shot_when(lambda s: all(colour_close(s.pixel(*p), GREEN, 6) for p in banner),
                              "covered")
        for x, y in banner:
            self.assert_colour(shot, x, y, GREEN)
