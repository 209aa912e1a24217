"""The per-user installer and the portable zip under Wine: silent install, start,
silent uninstall; updates and uninstalls while the widget runs; a damaged
installation; a chosen folder that holds other files; an update whose rollback
cannot finish."""
import glob
import hashlib
import os
import shutil
import subprocess
import threading
import time
import unittest
import zipfile

from wine_desktop import (BUILD_DIR, PROGRAM_DIR, RUN_KEY, SETTINGS_KEY, SOURCE_DIR,
                          UNINSTALL_KEY, WineTestCase, wait_for)

# Exit codes of the installer and the uninstaller (packaging/windows/installer.nsi).
EXIT_NOT_WRITTEN = 2
EXIT_WIDGET_RUNS = 3
EXIT_FOLDER_NOT_OURS = 4
EXIT_ROLLBACK_INCOMPLETE = 5
SHORT_WINDOWS_PATH = r"C:\VP"

SETUP = glob.glob(os.path.join(BUILD_DIR, "VormelPerlane-*-setup.exe"))
PORTABLE = glob.glob(os.path.join(BUILD_DIR, "VormelPerlane-*-portable.zip"))


def listing(folder):
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, _, names in os.walk(folder) for name in names)


def fingerprint(folder):
    """Every file of a folder with the digest of its content."""
    result = {}
    for name in listing(folder):
        with open(os.path.join(folder, name), "rb") as content:
            result[name] = hashlib.sha256(content.read()).hexdigest()
    return result


class InstallerTest(WineTestCase):

    def setUp(self):
        self.assertTrue(SETUP and PORTABLE, "installer not built (scripts/windows.sh package)")
        super().setUp()

    def installed_folder(self):
        return os.path.join(self.prefix.profile(), "AppData", "Local", "Programs",
                            "Vormel Perlane")

    def install(self):
        self.prefix.run(SETUP[0], "/S", timeout=300)
        folder = self.installed_folder()
        self.assertTrue(os.path.isfile(os.path.join(folder, "VormelPerlane.exe")))
        return folder

    def test_update_and_uninstall_over_a_running_widget_are_refused(self):
        # A folder without spaces: Wine would quote an argument that holds one, and the
        # uninstaller reads its in-place argument (_?=) unquoted only.
        self.prefix.run(SETUP[0], "/S", "/D=" + SHORT_WINDOWS_PATH, timeout=300)
        folder = os.path.join(self.prefix.path, "drive_c", "VP")
        widget = self.start(program_dir=folder)
        before = fingerprint(folder)

        update = self.prefix.run(SETUP[0], "/S", check=False, timeout=300)
        self.assertEqual(update.returncode, EXIT_WIDGET_RUNS)
        # In place (_?=), the uninstaller's own exit code comes back.
        uninstall = self.prefix.run(os.path.join(folder, "Uninstall.exe"), "/S",
                                    "_?=" + SHORT_WINDOWS_PATH,
                                    check=False, timeout=120)
        self.assertEqual(uninstall.returncode, EXIT_WIDGET_RUNS)
        self.assertEqual(fingerprint(folder), before)
        self.assertFalse(os.path.exists(folder + ".previous"))
        self.assertIsNone(widget.process.poll())
        self.assertIsNotNone(self.prefix.reg_query(UNINSTALL_KEY, "DisplayName"))

        # Interactively the installer asks to quit the widget; Cancel changes nothing.
        asking = self.desktop.processes.start(["wine", SETUP[0]], self.prefix.environment(
            self.desktop, self.server), stderr=subprocess.DEVNULL)
        box = wait_for(lambda: self.desktop.search("--onlyvisible", "--pid", str(asking.pid)),
                       timeout=60, message="the installer asked nothing")
        self.desktop.run(["xdotool", "windowactivate", "--sync", str(box[0])], check=False)
        self.desktop.key("Escape")
        self.assertEqual(asking.wait(60), EXIT_WIDGET_RUNS)
        self.assertEqual(fingerprint(folder), before)

        # Once the widget has quit, the update goes through and the widget starts again.
        widget.stop()
        wait_for(lambda: widget.process.poll() is not None, timeout=30)
        self.assertEqual(self.prefix.run(SETUP[0], "/S", check=False, timeout=300).returncode, 0)
        self.assertEqual(listing(folder), sorted(listing(PROGRAM_DIR) + ["Uninstall.exe"]))
        self.assertFalse(os.path.exists(folder + ".previous"))
        self.start(program_dir=folder)

    def test_update_over_an_idle_widget_keeps_settings_store_and_logos(self):
        folder = self.install()
        widget = self.start(program_dir=folder)
        uuid = wait_for(lambda: self.setting("Uuid"), message="no identifier stored")
        widget.stop()
        self.prefix.stop()
        logo = os.path.join(self.prefix.local_data(), "kept-logo.png")
        with open(logo, "wb") as out:
            out.write(b"\x89PNG kept")
        store_before = fingerprint(os.path.join(self.prefix.local_data(), "QML"))
        self.assertTrue(store_before, "no store written")

        self.assertEqual(self.prefix.run(SETUP[0], "/S", check=False, timeout=300).returncode, 0)
        self.assertEqual(self.setting("Uuid"), uuid)
        self.assertEqual(fingerprint(os.path.join(self.prefix.local_data(), "QML")),
                         store_before)
        self.assertTrue(os.path.isfile(logo))
        self.assertEqual(listing(folder), sorted(listing(PROGRAM_DIR) + ["Uninstall.exe"]))
        self.assertFalse(os.path.exists(folder + ".previous"))
        self.start(program_dir=folder)

    def test_damaged_installation_says_so_and_ends(self):
        # A half-copied folder: the main scene's QML modules are missing.
        damaged = os.path.join(self.folder, "damaged")
        shutil.copytree(PROGRAM_DIR, damaged)
        shutil.rmtree(os.path.join(damaged, "qml", "QtQuick", "Controls"))
        widget = self.start(program_dir=damaged, wait_shown=False)
        box = wait_for(lambda: widget.windows(), timeout=60, message="no message shown")
        self.assertIsNone(widget.main_window())
        window = next(iter(box))
        self.desktop.run(["xdotool", "windowactivate", "--sync", str(window)], check=False)
        self.desktop.key("Return")
        self.assertEqual(widget.process.wait(60), 1)
        with open(widget.log_path, "rb") as log:
            text = log.read().decode("utf-8", errors="replace")
        self.assertRegex(text, r"Scene failed to load: qrc:///qml/main\.qml - .*QtQuick\.Controls")
        # The slot is free again: the next start of a sound copy becomes the widget.
        self.start()

    def test_silent_install_start_and_uninstall(self):
        self.prefix.run(SETUP[0], "/S", timeout=300)
        folder = os.path.join(self.prefix.profile(), "AppData", "Local", "Programs",
                              "Vormel Perlane")
        self.assertEqual(listing(folder), sorted(listing(PROGRAM_DIR) + ["Uninstall.exe"]))
        shortcut = os.path.join(self.prefix.start_menu_programs(), "Vormel Perlane.lnk")
        self.assertTrue(os.path.isfile(shortcut), "no Start-menu shortcut")
        self.assertEqual(self.prefix.reg_query(UNINSTALL_KEY, "DisplayName"),
                         ("REG_SZ", "Vormel Perlane"))
        self.assertEqual(self.prefix.reg_query(UNINSTALL_KEY, "DisplayVersion"),
                         ("REG_SZ", "2.0.0.1"))

        widget = self.start(program_dir=folder)
        wait_for(lambda: self.prefix.reg_query(RUN_KEY, "VormelPerlane"), message="no Run value")
        self.assertEqual(self.prefix.reg_query(RUN_KEY, "VormelPerlane"), (
            "REG_SZ", r'"C:\users\pharmacien\AppData\Local\Programs\Vormel Perlane'
                      r'\VormelPerlane.exe" startup'))
        widget.stop()
        self.prefix.stop()

        # The uninstaller runs again from a copy in the temporary folder and returns at once.
        self.prefix.run(os.path.join(folder, "Uninstall.exe"), "/S", timeout=120)
        wait_for(lambda: not os.path.exists(folder), timeout=60, message="program folder stays")
        self.assertFalse(os.path.exists(shortcut))
        self.assertIsNone(self.prefix.reg_query(RUN_KEY, "VormelPerlane"))
        self.assertFalse(self.prefix.reg_key_exists(UNINSTALL_KEY))
        # The user's settings and store stay.
        self.assertIsNotNone(self.prefix.reg_query(SETTINGS_KEY, "Uuid"))
        self.assertTrue(os.path.isdir(os.path.join(self.prefix.local_data(), "QML")))

    def run_quiet_uninstall(self):
        """Runs the uninstall entry's QuietUninstallString as a deployment tool does: the
        whole command line, as written, from a batch file; its exit code."""
        kind, command = self.prefix.reg_query(UNINSTALL_KEY, "QuietUninstallString")
        batch = os.path.join(self.prefix.path, "drive_c", "uninstall.bat")
        with open(batch, "w", newline="\r\n") as out:
            out.write(f"@{command}\nexit /b %errorlevel%\n")
        return self.prefix.run("cmd", "/c", r"C:\uninstall.bat", check=False,
                               timeout=120).returncode

    def assert_uninstalled(self, folder):
        self.assertIn(listing(folder) if os.path.isdir(folder) else [], ([], ["Uninstall.exe"]))
        self.assertFalse(self.prefix.reg_key_exists(UNINSTALL_KEY))
        wait_for(lambda: not os.path.exists(folder), timeout=60,
                 message="the uninstaller's file and folder stay")

    def test_quiet_uninstall_waits_and_tells_the_truth(self):
        folder = self.install()
        widget = self.start(program_dir=folder)
        # While the widget runs: refused, and said so by the exit code.
        self.assertEqual(self.run_quiet_uninstall(), EXIT_WIDGET_RUNS)
        self.assertTrue(os.path.isfile(os.path.join(folder, "VormelPerlane.exe")))
        widget.stop()
        wait_for(lambda: widget.process.poll() is not None, timeout=30)
        # Once it has quit: the program is gone when the command returns, and the
        # running uninstaller's own file and the folder go right after.
        self.assertEqual(self.run_quiet_uninstall(), 0)
        self.assert_uninstalled(folder)

    def test_folder_holding_other_files_is_refused_and_left_alone(self):
        tools = os.path.join(self.prefix.path, "drive_c", "Tools")
        os.makedirs(os.path.join(tools, "sub"))
        with open(os.path.join(tools, "notes.txt"), "w") as out:
            out.write("the user's own file")
        with open(os.path.join(tools, "sub", "VormelPerlane.exe"), "w") as out:
            out.write("a file of the same name")
        before = fingerprint(tools)
        for _ in range(2):  # a second run finds the same folder and refuses again
            result = self.prefix.run(SETUP[0], "/S", r"/D=C:\Tools", check=False, timeout=300)
            self.assertEqual(result.returncode, EXIT_FOLDER_NOT_OURS)
            self.assertEqual(fingerprint(tools), before)
        self.assertFalse(os.path.exists(tools + ".previous"))
        self.assertFalse(self.prefix.reg_key_exists(UNINSTALL_KEY))

        # An empty folder is used; uninstalling removes it again.
        empty = os.path.join(self.prefix.path, "drive_c", "Empty")
        os.makedirs(empty)
        self.prefix.run(SETUP[0], "/S", r"/D=C:\Empty", timeout=300)
        self.assertEqual(listing(empty), sorted(listing(PROGRAM_DIR) + ["Uninstall.exe"]))
        self.assertEqual(self.run_quiet_uninstall(), 0)
        self.assert_uninstalled(empty)

        # Interactively, the folder page says why and stays; cancelling changes nothing.
        asking = self.desktop.processes.start(["wine", SETUP[0], r"/D=C:\Tools"],
                                              self.prefix.environment(self.desktop, self.server),
                                              stderr=subprocess.DEVNULL)
        page = wait_for(lambda: self.desktop.search("--onlyvisible", "--pid", str(asking.pid)),
                        timeout=60, message="no installer window")
        self.desktop.run(["xdotool", "windowactivate", "--sync", str(page[0])], check=False)
        self.desktop.key("Return")  # Install
        wait_for(lambda: len(self.desktop.search("--onlyvisible", "--pid", str(asking.pid))) > 1,
                 timeout=60, message="no message about the chosen folder")
        self.desktop.key("Return")  # OK: back on the folder page
        wait_for(lambda: len(self.desktop.search("--onlyvisible", "--pid", str(asking.pid))) == 1,
                 timeout=60, message="the message stays")
        self.assertIsNone(asking.poll(), "the installer went on")
        self.desktop.key("Escape")  # Annuler
        asking.wait(60)
        self.assertEqual(fingerprint(tools), before)
        self.assertFalse(self.prefix.reg_key_exists(UNINSTALL_KEY))

    def test_rollback_that_cannot_finish_keeps_the_earlier_installation(self):
        self.prefix.run(SETUP[0], "/S", "/D=" + SHORT_WINDOWS_PATH, timeout=300)
        folder = os.path.join(self.prefix.path, "drive_c", "VP")
        with open(os.path.join(folder, "marker-of-the-earlier-version"), "w") as out:
            out.write("earlier")
        before = fingerprint(folder)
        # Once the update has moved the earlier folder aside, a file that nobody may
        # remove (not even root: immutable) takes the place of a folder the update
        # writes: the update fails, and so does the removal of its partial files.
        obstacle = os.path.join(folder, "qml")
        if subprocess.run(["chattr", "-i", self.folder], capture_output=True).returncode:
            self.skipTest("the file system takes no immutable attribute (chattr)")

        def block_when_moved_aside():
            deadline = time.monotonic() + 120
            while time.monotonic() < deadline:
                if os.path.isdir(folder + ".previous") and os.path.isdir(folder):
                    try:
                        open(obstacle, "x").close()
                    except OSError:
                        return
                    subprocess.run(["chattr", "+i", obstacle], check=True)
                    return
                time.sleep(0.001)
        watcher = threading.Thread(target=block_when_moved_aside)
        watcher.start()
        self.addCleanup(subprocess.run, ["chattr", "-i", obstacle], capture_output=True)
        result = self.prefix.run(SETUP[0], "/S", "/D=" + SHORT_WINDOWS_PATH, check=False,
                                 timeout=300)
        watcher.join()
        self.assertTrue(os.path.isfile(obstacle), "the obstacle came too late")
        self.assertEqual(result.returncode, EXIT_ROLLBACK_INCOMPLETE)
        self.assertEqual(fingerprint(folder + ".previous"), before)

        # The next run does not throw the earlier version away: while the partial folder
        # cannot go, it says so again; once it can, the earlier one comes back first and
        # the update then goes through.
        result = self.prefix.run(SETUP[0], "/S", "/D=" + SHORT_WINDOWS_PATH, check=False,
                                 timeout=300)
        self.assertEqual(result.returncode, EXIT_ROLLBACK_INCOMPLETE)
        self.assertEqual(fingerprint(folder + ".previous"), before)
        subprocess.run(["chattr", "-i", obstacle], check=True)
        self.assertEqual(self.prefix.run(SETUP[0], "/S", "/D=" + SHORT_WINDOWS_PATH,
                                         check=False, timeout=300).returncode, 0)
        self.assertEqual(listing(folder), sorted(listing(PROGRAM_DIR) + ["Uninstall.exe"]))
        self.assertFalse(os.path.exists(folder + ".previous"))
        self.start(program_dir=folder)

    def test_signed_package_signs_every_program_dll_installer_and_uninstaller(self):
        work = os.path.join(self.folder, "signing")
        os.makedirs(work)
        def openssl(*args):
            subprocess.run(["openssl", *args], cwd=work, check=True, capture_output=True)
        # A throwaway code-signing certificate, made for this run only.
        openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-keyout",
                "key.pem", "-out", "cert.pem", "-subj", "/CN=Vormel Perlane test signer",
                "-addext", "extendedKeyUsage=codeSigning")
        with open(os.path.join(work, "pass"), "w") as out:
            out.write("throwaway password\n")
        openssl("pkcs12", "-export", "-in", "cert.pem", "-inkey", "key.pem", "-out",
                "cert.p12", "-passout", "file:pass")
        packaged = subprocess.run(
            [os.path.join(SOURCE_DIR, "packaging", "windows", "make-package.sh"), BUILD_DIR,
             os.environ.get("QT5_MINGW_ROOT", "/opt/qt5-mingw"), os.path.join(work, "out")],
            env={**os.environ, "PERLANE_SIGN_PKCS12": os.path.join(work, "cert.p12"),
                 "PERLANE_SIGN_PASSWORD_FILE": os.path.join(work, "pass")},
            capture_output=True, text=True, timeout=600)
        self.assertEqual(packaged.returncode, 0, packaged.stderr)
        self.assertNotIn("Unsigned build", packaged.stdout)

        def verified(path):
            return subprocess.run(["osslsigncode", "verify", "-CAfile",
                                   os.path.join(work, "cert.pem"), "-in", path],
                                  capture_output=True, text=True).returncode == 0
        stage = os.path.join(work, "out", "VormelPerlane")
        shipped = [name for name in listing(stage) if name.endswith((".exe", ".dll"))]
        self.assertIn("VormelPerlane.exe", shipped)
        self.assertEqual([name for name in shipped if not verified(os.path.join(stage, name))], [])
        setup = glob.glob(os.path.join(work, "out", "VormelPerlane-*-setup.exe"))[0]
        self.assertTrue(verified(setup), "installer not signed")
        # The uninstaller that the installer writes is signed too.
        self.prefix.run(setup, "/S", r"/D=C:\Signed", timeout=300)
        self.assertTrue(verified(os.path.join(self.prefix.path, "drive_c", "Signed",
                                              "Uninstall.exe")), "uninstaller not signed")
        # The build's own package was made without a certificate: not signed.
        self.assertFalse(verified(SETUP[0]))

    def test_update_started_by_the_widget_waits_for_it_and_starts_it_again(self):
        self.prefix.run(SETUP[0], "/S", "/D=" + SHORT_WINDOWS_PATH, timeout=300)
        folder = os.path.join(self.prefix.path, "drive_c", "VP")
        widget = self.start(program_dir=folder)
        result = os.path.join(self.prefix.local_data(), "updates", "install-result.txt")
        update = self.desktop.processes.start(
            ["wine", SETUP[0], "/S", "/UPDATE", "/RELAUNCH"],
            self.prefix.environment(self.desktop, self.server), stderr=subprocess.DEVNULL)
        time.sleep(2)  # the widget ends a moment after it started the update
        self.assertIsNone(update.poll(), "the update did not wait for the widget")
        widget.stop()
        self.assertEqual(update.wait(300), 0)
        with open(result) as text:
            self.assertEqual(text.read(), "0")
        self.assertEqual(listing(folder), sorted(listing(PROGRAM_DIR) + ["Uninstall.exe"]))
        # Started again, hidden in the notification area as at logon.
        wait_for(lambda: self.widget_processes(), timeout=60, message="widget not started again")
        self.prefix.stop()

        # A refused update says why in the same file.
        tools = os.path.join(self.prefix.path, "drive_c", "Tools")
        os.makedirs(tools)
        with open(os.path.join(tools, "notes.txt"), "w") as out:
            out.write("the user's own file")
        refused = self.prefix.run(SETUP[0], "/S", "/UPDATE", r"/D=C:\Tools",
                                  check=False, timeout=300)
        self.assertEqual(refused.returncode, EXIT_FOLDER_NOT_OURS)
        with open(result) as text:
            self.assertEqual(text.read(), str(EXIT_FOLDER_NOT_OURS))

    def widget_processes(self):
        found = subprocess.run(["pgrep", "-f", r"VP\\VormelPerlane\.exe startup"],
                               capture_output=True, text=True)
        return found.stdout.split()

    def test_portable_zip_holds_the_program_folder(self):
        unpacked = os.path.join(self.folder, "portable")
        with zipfile.ZipFile(PORTABLE[0]) as archive:
            archive.extractall(unpacked)
        self.assertEqual(listing(os.path.join(unpacked, "VormelPerlane")), listing(PROGRAM_DIR))
        self.start(program_dir=os.path.join(unpacked, "VormelPerlane"))


if __name__ == "__main__":
    unittest.main()
