#!/usr/bin/env python3
"""scripts/aros-card on a card's folder and on a card image (mtools): what it copies in, the
zone it takes or refuses, and S:User-Startup with the block put in place or added at the end,
every other line kept where it was, CRLF kept."""

import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.normpath(os.path.join(HERE, "..", ".."))
TOOL = os.path.join(REPOSITORY, "scripts", "aros-card")
GUIDE = os.path.join(REPOSITORY, "aros", "release", "Tikora.guide.in")
SCRIPTS = os.path.join(REPOSITORY, "aros", "release", "S")
DHCLIENT_CONF = os.path.join(REPOSITORY, "aros", "release", "dhclient.conf")
ON_CARD = "System/Network/AROSTCP/db/dhclient.conf"
MTOOLS = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null")
PARTITION_START = 1 << 20


def guide_block():
    with open(GUIDE, encoding="latin-1") as f:
        return re.search(r"^@REM S:User-Startup block begins\n(.*?)^@REM S:User-Startup block "
                         r"ends\n", f.read(), re.M | re.S).group(1).encode("latin-1")


BLOCK = guide_block()
OLD = b";BEGIN Tikora\nC:Tikora -s\n;END Tikora\n"
# S:User-Startup before, and after: the block in place of the old one, or at the end.
CASES = [
    ("no S:User-Startup", None, BLOCK),
    ("an empty one", b"", BLOCK),
    ("other lines", b"Assign Work: DH1:\nEcho \"hello\"\n",
     b"Assign Work: DH1:\nEcho \"hello\"\n" + BLOCK),
    ("no line end at its end", b"Echo one", b"Echo one\n" + BLOCK),
    ("CRLF line ends", b"Echo one\r\nEcho two\r\n",
     b"Echo one\r\nEcho two\r\n" + BLOCK.replace(b"\n", b"\r\n")),
    ("a block already there, lines around it", b"Echo one\n" + OLD + b"Echo two\n",
     b"Echo one\n" + BLOCK + b"Echo two\n"),
    ("a block already there, CRLF", b"Echo one\r\n" + OLD.replace(b"\n", b"\r\n") + b"Echo 2\r\n",
     b"Echo one\r\n" + BLOCK.replace(b"\n", b"\r\n") + b"Echo 2\r\n"),
    ("the block as it is now", b"Echo one\n" + BLOCK, b"Echo one\n" + BLOCK),
]


def mtools(*args):
    return subprocess.run(list(args), capture_output=True, env=MTOOLS, check=True).stdout


class FolderCard:
    def __init__(self, base):
        self.root = os.path.join(base, "card")
        os.makedirs(os.path.join(self.root, "S"))
        self.target = self.root

    def put(self, name, data):
        os.makedirs(os.path.dirname(os.path.join(self.root, name)), exist_ok=True)
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(data)

    def get(self, name):
        path = os.path.join(self.root, name)
        if not os.path.exists(path):
            return None
        with open(path, "rb") as f:
            return f.read()


class ImageCard:
    """A 64 MiB card image as the board's: an MBR with one FAT32 partition from 1 MiB."""

    def __init__(self, base):
        self.target = os.path.join(base, "card.img")
        with open(self.target, "wb") as f:
            f.truncate(64 << 20)
            f.seek(446)
            first = PARTITION_START // 512
            f.write(struct.pack("<B3sB3sII", 0x80, b"\xfe\xff\xff", 0x0C, b"\xfe\xff\xff", first,
                                (64 << 20) // 512 - first) + bytes(48) + b"\x55\xaa")
        self.image = f"{self.target}@@{PARTITION_START}"
        mtools("mformat", "-i", self.image, "-F", "-v", "CARD", "::")
        mtools("mmd", "-i", self.image, "::s")
        self.base = base

    def put(self, name, data):
        local = os.path.join(self.base, "put")
        with open(local, "wb") as f:
            f.write(data)
        for k in range(1, name.count("/") + 1):
            folder = "/".join(name.split("/")[:k])
            subprocess.run(["mmd", "-i", self.image, f"::{folder}"], capture_output=True,
                           env=MTOOLS)
        mtools("mcopy", "-o", "-i", self.image, local, f"::{name}")

    def get(self, name):
        local = os.path.join(self.base, "got")
        if os.path.exists(local):
            os.remove(local)
        done = subprocess.run(["mcopy", "-n", "-i", self.image, f"::{name}", local],
                              capture_output=True, env=MTOOLS)
        if done.returncode != 0:
            return None
        with open(local, "rb") as f:
            return f.read()


class Card(unittest.TestCase):
    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="tikora-card-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.program = os.path.join(self.base, "Tikora")
        with open(self.program, "wb") as f:
            f.write(b"\x7fELF a stand-in for the program\n")

    def card_command(self, target, zone="Europe/Berlin"):
        return subprocess.run([sys.executable, TOOL, "--zone", zone, "--program", self.program,
                               target], capture_output=True, text=True, timeout=120)

    def test_user_startup_gets_the_block_and_keeps_its_other_lines(self):
        for kind in (FolderCard, ImageCard):
            for name, before, after in CASES:
                with self.subTest(kind.__name__, case=name):
                    card = kind(tempfile.mkdtemp(dir=self.base))
                    if before is not None:
                        card.put("S/User-Startup", before)
                    done = self.card_command(card.target)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertEqual(card.get("S/User-Startup"), after)
                    # Twice is once: the block replaces itself.
                    self.assertEqual(self.card_command(card.target).returncode, 0)
                    self.assertEqual(card.get("S/User-Startup"), after)

    def test_the_program_the_scripts_and_the_zone_go_in(self):
        for kind in (FolderCard, ImageCard):
            with self.subTest(kind.__name__):
                card = kind(tempfile.mkdtemp(dir=self.base))
                done = self.card_command(card.target, "America/New_York")
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(self.program, "rb") as f:
                    self.assertEqual(card.get("C/Tikora"), f.read())
                for name in ("Tikora-Sync", "Tikora-Keep"):
                    with open(os.path.join(SCRIPTS, name), "rb") as f:
                        self.assertEqual(card.get(f"S/{name}"), f.read(), name)
                self.assertEqual(card.get("Prefs/Env-Archive/TZ"), b"America/New_York")
                with open(DHCLIENT_CONF, "rb") as f:
                    self.assertEqual(card.get(ON_CARD), f.read())

    def test_a_dhclient_conf_of_the_cards_own_stays(self):
        for kind in (FolderCard, ImageCard):
            with self.subTest(kind.__name__):
                card = kind(tempfile.mkdtemp(dir=self.base))
                card.put(ON_CARD, b"timeout 30;\n")
                done = self.card_command(card.target)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("dhclient.conf of its own", done.stderr)
                self.assertEqual(card.get(ON_CARD), b"timeout 30;\n")
                self.assertIsNotNone(card.get("C/Tikora"))

    def test_a_zone_the_table_lacks_is_refused_with_the_reason(self):
        cases = [("Mars/Olympus_Mons", "not a zone of tzdata"),
                 # Its file lists changes around Ramadan that no one rule makes.
                 ("Africa/Casablanca", "left out of Tikora's zone table"),
                 ("europe/berlin", "not a zone of tzdata")]
        for zone, reason in cases:
            with self.subTest(zone):
                card = FolderCard(tempfile.mkdtemp(dir=self.base))
                card.put("S/User-Startup", b"Echo one\n")
                done = self.card_command(card.target, zone)
                self.assertEqual(done.returncode, 1)
                self.assertIn(reason, done.stderr)
                # Nothing written.
                self.assertEqual(card.get("S/User-Startup"), b"Echo one\n")
                self.assertIsNone(card.get("C/Tikora"))

    def test_a_begin_without_its_end_is_left_alone(self):
        card = FolderCard(self.base)
        card.put("S/User-Startup", b";BEGIN Tikora\nEcho one\n")
        done = self.card_command(card.target)
        self.assertEqual(done.returncode, 1)
        self.assertIn("without ;END Tikora", done.stderr)
        self.assertEqual(card.get("S/User-Startup"), b";BEGIN Tikora\nEcho one\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
