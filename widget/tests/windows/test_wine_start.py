"""Start-up smoke of the Windows program under Wine: first frame, a typed search, a clean quit."""
import unittest

from wine_desktop import BASE, WineTestCase, desktop, wait_for

MEDIUM, TINY = desktop.MEDIUM, desktop.TINY


class StartTest(WineTestCase):

    def test_first_frame_search_and_clean_quit(self):
        widget = self.start()
        window, info = widget.main_window()
        self.assertEqual((info["x"], info["y"]), (1920 - 285, 10))
        wait_for(widget.tray_icon, timeout=20, message="tray icon not docked")
        self.settle()
        shot = self.shot("first-frame")
        self.assert_colour(shot, info["x"] + 140, info["y"] + 20, desktop.FRAME_BLUE, 12)

        self.search(widget, "harmonie", MEDIUM)
        self.settle()
        self.shot("suggestions")
        self.search(widget, "zzzz", TINY)
        self.search(widget, "", BASE)

        self.prefix.reg_add(r"HKCU\Software\Vormel Perlane\Quorvex", "DontAskBeforeQuit",
                            "REG_SZ", "true")
        self.click_menu_item(widget, self.open_scene_menu(widget), 2)  # "Quitter"
        self.assertEqual(widget.process.wait(20), 0)
        # The tests' program is built without release keys: no update check, said once.
        self.assertEqual(widget.stderr().count(
            "Update channel off: this build holds no trusted key"), 1)


if __name__ == "__main__":
    unittest.main()
