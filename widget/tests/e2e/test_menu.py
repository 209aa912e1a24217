"""The context menus: autorun check marks, the About box, and quitting."""
import time
import unittest

from desktop import DesktopTestCase, wait_for


class MenuTest(DesktopTestCase):

    def test_autorun_toggles_entry_and_both_check_marks(self):
        widget = self.start()
        self.assertIsNotNone(self.installation.autostart(), "first start did not turn autorun on")
        menu = self.open_scene_menu(widget)
        self.assertTrue(self.menu_checked(menu, "scene-menu-on"))
        self.click_menu_item(widget, menu, 0)
        wait_for(lambda: self.installation.autostart() is None, message="entry not removed")

        menu = self.open_tray_menu(widget)
        self.assertFalse(self.menu_checked(menu, "tray-menu-off"))
        self.click_menu_item(widget, menu, 0)
        wait_for(self.installation.autostart, message="entry not written back")
        menu = self.open_scene_menu(widget)
        self.assertTrue(self.menu_checked(menu, "scene-menu-on-again"))
        self.desktop.key("Escape")

    def test_about_box(self):
        widget = self.start()
        known = self.click_menu_item(widget, self.open_scene_menu(widget), 1)
        about, info = widget.new_window(known)
        self.assertIn('"Vormel Perlane"', self.desktop.property(about, "WM_NAME"))
        self.shot()
        # Return must reach the box, not the window that had the focus before it.
        wait_for(lambda: self.active_window() == about, message="About box not focused")
        self.desktop.key("Return")
        wait_for(lambda: self.desktop.window_info(about) is None or
                 not self.desktop.window_info(about)["viewable"], message="About box stays")
        self.assertIsNotNone(widget.main_window())

    def test_quit_asks_until_told_not_to(self):
        widget = self.start()
        known = self.click_menu_item(widget, self.open_scene_menu(widget), 2)
        box, info = widget.new_window(known)
        self.shot("confirmation")
        self.desktop.key("Escape")
        wait_for(lambda: not (self.desktop.window_info(box) or {}).get("viewable"),
                 message="confirmation stays")
        time.sleep(0.3)
        self.assertIsNone(widget.process.poll(), "Cancel ended the widget")

        known = self.click_menu_item(widget, self.open_scene_menu(widget), 2)
        box, info = widget.new_window(known)
        self.click_in(info, 140, info["height"] - 61)  # "Ne plus me demander"
        wait_for(lambda: self.installation.settings().get("DontAskBeforeQuit") == "true",
                 message="DontAskBeforeQuit not stored")
        self.click_in(info, info["width"] - 138, info["height"] - 24)  # OK
        self.assertEqual(widget.process.wait(10), 0)

        widget = self.start()
        self.click_menu_item(widget, self.open_scene_menu(widget), 2)
        self.assertEqual(widget.process.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
