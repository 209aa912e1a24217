"""One widget per user: later starts hand over, and a killed widget can start again."""
import os
import signal
import time
import unittest

from desktop import DesktopTestCase, Widget, wait_for

CLOSE_CROSS = (255, 21)


class InstancesTest(DesktopTestCase):

    def test_second_start_brings_the_widget_forward(self):
        widget = self.start()
        self.click_in(widget.main_window()[1], *CLOSE_CROSS)
        widget.wait_main_hidden()
        wait_for(lambda: self.installation.counter("ShowMainViewCounter") == 1,
                 message="first show not counted")

        started = time.monotonic()
        second = Widget(self.desktop, self.installation, self.server, name="second")
        self.widgets.append(second)
        self.assertEqual(second.process.wait(10), 0)
        self.assertLess(time.monotonic() - started, 2.5, "the later start lingered")
        widget.wait_main()
        wait_for(lambda: self.installation.counter("ShowMainViewCounter") == 2,
                 message="ShowMainViewCounter did not grow")
        self.assertEqual(self.installation.counter("LaunchCounter"), 1)

    def test_start_after_kill(self):
        widget = self.start()
        os.kill(widget.pid, signal.SIGKILL)
        widget.process.wait(10)
        widget = self.start()
        self.assertIsNotNone(widget.main_window())
        self.assertIsNone(widget.process.poll())


if __name__ == "__main__":
    unittest.main()
