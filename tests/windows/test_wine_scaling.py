"""Scaled screens under Wine (LogPixels 96, 120, 144: 100, 125 and 150 %): the widget
is drawn at the screen's own factor, its frame's border stays one crisp pixel, and it
opens inside the screen."""
import unittest

from wine_desktop import WineTestCase, desktop, wait_for

DESKTOP_KEY = r"HKCU\Control Panel\Desktop"
SCREEN = (1920, 1080)
FRAME = (0x00, 0x24, 0x57)  # the frame's background, inside its white border
WHITE = (0xFF, 0xFF, 0xFF)


class ScalingTest(WineTestCase):

    def test_scaled_screens(self):
        # 275 logical pixels wide, 100 high at start.
        for dpi, size in ((96, (275, 100)), (120, (344, 125)), (144, (413, 150))):
            with self.subTest(dpi=dpi):
                self.prefix.reg_add(DESKTOP_KEY, "LogPixels", "REG_DWORD", str(dpi))
                widget = self.start(wait_shown=False)
                try:
                    self.check_window(widget, dpi, size)
                finally:
                    widget.stop()
                    self.prefix.stop()

    def check_window(self, widget, dpi, size):
        window, info = wait_for(lambda: widget.window_of_size(*size), timeout=60,
                                message=f"no {size[0]} x {size[1]} window at {dpi} dpi")
        self.assertGreaterEqual(info["x"], 0)
        self.assertGreaterEqual(info["y"], 0)
        self.assertLessEqual(info["x"] + info["width"], SCREEN[0])
        self.assertLessEqual(info["y"] + info["height"], SCREEN[1])
        self.settle()
        shot = self.shot(f"scaled-{dpi}")
        # In the header, on the left edge: one white column, then the frame's colour
        # (a border of a fractional width would blend into the second column).
        y = info["y"] + info["height"] // 5
        self.assertTrue(desktop.colour_close(shot.pixel(info["x"], y), WHITE, 24),
                        shot.pixel(info["x"], y))
        self.assertTrue(desktop.colour_close(shot.pixel(info["x"] + 1, y), FRAME, 24),
                        shot.pixel(info["x"] + 1, y))

if __name__ == "__main__":
    unittest.main()
