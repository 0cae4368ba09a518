"""scripts/demo on Linux: Tikora asking a real NTP server for the time three ways and setting an
emulated software clock, inside a private network namespace where only a loopback exists (made
as the end-to-end tests make theirs, tests/lib/harness.py), with the server started as the
tests start theirs (tests/lib/ntp_peers.py).

    python3 -m linux_demo PROGRAM   the Linux Tikora (build/default/tikora)

(tests/lib on PYTHONPATH.)

The server is Debian's chronyd serving this machine's clock at stratum 8 on 127.0.0.1:123
(unpacked by scripts/bootstrap, or where TIKORA_CHRONY_ROOT says), else the project's test
responder serving the same clock; TIKORA_DEMO_SERVER=responder picks the responder even where
chronyd is unpacked. TIKORA_RUNNER, as in the tests, is a command prefix for each run (an
emulator such as qemu).

Exit status: 0 when the emulated clock was set and shown, 1 when it was not or the server did not
start, 2 on a wrong command line."""

import contextlib
import os
import shlex
import signal
import subprocess
import sys
import tempfile
from datetime import datetime, timedelta

import harness
import ntp_peers

__all__ = ["main"]

RESPONDER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ntp_responder.py")


def stop(signum, frame):
    raise SystemExit(128 + signum)


def say(*lines):
    print(*lines, sep="\n", flush=True)


class Shown:
    """Runs of one program, each shown as its command line and what it printed."""

    def __init__(self, program):
        self.program = program
        self.runner = os.environ.get("TIKORA_RUNNER", "")

    def run(self, args, env=None):
        status = subprocess.run([*shlex.split(self.runner), self.program, *args], env=env,
                                stdin=subprocess.DEVNULL).returncode
        if status != 0:
            say(f"(exit status {status})")

    def show(self, *args):
        say("", "$ " + " ".join([*shlex.split(self.runner), self.program, *args]))
        self.run(args)

    def show_set(self, clock):
        """The run that sets the emulated clock held in the file `clock`."""
        runner = self.runner + " " if self.runner else ""
        say("", f"$ TIKORA_CLOCK_FILE={clock} {runner}{self.program} -v -s 127.0.0.1")
        self.run(["-v", "-s", "127.0.0.1"], env=dict(os.environ, TIKORA_CLOCK_FILE=clock))


def server():
    if ntp_peers.chronyd_path() and os.environ.get("TIKORA_DEMO_SERVER") != "responder":
        say("Starting Debian's chronyd on 127.0.0.1:123 (serving this machine's clock, stratum 8)")
        return ntp_peers.chronyd("local stratum 8\n")
    say("Starting the project's test responder on 127.0.0.1:123 (serving this machine's clock)")
    return ntp_peers.Daemon("responder", [sys.executable, RESPONDER, "--serve"], {})


def demo(program):
    tikora = Shown(program)
    with contextlib.ExitStack() as stack:
        try:
            stack.enter_context(server())
        except RuntimeError as failure:
            print(f"The NTP server did not start:\n{failure}", file=sys.stderr)
            return 1
        clock = os.path.join(stack.enter_context(tempfile.TemporaryDirectory(prefix="tmp.")),
                             "aros-clock")
        tikora.show("-v", "127.0.0.1")
        tikora.show("-v", "-z", "3600", "127.0.0.1")
        tikora.show_set(clock)
        say("")
        if not os.path.exists(clock):
            say("The emulated software clock was not set.")
            return 1
        with open(clock) as f:
            seconds = int(f.read())
        local = datetime(1978, 1, 1) + timedelta(seconds=seconds)
        say(f"The emulated software clock now holds {seconds} local seconds since 1978-01-01 "
            "00:00:00,", f"that is {local:%Y-%m-%d %H:%M:%S} local time.")
        say("Stopping the NTP server.")
    return 0


def main(argv):
    if len(argv) != 1:
        print("usage: python3 -m linux_demo PROGRAM", file=sys.stderr)
        return 2
    # The demo serves on the namespace's loopback: a namespace with anything else in it is never
    # taken for its own, whatever the environment says.
    harness.enter_private_namespaces(needs="scripts/demo needs", only_loopback=True)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    return demo(argv[0])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
