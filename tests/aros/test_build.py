#!/usr/bin/env python3
"""What the AROS build must deliver, checked on the files themselves: AROS ELF executables for
the right machine with nothing left undefined, the $VER string the Version command reads, the
size against the minimal client, and the release archive as a user unpacks it.

Paths come from CTest's environment (tests/aros/CMakeLists.txt)."""

import os
import re
import shutil
import subprocess
import tempfile
import unittest
from datetime import datetime

PROGRAM = os.environ.get("TIKORA_AROS_PROGRAM", "")          # the stripped Tikora
UNSTRIPPED = os.environ.get("TIKORA_AROS_UNSTRIPPED", "")    # the linker's output
MINIMAL = os.environ.get("TIKORA_AROS_MINIMAL", "")          # the stripped minimal client
ARCHIVE = os.environ.get("TIKORA_AROS_ARCHIVE", "")
ARCHITECTURE = os.environ.get("TIKORA_AROS_ARCHITECTURE", "")  # aarch64-aros or x86_64-aros
VERSION = os.environ.get("TIKORA_VERSION", "")
READELF = os.environ.get("TIKORA_AROS_READELF", "readelf")
NM = os.environ.get("TIKORA_AROS_NM", "nm")
SIZE_REPORT = os.environ.get("TIKORA_AROS_SIZE_REPORT", "")
# The most the program may weigh against the minimal client, on the board.
SIZE_LIMIT = float(os.environ.get("TIKORA_AROS_SIZE_LIMIT", "2.0"))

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

    def test_size_against_the_minimal_client(self):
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
            f"Tikora / minimal client: {ratio:.3f} (limit {SIZE_LIMIT})",
            ""])
        print(report)
        if SIZE_REPORT:
            with open(SIZE_REPORT, "w") as f:
                f.write(report)
        self.assertLessEqual(ratio, SIZE_LIMIT)


class ReleaseArchive(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def unpack(self):
        run(["lhasa", "-xqw=" + self.folder, ARCHIVE])

    def test_name(self):
        self.assertEqual(os.path.basename(ARCHIVE), f"Tikora-{VERSION}-{ARCHITECTURE}.lha")

    def test_contents(self):
        listing = run(["lhasa", "-l", ARCHIVE])
        self.unpack()
        found = sorted(os.path.relpath(os.path.join(top, name), self.folder)
                       for top, _, names in os.walk(self.folder) for name in names)
        self.assertEqual(found, ["Tikora/LICENSE", "Tikora/Tikora", "Tikora/Tikora.guide",
                                 "Tikora/Tikora.readme"], listing)

    def test_program_is_this_build(self):
        self.unpack()
        inside = os.path.join(self.folder, "Tikora", "Tikora")
        with open(inside, "rb") as a, open(PROGRAM, "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertEqual(elf_header(inside)["OS/ABI"], "AROS")
        self.assertEqual(elf_header(inside)["Machine"], MACHINE[ARCHITECTURE])
        self.assertEqual(version_strings(inside), version_strings(PROGRAM))

    def test_readme_header(self):
        # Aminet's readme: "Field: value" lines up to the first empty line, Short at most 40.
        self.unpack()
        with open(os.path.join(self.folder, "Tikora", "Tikora.readme"), encoding="ascii") as f:
            head, _, text = f.read().partition("\n\n")
        fields = dict(line.split(":", 1) for line in head.splitlines())
        fields = {key: value.strip() for key, value in fields.items()}
        for key in ("Short", "Author", "Uploader", "Type", "Version", "Architecture", "Requires"):
            self.assertIn(key, fields)
        self.assertLessEqual(len(fields["Short"]), 40)
        self.assertEqual(fields["Type"], "comm/net")
        self.assertEqual(fields["Version"], VERSION)
        self.assertEqual(fields["Architecture"], ARCHITECTURE)
        self.assertIn("AROSTCP", fields["Requires"])
        self.assertIn("S:User-Startup", text)

    def test_guide_is_amigaguide(self):
        self.unpack()
        with open(os.path.join(self.folder, "Tikora", "Tikora.guide"), encoding="ascii") as f:
            guide = f.read()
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
