#!/usr/bin/env python3
"""Tikora on AROS itself, one driver for every AROS transport:

    test_tikora.py hosted   the x86_64-aros build on hosted AROS (aros.hosted)
    test_tikora.py board    the aarch64-aros build on the emulated Raspberry Pi 3B (aros.board)
    test_tikora.py serial   the same on a board reached over its serial line (aros.serial): a
                            real Pi that scripts/test --board-serial hands over, or else the
                            emulated one behind a pty

with AROS's C library, bsdsocket.library (AROSTCP), locale.library and timer.device, against
our responder on the Linux side of AROS's network (hosted AROS's tap.device, the board's USB
network device), all inside this test's private network namespace. A boot is a batch: each
test runs its table as one batch of jobs, each job against a server of its own where a reply
is served, so that a job that goes wrong never hands its reply on to the next one.

Where AROS's answer differs from the Linux host build's, the expected value follows AROS's own
rule, named in tests/lib/cases.py where the table is; where one transport's differs from the
other's, cases.AROS_RULES names it. Over a serial line there is no emulator to look at: what
only an emulator shows (its capability sets) is checked where there is one.

The program comes from TIKORA_AROS_PROGRAM (the stripped Tikora, as it ships), the release
archive from TIKORA_AROS_ARCHIVE."""

import calendar
import contextlib
import itertools
import os
import time
import unittest

import ntp_peers
import release_archive
from cases import (ACCEPTED_VARIANTS, AROS_NAMES, AROS_RULES, BAD_REPLIES, CET, CLOCK_SET,
                   CLOCK_SETTING, ENTROPY_SEAM_BYTES, ENV_TZ, ERA_BOUNDARIES, ERA_THROUGH_TZ, GOOD,
                   HELP_AND_BAD_OFFSETS, HOSTS,
                   LENGTHS, LOCALE_NOTE, LOCALE_OFFSETS, LOOKUPS, NO_STACK_RESULT, OFFSETS,
                   OPTION_SCAN, REAL_REPLY_DELAY, STRATA, STRAYS, T_2024, T_JULY_2024, TIMEOUT,
                   UNREADABLE_TZ, UNRESOLVED_DEFAULT, USAGE, VERBOSE_TRACE, ZONE_FROM_ENV,
                   breaker, check_forgery, check_lookup, date_seconds, dotted_address_cases,
                   entropy_seam,
                   forge, lookup_name_servers, modes_and_leap_indicators, naming, time_line,
                   trace_lines, tz_warning, zone_from_locale)
from ntp_responder import (NTP_TO_UNIX, Responder, Send, answer_with, in_turn, request_nonce,
                           server_packet)

from addresses import AROS_ADDRESS, LINUX_ADDRESS, OTHER_LINUX_ADDRESS
from aros import suite
from aros.network import NO_STACK
from aros.session import Job

PROGRAM = os.environ.get("TIKORA_AROS_PROGRAM", "")
ARCHIVE = os.environ.get("TIKORA_AROS_ARCHIVE", "")
SERVER = (LINUX_ADDRESS, 123)
TRANSPORT = suite.transport_argument()
SETTINGS = suite.TRANSPORTS.get(TRANSPORT)
RULES = AROS_RULES.get(SETTINGS.rules) if SETTINGS else None
OPENED = None
SESSION = None
NETWORK = None


def setUpModule():
    global OPENED, SESSION, NETWORK
    if not PROGRAM:
        raise unittest.SkipTest("TIKORA_AROS_PROGRAM is not set")
    OPENED = suite.open_session(TRANSPORT)
    SESSION, NETWORK = OPENED.session, OPENED.network


def tearDownModule():
    if OPENED:
        OPENED.close()


def batch(jobs, **options):
    return SESSION.run_batch(PROGRAM, jobs, **options)


class OnAros(unittest.TestCase):
    def assertRuns(self, runs, cases):
        """Each run against its (name, status, stdout, stderr) row, whole."""
        self.assertEqual(len(runs), len(cases))
        for run, (name, status, stdout, stderr) in zip(runs, cases):
            with self.subTest(name):
                self.assertEqual((run.returncode, run.stdout, run.stderr),
                                 (status, stdout, stderr), run)

    def served(self, jobs, replies, requests=1, **options):
        """One batch of `jobs`, each asking a server of its own at an address of its own (put
        at the end of the job's arguments) that answers with its reply (bytes, or a list of
        Sends), each server seeing `requests` requests; returns the runs, the addresses and
        the requests the servers saw."""
        addresses = NETWORK.job_addresses(len(jobs))
        with contextlib.ExitStack() as stack:
            servers = [stack.enter_context(Responder(
                answer_with(reply) if isinstance(reply, bytes) else
                (lambda request, client, sends=reply: list(sends)), (address, 123)))
                for reply, address in zip(replies, addresses)]
            for job, address in zip(jobs, addresses):
                job.args.append(address)
            runs = batch(jobs, **options)
        for server, address in zip(servers, addresses):
            self.assertEqual(len(server.requests), requests, address)
        return runs, addresses, [request for server in servers for request in server.requests]

    def answered(self, cases, args=("-z", "0"), env=None):
        """One batch: Tikora once per (name, reply, status, stdout) case, each against a server
        of its own; returns the requests the servers saw."""
        runs, addresses, requests = self.served([Job(args, env=env) for _ in cases],
                                                [packet for _, packet, _, _ in cases])
        self.assertRuns(runs, [(name, status, naming(stdout, address), "")
                               for (name, _, status, stdout), address in zip(cases, addresses)])
        return requests


class CommandLine(OnAros):
    def test_help_bad_offsets_and_the_option_scan_send_nothing(self):
        cases = [(args, status, stdout, "")
                 for args, status, stdout in HELP_AND_BAD_OFFSETS + OPTION_SCAN]
        # Without a server the default one is asked for; with no name server that ends at
        # once, and so does a last -z without a value, which is passed over.
        cases += [([], 1, UNRESOLVED_DEFAULT, ""), (["-z"], 1, UNRESOLVED_DEFAULT, ""),
                  (["-v", "-z"], 1, zone_from_locale(0) + UNRESOLVED_DEFAULT, "")]
        with Responder(answer_with(GOOD), SERVER) as server:
            runs = batch([Job(args) for args, _, _, _ in cases])
        self.assertRuns(runs, cases)
        self.assertEqual(server.requests, [])

    def test_without_a_tcp_ip_stack_the_program_does_not_start(self):
        runs = batch([Job(["-h"]), Job(["-z", "0", LINUX_ADDRESS])], network=NO_STACK)
        self.assertRuns(runs, [("-h", *NO_STACK_RESULT, ""), ("a query", *NO_STACK_RESULT, "")])

    def test_output_redirected_to_a_file_keeps_every_line(self):
        # What a user gets from `Tikora ... >file` in a script, such as a log at boot: every
        # line, those written with puts (which AROS's C library buffers) as well as the
        # formatted ones (which it writes at once). The script travels as a file in ENV:.
        script = f"Tikora -s -z 0 {LINUX_ADDRESS} >T:set\nTikora -h >T:usage\n"
        with Responder(answer_with(GOOD), SERVER):
            (run,) = batch([Job(["-h"], env={"Redirected": script},
                                after=["Execute ENV:Redirected", "Type T:set",
                                       "Type T:usage"])])
        self.assertEqual([command.stdout for command in run.after[1:]],
                         [time_line(T_2024) + CLOCK_SET, USAGE], run.after)


class Replies(OnAros):
    def test_good_replies_and_the_request_on_the_wire(self):
        requests = self.answered([("good", GOOD, 0, time_line(T_2024))] +
                                 [(name, packet, 0, time_line(T_2024))
                                  for name, packet in ACCEPTED_VARIANTS] + STRATA)
        for request, client in requests:
            self.assertIsNotNone(request_nonce(request), request)
            self.assertEqual(client[0], AROS_ADDRESS)
        # Each run its own nonce: one taken twice would let a forger replay an answer.
        nonces = [request_nonce(request) for request, _ in requests]
        self.assertEqual(len(set(nonces)), len(nonces), nonces)
        args, packet, trace = VERBOSE_TRACE
        with Responder(answer_with(packet), SERVER):
            self.assertRuns(batch([Job(args)]), [("-v", 0, trace, "")])

    def test_bad_replies_in_the_order_they_are_checked(self):
        self.answered([(name, packet, 1, line) for name, packet, line in BAD_REPLIES])

    def test_every_length_mode_and_leap_indicator(self):
        # Up to 1472 bytes: the most one unfragmented datagram carries (cases.LENGTHS).
        self.answered(LENGTHS + modes_and_leap_indicators())

    def test_era_boundaries_up_to_2106(self):
        rows = [(f"-z {offset}, {name}", Job(["-z", str(offset)]), n, time_line(n, offset))
                for offset, points in ERA_BOUNDARIES for name, n in points]
        rows += [(f"{tz}, {name}", Job([], env={"TZ": tz}), n, time_line(n, offset))
                 for tz, points in ERA_THROUGH_TZ for name, n, offset in points]
        runs, addresses, _ = self.served([job for _, job, _, _ in rows],
                                         [server_packet(n) for _, _, n, _ in rows])
        self.assertRuns(runs, [(name, 0, naming(stdout, address), "")
                               for (name, _, _, stdout), address in zip(rows, addresses)])


class Waiting(OnAros):
    def test_the_timeout_strays_and_ctrl_c(self):
        foreign = server_packet(T_2024 + 86400)  # a day later: must never be shown
        addresses = NETWORK.job_addresses(len(STRAYS) + 3)
        answers = [[]]  # silence
        answers += [[Send(foreign, source=source(address)), Send(GOOD, delay=0.3)]
                    for (_, source), address in zip(STRAYS, addresses[1:])]
        answers += [[Send(foreign, delay=0.5 * i, source=(OTHER_LINUX_ADDRESS, 123))
                     for i in range(1, 9)]]  # strays alone
        answers += [[]]  # Ctrl-C two seconds into the wait
        env, before = breaker(2)
        jobs = [Job(["-z", "0"]) for _ in answers[:-1]] + [Job(["-z", "0"], env=env,
                                                               before=before)]
        runs, addresses, _ = self.served(jobs, answers)
        self.assertRuns(runs, [("silent", 1, TIMEOUT, "")] +
                        [(name, 0, time_line(T_2024, server=address), "")
                         for (name, _), address in zip(STRAYS, addresses[1:])] +
                        [("strays alone", 1, TIMEOUT, ""), ("Ctrl-C", 1, "***Break\n", "")])
        # Five seconds from the send, whatever arrives: a wait that began again with each
        # stray would last until 9 s, the last one 4 s in.
        silent, alone, broken = runs[0], runs[-2], runs[-1]
        for run in (silent, alone):
            self.assertGreaterEqual(run.seconds, 5.0, run)
            self.assertLess(run.seconds, 5.0 + RULES.timeout_late, run)
        self.assertGreaterEqual(broken.seconds, 1.5, broken)
        self.assertLess(broken.seconds, 4.5, broken)


class TrustAndNames(OnAros):
    def test_a_forger_spraying_every_likely_port_never_sets_the_clock(self):
        with Responder(answer_with(GOOD, delay=REAL_REPLY_DELAY), SERVER) as server:
            forge(server, RULES.forgery_interval)
            (run,) = batch([Job(["-s", "-z", "0", LINUX_ADDRESS], after=["Date"])])
        check_forgery(self, run, server, RULES.forgery_interval)

    def test_the_nonce_from_entropy_resource_and_without_it_from_the_fallback(self):
        # Two runs as they are, one whose GetEntropy hands out fixed bytes, two with no
        # entropy.resource at all; then one more boot. Every run shows the time; the fixed one
        # sends the resource's bytes, so the nonce is the resource's; the others each send one
        # of their own, also across the boot and where the program had to fall back.
        modes = [None, None, "fixed", "absent", "absent"]
        jobs = [Job(["-z", "0"], **(entropy_seam(mode) if mode else {})) for mode in modes]
        runs, addresses, requests = self.served(jobs, [GOOD] * len(jobs))
        self.assertRuns(runs, [(f"entropy.resource {mode or 'as it is'}", 0,
                                naming(time_line(T_2024), address), "")
                               for mode, address in zip(modes, addresses)])
        for run in runs:
            self.assertEqual([c.returncode for c in run.before + run.after],
                             [0] * len(run.before + run.after), run)
        runs, _, later = self.served([Job(["-z", "0"])], [GOOD])
        self.assertEqual(runs[0].returncode, 0, runs[0])
        nonces = [request_nonce(request) for request, _ in requests + later]
        self.assertEqual(nonces[2], ENTROPY_SEAM_BYTES, nonces)
        others = nonces[:2] + nonces[3:]
        self.assertNotIn(ENTROPY_SEAM_BYTES, others)
        self.assertEqual(len(set(others)), len(others), others)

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
                runs = batch(jobs, name_servers=group[0].addresses())
                for lookup, run in zip(group, runs):
                    with self.subTest(lookup.name):
                        check_lookup(self, lookup, run, servers)
            self.assertEqual(len(server.requests), len(answers))

    def test_names_and_sends_that_fail(self):
        with Responder(answer_with(GOOD), SERVER) as server:
            runs = batch([Job(args) for _, args, _, _, _ in AROS_NAMES], hosts=HOSTS)
        self.assertRuns(runs, [(name, status, stdout, stderr)
                               for name, _, status, stdout, stderr in AROS_NAMES])
        self.assertEqual(len(server.requests), sum(status == 0 for _, _, status, _, _ in
                                                   AROS_NAMES))

    def test_a_text_is_an_address_only_where_the_c_library_reads_one(self):
        cases = dotted_address_cases()
        with Responder(answer_with(GOOD), SERVER) as server:
            runs = batch([Job(["-z", "0", text]) for text, _, _ in cases])
        self.assertRuns(runs, [(text, status, stdout, "") for text, status, stdout in cases])
        self.assertEqual(len(server.requests), sum(status == 0 for _, status, _ in cases))


class TimeZones(OnAros):
    def test_offsets_env_tz_and_the_locale(self):
        rows = [(f"-z {text}", Job(["-z", text]), GOOD, time_line(T_2024, offset))
                for text, offset in OFFSETS]
        rows += [(f"{tz} at {n}", Job(["-v"], env={"TZ": tz}, locale_offset_minutes=-120),
                  server_packet(n), (n, offset, ZONE_FROM_ENV)) for tz, n, offset in ENV_TZ]
        rows += [(f"loc_GMTOffset {minutes}", Job(["-v"], locale_offset_minutes=minutes), GOOD,
                  (T_2024, seconds, zone_from_locale(seconds)))
                 for minutes, seconds in LOCALE_OFFSETS]
        # An ENV:TZ that is no rule: named, passed over, and the locale's offset used.
        for tz, minutes, seconds in UNREADABLE_TZ:
            rows += [(f"{tz}, -v", Job(["-v"], env={"TZ": tz}, locale_offset_minutes=minutes),
                      server_packet(T_JULY_2024),
                      (T_JULY_2024, seconds, tz_warning(tz) + zone_from_locale(seconds))),
                     (tz, Job([], env={"TZ": tz}, locale_offset_minutes=minutes),
                      server_packet(T_JULY_2024), tz_warning(tz) + time_line(T_JULY_2024,
                                                                             seconds))]
        # An empty ENV:TZ counts as unset.
        rows += [("empty ENV:TZ", Job(["-v"], env={"TZ": ""}, locale_offset_minutes=-60), GOOD,
                  (T_2024, 3600, zone_from_locale(3600)))]
        runs, addresses, _ = self.served([job for _, job, _, _ in rows],
                                         [reply for _, _, reply, _ in rows])

        def expected(stdout, address):
            if isinstance(stdout, str):
                return naming(stdout, address)
            n, offset, zone = stdout  # -v: the zone's lines, the trace, the time
            return zone + trace_lines(address, address, n) + time_line(n, offset, address)

        self.assertRuns(runs, [(name, 0, expected(stdout, address), "")
                               for (name, _, _, stdout), address in zip(rows, addresses)])


class SettingTheClock(OnAros):
    def test_s_sets_aros_clock_to_the_shown_local_time_and_never_linux(self):
        before_1978 = NTP_TO_UNIX + calendar.timegm((1977, 12, 31, 23, 0, 0))
        # locale.library's built-in default locale has loc_GMTOffset 0: a source, so -s prints
        # no warning on AROS (the first job: no Locale preferences yet).
        jobs = [Job(["-v", "-s"]),
                Job(["-s", "-z", "0"], before=["Date"], after=["Date"]),
                Job(["-s", "-z", "3600"], after=["Date"]),
                Job(["-s"], env={"TZ": CET}, after=["Date"]),
                Job(["-s"], env={"TZ": "Europe/Berlin"}, after=["Date"])]
        # Wall time less monotonic time stays put unless someone sets Linux's clock.
        linux_before = time.time() - time.monotonic()
        runs, addresses, _ = self.served(
            jobs, [GOOD, server_packet(before_1978), GOOD, server_packet(T_JULY_2024),
                   server_packet(T_JULY_2024)])
        linux_after = time.time() - time.monotonic()
        a = addresses
        self.assertRuns(runs, [
            ("the default locale", 0, zone_from_locale(0) + trace_lines(a[0], a[0]) +
             LOCALE_NOTE + time_line(T_2024, server=a[0]) + CLOCK_SETTING + CLOCK_SET, ""),
            ("1977", 0, time_line(before_1978, server=a[1]) +
             "Time is outside the range supported by the AROS clock.\n", ""),
            ("2024", 0, time_line(T_2024, 3600, server=a[2]) + CLOCK_SET, ""),
            ("summer under ENV:TZ", 0, time_line(T_JULY_2024, 7200, server=a[3]) + CLOCK_SET,
             ""),
            ("summer under a zone name", 0, time_line(T_JULY_2024, 7200, server=a[4]) +
             CLOCK_SET, "")])
        # The refused set left the clock going on as it was: a wrong set lands anywhere.
        went_on = date_seconds(runs[1].after[0].stdout) - date_seconds(runs[1].before[0].stdout)
        self.assertGreaterEqual(went_on, 0, runs[1])
        self.assertLess(went_on, 10, runs[1])
        # C:Date right after: the local time that was set, give or take a second.
        for run, shown in zip(runs[2:], ("01-Jan-24 01:00:0", "01-Jul-24 02:00:0",
                                         "01-Jul-24 02:00:0")):
            self.assertRegex(run.after[0].stdout, rf"^\w+ {shown}[01]\n$")
        # Linux's clock went on as before, for AROS's emulator had no capability to set it
        # (a real board has no way to it at all).
        self.assertLess(abs(linux_after - linux_before), 0.5)
        if SETTINGS.emulator:
            self.assertFalse(runs[0].capabilities["CapBnd"] >> ntp_peers.CAP_SYS_TIME & 1,
                             runs[0].capabilities)


class AsShipped(OnAros):
    def test_the_program_from_the_release_archive_runs(self):
        # As a user gets it: unpacked from the Aminet archive with lhasa, not the build's file.
        if not ARCHIVE:
            self.skipTest("TIKORA_AROS_ARCHIVE is not set")
        folder = os.path.join(SESSION.work, "unpacked")
        program = release_archive.unpack(ARCHIVE, folder)["Tikora/Tikora"]
        with Responder(answer_with(GOOD), SERVER):
            runs = SESSION.run_batch(program, [Job(["-h"]), Job(["-z", "0", LINUX_ADDRESS])])
        self.assertRuns(runs, [("-h", 0, USAGE, ""), ("a query", 0, time_line(T_2024), "")])


class AgainstChronyd(OnAros):
    """Debian's chronyd on the Linux side of AROS's network; Tikora on AROS must show the second
    that ntpdig reads from the same server just before and just after its batch."""

    def test_the_shown_second_agrees_with_ntpdig(self):
        ntp_peers.require(ntp_peers.ntpdig_path(), "ntpdig (Debian's ntpsec-ntpdig)")
        cases = [(["-z", "0"], None, 0), (["-z", "19800"], None, 19800),
                 ([], {"TZ": "NST3:30"}, -12600)]
        with ntp_peers.chronyd("local stratum 8\n", address=LINUX_ADDRESS,
                               clients=f"{AROS_ADDRESS}/24"):
            before = ntp_peers.ntpdig_time(LINUX_ADDRESS)
            runs = batch([Job([*args, LINUX_ADDRESS], env=env) for args, env, _ in cases])
            after = ntp_peers.ntpdig_time(LINUX_ADDRESS)
        self.assertLess(after - before, 60)
        for run, (args, env, offset) in zip(runs, cases):
            with self.subTest(args=args, env=env):
                self.assertEqual((run.returncode, run.stderr), (0, ""), run)
                candidates = {time_line(int(second) + NTP_TO_UNIX, offset)
                              for second in range(int(before), int(after) + 1)}
                self.assertIn(run.stdout, candidates, run)


if __name__ == "__main__":
    suite.main("test_tikora", TRANSPORT, takes_transport=True)
