"""One widget per user under Wine: Windows shared memory and a named pipe."""
import os
import signal
import subprocess
import time
import unittest

from wine_desktop import PROGRAM_DIR, WineTestCase, desktop, wait_for, windows_path


class InstancesTest(WineTestCase):

    def main_windows(self):
        """Every viewable widget window on the desktop, whichever process owns it."""
        tree = self.desktop.run(["xwininfo", "-root", "-children"]).stdout
        found = []
        for line in tree.splitlines():
            parts = line.split()
            if parts and parts[0].startswith("0x"):
                info = self.desktop.window_info(int(parts[0], 16))
                if info and info["viewable"] and info["width"] == desktop.MAIN_WIDTH:
                    found.append(info)
        return found

    def test_second_start_hands_over_and_brings_the_first_forward(self):
        # Started up in full (its first usage report is sent once its event loop runs):
        # a primary still starting is the busy case below.
        first = self.start("startup", wait_shown=False)
        wait_for(lambda: self.server.reports(), timeout=60, message="no usage report")
        self.assertEqual(self.counter("LaunchCounter"), 1)
        self.assertIsNone(first.main_window(), "started with 'startup' but shown")
        second = self.start(wait_shown=False)
        self.assertEqual(second.process.wait(60), 0)
        first.wait_main(desktop.BASE, timeout=60)
        wait_for(lambda: self.counter("ShowMainViewCounter") == 1, timeout=30,
                 message="show not counted")
        self.assertEqual(self.counter("LaunchCounter"), 1)
        self.assertIsNone(first.process.poll())

    def test_busy_primary_still_gets_the_hand_over(self):
        # A stopped primary stands for one whose event loop is busy (starting up at logon,
        # writing its store): the second start's bytes stay pending in the pipe longer
        # than its connect and write waits, and closing the pipe then would drop them.
        first = self.start("startup", wait_shown=False)
        wait_for(lambda: self.server.reports(), timeout=60, message="no usage report")
        time.sleep(1)
        os.kill(first.pid, signal.SIGSTOP)
        try:
            second = self.start(wait_shown=False)
            time.sleep(4)
        finally:
            os.kill(first.pid, signal.SIGCONT)
        self.assertEqual(second.process.wait(60), 0)
        wait_for(lambda: self.counter("ShowMainViewCounter") == 1, timeout=30,
                 message="hand-over lost")
        first.wait_main(desktop.BASE, timeout=30)

    def test_primary_killed_while_starts_wait_on_it(self):
        # The stopped primary takes no bytes, so both later starts wait on it. Killed
        # meanwhile, it must leave no record behind that sends the waiting starts away
        # with nothing shown: one of them takes its place and shows the widget.
        first = self.start("startup", wait_shown=False)
        wait_for(lambda: self.server.reports(), timeout=60, message="no usage report")
        os.kill(first.pid, signal.SIGSTOP)
        second = self.start(wait_shown=False)
        third = self.start(wait_shown=False)
        time.sleep(5)
        self.assertEqual([w.process.poll() for w in (second, third)], [None, None],
                         "a start did not wait on the stopped primary")
        os.kill(first.pid, signal.SIGKILL)
        wait_for(lambda: len(self.main_windows()) == 1, timeout=60,
                 message="no widget shown after the primary was killed")
        time.sleep(2)
        self.assertEqual(len(self.main_windows()), 1)
        running = [w for w in (second, third) if w.process.poll() is None]
        self.assertEqual(len(running), 1, "not exactly one new primary")

    def test_start_storm_leaves_one_primary(self):
        storm = [self.start(wait_shown=False) for _ in range(5)]
        wait_for(lambda: sum(w.process.poll() is not None for w in storm) == 4, timeout=60,
                 message="not all later starts ended")
        self.assertEqual([w.process.poll() for w in storm if w.process.poll() is not None],
                         [0, 0, 0, 0])
        survivor = next(w for w in storm if w.process.poll() is None)
        survivor.wait_main()
        self.assertEqual(len(self.main_windows()), 1)
        self.assertEqual(self.counter("LaunchCounter"), 1)

    def test_killed_primary_leaves_the_next_start_primary(self):
        for kill in ("linux", "taskkill"):
            with self.subTest(kill=kill):
                victim = self.start()
                if kill == "linux":
                    os.kill(victim.pid, signal.SIGKILL)
                else:
                    self.prefix.run("taskkill", "/F", "/IM", "VormelPerlane.exe")
                victim.process.wait(30)
                wait_for(lambda: not self.main_windows(), message="killed widget still shown")
                successor = self.start()
                time.sleep(2)
                self.assertIsNone(successor.process.poll(), "the next start did not stay")
                self.assertEqual(len(self.main_windows()), 1)
                successor.stop()
                wait_for(lambda: not self.main_windows(), message="widget still shown")

    def start_as(self, user, shown_name):
        """Starts the program as Wine user `user`, with the environment variable
        USERNAME set to `shown_name` in its Windows environment."""
        program = windows_path(os.path.join(PROGRAM_DIR, "VormelPerlane.exe"))
        env = self.prefix.environment(self.desktop, self.server, user)
        return self.desktop.processes.start(
            ["wine", "cmd", "/c", f"set USERNAME={shown_name}&& start /wait {program}"], env,
            stderr=subprocess.DEVNULL)

    def test_user_name_comes_from_get_user_name(self):
        # Two Wine users with the same USERNAME variable: a key built from the variable
        # would make the second start hand over; the name from GetUserNameW does not.
        alice = self.start_as("alice", "counter")
        wait_for(lambda: len(self.main_windows()) == 1, timeout=60, message="alice's widget")
        bob = self.start_as("bob", "counter")
        wait_for(lambda: len(self.main_windows()) == 2, timeout=60,
                 message="bob's start did not run a widget of its own")
        self.assertIsNone(bob.poll())
        # Alice again, with another USERNAME: her key, so it hands over.
        again = self.start_as("alice", "someone-else")
        self.assertEqual(again.wait(60), 0)
        self.assertEqual(len(self.main_windows()), 2)
        self.assertIsNone(alice.poll())


if __name__ == "__main__":
    unittest.main()
