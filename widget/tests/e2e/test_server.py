"""The real widget against the real perlane-server: the seed is served, a
change goes through draft, review and publish by the management API, the
widget shows it after its next start, and its usage reports are counted in
the daily series."""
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
        self.assert_camieg_published(widget, "camieg-e2e.png")

        wait_for(lambda: self.reports_today(api)["reports"] == 2, timeout=20,
                 message="second usage report not counted")
        today = self.reports_today(api)
        self.assertEqual((today["active_installations"], today["new_installations"]), (1, 1))
        self.assertEqual(today["starts"], 2)


if __name__ == "__main__":
    unittest.main()
