#!/usr/bin/env python3
"""Runs every benchmark and prints one table of figures. Never fails on a time.

Expects: the benchmark build in build-bench (scripts/bench.sh makes it) and a
display (scripts/bench.sh runs this under a private Xvfb screen).
"""
import contextlib
import gzip
import json
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent.parent
BUILD = ROOT / "build-bench"
WIDGET = BUILD / "VormelPerlane"
MINIMAL = BUILD / "benchmarks" / "minimal_quick"
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
# Which parts to run (BENCH_PARTS=startup,idle for instance); all by default.
PARTS = set(os.environ.get("BENCH_PARTS",
                           "keystroke,refresh,startup,idle,handover,wire").split(","))
NGINX_CONF = ROOT / "widget" / "tests" / "data" / "nginx-list.conf.in"
SEED_LIST = ROOT / "data" / "mutuelles.tsv"


def run_lines(command):
    out = subprocess.run(command, capture_output=True, text=True, check=False)
    return [line for line in out.stdout.splitlines() if line.startswith("|")]


def isolated_env(home, renderer):
    """Environment of one benchmark installation. `renderer`: "default" (each
    program's own), "software" or "opengl"."""
    env = dict(os.environ)
    env.update({
        "HOME": str(home), "XDG_CONFIG_HOME": str(home / "config"),
        "XDG_DATA_HOME": str(home / "data"), "XDG_CACHE_HOME": str(home / "cache"),
        "XDG_RUNTIME_DIR": str(home / "runtime"),
        "VORMELPERLANE_API_URL": "http://127.0.0.1:9",
        "QT_LOGGING_RULES": "perlane.startup.debug=true",
    })
    (home / "runtime").mkdir(mode=0o700, parents=True, exist_ok=True)
    env.pop("QT_QUICK_BACKEND", None)
    env.pop("VORMELPERLANE_RENDERER", None)
    if renderer != "default":
        # The widget's own switch, and Qt's for the minimal program.
        env["VORMELPERLANE_RENDERER"] = renderer
        if renderer == "software":
            env["QT_QUICK_BACKEND"] = "software"
    return env


def rss_mib(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
    return 0.0


def start_until_first_frame(command, env):
    begin = time.perf_counter()
    process = subprocess.Popen(command, env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               text=True)
    for line in process.stderr:
        if "First frame shown" in line:
            elapsed = (time.perf_counter() - begin) * 1000
            break
    else:
        raise RuntimeError(f"{command[0]} showed no frame")
    # Keep draining stderr so that the program never blocks on it.
    subprocess.Popen(["cat"], stdin=process.stderr, stdout=subprocess.DEVNULL)
    time.sleep(0.5)
    return process, elapsed, rss_mib(process.pid)


def stop(process):
    process.kill()
    process.wait()


def widget_window():
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^VormelPerlane$"],
                           capture_output=True, text=True).stdout.split()
    return found[0] if found else None


def type_keystrokes(count):
    window = widget_window()
    if window:
        subprocess.run(["xdotool", "windowfocus", "--sync", window], check=False)
    typed = 0
    while typed < count:
        subprocess.run(["xdotool", "type", "--delay", "2", "mutuel"], check=False)
        subprocess.run(["xdotool", "key", "--delay", "2"] + ["BackSpace"] * 6, check=False)
        typed += 12
    time.sleep(0.5)
    return typed


def open_detail_panels(count):
    """Chooses the first suggestion `count` times, going back to the list each time."""
    window = widget_window()
    if not window:
        return 0
    geometry = subprocess.run(["xdotool", "getwindowgeometry", "--shell", window],
                              capture_output=True, text=True).stdout
    place = dict(line.split("=", 1) for line in geometry.split())
    x, y = int(place["X"]) + 120, int(place["Y"]) + 42 + 53 + 19
    subprocess.run(["xdotool", "type", "--delay", "2", "mut"], check=False)
    for _ in range(count):
        time.sleep(0.7)  # the frame grows, the list fades in
        subprocess.run(["xdotool", "mousemove", str(x), str(y), "click", "1"], check=False)
        time.sleep(0.7)  # the panel slides in
        subprocess.run(["xdotool", "key", "BackSpace", "t"], check=False)
    time.sleep(0.5)
    return count


def startup_figures(renderer, runs):
    """Medians of first-frame time and RSS for the widget and the minimal program."""
    with tempfile.TemporaryDirectory() as folder:
        home = Path(folder)
        env = isolated_env(home, renderer)
        first, _, _ = start_until_first_frame([str(WIDGET)], env)  # seeds the store
        stop(first)
        widget_ms, widget_rss, minimal_ms, minimal_rss = [], [], [], []
        after_use = 0.0
        for run in range(runs):
            process, ms, rss = start_until_first_frame([str(WIDGET)], env)
            widget_ms.append(ms)
            widget_rss.append(rss)
            if run == 0:
                type_keystrokes(500)
                open_detail_panels(20)
                after_use = rss_mib(process.pid)
            stop(process)
            process, ms, rss = start_until_first_frame([str(MINIMAL)], env)
            minimal_ms.append(ms)
            minimal_rss.append(rss)
            stop(process)
    return {"widget_ms": statistics.median(widget_ms), "minimal_ms": statistics.median(minimal_ms),
            "widget_rss": statistics.median(widget_rss),
            "minimal_rss": statistics.median(minimal_rss), "after_use": after_use}


def startup_rows():
    figures = {r: startup_figures(r, RUNS) for r in ("default", "software", "opengl")}
    d, s, o = figures["default"], figures["software"], figures["opengl"]
    return [
        "| measure | widget | minimal Qt Quick program | ratio | target |",
        "|---|---|---|---|---|",
        f"| first frame, widget default vs minimal default (OpenGL) | {d['widget_ms']:.0f} ms "
        f"| {o['minimal_ms']:.0f} ms | {d['widget_ms'] / o['minimal_ms']:.2f}x | <= 0.8x |",
        f"| first frame, both software | {s['widget_ms']:.0f} ms | {s['minimal_ms']:.0f} ms "
        f"| {s['widget_ms'] / s['minimal_ms']:.2f}x | <= 1.25x |",
        f"| first frame, both OpenGL | {o['widget_ms']:.0f} ms | {o['minimal_ms']:.0f} ms "
        f"| {o['widget_ms'] / o['minimal_ms']:.2f}x | reported |",
        f"| RSS after start, default | {d['widget_rss']:.1f} MiB | {o['minimal_rss']:.1f} MiB "
        f"| | <= 60 MiB |",
        f"| RSS after 500 keystrokes and 20 detail panels, default | {d['after_use']:.1f} MiB "
        f"| | | <= 65 MiB |",
        f"| RSS after start / after use, OpenGL | {o['widget_rss']:.1f} / {o['after_use']:.1f} MiB "
        f"| {o['minimal_rss']:.1f} MiB | | reported |",
    ]


def cpu_seconds(pid):
    fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def idle_rows(seconds=60):
    """CPU time of the widget left alone, shown (field focused) and hidden in the tray."""
    rows = []
    desktop = [subprocess.Popen(["openbox"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    time.sleep(1)
    desktop.append(subprocess.Popen(["trayer", "--edge", "top", "--align", "left", "--widthtype",
                                     "pixel", "--width", "200", "--height", "24"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    time.sleep(1)
    try:
        for state, args, target in (("shown, field focused", [], "<= 0.2 %"),
                                    ("hidden in the tray", ["startup"], "<= 0.05 %")):
            with tempfile.TemporaryDirectory() as folder:
                env = isolated_env(Path(folder), "default")
                process = subprocess.Popen([str(WIDGET), *args], env=env,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(5)  # start-up, the first report and the refresh attempt
                before = cpu_seconds(process.pid)
                time.sleep(seconds)
                used = cpu_seconds(process.pid) - before
                stop(process)
            rows.append(f"| idle, {state} | {used * 1000:.0f} ms CPU over {seconds} s "
                        f"| {100 * used / seconds:.3f} % of a core | {target} |")
    finally:
        for process in desktop:
            stop(process)
    return rows


def handover_row():
    if not shutil.which("hyperfine"):
        return "| hand-over | hyperfine missing | | |"
    with tempfile.TemporaryDirectory() as folder:
        home = Path(folder)
        env = isolated_env(home, "default")
        primary, _, _ = start_until_first_frame([str(WIDGET)], env)
        export = Path(folder) / "handover.json"
        subprocess.run(["hyperfine", "--warmup", "3", "--runs", "20", "--export-json", str(export),
                        "-N", str(WIDGET)], env=env, capture_output=True, check=False)
        stop(primary)
        result = json.loads(export.read_text())["results"][0]
    return (f"| hand-over | second start to exit | median {result['median'] * 1000:.1f} ms "
            f"| min {result['min'] * 1000:.1f} ms, max {result['max'] * 1000:.1f} ms | < 100 ms |")


def list_answer(version, changed_rows=0):
    """The insurer list as the vendor's server sends it (the 682 seed rows: 57,354 bytes),
    under `version`, with the phone of its first `changed_rows` rows changed."""
    rows = []
    for line in SEED_LIST.read_text(encoding="utf-8").splitlines():
        if line.startswith("#"):
            continue
        name, phone, logo, treatment = line.split("\t")
        if len(rows) < changed_rows:
            phone = "01 23 45 67 89"
        rows.append({"name": name, "phone": phone, "logo": logo, "treatment": int(treatment)})
    return json.dumps({"result": {"data_version": version, "data": rows}},
                      separators=(",", ":"), ensure_ascii=False).encode()


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class CountingProxy:
    """Forwards loopback connections to `port` and counts, per connection, the bytes
    that each side sent, with the connection's first request line."""

    def __init__(self, port):
        self.upstream = port
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self.connections = []
        self.lock = threading.Lock()
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.server.accept()
            except OSError:
                return
            record = {"first_line": b"", "request": 0, "answer": 0, "open": 2, "sent": b"",
                      "got": b""}
            with self.lock:
                self.connections.append(record)
            upstream = socket.create_connection(("127.0.0.1", self.upstream))
            threading.Thread(target=self.pump, args=(client, upstream, record, "request"),
                             daemon=True).start()
            threading.Thread(target=self.pump, args=(upstream, client, record, "answer"),
                             daemon=True).start()

    def pump(self, source, sink, record, side):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                with self.lock:
                    record[side] += len(data)
                    if side == "request" and len(record["sent"]) < 4096:
                        record["sent"] += data
                        record["first_line"] = record["sent"].split(b"\r\n", 1)[0]
                    elif side == "answer" and len(record["got"]) < 4096:
                        record["got"] += data
                sink.sendall(data)
        except OSError:
            pass
        finally:
            with self.lock:
                record["open"] -= 1
            for end in (sink, source):
                try:
                    end.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass

    def list_connections(self):
        """The connections that asked for the list, in order, open or closed."""
        with self.lock:
            return [dict(r) for r in self.connections
                    if r["first_line"].startswith(b"GET /m/vormelperlane ")]

    def closed_list_connection(self, index):
        """The list connection at `index` once both of its sides are closed, else None."""
        found = self.list_connections()
        return found[index] if len(found) > index and found[index]["open"] == 0 else None

    def close(self):
        self.server.close()


class ListNginx:
    """nginx with gzip_static and etag serving the list, from the tests' configuration."""

    def __init__(self, folder):
        self.folder = folder
        (folder / "www" / "m").mkdir(parents=True)
        self.port = free_port()
        config = NGINX_CONF.read_text().replace("@FOLDER@", str(folder)).replace(
            "@PORT@", str(self.port))
        (folder / "nginx.conf").write_text(config)
        self.stamp = time.time() - 86400
        self.process = None

    def publish(self, body):
        self.stamp += 60
        for name, content in (("vormelperlane", body), ("vormelperlane.gz", gzip.compress(body, 9))):
            path = self.folder / "www" / "m" / name
            path.write_bytes(content)
            os.utime(path, (self.stamp, self.stamp))

    def start(self):
        self.process = subprocess.Popen(
            ["nginx", "-e", str(self.folder / "error.log"), "-p", str(self.folder), "-c",
             str(self.folder / "nginx.conf"), "-g", "daemon off;"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def list_lines(self):
        log = self.folder / "access.jsonl"
        if not log.exists():
            return []
        lines = [json.loads(line) for line in log.read_text().splitlines() if line]
        return [line for line in lines if line["path"] == "/m/vormelperlane"]

    def stop(self):
        if self.process:
            self.process.terminate()
            self.process.wait(10)


def wait_until(condition, seconds=30):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if condition():
            return True
        time.sleep(0.05)
    return False


def store_version(home):
    """The data version and the validators row of the widget's store, or None."""
    for path in home.glob("data/**/Databases/*.sqlite"):
        with sqlite3.connect(f"file:{path}?mode=ro", uri=True) as db:
            try:
                settings = dict(db.execute("SELECT key, value FROM MutuellesSettings"))
            except sqlite3.Error:
                return None
        return settings.get("data_version"), settings.get("refresh_validators")
    return None


class ListServer:
    """perlane-server on SQLite serving the seed as version 21, with an editor and a
    reviewer to publish a change through draft, review and approve."""

    def __init__(self):
        sys.path.insert(0, str(ROOT / "server" / "tests" / "integration"))
        os.environ.setdefault("PERLANE_SERVER_BIN", str(ROOT / "build-server" / "perlane-server"))
        os.environ.setdefault("PERLANE_SOURCE_DIR", str(ROOT))
        import harness
        self.harness = harness
        self.storage = harness.Storage("sqlite")
        for name, role in (("edith", "editor"), ("remi", "reviewer")):
            self.storage.add_account(name, role, "correct horse battery")
        self.server = harness.Server(self.storage)
        self.port = self.server.port

    def publish_change(self, rows=3):
        """Publishes version 22: the phone of the draft's first `rows` rows changed."""
        editor = self.harness.Api(self.server, "edith", "correct horse battery")
        reviewer = self.harness.Api(self.server, "remi", "correct horse battery")
        for row in editor.json("GET", "/api/draft")["rows"][:rows]:
            editor.json("POST", f"/api/draft/rows/{row['id']}",
                        {"name": row["name"], "phone": "01 23 45 67 89", "logo": row["logo"],
                         "treatment": row["treatment"]})
        editor.json("POST", "/api/draft/request-review")
        reviewer.json("POST", "/api/draft/approve", reviewer.seen())

    def list_lines(self):
        """The server's access lines of the list: status and body bytes sent."""
        found = []
        for line in list(self.server.access_log):
            fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
            if fields.get("route") == "list":
                found.append({"status": int(fields["status"]), "request_bytes": None,
                              "answer_bytes": int(fields["bytes"])})
        return found

    def stop(self):
        self.server.stop()
        self.storage.cleanup()


def widget_start(env, peer, proxy, expected_version):
    """One start of the widget: waits for its list exchange to end and for the store to
    hold `expected_version` with the answer's validators; returns the proxy's and the
    peer's counts."""
    asked = len(peer.list_lines())
    index = len(proxy.list_connections())
    process = subprocess.Popen([str(WIDGET)], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
    home = Path(env["HOME"])
    done = wait_until(lambda: len(peer.list_lines()) > asked) and wait_until(
        lambda: (store_version(home) or (None, None))[0] == str(expected_version)
        and (store_version(home) or (None, None))[1] is not None)
    time.sleep(0.3)
    stop(process)
    if not done or not wait_until(lambda: proxy.closed_list_connection(index), 10):
        return None, None
    return proxy.closed_list_connection(index), peer.list_lines()[-1]


def plain_exchange(proxy, peer, request):
    """The list asked for as today's widget asks (identity), through the proxy."""
    asked = len(peer.list_lines())
    index = len(proxy.list_connections())
    with socket.create_connection(("127.0.0.1", proxy.port)) as connection:
        connection.sendall(request)
        connection.settimeout(0.5)
        with contextlib.suppress(OSError):
            while connection.recv(65536) or len(peer.list_lines()) == asked:
                pass
    if not wait_until(lambda: proxy.closed_list_connection(index), 10):
        return None, None
    return proxy.closed_list_connection(index), peer.list_lines()[-1]


def answer_form(proxied):
    """Status and coding of the answer whose first bytes the proxy kept."""
    head = proxied["got"].split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
    status = int(head[0].split()[1])
    coding = next((line.split(":", 1)[1].strip() for line in head[1:]
                   if line.lower().startswith("content-encoding:")), "identity")
    return f"{status}, no body" if status == 304 else f"{status}, {coding}"


def peer_exchanges(peer, home, start_version, publish):
    """The four exchanges of one peer: the first start, an unchanged list, a changed
    list, and the first start's request sent again as today's widget sent it."""
    proxy = CountingProxy(peer.port)
    env = isolated_env(home, "default")
    env["VORMELPERLANE_API_URL"] = f"http://127.0.0.1:{proxy.port}"
    try:
        first = widget_start(env, peer, proxy, start_version)
        unchanged = widget_start(env, peer, proxy, start_version)
        publish()
        changed = widget_start(env, peer, proxy, start_version + 1)
        today = None
        if first[0]:
            request = first[0]["sent"].replace(b"Accept-Encoding: gzip",
                                               b"Accept-Encoding: identity")
            today = plain_exchange(proxy, peer, request)
    finally:
        proxy.close()
    return {"today": today, "first": first, "unchanged": unchanged, "changed": changed}


def wire_rows():
    """Bytes of the list exchange per widget start against nginx (gzip_static, etag)
    and against perlane-server."""
    measured = {}
    with tempfile.TemporaryDirectory() as folder:
        nginx = ListNginx(Path(folder) / "nginx")
        nginx.publish(list_answer(22))
        nginx.start()
        try:
            measured["nginx"] = peer_exchanges(
                nginx, Path(folder) / "home-nginx", 22,
                lambda: nginx.publish(list_answer(23, changed_rows=3)))
        finally:
            nginx.stop()
        if (ROOT / "build-server" / "perlane-server").exists():
            server = ListServer()
            try:
                measured["perlane-server"] = peer_exchanges(
                    server, Path(folder) / "home-server", 21, server.publish_change)
            finally:
                server.stop()

    rows = []
    for name, exchanges in measured.items():
        today = exchanges["today"]
        today_total = (today[0]["request"] + today[0]["answer"]) if today and today[0] else 0
        for key, what, target in (
                ("today", "today's request (identity), whole list", "57 KB"),
                ("first", "first start, list not older than the seed", "reported"),
                ("unchanged", "unchanged list", "<= 600 bytes"),
                ("changed", "changed list", "<= 20 % of today's")):
            proxied, logged = exchanges[key] if exchanges[key] else (None, None)
            if not proxied:
                rows.append(f"| {name} | {what} | no exchange seen | | | {target} |")
                continue
            total = proxied["request"] + proxied["answer"]
            share = f" ({100 * total / today_total:.1f} % of today's)" if today_total else ""
            own = (f"{logged['request_bytes']} + {logged['answer_bytes']}"
                   if logged["request_bytes"] is not None else f"body {logged['answer_bytes']}")
            rows.append(f"| {name} | {what} | {answer_form(proxied)} "
                        f"| {proxied['request']} + {proxied['answer']} = {total}{share} "
                        f"| {own} | {target} |")
    return rows


def main():
    if "keystroke" in PARTS:
        print("Keystroke: ms from text change to model filled and `changed` emitted;"
              " floor: the two SELECTs through SQLite's C API, rows read into memory.")
        print("| what | rows | filter | keystrokes | median | p95 | worst | floor median | floor p95 | p95 ratio |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for rows in (682, 10000, 100000):
            for line in run_lines([str(BUILD / "benchmarks" / "bench_keystroke"), str(rows)]):
                print(line, flush=True)
        print()
        print("First keystroke after a refresh: ms for the letter typed once the refresh has"
              " committed, beside the same keystroke typed again (the query alone); second"
              " row: the same when the keystroke reads the new rows itself, as before the"
              " refresh handed its index over.")
        print("| what | rows | text | rounds | median | p95 | worst | again median | again p95 | p95 ratio |")
        print("|---|---|---|---|---|---|---|---|---|---|")
        for line in run_lines([str(BUILD / "benchmarks" / "bench_keystroke"), "--after-refresh",
                               "100000", "20"]):
            print(line, flush=True)
        print()
    if "refresh" in PARTS:
        print("Refresh: ms from opening the store to the end of updateDB, server on loopback;"
              " longest frame of an animated window meanwhile; resident memory after.")
        print("| what | rows | runs | median | min | max | longest frame (ms) | resident after (MiB) |")
        print("|---|---|---|---|---|---|---|---|")
        for rows in (682, 10000, 100000):
            for line in run_lines([str(BUILD / "benchmarks" / "bench_refresh"), str(rows), "3"]):
                print(line, flush=True)
        print()
    if "startup" in PARTS:
        print(f"Start-up: medians of {RUNS} runs, widget vs a minimal Qt Quick program of the same build.")
        for line in startup_rows():
            print(line, flush=True)
        print()
    if "idle" in PARTS:
        print("| idle | CPU time | share | target |")
        print("|---|---|---|---|")
        for line in idle_rows():
            print(line, flush=True)
        print()
    if "handover" in PARTS:
        print(handover_row())
        print()
    if "wire" in PARTS:
        print("Bytes on the wire per widget start for the insurer list (682 rows, 57,354 bytes"
              " plain), nginx with gzip_static and etag, and perlane-server: request + answer,"
              " counted by a proxy between the widget and the server, and by the server itself"
              " (nginx: $request_length + $bytes_sent; perlane-server: the body bytes it sent).")
        print("| server | start | answer | proxy: request + answer | server's count | target |")
        print("|---|---|---|---|---|---|")
        for line in wire_rows():
            print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
