#!/usr/bin/env python3
"""Runs every benchmark and prints one table of figures. Never fails on a time.

Expects: the benchmark build in build-bench (scripts/bench.sh makes it) and a
display (scripts/bench.sh runs this under a private Xvfb screen).
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = ROOT / "build-bench"
WIDGET = BUILD / "VormelPerlane"
MINIMAL = BUILD / "benchmarks" / "minimal_quick"
RUNS = int(os.environ.get("BENCH_RUNS", "5"))


def run_lines(command):
    out = subprocess.run(command, capture_output=True, text=True, check=False)
    return [line for line in out.stdout.splitlines() if line.startswith("|")]


def isolated_env(home, renderer):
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


def type_keystrokes(count):
    window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^VormelPerlane$"], capture_output=True,
                            text=True).stdout.split()
    if window:
        subprocess.run(["xdotool", "windowfocus", "--sync", window[0]], check=False)
    typed = 0
    while typed < count:
        subprocess.run(["xdotool", "type", "--delay", "2", "mutuel"], check=False)
        subprocess.run(["xdotool", "key", "--delay", "2"] + ["BackSpace"] * 6, check=False)
        typed += 12
    time.sleep(0.5)
    return typed


def startup_rows():
    rows = []
    for renderer in ("opengl", "software"):
        with tempfile.TemporaryDirectory() as folder:
            home = Path(folder)
            env = isolated_env(home, renderer)
            first, _, _ = start_until_first_frame([str(WIDGET)], env)  # seeds the store
            stop(first)
            widget_ms, widget_rss, minimal_ms, minimal_rss = [], [], [], []
            after_typing = 0.0
            for run in range(RUNS):
                process, ms, rss = start_until_first_frame([str(WIDGET)], env)
                widget_ms.append(ms)
                widget_rss.append(rss)
                if run == 0:
                    type_keystrokes(500)
                    after_typing = rss_mib(process.pid)
                stop(process)
                process, ms, rss = start_until_first_frame([str(MINIMAL)], env)
                minimal_ms.append(ms)
                minimal_rss.append(rss)
                stop(process)
        w, m = statistics.median(widget_ms), statistics.median(minimal_ms)
        wr, mr = statistics.median(widget_rss), statistics.median(minimal_rss)
        rows.append(f"| start-up | {renderer} | first frame {w:.0f} ms vs {m:.0f} ms | {w / m:.2f}x "
                    f"| RSS {wr:.1f} MiB vs {mr:.1f} MiB (+{wr - mr:.1f}) "
                    f"| after 500 keys {after_typing:.1f} MiB |")
    return rows


def handover_row():
    if not shutil.which("hyperfine"):
        return "| hand-over | hyperfine missing | | |"
    with tempfile.TemporaryDirectory() as folder:
        home = Path(folder)
        env = isolated_env(home, "software")
        primary, _, _ = start_until_first_frame([str(WIDGET)], env)
        export = Path(folder) / "handover.json"
        subprocess.run(["hyperfine", "--warmup", "3", "--runs", "20", "--export-json", str(export),
                        "-N", str(WIDGET)], env=env, capture_output=True, check=False)
        stop(primary)
        result = json.loads(export.read_text())["results"][0]
    return (f"| hand-over | second start to exit | median {result['median'] * 1000:.1f} ms "
            f"| min {result['min'] * 1000:.1f} ms, max {result['max'] * 1000:.1f} ms |")


def main():
    print("Keystroke: ms from text change to model filled and `changed` emitted;"
          " floor: the two SELECTs through SQLite's C API, rows read into memory.")
    print("| what | rows | filter | keystrokes | median | p95 | worst | floor median | floor p95 | p95 ratio |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for rows in (682, 10000, 100000):
        for line in run_lines([str(BUILD / "benchmarks" / "bench_keystroke"), str(rows)]):
            print(line, flush=True)
    print()
    print("Refresh: ms from opening the store to the end of updateDB, server on loopback.")
    print("| what | rows | runs | median | min | max |")
    print("|---|---|---|---|---|---|")
    for rows in (682, 10000, 100000):
        for line in run_lines([str(BUILD / "benchmarks" / "bench_refresh"), str(rows), "3"]):
            print(line, flush=True)
    print()
    print(f"Start-up: medians of {RUNS} runs, widget vs a minimal Qt Quick program of the same build.")
    for line in startup_rows():
        print(line, flush=True)
    print()
    print(handover_row())
    return 0


if __name__ == "__main__":
    sys.exit(main())
