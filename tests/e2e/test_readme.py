#!/usr/bin/env python3
"""What the README and doc/developing.md show, run as they show it: the usage text the program
prints, the README's demo command in a fresh copy of the checkout with nothing built, the
fixed-time example word for word (in that copy too, a checkout under /tmp), and the command
line of the responder the example starts (`ntp_responder.py --serve --time`)."""

import ctypes
import os
import shlex
import shutil
import socket
import subprocess
import sys
import time
import unittest

import harness
from cases import T_2024
from harness import base_environment, run_tikora
from ntp_responder import NTP_TO_UNIX

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.normpath(os.path.join(HERE, "..", ".."))
README = os.path.join(REPOSITORY, "README.md")
DEVELOPING = os.path.join(REPOSITORY, "doc", "developing.md")
RESPONDER = os.path.join(os.path.dirname(HERE), "lib", "ntp_responder.py")
# How the pages name the program they run; the test runs the program under test instead.
README_PROGRAM = "build/default/tikora"
# Set in the copy's own run of this file: the copy must not copy itself again.
IN_FRESH_COPY = "TIKORA_README_IN_FRESH_COPY"


def indented_blocks(text):
    """A page's code blocks (lines indented by four blanks), in order, as plain text."""
    blocks, current = [], []
    for line in text.split("\n"):
        if line.startswith("    ") or (current and line == ""):
            current.append(line[4:])
        elif current:
            blocks.append("\n".join(current).strip("\n") + "\n")
            current = []
    if current:
        blocks.append("\n".join(current).strip("\n") + "\n")
    return blocks


def page_example(page, marker):
    """The block of `page` holding `marker`, and the block right after it: what the page says
    it prints."""
    with open(page) as f:
        blocks = indented_blocks(f.read())
    for index, block in enumerate(blocks):
        if marker in block:
            return block, blocks[index + 1]
    raise AssertionError(f"no block with {marker!r} in {os.path.relpath(page, REPOSITORY)}")


def page_commands(page):
    """Every line of the page's code blocks, as the commands a reader would type."""
    with open(page) as f:
        return [line.strip() for block in indented_blocks(f.read()) for line in block.split("\n")]


MS_BIND, MS_REC = 4096, 16384


def private_tmp(keep):
    """Mounts an empty tmpfs over /tmp in this mount namespace, so that nothing written to /tmp
    here reaches the machine's /tmp, and binds the folders in `keep` that lie under /tmp (a
    checkout there, a build folder) back in place: hiding the checkout would hide the program
    and the tests themselves."""
    tmp = os.path.realpath("/tmp")
    wanted = sorted({os.path.realpath(path) for path in keep})
    under = [path for path in wanted if path.startswith(tmp + os.sep)]
    outermost = [path for path in under
                 if not any(path.startswith(other + os.sep) for other in under)]
    # Opened before the tmpfs hides them, bound back through /proc/self/fd: a path name would
    # by then lead into the new, empty /tmp.
    handles = [os.open(path, os.O_PATH | os.O_DIRECTORY) for path in outermost]
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp"], check=True)
    libc = ctypes.CDLL(None, use_errno=True)
    for path, handle in zip(outermost, handles):
        os.makedirs(path, exist_ok=True)
        if libc.mount(f"/proc/self/fd/{handle}".encode(), path.encode(), None,
                      MS_BIND | MS_REC, None) != 0:
            raise OSError(ctypes.get_errno(), f"cannot bind {path} back over the private /tmp")
        os.close(handle)


def checkout_files():
    """The files of the checkout as a fresh clone would have them, with what is not yet
    committed: git's tracked and untracked files, ignored ones (build/) left out. Without git,
    every file but the build folders'."""
    listed = subprocess.run(["git", "-C", REPOSITORY, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True)
    if listed.returncode == 0 and listed.stdout:
        names = [name for name in listed.stdout.decode().split("\0") if name]
        return [name for name in names if os.path.isfile(os.path.join(REPOSITORY, name))]
    names = []
    for root, folders, files in os.walk(REPOSITORY):
        folders[:] = [f for f in folders if f not in ("build", ".git", "__pycache__")]
        names += [os.path.relpath(os.path.join(root, f), REPOSITORY) for f in files]
    return names


def fresh_copy(destination):
    for name in checkout_files():
        target = os.path.join(destination, name)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.join(REPOSITORY, name), target)


def setUpModule():
    # The pages' examples write /tmp/aros-clock, the fresh copy lives under /tmp: both in a /tmp
    # of this mount namespace's own.
    private_tmp([REPOSITORY, os.path.dirname(os.path.abspath(harness.binary()))])


class Usage(unittest.TestCase):
    def test_the_readme_shows_the_usage_text_the_program_prints(self):
        command, shown = page_example(README, f"{README_PROGRAM} -h")
        self.assertIn("cmake --preset default", command)  # how the README has it built first
        run = run_tikora(["-h"])
        self.assertEqual((run.stdout, run.stderr, run.returncode), (shown, "", 0))


class FixedTimeExample(unittest.TestCase):
    def test_the_fixed_time_example_prints_what_the_page_shows(self):
        command, shown = page_example(DEVELOPING, "ntp_responder.py --serve --time")
        self.assertIn(README_PROGRAM, command)
        program = shlex.join(harness.command([]))
        self.assertNotIn("'", program)  # it goes inside the example's single quotes
        done = subprocess.run(["sh", "-c", command.replace(README_PROGRAM, program)],
                              cwd=REPOSITORY, env=base_environment(), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=60)
        self.assertEqual((done.stdout.decode(), done.stderr.decode(), done.returncode),
                         (shown, "", 0))
        self.assertIn("1451610000\n", shown)


class DemoInAFreshCopy(unittest.TestCase):
    """The README's first command as a new user runs it: in a checkout of its own with nothing
    built, here one under /tmp, where the demo builds the program it shows."""

    def test_the_readmes_demo_builds_and_shows_tikora_and_the_example_runs_there(self):
        if os.environ.get(IN_FRESH_COPY):
            self.skipTest("this is the fresh copy's own run")
        self.assertIn("scripts/demo", page_commands(README))
        copy = "/tmp/tikora-fresh-checkout"  # under /tmp, as a user's clone may be
        fresh_copy(copy)
        self.addCleanup(shutil.rmtree, copy, ignore_errors=True)
        self.assertFalse(os.path.exists(os.path.join(copy, "build")))
        # A user's environment: nothing of the suite's program or runner.
        env = {key: value for key, value in base_environment(TZ="UTC0").items()
               if key not in ("TIKORA_BINARY", "TIKORA_RUNNER", "TIKORA_IN_PRIVATE_NAMESPACES")}
        done = subprocess.run(["sh", "-c", "scripts/demo"], cwd=copy, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=400)
        out = done.stdout.decode() + done.stderr.decode()
        self.assertEqual(done.returncode, 0, out)
        self.assertEqual(out.count("Time from 127.0.0.1: "), 3, out)
        self.assertIn("AROS software clock successfully updated.\n", out)
        self.assertTrue(out.endswith("Stopping the NTP server.\n"), out)
        built = os.path.join(copy, README_PROGRAM)
        self.assertTrue(os.access(built, os.X_OK), out)

        # The fixed-time example from that checkout under /tmp, with the program the demo built,
        # in a mount namespace of its own (it mounts a /tmp of its own).
        env = dict(env, TIKORA_BINARY=built, PYTHONPATH=os.path.join(copy, "tests", "lib"),
                   **{IN_FRESH_COPY: "1"})
        done = subprocess.run(["unshare", "-m", "--", sys.executable, "-u",
                               os.path.join(copy, "tests", "e2e", "test_readme.py"),
                               "FixedTimeExample"], cwd=copy, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=120)
        self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode())
        self.assertIn("Ran 1 test", done.stderr.decode())


class ResponderCommand(unittest.TestCase):
    def start(self, *args):
        """The responder as a program; returns it and its first line once it is listening."""
        server = subprocess.Popen([sys.executable, RESPONDER, *args], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def stop():
            server.kill()
            server.communicate(timeout=10)

        self.addCleanup(stop)
        return server, server.stdout.readline()

    def assert_port_is_free(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 123))

    def test_serves_the_fixed_time_it_is_given(self):
        cases = [
            # --time, the program's line at -z 0, the transmit seconds it read
            ("2024-01-01T00:00:00Z", "01-Jan-24 00:00:00", T_2024),
            ("1970-01-01T00:00:00Z", "01-Jan-70 00:00:00", NTP_TO_UNIX),
            ("2036-02-07T06:28:15Z", "07-Feb-36 06:28:15", 2**32 - 1),
            ("2036-02-07T06:28:17Z", "07-Feb-36 06:28:17", 1),  # the next era
            ("2106-02-07T06:28:15Z", "07-Feb-06 06:28:15", 2208988799),
        ]
        for given, shown, transmit in cases:
            with self.subTest(given):
                server, banner = self.start("--serve", "--time", given)
                utc = given.replace("T", " ").replace("Z", " UTC")
                self.assertEqual(banner, f"serving {utc} on 127.0.0.1:123\n")
                run = run_tikora(["-v", "-z", "0", "127.0.0.1"])
                server.kill()
                server.wait(timeout=10)
                self.assertEqual(run.returncode, 0, run)
                self.assertIn(f"[INFO] Raw NTP timestamp (since 1900): {transmit}\n", run.stdout)
                self.assertTrue(run.stdout.endswith(f"Time from 127.0.0.1: {shown}\n"), run)

    def test_the_time_does_not_move(self):
        server, _ = self.start("--serve", "--time", "2024-01-01T00:00:00Z")
        first = run_tikora(["-z", "0", "127.0.0.1"])
        time.sleep(1.2)
        second = run_tikora(["-z", "0", "127.0.0.1"])
        self.assertEqual(first.stdout, "Time from 127.0.0.1: 01-Jan-24 00:00:00\n")
        self.assertEqual(second.stdout, first.stdout)

    def test_refuses_a_time_it_cannot_serve_as_itself(self):
        cases = [
            "2024-01-01",                  # no time of day
            "2024-01-01T00:00:00",         # no zone: UTC must be said
            "2024-01-01T00:00:00+02:00",   # another zone
            "2024-01-01 00:00:00Z",
            "1969-12-31T23:59:59Z",        # before what the program can show
            "2106-02-07T06:28:16Z",        # after it
            "now",
            "",
        ]
        for given in cases:
            with self.subTest(given):
                server, banner = self.start("--serve", "--time", given)
                server.wait(timeout=10)
                self.assertEqual((server.returncode, banner), (2, ""))
                self.assertIn("argument --time: ", server.stderr.read())
                self.assert_port_is_free()

    def test_does_nothing_without_serve(self):
        server, banner = self.start("--time", "2024-01-01T00:00:00Z")
        server.wait(timeout=10)
        self.assertEqual((server.returncode, banner), (2, ""))
        self.assertIn("nothing to do without --serve", server.stderr.read())

    def test_a_port_in_use_is_one_line_and_status_1(self):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
            taken.bind(("127.0.0.1", 123))
            server, banner = self.start("--serve", "--time", "2024-01-01T00:00:00Z")
            server.wait(timeout=10)
        self.assertEqual((server.returncode, banner), (1, ""))
        self.assertEqual(server.stderr.read(),
                         "ntp_responder.py: cannot listen on 127.0.0.1:123: "
                         "Address already in use\n")


if __name__ == "__main__":
    harness.enter_private_namespaces()
    unittest.main(verbosity=2)
