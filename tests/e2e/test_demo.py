#!/usr/bin/env python3
"""scripts/demo, with both of its servers: it must show a query, a clock set and the clock's
value, and that value must be the time it showed. The demo makes its own namespace."""

import calendar
import os
import re
import subprocess
import time
import unittest

import harness
import ntp_peers
from cases import AROS_EPOCH_NTP, CLOCK_SET, MONTHS
from ntp_responder import NTP_TO_UNIX

DEMO = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "demo")
TIME_LINE = re.compile(r"^Time from 127\.0\.0\.1: (\d\d)-([A-Z][a-z]{2})-(\d\d) "
                       r"(\d\d):(\d\d):(\d\d)$", re.MULTILINE)


class Demo(unittest.TestCase):
    def run_demo(self, server):
        # TZ fixes the zone of the runs without -z, whatever this machine's own zone is.
        env = dict(os.environ, TIKORA_DEMO_SERVER=server, TIKORA_BINARY=harness.binary(),
                   TZ="UTC0")
        env.pop("TIKORA_IN_PRIVATE_NAMESPACES", None)  # its own namespace, not this test's
        started = time.time()
        done = subprocess.run(["sh", DEMO], env=env, capture_output=True, timeout=120)
        return done.returncode, done.stdout.decode(), done.stderr.decode(), started

    def check(self, server, banner):
        status, out, err, started = self.run_demo(server)
        self.assertEqual(status, 0, out + err)
        self.assertIn(banner, out)
        shown = TIME_LINE.findall(out)
        self.assertEqual(len(shown), 3, out)
        self.assertEqual(out.count(CLOCK_SET), 1, out)
        self.assertIn("[INFO] NTP Stratum: ", out)

        # The -z 3600 run shows an hour more than the run in UTC before it (the same second or the
        # next: the runs are a moment apart).
        def seconds(fields):
            day, month, year, hour, minute, second = fields
            return calendar.timegm((2000 + int(year), MONTHS.index(month) + 1, int(day),
                                    int(hour), int(minute), int(second)))

        first, east, set_run = (seconds(f) for f in shown)
        self.assertIn(east - first, (3600, 3601), out)
        value = re.search(r"now holds (\d+) local seconds since 1978-01-01", out)
        self.assertIsNotNone(value, out)
        self.assertEqual(int(value.group(1)), set_run - (AROS_EPOCH_NTP - NTP_TO_UNIX), out)
        self.assertTrue(out.endswith("Stopping the NTP server.\n"), out)

    def test_with_chronyd(self):
        if ntp_peers.chronyd_path() is None:
            self.skipTest(f"Debian's chronyd is not unpacked under {ntp_peers.CHRONY_ROOT} "
                          "(scripts/bootstrap unpacks it there)")
        self.check("chronyd", "Starting Debian's chronyd on 127.0.0.1:123")

    def test_with_the_projects_responder(self):
        self.check("responder", "Starting the project's test responder on 127.0.0.1:123")

    def test_a_leftover_inside_marker_does_not_keep_it_in_the_callers_namespace(self):
        # The demo is started from a network namespace of the test's own, standing in for the
        # machine's real network, with lo down. Had the demo believed it was inside its private
        # namespace already, it would have brought that lo up and served on it.
        cases = {
            "the caller's own namespace": "stat -L -c %i /proc/self/ns/net",
            "an old-style marker, beside another interface":
                "ip link add tikora-br0 type bridge && echo 1",
        }
        flags = "-n" if os.geteuid() == 0 else "-rn"
        for name, marker in cases.items():
            with self.subTest(name):
                script = (f'marker=$({marker}) && '
                          'TIKORA_IN_PRIVATE_NAMESPACES="$marker" sh "$1"; '
                          'echo "demo status $?"; ip -o link show lo')
                env = dict(os.environ, TIKORA_DEMO_SERVER="responder",
                           TIKORA_BINARY=harness.binary(), TZ="UTC0")
                done = subprocess.run(["unshare", flags, "--", "sh", "-c", script, "sh", DEMO],
                                      env=env, capture_output=True, timeout=120)
                out = done.stdout.decode() + done.stderr.decode()
                self.assertIn("demo status 0\n", out)
                self.assertIn("Stopping the NTP server.", out)
                lo = out.strip().splitlines()[-1]
                self.assertIn("<LOOPBACK>", lo, out)  # not UP


if __name__ == "__main__":
    unittest.main(verbosity=2)
