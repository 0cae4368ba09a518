#!/usr/bin/env python3
"""The conventions of a well-made command-line tool: the manual page, the install rules, the
Debian package and the $VER version string that the target's Version command reads.

Paths come from CTest's environment (tests/conventions/CMakeLists.txt)."""

import gzip
import io
import os
import re
import shlex
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest
from datetime import datetime

import amigaguide
from source_date import source_date_epoch

BINARY = os.environ.get("TIKORA_BINARY", "")
BUILD_DIR = os.environ.get("TIKORA_BUILD_DIR", "")
VERSION = os.environ.get("TIKORA_VERSION", "")
MANUAL_PAGE = os.environ.get("TIKORA_MANUAL_PAGE", "")
SOURCE_DIR = os.environ.get("TIKORA_SOURCE_DIR", "")
CMAKE = os.environ.get("CMAKE_COMMAND", "cmake")
CPACK = os.environ.get("CPACK_COMMAND", "cpack")
# A command prefix for running the program (an emulator when it is built for another CPU), and
# the strip that knows the program's format.
RUNNER = shlex.split(os.environ.get("TIKORA_RUNNER", ""))
STRIP = os.environ.get("STRIP_COMMAND") or "strip"

# As the target's Version command reads it: "$VER: " then name, version, (dd.mm.yyyy).
VER_PATTERN = re.compile(rb"\$VER: ([^\0\n]*)")
VER_FORMAT = re.compile(r"^Tikora (\d+\.\d+(?:\.\d+)?) \((\d\d)\.(\d\d)\.(\d{4})\)$")


def run(command, **options):
    return subprocess.run(command, capture_output=True, timeout=120, **options)


def page_source(page):
    """The roff text of a manual page, installed compressed or not."""
    opener = gzip.open if page.endswith(".gz") else open
    with opener(page, "rb") as f:
        return f.read()


def groff_warnings(page):
    """What groff says about a manual page with every warning enabled; empty when clean."""
    done = run(["groff", "-man", "-Tutf8", "-ww", "-z"], input=page_source(page))
    return done.stderr.decode("utf-8", "replace") + (
        f"groff exit status {done.returncode}\n" if done.returncode else "")


def rendered_section(page, name):
    """One section of the page as a reader sees it, in plain ASCII, every paragraph on one line
    (so that no line break or hyphenation splits a phrase), blanks run together."""
    done = run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=5000n", "-rHY=0"],
               input=page_source(page))
    assert done.returncode == 0, done
    text = done.stdout.decode("ascii", "replace")
    section = text.split(f"\n{name}\n", 1)[1]
    section = re.split(r"\n[A-Z][A-Z ]+\n", section, maxsplit=1)[0]
    return " ".join(section.split())


# The stages whose failures end a run with status 1. A failed clock stage prints its own line
# but leaves the status at 0 (system_clock.cpp), so its messages are not among them.
FAILING_STAGES = ["tikora.cpp", "sntp_query.cpp", "time_report.cpp"]
FAILURE_BLOCK = re.compile(r"\{([^{}]*?)\breturn (?:STATUS_FAILED|SCAN_END_FAILURE);", re.DOTALL)
MESSAGE = re.compile(r'\b(?:puts|printf|report_error)\(\s*"((?:[^"\\]|\\.)*)"')


def failure_messages():
    """The first line of every message a failing stage prints just before it gives up, up to
    its first conversion or line break: what a user sees and looks up."""
    found = []
    for name in FAILING_STAGES:
        with open(os.path.join(SOURCE_DIR, "src", name)) as f:
            code = f.read()
        for block in FAILURE_BLOCK.findall(code):
            message = MESSAGE.search(block)
            if message:  # a block without one passes on a failure already reported
                text = re.split(r"%|\\n", message.group(1))[0].strip()
                if text not in found:
                    found.append(text)
    return found


def version_strings(path):
    with open(path, "rb") as f:
        data = f.read()
    return [match.decode("ascii", "replace") for match in VER_PATTERN.findall(data)]


def usage_text():
    done = run([*RUNNER, BINARY, "-h"])
    assert done.returncode == 0, done
    return done.stdout.decode()


def check_version_string(test, path):
    found = version_strings(path)
    test.assertEqual(len(found), 1, f"{path}: {found}")
    match = VER_FORMAT.match(found[0])
    test.assertIsNotNone(match, found[0])
    test.assertEqual(match.group(1), VERSION)
    day, month, year = (int(g) for g in match.group(2, 3, 4))
    datetime(year, month, day)  # raises on a date that does not exist
    test.assertGreaterEqual(year, 2024)


class ManualPage(unittest.TestCase):
    def test_groff_finds_nothing_to_warn_about(self):
        self.assertEqual(groff_warnings(MANUAL_PAGE), "")

    def test_the_check_itself_reports_a_faulty_page(self):
        with tempfile.NamedTemporaryFile("w", suffix=".1") as page:
            page.write('.TH BAD 1\n.SH NAME\nbad \\- a page\n.XX unknown macro\n\\fB\n')
            page.flush()
            self.assertNotEqual(groff_warnings(page.name), "")

    def test_it_documents_every_option_of_the_usage_text(self):
        with open(MANUAL_PAGE) as f:
            page = f.read()
        options = re.findall(r"^  (-[a-z])\b", usage_text(), re.MULTILINE)
        self.assertEqual(sorted(options), ["-h", "-s", "-v", "-z"])
        for option in options:
            self.assertRegex(page, r"\.TP\n\.BI? \\" + re.escape(option) + r"\b", option)

    def test_sections_and_the_facts_they_state(self):
        with open(MANUAL_PAGE) as f:
            page = f.read()
        sections = re.findall(r"^\.SH (.+)$", page, re.MULTILINE)
        for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS",
                        "ENVIRONMENT", "FILES", "EXAMPLES"]:
            self.assertIn(section, sections)

        def section(name):
            return page.split(f".SH {name}\n", 1)[1].split("\n.SH ", 1)[0]

        self.assertRegex(section("EXIT STATUS"), r"\.TP\n\.B 0\n")
        self.assertRegex(section("EXIT STATUS"), r"\.TP\n\.B 1\n")
        self.assertRegex(section("ENVIRONMENT"), r"\.TP\n\.B TZ\n")
        self.assertRegex(section("ENVIRONMENT"), r"\.TP\n\.B TIKORA_CLOCK_FILE\n")
        self.assertRegex(section("FILES"), r"\.TP\n\.I /etc/localtime\n")
        default = re.search(r"^Default server: (\S+)$", usage_text(), re.MULTILINE).group(1)
        self.assertIn(f".BR {default} .", page)
        self.assertIn('.TH TIKORA 1 "', page)
        self.assertIn(f'"Tikora {VERSION}"', page)
        self.assertIsNone(re.search(r"@[A-Z_]+@", page), "a placeholder was left unfilled")

    def test_exit_status_names_every_failure_with_its_message(self):
        messages = failure_messages()
        # The scan must see the failures a reader is most likely to miss, or it sees nothing.
        for message in ("Invalid timezone offset:", "Failed to create socket",
                        "Timeout waiting for NTP response.", "Failed to convert time."):
            self.assertIn(message, messages)
        self.assertGreaterEqual(len(messages), 11, messages)
        section = rendered_section(MANUAL_PAGE, "EXIT STATUS")
        missing = [message for message in messages if message not in section]
        self.assertEqual(missing, [], "not under EXIT STATUS")
        self.assertIn("Failed to create socket: Too many open files", section)

    def test_man_shows_it(self):
        if shutil.which("man") is None:
            self.skipTest("man is not installed")
        done = run(["man", "-l", "-P", "cat", MANUAL_PAGE],
                   env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
        self.assertEqual(done.returncode, 0, done)
        text = done.stdout.decode("utf-8", "replace")
        self.assertIn("TIKORA_CLOCK_FILE", text)
        self.assertIn("EXIT STATUS", text)


class VersionString(unittest.TestCase):
    def test_the_program_carries_one_version_string_of_the_project_version(self):
        check_version_string(self, BINARY)

    def test_it_survives_stripping(self):
        with tempfile.TemporaryDirectory() as folder:
            stripped = os.path.join(folder, "tikora")
            done = run([STRIP, "--strip-all", "-o", stripped, BINARY])
            self.assertEqual(done.returncode, 0, done)
            check_version_string(self, stripped)


INSTALLED_FILES = ["bin/tikora", "share/doc/tikora/changelog.gz", "share/doc/tikora/copyright",
                   "share/man/man1/tikora.1.gz"]


def licence_of_copyright_file(text):
    """The fields of a machine-readable copyright file with one Files paragraph, each as its
    lines: the first line's value, then its continuation lines unfolded (" ." back to empty)."""
    fields = {}
    current = None
    for line in text.split("\n"):
        if line.startswith((" ", "\t")) and current:
            fields[current].append("" if line.strip() == "." else line[1:])
        elif ":" in line:
            current, value = line.split(":", 1)
            fields[current] = [value.strip()]
    return fields


def check_installed_documents(test, prefix):
    """The manual page, the copyright file and the changelog where they were installed."""
    page = os.path.join(prefix, "share/man/man1/tikora.1.gz")
    test.assertEqual(page_source(page), page_source(MANUAL_PAGE))
    test.assertEqual(groff_warnings(page), "")
    with open(os.path.join(prefix, "share/doc/tikora/copyright")) as f:
        fields = licence_of_copyright_file(f.read())
    with open(os.path.join(SOURCE_DIR, "LICENSE")) as f:
        licence = f.read()
    test.assertEqual(fields["Format"],
                     ["https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/"])
    test.assertEqual(fields["Files"], ["*"])
    holder = re.search(r"^Copyright \(c\) (.+)$", licence, re.MULTILINE).group(1)
    test.assertEqual(fields["Copyright"], [holder])
    # LICENSE's whole text below its copyright line, word for word and line for line.
    body = licence.split(f"Copyright (c) {holder}\n", 1)[1].strip("\n")
    test.assertEqual(fields["License"], ["Expat", *body.split("\n")])
    with gzip.open(os.path.join(prefix, "share/doc/tikora/changelog.gz"), "rt") as f:
        test.assertRegex(f.readline(), rf"^tikora \({re.escape(VERSION)}\) ")


class Install(unittest.TestCase):
    def test_binary_and_manual_page_land_in_the_usual_places(self):
        with tempfile.TemporaryDirectory() as prefix:
            done = run([CMAKE, "--install", BUILD_DIR, "--prefix", prefix])
            self.assertEqual(done.returncode, 0, done)
            installed = sorted(os.path.relpath(os.path.join(root, name), prefix)
                               for root, _, names in os.walk(prefix) for name in names)
            self.assertEqual(installed, INSTALLED_FILES)
            program = os.path.join(prefix, "bin", "tikora")
            self.assertTrue(os.access(program, os.X_OK))
            done = run([*RUNNER, program, "-h"])
            self.assertEqual((done.returncode, done.stdout.decode()), (0, usage_text()))
            check_installed_documents(self, prefix)


def lintian_findings(package):
    """lintian's errors and warnings about a package file, one line each ("E: package: tag ...");
    an empty list when it finds none. Its notes (I:) and the rest are not counted."""
    if shutil.which("lintian") is None:
        raise AssertionError("lintian is not installed (scripts/bootstrap installs it)")
    done = run(["lintian", "--fail-on", "error,warning", "--no-tag-display-limit", package])
    findings = [line for line in done.stdout.decode().splitlines()
                if line.startswith(("E: ", "W: "))]
    if done.returncode not in (0, 2) or (done.returncode == 2) != bool(findings):
        raise AssertionError(f"lintian did not run as expected: {done!r}")
    return findings


def package_stamps(package):
    """{member: [stamps]} of a .deb: each ar member's own stamp, and a tar member's entries'."""
    with open(package, "rb") as f:
        data = f.read()
    assert data.startswith(b"!<arch>\n"), package
    stamps = {}
    at = 8
    while at < len(data):
        name, stamp, size = data[at:at + 16], data[at + 16:at + 28], data[at + 48:at + 58]
        name = name.decode().strip().rstrip("/")
        body = data[at + 60:at + 60 + int(size)]
        stamps[name] = [int(stamp)]
        if ".tar" in name:
            with tarfile.open(fileobj=io.BytesIO(body)) as tar:
                stamps[name] += [int(entry.mtime) for entry in tar.getmembers()]
        at += 60 + int(size) + int(size) % 2
    return stamps


# The cache entries a second build of the package takes from this one.
REBUILD_SETTINGS = ["CMAKE_BUILD_TYPE", "CMAKE_C_COMPILER", "CMAKE_CXX_COMPILER", "CMAKE_C_FLAGS",
                    "CMAKE_CXX_FLAGS", "CMAKE_EXE_LINKER_FLAGS", "TIKORA_WERROR",
                    "TIKORA_PACKAGE_CONTACT"]


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("dpkg", "dpkg-deb"):
            if shutil.which(tool) is None:
                raise unittest.SkipTest(f"{tool} is not installed")
        cls.folder = tempfile.mkdtemp(prefix="tikora-deb-")
        done = run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
                    "-B", cls.folder])
        if done.returncode != 0:
            shutil.rmtree(cls.folder)
            raise AssertionError(f"cpack failed: {done!r}")
        packages = [name for name in os.listdir(cls.folder) if name.endswith(".deb")]
        assert len(packages) == 1, packages
        cls.package = os.path.join(cls.folder, packages[0])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)

    def field(self, name):
        done = run(["dpkg-deb", "-f", self.package, name])
        self.assertEqual(done.returncode, 0, done)
        return done.stdout.decode().strip()

    def test_control_fields(self):
        architecture = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
        self.assertEqual(self.field("Package"), "tikora")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertEqual(self.field("Architecture"), architecture)
        self.assertRegex(self.field("Depends"), r"^libc6 \(>= [0-9.]+\)")
        self.assertEqual(os.path.basename(self.package),
                         f"tikora_{VERSION}_{architecture}.deb")

    def test_contents(self):
        done = run(["dpkg-deb", "-c", self.package])
        files = sorted(line.split()[-1] for line in done.stdout.decode().splitlines()
                       if line.startswith("-"))
        self.assertEqual(files, ["./usr/" + name for name in INSTALLED_FILES])

    def test_lintian_finds_nothing_to_warn_about(self):
        self.assertEqual(lintian_findings(self.package), [])

    def test_the_lintian_check_itself_reports_a_faulty_package(self):
        # What the package looked like before it had a copyright file and a compressed page.
        with tempfile.TemporaryDirectory() as folder:
            tree = os.path.join(folder, "tree")
            os.makedirs(os.path.join(tree, "DEBIAN"))
            os.makedirs(os.path.join(tree, "usr/share/man/man1"))
            with open(os.path.join(tree, "DEBIAN/control"), "w") as f:
                f.write("Package: tikora-faulty\nVersion: 1.0\nArchitecture: all\n"
                        "Maintainer: Tikora developers <tikora@example.org>\n"
                        "Section: utils\nPriority: optional\n"
                        "Description: a package with known faults\n"
                        " It has an uncompressed manual page and no copyright file.\n")
            with open(os.path.join(tree, "usr/share/man/man1/tikora-faulty.1"), "w") as f:
                f.write(".TH TIKORA-FAULTY 1\n.SH NAME\ntikora-faulty \\- a page\n")
            faulty = os.path.join(folder, "faulty.deb")
            done = run(["dpkg-deb", "--root-owner-group", "--build", tree, faulty])
            self.assertEqual(done.returncode, 0, done)
            tags = {finding.split()[2] for finding in lintian_findings(faulty)}
        self.assertLessEqual({"no-copyright-file", "uncompressed-manual-page"}, tags)

    def test_every_stamp_is_the_source_s_date(self):
        # The ar members' and every entry of both tar files: none from the clock.
        epoch = source_date_epoch(SOURCE_DIR)
        stamps = package_stamps(self.package)
        self.assertEqual(sorted(stamps), ["control.tar.gz", "data.tar.gz", "debian-binary"])
        for member, member_stamps in stamps.items():
            with self.subTest(member):
                self.assertEqual(set(member_stamps), {epoch}, member_stamps)

    def test_a_second_build_elsewhere_gives_the_same_bytes(self):
        # Configured, built and packed again in a folder of another path, with this build's
        # settings, seconds later: a stamp from the clock or a path would show.
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            cache = dict(re.findall(r"^(\w+):\w+=(.*)$", f.read(), re.M))
        settings = [f"-D{name}={cache[name]}" for name in REBUILD_SETTINGS if name in cache]
        with tempfile.TemporaryDirectory(prefix="tikora-rebuild-") as folder:
            build = os.path.join(folder, "build", "again")
            for command in ([CMAKE, "-S", SOURCE_DIR, "-B", build, "-DBUILD_TESTING=OFF",
                             *settings],
                            [CMAKE, "--build", build, "--target", "tikora", "-j4"],
                            [CPACK, "-G", "DEB", "--config",
                             os.path.join(build, "CPackConfig.cmake"), "-B", folder]):
                done = run(command)
                self.assertEqual(done.returncode, 0, done)
            with open(self.package, "rb") as a, \
                    open(os.path.join(folder, os.path.basename(self.package)), "rb") as b:
                self.assertEqual(a.read(), b.read())

    def test_dpkg_installs_it_into_a_scratch_root_and_it_runs(self):
        with tempfile.TemporaryDirectory() as scratch:
            # A copy of this machine's package database, so that dpkg checks the package's
            # dependencies against what is really installed, and an empty root to unpack into.
            admin = os.path.join(scratch, "admin")
            root = os.path.join(scratch, "root")
            os.makedirs(os.path.join(admin, "updates"))
            os.makedirs(os.path.join(admin, "info"))
            os.makedirs(root)
            shutil.copy("/var/lib/dpkg/status", admin)
            open(os.path.join(admin, "available"), "w").close()
            done = run(["dpkg", f"--instdir={root}", f"--admindir={admin}", "--force-not-root",
                        "-i", self.package])
            self.assertEqual(done.returncode, 0, done.stdout.decode() + done.stderr.decode()[-2000:])
            status = run(["dpkg-query", f"--admindir={admin}", "-W", "-f=${Status} ${Version}",
                          "tikora"])
            self.assertEqual(status.stdout.decode(), f"install ok installed {VERSION}")
            program = os.path.join(root, "usr", "bin", "tikora")
            done = run([program, "-h"])
            self.assertEqual((done.returncode, done.stdout.decode()), (0, usage_text()))
            check_version_string(self, program)
            check_installed_documents(self, os.path.join(root, "usr"))



# The S:User-Startup block that sets the clock at every boot, as the guide, the Aminet readme
# and the README each give it. The guide holds the original between two @REM lines (the board's
# boot test takes it from there); the other two must be copies of it, or a user who follows one
# of them gets a block nobody booted. Its first and last lines are the markers that Installer
# writes around a block of S:User-Startup and looks for to replace it.
BOOT_BLOCK_FIRST = ";BEGIN Tikora"
BOOT_BLOCK_LAST = ";END Tikora"
GUIDE = "aros/release/Tikora.guide.in"
AMINET_README = "aros/release/Tikora.readme.in"
BOOT_BLOCK_COPIES = [AMINET_README, "README.md"]
# The script the block runs, which holds the boot while it waits for the first set, and the
# most a boot may be held, whatever the network does.
SYNC_SCRIPT = "aros/release/S/Tikora-Sync"
BOOT_HOLD_LIMIT_SECONDS = 75
NUMBER_WORDS = {3: "three", 5: "five", 10: "ten", 12: "twelve", 20: "twenty"}


def boot_block(text):
    """The block's lines in `text`, from the line that begins with its first line to its last
    line, with the indentation of the whole block taken off (each line keeps what it has
    beyond that); None when the text has no such block."""
    lines = text.split("\n")
    first = next((n for n, line in enumerate(lines)
                  if line.strip().startswith(BOOT_BLOCK_FIRST)), None)
    if first is None:
        return None
    last = next((n for n in range(first, len(lines)) if lines[n].strip() == BOOT_BLOCK_LAST),
                None)
    if last is None:
        return None
    block = [line.rstrip() for line in lines[first:last + 1]]
    indent = min(len(line) - len(line.lstrip(" ")) for line in block if line)
    return [line[indent:] for line in block]


def read_source(name):
    with open(os.path.join(SOURCE_DIR, name)) as f:
        return f.read()


def markdown_text(text):
    """What a reader sees of Markdown: code marks, emphasis and link targets taken out, on one
    line with blanks run together."""
    text = re.sub(r"\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = text.replace("`", "").replace("**", "")
    return " ".join(text.split())


def manual_text():
    """The manual page as a reader sees it, in plain ASCII, every paragraph on one line."""
    done = run(["groff", "-man", "-Tascii", "-P-cbou", "-rLL=5000n", "-rHY=0"],
               input=page_source(MANUAL_PAGE))
    assert done.returncode == 0, done
    return " ".join(done.stdout.decode("ascii", "replace").split())


def page_texts():
    """The user's pages, each as its reader sees it, on one line: the README, the AmigaGuide
    manual, the Aminet readme and the manual page."""
    return {"README": markdown_text(read_source("README.md")),
            "guide": amigaguide.shown_text(read_source(GUIDE)),
            "Aminet readme": " ".join(read_source(AMINET_README).split()),
            "manual": manual_text()}


class BootBlock(unittest.TestCase):
    def guide_block(self):
        guide = read_source(GUIDE)
        between = guide.split("@REM S:User-Startup block begins\n", 1)[1]
        between = between.split("@REM S:User-Startup block ends\n", 1)[0]
        block = boot_block(guide)
        self.assertIsNotNone(block, f"{GUIDE}: no S:User-Startup block")
        # What lies between the guide's markers is the block itself, and nothing else.
        self.assertEqual(between.rstrip("\n").split("\n"), block, GUIDE)
        return block

    def test_the_readme_and_the_aminet_readme_give_the_guides_block_word_for_word(self):
        original = self.guide_block()
        self.assertGreaterEqual(len(original), 5)
        for name in BOOT_BLOCK_COPIES:
            with self.subTest(name):
                copy = boot_block(read_source(name))
                self.assertIsNotNone(copy, f"{name} has no S:User-Startup block (one that "
                                           f"begins {BOOT_BLOCK_FIRST!r}, ends {BOOT_BLOCK_LAST!r})")
                self.assertEqual(copy, original, f"{name}: its S:User-Startup block differs "
                                                 f"from the one in {GUIDE}")

    def test_the_comparison_sees_what_a_copy_can_get_wrong(self):
        original = ";BEGIN Tikora\nIf $RC EQ 0 VAL\n  Skip TikoraDone\nEndIf\n" \
                   "Lab TikoraDone\n;END Tikora\n"
        shifted = "".join("    " + line + "\n" for line in original.splitlines())
        cases = [
            ("indented as a whole", "text\n\n" + shifted + "\nmore", True),
            ("a line's own indentation lost", original.replace("  Skip", "Skip"), False),
            ("a test changed", original.replace("If $RC EQ 0 VAL", "If WARN"), False),
            ("a line left out", original.replace("EndIf\n", ""), False),
            ("no last line", original.replace(";END Tikora\n", ""), False),
        ]
        for name, text, same in cases:
            with self.subTest(name):
                self.assertEqual(boot_block(text) == boot_block(original), same)

    def test_the_block_says_how_long_it_may_hold_the_boot(self):
        # The boot waits in S:Tikora-Sync only: its count of waits times each wait, whatever
        # the network does (the tries run in the background). The block's comment, which every
        # page shows, must give a bound at least that and within the 75 s a boot may be held.
        block = "\n".join(self.guide_block())
        with open(os.path.join(SOURCE_DIR, SYNC_SCRIPT)) as f:
            sync = f.read()
        waits = int(re.search(r"^Set TikoraWaits (\d+)$", sync, re.M).group(1))
        each = [int(n) for n in re.findall(r"^Wait (\d+)$", sync, re.M)]
        self.assertEqual(len(each), 1, sync)
        bound = int(re.search(r"the boot goes on\n; within (\d+) s\.", block).group(1))
        self.assertGreaterEqual(bound, waits * each[0])
        self.assertLessEqual(bound, BOOT_HOLD_LIMIT_SECONDS)
        self.assertIn("Execute S:" + os.path.basename(SYNC_SCRIPT), block)
        for name, text in page_texts().items():
            if name == "manual":
                continue
            with self.subTest(name):
                self.assertIn(f"within {bound} s", text)
                # The pages put the waits in words.
                self.assertIn(f"{NUMBER_WORDS[waits]} times {NUMBER_WORDS[each[0]]} seconds",
                              text)


# What every user's page says in the same words: what RC tells, and how AROS's clock, Tikora's
# ENV:TZ and the other programs' UTC fit together. Written once here; each page must carry it.
EXIT_STATUS = (
    "Tikora ends with RC 0 once it has shown the time (or, with -h, the usage text), also when "
    "setting the clock then failed, which a line of its own says; with RC 1 when it failed "
    "before that; and with RC 20, without starting at all, when bsdsocket.library cannot be "
    "opened (no TCP/IP stack is running).")
ZONE_STORY = (
    "The clock keeps local time, and other programs take UTC to be the clock minus "
    "Prefs/Locale's offset. Set Prefs/Locale to your zone's standard time and ENV:TZ to your "
    "zone: the clock then shows your local time all year, and programs that work in UTC are an "
    "hour ahead in summer. With ENV:TZ alone they are off by the zone's whole offset, and with "
    "Prefs/Locale alone the clock is an hour behind in summer.")
# What AROS's own tzset() makes of ENV:TZ for other programs (compiler/crt/posixc/tzset.c), and
# the remedy: the user's AROS pages tell it alike.
OTHER_PROGRAMS = (
    "AROS's own tzset(), which programs that use timezone or tzname call, reads TZ too but takes "
    "only a POSIX rule's standard offset, and a zone name such as Europe/Berlin as a zone "
    "\"Europe\" at offset 0: with ENV:TZ set to Europe/Berlin such a program works in UTC. For "
    "one that matters, give ENV:TZ the zone's POSIX rule instead, such as "
    "CET-1CEST,M3.5.0,M10.5.0/3 (the last line of the zone's file under /usr/share/zoneinfo on "
    "Linux): Tikora takes it as it takes the name, and that program sees the zone's standard "
    "offset.")
TIME_LINE = re.compile(r"Time from [^\s:]+: (\d\d-[A-Z][a-z]{2}-\d\d \d\d:\d\d:\d\d)")
ZONE_NAME = re.compile(r"\b(?:Africa|America|Antarctica|Asia|Atlantic|Australia|Europe|Indian|"
                       r"Pacific|US|Etc)/[A-Za-z_]+")
# The program's lines, in the source of the stages (the platform's files only forward calls):
# the literal of each call that prints, its adjacent literals joined.
PRINTING_CALL = re.compile(
    r'\b(?:puts|printf|perror|report_error)\(\s*((?:"(?:[^"\\]|\\.)*"\s*)+)')
CONVERSION = re.compile(r"%[-+ #0-9.]*(?:ll|l|z|h)?[sdiuxc]")
# AROS's own lines for Tikora: the break (PrintFault(ERROR_BREAK)) and the start-up's when it
# cannot open bsdsocket.library (compiler/autoinit/libraries.c), after the command's name.
AROS_LINES = ["***Break", 'Could not open version 4 or higher of library "bsdsocket.library".']


def c_string(literals):
    """The text of adjacent C string literals."""
    parts = re.findall(r'"((?:[^"\\]|\\.)*)"', literals)
    escapes = {"n": "\n", "t": "\t", '"': '"', "\\": "\\", "'": "'"}
    return re.sub(r"\\(.)", lambda m: escapes[m.group(1)], "".join(parts))


def program_lines():
    """Every line the program prints: the first line of each printing call's text, its
    conversions left in (line_pattern makes each stand for any word). The usage text is left
    out (the pages show it whole), and of a hint printed by several calls only its first
    line."""
    lines = []
    for name in sorted(os.listdir(os.path.join(SOURCE_DIR, "src"))):
        if not name.endswith(".cpp"):
            continue
        with open(os.path.join(SOURCE_DIR, "src", name)) as f:
            code = f.read()
        # Each function: from a line that starts a definition to the closing brace at the start
        # of a line.
        for function, body in re.findall(r"^[A-Za-z][^\n;]*?\b(\w+)\([^;{]*\)\s*\{(.*?)^\}",
                                         code, re.M | re.S):
            if function == "print_usage":
                continue
            texts = [c_string(found) for found in PRINTING_CALL.findall(body)]
            if function.endswith("_hint"):
                texts = texts[:1]
            for text in texts:
                first = text.split("\n", 1)[0].strip()
                if first and first not in lines:
                    lines.append(first)
    return lines


def line_pattern(line):
    """A line of the program's as a page may quote it: each conversion any word, blanks any
    blanks."""
    words = [r"\S+?".join(re.escape(part) for part in CONVERSION.split(word))
             for word in line.split()]
    return re.compile(r"\s+".join(words))


class Pages(unittest.TestCase):
    """The README, the AmigaGuide manual, the Aminet readme and the manual page agree with each
    other and with the program."""

    @classmethod
    def setUpClass(cls):
        cls.pages = page_texts()
        guide = amigaguide.read_guide(read_source(GUIDE))
        cls.nodes = {node.name: amigaguide.shown_text(node.text) for node in guide.nodes}

    def test_the_exit_statuses_are_told_alike(self):
        for name in ("README", "guide", "Aminet readme"):
            with self.subTest(name):
                self.assertIn(EXIT_STATUS, self.pages[name])
        self.assertIn(EXIT_STATUS, self.nodes["ExitStatus"])
        self.assertIn(EXIT_STATUS, self.nodes["AtBoot"])
        # The manual page lists the same three statuses, in its own form.
        section = rendered_section(MANUAL_PAGE, "EXIT STATUS")
        self.assertRegex(section, r"^0 The time was printed, whether or not setting the clock "
                                  r"then succeeded .* -h was given\. 1 No time was printed")
        self.assertRegex(section, r" 20 On AROS: bsdsocket\.library \(version 4 or later\) "
                                  r"could not be opened")

    def test_the_time_zone_story_is_told_alike(self):
        for name, text in self.pages.items():
            with self.subTest(name):
                self.assertIn(ZONE_STORY, text)
        self.assertIn(ZONE_STORY, self.nodes["TimeZones"])
        for name in ("README", "guide", "Aminet readme"):
            with self.subTest(name):
                self.assertIn(OTHER_PROGRAMS, self.pages[name])
        self.assertIn(OTHER_PROGRAMS, self.nodes["TimeZones"])

    def test_the_zone_names_and_the_rule_are_the_same_everywhere(self):
        def section(text, heading, end):
            return text.split(heading, 1)[1].split(end, 1)[0]

        readme = markdown_text(section(read_source("README.md"), "## Time zones on AROS",
                                       "\n## "))
        aminet = section(read_source(AMINET_README), "Time zones on AROS\n", "\n\n\nThe ")
        names = {"README": set(ZONE_NAME.findall(readme)),
                 "guide": set(ZONE_NAME.findall(self.nodes["TimeZones"])),
                 "Aminet readme": set(ZONE_NAME.findall(aminet))}
        self.assertGreaterEqual(len(names["guide"]), 6, names)
        for name, found in names.items():
            with self.subTest(name):
                self.assertEqual(found, names["guide"])
                self.assertIn("CET-1CEST,M3.5.0,M10.5.0/3", self.pages[name])

    def test_one_example_time_on_every_page(self):
        pages = dict(self.pages)
        for name in ("doc/developing.md", "doc/aros.md"):
            pages[name] = markdown_text(read_source(name))
        shown = {name: set(TIME_LINE.findall(text)) for name, text in pages.items()}
        for name in ("README", "guide", "Aminet readme", "manual", "doc/developing.md"):
            self.assertTrue(shown[name], f"{name} shows no time")
        times = set().union(*shown.values())
        self.assertEqual(len(times), 1, shown)

    def test_the_guide_lists_every_line_the_program_prints(self):
        lines = program_lines()
        # The scan must see the lines a reader is most likely to miss, or it sees nothing.
        for line in ("Failed to create timer.device request.", "(errno=%d)",
                     "Hint: sendto() got EACCES. This can happen if the destination address",
                     "[INFO] Note: AROS locale offset has no DST rules; verify vs. your "
                     "location."):
            self.assertIn(line, lines)
        self.assertGreaterEqual(len(lines), 30, lines)
        messages = self.nodes["Messages"]
        missing = [line for line in lines + AROS_LINES
                   if not line_pattern(line).search(messages)]
        self.assertEqual(missing, [], "not in the guide's Messages node")

    def test_every_page_quotes_the_program_s_warnings(self):
        warnings = [line for line in program_lines() if line.startswith("WARNING: ")]
        self.assertEqual(len(warnings), 2, warnings)
        for name, text in self.pages.items():
            for quoted in re.findall(r"WARNING: ENV:TZ .*?ignored\.", text):
                with self.subTest(name, quoted=quoted):
                    self.assertTrue(any(line_pattern(w).fullmatch(quoted) for w in warnings))
        for name in ("README", "guide", "Aminet readme", "manual"):
            self.assertIn('WARNING: ENV:TZ "<text>"', self.pages[name], name)


# The figures of AROS's toolchain and SDK (the time from nothing, the disk) and of the AROS
# demos stand in one place, written from a measured run: doc/aros.md's Measured section. Every
# other page points there and gives none of its own, or the pages disagree again.
FIGURES_PAGE = "doc/aros.md"
FIGURES_HEADING = "\n### Measured\n"
FIGURE_PAGES = ["README.md", "tests/README.md", "doc/developing.md", FIGURES_PAGE, GUIDE,
                AMINET_README]
# A figure of time or of disk, in any of the forms a page writes one.
FIGURE = re.compile(r"\b\d[\d,.]*\s*(?:s|seconds?|min(?:utes?)?|hours?|[GMK]B)\b|"
                    r"\b(?:an?|one|two|a couple of|a few) (?:seconds?|minutes?|hours?)\b", re.I)
# What such a figure is about, when a sentence (or a table's row) says it.
FIGURE_SUBJECTS = [
    # the toolchain and SDK built from nothing: what they take, a few words on
    re.compile(r"\b(?:toolchains?|SDK|parts?)\W+(?:[\w'`-]+\W+){0,4}?(?:takes?|took|from "
               r"nothing)\b|\bfrom nothing\W+(?:[\w'`-]+\W+){0,4}?(?:toolchains?|SDK|parts?)\b",
               re.I),
    # the disk a build takes
    re.compile(r"\b(?:free disk|of disk|disk space)\b", re.I),
    # the AROS demos
    re.compile(r"scripts/demo --(?:aros|board)\b"),
]


def figure_units(text):
    """A page's sentences, each on one line, and each row of its tables whole: the units a
    figure and what it is about must share to be one claim."""
    units = []
    for block in re.split(r"\n\s*\n", text):
        rows = [line for line in block.split("\n") if line.startswith("|")]
        units += rows
        rest = " ".join(line for line in block.split("\n") if not line.startswith("|"))
        units += re.split(r"(?<=[.!?])\s+(?=[A-Z`(\[])", " ".join(rest.split()))
    return [unit for unit in units if unit]


def figures_outside_their_place(name, text):
    """The units of a page that give a figure of the one place's own."""
    if name == FIGURES_PAGE:
        text = re.sub(r"\n### Measured\n.*?(?=\n##)", "\n", text, flags=re.S)
    if name == GUIDE:
        text = "\n\n".join(amigaguide.shown_text(block) for block in text.split("\n\n"))
    return [unit for unit in figure_units(text)
            if FIGURE.search(unit) and any(s.search(unit) for s in FIGURE_SUBJECTS)]


def measured_table():
    """The Measured section's table: {part: [its cells]}."""
    section = read_source(FIGURES_PAGE).split(FIGURES_HEADING, 1)[1].split("\n#", 1)[0]
    rows = [line.strip("|").split("|") for line in section.split("\n")
            if line.startswith("| ") and not line.startswith("| part ")]
    return section, {cells[0].strip(): [c.strip() for c in cells[1:]] for cells in rows}


def leading_number(cell, unit):
    found = re.match(rf"([\d,.]+) {unit}\b", cell)
    assert found, (cell, unit)
    return float(found.group(1).replace(",", ""))


def aros_sdk_estimate(jobs, parts=("aarch64", "x86_64", "board")):
    """What scripts/aros-sdk --estimate prints for an empty cache: its own figures and rule
    (estimate_seconds), read from the script."""
    script = read_source("scripts/aros-sdk")
    figures = {}
    for kind in ("parallel", "serial"):
        body = re.search(rf"part_{kind}_seconds\(\) \{{(.*?)\}}", script).group(1)
        figures[kind] = {part: int(value) for part, value in
                         re.findall(r"(\w+)\) echo (\d+) ;;", body)}
    cpu = sum(figures["parallel"][part] for part in parts)
    serial = max(figures["serial"][part] for part in parts if part != "board")
    return serial + figures["serial"]["board"] + cpu // jobs


class Figures(unittest.TestCase):
    def test_no_page_gives_a_figure_of_its_own(self):
        for name in FIGURE_PAGES:
            with self.subTest(name):
                self.assertEqual(figures_outside_their_place(name, read_source(name)), [])
        for name in ("README.md", "tests/README.md"):
            with self.subTest(name):
                self.assertIn("doc/aros.md#measured)", read_source(name))
        self.assertIn("doc/aros.md", amigaguide.shown_text(read_source(GUIDE)))

    def test_the_check_sees_a_figure_and_what_it_is_about(self):
        cases = [
            ("From nothing the toolchains take about 15 minutes on 15 cores.", True),
            ("It builds the toolchain and SDK, which takes about an hour on 2.", True),
            ("On Debian 12, about 5 GB of free disk for each AROS part.", True),
            ("`scripts/demo --board` boots the board (a minute or two).", True),
            ("| AROS demos | `scripts/demo --aros` or `--board` | 1 s / 8 s |", True),
            ("| AROS build checks | the AROS SDK (`scripts/aros-sdk`) | under 1 s |", False),
            ("The host suite from nothing takes 6 to 10 s here.", False),
            ("What the toolchains take is in doc/aros.md.", False),
        ]
        for text, flagged in cases:
            with self.subTest(text):
                self.assertEqual(bool(figures_outside_their_place("page", text)), flagged)

    def test_the_one_place_adds_up(self):
        section, table = measured_table()
        self.assertEqual(sorted(table), ["aarch64", "all three", "board", "x86_64"])
        seconds = {part: leading_number(cells[0], "s") for part, cells in table.items()}
        for part in ("aarch64", "x86_64"):
            with self.subTest(part):
                self.assertLess(leading_number(table[part][1], "s"), seconds[part])
        # The two toolchain parts build side by side, the board after the aarch64 part.
        self.assertGreaterEqual(seconds["all three"],
                                max(seconds["x86_64"], seconds["aarch64"] + seconds["board"]))
        cache = {part: leading_number(cells[3], "MB") for part, cells in table.items()}
        parts = cache["aarch64"] + cache["x86_64"] + cache["board"]
        self.assertLessEqual(abs(cache["all three"] - parts), 3, cache)  # du rounds each
        trees = {part: leading_number(cells[4], "GB") for part, cells in table.items()}
        self.assertAlmostEqual(trees["all three"],
                               trees["aarch64"] + trees["x86_64"] + trees["board"])
        text = " ".join(section.split())
        self.assertIn(f"about {round(trees['all three'])} GB of free disk", text)
        self.assertIn(f"{cache['all three']:.0f} MB once they are built", text)
        # The estimate the page quotes is the one the script prints for an empty cache.
        self.assertIn(f"--estimate --jobs 2` puts all three there at "
                      f"{aros_sdk_estimate(2):,} s", text)
        self.assertIn(f"on 15 cores it says {aros_sdk_estimate(15):,} s", text)


class Readme(unittest.TestCase):
    # What a new user must find on the README's first screen to get Tikora onto AROS.
    FIRST_SCREEN = 40

    def test_the_first_screen_installs_tikora_on_aros_as_the_guide_does(self):
        readme = read_source("README.md").split("\n")
        first_screen = [line.strip() for line in readme[:self.FIRST_SCREEN]]
        guide = read_source(GUIDE)
        installing = guide.split("@NODE Installing", 1)[1].split("@ENDNODE", 1)[0]
        # The guide's commands that put the program into C: and show that it is there.
        commands = [line.strip() for line in installing.split("\n")
                    if line.startswith("   ") and "C:" in line]
        self.assertGreaterEqual(len(commands), 2, installing)
        for command in commands:
            self.assertIn(command, first_screen)
        self.assertIn(BOOT_BLOCK_FIRST, "\n".join(first_screen))
        # Where the program comes from, the card command that puts it on the card, what unpacks
        # the archive for the other way, the network and the zone: the steps before the block,
        # each on that screen.
        for step in ("AROSTCP", "Prefs/Network", "Prefs/Locale", "SetEnv SAVE TZ ",
                     "build/aros-aarch64/Tikora-", "scripts/aros-card --zone ", "lhasa x",
                     "Version C:Tikora", "dhclient"):
            self.assertIn(step, "\n".join(first_screen))

    def test_ci_runs_the_readmes_test_command_and_no_test_besides(self):
        # The README calls scripts/test "every test CI runs": CI's script may add its time
        # budget and its skip lines, but a test run of its own would be one the README's
        # command leaves out.
        self.assertIn("scripts/test", read_source("README.md"))
        commands = [line.strip() for line in read_source(".ci/run").split("\n")
                    if line.strip() and not line.strip().startswith("#")]
        self.assertTrue(any(re.search(r"\bscripts/test\b", line) for line in commands),
                        ".ci/run does not run scripts/test")
        others = [line for line in commands
                  if re.search(r"\b(ctest|cmake --workflow|scripts/fuzz|bench/run)\b", line)]
        self.assertEqual(others, [], ".ci/run runs tests of its own beside scripts/test")

class Formatting(unittest.TestCase):
    """Every C and C++ file as clang-format writes it, under the repository's .clang-format."""

    def test_the_sources_are_formatted(self):
        if shutil.which("clang-format") is None:
            raise AssertionError("clang-format is not installed (scripts/bootstrap installs it)")
        listed = run(["git", "-C", SOURCE_DIR, "ls-files", "*.c", "*.cpp", "*.h"], text=True)
        if listed.returncode != 0:
            self.skipTest("not a git checkout: no list of the project's sources")
        files = [os.path.join(SOURCE_DIR, name) for name in listed.stdout.split()]
        self.assertGreater(len(files), 20)
        done = run(["clang-format", "--dry-run", "--Werror", *files], text=True)
        self.assertEqual(done.returncode, 0, done.stderr[-3000:])

    def test_the_check_sees_a_file_that_is_not(self):
        with tempfile.TemporaryDirectory() as folder:
            shutil.copy(os.path.join(SOURCE_DIR, ".clang-format"), folder)
            sloppy = os.path.join(folder, "sloppy.cpp")
            with open(sloppy, "w") as f:
                f.write("int  main( ) {return 0;}\n")
            done = run(["clang-format", "--dry-run", "--Werror", sloppy])
        self.assertNotEqual(done.returncode, 0)


if __name__ == "__main__":
    for name, value in (("TIKORA_BINARY", BINARY), ("TIKORA_BUILD_DIR", BUILD_DIR),
                        ("TIKORA_VERSION", VERSION), ("TIKORA_MANUAL_PAGE", MANUAL_PAGE),
                        ("TIKORA_SOURCE_DIR", SOURCE_DIR)):
        if not value:
            sys.exit(f"{name} must be set (run through ctest)")
    unittest.main()
