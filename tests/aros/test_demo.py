#!/usr/bin/env python3
"""scripts/demo --aros (hosted AROS) and --board (the emulated Raspberry Pi 3B), run whole as a
user runs them, on the program this build made (TIKORA_AROS_PROGRAM): the Shell lines it shows
in their order, and what each printed against this machine's clock, which the demo's chronyd
serves. The demo makes its own namespaces.

    test_demo.py --aros | --board"""

import os
import re
import subprocess
import sys
import time
import unittest
from datetime import datetime, timezone
from zoneinfo import ZoneInfo

from cases import date_seconds

from aros import suite, user_boot
from aros.common import REPOSITORY
from aros.network import LINUX_ADDRESS

DEMO = os.path.join(REPOSITORY, "scripts", "demo")
PROGRAM = os.environ.get("TIKORA_AROS_PROGRAM", "")
FORM = sys.argv.pop(1) if len(sys.argv) > 1 and sys.argv[1].startswith("--") else "--aros"
SERVER = LINUX_ADDRESS
ZONE = "Europe/Berlin"
UPDATED = "AROS software clock successfully updated.\n"
TIME_FROM = re.compile(r"^Time from (\S+): (\S+ \S+)\n", re.MULTILINE)
# The demo's Shell lines after the boot, the same in both forms.
LOOK_AND_SET = ["Version C:Tikora", f"Tikora -v {SERVER}", f"SetEnv TZ {ZONE}",
                f"Tikora -s {SERVER}", "Date"]
LINES = {
    "--aros": ["Date", "Copy Tikora C:", *LOOK_AND_SET],
    "--board": ["Date", "Type S:User-Startup", user_boot.STARTUP, "Type ENV:TikoraOut",
                "Date", *LOOK_AND_SET],
}
# From a fresh clone with the cache, each form is meant to take under a minute; the demo alone
# (its program built) is checked against that, with room for a loaded machine.
DEMO_SECONDS = 60


def shell_lines(output):
    """[(line, what it printed)] for each line the demo shows at the Shell's prompt, and the
    text after the last one's output (the closing lines)."""
    parts = re.split(r"^1> (.*)\n", output, flags=re.MULTILINE)
    lines = list(zip(parts[1::2], parts[2::2]))
    closing = ""
    if lines:
        last, printed = lines[-1]
        printed, _, closing = printed.partition("\n\n")
        lines[-1] = (last, printed + "\n" if printed else "")
    return lines, closing


def times_from(output):
    """[(server, seconds)] of each "Time from" line, its date read as UTC."""
    return [(server, date_seconds("day " + shown)) for server, shown in TIME_FROM.findall(output)]


def as_shown(unix, zone=timezone.utc):
    """Seconds of what AROS shows for the moment `unix` in `zone`, read as UTC."""
    local = datetime.fromtimestamp(unix, zone).replace(tzinfo=timezone.utc)
    return int(local.timestamp())


class Demo(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("TIKORA_AROS_PROGRAM is not set")
        env = dict(os.environ, TIKORA_AROS_PROGRAM=PROGRAM)
        env.pop("TIKORA_IN_PRIVATE_NAMESPACES", None)
        cls.linux_before = time.time() - time.monotonic()
        cls.started = time.time()
        done = subprocess.run([DEMO, FORM], env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=300)
        cls.ended = time.time()
        cls.linux_after = time.time() - time.monotonic()
        cls.done = done
        cls.lines, cls.closing = shell_lines(done.stdout)
        cls.outputs = {}
        for line, printed in cls.lines:
            cls.outputs.setdefault(line, []).append(printed)
        print(f"\n  scripts/demo {FORM}: {cls.ended - cls.started:.1f} s\n{done.stdout}",
              flush=True)

    def printed(self, line, index=0):
        return self.outputs[line][index]

    def assertNow(self, seconds, zone=timezone.utc, slack=2):
        """`seconds` (as AROS shows them) is a moment of the demo's run in `zone`."""
        self.assertGreaterEqual(seconds, as_shown(int(self.started), zone) - slack,
                                self.done.stdout)
        self.assertLessEqual(seconds, as_shown(int(self.ended), zone) + slack, self.done.stdout)

    def test_it_shows_the_shell_lines_in_order_and_ends_well(self):
        self.assertEqual(self.done.returncode, 0, self.done)
        typed = [line for line, _ in self.lines]
        if FORM == "--board":
            # First the clock set to the card's date, a year before this machine's.
            self.assertRegex(typed.pop(0), r"^Date \d\d-\d\d-\d{4} \d\d:\d\d:\d\d$")
        self.assertEqual(typed, LINES[FORM], self.done.stdout)
        self.assertNotIn("WARNING", self.done.stdout)
        self.assertLess(self.ended - self.started, DEMO_SECONDS + 30)
        # Linux's clock went on as before.
        self.assertLess(abs(self.linux_after - self.linux_before), 0.5)
        self.assertRegex(self.closing, r"AROS's clock moved from \w+ \S+ \S+ to \w+ \S+ \S+: the "
                         r"time chronyd gave, in the zone ENV:TZ names \(" + re.escape(ZONE) +
                         r"\)\.\nLinux's clock never did: AROS ran without CAP_SYS_TIME, and "
                         r"Linux's clock kept pace with its monotonic clock \(\d+\.\d{3} s apart"
                         r"\)\.\n$")

    def test_the_program_and_its_queries(self):
        self.assertRegex(self.printed("Version C:Tikora"), r"^Tikora \d+\.\d+\n$")
        looked = self.printed(f"Tikora -v {SERVER}")
        self.assertIn("[INFO] NTP Stratum: 8\n", looked)
        # -v in the locale's zone, UTC on hosted AROS; on the board in the card's ENVARC:TZ,
        # which scripts/aros-card set to Berlin's; -s in Berlin's, from its zone name.
        (server, shown), = times_from(looked)
        self.assertEqual(server, SERVER)
        self.assertNow(shown, ZoneInfo(ZONE) if FORM == "--board" else timezone.utc)
        setting = self.printed(f"Tikora -s {SERVER}")
        (server, berlin), = times_from(setting)
        self.assertTrue(setting.endswith(UPDATED), setting)
        self.assertNow(berlin, ZoneInfo(ZONE))
        self.assertEqual(self.printed(f"SetEnv TZ {ZONE}"), "")
        # Date after -s: the local time that was set, a moment on.
        after = date_seconds(self.outputs["Date"][-1])
        self.assertGreaterEqual(after - berlin, 0, self.done.stdout)
        self.assertLess(after - berlin, 3, self.done.stdout)

    def test_the_clock_before(self):
        if FORM == "--aros":
            # Hosted AROS's clock as booted: this machine's, in UTC.
            self.assertNow(date_seconds(self.printed("Date")))
            return
        # The board: at its card's date, a year back, then set by the guide's block at boot,
        # asking the default server, whose name dnsmasq answered.
        before, booted = (date_seconds(self.printed("Date", n)) for n in (0, 1))
        a_year_back = as_shown(int(self.started), ZoneInfo(ZONE)) - 365 * 86400
        self.assertLess(abs(before - a_year_back), 120, self.done.stdout)
        self.assertEqual(self.printed("Type S:User-Startup"), user_boot.guide_block())
        self.assertIn("Tikora: clock set\n", self.printed(user_boot.STARTUP))
        startup = self.printed("Type ENV:TikoraOut")
        (server, at_boot), = times_from(startup)
        self.assertEqual(server, "pool.ntp.org")
        self.assertNow(at_boot, ZoneInfo(ZONE))
        self.assertIn(UPDATED, startup)
        self.assertGreaterEqual(booted - at_boot, 0, self.done.stdout)
        self.assertLess(booted - at_boot, 5, self.done.stdout)
        self.assertRegex(self.closing, r"^During the boot the block set the clock from \w+ \S+ "
                         r"\S+ to \w+ \S+ \S+, asking pool\.ntp\.org \(through dnsmasq\)\.")


if __name__ == "__main__":
    # The demo makes its own namespaces.
    suite.main("test_demo", board=FORM == "--board", namespaces=False)
