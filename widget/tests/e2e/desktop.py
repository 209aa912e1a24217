"""A private test desktop for end-to-end tests of the real VormelPerlane program.

Desktop starts Xvfb (1920 x 1080) on a free display, the openbox window
manager and the trayer tray host. VendorServer runs tools/vendor_server.py on
loopback with test data in a temporary folder. Installation is one user's
isolated HOME and XDG_* folders, with readers for the settings file, the
SQLite store, the autostart entry and the logo folder. Widget runs the real
program in an installation and finds its windows.

Input goes through xdotool as real X events; state is read back with xdotool,
xwininfo, xprop and screenshots (ImageMagick import). Every process
started here runs in its own process group and is stopped on exit, also when
a test fails.
"""
import contextlib
import itertools
import json
import os
import re
import shutil
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("PERLANE_SOURCE_DIR") or os.path.dirname(os.path.dirname(HERE))
REPO_DIR = os.path.dirname(SOURCE_DIR)
PROGRAM = os.environ.get("VORMELPERLANE_BIN") or os.path.join(REPO_DIR, "build", "VormelPerlane")
RENDERER = os.environ.get("VORMELPERLANE_RENDERER", "")
ARTIFACTS = os.environ.get("PERLANE_E2E_ARTIFACTS") or os.path.join(
    os.path.dirname(os.path.abspath(PROGRAM)), "e2e-artifacts")

SCREEN_WIDTH, SCREEN_HEIGHT = 1920, 1080
MAIN_WIDTH, CARD_SIZE = 275, (677, 645)
HEADER_HEIGHT, SEARCH_HEIGHT = 42, 53
BASE, TINY, MEDIUM = 100, 214, 288

TEAL, GREEN, RED, GREY = (0x66, 0xC2, 0xB7), (0x68, 0xC2, 0x66), (0xE2, 0x27, 0x0E), (0xC5, 0xC5, 0xC5)
FRAME_BLUE, ROW_GREY, WHITE = (0x00, 0x24, 0x57), (0xF0, 0xF0, 0xF0), (0xFF, 0xFF, 0xFF)


def wait_for(condition, timeout=10.0, interval=0.05, message="condition not met"):
    """Polls `condition` until it returns a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{message} (after {timeout} s)")
        time.sleep(interval)


def colour_close(actual, expected, tolerance=6):
    return all(abs(a - e) <= tolerance for a, e in zip(actual, expected))


def solid_png(width, height, rgb):
    """A small opaque PNG of one colour, for logo fixtures."""
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))
    row = b"\x00" + bytes(rgb) * width
    return (b"\x89PNG\r\n\x1a\n" +
            chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(row * height)) + chunk(b"IEND", b""))


class Processes:
    """Starts processes in their own process groups and stops them all."""

    def __init__(self):
        self.running = []

    def start(self, args, env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kwargs):
        process = subprocess.Popen(args, env=env, stdout=stdout, stderr=stderr,
                                   start_new_session=True, **kwargs)
        self.running.append(process)
        return process

    @staticmethod
    def stop(process, grace=3.0):
        if process.poll() is None:
            with contextlib.suppress(ProcessLookupError):
                os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(grace)
            except subprocess.TimeoutExpired:
                pass
        # Children left in the group (if any) go too.
        with contextlib.suppress(ProcessLookupError, PermissionError):
            os.killpg(process.pid, signal.SIGKILL)
        with contextlib.suppress(subprocess.TimeoutExpired):
            process.wait(grace)
        for stream in (process.stdout, process.stderr):
            if stream:
                stream.close()

    def stop_all(self):
        while self.running:
            self.stop(self.running.pop())


class Shot:
    """A screenshot of the whole screen, saved as PNG, with pixel access."""

    def __init__(self, path, ppm):
        self.path = path
        header = re.match(rb"P6\s+(\d+)\s+(\d+)\s+(\d+)\s", ppm)
        self.width, self.height = int(header.group(1)), int(header.group(2))
        self.pixels = ppm[header.end():]

    def pixel(self, x, y):
        offset = (y * self.width + x) * 3
        return tuple(self.pixels[offset:offset + 3])

    def count(self, left, top, width, height, predicate):
        return sum(1 for y in range(top, top + height) for x in range(left, left + width)
                   if predicate(self.pixel(x, y)))


class Desktop:
    """Xvfb + openbox + trayer (unless `tray` is false) on a free display number."""

    def __init__(self, tray=True):
        self.tray = tray
        self.tray_host = None
        self.processes = Processes()
        self.display = None
        self.env = None
        self.home = None

    def __enter__(self):
        try:
            self._start()
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def __exit__(self, *exc):
        self.processes.stop_all()
        if self.home:
            shutil.rmtree(self.home, ignore_errors=True)

    def _start(self):
        # Xvfb picks a free display itself and writes its number once it accepts clients.
        read_end, write_end = os.pipe()
        try:
            self.processes.start(["Xvfb", "-displayfd", str(write_end), "-screen", "0",
                                  f"{SCREEN_WIDTH}x{SCREEN_HEIGHT}x24", "-nolisten", "tcp", "-noreset"],
                                 dict(os.environ), pass_fds=(write_end,))
            os.close(write_end)
            write_end = None
            with os.fdopen(read_end, "r") as pipe:
                read_end = None
                number = pipe.readline().strip()
        finally:
            for fd in (read_end, write_end):
                if fd is not None:
                    os.close(fd)
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.display = f":{number}"
        self.home = tempfile.mkdtemp(prefix="perlane-desktop-")
        self.env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": self.display,
                    "HOME": self.home, "LANG": "C.UTF-8"}
        self.processes.start(["openbox"], self.env)
        wait_for(lambda: "window id" in self.run(
            ["xprop", "-root", "_NET_SUPPORTING_WM_CHECK"], check=False).stdout,
            message="openbox did not start")
        if self.tray:
            self._start_tray()

    def _start_tray(self):
        # trayer's panel is its one viewable window; docked icons live inside it. A
        # panel mapped while openbox is still settling can stay unmapped: start again.
        for attempt in range(3):
            trayer = self.processes.start(
                ["trayer", "--edge", "top", "--align", "left", "--widthtype", "pixel",
                 "--width", "200", "--height", "24", "--SetDockType", "true"], self.env)
            with contextlib.suppress(AssertionError):
                self.tray_host = wait_for(lambda: next(
                    (w for w in self.search("--class", "trayer")
                     if (self.window_info(w) or {}).get("viewable")), None), timeout=3)
                return
            self.processes.running.remove(trayer)
            Processes.stop(trayer)
        raise RuntimeError("trayer's panel did not show")

    # X queries and input

    def run(self, args, check=True, **kwargs):
        result = subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=20,
                                **kwargs)
        if check and result.returncode != 0:
            raise RuntimeError(f"{args} failed: {result.stderr.strip()}")
        return result

    def search(self, *criteria):
        result = self.run(["xdotool", "search", *criteria], check=False)
        return [int(line) for line in result.stdout.split()]

    def window_info(self, window):
        """Absolute geometry and map state of a window, or None once it is gone."""
        if not window:  # xwininfo would wait for a click to pick a window
            return None
        result = self.run(["xwininfo", "-id", str(window)], check=False)
        if result.returncode != 0:
            return None
        fields = dict(re.findall(r"^\s*([A-Za-z -]+):\s+(.*)$", result.stdout, re.M))
        return {"x": int(fields["Absolute upper-left X"]), "y": int(fields["Absolute upper-left Y"]),
                "width": int(fields["Width"]), "height": int(fields["Height"]),
                "viewable": fields["Map State"] == "IsViewable"}

    def property(self, window, name):
        return self.run(["xprop", "-id", str(window), name], check=False).stdout.strip()

    def parent(self, window):
        match = re.search(r"Parent window id: (0x[0-9a-f]+)",
                          self.run(["xwininfo", "-tree", "-id", str(window)], check=False).stdout)
        return int(match.group(1), 16) if match else None

    def is_inside(self, window, ancestor):
        for _ in range(10):
            window = self.parent(window)
            if not window:  # the root's parent is "0x0 (none)"
                return False
            if window == ancestor:
                return True
        return False

    def move_mouse(self, x, y):
        self.run(["xdotool", "mousemove", "--sync", str(x), str(y)])

    def click(self, x, y, button=1):
        self.move_mouse(x, y)
        self.run(["xdotool", "click", str(button)])

    def drag(self, start, end, steps=8):
        """Left-button drag from `start` to `end` in small real motion events."""
        self.move_mouse(*start)
        self.run(["xdotool", "mousedown", "1"])
        for step in range(1, steps + 1):
            x = start[0] + (end[0] - start[0]) * step // steps
            y = start[1] + (end[1] - start[1]) * step // steps
            self.run(["xdotool", "mousemove", str(x), str(y)])
            time.sleep(0.02)
        time.sleep(0.05)
        self.run(["xdotool", "mouseup", "1"])

    def type(self, text):
        self.run(["xdotool", "type", "--delay", "40", text])

    def key(self, *keys):
        self.run(["xdotool", "key", "--delay", "40", *keys])

    def screenshot(self, name):
        os.makedirs(ARTIFACTS, exist_ok=True)
        path = os.path.join(ARTIFACTS, name + ".png")
        self.run(["import", "-window", "root", path])
        ppm = subprocess.run(["convert", path, "-depth", "8", "ppm:-"], capture_output=True,
                             check=True, timeout=20).stdout
        return Shot(path, ppm)


class VendorServer:
    """The reference vendor server on loopback, fed from a temporary folder."""

    def __init__(self, folder):
        self.folder = folder
        self.data_path = os.path.join(folder, "data.json")
        self.logos = os.path.join(folder, "logos")
        self.reports_path = os.path.join(folder, "reports.jsonl")
        self.requests_path = os.path.join(folder, "requests.log")
        os.makedirs(self.logos, exist_ok=True)
        self.processes = Processes()
        self.url = None

    # Where the widget reaches the server, and what the server is started with beyond
    # its files; the HTTPS variant changes both.
    origin = "http://127.0.0.1"

    def extra_arguments(self):
        return []

    def __enter__(self):
        process = self.processes.start(
            ["python3", os.path.join(SOURCE_DIR, "tools", "vendor_server.py"), "--port", "0",
             "--data", self.data_path, "--logos", self.logos, "--reports", self.reports_path,
             "--requests", self.requests_path] + self.extra_arguments(),
            dict(os.environ), stdout=subprocess.PIPE)
        try:
            line = process.stdout.readline().decode()
            port = re.match(r"listening on (\d+)", line).group(1)
            self.url = f"{self.origin}:{port}"
        except BaseException:
            self.processes.stop_all()
            raise
        return self

    def __exit__(self, *exc):
        self.processes.stop_all()

    def serve_data(self, answer):
        """Answer of the data refresh: a JSON-able object, or raw bytes."""
        body = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
        with open(self.data_path, "wb") as data:
            data.write(body)

    def serve_logo(self, name, content):
        with open(os.path.join(self.logos, name), "wb") as logo:
            logo.write(content)

    def reports(self):
        if not os.path.exists(self.reports_path):
            return []
        with open(self.reports_path, encoding="utf-8") as reports:
            return [json.loads(line) for line in reports if line.strip()]

    def requests(self):
        if not os.path.exists(self.requests_path):
            return []
        with open(self.requests_path, encoding="utf-8") as requests:
            return [line.strip() for line in requests]


def parse_qt_ini(text):
    """Reads the [General] keys of a QSettings INI file; values stay as written."""
    values, section = {}, None
    for line in text.splitlines():
        if line.startswith("["):
            section = line.strip("[]")
        elif "=" in line and section == "General":
            key, value = line.split("=", 1)
            values[key] = value
    return values


def qt_ini_bytes(text):
    """Undoes QSettings' INI escaping of a byte string (\\0, \\xH..., \\\\ ...)."""
    out, i = bytearray(), 0
    simple = {"a": 7, "b": 8, "f": 12, "n": 10, "r": 13, "t": 9, "v": 11}
    while i < len(text):
        ch = text[i]
        if ch != "\\":
            out += ch.encode("latin-1")
            i += 1
            continue
        ch = text[i + 1]
        i += 2
        if ch == "x" or ch.isdigit():
            digits = "0123456789abcdefABCDEF" if ch == "x" else "01234567"
            start = i if ch == "x" else i - 1
            i = start
            while i < len(text) and text[i] in digits:
                i += 1
            out.append(int(text[start:i], 16 if ch == "x" else 8) & 0xFF)
        else:
            out.append(simple.get(ch, ord(ch)))
    return bytes(out)


def uuid_of_variant(value):
    """The braced text form of a UUID that QSettings stored as @Variant(...)."""
    # QSettings puts a value in double quotes when its bytes hold a character
    # such as "=" or ";" (random UUIDs sometimes do).
    if len(value) >= 2 and value[0] == value[-1] == '"':
        value = value[1:-1]
    if not value.startswith("@Variant(") or "QUuid" not in value:
        raise ValueError(f"not a UUID variant: {value!r}")
    data = qt_ini_bytes(value[len("@Variant("):-1])[-16:].hex()
    return "{%s-%s-%s-%s-%s}" % (data[:8], data[8:12], data[12:16], data[16:20], data[20:])


class Installation:
    """One user's isolated folders, and readers of what the widget keeps there."""

    def __init__(self, folder):
        self.home = os.path.join(folder, "home")
        self.config = os.path.join(self.home, ".config")
        self.data = os.path.join(self.home, ".local", "share")
        self.cache = os.path.join(self.home, ".cache")
        self.runtime = os.path.join(folder, "runtime")
        for path in (self.config, self.data, self.cache, self.runtime):
            os.makedirs(path, exist_ok=True)
        os.chmod(self.runtime, 0o700)
        self.settings_path = os.path.join(self.config, "Vormel Perlane", "Quorvex.conf")
        self.autostart_path = os.path.join(self.config, "autostart", "VormelPerlane.desktop")
        self.logo_folder = os.path.join(self.data, "VormelPerlane")

    def environment(self, desktop, server):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "DISPLAY": desktop.display,
               "HOME": self.home, "XDG_CONFIG_HOME": self.config, "XDG_DATA_HOME": self.data,
               "XDG_CACHE_HOME": self.cache, "XDG_RUNTIME_DIR": self.runtime,
               "VORMELPERLANE_API_URL": server.url, "LANG": "C.UTF-8",
               "QT_QPA_PLATFORM": "xcb", "QT_LOGGING_RULES": "*.debug=true;qt.*.debug=false"}
        # The scenarios run with the widget's default renderer unless told otherwise.
        if RENDERER:
            env["VORMELPERLANE_RENDERER"] = RENDERER
        return env

    def settings(self):
        if not os.path.exists(self.settings_path):
            return {}
        with open(self.settings_path, encoding="utf-8") as settings:
            return parse_qt_ini(settings.read())

    def write_settings(self, values):
        os.makedirs(os.path.dirname(self.settings_path), exist_ok=True)
        with open(self.settings_path, "w", encoding="utf-8") as settings:
            settings.write("[General]\n" + "".join(f"{k}={v}\n" for k, v in values.items()))

    def counter(self, key):
        value = self.settings().get(key)
        return None if value is None else int(value)

    def autostart(self):
        if not os.path.exists(self.autostart_path):
            return None
        with open(self.autostart_path, encoding="utf-8") as entry:
            return entry.read()

    def store_path(self):
        folder = os.path.join(self.data, "VormelPerlane", "QML", "OfflineStorage", "Databases")
        if not os.path.isdir(folder):
            return None
        files = [name for name in os.listdir(folder) if name.endswith(".sqlite")]
        return os.path.join(folder, files[0]) if len(files) == 1 else None

    def store_query(self, sql, parameters=()):
        connection = sqlite3.connect(f"file:{self.store_path()}?mode=ro", uri=True, timeout=5)
        try:
            return connection.execute(sql, parameters).fetchall()
        finally:
            connection.close()

    def data_version(self):
        if not self.store_path():
            return None
        with contextlib.suppress(sqlite3.Error):
            rows = self.store_query(
                "SELECT value FROM MutuellesSettings WHERE key = 'data_version'")
            return rows[0][0] if rows else None
        return None


class Widget:
    """The real program running in an installation on the test desktop."""

    def __init__(self, desktop, installation, server, args=(), name="widget"):
        self.desktop = desktop
        self.log_path = os.path.join(os.path.dirname(installation.home), name + ".stderr")
        self.log = open(self.log_path, "wb")
        self.process = desktop.processes.start(
            [PROGRAM, *args], installation.environment(desktop, server), stderr=self.log)

    @property
    def pid(self):
        return self.process.pid

    def stderr(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as log:
            return log.read()

    def stop(self):
        Processes.stop(self.process)
        self.log.close()

    def windows(self):
        """The program's viewable windows with their geometry, by window id."""
        found = {}
        for window in self.desktop.search("--onlyvisible", "--pid", str(self.pid)):
            info = self.desktop.window_info(window)
            if info and info["viewable"]:
                found[window] = info
        return found

    def window_of_size(self, width, height=None):
        for window, info in self.windows().items():
            if info["width"] == width and (height is None or info["height"] == height):
                return window, info
        return None

    def main_window(self):
        return self.window_of_size(MAIN_WIDTH)

    def card_window(self):
        return self.window_of_size(*CARD_SIZE)

    def wait_main(self, height=None, timeout=10.0):
        def ready():
            found = self.main_window()
            return found if found and (height is None or found[1]["height"] == height) else None
        return wait_for(ready, timeout, message=f"main window {height or ''} not shown")

    def wait_main_hidden(self, timeout=10.0):
        wait_for(lambda: self.main_window() is None, timeout, message="main window still shown")

    def tray_icon(self):
        """The program's window docked in the tray host, if any."""
        if not self.desktop.tray_host:
            return None
        for window in self.desktop.search("--pid", str(self.pid)):
            if self.desktop.is_inside(window, self.desktop.tray_host):
                return window
        return None

    def new_window(self, known, timeout=10.0):
        """Waits for a viewable window that is not one of `known` (dialogs, menus)."""
        def appeared():
            for window, info in self.windows().items():
                if window not in known and info["width"] not in (MAIN_WIDTH, CARD_SIZE[0]):
                    return window, info
            return None
        return wait_for(appeared, timeout, message="no new window appeared")


class DesktopTestCase(unittest.TestCase):
    """One desktop per test class; a fresh installation and server per test."""

    # Whether the desktop has a notification area.
    tray = True

    @classmethod
    def setUpClass(cls):
        if not os.access(PROGRAM, os.X_OK):
            raise unittest.SkipTest(f"program not built: {PROGRAM}")
        cls.desktop = Desktop(cls.tray).__enter__()
        cls.addClassCleanup(cls.desktop.__exit__, None, None, None)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="perlane-e2e-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.installation = Installation(self.folder)
        self.server = VendorServer(os.path.join(self.folder, "server")).__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.widgets = []
        self.addCleanup(self._stop_widgets)

    def _stop_widgets(self):
        for widget in self.widgets:
            widget.stop()
        # A failed test shows what each of its widgets logged: often the only
        # trace of why a window did not come on a loaded machine.
        result = getattr(getattr(self, "_outcome", None), "result", None)
        if result and any(test is self for test, _ in result.failures + result.errors):
            for number, widget in enumerate(self.widgets):
                sys.stderr.write(f"--- widget{number} (exit code {widget.process.poll()}) "
                                 f"logged:\n{widget.stderr()[-6000:]}\n")

    def start(self, *args, wait_shown=True):
        widget = Widget(self.desktop, self.installation, self.server, args,
                        name=f"widget{len(self.widgets)}")
        self.widgets.append(widget)
        if wait_shown:
            try:
                widget.wait_main(BASE, timeout=20)
                wait_for(widget.tray_icon, message="tray icon not docked")
            except AssertionError as error:
                raise AssertionError(f"{error}; exit code {widget.process.poll()}; "
                                     f"its output:\n{widget.stderr()}") from None
        return widget

    def shot(self, suffix=""):
        name = self.id().split(".", 1)[-1] + (("-" + suffix) if suffix else "")
        return self.desktop.screenshot(name)

    def shot_when(self, ready, suffix="", timeout=10):
        """Screenshots until `ready(shot)` holds (a loaded machine draws an
        animation's last frames late) or the time is up; returns the last one."""
        deadline = time.monotonic() + timeout
        shot = self.shot(suffix)
        while not ready(shot) and time.monotonic() < deadline:
            time.sleep(0.2)
            shot = self.shot(suffix)
        return shot

    # Gestures on the main window, in window-local coordinates.

    def click_in(self, info, x, y, button=1):
        self.desktop.click(info["x"] + x, info["y"] + y, button)

    def search(self, widget, text, height):
        """Empties the search field, types `text` and waits for the window height."""
        window, info = widget.wait_main()
        self.click_in(info, 140, HEADER_HEIGHT + SEARCH_HEIGHT // 2)
        self.desktop.key("ctrl+a", "BackSpace")
        if text:
            self.desktop.type(text)
        return widget.wait_main(height)

    @staticmethod
    def settle():
        """Lets the frame's height (600 ms) and fades (500 ms) finish before a screenshot."""
        time.sleep(0.75)

    def choose_first_row(self, widget):
        window, info = widget.wait_main(MEDIUM)
        self.settle()
        self.click_in(info, 120, HEADER_HEIGHT + SEARCH_HEIGHT + 19)
        self.settle()  # the detail panel slides in for 600 ms
        return info

    def open_menu(self, widget, x, y):
        """Right click at a screen point; returns the menu popup's geometry."""
        known = set(widget.windows())
        self.desktop.click(x, y, 3)
        return widget.new_window(known)[1]

    def open_scene_menu(self, widget):
        window, info = widget.wait_main()
        return self.open_menu(widget, info["x"] + 110, info["y"] + HEADER_HEIGHT // 2)

    def open_tray_menu(self, widget):
        icon = self.desktop.window_info(widget.tray_icon())
        return self.open_menu(widget, icon["x"] + icon["width"] // 2,
                              icon["y"] + icon["height"] // 2)

    def click_menu_item(self, widget, menu, index):
        """Clicks the index-th of the menu's three items as a person does: once the menu
        shows it and the item lights up under the pointer. A popup just mapped often
        misses the first motion into it, and the scene's menu takes a click only once
        it has seen the pointer move (a click before that counts as the release of
        the one that opened it). Returns the windows known before the click."""
        row = menu["height"] // 3
        text = (menu["x"] + 20, menu["y"] + row * index + 2, min(menu["width"] - 30, 120),
                row - 4)
        self.shot_when(lambda shot: shot.count(*text, lambda p: sum(p) < 384) > 10, "menu")
        x, y = menu["x"] + 50, menu["y"] + row * index + row // 2
        nudges = itertools.count()

        def lit():
            self.desktop.move_mouse(x + next(nudges) % 3, y)
            red, _, blue = self.shot("menu").pixel(menu["x"] + 5, y)
            return blue > red + 60

        wait_for(lit, interval=0.2, message=f"menu item {index} does not light up")
        known = set(widget.windows())
        self.desktop.run(["xdotool", "click", "1"])
        return known

    def menu_checked(self, menu, name):
        """Whether the first item of a menu shows its check mark (dark pixels in the box)."""
        shot = self.shot(name)
        dark = shot.count(menu["x"] + 8, menu["y"] + 6, 14, 14, lambda p: sum(p) < 384)
        return dark > 10

    def wait_painted(self, checks, timeout=5.0, suffix=""):
        """Takes screenshots until every (x, y, colour) of `checks` is painted, or
        fails on the last one; returns that screenshot."""
        last = []

        def painted():
            last[:] = [self.shot(suffix)]
            return all(colour_close(last[0].pixel(x, y), colour) for x, y, colour in checks)

        with contextlib.suppress(AssertionError):
            wait_for(painted, timeout, interval=0.2)
        for x, y, colour in checks:
            self.assert_colour(last[0], x, y, colour)
        return last[0]

    def active_window(self):
        result = self.desktop.run(["xdotool", "getactivewindow"], check=False)
        return int(result.stdout) if result.stdout.strip().isdigit() else None

    def assert_colour(self, shot, x, y, expected, tolerance=6):
        actual = shot.pixel(x, y)
        self.assertTrue(colour_close(actual, expected, tolerance),
                        f"pixel ({x}, {y}) is #{bytes(actual).hex()}, expected "
                        f"#{bytes(expected).hex()} ({shot.path})")
