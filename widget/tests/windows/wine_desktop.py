"""Scenario tests of the Windows program under Wine, on the end-to-end test desktop.

The program runs as shipped: from the folder that the installer and the
portable zip hold (build-windows/VormelPerlane), with its own DLLs, plugins,
QML modules and OpenSSL. Each test gets a Wine prefix of its own (a copy of the
run's template prefix, so its own registry, profile folders and wineserver)
and the reference vendor server on loopback, over HTTP or HTTPS. The desktop
(Xvfb, openbox, trayer), input and screenshots are those of tests/e2e.
"""
import base64
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))

import desktop  # noqa: E402
from desktop import (BASE, DesktopTestCase, Processes, VendorServer, Widget,  # noqa: E402,F401
                     wait_for)

SOURCE_DIR = desktop.SOURCE_DIR
BUILD_DIR = os.environ.get("PERLANE_WINDOWS_BUILD") or os.path.join(desktop.REPO_DIR, "build-windows")
PROGRAM_DIR = os.path.join(BUILD_DIR, "VormelPerlane")
TEMPLATE = os.environ.get("PERLANE_WINE_TEMPLATE", "")
desktop.ARTIFACTS = os.path.join(BUILD_DIR, "wine-artifacts")

SETTINGS_KEY = r"HKCU\Software\Vormel Perlane\Quorvex"
SIBLING_KEY = r"HKCU\Software\Vormel Celadis\Quorvex"
RUN_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Run"
UNINSTALL_KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\VormelPerlane"
ROOT_STORE_KEY = r"HKCU\Software\Microsoft\SystemCertificates\Root\Certificates"


def windows_path(path):
    """The Windows name of a Linux path, through Wine's Z: drive."""
    return "Z:" + path.replace("/", "\\")


class WinePrefix:
    """A Wine prefix of one test: its own registry, user profile and wineserver."""

    def __init__(self, folder, user="pharmacien"):
        self.path = os.path.join(folder, "prefix")
        shutil.copytree(os.path.join(TEMPLATE, "prefix"), self.path, symlinks=True)
        self.user = user
        self.home = os.path.join(folder, "home")
        os.makedirs(self.home, exist_ok=True)
        self.display = None
        self.serving = False

    def base_environment(self, user=None):
        user = user or self.user
        return {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.home,
                "WINEPREFIX": self.path, "WINEDEBUG": "-all", "WINEARCH": "win64",
                "WINEDLLOVERRIDES": "mscoree,mshtml=", "USER": user, "LOGNAME": user,
                "LANG": "C.UTF-8", **({"DISPLAY": self.display} if self.display else {})}

    def keep_server(self):
        """Starts this prefix's wineserver for good, until `stop`. Debian's keeps none
        by default: it shuts down as soon as its last program ends, and a program
        started in that moment (the widget right after the installer) can connect to
        it and be killed with it, silently, with exit code 1."""
        if not self.serving:
            # The server lives on in the background with the streams it is given.
            subprocess.run(["wineserver", "--persistent"], env=self.base_environment(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=30)
            self.serving = True

    def environment(self, desktop_, server, user=None, extra=None):
        """The environment of a Wine program that a test starts itself."""
        self.keep_server()
        env = self.base_environment(user)
        # Qt's log lines go to the widget's stderr file, not to the debugger's output.
        env.update({"DISPLAY": desktop_.display, "VORMELPERLANE_API_URL": server.url,
                    "WINEQT_FORCE_STDERR_LOGGING": "1"})
        env.update(extra or {})
        return env

    def run(self, *args, check=True, user=None, timeout=60):
        self.keep_server()
        # Output goes to files, not pipes: a Wine service that the command starts (the
        # desktop process, for one) inherits them and would keep a pipe open.
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            result = subprocess.run(["wine", *args], env=self.base_environment(user),
                                    stdout=out, stderr=err, timeout=timeout)
            out.seek(0)
            err.seek(0)
            result.stdout, result.stderr = out.read(), err.read()
        if check and result.returncode != 0:
            raise RuntimeError(f"wine {args} failed: {result.stderr.decode(errors='replace')}")
        return result

    def stop(self):
        """Ends every program of the prefix and its wineserver, as a log-off does."""
        subprocess.run(["wineserver", "-k"], env=self.base_environment(), capture_output=True,
                       timeout=30)
        subprocess.run(["wineserver", "-w"], env=self.base_environment(), capture_output=True,
                       timeout=30)
        self.serving = False

    # Registry

    def reg_query(self, key, value):
        """(type, data) of one registry value, or None when reg says it is absent. Any
        other outcome (a reg that failed to start on a loaded machine) is tried again,
        then raised: taken as "absent", it would pass for a lost setting."""
        for _ in range(3):
            result = self.run("reg", "query", key, "/v", value, check=False)
            text = result.stdout.decode("utf-8", errors="replace")
            said = text + result.stderr.decode("utf-8", errors="replace")
            match = re.search(r"^\s+" + re.escape(value) + r"\s+(REG_\w+)\s*(.*?)\r?$", text,
                              re.M)
            if match:
                return match.group(1), match.group(2)
            if result.returncode == 1 and "Unable to find" in said:
                return None
            time.sleep(1)
        raise RuntimeError(f"reg query {key} /v {value} failed ({result.returncode}): {said}")

    def reg_key_exists(self, key):
        return self.run("reg", "query", key, check=False).returncode == 0

    def reg_add(self, key, value, kind, data):
        self.run("reg", "add", key, "/v", value, "/t", kind, "/d", data, "/f")

    def trust_authority(self, pem_path):
        """Puts a certificate authority into this prefix's (this user's) Root store."""
        with open(pem_path, encoding="ascii") as pem:
            body = "".join(line.strip() for line in pem if not line.startswith("-----"))
        der = base64.b64decode(body)
        thumbprint = subprocess.run(["openssl", "x509", "-in", pem_path, "-noout", "-fingerprint",
                                     "-sha1"], capture_output=True, text=True, check=True)
        sha1 = thumbprint.stdout.split("=", 1)[1].strip().replace(":", "")
        # A serialized certificate: property 32 (the encoded certificate), then its bytes.
        blob = (32).to_bytes(4, "little") + (1).to_bytes(4, "little") + \
            len(der).to_bytes(4, "little") + der
        self.reg_add(ROOT_STORE_KEY + "\\" + sha1, "Blob", "REG_BINARY", blob.hex())

    # The user's folders

    def profile(self, user=None):
        return os.path.join(self.path, "drive_c", "users", user or self.user)

    def local_data(self):
        return os.path.join(self.profile(), "AppData", "Local", "VormelPerlane")

    def start_menu_programs(self):
        return os.path.join(self.profile(), "AppData", "Roaming", "Microsoft", "Windows",
                            "Start Menu", "Programs")


class WineWidget(Widget):
    """The Windows program under Wine; `pid` is the Linux process that runs it."""

    def __init__(self, desktop_, prefix, server, args=(), name="widget", program_dir=PROGRAM_DIR,
                 user=None, extra_env=None):
        self.desktop = desktop_
        self.log_path = os.path.join(prefix.home, name + ".stderr")
        self.log = open(self.log_path, "wb")
        self.process = desktop_.processes.start(
            ["wine", os.path.join(program_dir, "VormelPerlane.exe"), *args],
            prefix.environment(desktop_, server, user, extra_env), stderr=self.log)


    def tray_icon(self):
        """The icon docked in the tray host. Wine's explorer.exe, not the program, owns
        the docked window, so it is found as the tray host's child, not by process."""
        tree = self.desktop.run(["xwininfo", "-children", "-id", str(self.desktop.tray_host)],
                                check=False).stdout
        for window in re.findall(r"^\s+(0x[0-9a-f]+) ", tree, re.M):
            info = self.desktop.window_info(int(window, 16))
            if info and info["viewable"] and info["width"] > 1:
                return int(window, 16)
        return None


class TlsVendorServer(VendorServer):
    """The reference vendor server over HTTPS, with a certificate for localhost."""

    origin = "https://localhost"

    def __init__(self, folder, certificate, key):
        super().__init__(folder)
        self.tls = (certificate, key)

    def extra_arguments(self):
        return ["--cert", self.tls[0], "--key", self.tls[1]]


def make_authority(folder):
    """A private certificate authority and a certificate for localhost signed by it."""
    def openssl(*args):
        subprocess.run(["openssl", *args], cwd=folder, check=True, capture_output=True, timeout=60)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    with open(os.path.join(folder, "server.ext"), "w", encoding="ascii") as ext:
        ext.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                  "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:localhost,IP:127.0.0.1\n")
    openssl("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj",
            "/CN=Perlane Wine Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    return tuple(os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key"))


class WineTestCase(DesktopTestCase):
    """One desktop per class; a fresh Wine prefix and vendor server per test."""

    tls = False
    # The vendor server of each test over plain HTTP; a family may serve more routes.
    vendor_server = VendorServer

    @classmethod
    def setUpClass(cls):
        # A missing program or prefix is a failure, never a skip: scripts/windows.sh
        # lays out both before it runs these tests.
        if not os.path.isfile(os.path.join(PROGRAM_DIR, "VormelPerlane.exe")):
            raise RuntimeError(f"Windows program not laid out: {PROGRAM_DIR}")
        if not os.path.isdir(os.path.join(TEMPLATE, "prefix")):
            raise RuntimeError("no template Wine prefix (PERLANE_WINE_TEMPLATE)")
        cls.desktop = desktop.Desktop().__enter__()
        cls.addClassCleanup(cls.desktop.__exit__, None, None, None)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vp-win-scenario-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.prefix = WinePrefix(self.folder)
        self.prefix.display = self.desktop.display
        self.addCleanup(self.prefix.stop)
        # The first Wine process of a copied prefix brings it up to date; later ones wait
        # for that, and a registry query started at the same time as the widget can hang.
        self.prefix.run("reg", "query", r"HKCU\Software", timeout=120)
        server_folder = os.path.join(self.folder, "server")
        if self.tls:
            os.makedirs(os.path.join(self.folder, "tls"))
            self.authority, certificate, key = make_authority(os.path.join(self.folder, "tls"))
            self.server = TlsVendorServer(server_folder, certificate, key).__enter__()
        else:
            self.server = self.vendor_server(server_folder).__enter__()
        self.addCleanup(self.server.__exit__, None, None, None)
        self.widgets = []
        self.addCleanup(self._stop_widgets)

    def start(self, *args, wait_shown=True, user=None, program_dir=PROGRAM_DIR, extra_env=None):
        widget = WineWidget(self.desktop, self.prefix, self.server, args,
                            name=f"widget{len(self.widgets)}", program_dir=program_dir,
                            user=user, extra_env=extra_env)
        self.widgets.append(widget)
        if wait_shown:
            try:
                widget.wait_main(BASE, timeout=60)
            except AssertionError as error:
                raise AssertionError(f"{error}; exit code {widget.process.poll()}; its windows "
                                     f"{list(widget.windows().values())}; its output:\n"
                                     f"{widget.stderr()}") from None
            time.sleep(1)  # the first frame comes before the scene takes input
        return widget

    def open_menu(self, widget, x, y):
        """Right click at a screen point once the pointer rests there; returns the popup's
        geometry. Wine maps a popup late when the machine is busy."""
        known = set(widget.windows())
        self.desktop.move_mouse(x, y)
        time.sleep(0.3)
        self.desktop.run(["xdotool", "click", "3"])
        return widget.new_window(known, timeout=30)[1]

    def click_menu_item(self, widget, menu, index):
        """Clicks the index-th of the menu's three items. A popup that Wine has just
        mapped takes a press only once the pointer has moved over the item."""
        known = set(widget.windows())
        x, y = menu["x"] + 50, menu["y"] + menu["height"] * (2 * index + 1) // 6
        time.sleep(0.3)
        for dx in (0, 2, 4):
            self.desktop.move_mouse(x + dx, y)
            time.sleep(0.15)
        self.desktop.run(["xdotool", "click", "1"])
        return known

    def setting(self, key):
        return self.prefix.reg_query(SETTINGS_KEY, key)

    def counter(self, key):
        found = self.setting(key)
        return None if found is None else int(found[1], 16)
