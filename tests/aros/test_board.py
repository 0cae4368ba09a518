#!/usr/bin/env python3
"""Tikora on the emulated Raspberry Pi 3B: the board's own aarch64-aros build on AROS's
raspi-aarch64 system, booted in QEMU's raspi3b (board_runner), and the board runner itself
with a small AROS program of its own (helpers/runner-check.c).

The network is the board's own way onto one: QEMU's USB network device on the board's USB
host controller, AROS's CDC Ethernet class and AROSTCP, with our responder on the Linux side
of the tap interface, all inside this test's private network namespace. The tables are the
hosted suite's (aros_cases), with the same AROS rules where AROS differs from Linux.

A boot costs about two seconds, so each test boots the board once and runs its whole table
there as one batch (board_runner.Job per case).

The program comes from TIKORA_AROS_PROGRAM (the stripped aarch64 Tikora, as it ships)."""

import calendar
import contextlib
import itertools
import os
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
import aros_session
import board_runner
import harness
import test_release  # the release archive's reader: its tests do not run here
import test_runner  # the hosted runner's tables: its tests do not run here
from cases import (ACCEPTED_VARIANTS, AROS_SEND_FAILURES, BAD_REPLIES, CET, ENV_TZ,
                        ERA_BOUNDARIES, ERA_THROUGH_TZ, GOOD, HELP_AND_BAD_OFFSETS, LENGTHS,
                        LOCALE_OFFSETS, NO_STACK, OFFSETS, OPTION_SCAN, STRATA, STRAYS, T_2024, T_JULY_2024, UNREADABLE_TZ, USAGE, VERBOSE_TRACE,
                        date_seconds, dotted_address_cases, modes_and_leap_indicators, naming,
                        time_line, tz_warning)
# The trust in the reply and the name lookups, checked the same way on hosted AROS and the board.
from cases import (BOARD_FORGERY_INTERVAL, LOOKUPS, REAL_REPLY_DELAY, breaker, check_forgery,
                   check_lookup, forge, lookup_name_servers)
from aros_session import AROS_ADDRESS, LINUX_ADDRESS, OTHER_LINUX_ADDRESS
from board_runner import Job
from expected_text import RESOLVER_HINT
from ntp_responder import NTP_TO_UNIX, Responder, Send, answer_with, in_turn, request_nonce, server_packet

PROGRAM = os.environ.get("TIKORA_AROS_PROGRAM", "")
ARCHIVE = os.environ.get("TIKORA_AROS_ARCHIVE", "")
SERVER = (LINUX_ADDRESS, 123)
BOARD = None
CHECK = None
NETWORK = None


def setUpModule():
    global BOARD, CHECK, NETWORK
    NETWORK = aros_session.setup_network()
    BOARD = board_runner.Board()
    CHECK = aros_session.build_helpers(
        os.environ.get("TIKORA_AROS_HELPERS") or os.path.join(BOARD.work, "check"),
        names=("runner-check",), sdk=BOARD.sdk, part="aarch64")["runner-check"]


def tearDownModule():
    BOARD.close()
    NETWORK.close()


def qemu_processes():
    """The QEMU processes in this network namespace (other test files have their own)."""
    return aros_session.processes_here(board_runner.QEMU)


class TheBoardRunner(unittest.TestCase):
    # The hosted runner's tables: every kind of argument, every byte, and output of every
    # shape up to 68 KB, with RCs from -3 to 1000.
    ARGUMENTS = test_runner.Arguments.TABLE
    EVERY_BYTE = [bytes(range(1, 128)), bytes(range(128, 256))]
    OUTPUT = test_runner.Output.TABLE  # stdout bytes, stderr bytes, RC, times written

    def test_what_goes_in_arrives_and_what_comes_out_comes_back_exactly(self):
        jobs = [Job(["args", *self.ARGUMENTS]), Job(["args", *self.EVERY_BYTE])]
        jobs += [Job(["write", out.hex(), err.hex(), str(rc), str(times)])
                 for out, err, rc, times in self.OUTPUT]
        env = {"TZ": "CET-1CEST,M3.5.0,M10.5.0/3", "TIKORA_QUOTES": 'say "x" *$RC*',
               "Tikora/Nested": b"caf\xe9"}
        jobs += [Job(["env", *env, "UNSET"], env=env), Job(["env", "TZ"]),
                 Job(["clock"], locale_offset_minutes=-330), Job(["clock"]),
                 Job(["args"], before=["Echo before"], after=["Echo after", "Why"])]
        runs = BOARD.run_batch(CHECK, jobs, network=None, timeout=60)

        for run, given in zip(runs, (self.ARGUMENTS, self.EVERY_BYTE)):
            self.assertEqual(run.returncode, 0, run)
            lines = run.stdout_bytes.decode("ascii").splitlines()
            self.assertEqual(lines[0], f"argc={len(given)}")
            self.assertEqual([bytes.fromhex(line.partition(":")[2]) for line in lines[1:]],
                             [aros_session._as_bytes(a) for a in given])
        for run, (out, err, rc, times) in zip(runs[2:], self.OUTPUT):
            with self.subTest(stdout=out[:30], rc=rc):
                self.assertEqual((run.returncode, run.stdout_bytes, run.stderr_bytes),
                                 (rc, out * times, err * times))
        variables, alone, offset, no_offset, extra = runs[2 + len(self.OUTPUT):]
        self.assertEqual(variables.stdout.splitlines(),
                         [f"{name}=" + aros_session._as_bytes(value).hex()
                          for name, value in env.items()] + ["UNSET unset"])
        # Each job has an ENV: of its own: the one before it left nothing behind.
        self.assertEqual(alone.stdout, "TZ unset\n")
        self.assertIn("loc_GMTOffset=-330\n", offset.stdout)
        self.assertIn("loc_GMTOffset=0\n", no_offset.stdout)
        self.assertEqual([(c.line, c.returncode, c.stdout) for c in extra.before],
                         [("Echo before", 0, "before\n")])
        self.assertEqual([(c.line, c.returncode) for c in extra.after],
                         [("Echo after", 0), ("Why", 0)])
        self.assertEqual(extra.after[0].stdout, "after\n")

    def test_the_program_time_is_its_own_and_a_boot_is_quick(self):
        started = time.monotonic()
        run = BOARD.run(CHECK, ["sleep", "100"], network=None)  # 100 ticks: 2 s
        elapsed = time.monotonic() - started
        self.assertEqual(run.returncode, 0, run)
        self.assertGreaterEqual(run.seconds, 1.95)
        self.assertLess(run.seconds, 2.5)
        self.assertGreater(run.session_seconds, run.seconds)
        # Boot, run and end: the program's two seconds and a few of the board's own.
        self.assertLess(elapsed, run.seconds + 8, run)
        self.assertEqual(qemu_processes(), [])

    def test_a_program_that_never_ends_is_killed_at_the_limit(self):
        outcome = {}

        def hang():
            try:
                BOARD.run(CHECK, ["hang"], network=None, timeout=8)
            except aros_session.AROSError as error:
                outcome["error"] = error

        started = time.monotonic()
        runner = threading.Thread(target=hang)
        runner.start()
        seen = []
        while not seen and runner.is_alive():
            seen = qemu_processes()
            time.sleep(0.05)
        runner.join()
        elapsed = time.monotonic() - started
        self.assertTrue(seen, "QEMU was never seen running")
        self.assertIsInstance(outcome.get("error"), aros_session.AROSTimeout, outcome)
        self.assertGreaterEqual(elapsed, 8)
        self.assertLess(elapsed, 11)
        self.assertIn("hard limit of 8 s (the program was running)", str(outcome["error"]))
        self.assertEqual(qemu_processes(), [])

    def test_board_run_behaves_like_the_program(self):
        done = subprocess.run([os.path.join(HERE, "board-run"), "--no-network", "--", CHECK,
                               "write", b"out\n".hex(), b"err\n".hex(), "7"],
                              capture_output=True, timeout=120)
        self.assertEqual((done.returncode, done.stdout, done.stderr), (7, b"out\n", b"err\n"))
        self.assertEqual(qemu_processes(), [])

    def test_what_the_shell_cannot_carry_is_refused_before_booting(self):
        for arguments in (["nul\0byte"], ["y" * aros_session.SHELL_LINE_MAX]):
            with self.subTest(arguments=[a[:20] for a in arguments]):
                with self.assertRaises(ValueError):
                    BOARD.run(CHECK, ["args", *arguments])
        self.assertEqual(qemu_processes(), [])


class OnTheBoard(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("TIKORA_AROS_PROGRAM is not set")

    def assertRuns(self, runs, cases):
        self.assertEqual(len(runs), len(cases))
        for run, (args, status, stdout, stderr) in zip(runs, cases):
            with self.subTest(args=args):
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (status, stdout, stderr), run)

    def test_help_bad_offsets_and_the_option_scan(self):
        # AROSTCP runs with its loopback interface alone: the program needs its library, and
        # nothing here may reach for the network.
        cases = [(args, status, stdout, "")
                 for args, status, stdout in HELP_AND_BAD_OFFSETS + OPTION_SCAN]
        # Without a server the default one is asked for; with no name server that ends at
        # once, and so does a last -z without a value, which is passed over.
        unresolved = "Failed to resolve hostname: pool.ntp.org\n"
        cases += [([], 1, unresolved, ""), (["-z"], 1, unresolved, ""),
                  (["-v", "-z"], 1, "[INFO] Auto-detected Timezone offset from Locale: 0 "
                   "seconds\n" + unresolved, "")]
        runs = BOARD.run_batch(PROGRAM, [Job(args) for args, _, _, _ in cases])
        self.assertRuns(runs, cases)

    def served(self, jobs, replies, **options):
        """One batch of `jobs`, each asking a server of its own at an address of its own (put
        at the end of the job's arguments) that answers with its reply (bytes, or a list of
        Sends), so that a job that goes wrong never hands its reply on to the next; returns
        the runs, the addresses and the requests the servers saw."""
        addresses = NETWORK.job_addresses(len(jobs))
        with contextlib.ExitStack() as stack:
            # A reply is bytes sent at once, or the list of Sends to answer with.
            servers = [stack.enter_context(Responder(
                answer_with(reply) if isinstance(reply, bytes) else
                (lambda request, client, sends=reply: list(sends)), (address, 123)))
                for reply, address in zip(replies, addresses)]
            for job, address in zip(jobs, addresses):
                job.args.append(address)
            runs = BOARD.run_batch(PROGRAM, jobs, network="usb", **options)
        for server, address in zip(servers, addresses):
            self.assertEqual(len(server.requests), 1, address)
        return runs, addresses, [request for server in servers for request in server.requests]

    def answered(self, cases, args=("-z", "0"), env=None, **options):
        """One batch: Tikora once per (name, reply, status, stdout) case, each against a server
        of its own; returns the requests the servers saw."""
        runs, addresses, requests = self.served([Job(args, env=env) for _ in cases],
                                                [packet for _, packet, _, _ in cases], **options)
        self.assertRuns(runs, [(name, status, naming(stdout, address), "")
                               for (name, _, status, stdout), address in zip(cases, addresses)])
        return requests

    def test_good_replies_and_the_request_on_the_wire(self):
        args, packet, trace = VERBOSE_TRACE
        requests = self.answered([("good", GOOD, 0, time_line(T_2024))] +
                               [(name, packet, 0, time_line(T_2024))
                                for name, packet in ACCEPTED_VARIANTS] + STRATA)
        for request, client in requests:
            self.assertIsNotNone(request_nonce(request), request)
            self.assertEqual(client[0], AROS_ADDRESS)
        # Each run its own nonce: one taken twice would let a forger replay an answer.
        nonces = [request_nonce(request) for request, _ in requests]
        self.assertEqual(len(set(nonces)), len(nonces), nonces)
        with Responder(answer_with(packet), SERVER):
            self.assertRuns(BOARD.run_batch(PROGRAM, [Job(args)], network="usb"),
                            [(args, 0, trace, "")])

    def test_bad_replies_in_the_order_they_are_checked(self):
        self.answered([(name, packet, 1, line) for name, packet, line in BAD_REPLIES])

    def test_every_length_mode_and_leap_indicator(self):
        # Up to 1472 bytes: the USB network device carries whole Ethernet frames.
        self.answered(LENGTHS + modes_and_leap_indicators())

    def test_era_boundaries_up_to_2106(self):
        for offset, points in ERA_BOUNDARIES:
            with self.subTest(offset=offset):
                self.answered([(name, server_packet(n), 0, time_line(n, offset))
                               for name, n in points], args=("-z", str(offset)))
        for tz, points in ERA_THROUGH_TZ:
            with self.subTest(tz=tz):
                self.answered([(name, server_packet(n), 0, time_line(n, offset))
                               for name, n, offset in points], args=(), env={"TZ": tz})

    def test_the_timeout_and_strays(self):
        foreign = server_packet(T_2024 + 86400)  # a day later: must never be shown
        addresses = NETWORK.job_addresses(len(STRAYS) + 2)
        answers = [[]]  # silence
        answers += [[Send(foreign, source=source(address)), Send(GOOD, delay=0.3)]
                    for (_, source), address in zip(STRAYS, addresses[1:])]
        answers += [[Send(foreign, delay=0.5 * i, source=(OTHER_LINUX_ADDRESS, 123))
                     for i in range(1, 9)]]  # strays alone
        timeout = "Timeout waiting for NTP response.\n"
        runs, addresses, _ = self.served([Job(["-z", "0"]) for _ in answers], answers)
        self.assertRuns(runs, [("silent", 1, timeout, "")] +
                        [(name, 0, time_line(T_2024, server=address), "")
                         for (name, _), address in zip(STRAYS, addresses[1:])] +
                        [("strays alone", 1, timeout, "")])
        # Five seconds from the send, whatever arrives: a wait that began again with each
        # stray would last until well after the last one, 4 s in. (Timed on Linux from the
        # serial line, which an emulated board under load can hold up a little.)
        for run in (runs[0], runs[-1]):
            self.assertGreaterEqual(run.seconds, 5.0, run)
            self.assertLess(run.seconds, 7.0, run)

    def test_offsets_env_tz_and_the_locale(self):
        jobs = [Job(["-z", text]) for text, _ in OFFSETS]
        jobs += [Job(["-v"], env={"TZ": tz}, locale_offset_minutes=-120) for tz, _, _ in ENV_TZ]
        jobs += [Job(["-v"], locale_offset_minutes=minutes) for minutes, _ in LOCALE_OFFSETS]
        jobs += [Job(["-v"], env={"TZ": tz}, locale_offset_minutes=minutes)
                 for tz, minutes, _ in UNREADABLE_TZ]
        replies = [GOOD] * len(OFFSETS) + [server_packet(n) for _, n, _ in ENV_TZ] + \
            [GOOD] * len(LOCALE_OFFSETS) + [server_packet(T_JULY_2024)] * len(UNREADABLE_TZ)
        runs, addresses, _ = self.served(jobs, replies)
        results = list(zip(runs, addresses))
        for (run, address), (text, offset) in zip(results, OFFSETS):
            with self.subTest(offset=text):
                self.assertEqual((run.returncode, run.stdout),
                                 (0, time_line(T_2024, offset, server=address)))
        for (run, address), (tz, ntp_seconds, offset) in zip(results[len(OFFSETS):], ENV_TZ):
            with self.subTest(tz=tz, ntp_seconds=ntp_seconds):
                self.assertEqual(run.returncode, 0, run)
                self.assertIn("[INFO] Using timezone from ENV:TZ\n", run.stdout)
                self.assertNotIn("Locale", run.stdout)
                self.assertTrue(
                    run.stdout.endswith(time_line(ntp_seconds, offset, server=address)), run)
        locale_results = results[len(OFFSETS) + len(ENV_TZ):]
        for (run, address), (minutes, seconds) in zip(locale_results, LOCALE_OFFSETS):
            with self.subTest(loc_GMTOffset=minutes):
                self.assertEqual(run.returncode, 0, run)
                self.assertIn("[INFO] Auto-detected Timezone offset from Locale: "
                              f"{seconds} seconds\n", run.stdout)
                self.assertTrue(
                    run.stdout.endswith(time_line(T_2024, seconds, server=address)), run)
        # An ENV:TZ that is no rule: named, passed over, and the locale's offset used.
        for (run, address), (tz, _, seconds) in zip(locale_results[len(LOCALE_OFFSETS):],
                                                    UNREADABLE_TZ):
            with self.subTest(tz=tz):
                self.assertEqual(run.returncode, 0, run)
                self.assertTrue(run.stdout.startswith(tz_warning(tz)), run)
                self.assertNotIn("Using timezone from ENV:TZ", run.stdout)
                self.assertIn("[INFO] Auto-detected Timezone offset from Locale: "
                              f"{seconds} seconds\n", run.stdout)
                self.assertTrue(
                    run.stdout.endswith(time_line(T_JULY_2024, seconds, server=address)), run)

    def test_names_and_sends_that_fail(self):
        hosts = {"ntp.test": LINUX_ADDRESS, "zero.test": "0.0.0.0"}
        cases = [
            (["-v", "-z", "0", "ntp.test"], 0,
             f"[INFO] Sending SNTP query to ntp.test (Port 123) as {LINUX_ADDRESS}...\n"
             "[INFO] NTP Stratum: 2\n"
             "[INFO] Raw NTP timestamp (since 1900): 3913056000\n"
             "[INFO] AROS Epoch timestamp (since 1978): 1451606400\n" +
             time_line(T_2024, server="ntp.test"), ""),
            (["-z", "0", "0.0.0.0"], 1, "Failed to resolve hostname: 0.0.0.0\n" + RESOLVER_HINT,
             ""),
            (["-z", "0", "zero.test"], 1,
             "Failed to resolve hostname: zero.test\n" + RESOLVER_HINT, ""),
            (["-z", "0", "nowhere.test"], 1, "Failed to resolve hostname: nowhere.test\n", ""),
        ]
        cases += [(["-z", "0", server], status, stdout, stderr)
                  for _, server, status, stdout, stderr in AROS_SEND_FAILURES]
        with Responder(answer_with(GOOD), SERVER) as server:
            runs = BOARD.run_batch(PROGRAM, [Job(args) for args, _, _, _ in cases],
                                   network="usb", hosts=hosts)
        self.assertRuns(runs, cases)
        self.assertEqual(len(server.requests), 1)

    def test_s_sets_the_board_s_clock_read_back_with_date(self):
        before_1978 = NTP_TO_UNIX + calendar.timegm((1977, 12, 31, 23, 0, 0))
        jobs = [Job(["-s", "-z", "0"], before=["Date"], after=["Date"]),
                Job(["-s", "-z", "3600"], after=["Date"]),
                Job(["-s"], env={"TZ": CET}, after=["Date"]),
                Job(["-s"], env={"TZ": "Europe/Berlin"}, after=["Date"])]
        runs, addresses, _ = self.served(
            jobs, [server_packet(before_1978), GOOD, server_packet(T_JULY_2024),
                   server_packet(T_JULY_2024)])
        self.assertRuns(runs, [
            ("1977", 0, time_line(before_1978, server=addresses[0]) +
             "Time is outside the range supported by the AROS clock.\n", ""),
            ("2024", 0, time_line(T_2024, 3600, server=addresses[1]) +
             "AROS software clock successfully updated.\n", ""),
            ("summer under ENV:TZ", 0, time_line(T_JULY_2024, 7200, server=addresses[2]) +
             "AROS software clock successfully updated.\n", ""),
            ("summer under a zone name", 0, time_line(T_JULY_2024, 7200, server=addresses[3]) +
             "AROS software clock successfully updated.\n", "")])
        # The refused set left the clock going on as it was: a wrong set lands anywhere.
        went_on = date_seconds(runs[0].after[0].stdout) - date_seconds(runs[0].before[0].stdout)
        self.assertGreaterEqual(went_on, 0, runs[0])
        self.assertLess(went_on, 10, runs[0])
        # C:Date right after: the local time that was set, give or take a second.
        self.assertRegex(runs[1].after[0].stdout, r"^\w+ 01-Jan-24 01:00:0[01]\n$")
        self.assertRegex(runs[2].after[0].stdout, r"^\w+ 01-Jul-24 02:00:0[01]\n$")
        self.assertRegex(runs[3].after[0].stdout, r"^\w+ 01-Jul-24 02:00:0[01]\n$")

    def test_a_forger_spraying_every_likely_port_never_sets_the_clock(self):
        with Responder(answer_with(GOOD, delay=REAL_REPLY_DELAY), SERVER) as server:
            forge(server, BOARD_FORGERY_INTERVAL)
            (run,) = BOARD.run_batch(PROGRAM, [Job(["-s", "-z", "0", LINUX_ADDRESS],
                                                   after=["Date"])], network="usb")
        check_forgery(self, run, server, BOARD_FORGERY_INTERVAL)

    def test_the_default_server_through_aros_tcp_s_resolver(self):
        # One boot for each set of name servers: AROSTCP reads them as it starts.
        for _, group in itertools.groupby(LOOKUPS, key=lambda lookup: lookup.name_servers):
            group = list(group)
            jobs = []
            for lookup in group:
                env, before = breaker(lookup.break_after) if lookup.break_after else ({}, [])
                jobs.append(Job(lookup.args, env=env, before=before,
                                after=["Date"] if lookup.date else []))
            answers = [lookup.answer for lookup in group if lookup.answer is not None]
            with lookup_name_servers(group[0]) as servers, \
                    Responder(in_turn(*answers), SERVER) as server:
                runs = BOARD.run_batch(PROGRAM, jobs, network="usb",
                                       name_servers=group[0].addresses())
                for lookup, run in zip(group, runs):
                    with self.subTest(lookup.name):
                        check_lookup(self, lookup, run, servers)
            self.assertEqual(len(server.requests), len(answers))

    def test_a_text_is_an_address_only_where_the_c_library_reads_one(self):
        cases = dotted_address_cases()
        with Responder(answer_with(GOOD), SERVER) as server:
            runs = BOARD.run_batch(PROGRAM, [Job(["-z", "0", text]) for text, _, _ in cases],
                                   network="usb")
        self.assertRuns(runs, [(text, status, stdout, "") for text, status, stdout in cases])
        self.assertEqual(len(server.requests), sum(status == 0 for _, status, _ in cases))

    def test_the_program_from_the_release_archive_runs(self):
        # As a user gets it: unpacked from the Aminet archive with lhasa, not the build's file.
        if not ARCHIVE:
            self.skipTest("TIKORA_AROS_ARCHIVE is not set")
        folder = os.path.join(BOARD.work, "unpacked")
        program = test_release.unpack_archive(ARCHIVE, folder)["Tikora/Tikora"]
        with Responder(answer_with(GOOD), SERVER):
            runs = BOARD.run_batch(program, [Job(["-h"]), Job(["-z", "0", LINUX_ADDRESS])],
                                   network="usb")
        self.assertRuns(runs, [(["-h"], 0, USAGE, ""),
                               (["-z", "0"], 0, time_line(T_2024), "")])

    def test_without_a_tcp_ip_stack_the_program_does_not_start(self):
        runs = BOARD.run_batch(PROGRAM, [Job(["-h"]), Job(["-z", "0", "127.0.0.1"])],
                               network=None)
        self.assertRuns(runs, [(["-h"], *NO_STACK, ""), (["-z", "0"], *NO_STACK, "")])


if __name__ == "__main__":
    try:
        board_runner.board_folder()
    except aros_session.AROSError as missing:
        print(f"test_board: SKIPPED, {missing}", flush=True)
        sys.exit(77)  # ctest's SKIP_RETURN_CODE
    harness.enter_private_namespaces()
    outcome = unittest.main(verbosity=2, exit=False).result
    sys.exit(0 if outcome.wasSuccessful() else 1)
