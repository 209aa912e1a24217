"""Scaled screens under Wine (LogPixels 96, 120, 144: 100, 125 and 150 %): the widget
and its card window are drawn at the screen's own factor and open inside the screen,
the frame's border stays one crisp pixel, and text grows with the rows that hold it."""
import time
import unittest

from wine_desktop import WineTestCase, desktop, wait_for

DESKTOP_KEY = r"HKCU\Control Panel\Desktop"
SCREEN = (1920, 1080)
FRAME = (0x00, 0x24, 0x57)  # the frame's background, inside its white border
WHITE = (0xFF, 0xFF, 0xFF)
# Window-local places, in logical pixels.
TOP = desktop.HEADER_HEIGHT + desktop.SEARCH_HEIGHT  # where the suggestion rows begin
ROW_HEIGHT = 38  # 36 of row, 2 of white line
NAME_LEFT, LOGO_LEFT = 38, 237  # a row's name lies between its coverage icon and its logo
SEARCH_FIELD = (140, desktop.HEADER_HEIGHT + desktop.SEARCH_HEIGHT // 2)
CARD_ICON = (234, desktop.HEADER_HEIGHT // 2)
# "alliance" lists four seeded names, among them "MUTUELLE ALLIANCE" (the case)
# and one too long for its row, which ends in an ellipsis at every scale.
QUERY, ROWS = "alliance", 4
# Bands of the chosen insurer's panel: its name (up to two lines), and the sticker
# question alone.
NAME_LINES, STICKER_LINE = (TOP + 60, TOP + 112), (TOP + 135, TOP + 158)
MAIN_WIDTH = desktop.MAIN_WIDTH
# Wine has no Arial: a counter PC's font, or one with its metrics, keeps names on the
# lines they take on Windows (a wider stand-in breaks "MUTUELLE ALLIANCE" at any scale).
FONT_REPLACEMENTS = r"HKCU\Software\Wine\Fonts\Replacements"


def scaled(length, factor):
    """A length in device pixels, rounded as Qt rounds (half away from zero)."""
    return int(length * factor + 0.5)


def is_text(pixel):
    """The dark blue of names and labels (anti-aliased edges excluded)."""
    red, _, blue = pixel
    return max(pixel) < 150 and blue > red + 20


def text_box(shot, left, top, right, bottom):
    """(left, top, right, bottom) of the text pixels in a screen rectangle, or None."""
    found = [(x, y) for y in range(top, bottom) for x in range(left, right)
             if is_text(shot.pixel(x, y))]
    if not found:
        return None
    xs, ys = [x for x, _ in found], [y for _, y in found]
    return min(xs), min(ys), max(xs) + 1, max(ys) + 1


class ScalingTest(WineTestCase):

    def test_scaled_screens(self):
        # 275 logical pixels wide, 100 high at start; the card window 677 x 645.
        at_100 = None
        for dpi in (96, 120, 144):
            factor = dpi / 96
            with self.subTest(dpi=dpi):
                self.prefix.reg_add(DESKTOP_KEY, "LogPixels", "REG_DWORD", str(dpi))
                self.prefix.reg_add(FONT_REPLACEMENTS, "Arial", "REG_SZ", "Liberation Sans")
                widget = self.start(wait_shown=False)
                try:
                    info = self.check_window(widget, dpi, (scaled(MAIN_WIDTH, factor),
                                                           scaled(100, factor)))
                    boxes = self.check_rows(widget, info, factor)
                    boxes += self.check_detail(widget, info, factor)
                    at_100 = at_100 or boxes
                    self.assert_scaled(at_100, boxes, factor)
                    self.check_card(widget, info, factor)
                finally:
                    widget.stop()
                    self.prefix.stop()

    def check_window(self, widget, dpi, size):
        window, info = wait_for(lambda: widget.window_of_size(*size), timeout=60,
                                message=f"no {size[0]} x {size[1]} window at {dpi} dpi")
        self.assert_inside_screen(info)
        self.settle()
        shot = self.shot(f"scaled-{dpi}")
        # In the header, on the left edge: one white column, then the frame's colour
        # (a border of a fractional width would blend into the second column).
        y = info["y"] + info["height"] // 5
        self.assertTrue(desktop.colour_close(shot.pixel(info["x"], y), WHITE, 24),
                        shot.pixel(info["x"], y))
        self.assertTrue(desktop.colour_close(shot.pixel(info["x"] + 1, y), FRAME, 24),
                        shot.pixel(info["x"] + 1, y))
        return info

    def assert_inside_screen(self, info):
        self.assertGreaterEqual(info["x"], 0)
        self.assertGreaterEqual(info["y"], 0)
        self.assertLessEqual(info["x"] + info["width"], SCREEN[0])
        self.assertLessEqual(info["y"] + info["height"], SCREEN[1])

    def check_rows(self, widget, info, factor):
        """Types the query and returns each row's text box, relative to the row's top
        left corner; every box lies between the icon and the logo, inside its row."""
        def at(x, y):
            return info["x"] + scaled(x, factor), info["y"] + scaled(y, factor)

        self.desktop.click(*at(*SEARCH_FIELD))
        self.desktop.type(QUERY)
        wait_for(lambda: (widget.window_of_size(info["width"]) or (0, {"height": 0}))[1]
                 ["height"] > info["height"] + ROWS * ROW_HEIGHT * factor,
                 timeout=30, message="the suggestions did not open")
        self.settle()
        shot = self.shot(f"rows-{round(factor * 100)}")
        boxes = []
        for row in range(ROWS):
            left, top = at(NAME_LEFT, TOP + row * ROW_HEIGHT)
            right, bottom = at(LOGO_LEFT, TOP + row * ROW_HEIGHT + ROW_HEIGHT - 2)
            box = text_box(shot, left, top, right, bottom)
            self.assertIsNotNone(box, f"no name in row {row} ({shot.path})")
            # Clear of the row's edges: one line, neither cut nor run into the logo.
            self.assertGreater(box[0], left, f"row {row}: {box} ({shot.path})")
            self.assertGreater(box[1], top, f"row {row}: {box} ({shot.path})")
            self.assertLess(box[2], right, f"row {row}: {box} ({shot.path})")
            self.assertLess(box[3], bottom, f"row {row}: {box} ({shot.path})")
            boxes.append((box[0] - left, box[1] - top, box[2] - left, box[3] - top))
        return boxes

    def check_detail(self, widget, info, factor):
        """Chooses "MUTUELLE ALLIANCE" and returns the boxes of its name and of the line
        "Prise en charge des vignettes à 15% :", relative to the window: the name holds
        on one line, and the line ends short of the window's edge."""
        self.desktop.click(info["x"] + scaled(120, factor),
                           info["y"] + scaled(TOP + 2 * ROW_HEIGHT + 18, factor))
        self.settle()  # the detail panel slides in
        shot = self.shot(f"detail-{round(factor * 100)}")
        boxes = []
        for band in (NAME_LINES, STICKER_LINE):
            box = text_box(shot, info["x"] + scaled(10, factor),
                           info["y"] + scaled(band[0], factor),
                           info["x"] + scaled(MAIN_WIDTH - 5, factor),
                           info["y"] + scaled(band[1], factor))
            self.assertIsNotNone(box, f"no text in {band} ({shot.path})")
            boxes.append(tuple(edge - origin
                               for edge, origin in zip(box, (info["x"], info["y"]) * 2)))
        name, sticker = boxes
        self.assertLess(name[3] - name[1], scaled(22, factor), f"name on two lines: {name} "
                        f"({shot.path})")
        self.assertLessEqual(sticker[2], scaled(MAIN_WIDTH - 10, factor),
                             f"sticker line at the edge: {sticker} ({shot.path})")
        return boxes

    def assert_scaled(self, at_100, boxes, factor):
        # Text grows with its rows: each box keeps its place and size, to a few
        # pixels of hinting (fonts grown alone would push names past their rows).
        for line, (expected, actual) in enumerate(zip(at_100, boxes)):
            for edge, (want, got) in enumerate(zip(expected, actual)):
                self.assertAlmostEqual(got, want * factor, delta=2 + 0.04 * want * factor,
                                       msg=f"line {line}, edge {edge}: {actual} at {factor}x, "
                                           f"{expected} at 1x")

    def check_card(self, widget, info, factor):
        size = (scaled(677, factor), scaled(645, factor))
        self.desktop.click(info["x"] + scaled(CARD_ICON[0], factor),
                           info["y"] + scaled(CARD_ICON[1], factor))

        def card():
            for window, found in widget.windows().items():
                if abs(found["width"] - size[0]) <= 1 and abs(found["height"] - size[1]) <= 1:
                    return found
            return None
        found = wait_for(card, timeout=30, message=f"no {size[0]} x {size[1]} card window")
        self.assert_inside_screen(found)
        time.sleep(0.5)
        self.shot(f"card-{round(factor * 100)}")


if __name__ == "__main__":
    unittest.main()
