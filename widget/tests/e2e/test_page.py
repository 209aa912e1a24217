"""The vendor's page in Debian's headless Chromium, then the real widget: an
editor finds CAMIEG by typing, marks it covered, adds a phone and a logo and
asks for review; a reviewer sees exactly those changes and publishes; the
widget on the test desktop then shows the row as covered with the new phone
and logo, and its usage report shows in the page's plot for today."""
import datetime
import os
import unittest

from desktop import ARTIFACTS, solid_png, wait_for
from server_case import LOGO_RED, PASSWORD, Api, ServerDesktopTestCase
from browser import Browser, available  # noqa: E402 (found through server_case's path)


@unittest.skipUnless(available(), "chromium and chromium-driver are not installed")
class ManagementPageTest(ServerDesktopTestCase):

    def setUp(self):
        super().setUp()
        self.browser = Browser()
        self.addCleanup(self.browser.quit)

    def page_shot(self, name):
        self.browser.screenshot(os.path.join(ARTIFACTS, name + ".png"))

    def review_rows(self):
        """The review's table: (change, [cells], [names of highlighted columns])."""
        return self.browser.script("""
            const heads = [...document.querySelectorAll('#diff thead th')].map(th => th.textContent);
            return [...document.querySelectorAll('#diff-body tr')].map(tr => {
                const cells = [...tr.cells];
                return [cells[0].textContent,
                        cells.slice(1).map(td => td.textContent),
                        cells.map((td, i) => td.classList.contains('differs') ? heads[i] : null)
                             .filter(x => x)];
            });""")

    def edit_camieg_as_editor(self):
        b = self.browser
        b.log_in(self.server.page_url, "edith", PASSWORD)
        b.find("#search").send_keys("camieg")
        b.wait_text("#list-count", "3 mutuelles affichées")
        b.find("button[aria-label='Modifier CAMIEG']").click()
        b.wait_visible("#edit-name")
        b.find("#editor input[name='treatment'][value='1']").click()
        b.find("#edit-phone").send_keys("0140000042")
        logo = os.path.join(self.folder, "camieg.png")
        with open(logo, "wb") as picture:
            picture.write(solid_png(60, 60, LOGO_RED))
        b.find("#edit-logo-file").send_keys(logo)
        stamp = datetime.datetime.now(datetime.timezone.utc).strftime("%Y%m%d")
        self.assertEqual(b.find("#edit-logo-name").get_attribute("value"), f"camieg-{stamp}.png")
        # Shown as the widget will show it: the green banner, the logo in its box.
        self.assertEqual(b.find("#preview-banner-text").text, "Pris en charge par la mutuelle")
        self.assertTrue(b.script("return document.getElementById('preview-logo').complete && "
                                 "document.getElementById('preview-logo').naturalWidth === 60;"))
        b.find("#editor-save").click()
        b.wait_text("#notice", "enregistrée dans le brouillon")
        b.wait_text("#draft-state", "modifications en cours (dernière modification par edith)")
        cells = b.wait(lambda d: b.script("""
            const tr = [...document.querySelectorAll('#rows-body tr[data-id]')]
                .find(tr => tr.cells[1].firstChild.textContent === 'CAMIEG');
            return tr && [...tr.cells].map(td => td.textContent);"""), message="no CAMIEG row")
        self.assertEqual(cells[:3], ["Pris en charge par la mutuelle", "CAMIEGmodifiée",
                                     "01 40 00 00 42"])
        b.wait(lambda d: b.script("const img = document.querySelector('#rows-body img[alt^=\"Logo camieg\"]');"
                                  "return img && img.complete && img.naturalWidth === 60;"),
               message="the row does not show the uploaded logo")
        b.find("#search").clear()
        b.find("#search").send_keys("cami")
        b.wait_text("#list-count", "3 mutuelles affichées")
        self.page_shot("page-list")
        b.find("#tabs button[data-view='review']").click()
        b.wait_text("#review-summary", "1 modifiée")
        b.find("#request-review").click()
        b.wait_text("#review-result", "Relecture demandée")
        self.assertFalse(b.find("#approve").is_displayed())
        b.find("#logout").click()
        b.wait_visible("#login-name")
        return f"camieg-{stamp}.png"

    def publish_as_reviewer(self, logo):
        b = self.browser
        b.log_in(self.server.page_url, "remi", PASSWORD)
        b.find("#tabs button[data-view='review']").click()
        b.wait_text("#review-state", "relecture demandée par edith")
        self.assertEqual(self.review_rows(), [
            ["Modifiée",
             ["CAMIEG", "01 40 00 00 42", "nothing.jpg" + logo,
              "Variable selon contratPris en charge par la mutuelle"],
             ["Téléphone", "Logo", "Prise en charge"]]])
        self.page_shot("page-review")
        b.find("#approve").click()
        self.assertEqual(b.wait_text("#review-result", "publiée"), "Version 22 publiée : 682 lignes.")
        status, _, body = self.server.request("GET", "/m/vormelperlane")
        self.assertIn(b'"data_version":22', body.replace(b" ", b""))

    def test_page_to_widget(self):
        logo = self.edit_camieg_as_editor()
        self.publish_as_reviewer(logo)

        widget = self.start()
        self.assert_camieg_published(widget, logo, typed="camieg")

        # The widget's report is in today's point of the page's plots.
        api = Api(self.server, "remi", PASSWORD)
        wait_for(lambda: api.json("GET", "/api/usage/daily?days=1")["days"][0]["reports"] >= 1,
                 timeout=20, message="the widget's usage report was not counted")
        today = api.json("GET", "/api/usage/daily?days=1")["days"][0]
        b = self.browser
        b.find("#tabs button[data-view='usage']").click()
        b.wait(lambda d: b.script("return !!(window.Chart && Chart.getChart('chart-starts'));"),
               message="no plots")
        plotted = b.script("""
            const last = id => Chart.getChart(id).data.datasets.map(d => d.data[d.data.length - 1]);
            return {active: last('chart-active'), starts: last('chart-starts'),
                    label: Chart.getChart('chart-active').data.labels.at(-1)};""")
        self.assertEqual(plotted["active"], [1])
        self.assertEqual(plotted["starts"], [today["starts"], today["insurers_opened"]])
        self.assertGreaterEqual(today["starts"], 1)
        self.assertEqual(plotted["label"], datetime.datetime.now(datetime.timezone.utc).strftime("%d/%m"))


if __name__ == "__main__":
    unittest.main()
