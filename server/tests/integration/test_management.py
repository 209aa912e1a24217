"""The management API on the real server: log-in and its limits, the
anti-forgery token, the draft -> review -> publish workflow seen from the
widget's endpoint, logos, versions, import and export, accounts, usage
series and the operators' endpoints."""
import json
import os
import time
import unittest

from harness import (Api, ServerTestCase, post_report, solid_png, stop_cluster, wait_for,
                     widget_report)

PASSWORD = "correct horse battery"


def tearDownModule():
    stop_cluster()


def served(server):
    status, headers, body = server.request("GET", "/m/vormelperlane")
    assert status == 200, status
    return json.loads(body)["result"]


class ManagementTestCase(ServerTestCase, unittest.TestCase):

    def setUp(self):
        self.storage = self.make_storage()
        for name, role in (("edith", "editor"), ("remi", "reviewer"), ("ada", "admin")):
            self.storage.add_account(name, role, PASSWORD)
        self.server = self.start_server(self.storage)

    def login(self, name):
        return Api(self.server, name, PASSWORD)

    def row_id(self, api, name):
        return next(r["id"] for r in api.json("GET", "/api/draft")["rows"] if r["name"] == name)


class SessionTest(ManagementTestCase):

    def test_login_cookie_is_locked_down(self):
        status, headers, body = Api(self.server, "edith", PASSWORD).call("GET", "/api/session")
        self.assertEqual(status, 200)
        self.assertEqual(json.loads(body)["role"], "editor")
        cookie = self.server.request(
            "POST", "/api/login", json.dumps({"name": "edith", "password": PASSWORD}),
            {"Content-Type": "application/json"}, management=True)[1]["Set-Cookie"]
        for attribute in ("HttpOnly", "Secure", "SameSite=Strict", "Path=/"):
            self.assertIn(attribute, cookie)
        # The security headers are set on every management answer.
        self.assertEqual(headers["X-Frame-Options"], "DENY")
        self.assertTrue(headers["Content-Security-Policy"].startswith("default-src 'none'"))
        self.assertEqual(headers["X-Content-Type-Options"], "nosniff")

    def test_wrong_password_then_too_many_attempts(self):
        def attempt(password):
            return self.server.request("POST", "/api/login",
                                       json.dumps({"name": "edith", "password": password}),
                                       {"Content-Type": "application/json"}, management=True)
        for _ in range(5):
            status, _, body = attempt("wrong password")
            self.assertEqual(status, 401)
            self.assertIn("incorrect", json.loads(body)["message"])
        status, headers, body = attempt(PASSWORD)  # even the right one waits now
        self.assertEqual(status, 429)
        self.assertIn("Trop de tentatives", json.loads(body)["message"])
        self.assertGreater(int(headers["Retry-After"]), 0)
        # Another account is not blocked.
        self.login("remi")

    def test_state_changes_need_the_session_and_its_token(self):
        api = self.login("edith")
        row = {"name": "ZORGLUB", "phone": "", "logo": "nothing.jpg", "treatment": 1}
        status, _, body = api.call("POST", "/api/draft/rows", row, csrf=False)
        self.assertEqual((status, json.loads(body)["error"]), (403, "csrf"))
        api.csrf = "forged"
        self.assertEqual(api.call("POST", "/api/draft/rows", row)[0], 403)
        status, _, _ = self.server.request("GET", "/api/draft", management=True)
        self.assertEqual(status, 401)
        # A form post carries the token as a field; another site's page is refused.
        api.csrf = None
        headers = {"Cookie": api.cookie, "Content-Type": "application/x-www-form-urlencoded"}
        status, _, _ = self.server.request("POST", "/api/draft/request-review",
                                           "csrf_token=forged", headers, management=True)
        self.assertEqual(status, 403)
        status, _, body = self.server.request(
            "POST", "/api/logout", "", dict(headers, Origin="https://evil.example"),
            management=True)
        self.assertEqual((status, json.loads(body)["error"]), (403, "foreign_origin"))
        self.assertEqual(self.storage.query("SELECT COUNT(*) FROM draft_rows WHERE name = 'ZORGLUB'"),
                         [["0"]])

    def test_logout_ends_the_session(self):
        api = self.login("edith")
        # The token as a form field (the page's forms) is as good as the header.
        status, _, _ = self.server.request(
            "POST", "/api/logout", f"csrf_token={api.csrf}",
            {"Cookie": api.cookie, "Content-Type": "application/x-www-form-urlencoded"},
            management=True)
        self.assertEqual(status, 200)
        self.assertEqual(api.call("GET", "/api/draft")[0], 401)

    def test_bad_json_and_fields_are_400(self):
        api = self.login("edith")
        for label, raw in (("not json", b"{"), ("not an object", b"[1]")):
            with self.subTest(label):
                self.assertEqual(api.call("POST", "/api/draft/rows", raw=raw,
                                          content_type="application/json")[0], 400)
        self.assertEqual(api.call("POST", "/api/draft/rows",
                                  {"name": "X", "logo": "nothing.jpg", "treatment": "1"})[0], 400)
        self.assertEqual(api.call("POST", "/api/draft/rows/abc", {})[0], 404)


class PublishTest(ManagementTestCase):

    def test_draft_review_publish_reaches_the_widgets(self):
        editor, reviewer = self.login("edith"), self.login("remi")
        camieg = self.row_id(editor, "CAMIEG")
        editor.json("POST", f"/api/draft/rows/{camieg}",
                    {"name": "CAMIEG", "phone": "01 02 03 04 05", "logo": "camieg.png",
                     "treatment": 1})
        editor.json("POST", "/api/draft/logos/camieg.png", raw=solid_png(40, 30, (200, 0, 0)),
                    content_type="image/png", expect=201)
        # Nothing reaches the counters before review.
        self.assertEqual(served(self.server)["data_version"], 21)
        self.assertEqual(self.server.request("GET", "/upload/logos/camieg.png")[0], 404)
        self.assertEqual(reviewer.call("POST", "/api/draft/approve", reviewer.seen())[0], 409)
        editor.json("POST", "/api/draft/request-review")
        status, _, body = editor.call("POST", "/api/draft/approve", editor.seen())
        self.assertEqual(status, 403)  # an editor does not approve
        published = reviewer.json("POST", "/api/draft/approve", reviewer.seen())
        self.assertEqual(published, {"version": 22, "rows": 682})

        result = served(self.server)
        self.assertEqual(result["data_version"], 22)
        row = next(r for r in result["data"] if r["name"] == "CAMIEG")
        self.assertEqual(row, {"name": "CAMIEG", "phone": "01 02 03 04 05", "logo": "camieg.png",
                               "treatment": 1})
        status, headers, picture = self.server.request("GET", "/upload/logos/camieg.png")
        self.assertEqual((status, headers["Content-Type"]), (200, "image/png"))
        self.assertTrue(picture.startswith(b"\x89PNG"))
        versions = editor.json("GET", "/api/versions")["versions"]
        self.assertEqual([v["number"] for v in versions], [22, 21])
        self.assertEqual((versions[0]["published_by"], versions[0]["requested_by"]),
                         ("remi", "edith"))
        actions = [e["action"] for e in editor.json("GET", "/api/audit")["entries"]]
        for action in ("edit-row", "upload-logo", "request-review", "publish"):
            self.assertIn(action, actions)

    def test_the_last_editor_cannot_approve(self):
        reviewer = self.login("remi")
        reviewer.json("POST", "/api/draft/rows",
                      {"name": "ZORGLUB", "phone": "", "logo": "nothing.jpg", "treatment": 2},
                      expect=201)
        reviewer.json("POST", "/api/draft/request-review")
        status, _, body = reviewer.call("POST", "/api/draft/approve", reviewer.seen())
        self.assertEqual((status, json.loads(body)["error"]), (403, "own_change"))
        admin = self.login("ada")
        admin.json("POST", "/api/draft/approve", admin.seen())
        self.assertEqual(served(self.server)["data_version"], 22)

    def test_checks_refuse_with_a_message_per_row(self):
        editor, reviewer = self.login("edith"), self.login("remi")
        editor.json("POST", "/api/draft/rows",
                    {"name": "ZORGLUB", "phone": "", "logo": "zorglub.png", "treatment": 1},
                    expect=201)
        status, _, body = editor.call("POST", "/api/draft/rows",
                                      {"name": "X", "phone": "", "logo": "nothing.jpg",
                                       "treatment": 7})
        self.assertEqual((status, json.loads(body)["error"]), (400, "bad_treatment"))
        # A row stored before the edit-time rules (a second MCF): the checks stop it.
        self.storage.query("INSERT INTO draft_rows (position, name, phone, logo, treatment, "
                           "updated_by, updated_at) VALUES (10000, 'MCF', '', 'nothing.jpg', 0, "
                           "'edith', '2026-01-01T00:00:00Z')")
        checks = editor.json("GET", "/api/draft/checks")
        self.assertTrue(checks["blocked"])
        codes = {(i["code"], i["row"]) for i in checks["issues"]}
        self.assertIn(("missing_logo", 683), codes)
        self.assertIn(("duplicate_name", 684), codes)
        self.assertIn(("similar_name", self.row_id(editor, "CAMIEG") and
                       next(i["row"] for i in checks["issues"] if i["code"] == "similar_name")),
                      codes)
        editor.json("POST", "/api/draft/request-review")
        status, _, body = reviewer.call("POST", "/api/draft/approve", reviewer.seen())
        answer = json.loads(body)
        self.assertEqual((status, answer["error"]), (422, "checks_failed"))
        self.assertTrue(any("Ligne 684" in d["message"] for d in answer["details"]))
        self.assertEqual(served(self.server)["data_version"], 21)

    def test_large_drop_needs_confirmation_and_restore_publishes_anew(self):
        editor, reviewer = self.login("edith"), self.login("remi")
        small = "# name\tphone\tlogo\ttreatment\nMCF\t\tnothing.jpg\t0\nMGEN\t\tnothing.jpg\t2\n"
        self.assertEqual(editor.json("POST", "/api/draft/import", raw=small.encode(),
                                     content_type="text/tab-separated-values")["rows"], 2)
        editor.json("POST", "/api/draft/request-review")
        status, _, body = reviewer.call("POST", "/api/draft/approve", reviewer.seen())
        self.assertEqual((status, json.loads(body)["error"]), (409, "confirm_drop"))
        reviewer.json("POST", "/api/draft/approve", reviewer.seen(confirm_drop=True))
        self.assertEqual(len(served(self.server)["data"]), 2)

        editor.json("POST", "/api/versions/21/restore")
        editor.json("POST", "/api/draft/request-review")
        self.assertEqual(reviewer.json("POST", "/api/draft/approve", reviewer.seen())["version"], 23)
        result = served(self.server)
        self.assertEqual((result["data_version"], len(result["data"])), (23, 682))
        status, headers, exported = editor.call("GET", "/api/versions/21/export")
        self.assertEqual(status, 200)
        with open(self.server.storage and __import__("harness").SEED, "rb") as seed:
            seed_rows = [l for l in seed.read().splitlines() if l and not l.startswith(b"#")]
        self.assertEqual([l for l in exported.splitlines() if not l.startswith(b"#")], seed_rows)

    def test_import_refuses_every_bad_line(self):
        editor = self.login("edith")
        bad = "A\t\tnothing.jpg\t1\nB\t\t../x.png\t1\nC\tonly three\t1\n"
        status, _, body = editor.call("POST", "/api/draft/import", raw=bad.encode(),
                                      content_type="text/tab-separated-values")
        answer = json.loads(body)
        self.assertEqual((status, answer["error"]), (400, "import_refused"))
        self.assertEqual(len(answer["details"]), 2)
        self.assertEqual(len(editor.json("GET", "/api/draft")["rows"]), 682)


class LogoTest(ManagementTestCase):

    def upload(self, api, name, picture, expect=201):
        return api.json("POST", f"/api/draft/logos/{name}", raw=picture,
                        content_type="application/octet-stream", expect=expect)

    def test_pictures_are_reencoded_without_metadata(self):
        import subprocess
        import tempfile
        editor = self.login("edith")
        answer = self.upload(editor, "tagged.png",
                             solid_png(16, 16, (1, 2, 3), b"Comment\x00secret-metadata"))
        self.assertEqual((answer["width"], answer["height"]), (16, 16))
        with tempfile.NamedTemporaryFile(suffix=".jpg") as jpeg:
            subprocess.run(["/usr/bin/convert", "-size", "20x10", "xc:#336699", "-set",
                            "comment", "secret-metadata", jpeg.name], check=True)
            with open(jpeg.name, "rb") as f:
                jpeg_bytes = f.read()
        self.assertIn(b"secret-metadata", jpeg_bytes)
        self.assertEqual(self.upload(editor, "photo.jpg", jpeg_bytes)["content_type"],
                         "image/jpeg")
        stored = self.storage.query("SELECT name, content_type, width, height FROM logos ORDER BY name")
        self.assertEqual(stored, [["photo.jpg", "image/jpeg", "20", "10"],
                                  ["tagged.png", "image/png", "16", "16"]])
        for name in ("photo.jpg", "tagged.png"):
            editor.json("POST", "/api/draft/rows",
                        {"name": name, "phone": "", "logo": name, "treatment": 0}, expect=201)
        editor.json("POST", "/api/draft/request-review")
        reviewer = self.login("remi")
        reviewer.json("POST", "/api/draft/approve", reviewer.seen())
        for name, signature in (("photo.jpg", b"\xff\xd8\xff"), ("tagged.png", b"\x89PNG")):
            status, _, body = self.server.request("GET", f"/upload/logos/{name}")
            self.assertEqual(status, 200)
            self.assertTrue(body.startswith(signature))
            self.assertNotIn(b"secret-metadata", body)

    def test_refused_pictures_and_names(self):
        editor = self.login("edith")
        cases = [("not a picture", "x.png", b"GIF89a....", 415),
                 ("truncated PNG", "x.png", solid_png(64, 64, (0, 9, 0))[:50], 400),
                 ("too wide", "x.png", solid_png(4097, 1, (0, 0, 0)), 413),
                 ("over 2 MiB", "x.png", b"\x89PNG\r\n\x1a\n" + b"\0" * (2 * 1024 * 1024), 413),
                 ("device name", "CON.png", solid_png(2, 2, (0, 0, 0)), 400),
                 ("traversal", "..%2Fx.png", solid_png(2, 2, (0, 0, 0)), 400)]
        for label, name, picture, status in cases:
            with self.subTest(label):
                self.assertEqual(editor.call("POST", f"/api/draft/logos/{name}", raw=picture,
                                             content_type="image/png")[0], status)
        self.assertEqual(self.storage.query("SELECT COUNT(*) FROM logos"), [["0"]])

    def test_replacing_a_published_picture_warns(self):
        editor, reviewer = self.login("edith"), self.login("remi")
        self.assertEqual(self.upload(editor, "a.png", solid_png(4, 4, (9, 9, 9)))["warnings"], [])
        editor.json("POST", "/api/draft/rows",
                    {"name": "AAA", "phone": "", "logo": "a.png", "treatment": 1}, expect=201)
        editor.json("POST", "/api/draft/request-review")
        reviewer.json("POST", "/api/draft/approve", reviewer.seen())
        first = self.server.request("GET", "/upload/logos/a.png")[2]
        warnings = self.upload(editor, "a.png", solid_png(4, 4, (200, 9, 9)))["warnings"]
        self.assertEqual(len(warnings), 1)
        self.assertIn("nouveau nom", warnings[0])
        # Served as published until the next publish.
        self.assertEqual(self.server.request("GET", "/upload/logos/a.png")[2], first)


class AccountsTest(ManagementTestCase):

    def test_admin_manages_accounts(self):
        admin = self.login("ada")
        self.assertEqual(self.login("edith").call("GET", "/api/accounts")[0], 403)
        admin.json("POST", "/api/accounts",
                   {"name": "zoe", "role": "reviewer", "password": "another long one"},
                   expect=201)
        for payload, error in (({"name": "zoe", "role": "editor", "password": "x" * 12}, 409),
                               ({"name": "bad name", "role": "editor", "password": "x" * 12}, 400),
                               ({"name": "yan", "role": "boss", "password": "x" * 12}, 400),
                               ({"name": "yan", "role": "editor", "password": "short"}, 400)):
            with self.subTest(payload=payload):
                self.assertEqual(admin.call("POST", "/api/accounts", payload)[0], error)
        zoe = Api(self.server, "zoe", "another long one")
        admin.json("POST", "/api/accounts/zoe", {"disabled": True})
        self.assertEqual(zoe.call("GET", "/api/draft")[0], 401)
        with self.assertRaises(AssertionError):
            Api(self.server, "zoe", "another long one")
        names = [a["name"] for a in admin.json("GET", "/api/accounts")["accounts"]]
        self.assertEqual(names, ["ada", "edith", "remi", "zoe"])


class UsageTest(ManagementTestCase):

    def test_reports_make_the_daily_series(self):
        first, second = widget_report(LaunchCounter=3, MutuelleFileOpenedCounter=5), widget_report()
        for values in (first, second, dict(first, LaunchCounter=4, MutuelleFileOpenedCounter=9),
                       dict(second, OSVersionReadable="Windows 11", LaunchCounter=0)):
            self.assertEqual(post_report(self.server, values)[0], 200)
        days = self.login("edith").json("GET", "/api/usage/daily?days=7")["days"]
        self.assertEqual(len(days), 7)
        today = days[-1]
        self.assertEqual((today["reports"], today["active_installations"],
                          today["new_installations"], today["reinstalls"]), (4, 2, 2, 1))
        self.assertEqual(today["starts"], 3 + 1 + 1 + 0)
        self.assertEqual(today["insurers_opened"], 5 + 0 + 4 + 0)
        self.assertTrue(all(d["reports"] == 0 for d in days[:-1]))
        systems = self.login("edith").json("GET", "/api/usage/systems")
        self.assertEqual(systems["installations"], 2)
        self.assertEqual({s["os_version_readable"] for s in systems["systems"]},
                         {"Windows 10 Version 22H2", "Windows 11"})
        self.assertEqual(self.login("edith").call("GET", "/api/usage/daily?days=-3")[0], 400)

    def test_purge_keeps_the_series(self):
        self.assertEqual(post_report(self.server, widget_report())[0], 200)
        time.sleep(1.1)  # times are kept to the second: "older than now" then holds
        result = self.storage.command("purge-reports", "--keep-days", "0")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.storage.query("SELECT COUNT(*) FROM reports"), [["0"]])
        days = self.login("edith").json("GET", "/api/usage/daily?days=1")["days"]
        self.assertEqual(days[0]["reports"], 1)


class PageFilesTest(ManagementTestCase):

    def test_page_and_its_files(self):
        import re
        status, headers, body = self.server.request("GET", "/", management=True)
        self.assertEqual((status, headers["Content-Type"]), (200, "text/html; charset=utf-8"))
        self.assertEqual(headers["Cache-Control"], "no-store")
        policy = headers["Content-Security-Policy"]
        for directive in ("default-src 'none'", "script-src 'self'", "style-src 'self'",
                          "frame-ancestors 'none'"):
            self.assertIn(directive, policy)
        self.assertNotIn("unsafe", policy)
        page = body.decode()
        self.assertNotIn("<script>", page)  # no inline script
        self.assertNotRegex(page, r"(src|href)=\"(https?:)?//")  # nothing from another site
        files = re.findall(r'(?:src|href|data-[a-z-]+)="(/static/[^"]+)"', page)
        types = {".js": "text/javascript; charset=utf-8", ".css": "text/css; charset=utf-8",
                 ".png": "image/png"}
        self.assertEqual({os.path.basename(f).split(".")[0] for f in files},
                         {"page", "chart", "main", "yes", "no", "maybe", "yes-white", "no-white"})
        self.assertIn('<script type="module" src="/static/main.', page)
        # The modules name each other by digest name too: every module the
        # entry reaches, directly or not, is followed.
        queue, modules = list(files), set()
        while queue:
            path = queue.pop(0)
            with self.subTest(path=path):
                status, headers, content = self.server.request("GET", path, management=True)
                self.assertEqual(status, 200)
                self.assertEqual(headers["Content-Type"], types[os.path.splitext(path)[1]])
                self.assertIn("immutable", headers["Cache-Control"])
                # The name carries the content's digest: a new file gets a new name.
                self.assertRegex(path, r"\.[0-9a-f]{12}\.[a-z]+$")
            if "/main." in path or path in modules:
                code = content.decode()
                self.assertNotRegex(code, r"""(from|import)\s*\(?\s*["']\.""")  # none left relative
                for found in re.findall(r"""(?:from|import)\s*\(?\s*["'](/static/[^"']+)["']""", code):
                    if found not in modules:
                        modules.add(found)
                        queue.append(found)
        self.assertLessEqual({"api", "dom", "logic", "list", "editor", "review", "versions",
                              "import", "usage", "accounts"},
                             {os.path.basename(f).split(".")[0] for f in modules})
        stale = re.sub(r"\.[0-9a-f]{12}\.", ".000000000000.", files[0])
        for path in (stale, "/static/", "/static/../perlane.sqlite", "/static/main.js",
                     "/static/logic.js"):
            with self.subTest(path=path):
                self.assertEqual(self.server.request("GET", path, management=True)[0], 404)
        # The page is for the management address only.
        self.assertEqual(self.server.request("GET", files[0])[0], 404)

    def test_draft_logos_and_import_preview(self):
        editor = self.login("edith")
        self.assertEqual(editor.call("GET", "/api/draft/logos/a.png")[0], 404)
        editor.json("POST", "/api/draft/logos/a.png", raw=solid_png(5, 4, (1, 2, 3)),
                    content_type="image/png", expect=201)
        status, headers, picture = editor.call("GET", "/api/draft/logos/a.png")
        self.assertEqual((status, headers["Content-Type"]), (200, "image/png"))
        self.assertTrue(picture.startswith(b"\x89PNG"))
        self.assertEqual(self.server.request("GET", "/api/draft/logos/a.png", management=True)[0],
                         401)
        self.assertEqual(editor.json("GET", "/api/draft")["stored_logos"], ["a.png"])

        text = "MGEN\t\tnothing.jpg\t1\nX\t\tnothing.jpg\t9\nY\tonly three\t1\n"
        preview = editor.json("POST", "/api/draft/import?preview=1", raw=text.encode(),
                              content_type="text/tab-separated-values")
        self.assertEqual([r["name"] for r in preview["rows"]], ["MGEN", "X"])
        self.assertEqual(len(preview["errors"]), 2)
        self.assertTrue(any("« X »" in e and "prise en charge" in e for e in preview["errors"]))
        self.assertTrue(any(e.startswith("Ligne 3 :") for e in preview["errors"]))
        # A preview writes nothing, and still needs the token.
        self.assertEqual(len(editor.json("GET", "/api/draft")["rows"]), 682)
        self.assertEqual(editor.call("POST", "/api/draft/import?preview=1", raw=text.encode(),
                                     csrf=False, content_type="text/plain")[0], 403)
        self.assertEqual(editor.call("POST", "/api/draft/import?preview=1", raw=b"A\xff\t\tn\t1",
                                     content_type="text/plain")[0], 400)


class OperationsTest(ManagementTestCase):

    def test_health_metrics_and_access_log(self):
        status, _, body = self.server.request("GET", "/healthz", management=True)
        self.assertEqual((status, json.loads(body)), (200, {"status": "ok", "data_version": 21}))
        self.server.request("GET", "/m/vormelperlane")
        self.server.request("GET", "/nope")
        post_report(self.server, widget_report())
        status, headers, metrics = self.server.request("GET", "/metrics", management=True)
        text = metrics.decode()
        self.assertEqual(status, 200)
        self.assertIn('perlane_http_requests_total{route="list",status="200"} 1', text)
        self.assertIn('perlane_http_requests_total{route="not_found",status="404"} 1', text)
        self.assertIn("perlane_reports_stored_total 1", text)
        self.assertIn("perlane_data_version 21", text)
        self.assertIn('perlane_http_request_duration_seconds_bucket{le="+Inf"}', text)
        wait_for(lambda: any("route=report status=200" in l for l in self.server.access_log))
        lines = [l for l in self.server.access_log if "listener=public" in l]
        self.assertEqual(len(lines), 3)
        self.assertFalse(any("127.0.0.1" in l for l in lines))  # no client address kept


if __name__ == "__main__":
    unittest.main()
