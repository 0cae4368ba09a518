#!/usr/bin/env python3
"""scripts/zone-table on zoneinfo folders of our own, made of this machine's zone files and of
zones zic builds from a few lines: which files are zones, which zones are left out, what it
records of the tzdata, and what it refuses; and its reading of a footer's dates against the C
library's.
(The table that the build writes from the whole of tzdata is checked against the C library by
the unit tests.)"""

import bisect
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
from importlib.machinery import SourceFileLoader
from importlib.util import module_from_spec, spec_from_loader

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "zone-table"))
ZONEINFO = os.environ.get("TIKORA_ZONEINFO", "/usr/share/zoneinfo")
# Debian's libc-bin puts zic in /usr/sbin, which a user's PATH may not hold.
ZIC = shutil.which("zic", path=os.pathsep.join([os.environ.get("PATH", ""), "/usr/sbin", "/sbin"]))


class Folder:
    """A zoneinfo folder in a temporary place: zone files copied from this machine's tzdata,
    links, and other files."""

    def __init__(self, test, version="2025b"):
        base = tempfile.mkdtemp(prefix="tikora-zone-table-")
        test.addCleanup(shutil.rmtree, base, ignore_errors=True)
        self.root = os.path.join(base, "zoneinfo")
        self.table = os.path.join(base, "zone_table_data.cpp")
        self.left_out = os.path.join(base, "zone_table_left_out.h")
        self.write("tzdata.zi", f"# version {version}\n# This zic input file is ours.\n")

    def path(self, name):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        return path

    def copy(self, name, source=None):
        shutil.copyfile(os.path.join(ZONEINFO, source or name), self.path(name))

    def link(self, name, target):
        os.symlink(target, self.path(name))

    def compile(self, source, footer=None):
        """Builds the zones of a zic source into the folder, with another footer if asked."""
        assert ZIC, "no zic (Debian's libc-bin has it)"
        path = os.path.join(os.path.dirname(self.root), "zones.zi")
        with open(path, "w") as f:
            f.write(source)
        result = subprocess.run([ZIC, "-d", self.root, path], capture_output=True, text=True)
        if result.returncode != 0:
            raise AssertionError(f"zic: {result.stderr}")
        if footer:
            for name in re.findall(r"^Zone\s+(\S+)", source, re.M):
                data = zone_bytes(self.path(name))
                self.write(name, data[:data.rindex(b"\n", 0, -1)] + f"\n{footer}\n".encode())

    def write(self, name, content):
        with open(self.path(name), "wb" if isinstance(content, bytes) else "w") as f:
            f.write(content)

    def run(self, *args):
        return subprocess.run(
            [sys.executable, TOOL, "--zoneinfo", self.root, *(args or (
                "--output", self.table, "--left-out", self.left_out))],
            capture_output=True, text=True)

    def names(self):
        """The names the table holds, from the comment on each entry's line."""
        with open(self.table) as f:
            source = f.read()
        entries = source.split("NAMES[] = {", 1)[1]
        return re.findall(r"^ +[0-9, ]+,  // (\S+)$", entries, re.M)

    def left_out_names(self):
        with open(self.left_out) as f:
            return re.findall(r'^    \{"([^"]+)", "[^"]+"\},$', f.read(), re.M)


def zone_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def zone_file(name):
    return zone_bytes(os.path.join(ZONEINFO, name))


def the_script():
    """scripts/zone-table as a module, for its parts."""
    loader = SourceFileLoader("zone_table", TOOL)
    module = module_from_spec(spec_from_loader("zone_table", loader))
    loader.exec_module(module)
    return module


def offsets_at(steps, moments):
    """The offsets that [(instant, offset from it on)] gives at each of the sorted moments."""
    offsets = []
    for (t, offset), (until, _) in zip(steps, steps[1:] + [(moments[-1] + 1, None)]):
        count = bisect.bisect_left(moments, until) - bisect.bisect_left(moments, t)
        offsets += [offset] * count
    return offsets


def first_difference(moments, found, wanted):
    """(moment, found, wanted) at the first moment where the offsets differ, or None: two
    lists of a hundred thousand offsets are too long for a diff."""
    return next(((moment, a, b) for moment, a, b in zip(moments, found, wanted) if a != b),
                None if len(found) == len(wanted) else ("lengths", len(found), len(wanted)))


# Central European summer time from 2020 on, but for a year that a row below leaves out: the
# footer zic writes for each is the rule of the other years, CET-1CEST,M3.5.0,M10.5.0/3.
def central_european(no_start=None, no_end=None):
    """Summer time begins every year but `no_start` and ends every year but `no_end`."""
    lines = []
    for month, save, letter, year in (("Mar", "1:00", "S", no_start), ("Oct", "0", "-", no_end)):
        spans = [(2020, "max")] if year is None else [(2020, year - 1), (year + 1, "max")]
        lines += [f"Rule Cut {first} {last} - {month} lastSun 1:00u {save} {letter}"
                  for first, last in spans]
    return "\n".join(lines + ["Zone Test/Zone 1:00 Cut CE%sT", ""])


# Eastern time on the United States' dates since 2007, but without summer time in 2027.
EASTERN_WITHOUT_2027 = """Rule Cut 2007 2026 - Mar Sun>=8 2:00 1:00 D
Rule Cut 2007 2026 - Nov Sun>=1 2:00 0 S
Rule Cut 2028 max - Mar Sun>=8 2:00 1:00 D
Rule Cut 2028 max - Nov Sun>=1 2:00 0 S
Zone Test/Zone -5:00 Cut E%sT
"""
EASTERN = """Rule Cut 2007 max - Mar Sun>=8 2:00 1:00 D
Rule Cut 2007 max - Nov Sun>=1 2:00 0 S
Zone Test/Zone -5:00 Cut E%sT
"""


# Rules that tzdata's footers do not use but a footer may: dates of every form, times below
# zero and beyond a day, offsets with seconds, summer time all year or below standard time.
UNUSUAL_RULES = [
    "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",
    "EST5EDT,0/0,J365/25",
    "AAA3BBB,J60/2,J300/2",
    "AAA3BBB,59/2,365/2",
    "AAA-1BBB,M1.1.0/0,M12.5.6/24",
    "<+0530>-5:30<+0630>,M4.1.6/167,M10.1.1/-167",
    "NZST-12:00:30NDT-13:45:15,M9.5.0/2:45:30,M4.1.0/3",
    "IST-1GMT0,M10.5.0,M3.5.0/1",
    "AAA-14BBB-12,M3.5.0,M10.5.0",
    "<+13>-13<+14>,M1.5.6/-100,M12.1.0/100",
]


def built(test, folder):
    result = folder.run()
    test.assertEqual((result.returncode, result.stderr), (0, ""), result)
    return folder


class ZoneTable(unittest.TestCase):
    def test_zones_and_links_and_nothing_else(self):
        folder = Folder(self)
        folder.copy("Europe/Berlin")
        folder.copy("America/Los_Angeles")
        folder.link("US/Pacific", "../America/Los_Angeles")
        folder.link("Etc/GMT+5", "/".join([ZONEINFO, "Etc/GMT+5"]))
        folder.copy("EST5EDT")
        # The same zones again, the machine's own, zic's defaults, the placeholder, and files
        # that are no zones.
        folder.copy("posix/Europe/Berlin", "Europe/Berlin")
        folder.copy("right/Europe/Berlin", "right/Europe/Berlin")
        folder.link("localtime", "/etc/localtime")
        folder.link("posixrules", "America/Los_Angeles")
        folder.copy("Factory")
        folder.copy("zone.tab")
        folder.copy("leapseconds")
        folder.link("Broken", "Nowhere/At_All")
        built(self, folder)
        self.assertEqual(folder.names(), ["America/Los_Angeles", "EST5EDT", "Etc/GMT+5",
                                          "Europe/Berlin", "US/Pacific"])
        self.assertEqual(folder.left_out_names(), [])
        with open(folder.table) as f:
            source = f.read()
        # A rule once, however many names share it.
        self.assertEqual(source.count('"PST8PDT,M3.2.0,M11.1.0'), 1)
        self.assertIn("from tzdata 2025b", source)
        self.assertIn('TZDATA_VERSION[] = "2025b";', source)

    def test_a_zone_whose_changes_its_footer_does_not_make_is_left_out(self):
        folder = Folder(self)
        folder.copy("Africa/Casablanca")
        folder.copy("Asia/Gaza")
        folder.copy("Europe/Berlin")
        built(self, folder)
        self.assertEqual(folder.names(), ["Europe/Berlin"])
        self.assertEqual(folder.left_out_names(), ["Africa/Casablanca", "Asia/Gaza"])
        with open(folder.left_out) as f:
            self.assertIn("ZONE_TABLE_CHECKED_FROM_YEAR = 2025;", f.read())
        with open(folder.table) as f:
            self.assertIn("Africa/Casablanca, Asia/Gaza.", f.read())

    def test_a_change_its_footer_makes_between_two_listed_ones(self):
        # Each zone agrees with its footer just before and at every change its file lists, so
        # only the instants between them show a summer time that the file skips or one that it
        # keeps over a winter. From the release's year through 2037, each hour of it.
        cases = [
            ("summer time skipped in 2027", central_european(2027, 2027), None, False),
            ("summer time kept over the winter of 2027", central_european(2028, 2027), None,
             False),
            ("summer time skipped in 2037", central_european(2037, 2037), None, False),
            ("summer time skipped in 2024, before the release", central_european(2024, 2024),
             None, True),
            ("summer time skipped in 2039, after 2037", central_european(2039, 2039), None,
             True),
            ("every year's summer time", central_european(), None, True),
            # A footer without dates: the C library takes the United States' dates for it and
            # the script reads it through the C library at each instant.
            ("a footer without dates, summer time skipped in 2027", EASTERN_WITHOUT_2027,
             "EST5EDT", False),
            ("a footer without dates, every year's summer time", EASTERN, "EST5EDT", True),
        ]
        script = the_script()
        for name, source, footer, taken in cases:
            with self.subTest(name):
                folder = Folder(self)
                folder.compile(source, footer)
                folder.copy("Europe/Berlin")
                built(self, folder)
                self.assertEqual(folder.names(),
                                 ["Europe/Berlin", "Test/Zone"] if taken else ["Europe/Berlin"])
                self.assertEqual(folder.left_out_names(), [] if taken else ["Test/Zone"])
                # The changes the file lists alone, as the check was before, let every one in.
                changes, first_offset, rule = script.read_zone_file(
                    "Test/Zone", folder.path("Test/Zone"))
                reader = script.RuleReader()
                try:
                    self.assertTrue(script.agrees_at_changes(
                        changes, first_offset, rule, script.year_start(2025), reader))
                finally:
                    reader.close()

    def test_a_rule_s_own_dates_are_the_c_library_s(self):
        # The script finds a footer's changes from its dates and asks the C library only there:
        # every footer of this machine's tzdata and the unusual ones, against the C library at
        # every hour of the grid and just before and at each change found (a rule without
        # dates, one offset for ever, at each year's first hour).
        script = the_script()
        rules = {script.read_zone_file(name, path)[2]
                 for name, path in script.zone_files(ZONEINFO)}
        start = script.year_start(2025)
        grid = set(range(start, script.GRID_END, script.GRID_STEP))
        years = {script.year_start(year) for year in range(2025, 2038)}
        reader = script.RuleReader()
        try:
            for rule in sorted(rules) + UNUSUAL_RULES:
                with self.subTest(rule):
                    steps = script.rule_steps(rule, start, script.GRID_END)
                    self.assertIsNotNone(steps)
                    moments = sorted((grid if "," in rule else years)
                                     | {m for t, _ in steps[1:] for m in (t - 1, t)})
                    self.assertEqual(first_difference(moments, offsets_at(steps, moments),
                                                      reader.offsets(rule, moments)), None)
            # A rule without dates is the C library's to read.
            self.assertIsNone(script.rule_steps("EST5EDT", start, script.GRID_END))
        finally:
            reader.close()

    def test_a_rule_the_c_library_reads_otherwise_is_the_c_library_s(self):
        # Should the script read a rule's dates wrong, the C library's word at the changes it
        # found gives it away, and the C library is asked at every instant of the grid.
        script = the_script()
        rule, start = "CET-1CEST,M3.5.0,M10.5.0/3", script.year_start(2025)
        grid = list(range(start, script.GRID_END, script.GRID_STEP))
        script.rule_steps = lambda rule, since, end: [(since, 3600), (since + 86400 * 180, 7200)]
        reader = script.RuleReader()
        try:
            steps = script.footer_steps(rule, start, reader)
            self.assertEqual(first_difference(grid, offsets_at(steps, grid),
                                              reader.offsets(rule, grid)), None)
        finally:
            reader.close()

    def test_changes_before_the_tzdata_release_s_year_are_history(self):
        # Mexico City's last summer time ended on 30 October 2022 and its footer has none:
        # tzdata of 2022 must answer for 2022 and leaves it out, tzdata of 2023 takes it.
        for version, names in (("2022g", ["Europe/Berlin"]),
                               ("2023a", ["America/Mexico_City", "Europe/Berlin"])):
            with self.subTest(version=version):
                folder = Folder(self, version)
                folder.copy("America/Mexico_City")
                folder.copy("Europe/Berlin")
                built(self, folder)
                self.assertEqual(folder.names(), names)

    def test_the_version_is_tzdata_zi_s(self):
        folder = Folder(self, "2031c")
        result = folder.run("--tzdata-version")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, "2031c\n", ""))

    def test_what_it_refuses(self):
        berlin = zone_file("Europe/Berlin")
        version_1 = b"TZif" + bytes(16) + bytes(24)
        cases = [
            ("no tzdata.zi", None, None, "tzdata.zi: No such file or directory"),
            ("no version line", "tzdata.zi", "# zic input\n", "no '# version' line"),
            ("a version 1 file", "Old/Zone", version_1, "Old/Zone: a version 1 zone file"),
            ("cut short", "Short/Zone", berlin[:300], "Short/Zone: the zone file ends early"),
            ("cut in its second part", "Short/Zone", berlin[:1000],
             "Short/Zone: the zone file ends early"),
            ("no footer", "No/Footer", berlin[:berlin.rindex(b"\n", 0, -1)],
             "No/Footer: no rule after the last newline pair"),
            ("a name the decoder cannot hold", "Bad Name", berlin, "'Bad Name': not a name"),
            ("no zones", None, None, "no zone files"),
            ("every zone left out", "Africa/Casablanca", zone_file("Africa/Casablanca"),
             "every zone left out"),
        ]
        for name, file, content, message in cases:
            with self.subTest(name):
                folder = Folder(self)
                if name == "no tzdata.zi":
                    os.remove(folder.path("tzdata.zi"))
                elif file:
                    folder.write(file, content)
                result = folder.run()
                self.assertNotEqual(result.returncode, 0, result)
                self.assertIn(message, result.stderr)
                self.assertFalse(os.path.exists(folder.table))


if __name__ == "__main__":
    unittest.main(verbosity=2)
