#!/usr/bin/env python3
"""The clock set at every boot, on the emulated Raspberry Pi 3B, the way a user's card does it
(tests/lib/aros/user_boot.py): AROS's own S:Startup-Sequence from the board's system, the network
started as AROS starts it, with the settings Prefs/Network saves (a name server included), and
in S:User-Startup the block from Tikora's guide, word for word: it names no server, so Tikora
asks its default server, whose name AROSTCP's resolver asks the name server for. The board's
clock starts at 01-Jan-78 as a Pi's does; Date after the boot shows what the block made of it.

The name server is Debian's dnsmasq on the Linux side of the tap interface, answering the
default server's name with our responder's address there. Four cases: the server answers at
once (the clock set on the first try); it answers only from the second request on (set on a
later try, after the wait the block makes); it never answers; the name server never answers.
In the last two the boot goes on within the block's bound, the clock untouched and the block's
line printed.

Around the block S:User-Startup has a line before and a line after it, which time it.

The program comes from TIKORA_AROS_PROGRAM (the stripped aarch64 Tikora, as it ships)."""

import calendar
import os
import time
import unittest

import name_server
from cases import (CLOCK_SET, DEFAULT_SERVER, GOOD, LOOKUP_LIMIT_SECONDS, T_2024, TIMEOUT,
                   UNRESOLVED_DEFAULT, date_seconds, time_line)
from ntp_responder import Responder, in_turn

from aros import suite, user_boot
from aros.board import Board
from aros.network import AROS_ADDRESS, LINUX_ADDRESS, Network

PROGRAM = os.environ.get("TIKORA_AROS_PROGRAM", "")
SERVER = (LINUX_ADDRESS, 123)
NOT_SET = "Tikora: clock not set; is the network up and the server reachable?\n"
# The block's own bound, as it says: three tries of at most ten seconds of name lookup and five
# of waiting for the answer, and two waits of ten.
ANSWER_SECONDS, WAIT_SECONDS = 5, 10
BLOCK_BOUND_SECONDS = 3 * (LOOKUP_LIMIT_SECONDS + ANSWER_SECONDS) + 2 * WAIT_SECONDS
assert BLOCK_BOUND_SECONDS == user_boot.BLOCK_SECONDS
# Each try costs the program's start on top, a tenth of a second or so on the emulated board.
START_SECONDS = 1
BEGIN, END = "tikora-test: the block begins", "tikora-test: the block ends"
EPOCH = calendar.timegm((1978, 1, 1, 0, 0, 0))
SET_TO = calendar.timegm((2024, 1, 1, 0, 0, 0))


def user_startup():
    """S:User-Startup: the guide's block, between a line before it and a line after it."""
    block = user_boot.guide_block()
    if block.count("C:Tikora -s\n") != 3:
        raise AssertionError(f"the guide's block does not run C:Tikora -s three times:\n{block}")
    return f'Echo "{BEGIN}"\n{block}Echo "{END}"\n'


class AtBoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("TIKORA_AROS_PROGRAM is not set")
        cls.network = Network()
        cls.board = Board()
        cls.card = user_boot.make_card(cls.board, PROGRAM, user_startup())

    @classmethod
    def tearDownClass(cls):
        cls.board.close()
        cls.network.close()

    def boot(self, answers, name_server_of):
        """Boots a copy of the card with the responder giving `answers` in turn and the name
        server that name_server_of(address) makes: a Booted record."""
        with Responder(in_turn(*answers), SERVER) as server, \
                name_server_of(LINUX_ADDRESS) as names:
            boot = user_boot.Boot(self.card, self.board)
            self.addCleanup(boot.close)
            boot.wait_for_prompt()
            boot.set_clock_back()
            before = boot.command("Date")
            started = time.monotonic()
            shown = boot.command(user_boot.STARTUP,
                                 BLOCK_BOUND_SECONDS + user_boot.STARTUP_SECONDS)
            startup = time.monotonic() - started
            after = boot.command("Date")
            # (dnsmasq's log goes with it.)
            log = names.log() if hasattr(names, "log") else ""
        begun, ended = boot.arrived(BEGIN + "\n"), boot.arrived(END + "\n")
        self.assertIsNotNone(begun, boot.transcript())
        self.assertIsNotNone(ended, boot.transcript())
        # The clock was where a Pi's is when the Startup-Sequence began.
        self.assertGreaterEqual(date_seconds(before), EPOCH, before)
        self.assertLess(date_seconds(before) - EPOCH, 10, before)
        booted = Booted(boot, shown.split(BEGIN + "\n", 1)[-1], date_seconds(before),
                        date_seconds(after), server.requests_at, names, log, ended - begun,
                        startup)
        self.assertLess(booted.block, BLOCK_BOUND_SECONDS, boot.transcript())
        return booted

    def report(self, case, booted):
        print(f"\n  {case}: the block took {booted.block:.1f} s, the Startup-Sequence "
              f"{booted.startup:.1f} s", flush=True)

    def assertSetOnTry(self, booted, tries):
        shown = booted.shown
        self.assertEqual(len(booted.requests), tries, booted.boot.transcript())
        self.assertIn(time_line(T_2024, server=DEFAULT_SERVER) + CLOCK_SET, shown)
        self.assertEqual(shown.count(TIMEOUT), tries - 1, shown)
        self.assertNotIn(NOT_SET, shown)
        self.assertGreaterEqual(booted.after, SET_TO, shown)
        self.assertLess(booted.after, SET_TO + user_boot.STARTUP_SECONDS, shown)
        # The name came from AROSTCP's resolver, asking dnsmasq.
        self.assertIn(f"query[A] {DEFAULT_SERVER} from {AROS_ADDRESS}",
                      booted.log)

    def assertClockUntouched(self, booted, failure, try_seconds):
        """Each of the three tries failed with `failure` within `try_seconds`, the block ended
        with its line, and the clock went on from 01-Jan-78 by the boot's time and no more."""
        self.assertEqual(booted.shown.count(failure), 3, booted.shown)
        self.assertNotIn(CLOCK_SET, booted.shown)
        self.assertIn(NOT_SET, booted.shown)
        went_on = booted.after - booted.before
        self.assertGreaterEqual(went_on, booted.block - 2, booted.shown)
        self.assertLess(went_on, booted.startup + 10, booted.shown)
        # Each try took its time in full and the waits theirs; a fourth try or a longer wait
        # would cost five seconds or more.
        self.assertGreater(booted.block, 3 * try_seconds + 2 * WAIT_SECONDS - 1)
        self.assertLess(booted.block, 3 * (try_seconds + START_SECONDS) + 2 * WAIT_SECONDS + 2,
                        booted.boot.transcript())

    def test_a_server_that_answers_at_once_sets_the_clock_on_the_first_try(self):
        booted = self.boot([GOOD], dnsmasq)
        self.assertSetOnTry(booted, 1)
        self.report("answered at once", booted)

    def test_a_server_that_comes_up_late_sets_the_clock_on_a_later_try(self):
        booted = self.boot([[], GOOD], dnsmasq)
        self.assertSetOnTry(booted, 2)
        self.assertIn(TIMEOUT, booted.shown.split(CLOCK_SET)[0])
        # The second try came after the block's wait of ten seconds.
        first, second = (when for when, _ in booted.requests)
        self.assertGreaterEqual(second - first, ANSWER_SECONDS + WAIT_SECONDS - 0.5,
                                booted.requests)
        self.report("answered from the second request", booted)

    def test_a_server_that_never_answers_leaves_the_clock_and_says_so(self):
        booted = self.boot([], dnsmasq)
        self.assertEqual(len(booted.requests), 3, booted.boot.transcript())
        self.assertClockUntouched(booted, TIMEOUT, ANSWER_SECONDS)
        self.report("never answered", booted)

    def test_a_name_server_that_never_answers_leaves_the_clock_and_says_so(self):
        # Each lookup is cut off at its bound, the boot at the block's.
        booted = self.boot([GOOD], name_server.Silent)
        self.assertEqual(booted.requests, [], booted.boot.transcript())
        self.assertGreaterEqual(booted.names.queries, 3)
        self.assertClockUntouched(booted, UNRESOLVED_DEFAULT, LOOKUP_LIMIT_SECONDS)
        self.report("the name server never answered", booted)


class Booted:
    """One boot's outcome: what the Shell printed for the Startup-Sequence from the block on,
    Date's seconds before and after it, the NTP requests (monotonic time, bytes), the name
    server and dnsmasq's log, and the seconds of the block and of the Startup-Sequence."""

    def __init__(self, boot, shown, before, after, requests, names, log, block, startup):
        self.boot, self.shown, self.before, self.after = boot, shown, before, after
        self.requests, self.names, self.log = requests, names, log
        self.block, self.startup = block, startup


def dnsmasq(address):
    return name_server.dnsmasq(address, {DEFAULT_SERVER: address})


if __name__ == "__main__":
    suite.main("test_boot", board=True)
