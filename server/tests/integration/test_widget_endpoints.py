"""The widget's three endpoints on the real server: the list, logos and
usage reports, byte for byte what the widget relies on."""
import gzip
import json
import unittest

import http.client
import ssl
import tempfile

from harness import (SEED, ServerTestCase, make_certificate, post_report, read_all, report_body,
                     stop_cluster, widget_report)
from list_forms import check_list_forms


def tearDownModule():
    stop_cluster()


def seed_rows():
    rows = []
    with open(SEED, encoding="utf-8") as seed:
        for line in seed:
            line = line.rstrip("\n")
            if line and not line.startswith("#"):
                name, phone, logo, treatment = line.split("\t")
                rows.append({"name": name, "phone": phone, "logo": logo,
                             "treatment": int(treatment)})
    return rows


class ListTest(ServerTestCase, unittest.TestCase):

    def test_serves_the_seed_as_version_21(self):
        server = self.start_server()
        status, headers, body = server.request("GET", "/m/vormelperlane")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "application/json; charset=utf-8")
        answer = json.loads(body)
        self.assertEqual(answer["result"]["data_version"], 21)
        self.assertEqual(answer["result"]["data"], seed_rows())
        self.assertEqual(len(answer["result"]["data"]), 682)
        self.assertTrue(headers["ETag"].startswith('"v21-'))
        self.assertTrue(headers["Last-Modified"].endswith(" GMT"))

    def test_head_and_conditional_get(self):
        server = self.start_server()
        _, headers, body = server.request("GET", "/m/vormelperlane")
        status, head_headers, head_body = server.request("HEAD", "/m/vormelperlane")
        self.assertEqual((status, head_body), (200, b""))
        self.assertEqual(int(head_headers["Content-Length"]), len(body))
        self.assertEqual(head_headers["ETag"], headers["ETag"])
        status, _, cached = server.request("GET", "/m/vormelperlane",
                                           headers={"If-None-Match": headers["ETag"]})
        self.assertEqual((status, cached), (304, b""))
        status, _, _ = server.request("GET", "/m/vormelperlane",
                                      headers={"If-None-Match": '"v20-old"'})
        self.assertEqual(status, 200)

    def test_forms_tags_and_conditional_answers(self):
        server = self.start_server()
        answers = check_list_forms(self, server)
        # The gzip form is the one stored with the version, not made per request.
        stored = server.storage.query(
            "SELECT hex(body_gzip) FROM versions WHERE number = 21" if server.storage.url is None
            else "SELECT encode(body_gzip, 'hex') FROM versions WHERE number = 21")
        self.assertEqual(bytes.fromhex(stored[0][0]), answers["gzip"][1])

    def test_no_accept_encoding_and_a_304_on_one_connection(self):
        server = self.start_server()
        _, plain_headers, plain = server.request("GET", "/m/vormelperlane")
        gzip_tag = server.request("HEAD", "/m/vormelperlane",
                                  headers={"Accept-Encoding": "gzip"})[1]["ETag"]
        with server.connect() as s:
            s.sendall(b"GET /m/vormelperlane HTTP/1.1\r\nHost: a\r\nAccept-Encoding: gzip\r\n"
                      b"If-None-Match: " + gzip_tag.encode() + b"\r\n\r\n"
                      b"GET /m/vormelperlane HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n")
            answer = read_all(s)
        # The 304 ends with its header block: the next answer follows at once.
        first, rest = answer.split(b"\r\n\r\n", 1)
        first += b"\r\n"
        self.assertTrue(first.startswith(b"HTTP/1.1 304 "), first)
        self.assertIn(b"\r\nETag: " + gzip_tag.encode() + b"\r\n", first)
        self.assertTrue(rest.startswith(b"HTTP/1.1 200 OK\r\n"), rest[:100])
        head, body = rest.split(b"\r\n\r\n", 1)
        head += b"\r\n"
        # No Accept-Encoding at all: the plain form, as before.
        self.assertNotIn(b"Content-Encoding", head)
        self.assertIn(b"\r\nETag: " + plain_headers["ETag"].encode() + b"\r\n", head)
        self.assertEqual(body, plain)

    def test_a_version_published_before_the_gzip_form_gets_one(self):
        storage = self.make_storage()
        first = self.start_server(storage)
        _, headers, plain = first.request("GET", "/m/vormelperlane")
        self.stop_cleanly(first)
        # The database as it was before the gzip form was stored (and what came after).
        for sql in ("DROP TABLE update_releases", "DROP TABLE update_checks",
                    "DROP TABLE update_attempts", "ALTER TABLE versions DROP COLUMN body_gzip",
                    "DELETE FROM schema_migrations WHERE version >= 4"):
            storage.query(sql)
        server = self.start_server(storage, seed=False)
        self.assertIn("applied schema migration 4", server.output())
        status, gzip_headers, gzipped = server.request("GET", "/m/vormelperlane",
                                                       headers={"Accept-Encoding": "gzip"})
        self.assertEqual((status, gzip_headers["Content-Encoding"]), (200, "gzip"))
        self.assertEqual(gzip_headers["ETag"], headers["ETag"][:-1] + '-gzip"')
        self.assertEqual(gzip.decompress(gzipped), plain)
        self.assertEqual(server.request("GET", "/m/vormelperlane",
                                        headers={"If-None-Match": gzip_headers["ETag"]})[0], 304)

    def test_a_query_string_is_the_same_list(self):
        server = self.start_server()
        status, _, body = server.request("GET", "/m/vormelperlane?x=1")
        self.assertEqual((status, json.loads(body)["result"]["data_version"]), (200, 21))

    def test_https_with_the_servers_own_certificate(self):
        folder = tempfile.mkdtemp(prefix="perlane-tls-")
        cert, key = make_certificate(folder)
        server = self.start_server(None, "--tls-cert", cert, "--tls-key", key)
        connection = http.client.HTTPSConnection(
            "127.0.0.1", server.port, context=ssl.create_default_context(cafile=cert), timeout=10)
        connection.request("GET", "/m/vormelperlane")
        response = connection.getresponse()
        self.assertEqual(response.status, 200)
        self.assertEqual(json.loads(response.read())["result"]["data_version"], 21)
        connection.close()
        # Plain HTTP on the HTTPS port gets no answer; the server carries on.
        self.assertNotEqual(server.raw(b"GET /m/vormelperlane HTTP/1.1\r\n\r\n")[:8],
                            b"HTTP/1.1")
        self.assertEqual(server.request("GET", "/healthz", management=True)[0], 200)

    def test_no_version_yet_is_503(self):
        server = self.start_server(None, seed=False)
        self.assertEqual(server.request("GET", "/m/vormelperlane")[0], 503)

    def test_other_paths_and_methods(self):
        server = self.start_server()
        for method, path, status in (("GET", "/", 404), ("GET", "/m/vormelperlane/", 404),
                                     ("GET", "/api/draft", 404), ("GET", "/metrics", 404),
                                     ("GET", "/upload/logos/", 404),
                                     ("POST", "/m/vormelperlane", 405),
                                     ("GET", "/vormelperlane/tracking/", 405),
                                     ("DELETE", "/m/vormelperlane", 405)):
            with self.subTest(method=method, path=path):
                self.assertEqual(server.request(method, path)[0], status)


class ReportTest(ServerTestCase, unittest.TestCase):

    def test_stores_the_ten_fields_and_answers_after_commit(self):
        server = self.start_server()
        values = widget_report(ShowCardViewCounter="", LaunchCounter=12,
                               OSVersionReadable="Windows 11 Famille 23H2 é")
        status, _, body = post_report(server, values)
        self.assertEqual((status, body), (200, b"{}"))
        rows = server.storage.query(
            "SELECT uuid, os_type, os_version, os_version_readable, launch_counter, "
            "show_card_view_counter, show_main_view_counter, dont_ask_before_quit, "
            "mutuelle_file_opened_counter FROM reports")
        self.assertEqual(rows, [[values["Uuid"], "windows", "10", "Windows 11 Famille 23H2 é",
                                 "12", "", "1", "0", "0"]])
        # Nothing about the client is kept: the table holds the report's fields alone.
        columns = server.storage.query(
            "SELECT name FROM pragma_table_info('reports')" if server.storage.url is None else
            "SELECT column_name FROM information_schema.columns WHERE table_name = 'reports'")
        self.assertFalse({c[0] for c in columns} & {"ip", "address", "peer", "user_agent"})

    def test_other_boundaries_and_unknown_fields(self):
        server = self.start_server()
        body = report_body(widget_report(), boundary="----WebKitFormBoundary7MA4YWxk")
        extra = body.replace(b"--\r\n", b"\r\nContent-Disposition: form-data; "
                                       b"name=\"Unknown\"\r\n\r\nx\r\n------WebKitFormBoundary"
                                       b"7MA4YWxk--\r\n")
        for label, content_type, payload in (
                ("quoted", 'multipart/form-data; boundary="----WebKitFormBoundary7MA4YWxk"', body),
                ("unknown field", "multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxk",
                 extra)):
            with self.subTest(label):
                status, _, _ = server.request("POST", "/vormelperlane/tracking/", payload,
                                              {"Content-Type": content_type})
                self.assertEqual(status, 200)
        self.assertEqual(server.storage.query("SELECT COUNT(*) FROM reports"), [["2"]])

    def test_refused_values_store_nothing(self):
        server = self.start_server()
        cases = {"uuid without braces": widget_report(Uuid="0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9"),
                 "negative counter": widget_report(LaunchCounter=-1),
                 "counter not a number": widget_report(MutuelleFileOpenedCounter="abc"),
                 "quit choice": widget_report(DontAskBeforeQuit="yes")}
        for label, values in cases.items():
            with self.subTest(label):
                self.assertEqual(post_report(server, values)[0], 400)
        for label, content_type, payload in (
                ("no boundary", "multipart/form-data", report_body(widget_report())),
                ("not multipart", "application/json", b"{}"),
                ("truncated", "multipart/form-data; boundary=margin",
                 report_body(widget_report())[:-20])):
            with self.subTest(label):
                status, _, _ = server.request("POST", "/vormelperlane/tracking/", payload,
                                              {"Content-Type": content_type})
                self.assertEqual(status, 400)
        self.assertEqual(server.storage.query("SELECT COUNT(*) FROM reports"), [["0"]])

    def test_body_over_16_kib_is_413(self):
        server = self.start_server()
        values = widget_report(OSVersionReadable="x" * 17000)
        self.assertEqual(post_report(server, values)[0], 413)
        self.assertEqual(server.storage.query("SELECT COUNT(*) FROM reports"), [["0"]])


if __name__ == "__main__":
    unittest.main()
