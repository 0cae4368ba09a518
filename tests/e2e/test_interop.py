#!/usr/bin/env python3
"""The built program against real NTP servers from Debian's packages: chronyd synchronized to
its local clock, chronyd and ntpsec's ntpd with no reference at all, and chronyd limiting the
rate of its answers. Each server runs in this script's private network namespace, on
127.0.0.1:123, unable to set the host's clock (see ntp_peers.py).

What the servers were seen to send (chrony 4.3, ntpsec 1.2.2, Debian 12), to Tikora's
all-zero request:
  chronyd, 'local stratum 8':  LI 0, version 4, mode 4, stratum 8, refid 127.127.1.1, the
                               originate timestamp zero (it echoes our zero transmit time).
  chronyd, no reference:       LI 3, mode 4, stratum 0, refid zero (no kiss code), root delay
                               and dispersion 1 s, a valid transmit time.
  ntpd, no sources:            LI 3, mode 4, stratum 0, refid "INIT", a valid transmit time.
  chronyd, 'ratelimit':        nothing at all for a dropped request (no RATE kiss-of-death).
"""

import calendar
import os
import tempfile
import threading
import time
import unittest
from datetime import datetime, timedelta, timezone

import harness
import ntp_peers
from cases import AROS_EPOCH_NTP, CLOCK_SET, MONTHS, TIMEOUT
from harness import base_environment, run_tikora
from ntp_peers import LoopbackCapture, describe
from ntp_responder import NTP_TO_UNIX

try:
    from zoneinfo import ZoneInfo
except ImportError:  # Python before 3.9
    ZoneInfo = None

SECONDS_1970_TO_1978 = AROS_EPOCH_NTP - NTP_TO_UNIX


def shown(moment):
    """How tikora writes a broken-down local time: 22-Dec-26 05:55:41."""
    return (f"{moment.day:02d}-{MONTHS[moment.month - 1]}-{moment.year % 100:02d} "
            f"{moment.hour:02d}:{moment.minute:02d}:{moment.second:02d}")


def local_seconds_since_1978(moment):
    """The local wall-clock time as the software clock counts it."""
    return calendar.timegm(moment.replace(tzinfo=None).timetuple()) - SECONDS_1970_TO_1978


def expected_failure(packet):
    """The line tikora must print for a reply that it rejects, from the reply's own fields, in
    the order it checks them; None for a reply it accepts."""
    fields = describe(packet)
    if fields["length"] < 48:
        return "Invalid (too short) NTP response received.\n"
    if fields["mode"] != 4:
        return "NTP reply has unexpected mode (not a server response).\n"
    if fields["leap"] == 3:
        return "NTP server reports its clock as not synchronized.\n"
    if fields["transmit"] == 0:
        return "Invalid NTP response received (zero timestamp).\n"
    if fields["stratum"] == 0:
        return "NTP Kiss-of-Death (stratum 0): server is rate-limiting or unreachable.\n"
    return None


class SynchronizedChronyd(unittest.TestCase):
    """tikora and ntpdig ask the same chronyd; tikora must show the second ntpdig read."""

    @classmethod
    def setUpClass(cls):
        ntp_peers.require(ntp_peers.ntpdig_path(), "ntpdig (Debian's ntpsec-ntpdig)")
        cls.server = ntp_peers.chronyd("local stratum 8\n").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def bracketed_run(self, args, env):
        """Runs tikora between two ntpdig readings of the server. The server's second when it
        answered tikora lies between the two readings' seconds."""
        before = ntp_peers.ntpdig_time()
        run = run_tikora(args, env=env)
        after = ntp_peers.ntpdig_time()
        self.assertEqual(run.returncode, 0, run)
        self.assertLess(after - before, 30, "ntpdig readings too far apart to compare")
        return run, range(int(before), int(after) + 1)

    def check_zone(self, args, zone, tz=None):
        clock = os.path.join(self.folder, "clock")
        for set_clock in (False, True):
            with self.subTest(args=args, tz=tz, set_clock=set_clock):
                options = ["-s", *args] if set_clock else list(args)
                env = base_environment(tz=tz, clock_file=clock if set_clock else None)
                run, seconds = self.bracketed_run([*options, "127.0.0.1"], env)
                candidates = {}
                for second in seconds:
                    moment = datetime.fromtimestamp(second, zone)
                    candidates[f"Time from 127.0.0.1: {shown(moment)}\n"] = moment
                result_line = run.stdout.splitlines(keepends=True)[0]
                self.assertIn(result_line, candidates, run)
                if set_clock:
                    self.assertEqual(run.stdout, result_line + CLOCK_SET, run)
                    with open(clock) as f:
                        stored = f.read()
                    self.assertEqual(
                        stored, f"{local_seconds_since_1978(candidates[result_line])}\n")
                else:
                    self.assertEqual(run.stdout, result_line, run)
                self.assertEqual(run.stderr, "", run)

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tikora-interop-")

    def tearDown(self):
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def test_utc(self):
        self.check_zone(["-z", "0"], timezone.utc)

    def test_fixed_offset_of_five_and_a_half_hours(self):
        self.check_zone(["-z", "19800"], timezone(timedelta(seconds=19800)))

    def test_tz_zone_with_an_offset_off_the_hour(self):
        if ZoneInfo is None:
            self.skipTest("needs Python's zoneinfo")
        # Newfoundland: 3:30 behind UTC, with daylight saving in summer.
        self.check_zone([], ZoneInfo("America/St_Johns"), tz="America/St_Johns")

    def test_verbose_trace_shows_the_servers_stratum(self):
        run = run_tikora(["-v", "-z", "0", "127.0.0.1"])
        self.assertEqual(run.returncode, 0, run)
        self.assertIn("[INFO] NTP Stratum: 8\n", run.stdout)


class UnsynchronizedServers(unittest.TestCase):
    """Servers with no reference: what they send decides tikora's line; never a time."""

    def check(self, server, leap, stratum):
        with server, LoopbackCapture() as capture:
            run = run_tikora(["-v", "-z", "0", "127.0.0.1"])
        replies = [payload for source, destination, payload in capture.replies()]
        self.assertEqual(len(replies), 1, capture.datagrams)
        reply = replies[0]
        fields = describe(reply)
        # Both flags are set, so only the order of the checks decides the line.
        self.assertEqual((fields["mode"], fields["leap"], fields["stratum"]),
                         (4, leap, stratum), fields)
        self.assertNotEqual(fields["transmit"], 0, fields)
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.stdout,
                         "[INFO] Sending SNTP query to 127.0.0.1 (Port 123) as 127.0.0.1...\n"
                         + expected_failure(reply), (run, fields))
        self.assertNotIn("Time from", run.stdout)
        self.assertEqual(run.stderr, "", run)
        return fields

    def test_ntpsec_ntpd_with_no_sources(self):
        fields = self.check(ntp_peers.ntpsec_ntpd(), leap=3, stratum=0)
        self.assertEqual(fields["refid"], "INIT", fields)

    def test_chronyd_with_no_reference(self):
        self.check(ntp_peers.chronyd(), leap=3, stratum=0)


class RateLimitingChronyd(unittest.TestCase):
    RUNS = 8

    def test_a_burst_gets_the_time_or_the_timeout(self):
        # One answer per 1024 s after a burst of two; beyond that chrony lets one request in 16
        # through at random, so how many runs get an answer varies, not what each run shows.
        server = ntp_peers.chronyd("local stratum 8\nratelimit interval 10 burst 2 leak 4\n",
                                   ready="bound")
        runs = [None] * self.RUNS

        def one(index):
            runs[index] = run_tikora(["-z", "0", "127.0.0.1"])

        with server, LoopbackCapture() as capture:
            started = time.monotonic()
            threads = [threading.Thread(target=one, args=(i,)) for i in range(self.RUNS)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            elapsed = time.monotonic() - started

        answered = [run for run in runs if run.returncode == 0]
        dropped = [run for run in runs if run.returncode != 0]
        self.assertGreaterEqual(len(answered), 1, runs)
        self.assertGreaterEqual(len(dropped), 1, runs)
        for run in answered:
            self.assertRegex(run.stdout,
                             r"^Time from 127\.0\.0\.1: \d\d-[A-Z][a-z][a-z]-\d\d "
                             r"\d\d:\d\d:\d\d\n$")
            self.assertLess(run.seconds, 5, run)
        for run in dropped:
            self.assertEqual((run.returncode, run.stdout, run.stderr), (1, TIMEOUT, ""))
            self.assertGreaterEqual(run.seconds, 5, run)
        self.assertLess(elapsed, 15, "the burst ran one after another")

        # The server sent exactly one reply to each run that showed the time, and none were
        # kiss-of-death packets: dropped requests get no answer at all.
        self.assertEqual(len(capture.requests()), self.RUNS, capture.datagrams)
        replies = capture.replies()
        self.assertEqual(len(replies), len(answered), capture.datagrams)
        self.assertEqual(len({destination for _, destination, _ in replies}), len(answered))
        for _, _, payload in replies:
            self.assertIsNone(expected_failure(payload), describe(payload))


if __name__ == "__main__":
    harness.enter_private_namespaces()
    unittest.main(verbosity=2)
