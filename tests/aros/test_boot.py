#!/usr/bin/env python3
"""The clock set at every boot, on the emulated Raspberry Pi 3B, the way a user's card does it
(tests/lib/aros/user_boot.py): AROS's own S:Startup-Sequence from the board's system, the network
started as AROS starts it, with the settings Prefs/Network's DHCP set-up saves, the card made by
scripts/aros-card, and in S:User-Startup the block from Tikora's guide, word for word: it names
no server, so Tikora asks its default server, whose name AROSTCP's resolver asks the name server
that the lease names.

Debian's dnsmasq on the Linux side of the tap interface is the name server, answering the
default server's name with our responder's address there, and the DHCP server, started when the
case says: before the boot (the lease at once), 40 s after the block begins, 180 s after it, or
never. The block holds the boot within its bound in every case; a lease that comes later gets
the clock set in the background within 30 s of it. Each case is a boot of its own, a test of its
own for CTest, so that the cases run side by side.

Around the block S:User-Startup has a line before and a line after it, which time it.

The card's own date: QEMU starts the board's clock at this machine's date; a Pi starts it at its
card's FAT volume date (aros.user_boot.card_date), which each case gives its card (a year
before the server's time, or none: 01-Jan-78) and sets at the first prompt.

The program comes from TIKORA_AROS_PROGRAM (the stripped aarch64 Tikora, as it ships)."""

import calendar
import os
import re
import shutil
import tempfile
import threading
import time
import unittest

import name_server
from cases import DEFAULT_SERVER, GOOD, date_seconds
from ntp_responder import Responder, in_turn

from aros import suite, user_boot
from aros.board import Board, copy_card
from aros.network import AROS_ADDRESS, LINUX_ADDRESS, TAP_INTERFACE, Network

PROGRAM = os.environ.get("TIKORA_AROS_PROGRAM", "")
SERVER = (LINUX_ADDRESS, 123)
SET, NOT_YET = "Tikora: clock set\n", "Tikora: clock not set yet; trying on in the background\n"
# The block's bound, as its comment says it, and how soon after a lease a late one sets the clock.
BLOCK_BOUND_SECONDS = int(re.search(r"within (\d+) s", user_boot.guide_block()).group(1))
assert BLOCK_BOUND_SECONDS == user_boot.BLOCK_SECONDS
AFTER_LEASE_SECONDS = 30
# How long after the block's start a late lease may come and still be served, and the most the
# boot test waits for it.
LATE_LEASE_SECONDS = 600
BEGIN, END = "tikora-test: the block begins", "tikora-test: the block ends"
EPOCH = user_boot.AMIGA_EPOCH
# The server's 2024-01-01 00:00:00 UTC as the clock keeps it: local time, the card's ENVARC:TZ
# Europe/Berlin (winter, UTC+1).
SET_TO = calendar.timegm((2024, 1, 1, 1, 0, 0))
# The cards' dates: one written a year before the server's time, and one with none.
A_YEAR_BEFORE = calendar.timegm((2023, 1, 1, 1, 0, 0))
UNDATED = None


def user_startup():
    """S:User-Startup: the guide's block, between a line before it and a line after it."""
    return f'Echo "{BEGIN}"\n{user_boot.guide_block()}Echo "{END}"\n'


class Lease:
    """dnsmasq as name server from the start, and as DHCP server from `delay` seconds after
    `begun()` is true on (None: never); when the DHCP server started is .served, when it
    leased .leased (monotonic time, None until then)."""

    def __init__(self, delay, begun):
        self.folder = tempfile.mkdtemp(prefix="tikora-lease-")
        self.delay, self.begun = delay, begun
        self.served = self.leased = None
        self.names = name_server.dnsmasq(LINUX_ADDRESS, {DEFAULT_SERVER: LINUX_ADDRESS})
        self.dhcp = None
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        if self.delay != 0:
            self.names.__enter__()
        self.thread.start()
        return self

    def _serve(self):
        if self.delay != 0:
            self.names.__exit__(None, None, None)
        self.dhcp = name_server.dnsmasq(
            LINUX_ADDRESS, {DEFAULT_SERVER: LINUX_ADDRESS},
            (TAP_INTERFACE, AROS_ADDRESS, os.path.join(self.folder, "leases")))
        self.dhcp.__enter__()
        self.served = time.monotonic()

    def _run(self):
        if self.delay is None:
            return
        if self.delay == 0:
            self._serve()
        else:
            while not self.begun() and not self.stop.wait(0.1):
                pass
            if self.stop.wait(self.delay):
                return
            self._serve()
        while not self.stop.wait(0.2):
            if f"DHCPACK({TAP_INTERFACE}) {AROS_ADDRESS}" in self.dhcp.log():
                self.leased = time.monotonic()
                return

    def log(self):
        return self.dhcp.log() if self.dhcp else ""

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
        if self.dhcp:
            self.dhcp.__exit__(None, None, None)
        elif self.delay != 0:
            self.names.__exit__(None, None, None)
        shutil.rmtree(self.folder, ignore_errors=True)


class AtBoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("TIKORA_AROS_PROGRAM is not set")
        cls.network = Network()
        cls.board = Board()
        cls.card = user_boot.make_card(cls.board, PROGRAM, user_startup(), name_servers=(),
                                       dhcp=True)

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        cls.network.close()

    def boot(self, delay, dated, late=False, then=()):
        """Boots a copy of the card dated `dated` (seconds, or UNDATED) with the DHCP server
        started `delay` seconds after the block began (0: before the boot, None: never); with
        `late`, waits after the boot for the lease and the clock's set; then types `then`. A
        Booted record."""
        answers = [GOOD] * 80
        card = os.path.join(self.board.work, self.id().rsplit(".", 1)[-1] + ".img")
        copy_card(self.card, card)
        user_boot.date_card(card, dated)
        starts = user_boot.card_date(card)
        with Responder(in_turn(*answers), SERVER) as server:
            boot = user_boot.Boot(card, self.board)
            self.addCleanup(boot.close)
            with Lease(delay, lambda: boot.arrived(BEGIN + "\n") is not None) as lease:
                boot.wait_for_prompt()
                boot.set_clock_to_card()
                before = boot.command("Date")
                started = time.monotonic()
                shown = boot.command(user_boot.STARTUP,
                                     BLOCK_BOUND_SECONDS + user_boot.STARTUP_SECONDS)
                startup = time.monotonic() - started
                begun, ended = boot.arrived(BEGIN + "\n"), boot.arrived(END + "\n")
                self.assertIsNotNone(begun, boot.transcript())
                self.assertIsNotNone(ended, boot.transcript())
                if late:
                    self.idle_until_set(boot, lease, begun + LATE_LEASE_SECONDS)
                after = boot.command("Date")
                last = boot.command("GetEnv TikoraLast")
                typed = [boot.command(line) for line in then]
                log = lease.log()
                leased, served = lease.leased, lease.served
        # The clock started where a Pi's does with this card.
        self.assertGreaterEqual(date_seconds(before), starts, before)
        self.assertLess(date_seconds(before) - starts, 10, before)
        booted = Booted(boot, shown.split(BEGIN + "\n", 1)[-1], date_seconds(after), last,
                        server.requests_at, log, ended - begun, startup, begun, leased)
        booted.started, booted.typed, booted.served = starts, typed, served
        self.assertLess(booted.block, BLOCK_BOUND_SECONDS, boot.transcript())
        return booted

    def idle_until_set(self, boot, lease, deadline):
        """Lets the board idle, as a Pi does once its boot has gone on, until 30 s after the
        lease (or `deadline` without one). Not at the Shell's prompt: there ECON:, this Shell's
        console, reads the serial line by polling it at its handler's priority, 10
        (genmodule's default), and no task below that runs until a line comes: neither the DHCP
        client nor the keeper (seen: both stood still for minutes, and went on at each line
        typed). So the Shell waits in C:Wait, at its prompt only between two lines."""
        while True:
            now = time.monotonic()
            if lease.leased is None and now >= deadline:
                self.fail("no lease within 10 minutes")
            if lease.leased is not None and now >= lease.leased + AFTER_LEASE_SECONDS:
                return
            boot.command("Wait 2")

    def report(self, case, booted):
        lease = (f", the lease {booted.leased - booted.begun:.1f} s after the block began"
                 f" ({booted.leased - booted.served:.1f} s after the DHCP server started)"
                 if booted.leased else "")
        first_set = next((when for when, _ in booted.requests), None)
        setting = (f", the first NTP request {first_set - booted.begun:.1f} s after it"
                   if first_set else "")
        print(f"\n  {case}: the block took {booted.block:.1f} s, the Startup-Sequence "
              f"{booted.startup:.1f} s{lease}{setting}", flush=True)

    def assertSet(self, booted):
        self.assertGreaterEqual(booted.after, SET_TO, booted.boot.transcript())
        self.assertLess(booted.after, SET_TO + LATE_LEASE_SECONDS + 120, booted.after)
        self.assertTrue(booted.last.startswith("RC 0 "), booted.last)
        self.assertIn(f"query[A] {DEFAULT_SERVER} from {AROS_ADDRESS}", booted.log)

    def test_a_lease_at_once_sets_the_clock_on_the_first_try(self):
        booted = self.boot(0, A_YEAR_BEFORE)
        self.assertIn(SET, booted.shown)
        self.assertEqual(len(booted.requests), 1, booted.boot.transcript())
        self.assertSet(booted)
        self.report("the lease at once", booted)

    def test_a_lease_40_s_late_sets_the_clock_before_the_boot_goes_on(self):
        booted = self.boot(40, UNDATED)
        self.assertIn(SET, booted.shown, booted.boot.transcript())
        self.assertSet(booted)
        self.report("the lease 40 s late", booted)

    def test_a_lease_3_minutes_late_sets_the_clock_in_the_background(self):
        booted = self.boot(180, A_YEAR_BEFORE, late=True)
        self.assertIn(NOT_YET, booted.shown)
        self.assertSet(booted)
        # The first request that the server saw came within 30 s of the DHCP server's start,
        # and so of the lease: the DHCP client asked on, as the card's dhclient.conf has it.
        first = booted.requests[0][0]
        self.assertLess(first - booted.served, AFTER_LEASE_SECONDS, booted.requests)
        self.report("the lease 3 minutes late", booted)

    def test_no_lease_ever_lets_the_boot_go_on_within_the_bound(self):
        # While the keeper waits in the background, nothing of it is open on the card: the
        # FAT handler refuses to delete a file that is open.
        booted = self.boot(None, UNDATED, then=["Delete S:Tikora-Keep QUIET",
                                                         "List S:Tikora-Keep"])
        self.assertIn(NOT_YET, booted.shown)
        self.assertEqual(booted.requests, [])
        self.assertLess(booted.after - booted.started, 3600, booted.after)
        self.assertTrue(booted.last.startswith("RC 1 "), booted.last)
        self.assertEqual(booted.typed[0], "", booted.boot.transcript())
        self.assertIn("not found", booted.typed[1])
        self.report("no lease", booted)


class Booted:
    """One boot's outcome: what the Shell printed for the Startup-Sequence from the block on,
    Date's seconds after it, ENV:TikoraLast, the NTP requests (monotonic time, bytes), dnsmasq's
    log, the seconds of the block and of the Startup-Sequence, when the block began and when the
    lease came (monotonic, None for none)."""

    def __init__(self, boot, shown, after, last, requests, log, block, startup, begun, leased):
        self.boot, self.shown, self.after, self.last = boot, shown, after, last
        self.requests, self.log, self.block, self.startup = requests, log, block, startup
        self.begun, self.leased = begun, leased


if __name__ == "__main__":
    suite.main("test_boot", board=True)
