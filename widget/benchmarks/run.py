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

ROOT = Path(__file__).resolve().parent.parent.parent
BUILD = ROOT / "build-bench"
WIDGET = BUILD / "VormelPerlane"
MINIMAL = BUILD / "benchmarks" / "minimal_quick"
RUNS = int(os.environ.get("BENCH_RUNS", "5"))
# Which parts to run (BENCH_PARTS=startup,idle for instance); all by default.
PARTS = set(os.environ.get("BENCH_PARTS", "keystroke,refresh,startup,idle,handover").split(","))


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
              " committed, beside the same keystroke typed again (the query alone).")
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
    return 0


if __name__ == "__main__":
    sys.exit(main())
