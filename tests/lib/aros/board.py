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
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

from aros.common import AROSError, Closing
from aros.console import NO_SYS_TIME, Console, Supervisor
from aros.network import LINK, TAP_INTERFACE
from aros.sdk import board_folder, build_helpers, helper_folder, sdk_folder
from aros.session import Session, outcome_of
from aros.shell import setup_check

__all__ = ["Board", "PiSession", "HELPERS", "QEMU", "USB_NETWORK_CLASS", "USB_NETWORK_DEVICE",
           "DRIVER_LINE", "qemu_command", "copy_card", "make_card", "check_card_tools",
           "check_board_files", "mtools", "show_file_output", "SerialQemu"]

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


def qemu_command(board, card, network, append=None, serial="stdio", interface=TAP_INTERFACE):
    """QEMU's raspi3b with the board's boot files (`board`: its cache folder), booting `card`,
    the serial port on standard input and output (or `serial`, a QEMU character device); the
    USB network device on the tap interface (`interface`) with LINK, no network device
    otherwise; `append` is the kernel's command line."""
    files = os.path.join(board, "AROS")
    command = [QEMU, "-M", "raspi3b", "-kernel", os.path.join(files, BOOT_IMAGE),
               "-initrd", os.path.join(files, ROM_PACKAGE),
               "-dtb", os.path.join(board, DEVICE_TREE),
               "-drive", f"if=sd,format=raw,file={card}"]
    if append:
        command += ["-append", append]
    command += ["-no-reboot"] if serial == "stdio" else []
    command += ["-serial", serial, "-display", "none"]
    command += ["-monitor", "none"] if serial == "stdio" else []
    if network == LINK:
        # The tap interface of this namespace, which the Network made; QEMU only attaches.
        # The device goes on the root port itself: left to choose, QEMU puts a hub of its
        # own in between.
        command += ["-netdev", f"tap,id=net0,ifname={interface},script=no,downscript=no",
                    "-device", "usb-net,netdev=net0,bus=usb-bus.0,port=1"]
    else:
        command += ["-nic", "none"]
    return command


def check_card_tools():
    """mtools, which the card maker needs."""
    for tool in ("mformat", "mcopy"):
        if not shutil.which(tool):
            raise AROSError(f"no {tool} (Debian's mtools)")


def check_board_files(board):
    """The boot files of the board's cache folder are there."""
    for name in (BOOT_IMAGE, ROM_PACKAGE):
        if not os.path.isfile(os.path.join(board, "AROS", name)):
            raise AROSError(f"no AROS/{name} in {board}")
    if not os.path.isfile(os.path.join(board, DEVICE_TREE)):
        raise AROSError(f"no {DEVICE_TREE} in {board}")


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


def make_card(board, helpers, card, startup, classes=(USB_NETWORK_CLASS,), files=None):
    """An SD card image at `card` (FAT32, CARD_BYTES) for the board's AROS: CARD_FOLDERS of
    the board's system (`board`: its cache folder), the USB `classes`, the runner's `helpers`
    ({name: path}) in Runner/, `startup` as S:Startup-Sequence, and `files` ({card path: Linux
    path}) besides. The one card maker of both board transports."""
    work = os.path.dirname(os.path.abspath(card))
    stage = os.path.join(work, os.path.basename(card) + ".files")
    aros = os.path.join(board, "AROS")
    os.mkdir(stage)
    try:
        for folder in CARD_FOLDERS:
            if os.path.isdir(os.path.join(aros, folder)):
                shutil.copytree(os.path.join(aros, folder), os.path.join(stage, folder),
                                symlinks=False, ignore=_fat_reserved)
        usb = os.path.join(stage, "Classes", "USB")
        os.makedirs(usb)
        for name in classes:
            shutil.copy(os.path.join(aros, "Classes", "USB", name), usb)
        with open(os.path.join(stage, "AROS.boot"), "w") as f:
            f.write("aarch64\n")
        os.makedirs(os.path.join(stage, "S"))
        with open(os.path.join(stage, "S", "Startup-Sequence"), "w") as f:
            f.write(startup)
        runner = os.path.join(stage, "Runner")
        os.mkdir(runner)
        for name, path in helpers.items():
            shutil.copy(path, os.path.join(runner, name))
        for name, path in (files or {}).items():
            os.makedirs(os.path.dirname(os.path.join(stage, name)), exist_ok=True)
            shutil.copy(path, os.path.join(stage, name))
        with open(card, "wb") as f:
            f.truncate(CARD_BYTES)
        _write_partition_table(card)
        image = f"{card}@@{PARTITION_START}"
        mtools("mformat", "-i", image, "-F", "-v", "TIKORA", "::")
        entries = sorted(os.listdir(stage))
        mtools("mcopy", "-s", "-i", image, *[os.path.join(stage, e) for e in entries], "::")
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    return card


class PiSession(Session):
    """What the board's AROS runs in a batch whichever way it is reached (Board: QEMU booting
    a card per batch; aros.serial.SerialBoard: a board on a serial line): the set-up lines,
    the USB network device, the job's files in RAM: and show-file's hex of them read back from
    the console. A subclass supplies place, load and boot."""

    network_start_ticks = 1500
    link_device = USB_NETWORK_DEVICE

    def setup_lines(self, batch):
        return [b"MakeDir >NIL: RAM:T RAM:R", b"Assign >NIL: T: RAM:T",
                b"Path >NIL: SYS:Runner ADD", f"CD {batch.aros_stage}".encode()]

    def network_lines(self, batch):
        if batch.network != LINK:
            return []
        return [b"C:AddUSBClasses >NIL: QUIET",
                f"wait-device {self.link_device} 0 {USB_START_TICKS}".encode(),
                *setup_check(batch.marker, "the USB network device did not appear")]

    def env_folder(self, batch, index):
        return f"{batch.aros_stage}/Env/{index}"

    def output_base(self, batch, index):
        # Short, for the program's line has to leave the program room in the Shell's 511.
        return f"RAM:R/{index}"

    def job_end_lines(self, batch, files):
        return [b"show-file " + batch.marker.replace(" ", "-").encode() + b" " +
                b" ".join(f.encode() for f in files)]

    def files(self, batch, outcome, names):
        return show_file_output(outcome.console.text(), batch.marker.replace(" ", "-"))


class Board(PiSession):
    """The board's boot files and an SD card base image with the runner's helpers; each batch
    boots a copy of that card."""

    name = "the board"
    tool = "board-run"
    default_timeout = 60.0
    last_line = "C:Reboot"

    def __init__(self, board=None, sdk=None, work=None, helpers=None):
        if not shutil.which(QEMU):
            raise AROSError(f"no {QEMU} (Debian's qemu-system-arm)")
        check_card_tools()
        self.board = board or board_folder()
        self.sdk = sdk or sdk_folder("aarch64")
        super().__init__(work, "tikora-board-")
        self.system_folder = os.path.join(self.board, "AROS")
        try:
            check_board_files(self.board)
            self.helpers = build_helpers(helper_folder(helpers, self.work), HELPERS, self.sdk,
                                         "aarch64")
            # A Shell on the serial port, so that what the script prints reaches QEMU's
            # standard output; the script itself arrives with each batch.
            self.card = make_card(self.board, self.helpers, os.path.join(self.work, "card.img"),
                                  "NewShell ECON: FROM SYS:Run/Script\n")
        except BaseException:
            shutil.rmtree(self.work, ignore_errors=True)
            raise

    # --- what the session asks of its transport ---

    def place(self, name):
        folder = os.path.join(self.work, f"boot-{name}")
        return folder, os.path.join(folder, "Run"), "SYS:Run"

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
        return outcome_of(status, console, supervisor, capabilities)


class SerialQemu(Closing):
    """The emulated board as a real one is reached, for proving aros.serial.SerialBoard here:
    QEMU's raspi3b booting `card` (aros.serial.write_card's) with its serial port on a pty and
    its USB network device on a tap interface of QEMU's own network namespace, which the test's
    aros.network.Network(interface, origin=pid) moves into the test's as it would a real
    board's Ethernet. QEMU starts halted (-S), so that the pty's reader, opened first, misses
    no byte of the boot (QEMU looks for a reader once a second); start() lets it run. It
    resets as a Pi does (no -no-reboot): C:Reboot boots the card again. `reset` is the shell
    command that resets it from its monitor, as a relay would a real board."""

    PTY = re.compile(r"char device redirected to (/dev/pts/\d+)")

    def __init__(self, card, folder, board=None, interface="tkpi0"):
        if not shutil.which(QEMU):
            raise AROSError(f"no {QEMU} (Debian's qemu-system-arm)")
        self.board = board or board_folder()
        self.interface = interface
        self.monitor = os.path.join(folder, "monitor.socket")
        self.log_path = os.path.join(folder, "qemu-serial.log")
        command = ["unshare", "-n", "--", *qemu_command(
            self.board, card, LINK, serial="pty", interface=interface),
            "-S", "-monitor", f"unix:{self.monitor},server,nowait"]
        self._log = open(self.log_path, "w+b")
        self.process = subprocess.Popen([*NO_SYS_TIME, *command], stdin=subprocess.DEVNULL,
                                        stdout=self._log, stderr=subprocess.STDOUT,
                                        start_new_session=True)
        self.device = None
        deadline = time.monotonic() + 30
        while self.device is None:
            if time.monotonic() > deadline or self.process.poll() is not None:
                self.close()
                raise AROSError(f"QEMU gave no pty:\n{self.log()}")
            found = self.PTY.search(self.log())
            if found and os.path.exists(self.monitor):
                self.device = found.group(1)
            time.sleep(0.05)
        self.reset = (f"{shlex.quote(sys.executable)} -c 'import socket,sys; s=socket.socket("
                      "socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall(b\"system_reset\\n\"); "
                      f"s.recv(4096)' {shlex.quote(self.monitor)}")

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def command(self, line):
        """One line on QEMU's monitor."""
        with socket.socket(socket.AF_UNIX) as monitor:
            monitor.connect(self.monitor)
            monitor.settimeout(10)
            monitor.sendall(line.encode() + b"\n")
            time.sleep(0.1)
            return monitor.recv(65536).decode("utf-8", "replace")

    def start(self):
        """Lets the halted board run (once the line's reader is open)."""
        self.command("cont")

    @property
    def pid(self):
        """QEMU's process, in whose network namespace the tap interface starts."""
        target = os.path.realpath(shutil.which(QEMU))
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                if os.readlink(f"/proc/{self.process.pid}/exe") == target:
                    return self.process.pid
            except OSError:
                pass
            time.sleep(0.01)
        raise AROSError("QEMU never started")

    def close(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        self.process.wait()
        self._log.close()
