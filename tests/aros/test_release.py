#!/usr/bin/env python3
"""The release's icons as AROS's icon.library reads them, and the tool that draws them
(aros/release/make-icon). Needs no AROS build: it runs on every build.

read_icon() reads a classic .info file field by field in the order and sizes of icon.library's
workbench/libs/icon/diskobjio.c (all big-endian): the DiskObject with its Gadget, the drawer's
window when the drawer-data pointer is set, the image when GadgetRender is set, the selected
image when SelectRender is set, the default tool, the tool types, the tool window, and the
drawer's view settings when the revision in the Gadget's UserData says they follow. The archive
test (test_build.py) reads the built icons with it too."""

import os
import struct
import subprocess
import sys
import tempfile
import unittest

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
MAKE_ICON = os.path.join(SOURCE_DIR, "aros", "release", "make-icon")
PICTURES = os.path.join(SOURCE_DIR, "aros", "release", "icons")

# workbench/workbench.h and intuition/intuition.h
WB_DISKMAGIC = 0xE310
WB_DISKVERSION = 1
WB_DISKREVISION = 1
WB_DISKREVISIONMASK = 0xFF
WBDRAWER, WBPROJECT = 2, 4
GFLG_GADGHIGHBITS, GFLG_GADGHIMAGE, GFLG_GADGIMAGE = 0x0003, 0x0002, 0x0004
DDFLAGS_SHOWALL = 2
DDVM_BYICON = 1


class Reader:
    def __init__(self, data):
        self.data = data
        self.at = 0

    def take(self, count, what):
        if self.at + count > len(self.data):
            raise AssertionError(f"{what}: the file ends at {len(self.data)}, "
                                 f"{self.at + count} needed")
        part = self.data[self.at:self.at + count]
        self.at += count
        return part

    def fields(self, layout, names, what):
        values = struct.unpack(layout, self.take(struct.calcsize(layout), what))
        return dict(zip(names.split(), values))

    def string(self, what):
        # A length that counts the NUL, then the bytes and the NUL.
        (length,) = struct.unpack(">I", self.take(4, what))
        text = self.take(length, what)
        if length == 0 or text[-1] != 0 or 0 in text[:-1]:
            raise AssertionError(f"{what}: {text!r} is not one NUL-ended string")
        return text[:-1].decode("latin-1")

    def image(self, what):
        image = self.fields(">hhhhhIBBI", "left top width height depth data pick onoff next",
                            what)
        words = (image["width"] + 15) // 16
        size = words * 2 * image["height"] * image["depth"]
        image["planes"] = self.take(size, f"{what}'s planes")
        image["pens"] = pens(image["planes"], image["width"], image["height"], image["depth"])
        return image


def pens(planes, width, height, depth):
    """The pen of every pixel, row by row, from plane after plane of rows padded to 16 bits,
    each row's leftmost pixel in the top bit of its first word."""
    row_bytes = (width + 15) // 16 * 2
    rows = []
    for y in range(height):
        row = []
        for x in range(width):
            pen = 0
            for plane in range(depth):
                byte = planes[(plane * height + y) * row_bytes + x // 8]
                pen |= (byte >> (7 - x % 8) & 1) << plane
            row.append(pen)
        rows.append(row)
    return rows


def read_icon(data):
    r = Reader(data)
    icon = r.fields(">HH", "magic version", "DiskObject")
    icon["gadget"] = r.fields(
        ">IhhhhHHHIIIiIHI",
        "next left top width height flags activation type render select text mutualexclude "
        "specialinfo id userdata", "Gadget")
    icon.update(r.fields(
        ">BxIIiiIIi",
        "type defaulttool tooltypes currentx currenty drawerdata toolwindow stacksize",
        "DiskObject"))
    gadget = icon["gadget"]
    if icon["drawerdata"]:
        icon["window"] = r.fields(
            ">hhhhBBII20xhhHHHii",
            "left top width height detailpen blockpen idcmp flags minwidth minheight maxwidth "
            "maxheight screentype currentx currenty", "DrawerData")
    if gadget["render"] or gadget["flags"] & GFLG_GADGIMAGE:
        icon["image"] = r.image("image")
    if gadget["select"] or gadget["flags"] & GFLG_GADGHIGHBITS == GFLG_GADGHIMAGE:
        icon["selected"] = r.image("selected image")
    if icon["defaulttool"]:
        icon["defaulttool"] = r.string("default tool")
    if icon["tooltypes"]:
        (size,) = struct.unpack(">I", r.take(4, "tool types"))
        icon["tooltypes"] = [r.string("tool type") for _ in range(size // 4 - 1)]
    if icon["toolwindow"]:
        icon["toolwindow"] = r.string("tool window")
    revision = gadget["userdata"] & WB_DISKREVISIONMASK
    if icon["drawerdata"] and 0 < revision <= WB_DISKREVISION:
        icon["view"] = r.fields(">IH", "flags modes", "DrawerData's view settings")
    # What follows would be newer formats' chunks (an IFF FORM, NewIcons tool types).
    icon["rest"] = data[r.at:]
    return icon


def unpack_archive(archive, folder):
    """Unpacks the release archive with lhasa into folder, as a user unpacks it, and gives the
    path of each file in it by its name in the archive ("Tikora/Tikora" is the program)."""
    done = subprocess.run(["lhasa", "-xqw=" + folder, archive], capture_output=True, text=True,
                          timeout=120)
    if done.returncode != 0:
        raise AssertionError(f"lhasa -x {archive}: exit {done.returncode}\n{done.stderr}")
    return {os.path.relpath(os.path.join(top, name), folder).replace(os.sep, "/"):
            os.path.join(top, name) for top, _, names in os.walk(folder) for name in names}


def read_picture(path):
    with open(path, encoding="ascii") as f:
        return [[0 if c == "." else int(c) for c in line.rstrip("\n")]
                for line in f if not line.startswith(";")]


def make_icon(*arguments):
    return subprocess.run([sys.executable, MAKE_ICON, *arguments], capture_output=True,
                          text=True, timeout=60)


class Icon(unittest.TestCase):
    """Checks of one icon file that the archive test makes of the built icons too."""

    def check_classic_icon(self, icon, picture):
        self.assertEqual((icon["magic"], icon["version"]), (WB_DISKMAGIC, WB_DISKVERSION))
        gadget = icon["gadget"]
        self.assertEqual((gadget["width"], gadget["height"]), (len(picture[0]), len(picture)))
        # Workbench draws the one image, and the other when the icon is selected.
        self.assertEqual(gadget["flags"] & (GFLG_GADGIMAGE | GFLG_GADGHIGHBITS),
                         GFLG_GADGIMAGE | GFLG_GADGHIMAGE)
        for name in ("image", "selected"):
            image = icon[name]
            self.assertEqual((image["width"], image["height"], image["depth"]),
                             (len(picture[0]), len(picture), 2), name)
            self.assertEqual(image["pick"], 0b11, name)
        self.assertEqual(icon["image"]["pens"], picture)
        self.assertEqual(icon["selected"]["pens"],
                         [[{1: 2, 2: 1}.get(pen, pen) for pen in row] for row in picture])
        self.assertEqual(icon["rest"], b"")

    def check_drawer(self, data, picture):
        icon = read_icon(data)
        self.check_classic_icon(icon, picture)
        self.assertEqual(icon["type"], WBDRAWER)
        self.assertEqual((icon["defaulttool"], icon["tooltypes"], icon["toolwindow"]), (0, 0, 0))
        window = icon["window"]
        self.assertLessEqual(window["minwidth"], window["width"])
        self.assertLessEqual(window["width"], window["maxwidth"])
        self.assertLessEqual(window["minheight"], window["height"])
        self.assertLessEqual(window["height"], window["maxheight"])
        # The program has no icon of its own: the drawer must show every file.
        self.assertEqual(icon["view"], {"flags": DDFLAGS_SHOWALL, "modes": DDVM_BYICON})

    def check_guide(self, data, picture):
        icon = read_icon(data)
        self.check_classic_icon(icon, picture)
        self.assertEqual(icon["type"], WBPROJECT)
        self.assertEqual(icon["defaulttool"], "SYS:Utilities/MultiView")
        self.assertEqual(icon["drawerdata"], 0)
        self.assertGreater(icon["stacksize"], 0)


class MakeIcon(Icon):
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
        self.check_drawer(self.draw("--type", "drawer", "--picture", picture),
                          read_picture(picture))

    def test_guide_icon(self):
        picture = os.path.join(PICTURES, "guide.txt")
        self.check_guide(self.draw("--type", "project", "--picture", picture,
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
