#!/usr/bin/env python3
"""Tikora on AROS itself: the x86_64-aros build run on hosted AROS, with AROS's C library,
bsdsocket.library (AROSTCP), locale.library and timer.device, against our responder on the
Linux side of hosted AROS's tap interface, all inside a private network namespace.

Where AROS's answer differs from the Linux host build's, the expected value follows AROS's own
rule, named where it is used:
  - perror's text for an errno is AROS's C library's (compiler/crt/stdc/strerror.c);
  - ENV:TZ takes POSIX rules and the zone names of the table built into Tikora (AROS has no
    zone database): Tikora applies the rules itself, daylight saving included, and names any
    other text before it goes on to the locale;
  - locale.library always has a default locale: with no Locale preferences its offset from
    Greenwich is 0, which is a time-zone source, so AROS never shows the no-source warning
    while locale.library is there (workbench/libs/locale).

The program comes from TIKORA_AROS_PROGRAM (the stripped Tikora, as it ships)."""

import calendar
import os
import sys
import time
import unittest

import harness
import aros_runner
from aros_runner import AROS_ADDRESS, BROADCAST_ADDRESS, LINUX_ADDRESS, OTHER_LINUX_ADDRESS
import ntp_peers
from expected_text import RESOLVER_HINT
from cases import (ACCEPTED_VARIANTS, AROS_SEND_FAILURES, BAD_REPLIES, CET, ENV_TZ,
                        ERA_BOUNDARIES, ERA_THROUGH_TZ, GOOD, HELP_AND_BAD_OFFSETS, LENGTHS,
                        LOCALE_OFFSETS, NO_STACK, OFFSETS, OPTION_SCAN, STRATA, STRAYS, T_2024, T_JULY_2024, UNREADABLE_TZ, USAGE,
                        VERBOSE_TRACE, date_seconds, dotted_address_cases,
                        modes_and_leap_indicators, time_line, tz_warning)
# The trust in the reply and the name lookups, checked the same way on hosted AROS and the board.
from cases import (LOOKUPS, REAL_REPLY_DELAY, breaker, check_forgery, check_lookup, forge,
                   lookup_name_servers)
from ntp_responder import NTP_TO_UNIX, Responder, Send, answer_with, request_nonce, server_packet

PROGRAM = os.environ.get("TIKORA_AROS_PROGRAM", "")
SERVER = (LINUX_ADDRESS, 123)



def run(args, **options):
    options.setdefault("timeout", 30)
    return aros_runner.run(PROGRAM, args, **options)


class OnAros(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not PROGRAM:
            raise unittest.SkipTest("TIKORA_AROS_PROGRAM is not set")

    def assertRun(self, result, status, stdout, stderr=""):
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (status, stdout, stderr), result)


class Exchange(OnAros):
    def test_good_reply_and_the_request_on_the_wire(self):
        with Responder(answer_with(GOOD), SERVER) as server:
            result = run(["-z", "0", LINUX_ADDRESS])
        self.assertRun(result, 0, time_line(T_2024))
        self.assertEqual(len(server.requests), 1)
        request, client = server.requests[0]
        self.assertIsNotNone(request_nonce(request), request)
        self.assertEqual(client[0], AROS_ADDRESS)

    def test_verbose_trace(self):
        args, packet, stdout = VERBOSE_TRACE
        with Responder(answer_with(packet), SERVER):
            result = run(args)
        self.assertRun(result, 0, stdout)

    def test_bad_replies_in_the_order_they_are_checked(self):
        for name, packet, line in BAD_REPLIES:
            with self.subTest(name):
                with Responder(answer_with(packet), SERVER):
                    result = run(["-z", "0", LINUX_ADDRESS])
                self.assertRun(result, 1, line)

    def test_accepted_variants(self):
        for name, packet in ACCEPTED_VARIANTS:
            with self.subTest(name):
                with Responder(answer_with(packet), SERVER):
                    result = run(["-z", "0", LINUX_ADDRESS])
                self.assertRun(result, 0, time_line(T_2024))


class Waiting(OnAros):
    def test_a_silent_server_ends_the_wait_after_five_seconds(self):
        with Responder(lambda request, client: [], SERVER) as server:
            result = run(["-z", "0", LINUX_ADDRESS])
        self.assertRun(result, 1, "Timeout waiting for NTP response.\n")
        self.assertEqual(len(server.requests), 1)
        self.assertGreaterEqual(result.seconds, 5.0, result)
        self.assertLess(result.seconds, 5.5, result)

    def test_strays_before_the_reply_are_dropped(self):
        for name, source in STRAYS:
            with self.subTest(name):
                foreign = server_packet(T_2024 + 86400)  # a day later: must never be shown
                with Responder(lambda request, client: [
                        Send(foreign, source=source(LINUX_ADDRESS)), Send(GOOD, delay=0.3)],
                        SERVER):
                    result = run(["-z", "0", LINUX_ADDRESS])
                self.assertRun(result, 0, time_line(T_2024))

    def test_ctrl_c_ends_the_wait_with_the_system_s_break_text(self):
        # Two seconds into a wait for a server that never answers.
        env, before = breaker(2)
        with Responder(lambda request, client: [], SERVER) as server:
            result = run(["-z", "0", LINUX_ADDRESS], env=env, before=before)
        self.assertRun(result, 1, "***Break\n")
        self.assertEqual(len(server.requests), 1)
        self.assertGreaterEqual(result.seconds, 1.5, result)
        self.assertLess(result.seconds, 4.5, result)

    def test_strays_alone_end_in_the_timeout_on_time(self):
        foreign = server_packet(T_2024)
        sends = [Send(foreign, delay=0.5 * i, source=(OTHER_LINUX_ADDRESS, 123))
                 for i in range(1, 9)]
        with Responder(lambda request, client: sends, SERVER):
            result = run(["-z", "0", LINUX_ADDRESS])
        self.assertRun(result, 1, "Timeout waiting for NTP response.\n")
        self.assertGreaterEqual(result.seconds, 5.0, result)
        # A wait begun again with each stray would last until 9 s, the last one 4 s in.
        self.assertLess(result.seconds, 7.0, result)


class Forgery(OnAros):
    def test_a_forger_spraying_every_likely_port_never_sets_the_clock(self):
        with Responder(answer_with(GOOD, delay=REAL_REPLY_DELAY), SERVER) as server:
            forge(server)
            result = run(["-s", "-z", "0", LINUX_ADDRESS], after=["Date"])
        check_forgery(self, result, server)


class NamesThroughTheResolver(OnAros):
    def test_the_default_server_through_aros_tcp_s_resolver(self):
        for lookup in LOOKUPS:
            with self.subTest(lookup.name):
                env, before = breaker(lookup.break_after) if lookup.break_after else ({}, [])
                with lookup_name_servers(lookup) as servers, Responder(
                        lambda request, client: lookup.answer or [], SERVER) as server:
                    result = run(lookup.args, env=env, before=before,
                                 after=["Date"] if lookup.date else [],
                                 name_servers=lookup.addresses())
                    check_lookup(self, lookup, result, servers)
                self.assertEqual(len(server.requests), 0 if lookup.answer is None else 1)


class Resolution(OnAros):
    HOSTS = {"ntp.test": LINUX_ADDRESS, "zero.test": "0.0.0.0"}

    def test_a_text_is_an_address_only_where_the_c_library_reads_one(self):
        with Responder(answer_with(GOOD), SERVER) as server:
            for text, status, stdout in dotted_address_cases():
                with self.subTest(text=text):
                    self.assertRun(run(["-z", "0", text]), status, stdout)
        self.assertEqual(len(server.requests),
                         sum(status == 0 for _, status, _ in dotted_address_cases()))

    def test_a_name_from_the_host_database(self):
        with Responder(answer_with(GOOD), SERVER):
            result = run(["-v", "-z", "0", "ntp.test"], hosts=self.HOSTS)
        self.assertEqual(result.returncode, 0, result)
        self.assertTrue(result.stdout.startswith(
            f"[INFO] Sending SNTP query to ntp.test (Port 123) as {LINUX_ADDRESS}...\n"), result)
        self.assertTrue(result.stdout.endswith(time_line(T_2024, server="ntp.test")), result)

    def test_resolution_failures(self):
        cases = [
            ("the literal 0.0.0.0", "0.0.0.0", RESOLVER_HINT),
            ("a name for 0.0.0.0", "zero.test", RESOLVER_HINT),
            ("a name that does not resolve", "nowhere.test", ""),
        ]
        for name, server, hint in cases:
            with self.subTest(name):
                result = run(["-z", "0", server], hosts=self.HOSTS)
                self.assertRun(result, 1, f"Failed to resolve hostname: {server}\n" + hint)


class Sending(OnAros):
    def test_sends_that_aros_tcp_refuses(self):
        for name, server, status, stdout, stderr in AROS_SEND_FAILURES:
            with self.subTest(name):
                self.assertRun(run(["-z", "0", server]), status, stdout, stderr)

    def test_the_directed_broadcast_address_is_sent_like_any_other(self):
        # The interface's broadcast address is not 127.0.2.255 as the runner configures
        # AROSTCP (no BROADCAST= in its interfaces line), so AROSTCP sends to it without
        # complaint; nothing answers, and the wait ends on time.
        result = run(["-z", "0", BROADCAST_ADDRESS])
        self.assertRun(result, 1, "Timeout waiting for NTP response.\n")
        self.assertLess(result.seconds, 5.5, result)


class CommandLine(OnAros):
    def test_help_and_invalid_offsets_send_nothing(self):
        for args, status, stdout in HELP_AND_BAD_OFFSETS + OPTION_SCAN:
            with self.subTest(args=args):
                with Responder(answer_with(GOOD), SERVER) as server:
                    self.assertRun(run(args), status, stdout)
                self.assertEqual(server.requests, [])

    def test_no_tcp_ip_stack_means_the_program_does_not_start(self):
        result = run(["-z", "0", LINUX_ADDRESS], network=False)
        self.assertRun(result, *NO_STACK)

    def test_offsets(self):
        with Responder(answer_with(GOOD), SERVER):
            for text, offset in OFFSETS:
                with self.subTest(offset=text):
                    result = run(["-z", text, LINUX_ADDRESS])
                    self.assertRun(result, 0, time_line(T_2024, offset))

    def test_the_last_server_and_the_last_offset_win(self):
        with Responder(answer_with(GOOD), SERVER) as server:
            result = run(["-z", "60", "192.0.2.1", "-sv", "-x", "-z", "7200", LINUX_ADDRESS])
        self.assertRun(result, 0, time_line(T_2024, 7200))
        self.assertEqual(len(server.requests), 1)


class Redirection(OnAros):
    def test_output_redirected_to_a_file_keeps_every_line(self):
        # What a user gets from `Tikora ... >file` in a script, such as a log at boot: every
        # line, those written with puts (which AROS's C library buffers) as well as the
        # formatted ones (which it writes at once). The script travels as a file in ENV:.
        script = f"Tikora -s -z 0 {LINUX_ADDRESS} >T:set\nTikora -h >T:usage\n"
        with Responder(answer_with(GOOD), SERVER):
            result = run(["-h"], env={"Redirected": script},
                         after=["Execute ENV:Redirected", "Type T:set", "Type T:usage"])
        self.assertEqual(result.after[1].stdout,
                         time_line(T_2024) + "AROS software clock successfully updated.\n",
                         result.after)
        self.assertEqual(result.after[2].stdout, USAGE, result.after)


class TimeZones(OnAros):
    def test_env_tz_rules_with_daylight_saving(self):
        for tz, ntp_seconds, offset in ENV_TZ:
            with self.subTest(tz=tz, ntp_seconds=ntp_seconds):
                with Responder(answer_with(server_packet(ntp_seconds)), SERVER):
                    result = run(["-v", LINUX_ADDRESS], env={"TZ": tz},
                                 locale_offset_minutes=-120)
                self.assertEqual(result.returncode, 0, result)
                self.assertIn("[INFO] Using timezone from ENV:TZ\n", result.stdout)
                self.assertNotIn("Locale", result.stdout)
                self.assertTrue(result.stdout.endswith(time_line(ntp_seconds, offset)), result)

    def test_an_env_tz_that_is_no_rule_is_named_and_the_locale_used(self):
        for tz, minutes_west, offset in UNREADABLE_TZ:
            with self.subTest(tz=tz):
                with Responder(answer_with(server_packet(T_JULY_2024)), SERVER):
                    quiet = run([LINUX_ADDRESS], env={"TZ": tz},
                                locale_offset_minutes=minutes_west)
                    verbose = run(["-v", LINUX_ADDRESS], env={"TZ": tz},
                                  locale_offset_minutes=minutes_west)
                self.assertRun(quiet, 0, tz_warning(tz) + time_line(T_JULY_2024, offset))
                self.assertEqual(verbose.returncode, 0, verbose)
                self.assertTrue(verbose.stdout.startswith(tz_warning(tz)), verbose)
                self.assertNotIn("Using timezone from ENV:TZ", verbose.stdout)
                self.assertIn(f"[INFO] Auto-detected Timezone offset from Locale: {offset} "
                              "seconds\n", verbose.stdout)
                self.assertTrue(verbose.stdout.endswith(time_line(T_JULY_2024, offset)),
                                verbose)

    def test_the_locale_offset_and_its_sign(self):
        with Responder(answer_with(GOOD), SERVER):
            for minutes_west, seconds_east in LOCALE_OFFSETS:
                with self.subTest(loc_GMTOffset=minutes_west):
                    result = run(["-v", LINUX_ADDRESS], locale_offset_minutes=minutes_west)
                    self.assertEqual(result.returncode, 0, result)
                    self.assertIn("[INFO] Auto-detected Timezone offset from Locale: "
                                  f"{seconds_east} seconds\n", result.stdout)
                    self.assertTrue(result.stdout.endswith(time_line(T_2024, seconds_east)),
                                    result)

    def test_an_empty_env_tz_counts_as_unset(self):
        with Responder(answer_with(GOOD), SERVER):
            result = run(["-v", LINUX_ADDRESS], env={"TZ": ""}, locale_offset_minutes=-60)
        self.assertNotIn("ENV:TZ", result.stdout)
        self.assertTrue(result.stdout.endswith(time_line(T_2024, 3600)), result)

    def test_without_preferences_the_default_locale_is_utc_and_no_warning(self):
        # locale.library's built-in default locale has loc_GMTOffset 0: a source, so -s
        # prints no warning on AROS.
        with Responder(answer_with(GOOD), SERVER):
            result = run(["-v", "-s", LINUX_ADDRESS])
        self.assertEqual(result.returncode, 0, result)
        self.assertNotIn("WARNING", result.stdout)
        self.assertIn("[INFO] Auto-detected Timezone offset from Locale: 0 seconds\n",
                      result.stdout)
        self.assertIn("[INFO] Note: AROS locale offset has no DST rules; verify vs. your "
                      "location.\n", result.stdout)


class HostileReplies(OnAros):
    def answers(self, cases, args=("-z", "0"), env=None):
        """Runs Tikora once per (name, packet, status, stdout) case, each against a responder
        of its own that answers with the case's packet: a run that goes wrong can never hand
        its reply on to the next case."""
        for name, packet, status, stdout in cases:
            with self.subTest(name):
                with Responder(answer_with(packet), SERVER):
                    self.assertRun(run([*args, LINUX_ADDRESS], env=env), status, stdout)

    def test_every_length(self):
        self.answers(LENGTHS)

    def test_every_mode_with_every_leap_indicator(self):
        self.answers(modes_and_leap_indicators())

    def test_era_boundaries_up_to_2106(self):
        for offset, points in ERA_BOUNDARIES:
            self.answers([(name, server_packet(n), 0, time_line(n, offset)) for name, n in points],
                         args=("-z", str(offset)))

    def test_era_boundaries_through_env_tz(self):
        for tz, points in ERA_THROUGH_TZ:
            with self.subTest(tz=tz):
                self.answers([(name, server_packet(n), 0, time_line(n, offset))
                              for name, n, offset in points], args=(), env={"TZ": tz})

    def test_odd_strata(self):
        self.answers(STRATA)


class SettingTheClock(OnAros):
    def test_s_sets_aros_clock_to_the_shown_local_time_and_never_linux(self):
        # Wall time less monotonic time stays put unless someone sets Linux's clock.
        linux_before = time.time() - time.monotonic()
        with Responder(answer_with(GOOD), SERVER):
            result = run(["-s", "-z", "3600", LINUX_ADDRESS], after=["Date"])
        linux_after = time.time() - time.monotonic()
        self.assertRun(result, 0, time_line(T_2024, 3600) +
                       "AROS software clock successfully updated.\n")
        # AROS's Date, right after: the local time that was set, give or take the second
        # that may have ticked over.
        shown = result.after[0].stdout
        self.assertRegex(shown, r"^\w+ 01-Jan-24 01:00:0[01]\n$")
        # Linux's clock went on as before, and hosted AROS had no capability to set it.
        self.assertLess(abs(linux_after - linux_before), 0.5)
        self.assertNotIn(aros_runner.CAPABILITY_SYS_TIME,
                         _capability_bits(result.capabilities.get("CapBnd", "0")))

    def test_s_in_summer_under_env_tz_sets_summer_time(self):
        for tz in (CET, "Europe/Berlin"):
            with self.subTest(tz=tz):
                with Responder(answer_with(server_packet(T_JULY_2024)), SERVER):
                    result = run(["-s", LINUX_ADDRESS], env={"TZ": tz}, after=["Date"])
                self.assertRun(result, 0, time_line(T_JULY_2024, 7200) +
                               "AROS software clock successfully updated.\n")
                self.assertRegex(result.after[0].stdout, r"^\w+ 01-Jul-24 02:00:0[01]\n$")

    def test_a_clock_outside_aros_range_is_left_alone(self):
        # 1977-12-31 23:00:00 local: before the clock's 1978 epoch. A set that went wrong
        # could land anywhere, so the clock is read before and after.
        ntp = NTP_TO_UNIX + calendar.timegm((1977, 12, 31, 23, 0, 0))
        with Responder(answer_with(server_packet(ntp)), SERVER):
            result = run(["-s", "-z", "0", LINUX_ADDRESS], before=["Date"], after=["Date"])
        self.assertRun(result, 0, time_line(ntp) +
                       "Time is outside the range supported by the AROS clock.\n")
        went_on = (date_seconds(result.after[0].stdout) -
                   date_seconds(result.before[0].stdout))
        self.assertGreaterEqual(went_on, 0, result)
        self.assertLess(went_on, 10, result)


class AgainstChronyd(OnAros):
    """Debian's chronyd on the Linux side of the tap; Tikora on AROS must show the second that
    ntpdig reads from the same server just before and just after it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        ntp_peers.require(ntp_peers.ntpdig_path(), "ntpdig (Debian's ntpsec-ntpdig)")
        cls.server = ntp_peers.chronyd("local stratum 8\n", address=LINUX_ADDRESS,
                                       clients=f"{AROS_ADDRESS}/24").__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__()

    def test_the_shown_second_agrees_with_ntpdig(self):
        for args, env, offset in [(["-z", "0"], None, 0), (["-z", "19800"], None, 19800),
                                  ([], {"TZ": "NST3:30"}, -12600)]:
            with self.subTest(args=args, env=env):
                before = ntp_peers.ntpdig_time(LINUX_ADDRESS)
                result = run([*args, LINUX_ADDRESS], env=env)
                after = ntp_peers.ntpdig_time(LINUX_ADDRESS)
                self.assertEqual(result.returncode, 0, result)
                self.assertLess(after - before, 30)
                candidates = {time_line(int(second) + NTP_TO_UNIX, offset)
                              for second in range(int(before), int(after) + 1)}
                self.assertIn(result.stdout, candidates, result)


def _capability_bits(hex_text):
    value = int(hex_text, 16)
    return {bit for bit in range(64) if value >> bit & 1}


if __name__ == "__main__":
    harness.enter_private_namespaces()
    network = aros_runner.setup_network()
    try:
        outcome = unittest.main(verbosity=2, exit=False).result
    finally:
        network.close()
    sys.exit(0 if outcome.wasSuccessful() else 1)
