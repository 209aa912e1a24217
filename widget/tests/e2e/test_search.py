"""Looking an insurer up: suggestions, the no-match banner, and each coverage state."""
import time
import unittest

from desktop import (BASE, GREEN, GREY, HEADER_HEIGHT, MEDIUM, RED, ROW_GREY, SEARCH_HEIGHT,
                     TEAL, TINY, DesktopTestCase, colour_close, wait_for)

TOP = HEADER_HEIGHT + SEARCH_HEIGHT  # window row where the list, banner and panel begin
HIGHLIGHT = (0xDF, 0xDF, 0xDF)  # a highlighted (or hovered) row
# The three rows that "camieg" finds, each with its own coverage colour, so
# that the detail panel tells which one was chosen.
CAMIEG_DATA = {"result": {"data_version": 22, "data": [
    {"name": "CAMIEG", "phone": "", "logo": "nothing.jpg", "treatment": 0},
    {"name": "EDF CAMIEG", "phone": "", "logo": "nothing.jpg", "treatment": 2},
    {"name": "C.A.M.I.E.G.", "phone": "", "logo": "nothing.jpg", "treatment": 1},
    {"name": "MCF", "phone": "08 25 07 60 76", "logo": "nothing.jpg", "treatment": 0}]}}


class SearchTest(DesktopTestCase):

    def test_matching_text_lists_rows(self):
        widget = self.start()
        window, info = self.search(widget, "MCF", MEDIUM)
        self.settle()
        shot = self.shot()
        # "MCF" itself, highlighted as the first suggestion, then a name that contains it.
        for row, colour in enumerate((HIGHLIGHT, ROW_GREY)):
            self.assert_colour(shot, info["x"] + 5, info["y"] + TOP + 38 * row + 10, colour)

    def row_colours(self, info, rows):
        shot = self.shot()
        return [shot.pixel(info["x"] + 5, info["y"] + TOP + 38 * row + 10) for row in range(rows)]

    def test_keyboard_finds_dotted_name(self):
        self.server.serve_data(CAMIEG_DATA)
        widget = self.start()
        wait_for(lambda: self.installation.data_version() == "22", message="rows not replaced")
        window, info = self.search(widget, "camieg", MEDIUM)
        self.settle()
        # CAMIEG, EDF CAMIEG, then C.A.M.I.E.G., which only the folded match finds.
        for presses in range(4):
            colours = self.row_colours(info, 3)
            if colour_close(colours[2], HIGHLIGHT):
                break
            self.desktop.key("Down")
        self.assertEqual(presses, 2, f"Down presses until the third row: {colours}")
        self.assertEqual([colour_close(c, HIGHLIGHT) for c in colours], [False, False, True])
        self.desktop.key("Return")
        self.settle()  # the detail panel slides in for 600 ms
        shot = self.shot("chosen")
        for x in (10, 270):
            self.assert_colour(shot, info["x"] + x, info["y"] + TOP + 5, GREEN)
        wait_for(lambda: self.installation.counter("MutuelleFileOpenedCounter") == 1,
                 message="MutuelleFileOpenedCounter did not count")

        self.desktop.key("Escape")
        widget.wait_main(BASE)

    def test_no_match_then_clearing(self):
        widget = self.start()
        window, info = self.search(widget, "zzzz", TINY)
        self.settle()
        shot = self.shot()
        for x in (10, 270):
            self.assert_colour(shot, info["x"] + x, info["y"] + TOP + 5, GREY)
        # The card link's picture sits under the banner.
        link_top = info["y"] + TOP + 52
        card = shot.count(info["x"] + 117, link_top + 27, 40, 33,
                          lambda p: not colour_close(p, (0xF9, 0xF9, 0xF9), 20))
        self.assertGreater(card, 300, "card link picture missing")

        cleared = time.monotonic()
        self.desktop.key("ctrl+a", "BackSpace")
        heights = []
        while time.monotonic() - cleared < 3:
            heights.append((time.monotonic() - cleared, widget.main_window()[1]["height"]))
            if heights[-1][1] == BASE:
                break
        self.assertEqual(heights[-1][1], BASE, f"window never shrank: {heights}")
        # 800 ms on the scene's animation clock; without vsync (Xvfb) that clock runs
        # up to a quarter fast, so only "well after the change" is checked here.
        self.assertGreaterEqual(heights[-1][0], 0.5, f"window shrank too early: {heights}")
        self.assertTrue(all(h == TINY for t, h in heights[:-1]), heights)

    def test_coverage_states(self):
        # query, banner colour, "Appeler" shown after the answer
        cases = [("MCF", TEAL, True),
                 ("ACORIS", GREEN, False),
                 ("MUTUELLE INTEGRANCE", RED, False)]
        widget = self.start()
        for opened, (query, colour, call) in enumerate(cases, start=1):
            with self.subTest(query=query):
                self.search(widget, query, MEDIUM)
                info = self.choose_first_row(widget)
                # The banner slides in from the right: both ends show its colour once in.
                banner = [(info["x"] + x, info["y"] + TOP + 5) for x in (10, 270)]
                shot = self.shot_when(
                    lambda s: all(colour_close(s.pixel(*p), colour, 6) for p in banner),
                    query.split()[0].lower())
                for x in (10, 270):
                    self.assert_colour(shot, info["x"] + x, info["y"] + TOP + 5, colour)
                answer_top = info["y"] + TOP + 188 - 32 + 2
                icon = shot.count(info["x"] + 20, answer_top, 100, 20,
                                  lambda p: colour_close(p, colour, 60))
                self.assertGreater(icon, 5, "answer picture of the wrong colour")
                words = shot.count(info["x"] + 100, answer_top, 100, 20,
                                   lambda p: sum(p) < 300)
                self.assertEqual(words > 20, call, f"'Appeler' shown: {words > 20}")
                wait_for(lambda: self.installation.counter("MutuelleFileOpenedCounter") == opened,
                         message="MutuelleFileOpenedCounter did not count")


if __name__ == "__main__":
    unittest.main()
