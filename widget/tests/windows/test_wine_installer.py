"""The per-user installer and the portable zip under Wine: silent install, start,
silent uninstall; updates and uninstalls while the widget runs; a damaged
installation."""
import glob
import hashlib
import os
import shutil
import subprocess
import unittest
import zipfile

from wine_desktop import (BUILD_DIR, PROGRAM_DIR, RUN_KEY, SETTINGS_KEY, UNINSTALL_KEY,
                          WineTestCase, wait_for)

# Exit codes of the installer and the uninstaller (packaging/windows/installer.nsi).
EXIT_WIDGET_RUNS = 3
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

    def test_portable_zip_holds_the_program_folder(self):
        unpacked = os.path.join(self.folder, "portable")
        with zipfile.ZipFile(PORTABLE[0]) as archive:
            archive.extractall(unpacked)
        self.assertEqual(listing(os.path.join(unpacked, "VormelPerlane")), listing(PROGRAM_DIR))
        self.start(program_dir=os.path.join(unpacked, "VormelPerlane"))


if __name__ == "__main__":
    unittest.main()
