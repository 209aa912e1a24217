"""The windows as the user moves them: card window, dragging, tray clicks."""
import unittest

from desktop import (CARD_SIZE, FRAME_BLUE, HEADER_HEIGHT, SCREEN_WIDTH, TINY, DesktopTestCase,
                     wait_for)

CARD_ICON = (234, HEADER_HEIGHT // 2)  # header card picture, window-local
CLOSE_CROSS = (255, HEADER_HEIGHT // 2)
CARD_CROSS = (CARD_SIZE[0] - 20, HEADER_HEIGHT // 2)
HOME = (SCREEN_WIDTH - 285, 10)


class WindowsTest(DesktopTestCase):

    def wait_card(self, widget):
        return wait_for(widget.card_window, message="card window not shown")[1]

    def click_tray(self, widget):
        icon = self.desktop.window_info(widget.tray_icon())
        self.desktop.click(icon["x"] + icon["width"] // 2, icon["y"] + icon["height"] // 2)

    def test_card_window_opens_and_closes(self):
        widget = self.start()
        window, info = widget.main_window()
        self.click_in(info, *CARD_ICON)
        card = self.wait_card(widget)
        self.assertEqual((card["width"], card["height"]), CARD_SIZE)
        wait_for(lambda: self.installation.counter("ShowCardViewCounter") == 1,
                 message="ShowCardViewCounter did not count")
        self.wait_painted([(card["x"] + 200, card["y"] + 3, FRAME_BLUE)], suffix="icon")
        self.click_in(card, *CARD_CROSS)
        wait_for(lambda: widget.card_window() is None, message="card window not closed")

        window, info = self.search(widget, "zzzz", TINY)
        self.settle()
        self.click_in(info, 137, 95 + 52 + 40)  # the card link under the grey banner
        self.wait_card(widget)
        wait_for(lambda: self.installation.counter("ShowCardViewCounter") == 2,
                 message="ShowCardViewCounter did not count the card link")
        self.assertIsNotNone(widget.main_window(), "the card link hid the widget")

    def test_dragging(self):
        widget = self.start()
        window, info = widget.main_window()
        self.desktop.drag((info["x"] + 60, info["y"] + 21), (info["x"] - 240, info["y"] + 221))
        moved = wait_for(lambda: (lambda i: i if (i["x"], i["y"]) == (HOME[0] - 300, HOME[1] + 200)
                                  else None)(widget.main_window()[1]),
                         message="header drag did not move the window")

        # A drag that starts on the search field moves nothing.
        self.desktop.drag((moved["x"] + 140, moved["y"] + 68), (moved["x"] - 60, moved["y"] + 168))
        self.settle()
        info = widget.main_window()[1]
        self.assertEqual((info["x"], info["y"]), (moved["x"], moved["y"]))

        # Dragged past the right edge, the widget comes back home at its next show.
        self.desktop.drag((info["x"] + 20, info["y"] + 21), (SCREEN_WIDTH - 1, info["y"] + 21))
        wait_for(lambda: widget.main_window()[1]["x"] + 274 >= SCREEN_WIDTH,
                 message="window not dragged off the screen")
        self.click_tray(widget)
        widget.wait_main_hidden()
        self.click_tray(widget)
        info = widget.wait_main()[1]
        self.assertEqual((info["x"], info["y"]), HOME)

    def test_tray_clicks_hide_and_show(self):
        widget = self.start()
        window, info = widget.main_window()
        self.click_in(info, *CARD_ICON)
        self.wait_card(widget)
        self.click_tray(widget)
        widget.wait_main_hidden()
        wait_for(lambda: widget.card_window() is None, message="card window left shown")
        self.click_tray(widget)
        widget.wait_main()
        self.settle()
        self.assertIsNone(widget.card_window(), "the tray click showed the card window")
        wait_for(lambda: self.installation.counter("ShowMainViewCounter") == 2,
                 message="ShowMainViewCounter did not count the tray show")
        self.click_in(widget.main_window()[1], *CLOSE_CROSS)
        widget.wait_main_hidden()


if __name__ == "__main__":
    unittest.main()
