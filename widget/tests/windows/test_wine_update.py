"""The widget's update channel end to end under Wine: version 2.0.0.1 installed,
perlane-server holding version 2.0.0.2 signed with the run's throwaway key (scripts/windows.sh
test makes both versions and the key), uploaded by one person and rolled out to 100 % by
another; the widget downloading and checking it, installing it when it quits, and the next
start running 2.0.0.2 with the same identifier, settings, counters, store and logos, which
the figures of the management page then show in use."""
import base64
import hashlib
import json
import os
import shutil
import subprocess
import sys
import unittest

from wine_desktop import SETTINGS_KEY, SOURCE_DIR, UNINSTALL_KEY, WineTestCase, wait_for

REPO_DIR = os.path.dirname(SOURCE_DIR)
sys.path.insert(0, os.path.join(REPO_DIR, "server", "tests", "integration"))
import harness  # noqa: E402

WORK = os.environ.get("PERLANE_UPDATE_WORK", "")
KEY = os.path.join(WORK, "key.pem")
SETUP_A = os.path.join(WORK, "2.0.0.1", "VormelPerlane-2.0.0.1-setup.exe")
SETUP_B = os.path.join(WORK, "2.0.0.2", "VormelPerlane-2.0.0.2-setup.exe")
RELEASE_SCRIPT = os.path.join(REPO_DIR, "scripts", "release.sh")
LOGGING = {"QT_FORCE_STDERR_LOGGING": "1"}
PASSWORD = "correct horse battery"


class PerlaneUpdateServer:
    """perlane-server on SQLite trusting the run's public key, serving the seed, the
    usage reports and the update channel; "edith" uploads, "remi" rolls out."""

    def __init__(self, folder):
        self.folder = folder
        os.makedirs(folder, exist_ok=True)
        self.url = None

    def __enter__(self):
        if not os.access(harness.SERVER_BIN, os.X_OK):
            raise RuntimeError(f"perlane-server not built: {harness.SERVER_BIN}")
        trusted = os.path.join(self.folder, "trusted.pem")
        with open(trusted, "wb") as out:
            subprocess.run(["sh", RELEASE_SCRIPT, "public", KEY], stdout=out, check=True,
                           timeout=60)
        self.storage = harness.Storage("sqlite")
        for name, role in (("edith", "editor"), ("remi", "reviewer")):
            self.storage.add_account(name, role, PASSWORD)
        self.server = harness.Server(self.storage, "--update-keys", trusted)
        self.url = f"http://127.0.0.1:{self.server.port}"
        return self

    def __exit__(self, *exc):
        self.server.stop()
        self.storage.cleanup()

    def offer(self, setup, version):
        """Signs `setup` as `version`, uploads it and rolls it out to every counter."""
        copy = os.path.join(self.folder, os.path.basename(setup))
        shutil.copyfile(setup, copy)
        subprocess.run(["sh", RELEASE_SCRIPT, "sign", KEY, copy, version, "Version de test",
                        "30"], check=True, capture_output=True, timeout=60)
        with open(copy + ".release", "rb") as release, open(copy, "rb") as installer:
            signed, data = release.read(), installer.read()
        edith = harness.Api(self.server, "edith", PASSWORD)
        status, _, body = self.server.request(
            "POST", "/api/updates/releases", data,
            {"Cookie": edith.cookie, "X-CSRF-Token": edith.csrf,
             "Content-Type": "application/octet-stream",
             "X-Release": base64.b64encode(signed).decode()}, management=True, timeout=120)
        if status != 201:
            raise AssertionError(f"upload refused: {status} {body[:300]}")
        release_id = json.loads(body)["id"]
        remi = harness.Api(self.server, "remi", PASSWORD)
        for action in ("start", "advance", "advance", "advance"):  # 1, 10, 50, 100 %
            remi.json("POST", f"/api/updates/releases/{release_id}/{action}", {})

    def usage(self):
        """What the page's "Versions du widget" view plots: checks per day and version,
        failures per release and exit code."""
        return harness.Api(self.server, "remi", PASSWORD).json(
            "GET", "/api/updates/usage?days=1")

    def checks(self):
        return {c["version"]: c["checks"] for c in self.usage()["checks"]}

    def releases(self):
        return harness.Api(self.server, "remi", PASSWORD).json("GET", "/api/updates")["releases"]


COUNTERS = ("LaunchCounter", "ShowMainViewCounter", "ShowCardViewCounter",
            "MutuelleFileOpenedCounter")


def fingerprint(folder, leave_out=()):
    """SHA-256 of every file under `folder`, by relative path; `leave_out` names
    first-level folders not taken."""
    result = {}
    for root, folders, names in os.walk(folder):
        if root == folder:
            folders[:] = [f for f in folders if f not in leave_out]
        for name in names:
            with open(os.path.join(root, name), "rb") as content:
                result[os.path.relpath(os.path.join(root, name), folder)] = \
                    hashlib.sha256(content.read()).hexdigest()
    return result


class UpdateTest(WineTestCase):

    vendor_server = PerlaneUpdateServer

    def setUp(self):
        for path in (KEY, SETUP_A, SETUP_B):
            self.assertTrue(os.path.isfile(path), f"{path} missing (scripts/windows.sh test)")
        super().setUp()

    def installed_folder(self):
        return os.path.join(self.prefix.profile(), "AppData", "Local", "Programs",
                            "Vormel Perlane")

    def test_update_at_quit_then_next_start_runs_the_new_version(self):
        # The counters run Windows 10 or 11, the manifest's minimum; Wine says 7 unless told.
        self.prefix.reg_add(r"HKCU\Software\Wine", "Version", "REG_SZ", "win10")
        self.prefix.run(SETUP_A, "/S", timeout=300)
        folder = self.installed_folder()
        self.server.offer(SETUP_B, "2.0.0.2")

        widget = self.start(program_dir=folder, extra_env=LOGGING)
        uuid = wait_for(lambda: self.setting("Uuid"), message="no identifier stored")
        try:
            wait_for(lambda: "Update 2.0.0.2 downloaded and checked" in widget.stderr(),
                     timeout=180, message="the update was not downloaded and checked")
        except AssertionError as error:
            raise AssertionError(f"{error}; the widget's output:\n{widget.stderr()}") from None
        self.assertGreaterEqual(self.server.checks().get("2.0.0.1", 0), 1)
        self.prefix.reg_add(SETTINGS_KEY, "DontAskBeforeQuit", "REG_SZ", "true")
        self.click_menu_item(widget, self.open_scene_menu(widget), 2)  # "Quitter"
        self.assertEqual(widget.process.wait(30), 0)
        self.assertIn("Update 2.0.0.2: installer started (/S /UPDATE)", widget.stderr())
        # The widget's own data: its store and, beside it, a logo it had downloaded.
        with open(os.path.join(self.prefix.local_data(), "mgen.png"), "wb") as logo:
            logo.write(b"\x89PNG\r\n\x1a\n kept across the update")
        data = fingerprint(self.prefix.local_data(), leave_out=("updates",))
        self.assertTrue(any(path.startswith("QML") for path in data), "no store written")
        counters = {key: self.counter(key) for key in COUNTERS}
        self.assertEqual(counters["LaunchCounter"], 1)

        result = os.path.join(self.prefix.local_data(), "updates", "install-result.txt")
        wait_for(lambda: os.path.isfile(result) and os.path.getsize(result) > 0, timeout=240,
                 message="the installer wrote no result")
        with open(result, encoding="ascii") as text:
            self.assertEqual(text.read().strip(), "0")
        self.assertEqual(self.prefix.reg_query(UNINSTALL_KEY, "DisplayVersion"),
                         ("REG_SZ", "2.0.0.2"))
        self.assertEqual(fingerprint(self.prefix.local_data(), leave_out=("updates",)), data)

        widget = self.start(program_dir=folder, extra_env=LOGGING)
        try:
            wait_for(lambda: "Update to 2.0.0.2 installed" in widget.stderr(), timeout=60,
                     message="the next start does not run 2.0.0.2")
        except AssertionError as error:
            raise AssertionError(f"{error}; the widget's output:\n{widget.stderr()}") from None
        self.assertEqual(self.setting("Uuid"), uuid)
        self.assertEqual(self.setting("DontAskBeforeQuit"), ("REG_SZ", "true"))
        wait_for(lambda: self.counter("LaunchCounter") == 2, message="the new start not counted")
        for key in COUNTERS[1:]:
            self.assertGreaterEqual(self.counter(key) or 0, counters[key] or 0, key)
        # The check of the new version reports its install; the page shows it in use.
        wait_for(lambda: self.server.checks().get("2.0.0.2", 0) >= 1, timeout=60,
                 message="2.0.0.2 not seen in use")
        release = next(r for r in self.server.releases() if r["version"] == "2.0.0.2")
        wait_for(lambda: next(r for r in self.server.releases()
                              if r["version"] == "2.0.0.2")["attempts"] == 1, timeout=30,
                 message="the install was not counted")
        self.assertEqual(self.server.usage()["failures"], [])
        self.assertEqual(release["state"], "rolling")
        # Installed: nothing of the download is left.
        self.assertFalse(os.path.exists(os.path.join(self.prefix.local_data(), "updates",
                                                     "VormelPerlane-2.0.0.2-setup.exe")))


if __name__ == "__main__":
    unittest.main()
