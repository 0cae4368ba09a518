#!/usr/bin/env python3
"""The README's example against a server at a fixed time, run word for word, and the command
line of the responder it starts (`ntp_responder.py --serve --time`)."""

import os
import shlex
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import base_environment, run_tikora  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.normpath(os.path.join(HERE, "..", ".."))
README = os.path.join(REPOSITORY, "README.md")
RESPONDER = os.path.join(HERE, "ntp_responder.py")
# How the README names the program it runs; the test runs the program under test instead.
README_PROGRAM = "build/default/tikora"


def indented_blocks(text):
    """The README's code blocks (lines indented by four blanks), in order, as plain text."""
    blocks, current = [], []
    for line in text.split("\n"):
        if line.startswith("    ") or (current and line == ""):
            current.append(line[4:])
        elif current:
            blocks.append("\n".join(current).strip("\n") + "\n")
            current = []
    if current:
        blocks.append("\n".join(current).strip("\n") + "\n")
    return blocks


def readme_example(marker):
    """The block holding `marker`, and the block right after it: what the README says it
    prints."""
    with open(README) as f:
        blocks = indented_blocks(f.read())
    for index, block in enumerate(blocks):
        if marker in block:
            return block, blocks[index + 1]
    raise AssertionError(f"no block with {marker!r} in the README")


class ReadmeExample(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # The example writes /tmp/aros-clock: give it a /tmp of its own in this mount namespace,
        # so that the machine's /tmp is never written.
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp"], check=True)

    def test_the_fixed_time_example_prints_what_the_readme_shows(self):
        command, shown = readme_example("ntp_responder.py --serve --time")
        self.assertIn(README_PROGRAM, command)
        program = shlex.join(harness.command([]))
        self.assertNotIn("'", program)  # it goes inside the example's single quotes
        done = subprocess.run(["sh", "-c", command.replace(README_PROGRAM, program)],
                              cwd=REPOSITORY, env=base_environment(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        self.assertEqual((done.stdout.decode(), done.stderr.decode(), done.returncode),
                         (shown, "", 0))
        self.assertIn("1451610000\n", shown)


class ResponderCommand(unittest.TestCase):
    def start(self, *args):
        """The responder as a program; returns it and its first line once it is listening."""
        server = subprocess.Popen([sys.executable, RESPONDER, *args], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def stop():
            server.kill()
            server.communicate(timeout=10)

        self.addCleanup(stop)
        return server, server.stdout.readline()

    def assert_port_is_free(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 123))

    def test_serves_the_fixed_time_it_is_given(self):
        cases = [
            # --time, the program's line at -z 0, the transmit seconds it read
            ("2024-01-01T00:00:00Z", "01-Jan-24 00:00:00", 3913056000),
            ("1970-01-01T00:00:00Z", "01-Jan-70 00:00:00", 2208988800),
            ("2036-02-07T06:28:15Z", "07-Feb-36 06:28:15", 2**32 - 1),
            ("2036-02-07T06:28:17Z", "07-Feb-36 06:28:17", 1),  # the next era
            ("2106-02-07T06:28:15Z", "07-Feb-06 06:28:15", 2208988799),
        ]
        for given, shown, transmit in cases:
            with self.subTest(given):
                server, banner = self.start("--serve", "--time", given)
                utc = given.replace("T", " ").replace("Z", " UTC")
                self.assertEqual(banner, f"serving {utc} on 127.0.0.1:123\n")
                run = run_tikora(["-v", "-z", "0", "127.0.0.1"])
                server.kill()
                server.wait(timeout=10)
                self.assertEqual(run.returncode, 0, run)
                self.assertIn(f"[INFO] Raw NTP timestamp (since 1900): {transmit}\n", run.stdout)
                self.assertTrue(run.stdout.endswith(f"Time from 127.0.0.1: {shown}\n"), run)

    def test_the_time_does_not_move(self):
        server, _ = self.start("--serve", "--time", "2024-01-01T00:00:00Z")
        first = run_tikora(["-z", "0", "127.0.0.1"])
        time.sleep(1.2)
        second = run_tikora(["-z", "0", "127.0.0.1"])
        self.assertEqual(first.stdout, "Time from 127.0.0.1: 01-Jan-24 00:00:00\n")
        self.assertEqual(second.stdout, first.stdout)

    def test_refuses_a_time_it_cannot_serve_as_itself(self):
        cases = [
            "2024-01-01",                  # no time of day
            "2024-01-01T00:00:00",         # no zone: UTC must be said
            "2024-01-01T00:00:00+02:00",   # another zone
            "2024-01-01 00:00:00Z",
            "1969-12-31T23:59:59Z",        # before what the program can show
            "2106-02-07T06:28:16Z",        # after it
            "now",
            "",
        ]
        for given in cases:
            with self.subTest(given):
                server, banner = self.start("--serve", "--time", given)
                server.wait(timeout=10)
                self.assertEqual((server.returncode, banner), (2, ""))
                self.assertIn("argument --time: ", server.stderr.read())
                self.assert_port_is_free()

    def test_does_nothing_without_serve(self):
        server, banner = self.start("--time", "2024-01-01T00:00:00Z")
        server.wait(timeout=10)
        self.assertEqual((server.returncode, banner), (2, ""))
        self.assertIn("nothing to do without --serve", server.stderr.read())

    def test_a_port_in_use_is_one_line_and_status_1(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("127.0.0.1", 123))
            server, banner = self.start("--serve", "--time", "2024-01-01T00:00:00Z")
            server.wait(timeout=10)
        self.assertEqual((server.returncode, banner), (1, ""))
        self.assertEqual(server.stderr.read(),
                         "ntp_responder.py: cannot listen on 127.0.0.1:123: "
                         "Address already in use\n")


if __name__ == "__main__":
    harness.enter_private_namespaces()
    unittest.main(verbosity=2)
