#!/usr/bin/env python3
"""Benchmarks of perlane-server: prints figures, never fails on a time.

- GET /m/vormelperlane (the seed, 682 rows) at 256 keep-alive connections,
  side by side with nginx serving the same bytes as a static file: the plain
  form, the gzip form (nginx: gzip_static on the same .gz bytes) and
  conditional requests answered 304;
- usage reports committed per second at 64 connections, SQLite and
  PostgreSQL (synchronous commits on);
- resident memory over a mixed soak (BENCH_SOAK_SECONDS, default 600);
- the widget's installer (30 MB, an update rolled out at 100 %) at 256
  connections, side by side with nginx serving the same file (both with
  sendfile), and the server's resident memory while 1,000 clients download
  it at once;
- scale-out: two processes on one PostgreSQL behind nginx: how long until a
  publish through one is served by the other, and a kill -9 during a report
  load (reports answered 200 and not stored: none expected).

Expects build-server/perlane-server (scripts/bench.sh builds it).
"""
import contextlib
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "server", "tests", "integration"))
os.environ.setdefault("PERLANE_SERVER_BIN", os.path.join(ROOT, "build-server", "perlane-server"))
os.environ.setdefault("PERLANE_SOURCE_DIR", ROOT)

from harness import (Api, Nginx, Server, Storage, exchange, free_port,  # noqa: E402
                     solid_png, start_report_load, stop_cluster, wait_for)

DURATION = int(os.environ.get("BENCH_WRK_SECONDS", "15"))
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "3"))
SOAK = int(os.environ.get("BENCH_SOAK_SECONDS", "600"))
PASSWORD = "correct horse battery"


def wrk(url, connections, seconds=DURATION, script=None, threads=2,
        headers=("Accept-Encoding: identity",)):
    args = ["wrk", "-t", str(threads), "-c", str(connections), "-d", f"{seconds}s", "--latency"]
    for header in headers:
        args += ["-H", header]
    if script:
        args += ["-s", script]
    env = dict(os.environ, PERLANE_BENCH_DIR=HERE)
    out = subprocess.run(args + [url], capture_output=True, text=True, env=env,
                         timeout=seconds + 60).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p99 = re.search(r"99%\s+([\d.]+)(us|ms|s)", out)
    scale = {"us": 0.001, "ms": 1.0, "s": 1000.0}[p99.group(2)]
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    socket_errors = re.search(r"Socket errors: (.*)", out)
    return {"rps": rps, "p99_ms": float(p99.group(1)) * scale,
            "non2xx": int(errors.group(1)) if errors else 0,
            "socket_errors": socket_errors.group(1) if socket_errors else ""}


def static_nginx(body, gzipped):
    """nginx serving `body` as the static file /m/vormelperlane, and
    `gzipped` beside it as its .gz (gzip_static) for clients that accept gzip."""
    folder = tempfile.mkdtemp(prefix="perlane-bench-nginx-")
    os.makedirs(os.path.join(folder, "www", "m"))
    for name, data in (("vormelperlane", body), ("vormelperlane.gz", gzipped)):
        with open(os.path.join(folder, "www", "m", name), "wb") as f:
            f.write(data)
    os.chmod(folder, 0o755)
    for sub in ("www", "www/m"):
        os.chmod(os.path.join(folder, sub), 0o755)
    port = free_port()
    conf = os.path.join(folder, "nginx.conf")
    temp = "".join(f"{n}_temp_path {folder}/{n};\n" for n in
                   ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
    with open(conf, "w") as c:
        c.write(f"worker_processes 2;\npid {folder}/nginx.pid;\nerror_log {folder}/error.log;\n"
                "events { worker_connections 4096; }\n"
                f"http {{ access_log off; {temp} sendfile on; tcp_nopush on; "
                "keepalive_requests 1000000; "
                f"server {{ listen 127.0.0.1:{port}; root {folder}/www; "
                "location = /m/vormelperlane { default_type 'application/json; charset=utf-8'; "
                "gzip_static on; gzip_vary on; } } }\n")
    process = subprocess.Popen(["nginx", "-p", folder, "-c", conf, "-g", "daemon off;"],
                               start_new_session=True)
    time.sleep(0.5)
    return process, port, folder


def fetch(port, headers):
    """(status, headers, body) of one GET of the list on 127.0.0.1:`port`."""
    import http.client
    return exchange(http.client.HTTPConnection("127.0.0.1", port, timeout=10), "GET",
                    "/m/vormelperlane", None, headers)


def stop(process):
    if process.poll() is None:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(10)


def discard_output(server):
    """Reads the server's access lines in large pieces and throws them away:
    the server still writes every line, but the bench keeps none (the
    harness's line-by-line reader would cost more than the server it
    measures, and keep millions of lines)."""
    def read():
        with contextlib.suppress(OSError, ValueError):
            while os.read(server.process.stdout.fileno(), 1 << 16):
                pass
    threading.Thread(target=read, daemon=True).start()


def list_rows():
    storage = Storage("sqlite")
    # wrk stands in for 256 counters: one address, past the per-address cap.
    server = Server(storage, "--threads", "2", "--max-connections-per-address", "1000",
                    drain=False)
    discard_output(server)
    body = server.request("GET", "/m/vormelperlane")[2]
    gzip_headers, gzipped = server.request("GET", "/m/vormelperlane",
                                           headers={"Accept-Encoding": "gzip"})[1:]
    nginx, nginx_port, folder = static_nginx(body, gzipped)
    nginx_tag = fetch(nginx_port, {"Accept-Encoding": "gzip"})[1]["ETag"]
    # (label, request header lines for us, for nginx, the status and bytes both must answer)
    cases = [
        (f"GET list, plain ({len(body):,} bytes)", ["Accept-Encoding: identity"],
         ["Accept-Encoding: identity"], 200, body, ">= 0.8x", "<= 2x"),
        (f"GET list, `Accept-Encoding: gzip` ({len(gzipped):,} bytes)", ["Accept-Encoding: gzip"],
         ["Accept-Encoding: gzip"], 200, gzipped, ">= 1.0x", "<= 1.5x"),
        ("GET list, gzip, `If-None-Match` of the current tag: 304",
         ["Accept-Encoding: gzip", f"If-None-Match: {gzip_headers['ETag']}"],
         ["Accept-Encoding: gzip", f"If-None-Match: {nginx_tag}"], 304, b"", ">= 1.0x",
         "<= 1.5x"),
    ]
    rows = []
    try:
        for label, ours_headers, nginx_headers, status, expected, rps_target, p99_target in cases:
            for port, headers in ((server.port, ours_headers), (nginx_port, nginx_headers)):
                answer = fetch(port, dict(h.split(": ", 1) for h in headers))
                if (answer[0], answer[2]) != (status, expected):
                    raise RuntimeError(f"{label}: port {port} answered {answer[0]}, "
                                       f"{len(answer[2])} bytes")
            ours, theirs = [], []
            for _ in range(ROUNDS):
                ours.append(wrk(f"http://127.0.0.1:{server.port}/m/vormelperlane", 256,
                                headers=ours_headers))
                theirs.append(wrk(f"http://127.0.0.1:{nginx_port}/m/vormelperlane", 256,
                                  headers=nginx_headers))
            rps = statistics.median(r["rps"] for r in ours)
            nginx_rps = statistics.median(r["rps"] for r in theirs)
            p99 = statistics.median(r["p99_ms"] for r in ours)
            nginx_p99 = statistics.median(r["p99_ms"] for r in theirs)
            rows += [
                f"| {label}, 256 connections, requests/s (median of {ROUNDS}) "
                f"| {rps:,.0f} | {nginx_rps:,.0f} | {rps / nginx_rps:.2f}x | {rps_target} |",
                f"| the same, p99 latency | {p99:.2f} ms | {nginx_p99:.2f} ms "
                f"| {p99 / nginx_p99:.2f}x | {p99_target} |",
            ]
    finally:
        stop(nginx)
        shutil.rmtree(folder, ignore_errors=True)
        server.stop()
        storage.cleanup()
    return rows


def wrk_transfer(url, connections, seconds, headers=()):
    """wrk's Transfer/sec in MiB/s, and its requests/s."""
    args = ["wrk", "-t", "2", "-c", str(connections), "-d", f"{seconds}s"]
    for header in headers:
        args += ["-H", header]
    out = subprocess.run(args + [url], capture_output=True, text=True,
                         timeout=seconds + 60).stdout
    amount, unit = re.search(r"Transfer/sec:\s+([\d.]+)(B|KB|MB|GB)", out).groups()
    scale = {"B": 1 / 1048576, "KB": 1 / 1024, "MB": 1.0, "GB": 1024.0}[unit]
    return float(amount) * scale, float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))


def installer_rows():
    """The installer of a release rolled out at 100 %, served by the server
    (sendfile over plain HTTP) and by nginx from the same file."""
    from test_updates import Signer, upload
    folder = tempfile.mkdtemp(prefix="perlane-bench-installer-")
    signer = Signer(folder)
    data, release = signer.release("2.1.0.1", size=30 * 1024 * 1024)
    name = "VormelPerlane-2.1.0.1-setup.exe"
    storage = Storage("sqlite")
    for account, role in (("edith", "editor"), ("remi", "reviewer")):
        storage.add_account(account, role, PASSWORD)
    server = Server(storage, "--threads", "2", "--max-connections-per-address", "2000",
                    "--update-keys", signer.public, "--data", storage.folder, drain=False)
    discard_output(server)
    rows = []
    nginx = None
    try:
        stored = upload(Api(server, "edith", PASSWORD), release, data)[1]
        reviewer = Api(server, "remi", PASSWORD)
        reviewer.json("POST", f"/api/updates/releases/{stored['id']}/start", {})
        for _ in range(3):
            reviewer.json("POST", f"/api/updates/releases/{stored['id']}/advance", {})
        www = os.path.join(folder, "www", "updates", "vormelperlane")
        os.makedirs(www)
        shutil.copy(os.path.join(folder, name), www)
        for sub in ("", "www", "www/updates", "www/updates/vormelperlane"):
            os.chmod(os.path.join(folder, sub), 0o755)
        os.chmod(os.path.join(www, name), 0o644)
        nginx_port = free_port()
        conf = os.path.join(folder, "nginx.conf")
        temp = "".join(f"{n}_temp_path {folder}/{n};\n" for n in
                       ("client_body", "proxy", "fastcgi", "uwsgi", "scgi"))
        with open(conf, "w") as c:
            c.write(f"worker_processes 2;\npid {folder}/nginx.pid;\nerror_log {folder}/error.log;\n"
                    "events { worker_connections 4096; }\n"
                    f"http {{ access_log off; {temp} sendfile on; tcp_nopush on; "
                    "keepalive_requests 1000000; "
                    f"server {{ listen 127.0.0.1:{nginx_port}; root {folder}/www; }} }}\n")
        nginx = subprocess.Popen(["nginx", "-p", folder, "-c", conf, "-g", "daemon off;"],
                                 start_new_session=True)
        time.sleep(0.5)
        path = f"/updates/vormelperlane/{name}"
        ours_url = f"http://127.0.0.1:{server.port}{path}"
        nginx_url = f"http://127.0.0.1:{nginx_port}{path}"
        import hashlib
        import http.client
        for port in (server.port, nginx_port):
            answer = exchange(http.client.HTTPConnection("127.0.0.1", port, timeout=30), "GET",
                              path, None, {})
            if answer[0] != 200 or hashlib.sha256(answer[2]).digest() != hashlib.sha256(data).digest():
                raise RuntimeError(f"port {port} did not serve the installer")
        ours, theirs = [], []
        seconds = min(DURATION, 15)
        for _ in range(ROUNDS):
            ours.append(wrk_transfer(ours_url, 256, seconds))
            theirs.append(wrk_transfer(nginx_url, 256, seconds))
        rate = statistics.median(r[0] for r in ours)
        nginx_rate = statistics.median(r[0] for r in theirs)
        rows.append(f"| installer (30 MiB), 256 connections, MiB/s (median of {ROUNDS}) "
                    f"| {rate:,.0f} | {nginx_rate:,.0f} | {rate / nginx_rate:.2f}x | >= 0.8x |")
        ranged = wrk_transfer(ours_url, 256, seconds, headers=("Range: bytes=1000000-",))
        rows.append(f"| the same, `Range: bytes=1000000-` (206), MiB/s | {ranged[0]:,.0f} "
                    f"| | | |")
        # 1,000 clients at once: resident memory sampled every second.
        before = rss_mib(server.process.pid)
        samples = []
        load = threading.Thread(target=wrk_transfer, args=(ours_url, 1000, 20))
        load.start()
        while load.is_alive():
            samples.append(rss_mib(server.process.pid))
            time.sleep(1)
        load.join()
        after = rss_mib(server.process.pid)
        rows.append(f"| resident memory, 1,000 clients downloading the installer for 20 s "
                    f"| {before:.1f} MiB before, {max(samples):.1f} MiB at most, "
                    f"{after:.1f} MiB after | {len(samples)} samples | "
                    f"{max(samples) / before:.2f}x | flat |")
    finally:
        if nginx:
            stop(nginx)
        server.stop()
        storage.cleanup()
        shutil.rmtree(folder, ignore_errors=True)
    return rows


def report_rows():
    rows = []
    for kind in ("sqlite", "postgresql"):
        storage = Storage(kind)
        server = Server(storage, "--report-rate", "0", "--threads", "2")
        try:
            before = int(storage.query("SELECT COUNT(*) FROM reports")[0][0])
            started = time.monotonic()
            result = wrk(f"http://127.0.0.1:{server.port}/vormelperlane/tracking/", 64,
                         script=os.path.join(HERE, "report.lua"))
            elapsed = time.monotonic() - started
            stored = int(storage.query("SELECT COUNT(*) FROM reports")[0][0]) - before
        finally:
            server.stop()
            storage.cleanup()
        rows.append(f"| reports committed/s, 64 connections, {kind} | {result['rps']:,.0f} "
                    f"answered 200/s | {stored:,} stored in {elapsed:.0f} s "
                    f"(non-2xx {result['non2xx']}) | | >= 2,000/s |")
    return rows


def rss_mib(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def soak_rows():
    storage = Storage("sqlite")
    storage.add_account("edith", "editor", PASSWORD)
    server = Server(storage, "--report-rate", "0")
    try:
        Api(server, "edith", PASSWORD).json(
            "POST", "/api/draft/logos/bench.png", raw=solid_png(120, 80, (10, 120, 200)),
            content_type="image/png", expect=201)
        samples = []
        done = threading.Event()

        def sample():
            while not done.wait(10):
                samples.append((time.monotonic(), rss_mib(server.process.pid)))
        sampler = threading.Thread(target=sample)
        sampler.start()
        result = wrk(f"http://127.0.0.1:{server.port}/m/vormelperlane", 64, seconds=SOAK,
                     script=os.path.join(HERE, "mixed.lua"))
        done.set()
        sampler.join()
    finally:
        server.stop()
        storage.cleanup()
    warm = [r for t, r in samples[: max(1, len(samples) // 10)]]
    last = [r for t, r in samples[-max(1, len(samples) // 10):]]
    start_rss, end_rss = statistics.median(warm), statistics.median(last)
    return [f"| soak {SOAK} s mixed (list 50 %, reports 30 %, logos 20 %), 64 connections "
            f"| {result['rps']:,.0f} requests/s | resident {start_rss:.1f} MiB after the first "
            f"tenth, {end_rss:.1f} MiB at the end, peak {max(r for _, r in samples):.1f} MiB "
            f"| {end_rss / start_rss:.2f}x | within 1.10x |"]


def scale_out_rows():
    storage = Storage("postgresql")
    for name, role in (("edith", "editor"), ("remi", "reviewer")):
        storage.add_account(name, role, PASSWORD)
    first = Server(storage, "--report-rate", "0")
    second = Server(storage, "--report-rate", "0")
    nginx = Nginx([first.port, second.port])
    rows = []
    try:
        editor, reviewer = Api(first, "edith", PASSWORD), Api(first, "remi", PASSWORD)
        editor.json("POST", "/api/draft/rows",
                    {"name": "ZORGLUB", "phone": "", "logo": "nothing.jpg", "treatment": 1},
                    expect=201)
        editor.json("POST", "/api/draft/request-review")
        reviewer.json("POST", "/api/draft/approve", {})
        published = time.monotonic()
        wait_for(lambda: json.loads(second.request("GET", "/m/vormelperlane")[2])
                 ["result"]["data_version"] == 22, timeout=10, interval=0.005)
        delay = (time.monotonic() - published) * 1000
        rows.append(f"| scale-out: publish through one process, served by the other after "
                    f"| {delay:.0f} ms | | | within 1 s |")

        threads, answered = start_report_load(nginx, 8, 400)
        get_errors = []
        wait_for(lambda: len(answered) > 1000, timeout=120)
        os.killpg(second.process.pid, signal.SIGKILL)
        for _ in range(50):
            try:
                if nginx.request("GET", "/m/vormelperlane")[0] != 200:
                    get_errors.append(1)
            except OSError:
                get_errors.append(1)
        for thread in threads:
            thread.join()
        stored = {r[0] for r in storage.query("SELECT uuid FROM reports")}
        lost = sum(1 for u in answered if u not in stored)
        rows.append(f"| scale-out: kill -9 of one of two processes during a report load "
                    f"| {len(answered):,} answered 200 of 3,200 sent | {lost} of them not stored; "
                    f"{len(get_errors)} failed GETs of 50 after the kill | | 0 lost |")
    finally:
        nginx.stop()
        first.stop()
        second.stop()
        storage.cleanup()
    return rows


def main():
    parts = set(os.environ.get("BENCH_SERVER_PARTS",
                               "list,installer,reports,soak,scaleout").split(","))
    print("Server: perlane-server beside nginx on this machine (2 cores shared with wrk).")
    print("| measure | perlane-server | nginx / detail | ratio | target |")
    print("|---|---|---|---|---|", flush=True)
    try:
        for part, rows in (("list", list_rows), ("installer", installer_rows),
                           ("reports", report_rows),
                           ("scaleout", scale_out_rows), ("soak", soak_rows)):
            if part in parts:
                for row in rows():
                    print(row, flush=True)
    finally:
        stop_cluster()
    return 0


if __name__ == "__main__":
    sys.exit(main())
