"""The release archive as a user gets it, and its icons as AROS's icon.library reads them.

read_icon() reads a classic .info file field by field in the order and sizes of icon.library's
workbench/libs/icon/diskobjio.c (all big-endian): the DiskObject with its Gadget, the drawer's
window when the drawer-data pointer is set, the image when GadgetRender is set, the selected
image when SelectRender is set, the default tool, the tool types, the tool window, and the
drawer's view settings when the revision in the Gadget's UserData says they follow.
check_drawer() and check_guide() hold the release's two icons to their pictures
(aros/release/icons, read with read_picture()); unpack() unpacks the archive with lhasa, and
archive_entries() reads its headers as they are stored, for what a build leaves in them."""

import os
import struct
import subprocess

__all__ = ["read_icon", "unpack", "archive_entries", "read_picture", "check_drawer",
           "check_guide"]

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


def unpack(archive, folder):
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


def check_classic_icon(test, icon, picture):
    """What every icon of the release must be, against its picture (`test` a TestCase)."""
    test.assertEqual((icon["magic"], icon["version"]), (WB_DISKMAGIC, WB_DISKVERSION))
    gadget = icon["gadget"]
    test.assertEqual((gadget["width"], gadget["height"]), (len(picture[0]), len(picture)))
    # Workbench draws the one image, and the other when the icon is selected.
    test.assertEqual(gadget["flags"] & (GFLG_GADGIMAGE | GFLG_GADGHIGHBITS),
                     GFLG_GADGIMAGE | GFLG_GADGHIMAGE)
    for name in ("image", "selected"):
        image = icon[name]
        test.assertEqual((image["width"], image["height"], image["depth"]),
                         (len(picture[0]), len(picture), 2), name)
        test.assertEqual(image["pick"], 0b11, name)
    test.assertEqual(icon["image"]["pens"], picture)
    test.assertEqual(icon["selected"]["pens"],
                     [[{1: 2, 2: 1}.get(pen, pen) for pen in row] for row in picture])
    test.assertEqual(icon["rest"], b"")

def check_drawer(test, data, picture):
    """The release's drawer icon (Tikora.info), read from its bytes."""
    icon = read_icon(data)
    check_classic_icon(test, icon, picture)
    test.assertEqual(icon["type"], WBDRAWER)
    test.assertEqual((icon["defaulttool"], icon["tooltypes"], icon["toolwindow"]), (0, 0, 0))
    window = icon["window"]
    test.assertLessEqual(window["minwidth"], window["width"])
    test.assertLessEqual(window["width"], window["maxwidth"])
    test.assertLessEqual(window["minheight"], window["height"])
    test.assertLessEqual(window["height"], window["maxheight"])
    # The program has no icon of its own: the drawer must show every file.
    test.assertEqual(icon["view"], {"flags": DDFLAGS_SHOWALL, "modes": DDVM_BYICON})

def check_guide(test, data, picture):
    """The guide's project icon (Tikora.guide.info), read from its bytes."""
    icon = read_icon(data)
    check_classic_icon(test, icon, picture)
    test.assertEqual(icon["type"], WBPROJECT)
    test.assertEqual(icon["defaulttool"], "SYS:Utilities/MultiView")
    test.assertEqual(icon["drawerdata"], 0)
    test.assertGreater(icon["stacksize"], 0)


# LHA's level-2 header, as lhasa reads it: the header's whole size, the method, the packed and
# the original size, the stamp (Unix seconds), an attribute byte, the level, the data's CRC, the
# OS ID and the first extended header's size; then the extended headers, each its type, its
# data and the next one's size (0: the last). Type 1 is the file's name, 2 its folder's.
LEVEL_2 = struct.Struct("<H5sIIIBBHBH")


def archive_entries(data):
    """Each entry of an .lha file in the order stored: {"name", "method", "level", "os",
    "stamp", "extended"}, `extended` the types of its extended headers in order. Only level 2
    is read through; an entry of another level ends the list, its name unread (None)."""
    entries = []
    at = 0
    while at < len(data) and data[at] != 0:
        if len(data) < at + LEVEL_2.size:
            raise AssertionError(f"a header cut short at byte {at}")
        size, method, packed, _, stamp, _, level, _, os_id, next_size = \
            LEVEL_2.unpack_from(data, at)
        entry = {"name": None, "level": level, "os": os_id, "stamp": stamp, "extended": [],
                 "method": method.decode("latin-1")}
        entries.append(entry)
        if level != 2:
            break
        names = {}
        field = at + LEVEL_2.size
        while next_size:
            kind = data[field]
            names[kind] = data[field + 1:field + next_size - 2]
            entry["extended"].append(kind)
            (next_size,) = struct.unpack_from("<H", data, field + next_size - 2)
            field += len(names[kind]) + 3
        folder = names.get(0x02, b"").replace(b"\xff", b"/").decode("latin-1")
        entry["name"] = folder + names.get(0x01, b"").decode("latin-1")
        at += size + packed
    return entries
