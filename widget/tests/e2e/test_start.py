"""Starting the widget: the first start of an installation, and the hidden start at logon."""
import os
import re
import unittest

from desktop import (BASE, FRAME_BLUE, MAIN_WIDTH, PROGRAM, RENDERER, SCREEN_WIDTH, DesktopTestCase,
                     colour_close, uuid_of_variant, wait_for)


class StartTest(DesktopTestCase):

    def test_first_start(self):
        widget = self.start()
        window, info = widget.main_window()
        self.assertEqual((info["x"], info["y"], info["width"], info["height"]),
                         (SCREEN_WIDTH - 285, 10, MAIN_WIDTH, BASE))
        self.assertIn("_NET_WM_STATE_ABOVE", self.desktop.property(window, "_NET_WM_STATE"))
        hints = [int(v, 16) for v in re.findall(
            r"0x[0-9a-f]+", self.desktop.property(window, "_MOTIF_WM_HINTS"))]
        self.assertTrue(hints[0] & 2, "decorations hint not set")
        self.assertEqual(hints[2], 0, "the window asks for decorations")
        self.assertTrue(self.desktop.property(window, "_NET_FRAME_EXTENTS").endswith("0, 0, 0, 0"))
        self.assertIsNotNone(widget.tray_icon())
        expected = f"Qt Quick renderer: {'OpenGL' if RENDERER == 'opengl' else 'software'} ("
        wait_for(lambda: expected in widget.stderr(), message="renderer not logged")
        # Debian's package manager updates the widget on Linux: no update check, said once.
        self.assertEqual(widget.stderr().count(
            "Update channel off: the system's package manager updates the widget"), 1)

        # An ordinary window opened later over the same corner stays below the widget.
        cover = self.desktop.processes.start(
            ["xmessage", "-geometry", "600x300+1300+0", "a window over the corner"],
            self.desktop.env)
        self.addCleanup(self.desktop.processes.stop, cover)
        wait_for(lambda: self.desktop.search("--onlyvisible", "--class", "Xmessage"),
                 message="cover window not shown")
        # The cover window is drawn in xmessage's white; the widget's frame stays on top.
        self.wait_painted([(info["x"] + 200, info["y"] + 3, FRAME_BLUE)])
        wait_for(lambda: not colour_close(self.shot().pixel(1400, 150), (0, 0, 0)),
                 message="the cover window is not where it should be")

        settings = wait_for(lambda: self.installation.settings().get("LaunchCounter") == "1" and
                            self.installation.settings(), message="LaunchCounter not written")
        uuid = uuid_of_variant(settings["Uuid"])
        self.assertRegex(uuid, r"^\{[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}\}$")
        for key in ("OSType", "OSVersion", "OSVersionReadable"):
            self.assertTrue(settings.get(key), key)

        entry = self.installation.autostart()
        self.assertIsNotNone(entry, "no autostart entry")
        self.assertIn(f'Exec="{os.path.abspath(PROGRAM)}" startup\n', entry)
        self.assertIn(f'TryExec={os.path.abspath(PROGRAM)}\n', entry)

        reports = wait_for(self.server.reports, message="no usage report received")
        fields = dict(reports[0]["fields"])
        self.assertEqual(fields["Uuid"], uuid)
        self.assertEqual(fields["LaunchCounter"], "1")
        self.assertEqual(len(self.server.reports()), 1)

    def test_startup_argument_starts_hidden_in_tray(self):
        uuid = "{0b7c2f4e-1d2a-4c3b-9e8f-5a6b7c8d9e0f}"
        self.installation.write_settings(
            {"Uuid": uuid, "LaunchCounter": 4, "ShowMainViewCounter": 3})
        widget = self.start("startup", wait_shown=False)
        wait_for(widget.tray_icon, message="tray icon not docked")
        # The report is the controller's last construction step: both scenes exist by now.
        wait_for(self.server.reports, message="no usage report received")
        wait_for(lambda: self.installation.counter("LaunchCounter") == 5,
                 message="LaunchCounter did not grow")
        self.assertIsNone(widget.main_window())
        self.assertEqual(self.installation.counter("ShowMainViewCounter"), 3)
        self.assertEqual(self.installation.settings()["Uuid"], uuid)
        self.assertIsNone(self.installation.autostart(), "autorun turned on at a later start")
        self.shot()


class StartWithoutTrayTest(DesktopTestCase):
    """A desktop without a notification area (stock GNOME, some kiosks)."""

    tray = False

    def test_startup_argument_shows_the_widget(self):
        self.installation.write_settings(
            {"Uuid": "{0b7c2f4e-1d2a-4c3b-9e8f-5a6b7c8d9e0f}", "LaunchCounter": 4})
        widget = self.start("startup", wait_shown=False)
        window, info = widget.wait_main(BASE, timeout=20)
        self.assertEqual((info["x"], info["y"]), (SCREEN_WIDTH - 285, 10))
        wait_for(lambda: self.installation.counter("ShowMainViewCounter") == 1,
                 message="ShowMainViewCounter not written")
        self.assertIn("No system tray available", widget.stderr())
        self.wait_painted([(info["x"] + 200, info["y"] + 3, FRAME_BLUE)])


if __name__ == "__main__":
    unittest.main()
