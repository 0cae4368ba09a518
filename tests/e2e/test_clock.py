#!/usr/bin/env python3
"""-s against the emulated software clock kept in TIKORA_CLOCK_FILE."""

import os
import resource
import signal
import stat
import tempfile
import unittest

import harness
from cases import AROS_EPOCH_NTP, CLOCK_SET, T_2024, T_JULY_2024
from harness import base_environment, run_tikora
from ntp_responder import NTP_TO_UNIX, Responder, answer_with, server_packet

OPEN_FAILED = "Failed to open timer.device (error -1).\n"
WRITE_FAILED = "Failed to set system clock (timer.device error 1).\n"
OUT_OF_RANGE = "Time is outside the range supported by the AROS clock.\n"


class EmulatedClock(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tikora-clock-")
        self.clock = os.path.join(self.folder, "clock")

    def tearDown(self):
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def set_clock(self, args, clock_file, ntp_seconds=T_2024, **env):
        with Responder(answer_with(server_packet(ntp_seconds))):
            return run_tikora(["-s", *args, "127.0.0.1"],
                              env=base_environment(clock_file=clock_file, **env))

    def read_clock(self):
        with open(self.clock) as f:
            return f.read()

    def test_sets_local_seconds_since_1978(self):
        run = self.set_clock(["-v", "-z", "3600"], self.clock)
        self.assertEqual(run.returncode, 0, run)
        self.assertTrue(run.stdout.endswith(
            "Time from 127.0.0.1: 01-Jan-24 01:00:00\n"
            "[INFO] Setting the AROS software clock via timer.device...\n" + CLOCK_SET), run)
        self.assertEqual(self.read_clock(), "1451610000\n")

    def test_replaces_an_old_value_whole_and_keeps_the_file_mode(self):
        with open(self.clock, "w") as f:
            f.write("99999999999999999999 an older and longer value\n")
        os.chmod(self.clock, 0o640)
        run = self.set_clock(["-z", "-18000"], self.clock)
        self.assertEqual(run.stdout, "Time from 127.0.0.1: 31-Dec-23 19:00:00\n" + CLOCK_SET)
        self.assertEqual(self.read_clock(), "1451588400\n")
        self.assertEqual(stat.S_IMODE(os.stat(self.clock).st_mode), 0o640)
        self.assertEqual(os.listdir(self.folder), ["clock"])  # no temporary file left over

    def test_with_no_source_the_clock_gets_utc_after_a_warning(self):
        with harness.PrivateEtc(remove=["localtime"]) as etc:
            with Responder(answer_with(server_packet(T_2024 + 3600))):
                run = run_tikora(["-s", "127.0.0.1"], env=base_environment(clock_file=self.clock),
                                 wrapper=etc.wrapper())
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.stdout,
                         "WARNING: Setting clock with no timezone source (-z / ENV:TZ / locale). "
                         "UTC will be used.\n"
                         "Time from 127.0.0.1: 01-Jan-24 01:00:00\n" + CLOCK_SET)
        self.assertEqual(self.read_clock(), "1451610000\n")

    def test_follows_tz_rules_when_tz_is_the_source(self):
        summer = T_JULY_2024 + 12 * 3600  # 2024-07-01 12:00 UTC, 14:00 in Berlin
        run = self.set_clock([], self.clock, ntp_seconds=summer, TZ="Europe/Berlin")
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(self.read_clock(), f"{1451606400 + 182 * 86400 + 14 * 3600}\n")

    def test_a_set_that_cannot_be_written_keeps_the_old_value(self):
        with open(self.clock, "w") as f:
            f.write("1234\n")

        def one_byte_files():
            # Files may grow to one byte: the new value cannot be written in full.
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (1, 1))

        with Responder(answer_with(server_packet(T_2024))):
            run = run_tikora(["-s", "-z", "0", "127.0.0.1"],
                             env=base_environment(clock_file=self.clock),
                             preexec_fn=one_byte_files)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.stdout, "Time from 127.0.0.1: 01-Jan-24 00:00:00\n" + WRITE_FAILED)
        self.assertEqual(self.read_clock(), "1234\n")
        self.assertEqual(os.listdir(self.folder), ["clock"])  # the temporary file is gone

    def test_a_time_before_1978_is_shown_but_not_set(self):
        with open(self.clock, "w") as f:
            f.write("1234\n")
        run = self.set_clock(["-z", "0"], self.clock, ntp_seconds=NTP_TO_UNIX)
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.stdout, "Time from 127.0.0.1: 01-Jan-70 00:00:00\n" + OUT_OF_RANGE)
        self.assertEqual(self.read_clock(), "1234\n")

    def test_the_first_and_last_second_of_the_clock(self):
        for ntp_seconds, offset, expected in [(AROS_EPOCH_NTP, "0", "0\n"),
                                              (AROS_EPOCH_NTP, "-1", None)]:
            with self.subTest(offset=offset):
                run = self.set_clock(["-z", offset], self.clock, ntp_seconds=ntp_seconds)
                self.assertEqual(run.returncode, 0, run)
                if expected is None:
                    self.assertTrue(run.stdout.endswith(OUT_OF_RANGE), run)
                else:
                    self.assertEqual(self.read_clock(), expected)

    def test_a_missing_clock_file_is_created_in_an_existing_folder(self):
        run = self.set_clock(["-z", "0"], self.clock)
        self.assertTrue(run.stdout.endswith(CLOCK_SET), run)
        self.assertEqual(self.read_clock(), "1451606400\n")

    def test_a_link_to_the_clock_file_stays_a_link(self):
        target = os.path.join(self.folder, "real-clock")
        with open(target, "w") as f:
            f.write("1\n")
        os.symlink(target, self.clock)
        run = self.set_clock(["-z", "0"], self.clock)
        self.assertTrue(run.stdout.endswith(CLOCK_SET), run)
        self.assertTrue(os.path.islink(self.clock))
        with open(target) as f:
            self.assertEqual(f.read(), "1451606400\n")

    def test_devices_that_cannot_be_opened_or_written(self):
        cases = [
            ("unset", None, OPEN_FAILED),
            ("empty", "", OPEN_FAILED),
            ("missing folder", os.path.join(self.folder, "no", "such", "clock"), OPEN_FAILED),
            ("a folder", self.folder, OPEN_FAILED),
            ("dangling link", os.path.join(self.folder, "dangling"), OPEN_FAILED),
            ("full device", "/dev/full", WRITE_FAILED),
        ]
        os.symlink(os.path.join(self.folder, "gone"), os.path.join(self.folder, "dangling"))
        for name, clock_file, line in cases:
            with self.subTest(name):
                run = self.set_clock(["-z", "3600"], clock_file)
                # The time was shown; the clock's failure keeps the status at 0.
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.stdout, "Time from 127.0.0.1: 01-Jan-24 01:00:00\n" + line)
        self.assertEqual(sorted(os.listdir(self.folder)), ["dangling"])
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))

    def test_a_writable_device_node_is_written_straight_through(self):
        run = self.set_clock(["-z", "0"], "/dev/null")
        self.assertTrue(run.stdout.endswith(CLOCK_SET), run)
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))


if __name__ == "__main__":
    harness.enter_private_namespaces()
    unittest.main(verbosity=2)
