#!/usr/bin/env python3
"""A reference vendor API server for the widget, on loopback only.

Serves the three endpoints that the widget calls:
  GET  /m/vormelperlane          the insurer list, from --data (sent as it is)
  GET  /upload/logos/<name>      a file of --logos (404 "Not Found" otherwise)
  POST /vormelperlane/tracking/  stores one report per line, as JSON with the
                                 form fields decoded, in --reports

--routes names a JSON file of special answers, by exact request path (or by
path prefix, for a key ending in "*"), for tests:
  {"/upload/logos/x.png": {"status": 302, "reason": "Found",
                           "headers": {"Location": "/elsewhere"}, "body": ""}}
A route may give its body as "body_base64" instead of "body", and may
misbehave: {"misbehave": "hang"} accepts the request and never answers (until
the client gives up); {"misbehave": "cut"} announces the whole body but sends
only its first half, then closes the connection; {"misbehave": "reset"} does
the same but resets the connection instead of closing it;
{"misbehave": "endless"} answers 200 without a length and sends its body (or
zeros) over and over until the client closes; {"misbehave": "chunked"} sends
its body in chunks of 16 KiB ("Transfer-Encoding: chunked"), without a length;
{"misbehave": "drip"} announces its body and sends it one byte every
"interval" seconds (default 1). {"ranges": true} answers a request for
"Range: bytes=N-" with 206 and the rest of the body from byte N, as a
download server does; {"length": N} announces N bytes whatever the body
holds; {"times": N} answers N requests, then gives way to the next route that
matches (a prefix route, or the ordinary answer). {"gzip": true} sends the body gzip-compressed
with "Content-Encoding: gzip", whatever the client asked for. The routes file
is read again whenever it changes, so a test may change the answers of a
running server. Every request line is appended to --requests when given, and
every request's method, path and headers, as one JSON line, to
--request-headers.

With --cert and --key it speaks HTTPS. It prints "listening on <port>" once ready
(--port 0 picks a free port).
"""
import argparse
import base64
import gzip
import json
import os
import re
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
import warnings
from email.parser import BytesParser
from email.policy import HTTP
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

LOOPBACK = ("127.0.0.1", "::1", "localhost")


def parse_multipart(content_type, body):
    """Decodes a multipart/form-data body into an ordered list of (name, value)."""
    message = BytesParser(policy=HTTP).parsebytes(
        b"Content-Type: " + content_type.encode("latin-1") + b"\r\n\r\n" + body)
    fields = []
    if not message.is_multipart():
        return fields
    for part in message.iter_parts():
        name = part.get_param("name", header="content-disposition")
        value = part.get_payload(decode=True) or b""
        fields.append([name, value.decode("utf-8", "replace")])
    return fields


class Handler(BaseHTTPRequestHandler):
    server_version = "VormelPerlaneReference/1.0"
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        if self.server.options.verbose:
            sys.stderr.write("vendor_server: " + fmt % args + "\n")

    def record(self):
        if self.server.options.requests:
            with open(self.server.options.requests, "a", encoding="utf-8") as log:
                log.write(f"{self.command} {self.path}\n")
        if self.server.options.request_headers:
            with open(self.server.options.request_headers, "a", encoding="utf-8") as log:
                log.write(json.dumps({"method": self.command, "path": self.path,
                                      "headers": dict(self.headers.items())}) + "\n")

    def answer(self, status, body=b"", reason=None, headers=None, content_type=None,
               length=None):
        if reason is None:
            self.send_response(status)
        else:
            # An empty reason phrase is allowed on the wire.
            self.log_request(status)
            self.send_response_only(status, reason)
            self.send_header("Server", self.version_string())
            self.send_header("Date", self.date_time_string())
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        if content_type:
            self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body) if length is None else int(length)))
        self.end_headers()
        self.wfile.write(body)

    def find_route(self):
        routes = self.server.current_routes()
        keys = [self.path] + [key for key in routes
                              if key.endswith("*") and self.path.startswith(key[:-1])]
        for key in keys:
            route = routes.get(key)
            if route is not None and self.server.take_use(key, route):
                return route
        return None

    def ranged(self, body, headers):
        """The part of `body` that a "Range: bytes=N-" request asks for, with
        its status and headers."""
        asked = re.fullmatch(r"bytes=(\d+)-", self.headers.get("Range", ""))
        if not asked or int(asked.group(1)) >= len(body):
            return 200, body
        start = int(asked.group(1))
        headers["Content-Range"] = f"bytes {start}-{len(body) - 1}/{len(body)}"
        return 206, body[start:]

    def special_route(self):
        route = self.find_route()
        if route is None:
            return False
        if "body_base64" in route:
            body = base64.b64decode(route["body_base64"])
        else:
            body = route.get("body", "").encode("utf-8")
        misbehaviour = route.get("misbehave")
        if misbehaviour == "endless":
            self.endless(body or bytes(65536))
            return True
        if misbehaviour == "drip":
            self.drip(body, float(route.get("interval", 1)))
            return True
        if misbehaviour == "chunked":
            self.chunked(body)
            return True
        headers = dict(route.get("headers") or {})
        if route.get("gzip"):
            body = gzip.compress(body)
            headers["Content-Encoding"] = "gzip"
        if misbehaviour == "hang":
            self.hang()
            return True
        if misbehaviour in ("cut", "reset"):
            self.send_response(route.get("status", 200))
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[:len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            if misbehaviour == "reset":
                # A close with a zero linger time sends RST instead of FIN;
                # first the client gets time to read what was sent.
                time.sleep(0.3)
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
                self.connection.close()
            else:
                self.connection.shutdown(socket.SHUT_RDWR)
            return True
        status = route.get("status", 200)
        if route.get("ranges"):
            status, body = self.ranged(body, headers)
        self.answer(status, body, route.get("reason"), headers, length=route.get("length"))
        return True

    def endless(self, chunk):
        """Sends `chunk` for ever, without announcing a length, 16 KiB a
        millisecond at most: as over a real network, the reader catches up.
        A local sender that never pauses keeps Qt's network thread reading
        plain HTTP in one loop, deaf to the client's abort."""
        self.close_connection = True
        self.send_response(200)
        self.send_header("Connection", "close")
        self.end_headers()
        piece = 16 * 1024
        try:
            while True:
                for start in range(0, len(chunk), piece):
                    self.wfile.write(chunk[start:start + piece])
                    time.sleep(0.001)
        except OSError:
            pass

    def chunked(self, body):
        """Sends `body` in chunks of 16 KiB, paced as endless() is, without a length."""
        self.close_connection = True
        self.send_response(200)
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        piece = 16 * 1024
        try:
            for start in range(0, len(body), piece):
                chunk = body[start:start + piece]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
                time.sleep(0.001)
            self.wfile.write(b"0\r\n\r\n")
        except OSError:
            pass

    def drip(self, body, interval):
        """Announces `body` and sends it a byte at a time."""
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            for i in range(len(body)):
                self.wfile.write(body[i:i + 1])
                self.wfile.flush()
                time.sleep(interval)
        except OSError:
            pass

    def hang(self):
        """Holds the connection without a word until the client closes it."""
        self.close_connection = True
        try:
            while self.connection.recv(4096):
                pass
        except OSError:
            pass

    def do_GET(self):
        self.record()
        if self.special_route():
            return
        path = urllib.parse.urlsplit(self.path).path
        if path == "/m/vormelperlane":
            return self.serve_data()
        if path.startswith("/upload/logos/"):
            return self.serve_logo(urllib.parse.unquote(path[len("/upload/logos/"):]))
        self.answer(404, b"", "Not Found")

    def do_POST(self):
        self.record()
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if self.special_route():
            return
        if self.path != "/vormelperlane/tracking/":
            return self.answer(404, b"", "Not Found")
        report = {
            "content_type": self.headers.get("Content-Type", ""),
            "content_length": self.headers.get("Content-Length", ""),
            "body_size": len(body),
            "fields": parse_multipart(self.headers.get("Content-Type", ""), body),
        }
        if self.server.options.reports:
            with open(self.server.options.reports, "a", encoding="utf-8") as log:
                log.write(json.dumps(report, ensure_ascii=False) + "\n")
        if self.server.options.raw_reports:
            with open(self.server.options.raw_reports, "ab") as raw:
                raw.write(body)
        self.answer(200, b"{}", content_type="application/json")

    def serve_data(self):
        if not self.server.options.data:
            return self.answer(404, b"", "Not Found")
        with open(self.server.options.data, "rb") as data:
            self.answer(200, data.read(), content_type="application/json")

    def serve_logo(self, name):
        folder = self.server.options.logos
        if not folder or not name or "/" in name or "\\" in name or name in (".", ".."):
            return self.answer(404, b"", "Not Found")
        path = os.path.join(folder, name)
        if not os.path.isfile(path):
            return self.answer(404, b"", "Not Found")
        with open(path, "rb") as logo:
            self.answer(200, logo.read(), content_type="application/octet-stream")


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, options):
        self.options = options
        self.routes = {}
        self.routes_stamp = None
        self.routes_lock = threading.Lock()
        self.uses = {}
        self.current_routes()
        if ":" in options.bind:
            self.address_family = socket.AF_INET6
        super().__init__((options.bind, options.port), Handler)


    def take_use(self, key, route):
        """Counts one use of a route; false once it has answered its "times"."""
        with self.routes_lock:
            used = self.uses.get(key, 0)
            if "times" in route and used >= route["times"]:
                return False
            self.uses[key] = used + 1
            return True

    def current_routes(self):
        """The routes file as it is now, read again when it changed."""
        if not self.options.routes:
            return self.routes
        with self.routes_lock:
            try:
                info = os.stat(self.options.routes)
                stamp = (info.st_mtime_ns, info.st_size, info.st_ino)
            except OSError:
                return self.routes
            if stamp != self.routes_stamp:
                with open(self.options.routes, encoding="utf-8") as routes:
                    self.routes = json.load(routes)
                self.routes_stamp = stamp
            return self.routes


def watch_parent(server):
    """Shuts the server down once its parent process is gone (a test program
    under Wine cannot stop a Linux child itself)."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        server.shutdown()

    threading.Thread(target=watch, daemon=True).start()


# Versions that a server can be pinned to, to test which ones clients accept.
TLS_VERSIONS = {"1.0": ssl.TLSVersion.TLSv1, "1.1": ssl.TLSVersion.TLSv1_1,
                "1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bind", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=8443)
    parser.add_argument("--data", help="JSON file answered at /m/vormelperlane")
    parser.add_argument("--logos", help="folder of logo files")
    parser.add_argument("--reports", help="file that receives one JSON report per line")
    parser.add_argument("--raw-reports", help="file that receives the raw report bodies")
    parser.add_argument("--requests", help="file that receives one request line per request")
    parser.add_argument("--request-headers",
                        help="file that receives each request's method, path and headers "
                             "as one JSON line")
    parser.add_argument("--routes", help="JSON file of special answers by path")
    parser.add_argument("--cert", help="certificate (PEM) for HTTPS")
    parser.add_argument("--key", help="private key (PEM) for HTTPS")
    parser.add_argument("--tls-version", choices=sorted(TLS_VERSIONS),
                        help="the only TLS version that the server speaks (default: any)")
    parser.add_argument("--pid-file", help="file that receives the server's process id")
    parser.add_argument("--exit-with-parent", action="store_true",
                        help="stop when the process that started the server ends")
    parser.add_argument("--verbose", action="store_true")
    options = parser.parse_args()
    if options.bind not in LOOPBACK:
        parser.error("the reference server listens on loopback only")

    server = Server(options)
    if options.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(options.cert, options.key)
        if options.tls_version:
            version = TLS_VERSIONS[options.tls_version]
            # Versions before 1.2 need OpenSSL's lowest security level to be offered.
            context.set_ciphers("DEFAULT:@SECLEVEL=0")
            with warnings.catch_warnings():  # 1.0 and 1.1 are deprecated: that is the point
                warnings.simplefilter("ignore", DeprecationWarning)
                context.minimum_version = context.maximum_version = version
        server.socket = context.wrap_socket(server.socket, server_side=True)
    if options.pid_file:
        with open(options.pid_file, "w", encoding="ascii") as pid_file:
            pid_file.write(f"{os.getpid()}\n")
    if options.exit_with_parent:
        watch_parent(server)
    print(f"listening on {server.server_address[1]}", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
