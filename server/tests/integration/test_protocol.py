"""Protocol limits and hostile clients, with raw bytes on loopback: each gets
its clear status or is cut off, and the server stays up with flat memory."""
import os
import resource
import socket
import time
import unittest

from harness import (ServerTestCase, post_report, read_all, status_of, stop_cluster, wait_for,
                     widget_report)

GET_LIST = b"GET /m/vormelperlane HTTP/1.1\r\nHost: x\r\n\r\n"


def tearDownModule():
    stop_cluster()


class ProtocolTest(ServerTestCase, unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 20000), hard))

    def setUp(self):
        self.server = self.start_server(None, "--header-timeout", "2", "--body-timeout", "2",
                                        "--idle-timeout", "2", "--report-rate", "30")

    def assert_alive(self):
        self.assertEqual(status_of(self.server.raw(GET_LIST)), 200)

    def open_connections(self):
        metrics = self.server.request("GET", "/metrics", management=True)[2].decode()
        line = next(l for l in metrics.splitlines()
                    if l.startswith('perlane_open_connections{listener="public"}'))
        return int(line.split()[-1])

    def test_limits_answer_with_their_status(self):
        cases = [
            ("header of 1 MB", b"GET /m/vormelperlane HTTP/1.1\r\nHost: x\r\nX-Big: " +
             b"a" * (1024 * 1024) + b"\r\n\r\n", 431),
            ("100 header fields", b"GET /m/vormelperlane HTTP/1.1\r\n" +
             b"".join(b"X-%d: 1\r\n" % i for i in range(100)) + b"\r\n", 431),
            ("garbage request line", b"HELLO\r\n\r\n", 400),
            ("bad version", b"GET / HTTP/9.9\r\n\r\n", 400),
            ("announced 1 GB report", b"POST /vormelperlane/tracking/ HTTP/1.1\r\nHost: x\r\n"
             b"Content-Type: multipart/form-data; boundary=margin\r\n"
             b"Content-Length: 1073741824\r\n\r\n", 413),
            ("chunked past 16 KiB", b"POST /vormelperlane/tracking/ HTTP/1.1\r\nHost: x\r\n"
             b"Transfer-Encoding: chunked\r\n\r\n" + (b"1000\r\n" + b"x" * 4096 + b"\r\n") * 5, 413),
            ("bad escape in a logo name", b"GET /upload/logos/%zz.png HTTP/1.1\r\nHost: x\r\n\r\n", 400),
            ("escaped traversal", b"GET /upload/logos/..%2F..%2Fetc%2Fpasswd HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            ("escaped dots", b"GET /upload/logos/%2e%2e HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            ("NUL in a logo name", b"GET /upload/logos/april%00.png HTTP/1.1\r\nHost: x\r\n\r\n", 404),
            ("raw traversal", b"GET /upload/logos/../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404),
        ]
        for label, data, status in cases:
            with self.subTest(label):
                self.assertEqual(status_of(self.server.raw(data)), status)
        self.assert_alive()

    def test_a_streamed_1_gb_body_is_refused_early(self):
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=5) as s:
            s.sendall(b"POST /vormelperlane/tracking/ HTTP/1.1\r\nHost: x\r\n"
                      b"Content-Type: multipart/form-data; boundary=margin\r\n"
                      b"Content-Length: 1073741824\r\n\r\n")
            sent = 0
            chunk = b"x" * 65536
            try:
                while sent < 1024 ** 3:
                    s.sendall(chunk)
                    sent += len(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass
            answer = read_all(s)
        self.assertLess(sent, 64 * 1024 * 1024)  # the server closed long before
        if answer:  # the 413 may be lost when the server resets a connection that still sends
            self.assertEqual(status_of(answer), 413)
        self.assert_alive()

    def test_pipelined_requests_are_answered_in_order(self):
        answer = self.server.raw(GET_LIST + b"GET /nope HTTP/1.1\r\nHost: x\r\n"
                                 b"Connection: close\r\n\r\n")
        first = answer.index(b"HTTP/1.1 200")
        second = answer.index(b"HTTP/1.1 404")
        self.assertLess(first, second)

    def test_slow_clients_are_cut_off(self):
        for label, data in (("headers never end", b"GET /m/vormelperlane HTTP/1.1\r\nHost: x\r\n"),
                            ("body never ends", b"POST /vormelperlane/tracking/ HTTP/1.1\r\n"
                             b"Host: x\r\nContent-Length: 100\r\n\r\nabc"),
                            ("silent", b"")):
            with self.subTest(label):
                with socket.create_connection(("127.0.0.1", self.server.port), timeout=15) as s:
                    s.sendall(data)
                    # The server closes it (the read ends) well before our own 15 s.
                    self.assertEqual(read_all(s), b"")

    def test_report_flood_from_one_address(self):
        statuses = [post_report(self.server, widget_report())[0] for _ in range(40)]
        self.assertEqual(statuses[:30], [200] * 30)
        self.assertEqual(set(statuses[30:]), {429})
        self.assertEqual(self.server.storage.query("SELECT COUNT(*) FROM reports"), [["30"]])
        self.assert_alive()

    def idle_round(self, count):
        # One connection per client address (127.1.x.y): the per-address
        # cap stays out of the way.
        sockets = []
        try:
            for i in range(count):
                s = socket.socket()
                s.bind((f"127.1.{i // 250}.{1 + i % 250}", 0))
                s.connect(("127.0.0.1", self.server.port))
                sockets.append(s)
            wait_for(lambda: self.open_connections() >= count - 10, timeout=30,
                     message="idle connections not all accepted")
            self.assert_alive()  # served while they sit idle
            # The header time-out closes every one of them.
            wait_for(lambda: self.open_connections() == 0, timeout=30,
                     message="idle connections not closed")
        finally:
            for s in sockets:
                s.close()

    @unittest.skipIf(os.environ.get("PERLANE_SANITIZED") == "1",
                     "resident sizes mean nothing under AddressSanitizer")
    def test_10000_idle_connections_then_flat_memory(self):
        # Time enough to open all 10,000 before the first are cut off. One
        # malloc arena: with one per I/O thread, glibc keeps a different
        # amount cached from round to round, which hides what a leak would add.
        self.server = self.start_server(None, "--header-timeout", "5",
                                        env={"MALLOC_ARENA_MAX": "1"})
        self.idle_round(10000)
        after_first = self.server.rss_kib()
        for _ in range(3):
            self.idle_round(10000)
        after_fourth = self.server.rss_kib()
        # 30,000 more connections keep under 2 MiB: less than 70 bytes each.
        self.assertLess(after_fourth - after_first, 2048,
                        f"resident size grew from {after_first} KiB to {after_fourth} KiB")
        self.assert_alive()

if __name__ == "__main__":
    unittest.main()
