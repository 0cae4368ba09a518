#!/usr/bin/env python3
"""scripts/zone-table on zoneinfo folders of our own, made of this machine's zone files: which
files are zones, which zones are left out, what it records of the tzdata, and what it refuses.
(The table that the build writes from the whole of tzdata is checked against the C library by
the unit tests.)"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.normpath(os.path.join(HERE, "..", "..", "scripts", "zone-table"))
ZONEINFO = os.environ.get("TIKORA_ZONEINFO", "/usr/share/zoneinfo")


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


def zone_file(name):
    with open(os.path.join(ZONEINFO, name), "rb") as f:
        return f.read()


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
