"""The shipped nginx site file in front of real perlane-server processes:
TLS at nginx, only the widget's paths proxied, the list's forms, tags and
304 answers passed through as the server makes them, and (on PostgreSQL) two
processes behind it: a publish through one is served by both within a
second, and a process killed with kill -9 during a report load loses no
report that was answered 200."""
import json
import os
import signal
import unittest

from harness import (DATABASE, Api, Nginx, ServerTestCase, report_body, start_report_load,
                     stop_cluster, wait_for, widget_report)
from list_forms import check_list_forms

PASSWORD = "correct horse battery"
REPORT_TYPE = {"Content-Type": "multipart/form-data; boundary=margin"}


def tearDownModule():
    stop_cluster()


class NginxTest(ServerTestCase, unittest.TestCase):

    def start_nginx(self, *servers):
        nginx = Nginx([s.port for s in servers])
        self.addCleanup(nginx.stop)
        return nginx

    def test_site_file_exposes_the_widgets_paths_only(self):
        server = self.start_server(None, "--trust-proxy")
        nginx = self.start_nginx(server)
        direct = server.request("GET", "/m/vormelperlane")[2]
        status, headers, body = nginx.request("GET", "/m/vormelperlane")
        self.assertEqual((status, body), (200, direct))
        self.assertTrue(headers["ETag"].startswith('"v21-'))
        self.assertEqual(nginx.request("POST", "/vormelperlane/tracking/",
                                       report_body(widget_report()), REPORT_TYPE)[0], 200)
        self.assertEqual(server.storage.query("SELECT COUNT(*) FROM reports"), [["1"]])
        for path in ("/api/draft", "/metrics", "/healthz", "/upload/logos/..%2F..%2Fetc%2Fpasswd",
                     "/upload/logos/missing.png"):
            with self.subTest(path):
                self.assertEqual(nginx.request("GET", path)[0], 404)
        big = report_body(widget_report(OSVersionReadable="x" * 20000))
        self.assertEqual(nginx.request("POST", "/vormelperlane/tracking/", big, REPORT_TYPE)[0], 413)

    def test_list_forms_pass_through_unchanged(self):
        server = self.start_server(None, "--trust-proxy")
        nginx = self.start_nginx(server)
        answers = check_list_forms(self, nginx)
        for form, accept in (("plain", "identity"), ("gzip", "gzip")):
            with self.subTest(form):
                _, headers, body = server.request("GET", "/m/vormelperlane",
                                                  headers={"Accept-Encoding": accept})
                self.assertEqual(body, answers[form][1])
                self.assertEqual(headers["ETag"], answers[form][0]["ETag"])

    def test_update_check_and_installer_ranges_pass_through(self):
        import hashlib
        import tempfile
        from test_updates import Signer, upload
        folder = tempfile.mkdtemp(prefix="perlane-nginx-updates-")
        self.addCleanup(__import__("shutil").rmtree, folder, True)
        signer = Signer(folder)
        storage = self.make_storage()
        for name, role in (("edith", "editor"), ("remi", "reviewer")):
            storage.add_account(name, role, PASSWORD)
        options = ("--trust-proxy", "--update-keys", signer.public, "--data", storage.folder)
        # On PostgreSQL two processes share the database and the data folder:
        # what one stored, the other serves.
        servers = [self.start_server(storage, *options)]
        if DATABASE == "postgresql":
            servers.append(self.start_server(storage, *options))
        nginx = self.start_nginx(*servers)
        data, release = signer.release("2.1.0.1", size=2_000_000)
        status, stored = upload(Api(servers[0], "edith", PASSWORD), release, data)
        self.assertEqual(status, 201, stored)
        Api(servers[0], "remi", PASSWORD).json(
            "POST", f"/api/updates/releases/{stored['id']}/start", {})
        for server in servers:
            wait_for(lambda: server.request("GET", "/updates/vormelperlane?version=2.0.0.1")[0]
                     == 200, message="a process does not offer the release")
        status, headers, body = nginx.request("GET", "/updates/vormelperlane?version=2.0.0.1",
                                              headers={"Accept-Encoding": "gzip"})
        self.assertEqual((status, json.loads(body)["manifest"]),
                         (200, json.loads(release)["manifest"]))
        self.assertEqual(nginx.request("GET", "/updates/vormelperlane?version=2.1.0.1")[0], 204)
        self.assertEqual(nginx.request("GET", "/updates/vormelperlane?version=x")[0], 400)
        path = "/updates/vormelperlane/VormelPerlane-2.1.0.1-setup.exe"
        etag = '"' + hashlib.sha256(data).hexdigest() + '"'
        for attempt in range(len(servers) * 2):  # each process behind nginx in turn
            status, headers, body = nginx.request("GET", path, headers={"Range": "bytes=1000-"},
                                                  timeout=30)
            self.assertEqual((status, headers["Content-Range"], headers["ETag"], body),
                             (206, f"bytes 1000-{len(data) - 1}/{len(data)}", etag, data[1000:]))
        status, headers, body = nginx.request("GET", path, timeout=30)
        self.assertEqual((status, hashlib.sha256(body).hexdigest()), (200, etag.strip('"')))
        self.assertEqual(nginx.request("GET", path, headers={"Range": "bytes=9999999-"})[0], 416)
        self.assertEqual(nginx.request("GET", "/updates/vormelperlane/other.exe")[0], 404)

    @unittest.skipUnless(DATABASE == "postgresql", "several processes share PostgreSQL only")
    def test_two_processes_publish_and_kill_9(self):
        storage = self.make_storage()
        for name, role in (("edith", "editor"), ("remi", "reviewer")):
            storage.add_account(name, role, PASSWORD)
        first = self.start_server(storage, "--report-rate", "0")
        second = self.start_server(storage, "--report-rate", "0")
        nginx = self.start_nginx(first, second)

        editor, reviewer = Api(first, "edith", PASSWORD), Api(first, "remi", PASSWORD)
        editor.json("POST", "/api/draft/rows",
                    {"name": "ZORGLUB", "phone": "", "logo": "nothing.jpg", "treatment": 1},
                    expect=201)
        editor.json("POST", "/api/draft/request-review")
        reviewer.json("POST", "/api/draft/approve", reviewer.seen())
        # The other process picks the version up by itself (how fast: the benchmark).
        wait_for(lambda: json.loads(second.request("GET", "/m/vormelperlane")[2])
                 ["result"]["data_version"] == 22, timeout=10,
                 message="the other process did not serve the publish")

        threads, answered = start_report_load(nginx, 6, 150)
        wait_for(lambda: len(answered) > 200, timeout=60, message="load did not start")
        os.killpg(second.process.pid, signal.SIGKILL)
        for thread in threads:
            thread.join(120)
        # GETs carry on through the living process.
        for _ in range(5):
            status, _, body = nginx.request("GET", "/m/vormelperlane")
            self.assertEqual((status, json.loads(body)["result"]["data_version"]), (200, 22))
        stored = {row[0] for row in storage.query("SELECT uuid FROM reports")}
        lost = [u for u in answered if u not in stored]
        self.assertEqual(lost, [], f"{len(lost)} reports answered 200 but not stored")
        self.assertGreater(len(answered), 800)


if __name__ == "__main__":
    unittest.main()
