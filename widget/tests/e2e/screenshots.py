"""Takes the README screenshots on the test desktop: python3 screenshots.py <folder>."""
import os
import subprocess
import sys
import unittest

from desktop import CARD_SIZE, MEDIUM, TINY, DesktopTestCase, wait_for

OUT = None


class Screenshots(DesktopTestCase):

    def crop(self, shot, name, left, top, width, height):
        subprocess.run(["convert", shot.path, "-crop", f"{width}x{height}+{left}+{top}",
                        "+repage", os.path.join(OUT, name + ".png")], check=True)

    def widget_shot(self, widget, name, height=MEDIUM):
        info = widget.wait_main(height)[1]
        self.settle()
        self.crop(self.shot(name), name, info["x"], info["y"], info["width"], info["height"])

    def test_screenshots(self):
        widget = self.start()
        self.search(widget, "MUTUELLE", MEDIUM)
        self.widget_shot(widget, "search-list")
        for query, name in (("MCF", "detail-variable"), ("ACORIS", "detail-covered"),
                            ("MUTUELLE INTEGRANCE", "detail-not-covered")):
            self.search(widget, query, MEDIUM)
            self.choose_first_row(widget)
            self.widget_shot(widget, name)
        self.search(widget, "zzzz", TINY)
        self.widget_shot(widget, "no-match", TINY)

        menu = self.open_scene_menu(widget)
        info = widget.main_window()[1]
        shot = self.shot("menu")
        right = max(info["x"] + info["width"], menu["x"] + menu["width"])
        self.crop(shot, "context-menu", info["x"], info["y"], right - info["x"],
                  max(info["height"], menu["y"] + menu["height"] - info["y"]))
        self.desktop.key("Escape")

        self.click_in(info, 234, 21)
        card = wait_for(widget.card_window, message="card window not shown")[1]
        self.settle()
        self.crop(self.shot("card"), "card-window", card["x"], card["y"], *CARD_SIZE)


if __name__ == "__main__":
    OUT = os.path.abspath(sys.argv.pop(1))
    os.makedirs(OUT, exist_ok=True)
    unittest.main(verbosity=2)
