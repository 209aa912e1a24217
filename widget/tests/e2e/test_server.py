"""The real widget against the real perlane-server: the seed is served, a
start on an unchanged list costs a 304, a change goes through draft, review
and publish by the management API, the widget takes it compressed and shows
it after its next start, and its usage reports are counted in the daily
series."""
import re
import unittest

from desktop import MEDIUM, solid_png, wait_for
from server_case import LOGO_RED, PASSWORD, Api, ServerDesktopTestCase


class PerlaneServerTest(ServerDesktopTestCase):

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
        self.assertEqual(reviewer.json("POST", "/api/draft/approve", reviewer.seen())["version"], 22)
        return editor

    def list_answers(self):
        """(status, bytes sent) of each list request the server answered, in order."""
        return [(int(m.group(1)), int(m.group(2))) for m in re.finditer(
            r"route=list status=(\d+) bytes=(\d+)", "".join(self.server.access_log))]

    def change_counter(self):
        """The store file's change counter (bytes 24-27 of its header): every
        transaction that writes to it moves it."""
        with open(self.installation.store_path(), "rb") as store:
            return store.read(28)[24:]

    def test_publish_reaches_the_widget_and_reports_are_counted(self):
        widget = self.start()
        # The seed is served at the widget's own version: nothing changes.
        wait_for(lambda: self.storage.query("SELECT COUNT(*) FROM reports") == [["1"]],
                 timeout=20, message="first usage report not stored")
        self.assertEqual(self.installation.data_version(), "21")
        self.search(widget, "CAMIEG", MEDIUM)
        widget.stop()
        wait_for(lambda: len(self.list_answers()) == 1, message="list not asked for")
        self.assertEqual(self.list_answers()[0][0], 200)

        # Nothing published since: the list's tag is sent back, the answer is a
        # 304 and the store is not written.
        before = self.change_counter()
        widget = self.start()
        wait_for(lambda: len(self.list_answers()) == 2, message="list not asked again")
        self.assertEqual(self.list_answers()[1][0], 304)
        wait_for(lambda: self.storage.query("SELECT COUNT(*) FROM reports") == [["2"]],
                 timeout=20, message="second usage report not stored")
        widget.stop()
        self.assertEqual(self.change_counter(), before)
        self.assertEqual(self.installation.data_version(), "21")

        api = self.publish_camieg()
        widget = self.start()
        self.assert_camieg_published(widget, "camieg-e2e.png")
        # The new version came compressed: about a tenth of the plain list.
        status, sent = self.list_answers()[2]
        self.assertEqual(status, 200)
        self.assertLess(sent, 12000)

        wait_for(lambda: self.reports_today(api)["reports"] == 3, timeout=20,
                 message="third usage report not counted")
        today = self.reports_today(api)
        self.assertEqual((today["active_installations"], today["new_installations"]), (1, 1))
        self.assertEqual(today["starts"], 3)


if __name__ == "__main__":
    unittest.main()
