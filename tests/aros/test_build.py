#!/usr/bin/env python3
"""What the AROS build must deliver, checked on the files themselves: AROS ELF executables for
the right machine with nothing left undefined, the $VER string the Version command reads, the
board's program under its size limit (the minimal client's size beside it), the release
archive as a user unpacks it, and the archive the same, byte for byte, from every build of one
commit.

Paths come from CTest's environment (tests/aros/CMakeLists.txt)."""

import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
from datetime import datetime

import release_archive  # the archive as a user unpacks it, its icons as icon.library reads them
from source_date import source_date_epoch

PROGRAM = os.environ.get("TIKORA_AROS_PROGRAM", "")          # the stripped Tikora
UNSTRIPPED = os.environ.get("TIKORA_AROS_UNSTRIPPED", "")    # the linker's output
MINIMAL = os.environ.get("TIKORA_AROS_MINIMAL", "")          # the stripped minimal client
ARCHIVE = os.environ.get("TIKORA_AROS_ARCHIVE", "")
ARCHITECTURE = os.environ.get("TIKORA_AROS_ARCHITECTURE", "")  # aarch64-aros or x86_64-aros
VERSION = os.environ.get("TIKORA_VERSION", "")
READELF = os.environ.get("TIKORA_AROS_READELF", "readelf")
NM = os.environ.get("TIKORA_AROS_NM", "nm")
SIZE_REPORT = os.environ.get("TIKORA_AROS_SIZE_REPORT", "")
PRESET = os.environ.get("TIKORA_AROS_PRESET", "")  # the configure preset of this build
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
# The bytes the stripped program must stay under, on the board; none elsewhere (the size is
# then reported, and the check shows as skipped, never as passed).
SIZE_LIMIT = int(os.environ.get("TIKORA_AROS_SIZE_LIMIT") or "0") or None

MACHINE = {"aarch64-aros": "AArch64", "x86_64-aros": "Advanced Micro Devices X86-64"}
VER_PATTERN = re.compile(rb"\$VER: ([^\0\n]*)")


def run(command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"{command}: exit {done.returncode}\n{done.stderr}")
    return done.stdout


def elf_header(path):
    fields = {}
    for line in run([READELF, "-h", path]).splitlines():
        key, _, value = line.partition(":")
        fields[key.strip()] = value.strip()
    return fields


def version_strings(path):
    with open(path, "rb") as f:
        return [m.decode("ascii", "replace") for m in VER_PATTERN.findall(f.read())]


class Executables(unittest.TestCase):
    def test_aros_elf_for_the_machine(self):
        for path in (PROGRAM, UNSTRIPPED, MINIMAL):
            with self.subTest(path=path):
                header = elf_header(path)
                self.assertEqual(header["Class"], "ELF64")
                self.assertEqual(header["OS/ABI"], "AROS")
                # AROS loads relocatable objects and relocates them itself.
                self.assertTrue(header["Type"].startswith("REL"), header["Type"])
                self.assertEqual(header["Machine"], MACHINE[ARCHITECTURE])

    def test_nothing_undefined(self):
        # collect-aros refuses a link with undefined symbols; this checks what came out of it.
        for path in (PROGRAM, UNSTRIPPED):
            with self.subTest(path=path):
                self.assertEqual(run([NM, "-u", path]).split(), [])

    def test_version_string(self):
        found = version_strings(PROGRAM)
        self.assertEqual(len(found), 1, found)
        match = re.fullmatch(r"Tikora (\S+) \((\d\d)\.(\d\d)\.(\d{4})\)", found[0])
        self.assertIsNotNone(match, found[0])
        self.assertEqual(match.group(1), VERSION)
        datetime(int(match.group(4)), int(match.group(3)), int(match.group(2)))

    def test_size_under_the_limit(self):
        program = os.path.getsize(PROGRAM)
        minimal = os.path.getsize(MINIMAL)
        ratio = program / minimal
        sections = {}
        for path in (PROGRAM, MINIMAL):
            sizes = {}
            for line in run([READELF, "-S", "-W", path]).splitlines():
                m = re.match(r"\s*\[\s*\d+\]\s+(\.\S+)\s+(\S+)\s+\S+\s+\S+\s+([0-9a-f]+)", line)
                if m and m.group(1) in (".text", ".rodata", ".data", ".bss"):
                    sizes[m.group(1)] = int(m.group(3), 16)
            sections[path] = sizes
        rows = [
            f"| {name} | {os.path.getsize(path):,} | " +
            " | ".join(f"{sections[path].get(s, 0):,}" for s in (".text", ".rodata", ".data", ".bss")) +
            " |"
            for name, path in (("Tikora", PROGRAM), ("minimal client", MINIMAL))]
        report = "\n".join([
            f"Stripped {ARCHITECTURE} executables (bytes):",
            "",
            "| | file | .text | .rodata | .data | .bss |",
            "|---|---:|---:|---:|---:|---:|",
            *rows,
            "",
            f"Tikora / minimal client: {ratio:.3f}",
            f"Tikora: {program:,} bytes "
            f"({f'limit: under {SIZE_LIMIT:,}' if SIZE_LIMIT else 'no limit on this platform'})",
            ""])
        print(report)
        if SIZE_REPORT:
            with open(SIZE_REPORT, "w") as f:
                f.write(report)
        if SIZE_LIMIT is None:
            self.skipTest(f"{ARCHITECTURE}: the size is reported, the limit is the board's")
        self.assertLess(program, SIZE_LIMIT)


# The files of the release archive and where the build made each of them.
BUILD_DIR = os.path.dirname(ARCHIVE)
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RELEASE_FILES = {
    "Tikora.info": os.path.join(BUILD_DIR, "release-icons", "Tikora.info"),
    "Tikora/Tikora": PROGRAM,
    "Tikora/Tikora.guide": os.path.join(BUILD_DIR, "release-texts", "Tikora.guide"),
    "Tikora/Tikora.guide.info": os.path.join(BUILD_DIR, "release-icons", "Tikora.guide.info"),
    "Tikora/Tikora.readme": os.path.splitext(ARCHIVE)[0] + ".readme",
    "Tikora/History": os.path.join(SOURCE_DIR, "aros", "release", "History"),
    "Tikora/LICENSE": os.path.join(SOURCE_DIR, "LICENSE"),
    "Tikora/dhclient.conf": os.path.join(SOURCE_DIR, "aros", "release", "dhclient.conf"),
    "Tikora/S/Tikora-Sync": os.path.join(SOURCE_DIR, "aros", "release", "S", "Tikora-Sync"),
    "Tikora/S/Tikora-Keep": os.path.join(SOURCE_DIR, "aros", "release", "S", "Tikora-Keep"),
}
# Aminet's readme: the fields it knows, those an upload must have, and the fixed list of
# Architecture values.
AMINET_FIELDS = {"Short", "Uploader", "Author", "Type", "Version", "Replaces", "Architecture",
                 "Requires", "Distribution", "Kurz"}
AMINET_REQUIRED = {"Short", "Uploader", "Author", "Type", "Version", "Architecture",
                   "Distribution"}
AMINET_ARCHITECTURES = {"m68k-amigaos", "ppc-morphos", "ppc-amigaos", "i386-aros",
                        "x86_64-aros", "ppc-aros", "arm-aros", "ppc-warpup", "ppc-powerup",
                        "generic"}
# Aminet has no aarch64-aros: the nearest value, and what Requires must say instead.
AMINET_ARCHITECTURE = {"aarch64-aros": "arm-aros", "x86_64-aros": "x86_64-aros"}
PLATFORM_WORDS = {"aarch64-aros": ("AArch64", "64-bit ARM"), "x86_64-aros": ("x86-64",)}
# Aminet's limits: file names, the Short description, the width of a line.
NAME_LIMIT, SHORT_LIMIT, LINE_LIMIT = 30, 40, 78


def listed_names(listing):
    """The names in a listing of lha's or lhasa's: the last column of each line between the
    two rules of dashes under the heading and above the total."""
    lines = listing.splitlines()
    rules = [number for number, line in enumerate(lines) if line.startswith("----------")]
    if len(rules) != 2:
        raise AssertionError(f"not a listing:\n{listing}")
    return sorted(line.split()[-1] for line in lines[rules[0] + 1:rules[1]])


def zone_table(text):
    """The common zones' table of a text: its lines of a place, then a POSIX rule."""
    return dict(re.findall(r"^ +([A-Za-z][A-Za-z ]*?) {2,}([A-Z]{3,}[-0-9:][^\s]*)$", text,
                           re.M))


class ReleaseArchive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.folder)
        cls.files = release_archive.unpack(ARCHIVE, cls.folder)
        # The texts as a user reads them, from the archive.
        with open(cls.unpacked("Tikora/Tikora.readme"), encoding="latin-1") as f:
            cls.readme = f.read()
        with open(cls.unpacked("Tikora/Tikora.guide"), encoding="latin-1") as f:
            cls.guide = f.read()

    @classmethod
    def unpacked(cls, name):
        return cls.files[name]

    def test_names_side_by_side(self):
        machine = ARCHITECTURE.removesuffix("-aros")
        self.assertEqual(os.path.basename(ARCHIVE), f"Tikora-{VERSION}-{machine}.lha")
        readme = RELEASE_FILES["Tikora/Tikora.readme"]
        self.assertTrue(os.path.isfile(readme), readme)
        for path in (ARCHIVE, readme):
            self.assertLessEqual(len(os.path.basename(path)), NAME_LIMIT, path)

    def test_listing(self):
        expected = sorted(["Tikora/", "Tikora/S/", *RELEASE_FILES])
        for lister in (["lha", "l"], ["lhasa", "-l"]):
            with self.subTest(lister=lister[0]):
                self.assertEqual(listed_names(run([*lister, ARCHIVE])), expected)
        run(["lhasa", "-t", ARCHIVE])  # every member's CRC

    def test_unpacked_files_are_the_builds(self):
        self.assertEqual(sorted(self.files), sorted(RELEASE_FILES))
        for name, built in RELEASE_FILES.items():
            with self.subTest(name), open(self.unpacked(name), "rb") as a, \
                    open(built, "rb") as b:
                self.assertEqual(a.read(), b.read(), f"{name} differs from {built}")

    def test_program_is_this_build(self):
        inside = self.unpacked("Tikora/Tikora")
        self.assertEqual(elf_header(inside)["OS/ABI"], "AROS")
        self.assertEqual(elf_header(inside)["Machine"], MACHINE[ARCHITECTURE])
        self.assertEqual(version_strings(inside), version_strings(PROGRAM))

    def test_icons(self):
        # As icon.library reads them (release_archive), drawn from the pictures in the source.
        pictures = os.path.join(SOURCE_DIR, "aros", "release", "icons")
        with open(self.unpacked("Tikora.info"), "rb") as f:
            release_archive.check_drawer(
                self, f.read(), release_archive.read_picture(os.path.join(pictures, "drawer.txt")))
        with open(self.unpacked("Tikora/Tikora.guide.info"), "rb") as f:
            release_archive.check_guide(
                self, f.read(), release_archive.read_picture(os.path.join(pictures, "guide.txt")))

    def test_readme_fields(self):
        # "Field: value" lines up to the first empty line, Short the first of them.
        head, _, text = self.readme.partition("\n\n")
        lines = head.splitlines()
        self.assertTrue(lines[0].startswith("Short:"), lines[0])
        fields = {}
        for line in lines:
            key, colon, value = line.partition(":")
            self.assertTrue(colon and key in AMINET_FIELDS, line)
            self.assertNotIn(key, fields, line)
            fields[key] = value.strip()
        self.assertLessEqual(set(AMINET_REQUIRED) | {"Requires"}, set(fields))
        self.assertTrue(all(fields.values()), fields)
        # What the program does, not its name or version; where Architecture is Aminet's
        # nearest value, which shows the archive to another CPU's users too, that it runs on
        # this one only.
        self.assertLessEqual(len(fields["Short"]), SHORT_LIMIT)
        for word in ("Tikora", VERSION, "AROS", "aarch64"):
            self.assertNotIn(word, fields["Short"])
        if fields["Architecture"] != ARCHITECTURE:
            for name in ("Short", "Requires"):
                self.assertIn(PLATFORM_WORDS[ARCHITECTURE][0], fields[name], name)
                self.assertRegex(fields[name], r"\bonly\b", name)
        self.assertRegex(fields["Uploader"], r"^[^\s@()]+@[^\s@()]+\.[^\s@()]+ \([^()]+\)$")
        # Aminet's TCP networking, as doc/aros.md says why.
        self.assertEqual(fields["Type"], "comm/tcp")
        self.assertEqual(fields["Version"], VERSION)
        self.assertIn(fields["Architecture"], AMINET_ARCHITECTURES)
        self.assertEqual(fields["Architecture"], AMINET_ARCHITECTURE[ARCHITECTURE])
        for word in ("AROSTCP", *PLATFORM_WORDS[ARCHITECTURE]):
            self.assertIn(word, fields["Requires"])
        self.assertEqual(fields["Distribution"], "Aminet")
        # The licence is told in the text.
        self.assertIn("MIT licence", " ".join(text.split()))
        self.assertIn("Tikora/LICENSE", text)
        for word in PLATFORM_WORDS[ARCHITECTURE]:
            self.assertIn(word, text)

    def test_readme_is_plain_ascii_of_78_columns(self):
        with open(RELEASE_FILES["Tikora/Tikora.readme"], "rb") as f:
            data = f.read()
        self.assertTrue(data.endswith(b"\n"))
        for number, line in enumerate(data.split(b"\n"), 1):
            with self.subTest(line=number):
                self.assertTrue(all(0x20 <= byte < 0x7F for byte in line), line)
                self.assertLessEqual(len(line), LINE_LIMIT, line)

    def test_readme_time_zones_are_the_guides(self):
        readme = zone_table(self.readme)
        self.assertEqual(readme, zone_table(self.guide))
        self.assertIn("CET-1CEST,M3.5.0,M10.5.0/3", readme.values())
        self.assertIn("SetEnv SAVE TZ ", self.readme)

    def test_history(self):
        # The newest entry is the version built; the guide's History node, linked from the
        # main node, names the same versions in the same order as the History file.
        with open(self.unpacked("Tikora/History"), encoding="ascii") as f:
            history = re.findall(r"^(\d+\.\d+\.\d+)$", f.read(), re.M)
        self.assertEqual(history[:1], [VERSION])
        node = re.search(r"^@NODE History .*?^@ENDNODE", self.guide, re.M | re.S)
        self.assertIsNotNone(node)
        self.assertEqual(re.findall(r"^@\{b\}(\d+\.\d+\.\d+)@\{ub\}$", node.group(0), re.M),
                         history)
        main = re.search(r"^@NODE Main .*?^@ENDNODE", self.guide, re.M | re.S).group(0)
        self.assertRegex(main, r'@\{"[^"]*" LINK History\}')

    def test_guide_is_amigaguide(self):
        guide = self.guide
        self.assertTrue(guide.startswith("@DATABASE"))
        self.assertIn(f"@$VER: Tikora.guide {VERSION} (", guide)
        nodes = re.findall(r"^@NODE (\S+)", guide, re.M)
        self.assertEqual(len(nodes), len(re.findall(r"^@ENDNODE", guide, re.M)))
        self.assertEqual(nodes[0], "Main")
        # Every link leads to a node of the document.
        for target in re.findall(r'@\{"[^"]*" LINK (\S+?)\}', guide):
            self.assertIn(target, nodes)
        for topic in ("-s", "-z", "-v", "-h", "ENV:TZ", "Locale", "RC 1", "S:User-Startup"):
            self.assertIn(topic, guide)


class Reproducible(unittest.TestCase):
    """The release from this commit is the same bytes whoever builds it, wherever and whenever:
    every stamp is the source's date (source_date), the entries go in in the build's order,
    not the file system's, and the headers carry nothing of the packing machine."""

    # The drawer first, then what it holds, then its icon.
    ORDER = ["Tikora/", "Tikora/S/", "Tikora/Tikora", "Tikora/Tikora.readme",
             "Tikora/Tikora.guide", "Tikora/Tikora.guide.info", "Tikora/History", "Tikora/LICENSE",
             "Tikora/dhclient.conf", "Tikora/S/Tikora-Sync", "Tikora/S/Tikora-Keep", "Tikora.info"]

    def test_each_entry_has_the_source_s_date_and_nothing_of_the_machine(self):
        with open(ARCHIVE, "rb") as f:
            entries = release_archive.archive_entries(f.read())
        self.assertEqual([entry["name"] for entry in entries], self.ORDER)
        epoch = source_date_epoch(SOURCE_DIR)
        for entry in entries:
            with self.subTest(entry["name"]):
                self.assertEqual(entry["stamp"], epoch)
                # Levels 0 and 1 keep an MS-DOS stamp in the packer's local time.
                self.assertEqual(entry["level"], 2)
                # The header's CRC and the names alone: no Unix permissions, owner or group,
                # by number (0x50, 0x51) or by name (0x52, 0x53).
                self.assertLessEqual(set(entry["extended"]), {0x00, 0x01, 0x02})
        # The dates the texts and the program carry are the source's day too.
        day = time.strftime("%d.%m.%Y", time.gmtime(epoch))
        self.assertEqual(version_strings(PROGRAM), [f"Tikora {VERSION} ({day})"])
        with open(RELEASE_FILES["Tikora/Tikora.guide"], encoding="latin-1") as f:
            self.assertIn(f"@$VER: Tikora.guide {VERSION} ({day})", f.read())

    def test_two_more_builds_in_two_folders_give_the_same_bytes(self):
        # One after the other, a few seconds apart, in folders of different paths: a stamp from
        # the clock, a path or a listing's order would show.
        self.assertTrue(PRESET, "TIKORA_AROS_PRESET is not set")
        names = [os.path.basename(path) for path in (ARCHIVE, RELEASE_FILES["Tikora/Tikora.readme"])]
        with tempfile.TemporaryDirectory(prefix="tikora-rebuild-") as folder:
            built = []
            for build in (os.path.join(folder, "one"), os.path.join(folder, "a", "second")):
                run([CMAKE, "--preset", PRESET, "-S", SOURCE_DIR, "-B", build,
                     "-DBUILD_TESTING=OFF"])
                run([CMAKE, "--build", build, "--target", "release", "-j4"])
                built.append(build)
                time.sleep(1.1)
            for name in names:
                with self.subTest(name), open(os.path.join(BUILD_DIR, name), "rb") as f:
                    here = f.read()
                    for build in built:
                        with open(os.path.join(build, name), "rb") as g:
                            self.assertTrue(g.read() == here, f"{build}/{name} differs")


if __name__ == "__main__":
    unittest.main(verbosity=2)
