"""The emulated Raspberry Pi 3B as a transport of the AROS session (aros.session documents what
goes in and what comes back).

    harness.enter_private_namespaces()             # first thing in a test file
    network = aros.network.Network()               # once per test file, for LINK batches
    with aros.board.Board() as board:              # once per test file: the SD card's base
        runs = board.run_batch("build/aros-aarch64/Tikora", [Job(["-h"]), Job(["-v"])])
    network.close()

The board is QEMU's raspi3b machine (Debian's qemu-system-arm) running the board's own AROS:
the raspi-aarch64 boot image and ROM package that scripts/aros-sdk builds (its `board` part),
the Pi 3B's device tree, and an SD card image (FAT32) made here with mtools. The card's
S:Startup-Sequence opens a Shell on ECON:, the emergency console on the Pi's serial port,
which is QEMU's standard input and output; that Shell runs the batch's script and its last
line, C:Reboot, ends QEMU (-no-reboot turns the board's watchdog reset into an exit).

A boot costs about three seconds and a further job in it a tenth of one, so a table of cases
goes in one batch. Each job's locale offset is set with the preferences file and
LocalePrefsUpdate() (helpers/set-gmt-offset.c); the program's two streams are written to RAM:
files and read back over the serial line in hex (helpers/show-file.c).

The network, LINK: QEMU's USB network device (usb-net, full speed, on the Pi's DWC2 host
controller) on the tap interface aros0. On AROS, C:AddUSBClasses adds the CDC Ethernet class,
which binds it as usbcdceth.device, and AROSTCP takes that as eth0. Without a stack the program
cannot start at all: AROS's start-up code opens bsdsocket.library, which only a running AROSTCP
offers."""

import os
import re
import shutil
import struct
import subprocess

from aros.common import AROSError
from aros.console import Console, Supervisor
from aros.network import LINK, TAP_INTERFACE
from aros.sdk import board_folder, build_helpers, helper_folder, sdk_folder
from aros.session import Outcome, Session
from aros.shell import setup_check

__all__ = ["Board", "QEMU", "USB_NETWORK_DEVICE", "DRIVER_LINE", "qemu_command", "copy_card",
           "mtools", "show_file_output"]

HELPERS = ("with-stderr", "set-gmt-offset", "wait-port", "wait-device", "show-file",
           "entropy-seam")

QEMU = "qemu-system-aarch64"
BOOT_IMAGE = "aros-aarch64-raspi.img"
ROM_PACKAGE = "aros-aarch64-bsp.rom"
DEVICE_TREE = "bcm2837-rpi-3-b.dtb"
# QEMU's SD card model wants a power of two; FAT32 wants more than 32 MiB.
CARD_BYTES = 64 << 20
PARTITION_START = 1 << 20
# What of the board's AROS folder the card holds (the rest is for a real card's Workbench).
CARD_FOLDERS = ("C", "Libs", "Devs", "L", "Locale", "System/Network/AROSTCP")
# The one USB class on the card: CDC Ethernet, which binds QEMU's usb-net and offers it as a
# SANA-II device. (C:AddUSBClasses adds every class in the folder, and stops at the first one
# that needs a library the card lacks, MUI.)
USB_NETWORK_CLASS = "cdceth.class"
USB_NETWORK_DEVICE = "usbcdceth.device"
USB_START_TICKS = 500
# After the script's last line the board resets; QEMU exits with it. A board that does not is
# stuck, and a stuck batch is an error, never a result.
EXIT_GRACE_SECONDS = 5.0
# What AROS's drivers and AROSTCP print with their debug output, straight to the serial port
# and so in the middle of the Shell's lines at times: "[USB2OTG] ...\n", at times with lines of
# register values after it ("  CHAR=80989040 INTR=0010 ..."). Tikora's own trace lines begin
# with "[INFO] " and stay.
DRIVER_LINE = re.compile(r"\[(?!INFO\])[A-Za-z0-9_:]+\] [^\n]*\n"
                         r"(?:  (?:\w+=[0-9a-fA-F]+ *)+\n)*")
# Names that FAT keeps for DOS's devices: mtools refuses to write a file by one of them, and
# AROS's DEVS:DOSDrivers has AUX (a mount file the card's boot never uses).
FAT_RESERVED = {"AUX", "CON", "NUL", "PRN", *(f"COM{n}" for n in range(1, 10)),
                *(f"LPT{n}" for n in range(1, 10))}


def mtools(*args):
    """One mtools command on a card image (its partition: "<card>@@<offset>")."""
    environment = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null")
    done = subprocess.run(list(args), capture_output=True, text=True, timeout=120,
                          env=environment)
    if done.returncode != 0:
        raise AROSError(f"{' '.join(args[:3])}...: {done.stderr.strip() or done.stdout.strip()}")
    return done


def copy_card(card, copy):
    """A copy of a card image, holes kept; returns mtools's name of its partition."""
    subprocess.run(["cp", "--sparse=always", card, copy], check=True, timeout=60)
    return f"{copy}@@{PARTITION_START}"


def qemu_command(board, card, network, append=None):
    """QEMU's raspi3b with the board's boot files (`board`: its cache folder), booting `card`,
    the serial port on standard input and output; the USB network device on the tap interface
    with LINK, no network device otherwise; `append` is the kernel's command line."""
    files = os.path.join(board, "AROS")
    command = [QEMU, "-M", "raspi3b", "-kernel", os.path.join(files, BOOT_IMAGE),
               "-initrd", os.path.join(files, ROM_PACKAGE),
               "-dtb", os.path.join(board, DEVICE_TREE),
               "-drive", f"if=sd,format=raw,file={card}"]
    if append:
        command += ["-append", append]
    command += ["-no-reboot", "-serial", "stdio", "-display", "none", "-monitor", "none"]
    if network == LINK:
        # The tap interface of this namespace, which the Network made; QEMU only attaches.
        # The device goes on the root port itself: left to choose, QEMU puts a hub of its
        # own in between.
        command += ["-netdev", f"tap,id=net0,ifname={TAP_INTERFACE},script=no,downscript=no",
                    "-device", "usb-net,netdev=net0,bus=usb-bus.0,port=1"]
    else:
        command += ["-nic", "none"]
    return command


def _fat_reserved(folder, names):
    return [name for name in names if name.split(".")[0].upper() in FAT_RESERVED]


def _write_partition_table(path):
    """One primary FAT32 (LBA) partition from 1 MiB to the end, marked active."""
    first = PARTITION_START // 512
    count = CARD_BYTES // 512 - first
    entry = struct.pack("<B3sB3sII", 0x80, b"\xfe\xff\xff", 0x0C, b"\xfe\xff\xff", first, count)
    with open(path, "r+b") as f:
        f.seek(446)
        f.write(entry + bytes(48) + b"\x55\xaa")


def show_file_output(text, marker):
    """The files show-file printed: {name: bytes}; a missing file is not in it. ValueError
    when what arrived is not what show-file printed: a line that is not one of its own, or a
    file whose bytes do not add up to its size."""
    files, name, data, size = {}, None, None, 0
    for line in text.split("\n"):
        if not line.startswith(marker + " "):
            if name is not None and line:
                raise ValueError(f"a foreign line inside {name}: {line[:80]!r}")
            continue
        words = line[len(marker) + 1:].split(" ")
        if words[0] == "file" and len(words) == 3 and words[2].isdigit():
            name, data, size = words[1], bytearray(), int(words[2])
        elif words[0] == "data" and name is not None and len(words) == 2 and \
                re.fullmatch(r"(?:[0-9a-f]{2}){1,32}", words[1]):
            data += bytes.fromhex(words[1])
        elif words[0] == "end" and name is not None and words[1:] == [name]:
            if len(data) != size:
                raise ValueError(f"{name}: {len(data)} bytes of {size}")
            files[name] = bytes(data)
            name = None
        elif words[0] != "missing":
            raise ValueError(f"not a line of show-file's: {line[:80]!r}")
    if name is not None:
        raise ValueError(f"{name} never ended")
    return files


class Board(Session):
    """The board's boot files and an SD card base image with the runner's helpers; each batch
    boots a copy of that card."""

    name = "the board"
    tool = "board-run"
    default_timeout = 60.0
    network_start_ticks = 1500
    link_device = USB_NETWORK_DEVICE
    last_line = "C:Reboot"

    def __init__(self, board=None, sdk=None, work=None, helpers=None):
        if not shutil.which(QEMU):
            raise AROSError(f"no {QEMU} (Debian's qemu-system-arm)")
        for tool in ("mformat", "mcopy"):
            if not shutil.which(tool):
                raise AROSError(f"no {tool} (Debian's mtools)")
        self.board = board or board_folder()
        self.sdk = sdk or sdk_folder("aarch64")
        super().__init__(work, "tikora-board-")
        self.system_folder = os.path.join(self.board, "AROS")
        try:
            for name in (BOOT_IMAGE, ROM_PACKAGE):
                if not os.path.isfile(os.path.join(self.board, "AROS", name)):
                    raise AROSError(f"no AROS/{name} in {self.board}")
            if not os.path.isfile(os.path.join(self.board, DEVICE_TREE)):
                raise AROSError(f"no {DEVICE_TREE} in {self.board}")
            self.helpers = build_helpers(helper_folder(helpers, self.work), HELPERS, self.sdk,
                                         "aarch64")
            self.card = os.path.join(self.work, "card.img")
            self._make_card()
        except BaseException:
            shutil.rmtree(self.work, ignore_errors=True)
            raise

    def _make_card(self):
        stage = os.path.join(self.work, "card")
        aros = os.path.join(self.board, "AROS")
        os.mkdir(stage)
        for folder in CARD_FOLDERS:
            if os.path.isdir(os.path.join(aros, folder)):
                shutil.copytree(os.path.join(aros, folder), os.path.join(stage, folder),
                                symlinks=False, ignore=_fat_reserved)
        classes = os.path.join(stage, "Classes", "USB")
        os.makedirs(classes)
        shutil.copy(os.path.join(aros, "Classes", "USB", USB_NETWORK_CLASS), classes)
        with open(os.path.join(stage, "AROS.boot"), "w") as f:
            f.write("aarch64\n")
        os.makedirs(os.path.join(stage, "S"))
        with open(os.path.join(stage, "S", "Startup-Sequence"), "w") as f:
            # A Shell on the serial port, so that what the script prints reaches QEMU's
            # standard output; the script itself arrives with each batch.
            f.write("NewShell ECON: FROM SYS:Run/Script\n")
        runner = os.path.join(stage, "Runner")
        os.mkdir(runner)
        for name, path in self.helpers.items():
            shutil.copy(path, os.path.join(runner, name))
        with open(self.card, "wb") as f:
            f.truncate(CARD_BYTES)
        _write_partition_table(self.card)
        image = f"{self.card}@@{PARTITION_START}"
        mtools("mformat", "-i", image, "-F", "-v", "TIKORA", "::")
        entries = sorted(os.listdir(stage))
        mtools("mcopy", "-s", "-i", image, *[os.path.join(stage, e) for e in entries], "::")
        shutil.rmtree(stage)

    # --- what the session asks of its transport ---

    def place(self, name):
        folder = os.path.join(self.work, f"boot-{name}")
        return folder, os.path.join(folder, "Run"), "SYS:Run"

    def setup_lines(self, batch):
        return [b"MakeDir >NIL: RAM:T RAM:R", b"Assign >NIL: T: RAM:T",
                b"Path >NIL: SYS:Runner ADD", b"CD SYS:Run"]

    def network_lines(self, batch):
        if batch.network != LINK:
            return []
        return [b"C:AddUSBClasses >NIL: QUIET",
                f"wait-device {USB_NETWORK_DEVICE} 0 {USB_START_TICKS}".encode(),
                *setup_check(batch.marker, "the USB network device did not appear")]

    def env_folder(self, batch, index):
        return f"SYS:Run/Env/{index}"

    def output_base(self, batch, index):
        # Short, for the program's line has to leave the program room in the Shell's 511.
        return f"RAM:R/{index}"

    def job_end_lines(self, batch, files):
        return [b"show-file " + batch.marker.replace(" ", "-").encode() + b" " +
                b" ".join(f.encode() for f in files)]

    def load(self, batch):
        card = os.path.join(batch.folder, "card.img")
        mtools("mcopy", "-s", "-i", copy_card(self.card, card), batch.stage, "::")

    def boot(self, batch):
        console = Console(batch.marker.encode(), noise=DRIVER_LINE)
        card = os.path.join(batch.folder, "card.img")
        with Supervisor(qemu_command(self.board, card, batch.network), console,
                        os.path.join(batch.folder, "qemu.log"), self.name) as supervisor:
            capabilities = supervisor.capabilities(min(batch.timeout, 5.0))
            status = supervisor.wait(batch.timeout, EXIT_GRACE_SECONDS,
                                     context=f" ({self.where(batch)})")
        return Outcome(status, console, supervisor.seconds, supervisor, capabilities)

    def files(self, batch, outcome, names):
        return show_file_output(outcome.console.text(), batch.marker.replace(" ", "-"))
