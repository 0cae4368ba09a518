#!/usr/bin/env python3
"""The S:User-Startup block's clock keeper on hosted AROS (aros/release/S): AROSTCP's address
from a DHCP lease, as Prefs/Network's DHCP set-up has it, and `Tikora -s` with the default
server through the lease's name server; then the keeper itself, S:Tikora-Sync and
S:Tikora-Keep as the block runs them with a short interval, following the two daylight-saving
changes of 2026 in Europe/Berlin at its next set, running once when started twice, stopped
by Break at once, and trying on without a TCP/IP stack.

The name server, and in the first case the DHCP server, is Debian's dnsmasq on the Linux side
of the tap interface; the NTP server our responder, its answers in turn.

The program comes from TIKORA_AROS_PROGRAM (hosted AROS's Tikora)."""

import calendar
import os
import shutil
import tempfile
import time
import unittest

import name_server
from cases import CLOCK_SET, DEFAULT_SERVER, GOOD, T_2024, date_seconds, ntp, time_line
from ntp_responder import Responder, in_turn, server_packet

from aros import suite
from aros.common import REPOSITORY
from aros.hosted import HostedAROS
from aros.network import AROS_ADDRESS, LINUX_ADDRESS, NO_STACK, TAP_INTERFACE, Network

PROGRAM = os.environ.get("TIKORA_AROS_PROGRAM", "")
SCRIPTS = os.path.join(REPOSITORY, "aros", "release", "S")
SERVER = (LINUX_ADDRESS, 123)
BERLIN_WINTER = -60  # locale.library's minutes west: Central European standard time
# The keeper's interval in these tests, and how long a boot waits to see two sets.
EVERY = 15


def seconds(*utc):
    return calendar.timegm(utc)


class Keeper(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("TIKORA_AROS_PROGRAM is not set")
        cls.network = Network()
        cls.aros = HostedAROS()
        # C:Tikora and the block's two scripts in S:, as the guide installs them.
        shutil.copy(PROGRAM, os.path.join(cls.aros.root, "C", "Tikora"))
        for name in os.listdir(SCRIPTS):
            shutil.copy(os.path.join(SCRIPTS, name), os.path.join(cls.aros.root, "S", name))

    @classmethod
    def tearDownClass(cls):
        cls.aros.close()
        cls.network.close()

    def test_tikora_sets_the_clock_through_a_dhcp_lease(self):
        folder = tempfile.mkdtemp(prefix="tikora-lease-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        lease = (TAP_INTERFACE, AROS_ADDRESS, os.path.join(folder, "leases"))
        self.aros.address_by_dhcp = True
        self.addCleanup(setattr, self.aros, "address_by_dhcp", False)
        with Responder(in_turn(GOOD), SERVER) as server, \
                name_server.dnsmasq(LINUX_ADDRESS, {DEFAULT_SERVER: LINUX_ADDRESS}, lease) as dns:
            # AROSTCP has started dhclient by the time the batch runs; the lease takes dnsmasq's
            # ping check, about 3 s. The lines before wait for it without a clock to go by.
            started = time.monotonic()
            run = self.aros.run(PROGRAM, ["-s"], before=["Wait 6"], after=["Date"],
                                name_servers=[], timeout=90)
            took = time.monotonic() - started
            log = dns.log()
        print(f"\n  hosted AROS, a lease: the boot and the run took {took:.1f} s", flush=True)
        self.assertIn(f"DHCPACK({TAP_INTERFACE}) {AROS_ADDRESS}", log)
        self.assertIn(f"query[A] {DEFAULT_SERVER} from {AROS_ADDRESS}", log)
        self.assertEqual(run.returncode, 0, run.console)
        self.assertEqual(run.stdout, time_line(T_2024, server=DEFAULT_SERVER) + CLOCK_SET)
        self.assertEqual(len(server.requests_at), 1)
        shown = date_seconds(run.after[0].stdout)
        self.assertGreaterEqual(shown, seconds(2024, 1, 1, 0, 0, 0))
        self.assertLess(shown, seconds(2024, 1, 1, 0, 0, 30))

    def keep(self, answers, lines, timeout=120):
        """One boot of hosted AROS: TZ Europe/Berlin, the locale at winter time, the keeper
        started as the block starts it with TikoraEvery at EVERY, then `lines`; the responder
        gives `answers` in turn. Returns (the Run, the responder's requests)."""
        before = [f"Set TikoraEvery {EVERY}", "Execute S:Tikora-Sync", *lines]
        with Responder(in_turn(*answers), SERVER) as server:
            run = self.aros.run(PROGRAM, ["-h"], env={"TZ": "Europe/Berlin"},
                                locale_offset_minutes=BERLIN_WINTER, before=before,
                                hosts={DEFAULT_SERVER: LINUX_ADDRESS}, timeout=timeout)
        return run, server.requests_at

    def test_the_keeper_follows_both_daylight_saving_changes_of_2026(self):
        # Two seconds before each change, by the server's clock; the keeper's next set comes
        # EVERY seconds later, and the server's answer with it.
        cases = [("29-Mar-26: 01:59 to 03:00", seconds(2026, 3, 29, 0, 59, 58),
                  (2026, 3, 29, 1, 59, 58), (2026, 3, 29, 3, 0, 15)),
                 ("25-Oct-26: 02:59 back to 02:00", seconds(2026, 10, 25, 0, 59, 58),
                  (2026, 10, 25, 2, 59, 58), (2026, 10, 25, 2, 0, 15))]
        for name, utc, first, second in cases:
            with self.subTest(name):
                answers = [server_packet(ntp(*time.gmtime(utc)[:6])),
                           server_packet(ntp(*time.gmtime(utc + EVERY)[:6]))]
                # Date once the boot goes on (the first set seen, within three seconds of it),
                # and two to five seconds after the next set.
                run, requests = self.keep(answers, ["Date", f"Wait {EVERY + 2}", "Date",
                                                    "GetEnv TikoraLast", "GetEnv TikoraSet"])
                shown = [command.stdout for command in run.before]
                print(f"\n  {name}: {shown[2].strip()} then {shown[4].strip()}", flush=True)
                self.assertEqual(len(requests), 2, run.console)
                # The first set, then the clock goes on by itself across the change, which it
                # does not know of; the next set puts it right.
                self.assertLess(abs(date_seconds(shown[2]) - calendar.timegm(first)), 8,
                                shown[2])
                self.assertLess(abs(date_seconds(shown[4]) - calendar.timegm(second)), 8,
                                shown[4])
                self.assertTrue(shown[5].startswith("RC 0 "), shown[5])
                self.assertEqual(shown[5], shown[6])

    def test_the_keeper_tries_on_without_a_network_stack(self):
        # Without AROSTCP, Tikora cannot start: RC 20, past a new Shell's fail level of 10,
        # which would end the keeper's script at its first try and leave its flag behind. The
        # keeper is started as S:Tikora-Sync starts it, without the Sync's minute of waiting.
        run = self.aros.run(PROGRAM, ["-h"], network=NO_STACK, timeout=60, before=[
            f"SetEnv TikoraKeep {EVERY}", "Copy S:Tikora-Keep T:Tikora-Keep",
            "Run Execute T:Tikora-Keep", "Wait 5",
            "GetEnv TikoraLast", "Status COM=C:Wait", "GetEnv TikoraKeep"])
        shown = [command.stdout for command in run.before]
        self.assertTrue(shown[4].startswith("RC 20 "), run.console)
        # Still there, waiting for its next try, its flag kept.
        self.assertRegex(shown[5], r"^ \d+\n$", run.console)
        self.assertEqual(shown[6], f"{EVERY}\n")

    def test_the_keeper_runs_once_and_stops_at_a_break(self):
        run, requests = self.keep(
            [GOOD, GOOD], ["Execute S:Tikora-Sync", "Status COM=C:Wait", "Break `Status COM=C:Wait`",
                     "Wait 1", "Status COM=C:Wait", "GetEnv TikoraLast", "GetEnv TikoraKeep",
                     "Execute S:Tikora-Sync", "Status COM=C:Wait"])
        shown = [command.stdout for command in run.before]
        returned = [command.returncode for command in run.before]
        # One try of the first keeper, which set the clock, and the first of the one started
        # after the stop.
        self.assertEqual(len(requests), 2, run.console)
        # Started again while it runs: refused, one keeper waiting.
        self.assertIn("Tikora: the clock keeper runs already", run.console)
        self.assertRegex(shown[3], r"^ \d+\n$")
        # Break: no keeper left, its flag gone, "stopped" its last word.
        self.assertEqual(returned[6], 5, shown)
        self.assertTrue(shown[7].startswith("stopped "), shown[7])
        self.assertIn("object not found", shown[8])
        # Started again after the stop, it runs again.
        self.assertRegex(shown[10], r"^ \d+\n$")


if __name__ == "__main__":
    suite.main("test_keeper")
