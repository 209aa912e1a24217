"""Data from the vendor's server: the insurer list refresh and the logos."""
import os
import unittest

from desktop import (HEADER_HEIGHT, MEDIUM, SEARCH_HEIGHT, TINY, WHITE, DesktopTestCase,
                     solid_png, wait_for)

NEWER = {"result": {"data_version": 22, "data": [
    {"name": "ZORGLUB SANTE", "phone": "01 02 03 04 05", "logo": "nothing.png", "treatment": 1},
    {"name": "ZORGLUB PREVOYANCE", "phone": "", "logo": "nothing.png", "treatment": 2}]}}
LOGO_RED = (0xC0, 0x10, 0x30)


class DataTest(DesktopTestCase):

    def wait_refresh_answered(self):
        wait_for(lambda: "GET /m/vormelperlane" in self.server.requests(),
                 message="no data refresh request")

    def test_newer_version_replaces_rows(self):
        self.server.serve_data(NEWER)
        widget = self.start()
        wait_for(lambda: self.installation.data_version() == "22", message="rows not replaced")
        self.search(widget, "ZORGLUB", MEDIUM)
        self.settle()
        self.shot("new-rows")
        self.search(widget, "MCF", TINY)

    def test_broken_answers_keep_rows(self):
        answers = {"not-json": b"<html>oops</html>",
                   "nameless-row": {"result": {"data_version": 23, "data": [
                       {"name": "ZORGLUB SANTE", "treatment": 1}, {"phone": "01"}]}}}
        for name, answer in answers.items():
            with self.subTest(answer=name):
                self.setUp()  # a fresh installation and server for each answer
                self.server.serve_data(answer)
                widget = self.start()
                self.wait_refresh_answered()
                self.search(widget, "MCF", MEDIUM)
                self.assertEqual(self.installation.data_version(), "21")
                self.assertEqual(
                    self.installation.store_query("SELECT COUNT(*) FROM Mutuelles")[0][0], 682)
                self.assertEqual(self.installation.store_query(
                    "SELECT COUNT(*) FROM Mutuelles WHERE name LIKE 'ZORGLUB%'")[0][0], 0)
                widget.stop()

    def test_logo_is_white_first_then_shows(self):
        self.server.serve_logo("acoris.png", solid_png(60, 60, LOGO_RED))
        widget = self.start()
        # Typed letter by letter, "ACORIS" would list the row (and fetch its logo) before
        # the last key. "ZACORIS" matches nothing; deleting the "Z" shows the row at once.
        self.search(widget, "ZACORIS", TINY)
        self.desktop.key("Home", "Delete")
        window, info = widget.wait_main(MEDIUM)
        self.settle()
        logo = (info["x"] + 252, info["y"] + HEADER_HEIGHT + SEARCH_HEIGHT + 19)
        self.assert_colour(self.shot("white"), *logo, WHITE)

        saved = os.path.join(self.installation.logo_folder, "acoris.png")
        wait_for(lambda: os.path.exists(saved), message="logo not downloaded")
        self.search(widget, "ACORI", MEDIUM)
        self.settle()
        self.assert_colour(self.shot("downloaded"), *logo, LOGO_RED, tolerance=12)


if __name__ == "__main__":
    unittest.main()
