#!/usr/bin/env python3
"""Every path through a run once, fast: the success paths and each failure path, for a
checker that runs the program (CTest registers this script with the valgrind runner, which
fails a run on any memory error, leak or descriptor left open). Bounds on time stay out of
it: valgrind's start-up adds about half a second to each run. The one path left out is the
five-second timeout, which would double the file's time: the unit tests show the socket
closed on it, and the sanitized build runs it in test_query.py."""

import os
import tempfile
import unittest

import harness
from cases import (CLOCK_SET, DEFAULT_SERVER, GOOD, SHORT, T_2024, T_JULY_2024, time_line,
                   verbose_trace)
from harness import PrivateEtc, base_environment, run_tikora
from ntp_responder import NTP_TO_UNIX, Responder, Send, answer_with, server_packet

SERVER = "127.0.0.1"
TIME_UTC = time_line(T_2024, server=SERVER)
USAGE_END = f"\nDefault server: {DEFAULT_SERVER}\n"
RESOLVER_FILES = {
    "hosts": "127.0.0.1 localhost ntp.test\n0.0.0.0 zero.test\n",
    "nsswitch.conf": "hosts: files\n",
    "resolv.conf": "nameserver 127.0.0.1\n",
}


class Paths(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="tikora-paths-")
        self.clock = os.path.join(self.folder, "clock")

    def tearDown(self):
        for name in os.listdir(self.folder):
            os.unlink(os.path.join(self.folder, name))
        os.rmdir(self.folder)

    def test_runs_that_end_before_the_network(self):
        for args, status, first in [(["-h"], 0, "Tikora - SNTP"),
                                    (["-z", "5:x:", "-z", "bad", "-h"], 1,
                                     "Invalid timezone offset: bad\n")]:
            with self.subTest(args=args):
                run = run_tikora(args)
                self.assertEqual(run.returncode, status, run)
                self.assertTrue(run.stdout.startswith(first), run)
                self.assertTrue(run.stdout.endswith(USAGE_END), run)
                self.assertEqual(run.stderr, "", run)

    def test_successful_runs(self):
        cases = [
            ("fixed offset, verbose", ["-v", "-z", "5:30"], {}, GOOD, None,
             verbose_trace(SERVER, offset=19800)),
            ("TZ rules", [], {"tz": "Europe/Berlin"}, server_packet(T_JULY_2024), None,
             "Time from 127.0.0.1: 01-Jul-24 02:00:00\n"),
            ("locale offset", ["-v"], {}, GOOD, {"localtime": "/usr/share/zoneinfo/Etc/GMT-2"},
             "[INFO] Auto-detected Timezone offset from Locale: 7200 seconds\n" +
             verbose_trace(SERVER, offset=7200)),
            ("clock set", ["-s", "-z", "3600"], {"clock_file": self.clock}, GOOD, None,
             "Time from 127.0.0.1: 01-Jan-24 01:00:00\n" + CLOCK_SET),
            ("clock cannot open", ["-s", "-z", "0"], {}, GOOD, None,
             TIME_UTC + "Failed to open timer.device (error -1).\n"),
            ("clock write fails", ["-s", "-z", "0"], {"clock_file": "/dev/full"}, GOOD, None,
             TIME_UTC + "Failed to set system clock (timer.device error 1).\n"),
            ("clock out of range", ["-s", "-z", "0"], {"clock_file": self.clock},
             server_packet(NTP_TO_UNIX), None,
             "Time from 127.0.0.1: 01-Jan-70 00:00:00\n"
             "Time is outside the range supported by the AROS clock.\n"),
            ("no source, clock set", ["-s"], {"clock_file": self.clock}, GOOD, {"localtime": None},
             "WARNING: Setting clock with no timezone source (-z / ENV:TZ / locale). "
             "UTC will be used.\n" + TIME_UTC + CLOCK_SET),
        ]
        for name, args, env, reply, etc_links, stdout in cases:
            with self.subTest(name):
                with Responder(answer_with(reply)):
                    if etc_links is None:
                        run = run_tikora([*args, "127.0.0.1"], env=base_environment(**env))
                    else:
                        links = {k: v for k, v in etc_links.items() if v is not None}
                        removed = [k for k, v in etc_links.items() if v is None]
                        with PrivateEtc(links=links, remove=removed) as etc:
                            run = run_tikora([*args, "127.0.0.1"], env=base_environment(**env),
                                             wrapper=etc.wrapper())
                self.assertEqual((run.returncode, run.stdout, run.stderr), (0, stdout, ""), run)

    def test_failed_exchanges(self):
        cases = [
            ("too short", [Send(GOOD[:47])], SHORT),
            ("mode", [Send(server_packet(T_2024, header=0x25))],
             "NTP reply has unexpected mode (not a server response).\n"),
            ("not synchronized", [Send(server_packet(T_2024, header=0xE4))],
             "NTP server reports its clock as not synchronized.\n"),
            ("zero time", [Send(server_packet(0))],
             "Invalid NTP response received (zero timestamp).\n"),
            ("kiss-of-death", [Send(server_packet(T_2024, stratum=0))],
             "NTP Kiss-of-Death (stratum 0): server is rate-limiting or unreachable.\n"),
        ]
        for name, sends, stdout in cases:
            with self.subTest(name):
                with Responder(lambda request, client, sends=sends: sends):
                    run = run_tikora(["-z", "0", "127.0.0.1"])
                self.assertEqual((run.returncode, run.stdout, run.stderr), (1, stdout, ""), run)

    def test_a_foreign_datagram_then_the_reply(self):
        sends = [Send(server_packet(T_2024 - 86400), source=("127.0.0.2", 123)),
                 Send(GOOD, delay=0.2)]
        with Responder(lambda request, client: sends):
            run = run_tikora(["-z", "0", "127.0.0.1"])
        self.assertEqual((run.returncode, run.stdout, run.stderr), (0, TIME_UTC, ""), run)

    def test_resolution_and_sending(self):
        hint_start = "  (DNS returned a broadcast/zero address"
        cases = [
            ("a name", ["ntp.test"], 0, "Time from ntp.test: 01-Jan-24 00:00:00\n", ""),
            ("unknown name", ["unknown.test"], 1, "Failed to resolve hostname: unknown.test\n",
             ""),
            ("zero address", ["zero.test"], 1, "Failed to resolve hostname: zero.test\n"
             + hint_start, ""),
            ("send refused", ["127.255.255.255"], 1, "  (errno=13)\nHint: sendto() got EACCES.",
             "Failed to send data: Permission denied\n"),
        ]
        for name, args, status, stdout_start, stderr in cases:
            with self.subTest(name):
                with Responder(answer_with(GOOD)):
                    with PrivateEtc(files=RESOLVER_FILES) as etc:
                        run = run_tikora(["-z", "0", *args], wrapper=etc.wrapper())
                self.assertEqual((run.returncode, run.stderr), (status, stderr), run)
                self.assertTrue(run.stdout.startswith(stdout_start), run)


if __name__ == "__main__":
    harness.enter_private_namespaces()
    unittest.main(verbosity=2)
