"""Hostile requests on the real server: none takes it down or stalls what the
widgets and the operators need (a picture that quotes bad bytes, a JPEG of a
thousand scans, log-in floods, a stopped process holding the write lock,
idle sockets, an unread standard output), and none skews the vendor's figures
(huge counters, a forged X-Real-IP, failed log-ins from the team's address).
The review publishes exactly what the second person saw; accounts change
whole or not at all and never lose their last admin; what goes out (exports)
and comes in (names, pictures, large drafts, HTTP framing) is held to its
rules.

Order is asserted, never durations: the probes that the widgets and
operators depend on are answered before the flood they arrive behind; the
time each took is printed."""
import json
import os
import selectors
import signal
import threading
import time
import unittest
import uuid

from crafted import baseline_jpeg, png, png_with_profile_name, progressive_jpeg
from harness import (DATABASE, Api, ServerTestCase, post_report, read_all, report_body,
                     start_report_load, status_of, stop_cluster, wait_for, widget_report)

PASSWORD = "correct horse battery"
REPORT_TYPE = "multipart/form-data; boundary=margin"
# Under AddressSanitizer freed memory sits in quarantine: resident sizes say nothing.
SANITIZED = os.environ.get("PERLANE_SANITIZED") == "1"
sqlite_only = unittest.skipUnless(DATABASE == "sqlite", "does not depend on the database")


def tearDownModule():
    stop_cluster()


def http(method, path, body=b"", headers=None):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
    lines += [f"{name}: {value}" for name, value in (headers or {}).items()]
    if method == "POST":
        lines.append(f"Content-Length: {len(body)}")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def log_in_request(name, password="wrong password", headers=None):
    return http("POST", "/api/login", json.dumps({"name": name, "password": password}).encode(),
                dict({"Content-Type": "application/json"}, **(headers or {})))


def answers(server, requests, later=(), timeout=120):
    """Sends every request (label, bytes, management[, source address]) on
    its own connection, all before reading any, and `later` 50 ms after
    them, once the server is at work on the first; returns {label: (status,
    seconds)} with the time at which each whole answer had arrived."""
    selector = selectors.DefaultSelector()
    start = time.monotonic()
    for pause, batch in ((0, requests), (0.05, later)):
        time.sleep(pause if batch else 0)
        for label, data, management, *source in batch:
            s = server.connect(management=management, source=(source or ["127.0.0.1"])[0])
            s.sendall(data)
            s.setblocking(False)
            selector.register(s, selectors.EVENT_READ, [label, b""])
    expected = len(requests) + len(later)
    done = {}
    while len(done) < expected and time.monotonic() - start < timeout:
        for key, _ in selector.select(timeout=1):
            chunk = b""
            try:
                chunk = key.fileobj.recv(65536)
            except (BlockingIOError, ConnectionResetError):
                if not key.data[1]:
                    continue
            if chunk:
                key.data[1] += chunk
                continue
            done[key.data[0]] = (status_of(key.data[1]), time.monotonic() - start)
            selector.unregister(key.fileobj)
            key.fileobj.close()
    for key in list(selector.get_map().values()):
        key.fileobj.close()
    return done


def probes():
    """What must never wait behind a flood: the operators' health check and
    a widget's logo that the cache does not hold (both read the database)."""
    return [("healthz", http("GET", "/healthz"), True),
            ("logo miss", http("GET", f"/upload/logos/none-{uuid.uuid4().hex}.png"), False)]


class FaultTestCase(ServerTestCase, unittest.TestCase):

    def start(self, *extra, **kwargs):
        self.storage = self.make_storage()
        for name, role in (("edith", "editor"), ("remi", "reviewer"), ("ada", "admin")):
            self.storage.add_account(name, role, PASSWORD)
        self.server = self.start_server(self.storage, *extra, **kwargs)
        return self.server

    def assert_alive(self, server=None):
        server = server or self.server
        self.assertEqual(server.request("GET", "/healthz", management=True)[0], 200)
        self.assertEqual(server.request("GET", "/m/vormelperlane")[0], 200)

    def assert_probes_first(self, timings, flood_labels, what, before=max):
        """The probes were answered before the flood's `before` answer (its
        last, or with min its first: nothing of the flood held them)."""
        flood = [timings[label][1] for label in flood_labels if label in timings]
        for label, *_ in probes():
            self.assertEqual(timings[label][0], 404 if label == "logo miss" else 200)
            print(f"\n{what}: {label} answered in {timings[label][1] * 1000:.0f} ms; "
                  f"the flood's answers took {min(flood):.2f} to {max(flood):.2f} s")
            self.assertLess(timings[label][1], before(flood), f"{label} waited behind {what}")


class OneRequestTest(FaultTestCase):
    """No request takes the server down or stalls it."""

    @sqlite_only
    def test_hostile_pictures_are_refused_and_the_server_keeps_serving(self):
        self.start()
        editor = Api(self.server, "edith", PASSWORD)
        cases = [
            # The decoder's refusal quotes the profile's name, bytes that are no UTF-8.
            ("colour profile named in Latin-1", "profile.png",
             png_with_profile_name(b"Profil \xe9cran \xff\xfe"), 400),
            # 72 KB that cost a pass over 262,144 blocks per scan.
            ("JPEG of 1,001 scans", "scans.jpg", progressive_jpeg(4096, 4096, 1001), 400),
            ("JPEG of 100 scans", "hundred.jpg", progressive_jpeg(64, 48, 100), 201),
        ]
        for label, name, picture, expected in cases:
            with self.subTest(label):
                status, _, body = editor.call("POST", f"/api/draft/logos/{name}", raw=picture,
                                              content_type="application/octet-stream")
                self.assertEqual(status, expected)
                answer = json.loads(body.decode("utf-8"))
                if expected == 400:
                    self.assertEqual(answer["error"], "bad_picture")
                    self.assertIn("n'a pas pu être lue", answer["message"])
                self.assert_alive()
        self.assertEqual(self.storage.query("SELECT name FROM logos"), [["hundred.jpg"]])

        # Four such uploads at once (the picture workers' queue holds them):
        # decoded off the threads that answer the widgets. Each decodes a
        # hundred scans before it is refused; decoded on the two storage
        # threads, they would hold both until the first two had ended.
        scans = progressive_jpeg(4096, 4096, 1001)
        headers = {"Cookie": editor.cookie, "X-CSRF-Token": editor.csrf,
                   "Content-Type": "image/jpeg"}
        uploads = [(f"upload {i}", http("POST", f"/api/draft/logos/scans{i}.jpg", scans, headers),
                    True) for i in range(4)]
        timings = answers(self.server, uploads, later=probes())
        self.assertEqual([timings[label][0] for label, *_ in uploads], [400] * 4)
        self.assert_probes_first(timings, [label for label, *_ in uploads],
                                 "four 1,001-scan JPEG uploads", before=min)

    @sqlite_only
    def test_log_in_floods(self):
        self.start(env={"MALLOC_ARENA_MAX": "1"})
        floods = [
            # Counted before the check: five are checked, the others refused at once.
            ("300 at once for one name", ["edith"] * 300,
             lambda s: self.assertEqual((s.count(401), s.count(429)), (5, 295))),
            # The password workers' queue is short: past it, 503 rather than a wait.
            ("300 at once for 300 names", [f"nobody{i}" for i in range(300)],
             lambda s: (self.assertEqual(set(s), {401, 503}),
                        self.assertLess(s.count(401), 100))),
        ]
        for label, names, check in floods:
            with self.subTest(label):
                # From as many addresses: neither the per-address log-in
                # limit nor the per-address connection cap takes part.
                logins = [(f"log-in {i}", log_in_request(name), True,
                           f"127.0.{1 + i // 250}.{1 + i % 250}")
                          for i, name in enumerate(names)]
                timings = answers(self.server, logins, later=probes())
                check([timings[l[0]][0] for l in logins])
                self.assert_probes_first(timings, [l[0] for l in logins], label)
        with self.subTest("150 names of 1.5 MB"):
            before = self.server.rss_kib()
            for i in range(150):
                status, _, body = self.server.request(
                    "POST", "/api/login",
                    json.dumps({"name": f"{i}" + "x" * 1_500_000, "password": "x"}),
                    {"Content-Type": "application/json"}, management=True)
                self.assertEqual(status, 401)
            grown = (self.server.rss_kib() - before) // 1024
            print(f"\n150 log-ins with names of 1.5 MB: resident size grew by {grown} MiB")
            if not SANITIZED:
                self.assertLess(grown, 64)
        # None of it locked the team out.
        Api(self.server, "remi", PASSWORD)

    @unittest.skipUnless(DATABASE == "postgresql", "the write lock shared by processes")
    def test_a_stopped_process_holding_the_write_lock(self):
        limits = ("--db-lock-timeout", "1", "--db-statement-timeout", "8", "--report-rate", "0")
        stopped = self.start(*limits)
        other = self.start_server(self.storage, *limits)
        editor = Api(other, "edith", PASSWORD)
        workers, answered = start_report_load(stopped, 4, 400)
        self.addCleanup(lambda: [w.join() for w in workers])
        self.addCleanup(os.killpg, stopped.process.pid, signal.SIGCONT)

        def holds_the_lock():
            return self.storage.query("SELECT COUNT(*) FROM pg_locks "
                                      "WHERE locktype = 'advisory' AND granted") != [["0"]]
        for _ in range(200):  # stop it while it holds the lock
            wait_for(lambda: answered, message="no report answered")
            os.killpg(stopped.process.pid, signal.SIGSTOP)
            time.sleep(0.2)
            if holds_the_lock():
                break
            os.killpg(stopped.process.pid, signal.SIGCONT)
            time.sleep(0.05)
        self.assertTrue(holds_the_lock(), "never stopped while it held the lock")

        row = {"name": "ZORGLUB", "phone": "", "logo": "nothing.jpg", "treatment": 1}
        cases = [("a report", lambda: post_report(other, widget_report())[0]),
                 ("a management write", lambda: editor.call("POST", "/api/draft/rows", row)[0]),
                 ("the health check", lambda: other.request("GET", "/healthz",
                                                             management=True)[0])]
        for label, call in cases:
            with self.subTest(label):
                started = time.monotonic()
                status = call()
                print(f"\n{label} on the other process with the lock held: {status} "
                      f"in {time.monotonic() - started:.1f} s")
                self.assertEqual(status, 200 if label == "the health check" else 503)
        # One log line each.
        self.assertEqual(other.output().count("lock timeout"), 2, other.output())
        # The database ends the stopped process's session: the lock is free again.
        other_reports = []

        def other_stores():
            values = widget_report()
            if post_report(other, values)[0] == 200:
                other_reports.append(values["Uuid"])
                return True
            return False
        wait_for(other_stores, timeout=30, interval=0.5, message="the lock stayed taken")
        os.killpg(stopped.process.pid, signal.SIGCONT)
        wait_for(lambda: post_report(stopped, widget_report())[0] == 200, timeout=30,
                 interval=0.5, message="the stopped process did not recover")
        for worker in workers:
            worker.join()
        stored = {row[0] for row in self.storage.query("SELECT uuid FROM reports")}
        acknowledged = set(answered) | set(other_reports)
        self.assertEqual(acknowledged - stored, set(), "an acknowledged report was lost")

    @sqlite_only
    def test_idle_sockets_from_one_address_leave_room_for_the_others(self):
        self.start("--max-connections", "200", "--header-timeout", "60")
        idle = []
        try:
            for _ in range(250):
                idle.append(self.server.connect(source="127.0.0.2"))
            # The cap is a quarter of --max-connections: the rest are closed at once.
            open_now = lambda: int(next(
                line.split()[-1] for line in self.server.request(
                    "GET", "/metrics", management=True)[2].decode().splitlines()
                if line.startswith('perlane_open_connections{listener="public"}')))
            wait_for(lambda: open_now() == 50, message="idle connections not capped at 50")
            served = 0
            for _ in range(25):
                with self.server.connect(source="127.0.0.3") as probe:
                    probe.sendall(http("GET", "/m/vormelperlane"))
                    answer = b""
                    while chunk := probe.recv(65536):
                        answer += chunk
                    served += status_of(answer) == 200
            self.assertEqual(served, 25)
        finally:
            for s in idle:
                s.close()

    @sqlite_only
    def test_unread_standard_output(self):
        flood = b"GET /nope HTTP/1.1\r\nHost: x\r\n\r\n" * 500
        marker = b"HTTP/1.1 404"

        def send_flood(server, batches):
            def one():
                with server.connect() as s:
                    for _ in range(batches):
                        s.sendall(flood)
                        received, carry = 0, b""
                        while received < 500:
                            data = carry + s.recv(1 << 20)
                            received += data.count(marker)
                            carry = data[-(len(marker) - 1):]
            threads = [threading.Thread(target=one) for _ in range(4)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()

        server = self.start(env={"MALLOC_ARENA_MAX": "1"}, drain=False)
        before = server.rss_kib()
        batches = 20 if SANITIZED else 150  # 150: 300,000 answers, 27 MB of access lines
        send_flood(server, batches)
        grown = (server.rss_kib() - before) // 1024
        metrics = server.request("GET", "/metrics", management=True)[2].decode()
        dropped = int(next(line.split()[-1] for line in metrics.splitlines()
                           if line.startswith("perlane_access_log_dropped_lines_total ")))
        print(f"\n{batches * 2000} requests with standard output unread: resident size grew "
              f"by {grown} MiB, {dropped} access lines dropped")
        # Only the gathered lines being written, those gathered since (1 MiB
        # each at most) and a pipe's worth are ever kept; every other line is
        # dropped and counted, however fast or slow the flood came. Each line
        # is over 80 bytes.
        kept_at_most = (2 * 1024 * 1024 + 65536) // 80
        self.assertGreaterEqual(dropped, batches * 2000 - kept_at_most)
        if not SANITIZED:
            self.assertLess(grown, 10)
        # Read again, the log goes on (once the gathered lines are out).
        server.drain()

        def logged():
            server.request("GET", "/healthz", management=True)
            return any("route=healthz" in line for line in server.access_log)
        wait_for(logged, interval=0.5, message="no access line after reading again")
        # A server whose output is never read again still stops when asked
        # (ServerTestCase checks that it ends by itself with status 0).
        unread = self.start_server(self.storage, drain=False)
        send_flood(unread, 2)


class FiguresTest(FaultTestCase):
    """No client skews the vendor's figures."""

    def test_counters_beyond_a_plausible_bound(self):
        self.start("--report-rate", "0")
        counters = ["LaunchCounter", "ShowCardViewCounter", "ShowMainViewCounter",
                    "MutuelleFileOpenedCounter"]
        values = [("18 digits", 999999999999999999, 400), ("one past the bound", 5000001, 400),
                  ("at the bound", 5000000, 200), ("zero", 0, 200)]
        starts = 0
        for field in counters:
            for label, value, expected in values:
                with self.subTest(field=field, value=label):
                    report = widget_report(**{field: value})
                    self.assertEqual(post_report(self.server, report)[0], expected)
                    if expected == 200:
                        starts += report["LaunchCounter"]
        # Many reports at the bound: every one stored, the sum exact and an integer.
        for _ in range(100):
            report = widget_report(LaunchCounter=5000000, ShowCardViewCounter=5000000,
                                   ShowMainViewCounter=5000000, MutuelleFileOpenedCounter=5000000)
            self.assertEqual(post_report(self.server, report)[0], 200)
            starts += 5000000
        self.assertEqual(post_report(self.server, widget_report())[0], 200)
        starts += 1
        editor = Api(self.server, "edith", PASSWORD)
        today = editor.json("GET", "/api/usage/daily?days=1")["days"][0]
        self.assertEqual((today["reports"], today["starts"]), (100 + 1 + 8, starts))
        if DATABASE == "sqlite":
            self.assertEqual(self.storage.query(
                "SELECT typeof(starts), typeof(card_views), typeof(widget_shown), "
                "typeof(insurers_opened) FROM daily_usage"), [["integer"] * 4])

    @sqlite_only
    def test_forwarded_addresses_count_only_from_the_proxies(self):
        self.start("--trust-proxy=127.0.0.3", "--report-rate", "5",
                   "--login-failures-per-address", "10")

        def report(source, real_ip):
            with self.server.connect(source=source) as s:
                s.sendall(http("POST", "/vormelperlane/tracking/", report_body(widget_report()),
                               {"Content-Type": REPORT_TYPE, "X-Real-IP": real_ip}))
                return status_of(s.recv(65536))

        def log_in(source, name, real_ip):
            with self.server.connect(management=True, source=source) as s:
                s.sendall(log_in_request(name, headers={"X-Real-IP": real_ip}))
                return status_of(s.recv(65536))
        cases = [
            # (label, one attempt, attempts, expected statuses)
            ("reports from a client naming others", lambda i: report("127.0.0.2", f"10.0.0.{i}"),
             8, [200] * 5 + [429] * 3),
            ("reports through the proxy, one client each", lambda i: report("127.0.0.3",
                                                                            f"10.0.1.{i}"),
             8, [200] * 8),
            ("reports through the proxy naming no address", lambda i: report("127.0.0.3", "x"),
             8, [200] * 5 + [429] * 3),
            ("log-ins through the proxy: the management address trusts no header",
             lambda i: log_in("127.0.0.3", f"guess{i}", f"10.0.2.{i}"), 12, [401] * 10 + [429] * 2),
        ]
        for label, attempt, count, expected in cases:
            with self.subTest(label):
                self.assertEqual([attempt(i) for i in range(count)], expected)

    @sqlite_only
    def test_the_team_behind_one_address_is_not_locked_out(self):
        self.start()
        statuses = [self.server.request("POST", "/api/login",
                                        json.dumps({"name": f"guess{i % 12}",
                                                    "password": "wrong password"}),
                                        {"Content-Type": "application/json"},
                                        management=True)[0] for i in range(60)]
        self.assertEqual(statuses, [401] * 60)
        for name in ("remi", "edith", "ada"):
            with self.subTest(name):
                Api(self.server, name, PASSWORD)
        # The per-name limit still holds.
        self.assertEqual(self.server.request("POST", "/api/login",
                                             json.dumps({"name": "guess0", "password": "x"}),
                                             {"Content-Type": "application/json"},
                                             management=True)[0], 429)



def served_list(server):
    status, _, body = server.request("GET", "/m/vormelperlane")
    assert status == 200, status
    return json.loads(body)["result"]


class ReviewTest(FaultTestCase):
    """The second person approves exactly what is published: the revision
    they read, every picture it changes, no change of their own, something
    that differs from the published version; the API refuses what the
    page's editor refuses."""

    def row(self, api, name):
        return next(r for r in api.json("GET", "/api/draft")["rows"] if r["name"] == name)

    def edit(self, api, row_name, expect=200, **fields):
        row = self.row(api, row_name)
        body = {key: row[key] for key in ("name", "phone", "logo", "treatment")}
        body.update(fields)
        return api.json("POST", f"/api/draft/rows/{row['id']}", body, expect=expect)

    def approve(self, api, body):
        status, _, answer = api.call("POST", "/api/draft/approve", body)
        return status, json.loads(answer).get("error") if status != 200 else None

    def upload(self, api, name, picture):
        return api.json("POST", f"/api/draft/logos/{name}", raw=picture,
                        content_type="image/png", expect=201)

    def an_edit_after_the_review_was_read(self, editor, reviewer, admin):
        self.edit(editor, "MGEN", phone="01 40 00 00 42")
        editor.json("POST", "/api/draft/request-review")
        read = reviewer.json("GET", "/api/draft")
        self.edit(editor, "MGEN", phone="01 40 00 00 43")
        editor.json("POST", "/api/draft/request-review")
        self.assertEqual(self.approve(reviewer, {"revision": read["revision"]}),
                         (409, "stale_revision"))
        self.assertEqual(self.approve(reviewer, {}), (400, "missing_field"))
        self.assertEqual(served_list(self.server)["data_version"], 21)
        # What is read now is what is published.
        self.assertEqual(self.approve(reviewer, reviewer.seen()), (200, None))
        row = next(r for r in served_list(self.server)["data"] if r["name"] == "MGEN")
        self.assertEqual(row["phone"], "01 40 00 00 43")

    def a_new_picture_under_a_published_name(self, editor, reviewer, admin):
        red, blue = png(8, 8, (200, 0, 0)), png(8, 8, (0, 0, 200))
        self.upload(editor, "a.png", red)
        editor.json("POST", "/api/draft/rows",
                    {"name": "AAA", "phone": "", "logo": "a.png", "treatment": 1}, expect=201)
        editor.json("POST", "/api/draft/request-review")
        self.assertEqual(self.approve(reviewer, reviewer.seen()), (200, None))
        published = self.server.request("GET", "/upload/logos/a.png")[2]
        # A new picture alone is a change: the draft is not clean.
        self.upload(editor, "a.png", blue)
        self.assertEqual(editor.json("GET", "/api/draft")["state"], "work-in-progress")
        self.edit(editor, "MGEN", treatment=2)  # and an unrelated edit
        editor.json("POST", "/api/draft/request-review")
        draft = reviewer.json("GET", "/api/draft")
        self.assertEqual([(c["name"], c["replaces_published"], c["uploaded_by"])
                          for c in draft["logo_changes"]], [("a.png", True, "edith")])
        replaced = [i for i in reviewer.json("GET", "/api/draft/checks")["issues"]
                    if i["code"] == "logo_replaced"]
        self.assertEqual(len(replaced), 1)
        self.assertIn("« a.png » change d'image", replaced[0]["message"])
        self.assertFalse(replaced[0]["inherited"])
        # Both pictures, side by side: the one the widgets get, the new one.
        self.assertEqual(reviewer.call("GET", "/api/published/logos/a.png")[2], published)
        self.assertNotEqual(reviewer.call("GET", "/api/draft/logos/a.png")[2], published)

    def a_reviewer_who_made_a_change(self, editor, reviewer, admin):
        self.edit(reviewer, "MGEN", treatment=1)
        self.edit(editor, "CAMIEG", phone="01 40 00 00 42")  # the last edit is another's
        editor.json("POST", "/api/draft/request-review")
        self.assertEqual(self.approve(reviewer, reviewer.seen()), (403, "own_change"))
        self.assertEqual(self.approve(admin, admin.seen()), (200, None))
        # The picture a reviewer uploaded, brought in by another's row.
        self.upload(reviewer, "z.png", png(4, 4, (9, 9, 9)))
        self.edit(editor, "CAMIEG", logo="z.png")
        editor.json("POST", "/api/draft/request-review")
        self.assertEqual(self.approve(reviewer, reviewer.seen()), (403, "own_change"))
        self.assertEqual(self.approve(admin, admin.seen()), (200, None))
        self.assertEqual(served_list(self.server)["data_version"], 23)

    def a_draft_equal_to_the_published_version(self, editor, reviewer, admin):
        added = editor.json("POST", "/api/draft/rows",
                            {"name": "ZORGLUB", "phone": "", "logo": "nothing.jpg",
                             "treatment": 1}, expect=201)["id"]
        self.assertEqual(editor.json("GET", "/api/draft")["state"], "work-in-progress")
        editor.json("POST", f"/api/draft/rows/{added}/delete")
        self.assertEqual(editor.json("GET", "/api/draft")["state"], "clean")
        status, _, body = editor.call("POST", "/api/draft/request-review")
        self.assertEqual((status, json.loads(body)["error"]), (409, "nothing_to_review"))
        self.edit(editor, "MGEN", treatment=1)
        editor.json("POST", "/api/versions/21/restore")
        self.assertEqual(editor.json("GET", "/api/draft")["state"], "clean")
        # A draft left under review while equal to the published version (as
        # one written before this rule could be) is not published again.
        self.storage.query("UPDATE workflow SET state = 'to-review'")
        self.assertEqual(self.approve(reviewer, reviewer.seen()), (409, "nothing_to_publish"))
        self.assertEqual(len(editor.json("GET", "/api/versions")["versions"]), 1)

    def edits_the_page_would_refuse(self, editor, reviewer, admin):
        taken = "Le nom « MGEN » figure déjà dans la liste : choisissez un autre nom ou " \
                "modifiez la ligne existante."
        cases = [
            ("a name already in the list", lambda: editor.call(
                "POST", "/api/draft/rows",
                {"name": "MGEN", "phone": "", "logo": "nothing.jpg", "treatment": 1}),
             409, "duplicate_name", taken),
            ("a name already in the list, with spaces around it", lambda: editor.call(
                "POST", "/api/draft/rows",
                {"name": "  MGEN ", "phone": "", "logo": "nothing.jpg", "treatment": 1}),
             409, "duplicate_name", taken),
            ("a row renamed to a name already in the list", lambda: editor.call(
                "POST", f"/api/draft/rows/{self.row(editor, 'CAMIEG')['id']}",
                {"name": "MGEN", "phone": "", "logo": "nothing.jpg", "treatment": 1}),
             409, "duplicate_name", taken),
            ("a phone that is not a French number", lambda: editor.call(
                "POST", "/api/draft/rows",
                {"name": "ZORGLUB", "phone": "12", "logo": "nothing.jpg", "treatment": 1}),
             400, "bad_phone", "Numéro de téléphone non reconnu : un numéro français est "
                               "attendu, par exemple 01 40 00 00 42."),
        ]
        for label, call, status, error, message in cases:
            with self.subTest(label):
                answer_status, _, body = call()
                answer = json.loads(body)
                self.assertEqual((answer_status, answer["error"], answer["message"]),
                                 (status, error, message))
        self.assertEqual(self.storage.query("SELECT COUNT(*) FROM draft_rows WHERE name = 'MGEN'"),
                         [["1"]])
        # A phone is kept in the one form the page keeps.
        editor.json("POST", "/api/draft/rows", {"name": "ZORGLUB", "phone": "+33 4 78 00 00 17",
                                                "logo": "nothing.jpg", "treatment": 1},
                    expect=201)
        self.assertEqual(self.row(editor, "ZORGLUB")["phone"], "04 78 00 00 17")
        # Names and logo names lose the spaces around them, as in the page.
        self.edit(editor, "ZORGLUB", name=" ZORGLUB 2  ", logo=" nothing.jpg")
        self.assertEqual({k: self.row(editor, "ZORGLUB 2")[k] for k in ("name", "logo")},
                         {"name": "ZORGLUB 2", "logo": "nothing.jpg"})
        # Sending back says why.
        editor.json("POST", "/api/draft/request-review")
        for comment in ("", "   \n"):
            status, _, body = reviewer.call("POST", "/api/draft/send-back", {"comment": comment})
            self.assertEqual((status, json.loads(body)["error"]), (400, "empty_comment"))
        self.assertEqual(editor.json("GET", "/api/draft")["state"], "to-review")

    def test_the_second_person_approves_exactly_what_is_published(self):
        scenarios = [("an edit after the review was read", self.an_edit_after_the_review_was_read),
                     ("a new picture under a published name",
                      self.a_new_picture_under_a_published_name),
                     ("a reviewer who made a change", self.a_reviewer_who_made_a_change),
                     ("a draft equal to the published version",
                      self.a_draft_equal_to_the_published_version),
                     ("edits the page would refuse", self.edits_the_page_would_refuse)]
        for label, scenario in scenarios:
            with self.subTest(label):
                self.start()
                scenario(*(Api(self.server, name, PASSWORD) for name in ("edith", "remi", "ada")))


class AccountsTest(FaultTestCase):
    """An account change is checked whole before anything is written, then
    written and audited in one transaction; names with "@" are managed from
    the page's paths; the last enabled admin stays; a field of the wrong type
    is named; the management address answers only under its own names."""

    def account(self, name):
        return self.storage.query(f"SELECT role, disabled FROM accounts WHERE name = '{name}'")

    def changes_audited(self):
        return [row[0] for row in self.storage.query(
            "SELECT detail FROM audit_log WHERE action = 'change-account' ORDER BY id")]

    def test_accounts_change_whole_and_keep_an_admin(self):
        self.start()
        admin = Api(self.server, "ada", PASSWORD)
        editor = Api(self.server, "edith", PASSWORD)
        # A bad password refuses the whole change: nothing written, nothing audited.
        status, _, body = admin.call("POST", "/api/accounts/edith",
                                     {"role": "admin", "disabled": True, "password": "short"})
        self.assertEqual((status, json.loads(body)["error"]), (400, "weak_password"))
        self.assertEqual(self.account("edith"), [["editor", "0"]])
        self.assertEqual(self.changes_audited(), [])
        admin.json("POST", "/api/accounts/edith", {"role": "reviewer", "password": "a new long one"})
        self.assertEqual(self.account("edith"), [["reviewer", "0"]])
        self.assertEqual(self.changes_audited(), ["edith: role editor -> reviewer",
                                                  "edith: new password"])
        self.assertEqual(editor.call("GET", "/api/draft")[0], 401)  # the new password ends it

        # A name with "@", percent-encoded in the path as the page sends it.
        admin.json("POST", "/api/accounts", {"name": "marie@vendor.fr", "role": "editor",
                                             "password": "another long one"}, expect=201)
        admin.json("POST", "/api/accounts/marie%40vendor.fr", {"role": "admin"})
        admin.json("POST", "/api/accounts/marie%40vendor.fr", {"disabled": True})
        self.assertEqual(self.account("marie@vendor.fr"), [["admin", "1"]])

        # The last enabled admin is neither disabled nor demoted (marie is disabled).
        for change in ({"disabled": True}, {"role": "editor"}):
            with self.subTest(change=change):
                status, _, body = admin.call("POST", "/api/accounts/ada", change)
                self.assertEqual((status, json.loads(body)["error"]), (409, "last_admin"))
        self.assertEqual(self.account("ada"), [["admin", "0"]])
        admin.json("POST", "/api/accounts/marie%40vendor.fr", {"disabled": False})
        admin.json("POST", "/api/accounts/ada", {"role": "reviewer"})
        self.assertEqual(self.account("ada"), [["reviewer", "0"]])

    def test_fields_of_the_wrong_type_are_named(self):
        self.start()
        admin, editor = Api(self.server, "ada", PASSWORD), Api(self.server, "edith", PASSWORD)
        mgen = next(r for r in editor.json("GET", "/api/draft")["rows"] if r["name"] == "MGEN")
        editor.json("POST", f"/api/draft/rows/{mgen['id']}", dict(mgen, treatment=1))
        editor.json("POST", "/api/draft/request-review")
        revision = admin.seen()["revision"]
        cases = [("confirm_drop as text", "/api/draft/approve",
                  {"revision": revision, "confirm_drop": "yes"}, "confirm_drop"),
                 ("revision as text", "/api/draft/approve", {"revision": str(revision)},
                  "revision"),
                 ("disabled as text", "/api/accounts/edith", {"disabled": "true"}, "disabled"),
                 ("role as a number", "/api/accounts/edith", {"role": 2}, "role"),
                 ("comment as a number", "/api/draft/send-back", {"comment": 5}, "comment"),
                 ("treatment as text", "/api/draft/rows",
                  {"name": "X", "phone": "", "logo": "nothing.jpg", "treatment": "1"},
                  "treatment")]
        for label, path, body, field in cases:
            with self.subTest(label):
                status, _, answer = admin.call("POST", path, body)
                self.assertEqual(status, 400)
                self.assertIn(field, json.loads(answer)["message"])
        self.assertEqual(self.account("edith"), [["editor", "0"]])
        self.assertEqual(served_list(self.server)["data_version"], 21)

    @sqlite_only
    def test_the_management_address_answers_only_under_its_names(self):
        self.start("--management-host", "perlane.example,Team.Example")
        port = self.server.management_port

        def status(host, management=True, path="/healthz"):
            head = f"Host: {host}\r\n" if host is not None else ""
            with self.server.connect(management=management) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\n{head}Connection: close\r\n\r\n".encode())
                return status_of(read_all(s))
        cases = [("loopback address and port", f"127.0.0.1:{port}", 200),
                 ("localhost", f"localhost:{port}", 200),
                 ("IPv6 loopback", f"[::1]:{port}", 200),
                 ("without the port", "localhost", 200),
                 ("a tunnel's other local port", "localhost:9000", 200),
                 ("a configured name", f"perlane.example:{port}", 200),
                 ("a configured name in capitals", "TEAM.EXAMPLE", 200),
                 ("another site's name rebound to loopback", f"evil.example:{port}", 421),
                 ("a loopback name inside another", f"localhost.evil.example:{port}", 421),
                 ("a port that is no number", "127.0.0.1:80x", 421),
                 ("an empty Host", "", 421)]
        for label, host, expected in cases:
            with self.subTest(label):
                for path in ("/healthz", "/metrics", "/"):
                    self.assertEqual(status(host, path=path), expected, path)
        # A log-in through a rebound name goes no further.
        with self.server.connect(management=True) as s:
            s.sendall(log_in_request("ada", PASSWORD).replace(
                b"Host: 127.0.0.1", f"Host: evil.example:{port}".encode()))
            answer = read_all(s)
        self.assertEqual(status_of(answer), 421)
        self.assertNotIn(b"Set-Cookie", answer)
        # The widgets' address serves under any name.
        self.assertEqual(status("cdn.example", management=False, path="/m/vormelperlane"), 200)


@sqlite_only
class ContentTest(FaultTestCase):
    """What goes out and comes in: exports a spreadsheet cannot run, names
    without invisible characters, whole pictures, a large draft in pages,
    and HTTP framing and time-outs."""

    def add(self, api, name, logo="nothing.jpg"):
        return api.call("POST", "/api/draft/rows",
                        {"name": name, "phone": "", "logo": logo, "treatment": 1})

    def test_exports_are_inert_and_import_back_the_same(self):
        self.start()
        editor = Api(self.server, "edith", PASSWORD)
        rows = [('=HYPERLINK("http://evil.example","clic")', "nothing.jpg"),
                ("+33 cmd", "nothing.jpg"), ("-2+3", "nothing.jpg"), ("@SUM(A1:A9)", "nothing.jpg"),
                ("'déjà entre guillemets", "nothing.jpg"), ("#pas un commentaire", "nothing.jpg"),
                ("Formule dans le logo", "=logo.png"), ("Mutuelle ordinaire", "@logo.png")]
        for name, logo in rows:
            self.assertEqual(self.add(editor, name, logo)[0], 201, name)
        before = [(r["name"], r["phone"], r["logo"], r["treatment"])
                  for r in editor.json("GET", "/api/draft")["rows"]]
        status, _, exported = editor.call("GET", "/api/draft/export")
        self.assertEqual(status, 200)
        lines = exported.decode().splitlines()
        for name, logo in rows:
            with self.subTest(name):
                line = next(l for l in lines if name in l)
                for cell in line.split("\t"):
                    self.assertFalse(cell[:1] in ("=", "+", "-", "@"), line)
        editor.json("POST", "/api/draft/import", raw=exported,
                    content_type="text/tab-separated-values")
        after = [(r["name"], r["phone"], r["logo"], r["treatment"])
                 for r in editor.json("GET", "/api/draft")["rows"]]
        self.assertEqual(after, before)

    def test_invisible_characters_and_a_leading_byte_order_mark(self):
        self.start()
        editor = Api(self.server, "edith", PASSWORD)
        names = [("right-to-left override", "Mutuelle \u202eelbisivni", "U+202E"),
                 ("zero-width space", "MG\u200bEN 2", "U+200B"),
                 ("zero-width joiner", "Harmonie\u200d", "U+200D"),
                 ("line separator", "Mutuelle\u2028du Nord", "U+2028"),
                 ("byte order mark inside", "Ag2r\ufeff La Mondiale", "U+FEFF"),
                 ("left-to-right isolate", "\u2066Apicil", "U+2066")]
        for label, name, code in names:
            with self.subTest(label):
                status, _, body = self.add(editor, name)
                answer = json.loads(body)
                self.assertEqual((status, answer["error"]), (400, "invisible_character"))
                self.assertIn(f"[{code}]", answer["message"])
        self.assertEqual(self.add(editor, "Logo caché", logo="a\u200b.png")[0], 400)
        # An import names the row, its invisible character written out.
        text = "MGEN\t\tnothing.jpg\t2\nMG\u200bEN\t\tnothing.jpg\t1\n"
        preview = editor.json("POST", "/api/draft/import?preview=1", raw=text.encode(),
                              content_type="text/tab-separated-values")
        self.assertEqual(len(preview["errors"]), 1)
        self.assertTrue(preview["errors"][0].startswith("Ligne de données 2 (« MG[U+200B]EN »)"),
                        preview["errors"][0])
        # A file saved with a byte order mark reads as without.
        text = "\ufeff# name\tphone\tlogo\ttreatment\nMGEN\t0140000042\tnothing.jpg\t2\n"
        preview = editor.json("POST", "/api/draft/import?preview=1", raw=text.encode(),
                              content_type="text/tab-separated-values")
        self.assertEqual((preview["errors"], [r["name"] for r in preview["rows"]]), ([], ["MGEN"]))
        self.assertEqual(preview["rows"][0]["phone"], "01 40 00 00 42")
        self.assertEqual(editor.json("GET", "/api/draft")["row_count"], 682)  # nothing added

    def test_a_picture_cut_short_is_refused(self):
        self.start()
        editor = Api(self.server, "edith", PASSWORD)
        whole_jpeg, whole_png = baseline_jpeg(256, 256), png(64, 64, (0, 90, 0))
        # Warnings that leave every pixel decoded do not refuse a picture.
        padded_jpeg = whole_jpeg[:-2] + b"\x00" * 64 + whole_jpeg[-2:]
        jfif_3 = b"\xFF\xE0\x00\x10JFIF\x00\x03\x00\x00\x00\x01\x00\x01\x00\x00"
        cases = [("whole JPEG", "a.jpg", whole_jpeg, 201),
                 ("JPEG cut in its data", "b.jpg", whole_jpeg[:-100], 400),
                 ("JPEG without its end marker", "c.jpg", whole_jpeg[:-2], 400),
                 ("whole PNG", "d.png", whole_png, 201),
                 ("PNG cut short", "e.png", whole_png[:-20], 400),
                 ("JPEG padded before its end marker", "f.jpg", padded_jpeg, 201),
                 ("JPEG of an unknown JFIF revision", "g.jpg",
                  whole_jpeg[:2] + jfif_3 + whole_jpeg[2:], 201),
                 ("JPEG with bytes inside its data", "h.jpg",
                  whole_jpeg[:-60] + b"\xFF\xD9" + whole_jpeg[-60:], 400)]
        for label, name, picture, expected in cases:
            with self.subTest(label):
                status, _, body = editor.call("POST", f"/api/draft/logos/{name}", raw=picture,
                                              content_type="application/octet-stream")
                self.assertEqual(status, expected, body)
                if expected == 400:
                    self.assertEqual(json.loads(body)["error"], "bad_picture")
        self.assertEqual(self.storage.query("SELECT name FROM logos ORDER BY name"),
                         [["a.jpg"], ["d.png"], ["f.jpg"], ["g.jpg"]])

    def test_a_draft_of_100000_rows_comes_in_pages(self):
        self.start()
        editor = Api(self.server, "edith", PASSWORD)
        text = "".join(f"M{i:06d}\t\tnothing.jpg\t{i % 3}\n" for i in range(100000))
        self.assertEqual(editor.json("POST", "/api/draft/import", raw=text.encode(),
                                     content_type="text/tab-separated-values")["rows"], 100000)
        before = self.server.rss_kib()
        started = time.monotonic()
        first = editor.json("GET", "/api/draft")
        names, pages, largest, page = [], 0, 0, first
        while True:
            pages += 1
            self.assertLessEqual(len(page["rows"]), 5000)
            names += [r["name"] for r in page["rows"]]
            if page["next_after"] is None:
                break
            status, _, body = editor.call(
                "GET", f"/api/draft?after={page['next_after']}&revision={first['revision']}")
            self.assertEqual(status, 200)
            largest = max(largest, len(body))
            page = json.loads(body)
        seconds = time.monotonic() - started
        after = self.server.rss_kib()
        self.assertEqual((first["row_count"], names), (100000, [f"M{i:06d}" for i in range(100000)]))
        print(f"\n100,000-row draft: {pages} pages of at most {largest // 1024} KiB in {seconds:.1f} s; "
              f"resident size {before // 1024} MiB before, {after // 1024} MiB after")
        if not SANITIZED:
            self.assertLess(after - before, 32 * 1024)
        # A change between two pages: the reader is told to start again.
        row = first["rows"][0]
        editor.json("POST", f"/api/draft/rows/{row['id']}",
                    {"name": "M000000", "phone": "3646", "logo": "nothing.jpg", "treatment": 0})
        status, _, body = editor.call(
            "GET", f"/api/draft?after={first['next_after']}&revision={first['revision']}")
        self.assertEqual((status, json.loads(body)["error"]), (409, "stale_revision"))

    def test_http_framing(self):
        self.start()
        get = b"GET /m/vormelperlane HTTP/1.1\r\nHost: x\r\n\r\n"
        cases = [
            # The body would otherwise be read as a second request.
            ("Transfer-Encoding other than chunked",
             b"POST /vormelperlane/tracking/ HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n"
             b"Content-Type: multipart/form-data; boundary=margin\r\n\r\n" + get, [400]),
            ("chunked then another coding",
             b"POST /vormelperlane/tracking/ HTTP/1.1\r\nHost: x\r\n"
             b"Transfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n" + get, [400]),
            ("HTTP/1.1 without Host", b"GET /m/vormelperlane HTTP/1.1\r\n\r\n" + get, [400]),
            ("two Host fields", b"GET /m/vormelperlane HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" +
             get, [400]),
            ("HTTP/1.0 without Host", b"GET /m/vormelperlane HTTP/1.0\r\n\r\n", [200]),
            ("chunked", b"POST /nope HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"0\r\n\r\n" + get.replace(b"\r\n\r\n", b"\r\nConnection: close\r\n\r\n"),
             [404, 200]),
        ]
        for label, data, statuses in cases:
            with self.subTest(label):
                answer = self.server.raw(data)
                self.assertEqual([int(answer[at + 9:at + 12]) for at in range(len(answer))
                                  if answer.startswith(b"HTTP/1.", at)], statuses)
                if statuses[-1] == 400:
                    self.assertIn(b"Connection: close", answer)

    def test_the_next_request_on_a_kept_connection_gets_the_header_time_out(self):
        # B's answer comes first and it then sends nothing (idle time-out,
        # 8 s); A's answer a second later, then the start of a request that
        # never ends (header time-out, 2 s, from its first byte). A closes
        # first: its headers do not get the idle time-out.
        self.start("--header-timeout", "2", "--idle-timeout", "8")
        request = b"GET /m/vormelperlane HTTP/1.1\r\nHost: x\r\n\r\n"

        def answered(s):
            data = b""
            while b"\r\n\r\n" not in data:
                data += s.recv(65536)
            head, body = data.split(b"\r\n\r\n", 1)
            length = int(next(l.split(b":")[1] for l in head.split(b"\r\n")
                              if l.lower().startswith(b"content-length")))
            while len(body) < length:
                body += s.recv(65536)
            return status_of(head)
        idle, slow = self.server.connect(timeout=30), self.server.connect(timeout=30)
        try:
            idle.sendall(request)
            self.assertEqual(answered(idle), 200)
            time.sleep(1)
            slow.sendall(request)
            self.assertEqual(answered(slow), 200)
            slow.sendall(b"GET /m/vormelperlane HTTP/1.1\r\nHo")
            selector = selectors.DefaultSelector()
            for label, s in (("idle", idle), ("slow", slow)):
                selector.register(s, selectors.EVENT_READ, label)
            closed = []
            while len(closed) < 2:
                for key, _ in selector.select(timeout=30):
                    try:
                        ended = not key.fileobj.recv(65536)
                    except ConnectionResetError:
                        ended = True
                    if ended:
                        closed.append(key.data)
                        selector.unregister(key.fileobj)
            self.assertEqual(closed, ["slow", "idle"])
        finally:
            idle.close()
            slow.close()

if __name__ == "__main__":
    unittest.main()
