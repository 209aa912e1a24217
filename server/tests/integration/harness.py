"""Starts the real perlane-server for integration tests, on loopback with
free ports, against SQLite (a temporary data folder) or PostgreSQL (a private
cluster made with Debian's initdb and pg_ctl, on a Unix socket in a
temporary folder, stopped at the end). PERLANE_TEST_DATABASE chooses.
"""
import contextlib
import http.client
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import uuid

# The repository this file is in: the widget's end-to-end tests use this
# harness too, from their own project folder.
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
SERVER_BIN = os.environ.get("PERLANE_SERVER_BIN") or os.path.join(
    SOURCE_DIR, "build-server", "perlane-server")
DATABASE = os.environ.get("PERLANE_TEST_DATABASE", "sqlite")
SEED = os.path.join(SOURCE_DIR, "data", "mutuelles.tsv")
# The management page as the build puts it together (server/page and the widget's pictures).
PAGE_DIR = os.path.join(os.path.dirname(SERVER_BIN), "page")
PG_BIN = "/usr/lib/postgresql/15/bin"


def wait_for(condition, timeout=10.0, interval=0.05, message="condition not met"):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{message} (after {timeout} s)")
        time.sleep(interval)


class PostgresCluster:
    """A throwaway cluster; as root it runs as the postgres user (initdb refuses root)."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="perlane-pg-")
        self.data = os.path.join(self.folder, "data")
        self.socket_dir = self.folder
        self.databases = 0
        self.as_user = []
        if os.geteuid() == 0:
            user = pwd.getpwnam("postgres")
            os.chown(self.folder, user.pw_uid, user.pw_gid)
            self.as_user = ["runuser", "-u", "postgres", "--"]
        os.chmod(self.folder, 0o755)

    def _run(self, args, **kwargs):
        return subprocess.run(self.as_user + args, check=True, capture_output=True, text=True,
                              timeout=120, **kwargs)

    def start(self):
        self._run([f"{PG_BIN}/initdb", "-D", self.data, "-A", "trust", "-U", "postgres",
                   "--no-sync", "-E", "UTF8"])
        self._run([f"{PG_BIN}/pg_ctl", "-D", self.data, "-l", os.path.join(self.folder, "log"),
                   "-w", "-o", f"-k {self.socket_dir} -c listen_addresses='' "
                   "-c max_connections=200 -c synchronous_commit=on", "start"])
        return self

    def stop(self):
        with contextlib.suppress(Exception):
            self._run([f"{PG_BIN}/pg_ctl", "-D", self.data, "-m", "immediate", "-w", "stop"])
        shutil.rmtree(self.folder, ignore_errors=True)

    def psql(self, sql, database="postgres"):
        return self._run([f"{PG_BIN}/psql", "-h", self.socket_dir, "-U", "postgres", "-d",
                          database, "-At", "-c", sql]).stdout

    def new_database(self):
        self.databases += 1
        name = f"perlane_{self.databases}"
        self.psql(f"CREATE DATABASE {name}")
        return f"postgresql:///{name}?host={self.socket_dir}&user=postgres"


_cluster = None


def cluster():
    """The module's PostgreSQL cluster, started on first use."""
    global _cluster
    if _cluster is None:
        _cluster = PostgresCluster().start()
    return _cluster


def stop_cluster():
    global _cluster
    if _cluster is not None:
        _cluster.stop()
        _cluster = None


class Storage:
    """One database for one or more server processes."""

    def __init__(self, kind=DATABASE):
        self.kind = kind
        self.folder = tempfile.mkdtemp(prefix="perlane-server-test-")
        self.url = cluster().new_database() if kind == "postgresql" else None

    def arguments(self):
        return ["--database", self.url] if self.url else ["--data", self.folder]

    def query(self, sql):
        """Rows of a query, as lists of text (for checks of what is stored)."""
        if self.url:
            name = self.url.split("///")[1].split("?")[0]
            out = cluster().psql(sql, name)
            return [line.split("|") for line in out.splitlines() if line]
        out = subprocess.run(["sqlite3", "-separator", "|",
                              os.path.join(self.folder, "perlane.sqlite"), sql],
                             check=True, capture_output=True, text=True).stdout
        return [line.split("|") for line in out.splitlines() if line]

    def cleanup(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def command(self, *args, stdin=""):
        return subprocess.run([SERVER_BIN, *args, *self.arguments()], input=stdin,
                              capture_output=True, text=True, timeout=60)

    def add_account(self, name, role, password):
        result = self.command("add-account", name, "--role", role, stdin=password + "\n")
        if result.returncode != 0:
            raise RuntimeError(f"add-account failed: {result.stderr}")


class Server:
    """The real server process on loopback, with free ports."""

    def __init__(self, storage, *extra, seed=True, env=None, drain=True):
        self.storage = storage
        self.log_path = os.path.join(storage.folder, f"server-{uuid.uuid4().hex[:6]}.log")
        self.log = open(self.log_path, "wb")
        args = [SERVER_BIN, "serve", "--port", "0", "--management-port", "0",
                *storage.arguments(), *extra]
        if seed:
            args += ["--seed", SEED]
        args += ["--page-dir", PAGE_DIR]
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log,
                                        start_new_session=True,
                                        env=dict(os.environ, **(env or {})))
        try:
            self.port = int(self._line("listening on ").split()[-1])
            self.management_port = int(self._line("management listening on ").split()[-1])
        except Exception:
            self.stop()
            raise RuntimeError(f"server did not start:\n{self.output()}")
        # Access lines go to standard output: keep draining it (a test of
        # an unread output starts draining later, or never).
        self.access_log = []
        if drain:
            self.drain()

    def _line(self, prefix):
        line = self.process.stdout.readline().decode()
        if not line.startswith(prefix):
            raise RuntimeError(line)
        return line

    def drain(self):
        import threading

        def read():
            for line in self.process.stdout:
                self.access_log.append(line.decode(errors="replace"))
        threading.Thread(target=read, daemon=True).start()

    def output(self):
        if not self.log.closed:
            self.log.flush()
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def stop(self, sig=signal.SIGTERM):
        if self.process.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(self.process.pid, sig)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(5)
        self.log.close()
        with contextlib.suppress(Exception):
            self.process.stdout.close()

    def rss_kib(self):
        with open(f"/proc/{self.process.pid}/status") as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        return 0

    @property
    def page_url(self):
        return f"http://127.0.0.1:{self.management_port}"

    def request(self, method, path, body=None, headers=None, management=False, timeout=10):
        return exchange(http.client.HTTPConnection(
            "127.0.0.1", self.management_port if management else self.port, timeout=timeout),
            method, path, body, headers)

    def connect(self, management=False, source="127.0.0.1", timeout=10.0):
        """A socket to the public (or management) port from a chosen loopback
        address, such as 127.0.0.2: another client as the server sees it."""
        s = socket.socket()
        s.settimeout(timeout)
        s.bind((source, 0))
        s.connect(("127.0.0.1", self.management_port if management else self.port))
        return s

    def raw(self, data, read_timeout=5.0, management=False):
        """Sends raw bytes on a new connection; returns everything read until close or time-out."""
        with socket.create_connection(("127.0.0.1", self.management_port if management
                                       else self.port), timeout=read_timeout) as s:
            try:
                s.sendall(data)
            except (BrokenPipeError, ConnectionResetError):
                pass  # refused before the last byte: its answer is still to be read
            return read_all(s)


def exchange(connection, method, path, body=None, headers=None):
    """One request on a new connection: (status, headers, body)."""
    try:
        connection.request(method, path, body=body, headers=headers or {})
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def start_report_load(target, threads, per_thread):
    """Posts widget reports from several threads through `target` (a Server or
    Nginx); returns the threads and the list that collects the identifiers of
    the reports answered 200."""
    import threading
    answered, lock = [], threading.Lock()

    def load():
        for _ in range(per_thread):
            values = widget_report()
            try:
                status = target.request("POST", "/vormelperlane/tracking/", report_body(values),
                                        {"Content-Type": "multipart/form-data; boundary=margin"})[0]
            except OSError:
                status = None
            if status == 200:
                with lock:
                    answered.append(values["Uuid"])
    workers = [threading.Thread(target=load) for _ in range(threads)]
    for worker in workers:
        worker.start()
    return workers, answered


def read_all(s):
    chunks = []
    with contextlib.suppress(socket.timeout, ConnectionResetError):
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            chunks.append(chunk)
    return b"".join(chunks)


def status_of(raw_answer):
    if not raw_answer.startswith(b"HTTP/1.1 "):
        return None
    return int(raw_answer[9:12])


FIELDS = ["Uuid", "OSType", "OSVersion", "OSVersionReadable", "LaunchCounter",
          "ShowCardViewCounter", "ShowMainViewCounter", "DontAskBeforeQuit",
          "MutuelleFileOpenedCounter"]


def report_body(values, boundary="margin"):
    """A report body as the widget builds it (action field, then the nine keys)."""
    lines = [f"--{boundary}", 'Content-Disposition: form-data; name="action"', "",
             "/api/vormelperlane/tracking/", f"--{boundary}"]
    for index, key in enumerate(FIELDS):
        lines += [f'Content-Disposition: form-data; name="{key}"', "", str(values.get(key, "")),
                  f"--{boundary}--" if index == len(FIELDS) - 1 else f"--{boundary}"]
    return ("\r\n".join(lines) + "\r\n").encode()


def new_uuid():
    return "{" + str(uuid.uuid4()) + "}"


def widget_report(**values):
    defaults = {"Uuid": new_uuid(), "OSType": "windows", "OSVersion": "10",
                "OSVersionReadable": "Windows 10 Version 22H2", "LaunchCounter": 1,
                "ShowMainViewCounter": 1, "DontAskBeforeQuit": 0,
                "MutuelleFileOpenedCounter": 0}
    defaults.update(values)
    return defaults


def post_report(server, values, boundary="margin"):
    return server.request("POST", "/vormelperlane/tracking/", report_body(values, boundary),
                          {"Content-Type": f"multipart/form-data; boundary={boundary}"})


class Api:
    """A logged-in client of the management API: session cookie and anti-forgery token."""

    def __init__(self, server, name, password):
        self.server = server
        self.cookie = None
        self.csrf = None
        status, headers, body = self.call("POST", "/api/login",
                                          {"name": name, "password": password}, csrf=False)
        if status != 200:
            raise AssertionError(f"log-in of {name} failed: {status} {body}")
        self.cookie = headers["Set-Cookie"].split(";")[0]
        self.csrf = json.loads(body)["csrf_token"]

    def call(self, method, path, payload=None, csrf=True, raw=None, content_type=None):
        headers = {}
        if self.cookie:
            headers["Cookie"] = self.cookie
        if csrf and self.csrf:
            headers["X-CSRF-Token"] = self.csrf
        body = raw
        if payload is not None:
            body = json.dumps(payload).encode()
            headers["Content-Type"] = "application/json"
        if content_type:
            headers["Content-Type"] = content_type
        return self.server.request(method, path, body, headers, management=True)

    def json(self, method, path, payload=None, expect=200, **kwargs):
        status, _, body = self.call(method, path, payload, **kwargs)
        if status != expect:
            raise AssertionError(f"{method} {path}: {status} (expected {expect}): {body[:500]}")
        return json.loads(body) if body else None

    def seen(self, **fields):
        """An approve's body for the draft as it is now: the revision a
        reviewer who has just read it names, and `fields`."""
        return dict(fields, revision=self.json("GET", "/api/draft?limit=1")["revision"])


def solid_png(width, height, rgb, text_chunk=None):
    import struct
    import zlib

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    row = b"\x00" + bytes(rgb) * width
    extra = chunk(b"tEXt", text_chunk) if text_chunk else b""
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) + extra +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


class ServerTestCase:
    """Mixin: a fresh storage per test, the cluster once per module."""

    def make_storage(self):
        storage = Storage()
        self.addCleanup(storage.cleanup)
        return storage

    def start_server(self, storage=None, *extra, seed=True, env=None, drain=True):
        storage = storage or self.make_storage()
        server = Server(storage, *extra, seed=seed, env=env, drain=drain)
        self.addCleanup(self.stop_cleanly, server)
        return server

    def stop_cleanly(self, server):
        """Stops the server with SIGTERM; it must end with status 0 (a crash
        or a sanitizer report at shutdown fails the test), unless the test
        killed it on purpose."""
        killed = server.process.poll() is not None
        server.stop()
        if not killed:
            self.assertEqual(server.process.returncode, 0,
                             f"the server did not stop cleanly:\n{server.output()[-3000:]}")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_certificate(folder):
    """A self-signed certificate for 127.0.0.1; returns (certificate, key) paths."""
    cert, key = os.path.join(folder, "cert.pem"), os.path.join(folder, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


SITE_FILE = os.path.join(SOURCE_DIR, "server", "packaging", "nginx", "perlane-server.conf")


class Nginx:
    """nginx with the shipped site file, its upstream, port and certificate
    changed to the test's own."""

    def __init__(self, upstream_ports, folder=None):
        import re
        self.folder = folder or tempfile.mkdtemp(prefix="perlane-nginx-")
        os.chmod(self.folder, 0o755)
        for name in ("body", "proxy", "fastcgi", "uwsgi", "scgi"):
            os.makedirs(os.path.join(self.folder, name), mode=0o777, exist_ok=True)
            os.chmod(os.path.join(self.folder, name), 0o777)
        self.cert, self.key = make_certificate(self.folder)
        os.chmod(self.key, 0o644)
        self.port = free_port()
        with open(SITE_FILE, encoding="utf-8") as site:
            text = site.read()
        servers = "".join(f"    server 127.0.0.1:{p} max_fails=1 fail_timeout=5s;\n"
                          for p in upstream_ports)
        text = re.sub(r"    server 127\.0\.0\.1:8080[^\n]*\n", servers, text)
        text = text.replace("listen 443 ssl;", f"listen 127.0.0.1:{self.port} ssl;")
        text = text.replace("listen [::]:443 ssl;\n", "")
        text = re.sub(r"ssl_certificate [^;]+;", f"ssl_certificate {self.cert};", text)
        text = re.sub(r"ssl_certificate_key [^;]+;", f"ssl_certificate_key {self.key};", text)
        site_path = os.path.join(self.folder, "site.conf")
        with open(site_path, "w", encoding="utf-8") as site:
            site.write(text)
        main = os.path.join(self.folder, "nginx.conf")
        temp = "".join(f"    {name}_temp_path {self.folder}/{folder_name};\n" for name, folder_name in
                       (("client_body", "body"), ("proxy", "proxy"), ("fastcgi", "fastcgi"),
                        ("uwsgi", "uwsgi"), ("scgi", "scgi")))
        with open(main, "w", encoding="utf-8") as conf:
            conf.write(f"worker_processes 2;\npid {self.folder}/nginx.pid;\n"
                       f"error_log {self.folder}/error.log;\n"
                       "events { worker_connections 4096; }\n"
                       # Compression on for JSON everywhere, as an operator
                       # may set it: the site must still pass the list's
                       # answers through as the server made them.
                       "http {\n    access_log off;\n    gzip on;\n    gzip_vary on;\n"
                       "    gzip_proxied any;\n    gzip_types application/json;\n"
                       f"{temp}    include {site_path};\n}}\n")
        self.process = subprocess.Popen(["nginx", "-p", self.folder, "-c", main, "-g",
                                         "daemon off;"], start_new_session=True,
                                        stderr=subprocess.PIPE)
        wait_for(self._accepting, message="nginx did not start")

    def _accepting(self):
        if self.process.poll() is not None:
            raise RuntimeError(f"nginx ended: {self.process.stderr.read().decode()}")
        with contextlib.suppress(OSError):
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        return False

    def request(self, method, path, body=None, headers=None, timeout=10):
        import ssl
        context = ssl.create_default_context(cafile=self.cert)
        return exchange(http.client.HTTPSConnection("127.0.0.1", self.port, context=context,
                                                    timeout=timeout),
                        method, path, body, headers)

    def stop(self):
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.process.wait(10)
        with contextlib.suppress(ProcessLookupError):
            os.killpg(self.process.pid, signal.SIGKILL)
        self.process.wait(5)
        self.process.stderr.close()
        shutil.rmtree(self.folder, ignore_errors=True)
