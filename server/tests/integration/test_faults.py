"""Hostile requests on the real server: none takes it down or stalls what the
widgets and the operators need (a picture that quotes bad bytes, a JPEG of a
thousand scans, log-in floods, a stopped process holding the write lock,
idle sockets, an unread standard output), and none skews the vendor's figures
(huge counters, a forged X-Real-IP, failed log-ins from the team's address).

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

from crafted import png_with_profile_name, progressive_jpeg
from harness import (DATABASE, Api, ServerTestCase, post_report, report_body, start_report_load,
                     status_of, stop_cluster, wait_for, widget_report)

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


def answers(server, requests, timeout=120):
    """Sends every request (label, bytes, management[, source address]) on
    its own connection, all before reading any; returns {label: (status,
    seconds)} with the time at which each whole answer had arrived."""
    selector = selectors.DefaultSelector()
    start = time.monotonic()
    for label, data, management, *source in requests:
        s = server.connect(management=management, source=(source or ["127.0.0.1"])[0])
        s.sendall(data)
        s.setblocking(False)
        selector.register(s, selectors.EVENT_READ, [label, b""])
    done = {}
    while len(done) < len(requests) and time.monotonic() - start < timeout:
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

    def assert_probes_first(self, timings, flood_labels, what):
        flood = [timings[label][1] for label in flood_labels if label in timings]
        for label, *_ in probes():
            self.assertEqual(timings[label][0], 404 if label == "logo miss" else 200)
            print(f"\n{what}: {label} answered in {timings[label][1] * 1000:.0f} ms; "
                  f"the flood's answers took {min(flood):.2f} to {max(flood):.2f} s")
            self.assertLess(timings[label][1], max(flood), f"{label} waited behind {what}")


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

        # Two such uploads at once: decoded off the threads that answer the widgets.
        scans = progressive_jpeg(4096, 4096, 1001)
        headers = {"Cookie": editor.cookie, "X-CSRF-Token": editor.csrf,
                   "Content-Type": "image/jpeg"}
        uploads = [(f"upload {i}", http("POST", f"/api/draft/logos/scans{i}.jpg", scans, headers),
                    True) for i in range(2)]
        timings = answers(self.server, uploads + probes())
        self.assertEqual([timings[label][0] for label, *_ in uploads], [400, 400])
        self.assert_probes_first(timings, [label for label, *_ in uploads],
                                 "two 1,001-scan JPEG uploads")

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
                timings = answers(self.server, logins + probes())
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
        self.assertGreater(dropped, batches * 1000)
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


if __name__ == "__main__":
    unittest.main()
