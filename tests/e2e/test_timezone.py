#!/usr/bin/env python3
"""Where local time comes from without -z: TZ, the host zone standing in for the locale, UTC."""

import unittest

import harness
from cases import ENV_TZ, T_2024, T_JULY_2024, time_line
from harness import PrivateEtc, base_environment, run_tikora
from ntp_responder import Responder, answer_with, server_packet

WINTER = T_2024
SUMMER = T_JULY_2024 + 12 * 3600  # 2024-07-01 12:00:00 UTC
ZONES = "/usr/share/zoneinfo"
WARNING = ("WARNING: Setting clock with no timezone source (-z / ENV:TZ / locale). "
           "UTC will be used.\n")
NOTE = "[INFO] Note: AROS locale offset has no DST rules; verify vs. your location.\n"


def shown(run):
    """The date and time of the result line."""
    for line in run.stdout.splitlines():
        if line.startswith("Time from 127.0.0.1: "):
            return line[len("Time from 127.0.0.1: "):]
    return None


class TzVariable(unittest.TestCase):
    def run_at(self, ntp_seconds, args, tz):
        with Responder(answer_with(server_packet(ntp_seconds))):
            return run_tikora([*args, "127.0.0.1"], env=base_environment(tz=tz))

    def test_zone_names_and_rule_strings_follow_daylight_saving(self):
        cases = [
            ("Europe/Berlin", WINTER, "01-Jan-24 01:00:00"),
            ("Europe/Berlin", SUMMER, "01-Jul-24 14:00:00"),
            ("America/New_York", WINTER, "31-Dec-23 19:00:00"),
            ("America/New_York", SUMMER, "01-Jul-24 08:00:00"),
            ("Asia/Kolkata", SUMMER, "01-Jul-24 17:30:00"),
            ("EST5EDT,M3.2.0,M11.1.0", WINTER, "31-Dec-23 19:00:00"),
            ("EST5EDT,M3.2.0,M11.1.0", SUMMER, "01-Jul-24 08:00:00"),
            ("<+0545>-5:45", WINTER, "01-Jan-24 05:45:00"),
        ]
        for tz, ntp_seconds, expected in cases:
            with self.subTest(tz=tz, ntp_seconds=ntp_seconds):
                run = self.run_at(ntp_seconds, ["-v"], tz)
                self.assertEqual(run.returncode, 0, run)
                self.assertTrue(run.stdout.startswith("[INFO] Using timezone from ENV:TZ\n"), run)
                self.assertNotIn("Locale", run.stdout)
                self.assertEqual(shown(run), expected)

    def test_the_rules_of_the_aros_table_give_the_same_local_time_here(self):
        # The ENV:TZ table that hosted AROS and the board run: the C library's TZ here.
        for tz, ntp_seconds, offset in ENV_TZ:
            with self.subTest(tz=tz, ntp_seconds=ntp_seconds):
                run = self.run_at(ntp_seconds, [], tz)
                self.assertEqual((run.returncode, run.stdout),
                                 (0, time_line(ntp_seconds, offset, server="127.0.0.1")), run)

    def test_an_offset_on_the_command_line_wins_over_tz(self):
        run = self.run_at(SUMMER, ["-v", "-s", "-z", "0"], "Europe/Berlin")
        self.assertEqual(run.returncode, 0, run)
        self.assertNotIn("ENV:TZ", run.stdout)
        self.assertNotIn("WARNING", run.stdout)
        self.assertEqual(shown(run), "01-Jul-24 12:00:00")

    def test_setting_the_clock_under_tz_gives_the_dst_note(self):
        run = self.run_at(SUMMER, ["-v", "-s"], "Europe/Berlin")
        self.assertIn(NOTE, run.stdout)
        self.assertNotIn("WARNING", run.stdout)


class HostZoneAsLocale(unittest.TestCase):
    """The locale's offset on this host is the host zone's (/etc/localtime), whatever TZ is."""

    def run_with_etc(self, etc, args, tz=None, ntp_seconds=WINTER):
        with Responder(answer_with(server_packet(ntp_seconds))):
            return run_tikora([*args, "127.0.0.1"], env=base_environment(tz=tz),
                              wrapper=etc.wrapper())

    def test_fixed_offset_zones(self):
        cases = [
            ("Asia/Kolkata", 19800, "01-Jan-24 05:30:00"),
            ("Etc/GMT+5", -18000, "31-Dec-23 19:00:00"),
            ("Asia/Kathmandu", 20700, "01-Jan-24 05:45:00"),
            ("Etc/UTC", 0, "01-Jan-24 00:00:00"),
        ]
        for zone, offset, expected in cases:
            for tz in (None, ""):  # an empty TZ counts as no TZ
                with self.subTest(zone=zone, tz=tz):
                    with PrivateEtc(links={"localtime": f"{ZONES}/{zone}"}) as etc:
                        run = self.run_with_etc(etc, ["-v", "-s"], tz=tz)
                    self.assertEqual(run.returncode, 0, run)
                    self.assertTrue(run.stdout.startswith(
                        f"[INFO] Auto-detected Timezone offset from Locale: {offset} seconds\n"),
                        run)
                    # An offset of 0 is a source too: no warning.
                    self.assertNotIn("WARNING", run.stdout)
                    self.assertEqual(shown(run), expected)

    def test_the_offset_is_fixed_all_year(self):
        # A locale has no daylight-saving rules: the offset of this moment is used for a summer
        # instant as for a winter one.
        with PrivateEtc(links={"localtime": f"{ZONES}/Asia/Kolkata"}) as etc:
            run = self.run_with_etc(etc, [], ntp_seconds=SUMMER)
        self.assertEqual(shown(run), "01-Jul-24 17:30:00")

    def test_a_copied_zone_file_works_as_well_as_a_link(self):
        with open(f"{ZONES}/Asia/Kolkata", "rb") as zone:
            content = zone.read()
        with PrivateEtc(files={"localtime": content}) as etc:
            run = self.run_with_etc(etc, [])
        self.assertEqual(shown(run), "01-Jan-24 05:30:00")

    def test_no_usable_zone_file_means_no_locale(self):
        cases = [
            ("absent", PrivateEtc(remove=["localtime"])),
            ("not a zone file", PrivateEtc(files={"localtime": "UTC+2\n"})),
            ("empty", PrivateEtc(files={"localtime": ""})),
            ("dangling link", PrivateEtc(links={"localtime": "/nonexistent/zone"})),
        ]
        for name, etc in cases:
            for verbose in ([], ["-v"]):
                with self.subTest(name, verbose=verbose):
                    with etc:
                        run = self.run_with_etc(etc, [*verbose, "-s"])
                    self.assertEqual(run.returncode, 0, run)
                    self.assertNotIn("Locale", run.stdout)
                    self.assertTrue(run.stdout.startswith(WARNING), run)
                    self.assertEqual(shown(run), "01-Jan-24 00:00:00")
                    self.assertNotIn(NOTE, run.stdout)

    def test_without_set_there_is_no_warning(self):
        with PrivateEtc(remove=["localtime"]) as etc:
            run = self.run_with_etc(etc, ["-v"])
        self.assertNotIn("WARNING", run.stdout)
        self.assertEqual(shown(run), "01-Jan-24 00:00:00")

    def test_an_offset_of_zero_on_the_command_line_is_a_source(self):
        with PrivateEtc(remove=["localtime"]) as etc:
            run = self.run_with_etc(etc, ["-s", "-z", "0"])
        self.assertNotIn("WARNING", run.stdout)

    def test_tz_still_wins_over_the_host_zone(self):
        with PrivateEtc(links={"localtime": f"{ZONES}/Asia/Kolkata"}) as etc:
            run = self.run_with_etc(etc, ["-v"], tz="America/New_York")
        self.assertTrue(run.stdout.startswith("[INFO] Using timezone from ENV:TZ\n"), run)
        self.assertEqual(shown(run), "31-Dec-23 19:00:00")


if __name__ == "__main__":
    harness.enter_private_namespaces()
    unittest.main(verbosity=2)
