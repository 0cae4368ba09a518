#!/usr/bin/env python3
"""The hosted AROS runner itself (aros_runner, aros-run), with a small AROS program of its own
(helpers/runner-check.c): what goes in reaches the program exactly, what comes out comes back
exactly, the hard limit holds, and the network stays inside this test's namespace.

Runs inside private network and mount namespaces, like the end-to-end tests."""

import calendar
import contextlib
import io
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
import aros_runner
import harness
from aros_runner import (AROS_ADDRESS, LINUX_ADDRESS, OTHER_LINUX_ADDRESS,
                         TAP_INTERFACE)

AROS_RUN = os.path.join(HERE, "aros-run")
AMIGA_EPOCH = 252460800  # 1978-01-01 in Unix time: where timer.device counts from

SYSTEM = None
NETWORK = None
CHECK = None
CACHE_BEFORE = None


def snapshot(folder):
    """What every file of a tree is: enough to see one rewritten through a hard link."""
    found = {}
    for top, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(top, name)
            status = os.lstat(path)
            found[os.path.relpath(path, folder)] = (status.st_size, status.st_mtime_ns,
                                                    status.st_ino)
    return found


def setUpModule():
    global SYSTEM, NETWORK, CHECK, CACHE_BEFORE
    NETWORK = aros_runner.setup_network()
    SYSTEM = aros_runner.system()
    CACHE_BEFORE = snapshot(SYSTEM.cache)
    CHECK = aros_runner.build_helpers(
        os.environ.get("TIKORA_AROS_HELPERS") or os.path.join(SYSTEM.work, "check"),
        names=("runner-check",))["runner-check"]


def tearDownModule():
    NETWORK.close()
    after = snapshot(SYSTEM.cache)
    changed = sorted(path for path in set(CACHE_BEFORE) | set(after)
                     if CACHE_BEFORE.get(path) != after.get(path))
    if changed:
        raise AssertionError(f"runs changed the shared hosted system: {changed[:20]}")


def check(args, program=None, **options):
    options.setdefault("network", False)
    options.setdefault("timeout", 30)
    return SYSTEM.run(program or CHECK, args, **options)


def aros_processes():
    """AROSBootstrap processes in this network namespace (other test files have their own)."""
    return aros_runner.processes_here("AROSBootstrap")


class Arguments(unittest.TestCase):
    TABLE = [
        "plain",
        "two words",
        "",
        'say "hi"',
        '"',
        'a" b',
        "*",
        "**",
        "*n*e*N",
        "$RC",
        "${RC}",
        "`Echo x`",
        "<in",
        ">out",
        ">>appended",
        "a;b",
        "; comment?",
        "tab\there",
        "  leading and trailing  ",
        "new\nline",
        "esc\x1bape",
        "=",
        "key=value",
        "?",
        "-z",
        "+3600",
        "gr\u00fc\u00dfe \u00e9t\u00e9",
    ]

    def arguments_seen(self, run):
        self.assertEqual(run.returncode, 0, run)
        lines = run.stdout_bytes.decode("ascii").splitlines()
        self.assertRegex(lines[0], r"^argc=\d+$")
        seen = []
        for index, line in enumerate(lines[1:]):
            position, _, hex_bytes = line.partition(":")
            self.assertEqual(int(position), index)
            seen.append(bytes.fromhex(hex_bytes))
        self.assertEqual(int(lines[0][5:]), len(seen))
        return seen

    def test_every_argument_arrives_exactly(self):
        run = check(["args", *self.TABLE])
        expected = [a.encode("utf-8") for a in self.TABLE]
        seen = self.arguments_seen(run)
        for argument, got in zip(expected, seen):
            with self.subTest(argument=argument):
                self.assertEqual(got, argument)
        self.assertEqual(len(seen), len(expected))

    def test_every_byte_and_the_longest_line(self):
        arguments = [bytes(range(1, 128)), bytes(range(128, 256))]
        self.assertEqual(self.arguments_seen(check(["args", *arguments])), arguments)
        # The Shell reads lines of up to 511 characters; the runner's own part of the
        # program's line is the rest.
        room = aros_runner.SHELL_LINE_MAX - len(
            b'with-stderr <NIL: >Out Err runner-check "args" ""')
        self.assertEqual(self.arguments_seen(check(["args", b"x" * room])), [b"x" * room])
        with self.assertRaises(ValueError):
            check(["args", b"x" * (room + 1)])

    def test_no_arguments(self):
        self.assertEqual(self.arguments_seen(check(["args"])), [])

    def test_what_the_shell_cannot_carry_is_refused_before_booting(self):
        for arguments in (["nul\0byte"], ["y" * aros_runner.SHELL_LINE_MAX]):
            with self.subTest(arguments=[a[:20] for a in arguments]):
                with self.assertRaises(ValueError):
                    check(["args", *arguments])


class Output(unittest.TestCase):
    # stdout bytes, stderr bytes, RC, how many times the bytes are written
    TABLE = [
        (b"", b"", 0, 1),
        (b"one line\n", b"", 0, 1),
        (b"", b"only an error\n", 1, 1),
        (b"first\nsecond\nlast line without newline", b"error without newline", 5, 1),
        (b"\n", b"\n", 10, 1),
        (b"\n\n\n", b"", 20, 1),
        (b"crlf\r\nnul\x00byte\xff\xfe\n", b"\x1b[1mbold\x1b[0m", 7, 1),
        (b"0123456789abcdef\n" * 4, b"E" * 60, 255, 1000),  # 68 KB and 60 KB
        (b"x", b"y", 1000, 1),
        (b"negative", b"", -3, 1),
    ]

    def test_stdout_stderr_and_rc_come_back_exactly(self):
        for out, err, rc, times in self.TABLE:
            with self.subTest(stdout=out[:40], stderr=err[:40], rc=rc):
                run = check(["write", out.hex(), err.hex(), str(rc), str(times)])
                self.assertEqual(run.returncode, rc, run)
                self.assertEqual(run.stdout_bytes, out * times)
                self.assertEqual(run.stderr_bytes, err * times)
                self.assertEqual(run.stdout, (out * times).decode("utf-8", "replace"))
                self.assertEqual(run.stderr, (err * times).decode("utf-8", "replace"))


    def test_a_program_aros_cannot_load_is_an_error_not_an_rc(self):
        with tempfile.TemporaryDirectory() as folder:
            not_aros = os.path.join(folder, "linux-program")
            shutil.copy("/bin/true", not_aros)
            with self.assertRaises(aros_runner.AROSError) as caught:
                check([], program=not_aros)
        self.assertIn("with-stderr: cannot load linux-program", str(caught.exception))


class Variables(unittest.TestCase):
    def test_env_variables_reach_getenv(self):
        env = {
            "TZ": "CET-1CEST,M3.5.0,M10.5.0/3",
            "TIKORA_SPACES": " a  b ",
            "TIKORA_QUOTES": 'say "x" *$RC*',
            "TIKORA_LATIN": b"caf\xe9",
            "Tikora/Nested": "in a folder",
        }
        names = [*env, "TIKORA_UNSET"]
        run = check(["env", *names], env=env)
        self.assertEqual(run.returncode, 0, run)
        expected = [f"{name}=" + aros_runner._as_bytes(value).hex() for name, value in env.items()]
        self.assertEqual(run.stdout.splitlines(), [*expected, "TIKORA_UNSET unset"])

    def test_the_variables_are_what_setenv_makes(self):
        values = ["", "x", "two  words", 'say "x"', "CET-1CEST,M3.5.0,M10.5.0/3"]
        names = [f"V{index}" for index in range(len(values))]
        given = check(["env", *names], env=dict(zip(names, values)))
        made = check(["env", *names], before=[
            b"SetEnv " + name.encode() + b" " + aros_runner.quote_argument(value)
            for name, value in zip(names, values)])
        self.assertEqual([c.returncode for c in made.before], [0] * len(values), made.before)
        self.assertEqual(given.stdout, made.stdout)
        self.assertEqual(len(given.stdout.splitlines()), len(values))

    def test_a_run_sees_only_its_own_variables(self):
        check(["env", "TZ"], env={"TZ": "EST5EDT"})
        self.assertEqual(check(["env", "TZ"]).stdout, "TZ unset\n")

    def test_a_batch_runs_each_job_with_its_own_variables_offset_and_lines(self):
        # One boot, as the board runs its tables: each job's ENV: of its own, a job without an
        # offset after one with an offset gets the default's, 0, and each its own RC.
        jobs = [aros_runner.Job(["env", "TZ"], env={"TZ": "EST5EDT"}),
                aros_runner.Job(["clock"], locale_offset_minutes=-330),
                aros_runner.Job(["env", "TZ"], after=["Echo after"]),
                aros_runner.Job(["clock"]),
                aros_runner.Job(["write", b"o".hex(), b"e".hex(), "7", "1"])]
        runs = SYSTEM.run_batch(CHECK, jobs, network=False, timeout=30)
        self.assertEqual([run.returncode for run in runs], [0, 0, 0, 0, 7], runs)
        self.assertEqual(runs[0].stdout, "TZ=" + b"EST5EDT".hex() + "\n")
        self.assertIn("loc_GMTOffset=-330\n", runs[1].stdout)
        self.assertEqual(runs[2].stdout, "TZ unset\n")
        self.assertEqual([(c.line, c.returncode, c.stdout) for c in runs[2].after],
                         [("Echo after", 0, "after\n")])
        self.assertIn("loc_GMTOffset=0\n", runs[3].stdout)
        self.assertEqual((runs[4].stdout_bytes, runs[4].stderr_bytes), (b"o", b"e"))
        self.assertEqual(len({run.session_seconds for run in runs}), 1)


def parse_date(output):
    """C:Date's answer, for example "Tuesday 22-Dec-26 03:57:51", as Unix time of the
    clock's reading (the clock's own time, zone-less)."""
    match = re.search(r"(\d\d)-(\w{3})-(\d\d) (\d\d):(\d\d):(\d\d)", output)
    if not match:
        raise AssertionError(f"no date in {output!r}")
    day, month, year, hour, minute, second = match.groups()
    months = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
    year = int(year) + (1900 if int(year) >= 78 else 2000)
    return calendar.timegm((year, months.index(month) + 1, int(day), int(hour), int(minute),
                            int(second)))


class Clock(unittest.TestCase):
    OFFSETS = [None, 0, -60, 300, 330, -765, 720]

    def test_locale_offset_is_the_default_locale_and_the_clock_keeps_utc(self):
        for offset in self.OFFSETS:
            with self.subTest(offset=offset):
                before = time.time()
                run = check(["clock"], locale_offset_minutes=offset, after=["Date"])
                after = time.time()
                self.assertEqual(run.returncode, 0, run)
                values = dict(line.split("=") for line in run.stdout.splitlines())
                self.assertEqual(int(values["loc_GMTOffset"]), offset or 0)
                # The C library's time() is UTC whatever the offset: the clock was loaded
                # after the locale, as local time.
                self.assertGreaterEqual(int(values["time"]), int(before) - 1)
                self.assertLessEqual(int(values["time"]), after + 1)
                # C:Date shows the clock itself: local time, UTC minus the offset.
                self.assertEqual(run.after[0].returncode, 0, run.after)
                shown = parse_date(run.after[0].stdout)
                self.assertGreaterEqual(shown, int(before) - (offset or 0) * 60 - 1)
                self.assertLessEqual(shown, after - (offset or 0) * 60 + 1)

    def test_aros_sets_its_own_clock_and_never_linux_s(self):
        target = calendar.timegm((2030, 1, 1, 0, 0, 0))
        wall_minus_monotonic = time.time() - time.monotonic()
        run = check(["settime", str(target - AMIGA_EPOCH)], before=["Date"], after=["Date"])
        self.assertEqual(run.returncode, 0, run)
        self.assertLess(abs(parse_date(run.before[0].stdout) - time.time()), 5, run.before)
        shown = parse_date(run.after[0].stdout)
        self.assertGreaterEqual(shown, target)
        self.assertLess(shown, target + 3)
        self.assertLess(abs((time.time() - time.monotonic()) - wall_minus_monotonic), 0.5)
        # Because AROSBootstrap cannot: CAP_SYS_TIME is in none of its sets.
        self.assertTrue(run.capabilities, run.log)
        sets = {name: int(value, 16) for name, value in run.capabilities.items()}
        for name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            with self.subTest(capability_set=name):
                self.assertFalse(sets[name] >> aros_runner.CAPABILITY_SYS_TIME & 1)
        # Only CAP_SYS_TIME is dropped: CAP_NET_ADMIN (12), say, stays.
        self.assertTrue(sets["CapBnd"] >> 12 & 1)


class TimeLimit(unittest.TestCase):
    def test_a_program_that_never_ends_is_killed_at_the_limit(self):
        for network in (False, True):
            with self.subTest(network=network):
                started = time.monotonic()
                with self.assertRaises(aros_runner.AROSTimeout) as caught:
                    check(["hang"], network=network, timeout=3)
                elapsed = time.monotonic() - started
                self.assertGreaterEqual(elapsed, 3)
                self.assertLess(elapsed, 5)
                message = str(caught.exception)
                self.assertIn("hard limit of 3 s", message)
                self.assertIn("the program was still running", message)
                self.assertEqual(aros_processes(), [])
                self.assertEqual(aros_runner.interfaces(), [TAP_INTERFACE, "lo"])
        # The tap interface is free again for the next run.
        self.assertEqual(udp_round(b"after-the-kill").returncode, 0)

    def test_aros_dies_with_the_runner(self):
        work = tempfile.mkdtemp()  # the killed runner cannot remove its copy itself
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        runner = subprocess.Popen([sys.executable, "-c", (
            "import sys; import aros_runner; "
            "aros_runner.run(sys.argv[1], ['hang'], network=False, timeout=60)"), CHECK],
            env=dict(os.environ, TIKORA_AROS_WORK=work))
        try:
            deadline = time.monotonic() + 20
            while not aros_processes() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(aros_processes(), "AROS never started")
        finally:
            runner.kill()
            runner.wait()
        deadline = time.monotonic() + 5
        while aros_processes() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(aros_processes(), [])

    def test_a_finished_run_leaves_nothing_running(self):
        for network in (False, True):
            with self.subTest(network=network):
                self.assertEqual(check(["args"], network=network).returncode, 0)
                self.assertEqual(aros_processes(), [])

    def test_the_program_time_is_the_program_s_own(self):
        run = check(["sleep", "100"])  # 100 ticks: 2 s
        self.assertEqual(run.returncode, 0, run)
        self.assertGreaterEqual(run.seconds, 1.95)
        self.assertLess(run.seconds, 2.2)
        self.assertGreater(run.session_seconds, run.seconds)


class LostBoot(unittest.TestCase):
    """A boot whose Shell reads EndCLI instead of the line that runs the script stands in for
    hosted AROS's lost boot: AROS shuts down cleanly and nothing of the run happens."""

    def console_lines(self, *first):
        given = list(first)
        SYSTEM._console_input = lambda aros_folder: (
            given.pop(0) if given else aros_runner.System._console_input(aros_folder))
        self.addCleanup(delattr, SYSTEM, "_console_input")

    def checked(self, *args, **options):
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr):
            try:
                return check(*args, **options), stderr.getvalue()
            except aros_runner.AROSError as error:
                return error, stderr.getvalue()

    def test_a_lost_boot_is_booted_once_more_and_said_so(self):
        self.console_lines(b"EndCLI\n")
        run, stderr = self.checked(["args", "once"])
        self.assertIsInstance(run, aros_runner.Run, run)
        self.assertEqual((run.returncode, run.stdout_bytes), (0, b"argc=1\n0:6f6e6365\n"), run)
        self.assertEqual(stderr.count("aros_runner: LOST BOOT: AROS shut down"), 1, stderr)

    def test_two_lost_boots_in_a_row_are_no_result(self):
        self.console_lines(b"EndCLI\n", b"EndCLI\n")
        error, stderr = self.checked(["args"])
        self.assertIsInstance(error, aros_runner.AROSNoResult)
        self.assertRegex(str(error), r"^AROS shut down before its Shell ran the run's script, "
                         r"twice \(lost boots\)")
        self.assertEqual(stderr.count("LOST BOOT"), 1, stderr)

    def test_a_run_whose_script_started_is_never_booted_again(self):
        # AROS shut down by a Shell line of the run's own: a result (no RC), not a lost boot.
        error, stderr = self.checked(["args"], before=["C:Shutdown"])
        self.assertIsInstance(error, aros_runner.AROSNoResult)
        self.assertRegex(str(error), r"^AROS ended without the program's RC")
        self.assertEqual(stderr, "")


class InterruptedPolls(unittest.TestCase):
    """Hosted AROS polls its console and its other host descriptors with no timeout, and Linux
    fails such a poll with EINTR whenever one of AROS's own signals (the timer's SIGALRM,
    SIGIO) is pending and nothing is ready. Seldom by chance: once in about 1,500 boots the
    console read failed after its line, the Shell ended and AROS powered off, a lost boot.
    Here strace makes every second poll of AROSBootstrap fail so: every boot must still run
    its script, whole and once (an AROS without its fix loses the boot or hangs)."""

    def setUp(self):
        strace = shutil.which("strace")
        self.assertIsNotNone(strace, "no strace (scripts/bootstrap installs it)")
        self.trace = os.path.join(tempfile.mkdtemp(prefix="tikora-strace-"), "trace")
        self.addCleanup(shutil.rmtree, os.path.dirname(self.trace))
        SYSTEM._boot_command = lambda boot: [
            strace, "--seccomp-bpf", "-f", "-qq", "-o", self.trace, "-e", "trace=poll",
            "-e", "inject=poll:error=EINTR:when=2+2",
            *aros_runner.System._boot_command(boot)]
        self.addCleanup(delattr, SYSTEM, "_boot_command")

    def test_every_boot_runs_its_script_whole(self):
        for text in ("one", "two words", "x" * 200):
            with self.subTest(text=text):
                stderr = io.StringIO()
                with contextlib.redirect_stderr(stderr):
                    run = check(["args", text])
                self.assertEqual((run.returncode, run.stdout_bytes),
                                 (0, b"argc=1\n0:" + text.encode().hex().encode() + b"\n"), run)
                self.assertEqual(stderr.getvalue(), "")
                # That the polls were interrupted at all (they would not be, were AROS's
                # libc to poll through ppoll).
                with open(self.trace) as f:
                    self.assertIn("EINTR (Interrupted system call) (INJECTED)", f.read())


class SystemCopy(unittest.TestCase):
    def test_a_work_folder_on_another_filesystem_gets_a_copy(self):
        # A tmpfs in this test's mount namespace, as /tmp is on current Debian: the cache's
        # files cannot be hard-linked into it.
        work = tempfile.mkdtemp(prefix="tikora-other-filesystem-")
        self.addCleanup(os.rmdir, work)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", work], check=True)
        self.addCleanup(subprocess.run, ["umount", work], check=True)
        self.assertNotEqual(os.stat(work).st_dev, os.stat(SYSTEM.cache).st_dev)
        with aros_runner.System(work=work) as other:
            self.assertEqual(other.run(CHECK, ["args"], network=False, timeout=30).returncode, 0)
            boot = os.path.join("boot", "linux", "AROSBootstrap")
            self.assertEqual(os.stat(os.path.join(other.root, boot)).st_dev, os.stat(work).st_dev)
        self.assertEqual(os.listdir(work), [])


class EchoServer:
    """Answers each datagram on LINUX_ADDRESS twice: from its own address and port, and from
    OTHER_LINUX_ADDRESS, so a run shows both Linux addresses reach AROS."""

    def __init__(self):
        self.main = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.main.bind((LINUX_ADDRESS, 0))
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind((OTHER_LINUX_ADDRESS, 0))
        self.port = self.main.getsockname()[1]
        self.other_port = self.other.getsockname()[1]
        self.received = []
        self.main.settimeout(20)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            data, peer = self.main.recvfrom(2048)
        except OSError:
            return
        self.received.append((data, peer))
        self.main.sendto(b"main:" + data, peer)
        self.other.sendto(b"other:" + data, peer)

    def close(self):
        self.main.close()
        self.other.close()
        self.thread.join(5)


def udp_round(text):
    server = EchoServer()
    try:
        run = check(["udp", LINUX_ADDRESS, str(server.port), text.decode(), "500"], network=True)
        run.server = server
        return run
    finally:
        server.close()


class Network(unittest.TestCase):
    def test_udp_exchange_with_a_linux_server(self):
        run = udp_round(b"hello-linux")
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(len(run.server.received), 1)
        data, peer = run.server.received[0]
        self.assertEqual(data, b"hello-linux")
        self.assertEqual(peer[0], AROS_ADDRESS)
        lines = sorted(run.stdout.splitlines())
        self.assertEqual(len(lines), 2, run.stdout)
        self.assertEqual(lines[0], f"from {LINUX_ADDRESS}:{run.server.port} "
                                   + b"main:hello-linux".hex())
        self.assertEqual(lines[1], f"from {OTHER_LINUX_ADDRESS}:{run.server.other_port} "
                                   + b"other:hello-linux".hex())

    def test_names_come_from_the_host_database_alone(self):
        hosts = {"ntp.test": LINUX_ADDRESS, "other.test": OTHER_LINUX_ADDRESS}
        for name, rc, answer in (("ntp.test", 0, f"address={LINUX_ADDRESS}"),
                                 ("other.test", 0, f"address={OTHER_LINUX_ADDRESS}"),
                                 ("unknown.test", 5, "unresolved"),
                                 ("pool.ntp.org", 5, "unresolved")):
            with self.subTest(name=name):
                run = check(["resolve", name], network=True, hosts=hosts)
                self.assertEqual(run.returncode, rc, run)
                self.assertTrue(run.stdout.startswith(answer), run.stdout)
                # No name server: a name that is not there fails at once.
                self.assertLess(run.seconds, 1.0)

    def test_the_runner_costs_well_under_a_second(self):
        for network in (False, True):
            with self.subTest(network=network):
                started = time.monotonic()
                run = check(["args"], network=network)
                whole = time.monotonic() - started
                self.assertEqual(run.returncode, 0, run)
                self.assertLess(whole - run.seconds, 1.0)

    def test_a_failed_set_up_step_ends_the_run_at_once(self):
        # A stand-in for wait-port that fails as it would if AROSTCP never came up.
        helper = os.path.join(SYSTEM.root, "Runner", "wait-port")
        saved = helper + ".saved"
        os.rename(helper, saved)
        try:
            shutil.copy(CHECK, helper)
            started = time.monotonic()
            with self.assertRaises(aros_runner.AROSError) as caught:
                check(["args"], network=True, timeout=20)
            self.assertLess(time.monotonic() - started, 2)
        finally:
            os.replace(saved, helper)
        self.assertNotIsInstance(caught.exception, aros_runner.AROSTimeout)
        self.assertIn("set-up failed in AROS: AROSTCP did not start", str(caught.exception))
        self.assertEqual(aros_processes(), [])

    def test_network_runs_need_the_linux_side(self):
        NETWORK.close()
        try:
            self.assertEqual(aros_runner.interfaces(), ["lo"])
            with self.assertRaises(aros_runner.AROSError):
                check(["args"], network=True)
        finally:
            globals()["NETWORK"] = aros_runner.setup_network()
        self.assertEqual(aros_runner.interfaces(), [TAP_INTERFACE, "lo"])


class CommandLine(unittest.TestCase):
    def aros_run(self, *args, timeout=60):
        return subprocess.run([sys.executable, AROS_RUN, *args], capture_output=True,
                              timeout=timeout)

    def test_output_arguments_and_status_pass_through(self):
        out, err = b"two\nlines, the last without newline", b"an error\n"
        done = self.aros_run("--no-network", CHECK, "write", out.hex(), err.hex(), "10")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (10, out, err))
        done = self.aros_run("--no-network", "--", CHECK, "args", "a b", '"q"', "--env", "-z")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode().splitlines()[1:],
                         [f"{i}:{a.encode().hex()}" for i, a in
                          enumerate(["a b", '"q"', "--env", "-z"])])

    def test_variables_locale_offset_and_after_lines(self):
        with tempfile.NamedTemporaryFile() as after:
            done = self.aros_run("--no-network", "--env", "TZ=EST5EDT", "--locale-offset", "-90",
                                 "--after", "Echo done", "--after-output", after.name,
                                 CHECK, "env", "TZ")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout, b"TZ=" + b"EST5EDT".hex().encode() + b"\n")
            with open(after.name, "rb") as f:
                self.assertEqual(f.read(), b"done\n")
        done = self.aros_run("--no-network", "--locale-offset", "-90", CHECK, "clock")
        self.assertIn(b"loc_GMTOffset=-90\n", done.stdout)

    def test_network_and_names(self):
        done = self.aros_run("--host", f"ntp.test={LINUX_ADDRESS}", CHECK, "resolve", "ntp.test")
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"address={LINUX_ADDRESS}\n".encode()), done.stderr)

    def test_own_failures_have_their_own_statuses(self):
        done = self.aros_run("--no-network", "--timeout", "2", CHECK, "hang")
        self.assertEqual(done.returncode, 124)
        self.assertIn(b"hard limit of 2 s", done.stderr)
        done = self.aros_run("--no-network", "/nonexistent/program")
        self.assertEqual(done.returncode, 125)
        self.assertIn(b"no such program", done.stderr)
        self.assertEqual(aros_processes(), [])


if __name__ == "__main__":
    harness.enter_private_namespaces()
    unittest.main(verbosity=2)
