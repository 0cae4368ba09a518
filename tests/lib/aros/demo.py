"""scripts/demo --aros and --board: Tikora setting an AROS clock, shown as the AROS Shell shows
it (each line typed at the prompt, then what it printed), with the tests' own machinery (the
AROS session, Debian's chronyd and dnsmasq) inside private network and mount namespaces.

    python3 -m aros.demo --aros PROGRAM    hosted AROS (an x86_64-aros Tikora)
    python3 -m aros.demo --board PROGRAM   the emulated Raspberry Pi 3B (an aarch64-aros Tikora)

(tests/lib on PYTHONPATH.)

scripts/demo builds what these need first and then runs this. The server is chronyd serving
this machine's clock at stratum 8 on the Linux side of AROS's network (SERVER), without the
capability to set the clock, as the tests run it; on the board, dnsmasq answers the default
server's name with the same address. AROS runs without CAP_SYS_TIME too. The closing lines say
what happened, and only after checking it: AROS's clock holds the time Tikora set, AROS had no
way to set Linux's clock, and Linux's clock kept pace with its monotonic clock.

Exit status: 0 when the demo showed what it says, 1 when it did not or could not run, 2 on a
wrong command line."""

import os
import re
import sys
import time
import unittest
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

import harness
import name_server
import ntp_peers
from cases import date_seconds

from aros import user_boot
from aros.board import Board
from aros.common import REPOSITORY, AROSError
from aros.hosted import HostedAROS
from aros.network import AROS_ADDRESS, LINUX_ADDRESS, Network
from aros.session import Job

__all__ = []  # a program (python3 -m aros.demo): nothing here is imported

SERVER = LINUX_ADDRESS
DEFAULT_SERVER = "pool.ntp.org"  # Tikora's own default, which the guide's block asks
ZONE = "Europe/Berlin"
PROMPT = "1> "
TIME_FROM = re.compile(r"^Time from \S+: (\S+ \S+)$", re.MULTILINE)
UPDATED = "AROS software clock successfully updated.\n"
# How far Date may be past the time Tikora set: the runs are a moment apart.
SET_SLACK_SECONDS = 5


def helpers(part):
    """Where the runners' helper programs are kept between runs of the demo."""
    return os.environ.get("TIKORA_AROS_HELPERS") or \
        os.path.join(REPOSITORY, "build", "demo-helpers", part)


def time_from_seconds(output):
    """Seconds of the date and time in Tikora's "Time from" line, read as UTC, or None."""
    found = TIME_FROM.search(output)
    return date_seconds("day " + found.group(1)) if found else None


def clock_seconds(output):
    """Seconds of what AROS's Date printed, read as UTC, or None when it printed no date."""
    try:
        return date_seconds(output)
    except ValueError:
        return None


def show(line, output):
    """A line as typed at the Shell's prompt, then what it printed."""
    sys.stdout.write(PROMPT + line + "\n" + output)
    sys.stdout.flush()


def linux_clock_offset():
    """Linux's wall clock less its monotonic clock: it stays put unless someone sets the clock."""
    return time.time() - time.monotonic()


def outcome(before, after, set_output, linux_moved, bounding):
    """Prints the closing lines once what they say is checked; returns the exit status.
    `bounding` is AROS's emulator's capability bounding set (None when it could not be read)."""
    shown, now = time_from_seconds(set_output), clock_seconds(after)
    problems = []
    if UPDATED not in set_output or None in (shown, now) or \
            not 0 <= now - shown < SET_SLACK_SECONDS:
        problems.append("AROS's clock does not hold the time Tikora set")
    if bounding is None:
        problems.append("AROS's capabilities could not be read")
    elif bounding & (1 << ntp_peers.CAP_SYS_TIME):
        problems.append("AROS ran with CAP_SYS_TIME")
    if abs(linux_moved) >= 0.5:
        problems.append(f"Linux's clock moved by {linux_moved:+.3f} s")
    print()
    if problems:
        print("The demo did not show what it should: " + "; ".join(problems) + ".")
        return 1
    print(f"AROS's clock moved from {before.strip()} to {after.strip()}: the time chronyd "
          f"gave, in the zone ENV:TZ names ({ZONE}).")
    print("Linux's clock never did: AROS ran without CAP_SYS_TIME, and Linux's clock kept pace "
          f"with its monotonic clock ({abs(linux_moved):.3f} s apart).")
    return 0


def chronyd():
    return ntp_peers.chronyd("local stratum 8\n", address=SERVER, clients=f"{AROS_ADDRESS}/24")


def demo_aros(program):
    print(f"Starting Debian's chronyd on {SERVER}:123, the Linux side of hosted AROS's network "
          "(serving this machine's clock, stratum 8)")
    jobs = [Job(["-v", SERVER], before=["Date", "Copy Tikora C:", "Version C:Tikora"]),
            Job(["-s", SERVER], before=[f"SetEnv TZ {ZONE}"], after=["Date"])]
    with chronyd(), HostedAROS(helpers=helpers("x86_64")) as system:
        print("Booting hosted AROS (linux-x86_64) with AROSTCP on its tap interface; its "
              "Shell:\n")
        linux_before = linux_clock_offset()
        runs = system.run_batch(program, jobs)
        linux_moved = linux_clock_offset() - linux_before
    for job, run in zip(jobs, runs):
        for command in run.before:
            show(command.line, command.stdout)
        show(" ".join(["Tikora", *job.args]), run.stdout + run.stderr)
        for command in run.after:
            show(command.line, command.stdout)
    looked, setting = runs
    bounding = setting.capabilities.get("CapBnd")
    return outcome(looked.before[0].stdout, setting.after[0].stdout, setting.stdout,
                   linux_moved, bounding)


def demo_board(program):
    print(f"Starting Debian's chronyd on {SERVER}:123 (serving this machine's clock, stratum 8) "
          f"and dnsmasq on {SERVER}:53 (answering {DEFAULT_SERVER} with {SERVER}), the Linux "
          "side of the board's network")
    lines = ["Date", "Type S:User-Startup", user_boot.STARTUP, "Type ENV:TikoraOut", "Date",
             "Version C:Tikora", f"Tikora -v {SERVER}", f"SetEnv TZ {ZONE}",
             f"Tikora -s {SERVER}", "Date"]
    outputs = {}
    with chronyd(), name_server.dnsmasq(SERVER, {DEFAULT_SERVER: SERVER}), \
            Board(helpers=helpers("aarch64")) as board:
        card = user_boot.make_card(board, program, user_boot.guide_block())
        # A card written a year ago, its volume's date then, as a Pi's clock starts with it.
        written = datetime.now(ZoneInfo(ZONE)).replace(tzinfo=timezone.utc) - timedelta(365)
        user_boot.date_card(card, int(written.timestamp()))
        print("Booting the emulated Raspberry Pi 3B (QEMU's raspi3b) from its card: AROS's "
              "own Startup-Sequence, the network as Prefs/Network saves it, the guide's block "
              "in S:User-Startup. Its Shell on the serial console:\n")
        linux_before = linux_clock_offset()
        with user_boot.Boot(card, board) as boot:
            boot.wait_for_prompt()
            bounding = boot.capabilities().get("CapBnd")
            print("(A Pi starts its clock at its card's FAT volume date, the day the card was "
                  "written, here a year ago; QEMU starts the board's at this machine's date: set "
                  "it to the card's first)")
            show(boot.set_clock_to_card(), "")
            for line in lines:
                limit = user_boot.STARTUP_SECONDS + user_boot.BLOCK_SECONDS \
                    if line == user_boot.STARTUP else user_boot.COMMAND_SECONDS
                output = boot.command(line, limit)
                show(line, output)
                outputs.setdefault(line, []).append(output)
        linux_moved = linux_clock_offset() - linux_before
    before, booted, after = outputs["Date"]
    print()
    if UPDATED in outputs["Type ENV:TikoraOut"][0] and \
            None not in (clock_seconds(before), clock_seconds(booted)):
        print(f"During the boot the block set the clock from {before.strip()} to "
              f"{booted.strip()}, asking {DEFAULT_SERVER} (through dnsmasq).", end="")
    else:
        print("During the boot the block did not set the clock.", end="")
    return outcome(booted, after, outputs[f"Tikora -s {SERVER}"][0], linux_moved, bounding)


def main(argv):
    if len(argv) != 2 or argv[0] not in ("--aros", "--board"):
        print("usage: python3 -m aros.demo --aros|--board PROGRAM", file=sys.stderr)
        return 2
    form, program = argv
    if not os.path.isfile(program):
        print(f"demo: no such program: {program}", file=sys.stderr)
        return 1
    harness.enter_private_namespaces()
    try:
        with Network():
            return demo_aros(program) if form == "--aros" else demo_board(program)
    # (unittest.SkipTest: ntp_peers' word for a chronyd that is not unpacked.)
    except (AROSError, RuntimeError, unittest.SkipTest) as error:
        print(f"demo: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
