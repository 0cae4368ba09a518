#!/usr/bin/env python3
"""The tool that draws the release's icons (aros/release/make-icon), its icons read as AROS's
icon.library reads them (tests/lib/release_archive.py). Needs no AROS build: it runs on every
build."""

import os
import subprocess
import sys
import tempfile
import unittest

from release_archive import check_drawer, check_guide, read_icon, read_picture

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_ICON = os.path.join(SOURCE_DIR, "aros", "release", "make-icon")
PICTURES = os.path.join(SOURCE_DIR, "aros", "release", "icons")


def make_icon(*arguments):
    return subprocess.run([sys.executable, MAKE_ICON, *arguments], capture_output=True,
                          text=True, timeout=60)


class MakeIcon(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(subprocess.run, ["rm", "-rf", self.folder])

    def draw(self, *arguments):
        output = os.path.join(self.folder, "out.info")
        done = make_icon(*arguments, "--output", output)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(output, "rb") as f:
            return f.read()

    def picture_file(self, content):
        path = os.path.join(self.folder, "picture.txt")
        with open(path, "wb") as f:
            f.write(content)
        return path

    def test_drawer_icon(self):
        picture = os.path.join(PICTURES, "drawer.txt")
        check_drawer(self, self.draw("--type", "drawer", "--picture", picture),
                     read_picture(picture))

    def test_guide_icon(self):
        picture = os.path.join(PICTURES, "guide.txt")
        check_guide(self, self.draw("--type", "project", "--picture", picture,
                                    "--default-tool", "SYS:Utilities/MultiView"),
                    read_picture(picture))

    def test_planes_bit_by_bit(self):
        # 17 pixels: the second word of each row holds one pixel and 15 bits of padding.
        path = self.picture_file(b"; a comment line\n1.2.3...........1\n.................\n")
        icon = read_icon(self.draw("--type", "project", "--picture", path))
        image = icon["image"]
        self.assertEqual((image["width"], image["height"]), (17, 2))
        self.assertEqual(image["planes"].hex(" ", 2),
                         "8800 8000 0000 0000"    # plane 0: pens 1 and 3
                         " 2800 0000 0000 0000")  # plane 1: pens 2 and 3
        self.assertEqual(icon["selected"]["planes"].hex(" ", 2),
                         "2800 0000 0000 0000 8800 8000 0000 0000")
        self.assertEqual(icon["defaulttool"], 0)
        self.assertEqual(icon["rest"], b"")

    def test_broken_pictures_are_refused(self):
        cases = {
            "pen 4 of four": b"1234\n",
            "a letter": b"11a1\n",
            "a tab": b"11\t1\n",
            "a carriage return": b"111\r\n111\r\n",
            "not ASCII": b"1\xc3\xa91\n",
            "rows of two lengths": b"111\n11\n",
            "an empty row inside": b"111\n\n111\n",
            "no rows": b"; only a comment\n",
            "nothing": b"",
        }
        for name, content in cases.items():
            with self.subTest(name):
                path = self.picture_file(content)
                output = os.path.join(self.folder, "broken.info")
                done = make_icon("--type", "drawer", "--picture", path, "--output", output)
                self.assertNotEqual(done.returncode, 0)
                self.assertIn(path, done.stderr)
                self.assertNotIn("Traceback", done.stderr)
                self.assertFalse(os.path.exists(output))

    def test_drawer_with_default_tool_is_refused(self):
        output = os.path.join(self.folder, "drawer.info")
        done = make_icon("--type", "drawer", "--picture", os.path.join(PICTURES, "drawer.txt"),
                         "--default-tool", "SYS:Utilities/MultiView", "--output", output)
        self.assertNotEqual(done.returncode, 0)
        self.assertFalse(os.path.exists(output))


if __name__ == "__main__":
    unittest.main(verbosity=2)
