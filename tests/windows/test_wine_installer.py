"""The per-user installer and the portable zip under Wine: silent install, start,
silent uninstall."""
import glob
import os
import subprocess
import unittest
import zipfile

from wine_desktop import (BUILD_DIR, PROGRAM_DIR, RUN_KEY, SETTINGS_KEY, UNINSTALL_KEY,
                          WineTestCase, wait_for)

SETUP = glob.glob(os.path.join(BUILD_DIR, "VormelPerlane-*-setup.exe"))
PORTABLE = glob.glob(os.path.join(BUILD_DIR, "VormelPerlane-*-portable.zip"))


def listing(folder):
    return sorted(os.path.relpath(os.path.join(root, name), folder)
                  for root, _, names in os.walk(folder) for name in names)


class InstallerTest(WineTestCase):

    def setUp(self):
        self.assertTrue(SETUP and PORTABLE, "installer not built (scripts/windows.sh package)")
        super().setUp()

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
