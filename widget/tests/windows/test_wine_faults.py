"""Bad input under Wine: a damaged store and broken server answers never stop the widget."""
import hashlib
import os
import time
import unittest

from wine_desktop import WineTestCase, desktop, wait_for


class FaultsTest(WineTestCase):

    def store_folder(self):
        return os.path.join(self.prefix.local_data(), "QML", "OfflineStorage", "Databases")

    def test_damaged_store_is_set_aside_and_rebuilt(self):
        name = hashlib.md5(b"Mutuelles").hexdigest()
        os.makedirs(self.store_folder())
        with open(os.path.join(self.store_folder(), name + ".sqlite"), "wb") as store:
            store.write(b"this is no SQLite database" * 100)
        with open(os.path.join(self.store_folder(), name + ".ini"), "w") as ini:
            ini.write("[General]\nName=Mutuelles\nVersion=2\nDescription=\nEstimatedSize=0\n"
                      "Driver=QSQLITE\n")
        widget = self.start()
        self.search(widget, "harmonie", desktop.MEDIUM)
        kept = [n for n in os.listdir(self.store_folder()) if ".sqlite.damaged-" in n]
        self.assertEqual(len(kept), 1, os.listdir(self.store_folder()))

    def test_broken_server_answers(self):
        for name, answer in (("not json", b"{not json"), ("no data", {"result": {}}),
                             ("wrong types", {"result": {"data_version": "x", "data": 7}})):
            with self.subTest(answer=name):
                self.server.serve_data(answer)
                widget = self.start()
                wait_for(lambda: "GET /m/vormelperlane" in self.server.requests(), timeout=30,
                         message="no refresh")
                time.sleep(1)
                self.search(widget, "harmonie", desktop.MEDIUM)
                self.assertIsNone(widget.process.poll())
                widget.stop()
                self.prefix.stop()
                os.remove(self.server.requests_path)


if __name__ == "__main__":
    unittest.main()
