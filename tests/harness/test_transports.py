#!/usr/bin/env python3
"""The harness's own tests of an AROS transport, with a small AROS program of its own
(tests/lib/aros/helpers/runner-check.c):

    test_transports.py hosted   hosted AROS (aros.hosted) and aros-run
    test_transports.py board    the emulated Raspberry Pi 3B (aros.board) and board-run
    test_transports.py serial   a board on its serial line (aros.serial): a real Pi that
                                scripts/test --board-serial hands over, else the emulated one
                                behind a pty

What goes in reaches the program exactly, what comes out comes back exactly, each job has its
own ENV: and locale, the hard limit holds, nothing is left running, the network stays inside
this test's namespace, and the command line behaves like the program. A test that proves what
only one transport has (hosted AROS's lost boots, its copy of the system) says so and is
skipped on the others; so does one that needs an emulator on this machine (its process, its
capability sets, a command line that starts one), which a serial line does not have.

Runs inside private network and mount namespaces, like the end-to-end tests."""

import calendar
import contextlib
import io
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import ntp_peers

from aros import runner_cases, suite
from addresses import AROS_ADDRESS, LINUX_ADDRESS, OTHER_LINUX_ADDRESS
from aros.common import REPOSITORY, AROSError, AROSNoResult, AROSTimeout, as_bytes
from aros.hosted import HostedAROS, script_line
from aros.network import LINK, NO_STACK, interfaces, processes_here
from aros.sdk import build_helpers
from aros.session import Job, Run
from aros.shell import SHELL_LINE_MAX, quote_argument

TRANSPORT = suite.transport_argument()
SETTINGS = suite.TRANSPORTS.get(TRANSPORT)
TOOL = SETTINGS and SETTINGS.tool and os.path.join(REPOSITORY, "tests", "lib", "aros",
                                                   SETTINGS.tool)
EMULATOR = SETTINGS and SETTINGS.emulator
AMIGA_EPOCH = 252460800  # 1978-01-01 in Unix time: where timer.device counts from

OPENED = None
SESSION = None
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
    global OPENED, SESSION, NETWORK, CHECK, CACHE_BEFORE
    OPENED = suite.open_session(TRANSPORT)
    SESSION, NETWORK = OPENED.session, OPENED.network
    if TRANSPORT == "hosted":
        CACHE_BEFORE = snapshot(SESSION.cache)
    CHECK = build_helpers(
        os.environ.get("TIKORA_AROS_HELPERS") or os.path.join(SESSION.work, "check"),
        ("runner-check",), SESSION.sdk, SETTINGS.part)["runner-check"]


def tearDownModule():
    OPENED.close()
    if CACHE_BEFORE is not None:
        after = snapshot(SESSION.cache)
        changed = sorted(path for path in set(CACHE_BEFORE) | set(after)
                         if CACHE_BEFORE.get(path) != after.get(path))
        if changed:
            raise AssertionError(f"runs changed the shared hosted system: {changed[:20]}")


def check(args, session=None, **options):
    options.setdefault("network", NO_STACK)
    return (session or SESSION).run(CHECK, args, **options)


def checks(jobs, **options):
    options.setdefault("network", NO_STACK)
    return SESSION.run_batch(CHECK, jobs, **options)


def emulators():
    """The emulator's processes in this network namespace (other test files have their own);
    over a serial line there is none to find."""
    return processes_here(EMULATOR) if EMULATOR else []


def only_hosted(why):
    return unittest.skipUnless(TRANSPORT == "hosted", f"hosted AROS's alone: {why}")


def needs_emulator(why):
    """A case that cannot apply over a real serial line, and why."""
    return unittest.skipUnless(EMULATOR, f"not over a serial line: {why}")


def link_interfaces():
    """The interfaces of this namespace while the Network is up: AROS's link and loopback."""
    return sorted([SESSION.link_interface, "lo"])


def arguments_seen(test, run):
    test.assertEqual(run.returncode, 0, run)
    lines = run.stdout_bytes.decode("ascii").splitlines()
    test.assertRegex(lines[0], r"^argc=\d+$")
    seen = []
    for index, line in enumerate(lines[1:]):
        position, _, hex_bytes = line.partition(":")
        test.assertEqual(int(position), index)
        seen.append(bytes.fromhex(hex_bytes))
    test.assertEqual(int(lines[0][5:]), len(seen))
    return seen


def parse_date(output):
    """C:Date's answer, for example "Tuesday 22-Dec-26 03:57:51", as Unix time of the
    clock's reading (the clock's own time, zone-less)."""
    months = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()
    _, day, clock = output.split()
    d, m, y = day.split("-")
    year = int(y) + (1900 if int(y) >= 78 else 2000)
    hour, minute, second = (int(part) for part in clock.split(":"))
    return calendar.timegm((year, months.index(m) + 1, int(d), hour, minute, second))


class InAndOut(unittest.TestCase):
    def test_what_goes_in_arrives_and_what_comes_out_comes_back_exactly(self):
        # The Shell reads lines of up to 511 characters; the runner's own part of the
        # program's line is the rest.
        out = SESSION.output_base(None, 2)  # the third job's
        room = SHELL_LINE_MAX - len(f'with-stderr <NIL: >{out}.o {out}.e runner-check "args" '
                                    '""'.encode())
        env = runner_cases.VARIABLES
        values = runner_cases.SETENV_VALUES
        names = [f"V{index}" for index in range(len(values))]
        jobs = [Job(["args", *runner_cases.ARGUMENTS]), Job(["args", *runner_cases.EVERY_BYTE]),
                Job(["args", b"x" * room]), Job(["args"])]
        jobs += [Job(["write", out.hex(), err.hex(), str(rc), str(times)])
                 for out, err, rc, times in runner_cases.OUTPUT]
        jobs += [Job(["env", *env, "TIKORA_UNSET"], env=env), Job(["env", "TZ"]),
                 Job(["env", *names], env=dict(zip(names, values))),
                 Job(["env", *names], before=[b"SetEnv " + name.encode() + b" " +
                                              quote_argument(value)
                                              for name, value in zip(names, values)]),
                 Job(["args"], before=["Echo before"], after=["Echo after", "Why"])]
        runs = checks(jobs)
        given = [runner_cases.ARGUMENTS, runner_cases.EVERY_BYTE, [b"x" * room], []]
        for run, arguments in zip(runs, given):
            with self.subTest(arguments=[as_bytes(a)[:20] for a in arguments[:3]]):
                self.assertEqual(arguments_seen(self, run), [as_bytes(a) for a in arguments])
        written = runs[len(given):len(given) + len(runner_cases.OUTPUT)]
        for run, (out, err, rc, times) in zip(written, runner_cases.OUTPUT):
            with self.subTest(stdout=out[:30], stderr=err[:30], rc=rc):
                self.assertEqual((run.returncode, run.stdout_bytes, run.stderr_bytes),
                                 (rc, out * times, err * times))
                self.assertEqual((run.stdout, run.stderr),
                                 ((out * times).decode("utf-8", "replace"),
                                  (err * times).decode("utf-8", "replace")))
        variables, alone, given_env, made, extra = runs[len(given) + len(runner_cases.OUTPUT):]
        self.assertEqual(variables.stdout.splitlines(),
                         [f"{name}=" + as_bytes(value).hex() for name, value in env.items()] +
                         ["TIKORA_UNSET unset"])
        # Each job has an ENV: of its own: the one before it left nothing behind.
        self.assertEqual(alone.stdout, "TZ unset\n")
        # The runner's ENV: files are what C:SetEnv makes of the same values.
        self.assertEqual([c.returncode for c in made.before], [0] * len(values), made.before)
        self.assertEqual(given_env.stdout, made.stdout)
        self.assertEqual(len(given_env.stdout.splitlines()), len(values))
        self.assertEqual([(c.line, c.returncode, c.stdout) for c in extra.before],
                         [("Echo before", 0, "before\n")])
        self.assertEqual([(c.line, c.returncode) for c in extra.after],
                         [("Echo after", 0), ("Why", 0)])
        self.assertEqual(extra.after[0].stdout, "after\n")
        self.assertEqual(len({run.session_seconds for run in runs}), 1)

    def test_a_script_typed_in_bursts_larger_than_the_fifo_arrives_whole(self):
        # What a serial line types goes 16 bytes ahead of its echo at most (aros.serial): a
        # script of long lines, each far more than the PL011's FIFO, must run whole.
        # (Execute's own redirection does not reach the lines it runs: they write a file.)
        words = [f"w{index:03d}-" + "x" * 90 for index in range(12)]
        script = "".join(f"Echo >>T:long \"{word}\"\n" for word in words)
        (run,) = checks([Job(["args"], env={"Long": script},
                             after=["Execute ENV:Long", "Type T:long"])])
        self.assertEqual(run.after[1].stdout.splitlines(), words, run.after)

    def test_what_the_shell_cannot_carry_is_refused_before_booting(self):
        out = SESSION.output_base(None, 0)
        room = SHELL_LINE_MAX - len(f'with-stderr <NIL: >{out}.o {out}.e runner-check "args" '
                                    '""'.encode())
        for arguments in (["nul\0byte"], ["y" * SHELL_LINE_MAX], [b"x" * (room + 1)]):
            with self.subTest(arguments=[a[:20] for a in arguments]):
                with self.assertRaises(ValueError):
                    check(["args", *arguments])
        self.assertEqual(emulators(), [])

    def test_a_program_aros_cannot_load_is_an_error_not_an_rc(self):
        with tempfile.TemporaryDirectory() as folder:
            not_aros = os.path.join(folder, "linux-program")
            shutil.copy("/bin/true", not_aros)
            with self.assertRaises(AROSError) as caught:
                SESSION.run(not_aros, [], network=NO_STACK)
        self.assertIn("with-stderr: cannot load linux-program", str(caught.exception))


class Clock(unittest.TestCase):
    def test_each_job_s_locale_offset_is_the_default_locale(self):
        # A job without an offset after one with an offset gets the default's, 0.
        offsets = [None, -330, None, 0, -60, 300, 330, -765, 720]
        runs = checks([Job(["clock"], locale_offset_minutes=offset) for offset in offsets])
        for run, offset in zip(runs, offsets):
            with self.subTest(offset=offset):
                self.assertEqual(run.returncode, 0, run)
                self.assertIn(f"loc_GMTOffset={offset or 0}\n", run.stdout)

    @only_hosted("its battery clock is loaded at boot; the board's starts where QEMU puts it")
    def test_the_clock_holds_local_time_and_time_stays_utc(self):
        for offset in (None, -60, 300, -765):
            with self.subTest(offset=offset):
                before = time.time()
                run = check(["clock"], locale_offset_minutes=offset, after=["Date"])
                after = time.time()
                values = dict(line.split("=") for line in run.stdout.splitlines())
                # The C library's time() is UTC whatever the offset: the clock was loaded
                # after the locale, as local time.
                self.assertGreaterEqual(int(values["time"]), int(before) - 1)
                self.assertLessEqual(int(values["time"]), after + 1)
                # C:Date shows the clock itself: local time, UTC minus the offset.
                shown = parse_date(run.after[0].stdout)
                self.assertGreaterEqual(shown, int(before) - (offset or 0) * 60 - 1)
                self.assertLessEqual(shown, after - (offset or 0) * 60 + 1)

    def test_aros_sets_its_own_clock_and_never_linux_s(self):
        target = calendar.timegm((2030, 1, 1, 0, 0, 0))
        wall_minus_monotonic = time.time() - time.monotonic()
        run = check(["settime", str(target - AMIGA_EPOCH)], after=["Date"])
        self.assertEqual(run.returncode, 0, run)
        shown = parse_date(run.after[0].stdout)
        self.assertGreaterEqual(shown, target)
        self.assertLess(shown, target + 3)
        self.assertLess(abs((time.time() - time.monotonic()) - wall_minus_monotonic), 0.5)
        if not EMULATOR:
            self.skipTest("the capability sets: not over a serial line, where no emulator runs "
                          "on this machine (the clock checks above ran)")
        # Because the emulator cannot: CAP_SYS_TIME is in none of its sets.
        self.assertTrue(run.capabilities, run.log)
        for name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            with self.subTest(capability_set=name):
                self.assertFalse(run.capabilities[name] >> ntp_peers.CAP_SYS_TIME & 1)
        # Only CAP_SYS_TIME is dropped: CAP_NET_ADMIN (12), say, stays.
        self.assertTrue(run.capabilities["CapBnd"] >> 12 & 1)


class TimeLimit(unittest.TestCase):
    def test_a_program_that_never_ends_is_killed_at_the_limit(self):
        # The board takes three seconds to boot and a few more to its USB network device.
        if EMULATOR is None and not SESSION.settings.reset:
            self.skipTest("not over a serial line without a reset command: a hung board comes "
                          "back only through one (scripts/test --board-reset)")
        limit = SETTINGS.hang_limit
        for network in (NO_STACK, LINK):
            with self.subTest(network=network):
                started = time.monotonic()
                with self.assertRaises(AROSTimeout) as caught:
                    check(["hang"], network=network, timeout=limit)
                elapsed = time.monotonic() - started
                self.assertGreaterEqual(elapsed, limit)
                self.assertLess(elapsed, limit + SETTINGS.limit_slack)
                self.assertIn(f"hard limit of {limit} s (the program was running)",
                              str(caught.exception))
                self.assertEqual(emulators(), [])
                self.assertEqual(interfaces(), link_interfaces())
        # The tap interface is free again for the next run.
        self.assertEqual(udp_round(b"after-the-kill").returncode, 0)

    @needs_emulator("nothing runs on this machine that could outlive the runner")
    def test_aros_dies_with_the_runner(self):
        work = tempfile.mkdtemp()  # the killed runner cannot remove its files itself
        self.addCleanup(shutil.rmtree, work, ignore_errors=True)
        session = "HostedAROS" if TRANSPORT == "hosted" else "Board"
        runner = subprocess.Popen([sys.executable, "-c", (
            f"import sys; from aros.{'hosted' if TRANSPORT == 'hosted' else 'board'} import "
            f"{session}; {session}().run(sys.argv[1], ['hang'], network=None, timeout=60)"),
            CHECK], env=dict(os.environ, TIKORA_AROS_WORK=work))
        try:
            deadline = time.monotonic() + 20
            while not emulators() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertTrue(emulators(), "AROS never started")
        finally:
            runner.kill()
            runner.wait()
        deadline = time.monotonic() + 5
        while emulators() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual(emulators(), [])

    def test_the_program_time_is_its_own_and_the_runner_costs_little(self):
        for network in (NO_STACK, LINK):
            with self.subTest(network=network):
                started = time.monotonic()
                run = check(["sleep", "100"], network=network)  # 100 ticks: 2 s
                whole = time.monotonic() - started
                self.assertEqual(run.returncode, 0, run)
                self.assertGreaterEqual(run.seconds, 1.95)
                # (The board's serial line, read from an emulated UART under load, holds its
                # lines up to 2 s: cases.AROS_RULES.)
                self.assertLess(run.seconds, 2.0 + SETTINGS.program_slack)
                self.assertGreater(run.session_seconds, run.seconds)
                # Hosted AROS boots in a tenth of a second, the board in a few.
                self.assertLess(whole - run.seconds, SETTINGS.boot_seconds, run)
                # A finished run leaves nothing running.
                self.assertEqual(emulators(), [])


class LostBoot(unittest.TestCase):
    """A boot whose Shell reads EndCLI instead of the line that runs the script stands in for
    hosted AROS's lost boot: AROS shuts down cleanly and nothing of the run happens."""

    def checked(self, first, *args, **options):
        given = list(first)
        with HostedAROS(console_input=lambda stage: given.pop(0) if given else
                        script_line(stage)) as session:
            stderr = io.StringIO()
            with contextlib.redirect_stderr(stderr):
                try:
                    return check(*args, session=session, **options), stderr.getvalue()
                except AROSError as error:
                    return error, stderr.getvalue()

    @only_hosted("its emergency console is the one that lost boots")
    def test_a_lost_boot_is_booted_once_more_and_said_so(self):
        run, stderr = self.checked([b"EndCLI\n"], ["args", "once"])
        self.assertIsInstance(run, Run, run)
        self.assertEqual((run.returncode, run.stdout_bytes), (0, b"argc=1\n0:6f6e6365\n"), run)
        self.assertEqual(stderr.count("aros: LOST BOOT: hosted AROS ended"), 1, stderr)

    @only_hosted("its emergency console is the one that lost boots")
    def test_two_lost_boots_in_a_row_are_no_result(self):
        error, stderr = self.checked([b"EndCLI\n", b"EndCLI\n"], ["args"])
        self.assertIsInstance(error, AROSNoResult)
        self.assertRegex(str(error), r"^hosted AROS ended before its Shell ran the batch's "
                         r"script, twice \(lost boots\)")
        self.assertEqual(stderr.count("LOST BOOT"), 1, stderr)

    def test_a_run_whose_script_started_is_never_booted_again(self):
        # AROS ended by a Shell line of the run's own: a result (no RC), not a lost boot.
        stderr = io.StringIO()
        with contextlib.redirect_stderr(stderr), self.assertRaises(AROSNoResult) as caught:
            check(["args"], before=[SESSION.last_line])
        self.assertRegex(str(caught.exception), r"^AROS ended without the program's RC")
        self.assertEqual(stderr.getvalue(), "")


class InterruptedPolls(unittest.TestCase):
    """Hosted AROS polls its console and its other host descriptors with no timeout, and Linux
    fails such a poll with EINTR whenever one of AROS's own signals (the timer's SIGALRM,
    SIGIO) is pending and nothing is ready. Seldom by chance: once in about 1,500 boots the
    console read failed after its line, the Shell ended and AROS powered off, a lost boot.
    Here strace makes every second poll of AROSBootstrap fail so: every boot must still run
    its script, whole and once (an AROS without its fix loses the boot or hangs)."""

    @only_hosted("AROSBootstrap's polls of the host")
    def test_every_boot_runs_its_script_whole(self):
        strace = shutil.which("strace")
        self.assertIsNotNone(strace, "no strace (scripts/bootstrap installs it)")
        trace = os.path.join(tempfile.mkdtemp(prefix="tikora-strace-"), "trace")
        self.addCleanup(shutil.rmtree, os.path.dirname(trace))
        prefix = [strace, "--seccomp-bpf", "-f", "-qq", "-o", trace, "-e", "trace=poll",
                  "-e", "inject=poll:error=EINTR:when=2+2"]
        with HostedAROS(boot_prefix=prefix) as session:
            for text in ("one", "two words", "x" * 200):
                with self.subTest(text=text):
                    stderr = io.StringIO()
                    with contextlib.redirect_stderr(stderr):
                        run = check(["args", text], session=session)
                    self.assertEqual((run.returncode, run.stdout_bytes),
                                     (0, b"argc=1\n0:" + text.encode().hex().encode() + b"\n"),
                                     run)
                    self.assertEqual(stderr.getvalue(), "")
                    # That the polls were interrupted at all (they would not be, were AROS's
                    # libc to poll through ppoll).
                    with open(trace) as f:
                        self.assertIn("EINTR (Interrupted system call) (INJECTED)", f.read())


class SystemCopy(unittest.TestCase):
    @only_hosted("the board boots a card, not a copy of the system")
    def test_a_work_folder_on_another_filesystem_gets_a_copy(self):
        # A tmpfs in this test's mount namespace, as /tmp is on current Debian: the cache's
        # files cannot be hard-linked into it.
        work = tempfile.mkdtemp(prefix="tikora-other-filesystem-")
        self.addCleanup(os.rmdir, work)
        subprocess.run(["mount", "-t", "tmpfs", "tmpfs", work], check=True)
        self.addCleanup(subprocess.run, ["umount", work], check=True)
        self.assertNotEqual(os.stat(work).st_dev, os.stat(SESSION.cache).st_dev)
        with HostedAROS(work=work) as other:
            self.assertEqual(check(["args"], session=other).returncode, 0)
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
        self.main.settimeout(30)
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
        run = check(["udp", LINUX_ADDRESS, str(server.port), text.decode(), "500"],
                    network=LINK)
        run.server = server
        return run
    finally:
        server.close()


class TheNetwork(unittest.TestCase):
    def test_udp_exchange_with_a_linux_server(self):
        run = udp_round(b"hello-linux")
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(len(run.server.received), 1)
        data, peer = run.server.received[0]
        self.assertEqual(data, b"hello-linux")
        self.assertEqual(peer[0], AROS_ADDRESS)
        self.assertEqual(sorted(run.stdout.splitlines()), [
            f"from {LINUX_ADDRESS}:{run.server.port} " + b"main:hello-linux".hex(),
            f"from {OTHER_LINUX_ADDRESS}:{run.server.other_port} " + b"other:hello-linux".hex()])

    def test_names_come_from_the_host_database_alone(self):
        hosts = {"ntp.test": LINUX_ADDRESS, "other.test": OTHER_LINUX_ADDRESS}
        cases = [("ntp.test", 0, f"address={LINUX_ADDRESS}"),
                 ("other.test", 0, f"address={OTHER_LINUX_ADDRESS}"),
                 ("unknown.test", 5, "unresolved"), ("pool.ntp.org", 5, "unresolved")]
        runs = checks([Job(["resolve", name]) for name, _, _ in cases], network=LINK,
                      hosts=hosts)
        for run, (name, rc, answer) in zip(runs, cases):
            with self.subTest(name=name):
                self.assertEqual(run.returncode, rc, run)
                self.assertTrue(run.stdout.startswith(answer), run.stdout)
                # No name server: a name that is not there fails at once.
                self.assertLess(run.seconds, 1.0)

    @only_hosted("its helpers are files of its system copy, the board's are on the card")
    def test_a_failed_set_up_step_ends_the_run_at_once(self):
        # A stand-in for wait-port that fails as it would if AROSTCP never came up.
        helper = os.path.join(SESSION.root, "Runner", "wait-port")
        saved = helper + ".saved"
        os.rename(helper, saved)
        try:
            shutil.copy(CHECK, helper)
            started = time.monotonic()
            with self.assertRaises(AROSError) as caught:
                check(["args"], network=LINK, timeout=20)
            self.assertLess(time.monotonic() - started, 2)
        finally:
            os.replace(saved, helper)
        self.assertNotIsInstance(caught.exception, AROSTimeout)
        self.assertIn("set-up failed on hosted AROS: AROSTCP did not start",
                      str(caught.exception))
        self.assertEqual(emulators(), [])

    def test_link_runs_need_the_linux_side(self):
        global NETWORK
        reopened = NETWORK.reopen
        NETWORK.close()
        try:
            self.assertEqual(interfaces(), ["lo"])
            with self.assertRaises(AROSError):
                check(["args"], network=LINK)
        finally:
            NETWORK = OPENED.network = reopened()
        self.assertEqual(interfaces(), link_interfaces())


@needs_emulator("the command line starts an emulated board of its own, and the line is this "
                "suite's")
class CommandLine(unittest.TestCase):
    def tool(self, *args, timeout=120):
        return subprocess.run([sys.executable, TOOL, *args], capture_output=True,
                              timeout=timeout)

    def test_output_arguments_and_status_pass_through(self):
        out, err = b"two\nlines, the last without newline", b"an error\n"
        done = self.tool("--no-network", CHECK, "write", out.hex(), err.hex(), "10")
        self.assertEqual((done.returncode, done.stdout, done.stderr), (10, out, err))
        done = self.tool("--no-network", "--", CHECK, "args", "a b", '"q"', "--env", "-z")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode().splitlines()[1:],
                         [f"{i}:{a.encode().hex()}" for i, a in
                          enumerate(["a b", '"q"', "--env", "-z"])])

    def test_variables_locale_offset_and_after_lines(self):
        with tempfile.NamedTemporaryFile() as after:
            done = self.tool("--no-network", "--env", "TZ=EST5EDT", "--locale-offset", "-90",
                             "--after", "Echo done", "--after-output", after.name,
                             CHECK, "env", "TZ")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertEqual(done.stdout, b"TZ=" + b"EST5EDT".hex().encode() + b"\n")
            with open(after.name, "rb") as f:
                self.assertEqual(f.read(), b"done\n")
        done = self.tool("--no-network", "--locale-offset", "-90", CHECK, "clock")
        self.assertIn(b"loc_GMTOffset=-90\n", done.stdout)

    def test_network_and_names(self):
        done = self.tool("--host", f"ntp.test={LINUX_ADDRESS}", CHECK, "resolve", "ntp.test")
        self.assertEqual((done.returncode, done.stdout),
                         (0, f"address={LINUX_ADDRESS}\n".encode()), done.stderr)

    def test_own_failures_have_their_own_statuses(self):
        limit = "2" if TRANSPORT == "hosted" else "8"
        done = self.tool("--no-network", "--timeout", limit, CHECK, "hang")
        self.assertEqual(done.returncode, 124)
        self.assertIn(f"hard limit of {limit} s".encode(), done.stderr)
        done = self.tool("--no-network", "/nonexistent/program")
        self.assertEqual(done.returncode, 125)
        self.assertIn(b"no such program", done.stderr)
        self.assertEqual(emulators(), [])


if __name__ == "__main__":
    suite.main("test_transports", TRANSPORT, takes_transport=True)
