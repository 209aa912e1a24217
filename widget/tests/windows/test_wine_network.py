"""HTTPS under Wine with the OpenSSL DLLs beside the program: the data refresh, a
logo download into the Windows data folder (PNG and GIF), hostile logo names, an
untrusted server."""
import os
import subprocess
import unittest

from test_wine_settings import uuid_of_registry_variant
from wine_desktop import WineTestCase, desktop, wait_for

HOSTILE = ["..\\escaped.png", "sub/escaped.png", "C:\\escaped.png", "..", "."]
ROWS = [{"name": "Wine Logo Mutuelle", "phone": "", "logo": "wine-logo.png", "treatment": 1},
        {"name": "Wine Logo Gif", "phone": "", "logo": "wine-gif.png", "treatment": 1}] + [
    {"name": f"Wine Hostile {i}", "phone": "", "logo": name, "treatment": 2}
    for i, name in enumerate(HOSTILE)]


class NetworkTest(WineTestCase):
    tls = True

    def serve(self):
        self.server.serve_data({"result": {"data_version": 99, "data": ROWS}})
        self.server.serve_logo("wine-logo.png", desktop.solid_png(40, 20, desktop.GREEN))
        gif = subprocess.run(["convert", "-size", "40x20", "xc:#68c266", "gif:-"],
                             capture_output=True, check=True).stdout
        self.server.serve_logo("wine-gif.png", gif)
        for name in ("escaped.png",):
            self.server.serve_logo(name, desktop.solid_png(8, 8, desktop.RED))

    def escaped_files(self):
        # Drive C: only; the prefix's Z: drive is the whole Linux file system.
        return [os.path.join(folder, name)
                for folder, _, names in os.walk(os.path.join(self.prefix.path, "drive_c"))
                for name in names if "escaped" in name]

    def test_refresh_report_and_logo_over_tls_from_a_trusted_authority(self):
        self.prefix.trust_authority(self.authority)
        self.serve()
        widget = self.start()
        wait_for(lambda: "GET /m/vormelperlane" in self.server.requests(), timeout=60,
                 message="no data refresh over TLS")
        reports = wait_for(self.server.reports, timeout=30, message="no usage report over TLS")
        fields = dict(reports[0]["fields"])
        self.assertEqual(fields["OSType"], "windows")
        # The identifier stored as a UUID value in the registry, in its braced text form.
        stored = uuid_of_registry_variant(self.setting("Uuid")[1])
        self.assertEqual(fields["Uuid"], "{%s}" % stored)

        # The new rows are in the store: list them, hostile names included.
        wait_for(lambda: self.search(widget, "Wine", desktop.MEDIUM), timeout=30,
                 message="refreshed rows not listed")
        self.settle()
        logo = os.path.join(self.prefix.local_data(), "wine-logo.png")
        wait_for(lambda: os.path.isfile(logo), timeout=30, message="logo not saved")
        # A GIF picture is read and saved by its name's suffix, as on Linux (the
        # program ships Qt's GIF reader).
        gif = os.path.join(self.prefix.local_data(), "wine-gif.png")
        wait_for(lambda: os.path.isfile(gif), timeout=30, message="GIF logo not saved")
        with open(gif, "rb") as saved:
            self.assertEqual(saved.read(8), b"\x89PNG\r\n\x1a\n")
        logo_requests = [r for r in self.server.requests() if "/upload/logos/" in r]
        self.assertEqual(logo_requests.count("GET /upload/logos/wine-logo.png"), 1)
        self.assertEqual(logo_requests.count("GET /upload/logos/wine-gif.png"), 1)
        # A name that Windows would read as a drive or stream is never fetched, and no
        # hostile name leaves a file anywhere.
        self.assertEqual([r for r in logo_requests if ":" in r], [])
        self.assertEqual(self.escaped_files(), [])
        # The next listing shows the saved logo (green) in the first row.
        self.search(widget, "", desktop.BASE)
        self.search(widget, "Wine Logo", desktop.MEDIUM)
        self.settle()
        window, info = widget.main_window()
        shot = self.shot("logo")
        found = shot.count(info["x"] + 200, info["y"] + 95, 75, 40,
                           lambda p: desktop.colour_close(p, desktop.GREEN, 12))
        self.assertGreater(found, 50, "saved logo not shown")

    def assert_refused(self, widget):
        """The data refresh was tried and refused: said in the log, and nothing reached
        the server, neither the refresh nor the usage report."""
        def log():
            with open(widget.log_path, "rb") as text:
                return text.read().decode("utf-8", errors="replace")
        wait_for(lambda: "Data refresh failed, the stored insurers are kept: no answer" in log(),
                 timeout=90, message="no refused refresh in the log")
        self.search(widget, "harmonie", desktop.MEDIUM)  # the seed rows, no refresh
        self.settle()
        self.search(widget, "Wine", desktop.TINY)
        self.assertEqual(self.server.requests(), [])
        self.assertEqual(self.server.reports(), [])
        self.assertFalse(os.path.exists(os.path.join(self.prefix.local_data(), "wine-logo.png")))

    def test_untrusted_server_is_refused(self):
        self.serve()
        self.assert_refused(self.start())


if __name__ == "__main__":
    unittest.main()
