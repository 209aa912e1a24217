"""The widget's update channel on the real server: uploads of signed releases
and their refusals, the rollout (a second person, steps, pause, resume,
withdraw, the automatic pause on failures), the widgets' check and the
installer with its ranges. Keys are made for each run by scripts/release.sh
and openssl; nothing secret is in the repository."""
import base64
import hashlib
import http.client
import json
import os
import shutil
import ssl
import subprocess
import tempfile
import unittest

from harness import (SOURCE_DIR, Api, ServerTestCase, make_certificate, read_all, status_of,
                     stop_cluster, wait_for)

PASSWORD = "correct horse battery"
RELEASE_SH = os.path.join(SOURCE_DIR, "scripts", "release.sh")
CHECK = "/updates/vormelperlane"


def tearDownModule():
    stop_cluster()


class Signer:
    """A throwaway signing key, its public key file, and releases signed with it."""

    def __init__(self, folder, name="key"):
        self.folder = folder
        self.key = os.path.join(folder, f"{name}.pem")
        public = subprocess.run([RELEASE_SH, "keygen", self.key], check=True,
                                capture_output=True, text=True).stdout
        self.public = os.path.join(folder, f"{name}.pub.pem")
        with open(self.public, "w") as out:
            out.write(public)

    def release(self, version, size=300_000, note="Correctif de démarrage", days="30",
                name=None):
        """An installer of `size` random bytes and its .release, signed by the
        project's own script: (installer bytes, .release text)."""
        installer = os.path.join(self.folder, name or f"VormelPerlane-{version}-setup.exe")
        data = os.urandom(size)
        with open(installer, "wb") as out:
            out.write(data)
        subprocess.run([RELEASE_SH, "sign", self.key, installer, version, note, days],
                       check=True, capture_output=True)
        with open(installer + ".release", encoding="utf-8") as release:
            return data, release.read()

    def sign(self, manifest_text):
        """A .release for a manifest made by hand (fields the script would refuse)."""
        path = os.path.join(self.folder, "crafted.json")
        with open(path, "wb") as out:
            out.write(manifest_text.encode())
        signature = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", self.key, "-rawin",
                                    "-in", path], check=True, capture_output=True).stdout
        return json.dumps({"manifest": manifest_text,
                           "signature": base64.b64encode(signature).decode()})


def manifest_of(release):
    return json.loads(json.loads(release)["manifest"])


def with_manifest(signer, release, **changes):
    fields = dict(manifest_of(release), **changes)
    return signer.sign(json.dumps(fields, sort_keys=True, separators=(",", ":"),
                                  ensure_ascii=False))


def upload(api, release, installer):
    headers = {"Cookie": api.cookie, "X-CSRF-Token": api.csrf,
               "Content-Type": "application/octet-stream",
               "X-Release": base64.b64encode(release.encode()).decode()}
    status, _, body = api.server.request("POST", "/api/updates/releases", installer, headers,
                                         management=True, timeout=30)
    return status, json.loads(body) if body else None


class UpdatesTestCase(ServerTestCase, unittest.TestCase):

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="perlane-updates-test-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.signer = Signer(self.folder)
        self.storage = self.make_storage()
        for name, role in (("edith", "editor"), ("remi", "reviewer"), ("ada", "admin")):
            self.storage.add_account(name, role, PASSWORD)
        self.server = self.start_server(self.storage, *self.server_options())
        self.updates_dir = os.path.join(self.storage.folder, "updates")

    def server_options(self):
        return ["--update-keys", self.signer.public, "--data", self.storage.folder]

    def login(self, name):
        return Api(self.server, name, PASSWORD)

    def uploaded(self, version, size=300_000):
        data, release = self.signer.release(version, size)
        status, body = upload(self.login("edith"), release, data)
        self.assertEqual(status, 201, body)
        return body["id"], data, release

    def act(self, api, release_id, action, expect=200):
        return api.json("POST", f"/api/updates/releases/{release_id}/{action}", {},
                        expect=expect)

    def release(self, api, release_id):
        return next(r for r in api.json("GET", "/api/updates")["releases"]
                    if r["id"] == release_id)

    def check(self, query, **headers):
        return self.server.request("GET", f"{CHECK}?{query}", headers=headers)

    def started(self, version="2.1.0.1", size=300_000):
        release_id, data, release = self.uploaded(version, size)
        self.act(self.login("remi"), release_id, "start")
        return release_id, data, release

    def audit_actions(self):
        return [(e["account"], e["action"], e["detail"]) for e in
                self.login("ada").json("GET", "/api/audit")["entries"]]


class UploadTest(UpdatesTestCase):

    def test_refusals_name_what_is_wrong_and_keep_nothing(self):
        edith = self.login("edith")
        self.uploaded("2.1.0.1")
        data, release = self.signer.release("2.2.0.1")
        other = Signer(self.folder, "other")
        other_data, other_release = other.release("2.3.0.1")
        manifest = manifest_of(release)
        tampered = json.loads(release)
        tampered["manifest"] = tampered["manifest"].replace("2.2.0.1", "2.9.0.1")
        changed = bytearray(data)
        changed[1000] ^= 1
        cases = [
            ("bad signature", json.dumps(tampered), data, 400, "bad_signature"),
            ("unknown key", other_release, other_data, 400, "bad_signature"),
            ("another product", with_manifest(self.signer, release, product="autreproduit"),
             data, 400, "wrong_product"),
            ("another channel", with_manifest(self.signer, release, channel="beta"), data, 400,
             "wrong_channel"),
            ("version form", with_manifest(self.signer, release, version="2.2.0"), data, 400,
             "bad_version"),
            ("version not greater", with_manifest(self.signer, release, version="2.1.0.1"), data,
             409, "version_not_newer"),
            ("older version", with_manifest(self.signer, release, version="2.0.9.9"), data, 409,
             "version_not_newer"),
            ("expired", with_manifest(self.signer, release, expires="2026-01-01T00:00:00Z"), data,
             400, "expired"),
            ("installer name", with_manifest(self.signer, release, installer="../setup.exe"),
             data, 400, "bad_installer_name"),
            ("not an .exe", with_manifest(self.signer, release, installer="setup.msi"), data,
             400, "bad_installer_name"),
            ("10 GB announced", with_manifest(self.signer, release, size=10_000_000_000), data,
             400, "installer_too_large"),
            ("size", with_manifest(self.signer, release, size=manifest["size"] + 1), data, 400,
             "size_mismatch"),
            ("truncated installer", release, data[:-1], 400, "size_mismatch"),
            ("changed byte", release, bytes(changed), 400, "sha256_mismatch"),
            ("unknown field", with_manifest(self.signer, release, url="http://x"), data, 400,
             "bad_manifest"),
            ("not a release file", "{}", data, 400, "bad_release"),
        ]
        for name, release_text, installer, status, code in cases:
            with self.subTest(name):
                answer_status, body = upload(edith, release_text, installer)
                self.assertEqual((answer_status, body["error"]), (status, code), body)
                self.assertTrue(body["message"])
        # Only the first upload is there; no file is left behind by the refusals.
        self.assertEqual([r["version"] for r in edith.json("GET", "/api/updates")["releases"]],
                         ["2.1.0.1"])
        self.assertEqual(os.listdir(self.updates_dir), ["VormelPerlane-2.1.0.1-setup.exe"])
        # The right one goes in after all of them.
        self.assertEqual(upload(edith, release, data)[0], 201)

    def test_upload_needs_a_session_its_token_and_the_release(self):
        data, release = self.signer.release("2.1.0.1")
        edith = self.login("edith")
        token = edith.csrf
        edith.csrf = "wrong"
        self.assertEqual(upload(edith, release, data)[1]["error"], "csrf")
        edith.csrf = token
        status, _, body = self.server.request(
            "POST", "/api/updates/releases", data,
            {"Cookie": edith.cookie, "X-CSRF-Token": edith.csrf}, management=True)
        self.assertEqual((status, json.loads(body)["error"]), (400, "no_release"))
        self.assertEqual(os.listdir(self.updates_dir), [])

    def test_chunked_and_expect_continue_uploads_and_the_size_limit(self):
        edith = self.login("edith")
        fields = {"Cookie": edith.cookie, "X-CSRF-Token": edith.csrf}
        data, release = self.signer.release("2.1.0.1")
        signed = base64.b64encode(release.encode()).decode()
        connection = http.client.HTTPConnection("127.0.0.1", self.server.management_port,
                                                timeout=30)
        connection.request("POST", "/api/updates/releases",
                           body=(data[i:i + 65536] for i in range(0, len(data), 65536)),
                           headers=dict(fields, **{"X-Release": signed}), encode_chunked=True)
        self.assertEqual(connection.getresponse().status, 201)
        connection.close()
        # curl's way with a large body: the headers, 100 Continue, then the body.
        data, release = self.signer.release("2.2.0.1")
        head = ("POST /api/updates/releases HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                f"Cookie: {edith.cookie}\r\nX-CSRF-Token: {edith.csrf}\r\n"
                f"X-Release: {base64.b64encode(release.encode()).decode()}\r\n"
                f"Content-Length: {len(data)}\r\nExpect: 100-continue\r\n"
                "Connection: close\r\n\r\n").encode()
        with self.server.connect(management=True) as s:
            s.sendall(head)
            self.assertEqual(s.recv(64), b"HTTP/1.1 100 Continue\r\n\r\n")
            s.sendall(data)
            self.assertEqual(status_of(read_all(s)), 201)
        # Past 200 MiB: refused from the announced length, nothing read.
        answer = self.server.raw(
            head.replace(f"Content-Length: {len(data)}".encode(), b"Content-Length: 209715201"),
            management=True)
        self.assertEqual(status_of(answer), 413)
        self.assertEqual(sorted(os.listdir(self.updates_dir)),
                         ["VormelPerlane-2.1.0.1-setup.exe", "VormelPerlane-2.2.0.1-setup.exe"])

    def test_unfinished_uploads_of_an_ended_process_are_removed_at_start(self):
        self.stop_cleanly(self.server)
        stale, fresh = (os.path.join(self.updates_dir, f"incoming-{n}.part") for n in (1, 2))
        for path in (stale, fresh):
            with open(path, "wb") as out:
                out.write(b"half an installer")
        os.utime(stale, (os.path.getmtime(stale) - 7200,) * 2)
        self.start_server(self.storage, *self.server_options())
        # Another process sharing the folder may still be writing the recent one.
        self.assertEqual(os.listdir(self.updates_dir), ["incoming-2.part"])

    def test_the_last_three_files_are_kept(self):
        ids = [self.uploaded(f"2.1.0.{n}")[0] for n in range(1, 5)]
        releases = {r["id"]: r for r in self.login("edith").json("GET", "/api/updates")["releases"]}
        self.assertEqual([releases[i]["file_kept"] for i in ids], [False, True, True, True])
        self.assertEqual(sorted(os.listdir(self.updates_dir)),
                         [f"VormelPerlane-2.1.0.{n}-setup.exe" for n in (2, 3, 4)])


class NoKeysTest(UpdatesTestCase):

    def server_options(self):
        return ["--data", self.storage.folder]

    def test_uploads_refused_and_nothing_offered(self):
        data, release = self.signer.release("2.1.0.1")
        status, body = upload(self.login("edith"), release, data)
        self.assertEqual((status, body["error"]), (400, "no_update_keys"))
        self.assertEqual(self.check("version=2.0.0.1")[0], 204)


class RolloutTest(UpdatesTestCase):

    def test_a_second_person_starts_and_steps_one_at_a_time(self):
        release_id, data, release = self.uploaded("2.1.0.1")
        edith, remi = self.login("edith"), self.login("remi")
        self.assertEqual(self.check("version=2.0.0.1")[0], 204)  # uploaded, not started
        # The uploader cannot start it, and the page is told why.
        self.assertIn("autre personne",
                      self.release(edith, release_id)["actions"]["start"])
        self.assertIsNone(self.release(remi, release_id)["actions"]["start"])
        self.assertEqual(self.act(edith, release_id, "start", expect=409)["error"],
                         "update_start_refused")
        self.assertEqual(self.act(remi, release_id, "advance", expect=409)["error"],
                         "update_advance_refused")
        self.act(remi, release_id, "start")
        status, headers, body = self.check("version=2.0.0.1")
        self.assertEqual((status, headers["Content-Type"]), (200, "application/json"))
        self.assertEqual(json.loads(body), dict(json.loads(release), rollout=1))
        for percent in (10, 50, 100):
            self.act(remi, release_id, "advance")
            self.assertEqual(json.loads(self.check("version=2.0.0.1")[2])["rollout"], percent)
        self.assertIn("100 %", self.act(remi, release_id, "advance", expect=409)["message"])
        # The same version or a newer one is told nothing.
        for version in ("2.1.0.1", "2.1.0.2", "10.0.0.0"):
            self.assertEqual(self.check(f"version={version}")[0], 204, version)
        self.assertEqual(self.check("version=2.0.99999.0")[0], 200)

    def test_an_uploading_reviewer_needs_another_reviewer(self):
        data, release = self.signer.release("2.1.0.1")
        remi, ada = self.login("remi"), self.login("ada")
        release_id = upload(remi, release, data)[1]["id"]
        self.assertEqual(self.act(remi, release_id, "start", expect=409)["error"],
                         "update_start_refused")
        # An editor may not start one at all.
        self.assertIn("relecteur", self.release(self.login("edith"), release_id)
                      ["actions"]["start"])
        self.assertEqual(self.act(ada, release_id, "start")["releases"][0]["state"], "rolling")

    def test_pause_resume_withdraw_and_the_audit_log(self):
        release_id, data, _ = self.started()
        edith, remi = self.login("edith"), self.login("remi")
        name = "/updates/vormelperlane/VormelPerlane-2.1.0.1-setup.exe"
        self.act(edith, release_id, "pause")  # anyone may stop a rollout
        self.assertEqual(self.check("version=2.0.0.1")[0], 204)
        paused = self.release(edith, release_id)
        self.assertEqual(paused["state"], "paused")
        self.assertIn("edith", paused["pause_reason"])
        self.assertIsNotNone(paused["actions"]["advance"])
        # A widget halfway through its download may finish it.
        self.assertEqual(self.server.request("GET", name)[0], 200)
        self.assertEqual(self.act(edith, release_id, "resume", expect=409)["error"],
                         "update_resume_refused")
        self.act(remi, release_id, "resume")
        self.assertEqual(self.check("version=2.0.0.1")[0], 200)
        self.act(edith, release_id, "withdraw")
        self.assertEqual(self.check("version=2.0.0.1")[0], 204)
        self.assertEqual(self.server.request("GET", name)[0], 404)
        self.assertEqual(os.listdir(self.updates_dir), [])
        self.assertEqual(self.act(remi, release_id, "resume", expect=409)["message"],
                         "Cette version est retirée.")
        actions = [(a, b) for a, b, _ in self.audit_actions() if b.startswith("update-")]
        self.assertEqual(actions[::-1], [
            ("edith", "update-upload"), ("remi", "update-start"), ("edith", "update-pause"),
            ("remi", "update-resume"), ("edith", "update-withdraw")])

    def test_only_the_newest_started_release_is_offered(self):
        old_id, _, _ = self.started("2.1.0.1")
        new_id, _, new_release = self.started("2.2.0.1")
        remi = self.login("remi")
        self.assertEqual(json.loads(self.check("version=2.0.0.1")[2])["manifest"],
                         json.loads(new_release)["manifest"])
        # Pausing the newest leaves nothing offered, not the older one.
        self.act(remi, new_id, "pause")
        self.assertEqual(self.check("version=2.0.0.1")[0], 204)
        self.assertEqual(self.check("version=2.0.0.1")[0], 204)
        self.assertEqual(self.release(remi, old_id)["state"], "rolling")

    def test_failures_past_two_percent_pause_the_rollout(self):
        release_id, _, _ = self.started()
        remi = self.login("remi")
        # 49 successes, then one failure: 2 %, not past it.
        for result in [0] * 49 + [3]:
            self.assertEqual(
                self.check(f"version=2.0.0.1&tried=2.1.0.1&result={result}")[0], 200)
        wait_for(lambda: self.release(remi, release_id)["attempts"] == 50)
        self.assertEqual(self.release(remi, release_id)["state"], "rolling")
        # Attempts of a version that is no release are not counted.
        self.check("version=2.0.0.1&tried=9.9.9.9&result=4")
        self.check("version=2.0.0.1&tried=2.1.0.1&result=4")
        paused = wait_for(lambda: (lambda r: r if r["state"] == "paused" else None)(
            self.release(remi, release_id)))
        self.assertEqual((paused["attempts"], paused["failures"]), (51, 2))
        self.assertTrue(paused["pause_reason"].startswith("Pause automatique : 2 échecs sur 51"))
        self.assertEqual(self.check("version=2.0.0.1")[0], 204)
        self.assertIn(("server", "update-auto-pause"),
                      [(a, b) for a, b, _ in self.audit_actions()])
        usage = remi.json("GET", "/api/updates/usage?days=7")
        self.assertEqual(sorted((f["version"], f["result"], f["attempts"])
                                for f in usage["failures"]),
                         [("2.1.0.1", 3, 1), ("2.1.0.1", 4, 1)])
        self.assertEqual([(c["version"], c["checks"]) for c in usage["checks"]],
                         [("2.0.0.1", 52)])
        # Resumed by the team, it runs on until the next failure.
        self.act(remi, release_id, "resume")
        self.check("version=2.0.0.1&tried=2.1.0.1&result=0")
        wait_for(lambda: self.release(remi, release_id)["attempts"] == 52)
        self.assertEqual(self.release(remi, release_id)["state"], "rolling")


class CheckTest(UpdatesTestCase):

    def server_options(self):
        return super().server_options() + ["--report-rate", "30"]

    def test_malformed_queries_are_400_and_store_nothing(self):
        for query in ("", "version=", "version=2.1.0", "version=2.1.0.1.1", "version=a.b.c.d",
                      "version=2.1.0.100000", "version=-2.1.0.1", "version=2.1.0.1&tried=2.0.0.1",
                      "version=2.1.0.1&result=0", "version=2.1.0.1&tried=2.0.0.1&result=x",
                      "version=2.1.0.1&tried=2.0&result=1",
                      "version=2.1.0.1&tried=2.0.0.1&result=4294967296",
                      "version=2.1.0.1&tried=2.0.0.1&result=-2147483649",
                      "version=2.1.0.1&tried=2.0.0.1&result=-",
                      "version=2.1.0.1&tried=2.0.0.1&result=+1"):
            with self.subTest(query):
                self.assertEqual(self.check(query)[0], 400)
        self.assertEqual(self.check("version=2.0.0.1")[0], 204)
        # An exit code of 32 bits, unsigned or signed, is a valid report.
        for code in ("4294967295", "-1073741819"):
            self.assertEqual(self.check(f"version=2.0.0.1&tried=2.0.0.2&result={code}")[0], 204)
        wait_for(lambda: self.storage.query("SELECT version, checks FROM update_checks") ==
                 [["2.0.0.1", "3"]])
        # No cookie is set, and nothing else is stored of the widget.
        self.assertNotIn("Set-Cookie", self.check("version=2.0.0.1")[1])

    def test_checks_are_rate_limited_per_address(self):
        statuses = [self.check("version=2.0.0.1")[0] for _ in range(31)]
        self.assertEqual(statuses[:30], [204] * 30)
        self.assertEqual(statuses[30], 429)


class InstallerTest(UpdatesTestCase):

    def setUp(self):
        super().setUp()
        _, self.data, _ = self.started(size=3_000_000)
        self.path = "/updates/vormelperlane/VormelPerlane-2.1.0.1-setup.exe"
        self.etag = '"' + hashlib.sha256(self.data).hexdigest() + '"'

    def get(self, method="GET", **headers):
        return self.server.request(method, self.path, headers=headers, timeout=30)

    def test_whole_head_and_tag(self):
        status, headers, body = self.get()
        self.assertEqual((status, headers["ETag"], headers["Accept-Ranges"]),
                         (200, self.etag, "bytes"))
        self.assertEqual((int(headers["Content-Length"]), body), (len(self.data), self.data))
        status, headers, body = self.get("HEAD")
        self.assertEqual((status, int(headers["Content-Length"]), body),
                         (200, len(self.data), b""))
        self.assertEqual(self.get(**{"If-None-Match": self.etag})[0], 304)

    def test_ranges(self):
        size = len(self.data)
        cases = [
            ("bytes=0-99", 206, 0, 100),
            ("bytes=1000-", 206, 1000, size - 1000),
            ("bytes=-10", 206, size - 10, 10),
            ("bytes=-99999999", 206, 0, size),
            (f"bytes={size - 1}-{size + 50}", 206, size - 1, 1),
            ("BYTES=5-5", 206, 5, 1),
            ("bytes=0-1,5-6", 200, 0, size),  # several ranges: the whole file
            ("bytes=9-3", 200, 0, size),      # malformed: ignored
            ("items=0-3", 200, 0, size),
        ]
        for field, status, first, length in cases:
            with self.subTest(field):
                answer, headers, body = self.get(Range=field)
                self.assertEqual((answer, body), (status, self.data[first:first + length]))
                if status == 206:
                    self.assertEqual(headers["Content-Range"],
                                     f"bytes {first}-{first + length - 1}/{size}")
        for field in (f"bytes={size}-", "bytes=-0", f"bytes={size + 10}-{size + 20}"):
            with self.subTest(field):
                answer, headers, body = self.get(Range=field)
                self.assertEqual((answer, headers["Content-Range"], body),
                                 (416, f"bytes */{size}", b""))
        # If-Range: the range only while the file is still the one of that tag.
        self.assertEqual(self.get(Range="bytes=0-9", **{"If-Range": self.etag})[0], 206)
        self.assertEqual(self.get(Range="bytes=0-9", **{"If-Range": '"other"'})[2], self.data)

    def test_a_cut_download_resumes_on_one_connection(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.server.port, timeout=30)
        received = b""
        for cut in (700_000, 2_100_000, len(self.data)):
            connection.request("GET", self.path,
                               headers={"Range": f"bytes={len(received)}-{cut - 1}"})
            response = connection.getresponse()
            self.assertEqual(response.status, 206)
            received += response.read()
        connection.close()
        self.assertEqual(hashlib.sha256(received).hexdigest(), self.etag.strip('"'))

    def test_other_names_are_404(self):
        self.uploaded("2.2.0.1")  # uploaded, not started: not served
        for path in ("/updates/vormelperlane/VormelPerlane-2.2.0.1-setup.exe",
                     "/updates/vormelperlane/nothing.exe", "/updates/vormelperlane/..%2Fperlane.sqlite",
                     "/updates/vormelperlane/VormelPerlane-2.1.0.1-setup.exe.release"):
            with self.subTest(path):
                self.assertEqual(self.server.request("GET", path)[0], 404)


class TlsInstallerTest(UpdatesTestCase):

    def server_options(self):
        tls_folder = os.path.join(self.folder, "tls")
        os.mkdir(tls_folder)
        self.cert, key = make_certificate(tls_folder)
        return super().server_options() + ["--tls-cert", self.cert, "--tls-key", key]

    def test_served_in_blocks_over_tls(self):
        _, data, _ = self.started(size=1_000_000)
        context = ssl.create_default_context(cafile=self.cert)
        for headers, expected in (({}, data), ({"Range": "bytes=40000-"}, data[40000:])):
            connection = http.client.HTTPSConnection("127.0.0.1", self.server.port,
                                                     context=context, timeout=30)
            connection.request("GET", "/updates/vormelperlane/VormelPerlane-2.1.0.1-setup.exe",
                               headers=headers)
            response = connection.getresponse()
            self.assertEqual(response.read(), expected)
            connection.close()


if __name__ == "__main__":
    unittest.main()
