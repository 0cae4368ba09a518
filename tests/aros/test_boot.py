#!/usr/bin/env python3
"""The clock set at every boot, on the emulated Raspberry Pi 3B, the way a user's card does it:
AROS's own S:Startup-Sequence from the board's system, the network started as AROS starts it
(the AROSTCP package's start-up script, with the settings Prefs/Network saves: start at boot,
the interface, the database folder), and in S:User-Startup the block from Tikora's guide, word
for word but for the server's address. Then Date, as a user would look.

Three cases: the server answers at once (the clock is set on the first try), it answers only
from the second request on (set on a later try, after the wait the block makes), and it never
answers (the boot goes on within the block's bound, the clock untouched, its line printed).

The boot's own console is a window on the board's screen, which no test reads; so the board
boots to its emergency console on the serial port, and AROS's Startup-Sequence runs there
from that Shell, with Execute, as the boot would run it. The address: the guide's block names
a public server; here it asks our responder on the Linux side of the tap interface instead,
and nothing else of the block changes.

The program comes from TIKORA_AROS_PROGRAM (the stripped aarch64 Tikora, as it ships)."""

import calendar
import os
import re
import shutil
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
import aros_session
import board_runner
import harness
from cases import GOOD, T_2024, date_seconds, time_line
from aros_session import LINUX_ADDRESS, AROSError
from ntp_responder import Responder, in_turn

PROGRAM = os.environ.get("TIKORA_AROS_PROGRAM", "")
GUIDE = os.path.join(os.path.dirname(os.path.dirname(HERE)), "aros", "release",
                     "Tikora.guide.in")
GUIDE_SERVER = "162.159.200.1"
SERVER = (LINUX_ADDRESS, 123)
NOT_SET = "Tikora: clock not set; is the network up and the server reachable?\n"
TIMEOUT_LINE = "Timeout waiting for NTP response.\n"
UPDATED = "AROS software clock successfully updated.\n"
PROMPT = b"1> "
# The block's own bound: three tries of at most five seconds and two waits of ten.
BLOCK_BOUND_SECONDS = 35
# What the rest of AROS's Startup-Sequence costs on the emulated board, and some room.
BOOT_SECONDS = 60
# What the board's system lacks and AROS's Startup-Sequence assigns or looks at: empty
# folders on the card, so that no Assign names an absent volume (which waits on a requester
# that only a screen can answer).
EMPTY_FOLDERS = ("Devs/Keymaps", "Devs/Printers", "Fonts", "Prefs/Presets",
                 "Prefs/Presets/Themes", "Prefs/Presets/Themes/AROSDefault", "System/Images")


def guide_block():
    """The S:User-Startup block as the guide gives it, its lines between the two markers."""
    with open(GUIDE) as f:
        text = f.read()
    found = re.search(r"^@REM S:User-Startup block begins\n(.*?)^@REM S:User-Startup block ends\n",
                      text, re.MULTILINE | re.DOTALL)
    if not found:
        raise AssertionError(f"no S:User-Startup block in {GUIDE}")
    return found.group(1)


def user_startup():
    block = guide_block()
    if block.count(GUIDE_SERVER) != 3:
        raise AssertionError(f"the guide's block does not ask {GUIDE_SERVER} three times")
    return block.replace(GUIDE_SERVER, LINUX_ADDRESS)


class Boot:
    """One boot of a card made for it: the emergency console's Shell on QEMU's standard input
    and output, fed one line at each prompt, with the arrival time of every line it prints."""

    def __init__(self, card, board):
        files = os.path.join(board, "AROS")
        command = [*aros_session.NO_SYS_TIME, board_runner.QEMU, "-M", "raspi3b",
                   "-kernel", os.path.join(files, board_runner.BOOT_IMAGE),
                   "-initrd", os.path.join(files, board_runner.ROM_PACKAGE),
                   "-dtb", os.path.join(board, board_runner.DEVICE_TREE),
                   "-drive", f"if=sd,format=raw,file={card}", "-append", "econsole",
                   "-no-reboot", "-serial", "stdio", "-display", "none", "-monitor", "none",
                   "-netdev", f"tap,id=net0,ifname={aros_session.TAP_INTERFACE},script=no,"
                   "downscript=no", "-device", "usb-net,netdev=net0,bus=usb-bus.0,port=1"]
        self.data = bytearray()
        self.lines = []  # (monotonic time, line) as they arrive
        self._lock = threading.Lock()
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, start_new_session=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        pending = b""
        while True:
            chunk = self.process.stdout.read1(4096)
            if not chunk:
                return
            now = time.monotonic()
            with self._lock:
                self.data.extend(chunk)
                pending += chunk
                *whole, pending = pending.split(b"\n")
                self.lines += [(now, line.decode("latin-1") + "\n") for line in whole]

    def prompts(self):
        with self._lock:
            return self.data.count(PROMPT)

    def wait_for_prompt(self, count, limit):
        deadline = time.monotonic() + limit
        while self.prompts() < count:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise AROSError(f"no Shell prompt within {limit} s:\n{self.transcript()}")
            time.sleep(0.05)

    def type(self, line):
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def outputs_of(self, line):
        """What the Shell printed for each time a line was typed at its prompt, driver lines
        left out."""
        with self._lock:
            text = self.data.decode("latin-1").replace("\r", "")
        typed = PROMPT.decode() + line + "\n"
        return [board_runner.DRIVER_LINE.sub("", part.split(PROMPT.decode(), 1)[0])
                for part in text.split(typed)[1:]]

    def transcript(self):
        with self._lock:
            return self.data.decode("latin-1")[-6000:]

    def close(self):
        if self.process.poll() is None:
            aros_session._kill_session(self.process)
        self._reader.join(5)
        self.process.stdout.close()
        self.process.stdin.close()


class AtBoot(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("TIKORA_AROS_PROGRAM is not set")
        cls.board = board_runner.Board()
        cls.card = os.path.join(cls.board.work, "card.img")
        cls._make_card(cls.card, os.path.join(cls.board.board, "AROS"))

    @classmethod
    def tearDownClass(cls):
        cls.board.close()

    @staticmethod
    def _make_card(card, aros):
        """The runner's card, made into a user's: AROS's S: and Prefs, the network settings as
        Prefs/Network saves them, Tikora in C: and the guide's block in S:User-Startup."""
        image = f"{card}@@{board_runner.PARTITION_START}"
        stage = os.path.join(os.path.dirname(card), "user")
        os.makedirs(os.path.join(stage, "S"))
        for name in os.listdir(os.path.join(aros, "S")):
            shutil.copy(os.path.join(aros, "S", name), os.path.join(stage, "S", name))
        if not os.path.isfile(os.path.join(stage, "S", "Startup-Sequence")):
            raise AROSError(f"no S/Startup-Sequence in {aros}: the board part is too old "
                            "(scripts/aros-sdk board)")
        with open(os.path.join(stage, "S", "User-Startup"), "w") as f:
            f.write(user_startup())
        shutil.copytree(os.path.join(aros, "Prefs"), os.path.join(stage, "Prefs"))
        settings = os.path.join(stage, "Prefs", "Env-Archive", "AROSTCP")
        os.makedirs(settings)
        # Prefs/Network's "start at boot" and where AROSTCP finds its database, as it saves
        # them; the database holds the USB network device as eth0 and no name server.
        with open(os.path.join(settings, "AutoRun"), "w") as f:
            f.write("True")
        with open(os.path.join(settings, "Config"), "w") as f:
            f.write("ENV:AROSTCP/db")
        aros_session.write_arostcp_config(
            os.path.join(settings, "db"), aros,
            f"eth0 DEV={board_runner.USB_NETWORK_DEVICE} UNIT=0 IP={aros_session.AROS_ADDRESS} "
            f"NETMASK={aros_session.NETMASK} UP\n", {})
        for folder in EMPTY_FOLDERS:
            os.makedirs(os.path.join(stage, folder), exist_ok=True)
        board_runner._mtools("mcopy", "-o", "-i", image, PROGRAM, "::C/Tikora")
        # The runner's own S:Startup-Sequence goes: AROS's takes its place.
        board_runner._mtools("mdeltree", "-i", image, "::S")
        board_runner._mtools("mcopy", "-s", "-o", "-i", image,
                             *[os.path.join(stage, e) for e in sorted(os.listdir(stage))], "::")
        shutil.rmtree(stage)

    def boot(self, answers):
        """Boots a copy of the card with the responder giving `answers` in turn; returns the
        boot, what the Shell printed for the Startup-Sequence and for Date before and after,
        the responder, and the seconds the Startup-Sequence took."""
        card = os.path.join(self.board.work, "boot.img")
        subprocess.run(["cp", "--sparse=always", self.card, card], check=True, timeout=60)
        with Responder(in_turn(*answers), SERVER) as server:
            boot = Boot(card, self.board.board)
            self.addCleanup(boot.close)
            boot.wait_for_prompt(1, 30)
            boot.type("Date")
            boot.wait_for_prompt(2, 30)
            started = time.monotonic()
            boot.type("Execute S:Startup-Sequence")
            boot.wait_for_prompt(3, BLOCK_BOUND_SECONDS + BOOT_SECONDS)
            seconds = time.monotonic() - started
            boot.type("Date")
            boot.wait_for_prompt(4, 30)
        before, after = boot.outputs_of("Date")
        return (boot, boot.outputs_of("Execute S:Startup-Sequence")[0], before, after, server,
                seconds)

    def test_a_server_that_answers_at_once_sets_the_clock_on_the_first_try(self):
        boot, shown, before, after, server, seconds = self.boot([GOOD])
        self.assertEqual(len(server.requests), 1, boot.transcript())
        self.assertIn(time_line(T_2024) + UPDATED, shown, boot.transcript())
        self.assertNotIn(TIMEOUT_LINE, shown)
        self.assertNotIn(NOT_SET, shown)
        set_to = calendar.timegm((2024, 1, 1, 0, 0, 0))
        self.assertGreaterEqual(date_seconds(after), set_to, after)
        self.assertLess(date_seconds(after), set_to + BOOT_SECONDS, after)
        print(f"\n  answered at once: the Startup-Sequence took {seconds:.1f} s", flush=True)

    def test_a_server_that_comes_up_late_sets_the_clock_on_a_later_try(self):
        boot, shown, before, after, server, seconds = self.boot([[], GOOD])
        self.assertEqual(len(server.requests), 2, boot.transcript())
        self.assertEqual(shown.count(TIMEOUT_LINE), 1, shown)
        self.assertIn(TIMEOUT_LINE, shown.split(time_line(T_2024) + UPDATED)[0])
        self.assertNotIn(NOT_SET, shown)
        set_to = calendar.timegm((2024, 1, 1, 0, 0, 0))
        self.assertGreaterEqual(date_seconds(after), set_to, after)
        self.assertLess(date_seconds(after), set_to + BOOT_SECONDS, after)
        # The second try came after the block's wait of ten seconds.
        first, second = (when for when, _ in server.requests_at)
        self.assertGreaterEqual(second - first, 5 + 10 - 0.5, server.requests_at)
        print(f"\n  answered late: the Startup-Sequence took {seconds:.1f} s", flush=True)

    def test_a_server_that_never_answers_leaves_the_clock_and_says_so(self):
        boot, shown, before, after, server, seconds = self.boot([])
        self.assertEqual(len(server.requests), 3, boot.transcript())
        self.assertEqual(shown.count(TIMEOUT_LINE), 3, shown)
        self.assertNotIn(UPDATED, shown)
        self.assertTrue(shown.rstrip("\n").endswith(NOT_SET.rstrip("\n")) or NOT_SET in shown,
                        shown)
        # The block's own time: from its first request to its last line, at most its bound.
        first_request = server.requests_at[0][0]
        not_set_at = next(when for when, line in boot.lines if line.replace("\r", "") == NOT_SET)
        # (Each try costs the program's start, a tenth of a second here, beyond its five; a
        # fourth try or a longer wait would cost five seconds or more.)
        self.assertLess(not_set_at - first_request, BLOCK_BOUND_SECONDS + 4,
                        boot.transcript())
        self.assertGreater(not_set_at - first_request, 3 * 5 + 2 * 10 - 2, boot.transcript())
        # The clock went on from where it was, by the boot's time and no more.
        went_on = date_seconds(after) - date_seconds(before)
        self.assertGreaterEqual(went_on, BLOCK_BOUND_SECONDS - 5, (before, after))
        self.assertLess(went_on, BLOCK_BOUND_SECONDS + BOOT_SECONDS, (before, after))
        print(f"\n  never answered: the Startup-Sequence took {seconds:.1f} s, the block "
              f"{not_set_at - first_request:.1f} s from its first request", flush=True)


if __name__ == "__main__":
    try:
        board_runner.board_folder()
    except aros_session.AROSError as missing:
        print(f"test_boot: SKIPPED, {missing}", flush=True)
        sys.exit(77)  # ctest's SKIP_RETURN_CODE
    harness.enter_private_namespaces()
    network = aros_session.setup_network()
    try:
        outcome = unittest.main(verbosity=2, exit=False).result
    finally:
        network.close()
    sys.exit(0 if outcome.wasSuccessful() else 1)
