"""A Raspberry Pi on a serial line as a transport of the AROS session (aros.session documents
what goes in and what comes back): the board's own AROS booted from a card written once,
before the suite, and reached over nothing but its serial port and its Ethernet.

    harness.enter_private_namespaces()                 # first thing in a test file
    settings = SerialSettings(device="/dev/ttyUSB0", interface="enx001122334455")
    network = aros.network.Network(settings.interface)  # the board's Ethernet, moved in
    with SerialBoard(settings) as board:
        runs = board.run_batch("build/aros-aarch64/Tikora", [Job(["-h"]), Job(["-v"])])
    network.close()

What differs from the emulated board (aros.board.Board), and only that:
  - AROS is reached over the line: 115200 8N1, raw, read without blocking as it comes. The
    card's S:Startup-Sequence (serial_startup) opens a Shell on ECON:, the emergency console on
    the Pi's PL011, which prints READY and then reads lines typed at it.
  - The batch's files (the program, the script, each job's ENV:, AROSTCP's configuration) go
    to RAM: over the line: each typed at the prompt in hex, 32 bytes a line, for
    helpers/hex-load.c, which checks its size and CRC-32 and fails the batch otherwise. ECON:
    echoes each byte it reads, and reads only while someone waits for a line; the PL011's
    receive FIFO holds 16 bytes, so at most FIFO_BYTES typed bytes are ever unechoed: what the
    board has not read yet always fits in its FIFO, however long it takes to read it.
  - The script is run with Execute; the batch ends on the console's "done" marker, and its
    last line, C:Reboot, resets the board (the watchdog; a Pi boots its card again), which comes
    back to READY, not into the batch: the next batch finds a fresh system as on the emulated
    board. The results come back as there: show-file's hex on the console.
  - Nothing is started or killed: a batch that does not reach "done" within its hard limit
    leaves the board as it is, unless the settings give a reset command (a relay, a smart
    plug, a person's prompt), which is run then; without one the board counts as stuck and
    every later batch is refused at once, saying so.

The network, LINK: the board's Ethernet (a Pi 3B+'s LAN7515, lan78xx.class, as
usblan78xx.device) cabled to an interface of this machine that the settings name, which
aros.network.Network(interface) moves into the test's private namespace for the run."""

import os
import select
import shutil
import subprocess
import termios
import threading
import time
import tty
import zlib
from dataclasses import dataclass

from aros.board import (DRIVER_LINE, HELPERS as BOARD_HELPERS, USB_NETWORK_CLASS, PiSession,
                        check_board_files, check_card_tools, make_card)
from aros.common import AROSError, AROSTimeout, Closing
from aros.console import Console
from aros.sdk import board_folder, build_helpers, helper_folder, sdk_folder
from aros.session import Outcome
from aros.shell import SHELL_LINE_MAX

__all__ = ["SerialSettings", "SerialLine", "SerialBoard", "HELPERS", "READY", "FIFO_BYTES",
           "HEX_BYTES", "LAN78XX_CLASS", "LAN78XX_DEVICE", "serial_startup", "hex_lines",
           "write_card"]

HELPERS = (*BOARD_HELPERS, "hex-load")
# What the card's Shell on ECON: prints once it waits for lines.
READY = "tikora-serial ready"
# The PL011's receive FIFO (the board's serial start-up enables it, arch/aarch64-raspi/boot/
# serialdebug.c): what is typed and not yet read has to fit in it.
FIFO_BYTES = 16
# Bytes a hex line carries: 64 digits, well inside a line of ECON:'s reader.
HEX_BYTES = 32
BAUD = termios.B115200
# A Pi 3B+'s own Ethernet (the LAN7515 on its USB hub), as AROS's class offers it.
LAN78XX_CLASS = "lan78xx.class"
LAN78XX_DEVICE = "usblan78xx.device"
# How long the board may take to echo one window of what is typed: a line the Shell is busy
# after (a command running) is read only when it is done.
ECHO_SECONDS = 30.0


@dataclass(kw_only=True)
class SerialSettings:
    """Everything the serial transport is told, in one place.

      device        the serial line's device (/dev/ttyUSB0; QEMU's pty for the emulated proof)
      interface     the machine's interface cabled to the board's Ethernet (LINK batches)
      reset         a shell command that resets the board, run after a batch that did not end
                    (None: none; a stuck board then refuses every later batch)
      link_device   the SANA-II device AROSTCP takes as eth0 (LAN78XX_DEVICE on a Pi 3B+)
      usb_class     the USB class on the card that offers it (LAN78XX_CLASS)
      boot_seconds  how long a reset may take to READY on the line
      first_ready_seconds   how long the first batch waits for READY before it types a
                    reboot at a Shell that may be waiting since an earlier run
      timeout       a batch's hard limit when none is given, typing its files included"""

    device: str
    interface: str = None
    reset: str = None
    link_device: str = LAN78XX_DEVICE
    usb_class: str = LAN78XX_CLASS
    boot_seconds: float = 90.0
    first_ready_seconds: float = 10.0
    timeout: float = 240.0

    @classmethod
    def from_environment(cls, environ=os.environ):
        """The settings scripts/test hands the suites: TIKORA_BOARD_SERIAL (the device),
        TIKORA_BOARD_INTERFACE, TIKORA_BOARD_RESET; None without a device."""
        device = environ.get("TIKORA_BOARD_SERIAL")
        if not device:
            return None
        return cls(device=device, interface=environ.get("TIKORA_BOARD_INTERFACE") or None,
                   reset=environ.get("TIKORA_BOARD_RESET") or None)


def serial_startup():
    """The card's S:Startup-Sequence: a Shell on ECON: that says READY, then reads the line."""
    return "NewShell ECON: FROM S:Serial-Startup\n"


def hex_lines(data):
    """`data` as hex-load reads it: "begin", lines of HEX_BYTES bytes or fewer, "end"."""
    return [b"begin"] + [data[i:i + HEX_BYTES].hex().encode()
                         for i in range(0, len(data), HEX_BYTES)] + [b"end"]


def write_card(card, helpers, settings, board=None):
    """The serial transport's card at `card` (an image; the user writes it to the SD card once,
    before the suite): the board's card maker's card with the Shell on ECON: and the USB class
    of the board's Ethernet. The seam for the network issue's card command, which takes this
    one's place once it is there."""
    board = board or board_folder()
    folder = os.path.dirname(os.path.abspath(card))
    startup = os.path.join(folder, "Serial-Startup")
    with open(startup, "w") as f:
        f.write(f'Echo "{READY}"\n')
    classes = sorted({USB_NETWORK_CLASS, settings.usb_class})
    try:
        return make_card(board, helpers, card, serial_startup(), classes,
                         {"S/Serial-Startup": startup})
    finally:
        os.remove(startup)


class SerialLine(Closing):
    """The serial line: the device at 115200 8N1, raw, non-blocking. A reader thread takes what
    comes, whenever it comes, into the Console attached (attach) and counts READY lines; type()
    sends lines paced by their echo, FIFO_BYTES unechoed at most."""

    def __init__(self, device):
        try:
            self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        except OSError as error:
            raise AROSError(f"cannot open the serial line {device}: {error}")
        try:
            tty.setraw(self.fd)
            attributes = termios.tcgetattr(self.fd)
            attributes[4] = attributes[5] = BAUD  # ispeed, ospeed
            attributes[2] = (attributes[2] & ~(termios.CSIZE | termios.PARENB | termios.CSTOPB |
                                               getattr(termios, "CRTSCTS", 0))) | \
                termios.CS8 | termios.CREAD | termios.CLOCAL
            attributes[0] &= ~(termios.IXON | termios.IXOFF | termios.IXANY)
            termios.tcsetattr(self.fd, termios.TCSANOW, attributes)
        except termios.error as error:
            os.close(self.fd)
            raise AROSError(f"{device} is no serial line: {error}")
        self.device = device
        self.transcript = bytearray()  # everything the line brought, for the messages
        self.ready = 0
        self.ended = None  # why the line ended (the other side of a pty closed)
        self._console = None
        self._partial = b""
        self._expected = b""  # what the board is to echo of what was typed
        self._echoed = 0
        self._changed = threading.Condition()
        self._stop = False
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def attach(self, console):
        """From now on what comes goes to `console` (an aros.console.Console) too."""
        with self._changed:
            self._console = console

    def _read(self):
        while not self._stop:
            try:
                ready, _, _ = select.select([self.fd], [], [], 0.1)
                if not ready:
                    continue
                chunk = os.read(self.fd, 4096)
            except BlockingIOError:
                continue
            except OSError as error:
                # A pty whose other side closed reads EIO: the line is gone for good.
                with self._changed:
                    self.ended = str(error)
                    self._changed.notify_all()
                return
            if not chunk:
                continue
            self._take(chunk, time.monotonic())

    def _take(self, chunk, now):
        with self._changed:
            self.transcript += chunk
            if self._console is not None:
                self._console.take(chunk, now)
            expected, echoed = self._expected, self._echoed
            for byte in chunk:
                if echoed < len(expected) and byte == expected[echoed]:
                    echoed += 1
            self._echoed = echoed
            lines = (self._partial + chunk).split(b"\n")
            self._partial = lines.pop()[-200:]
            self.ready += sum(line.rstrip(b"\r") == READY.encode() for line in lines)
            self._changed.notify_all()

    def wait_ready(self, after, limit):
        """Waits up to `limit` seconds for more than `after` READY lines; the count, or None."""
        deadline = time.monotonic() + limit
        with self._changed:
            while self.ready <= after and self.ended is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(min(left, 0.5))
            return self.ready if self.ready > after else None

    def wait_for(self, predicate, limit):
        """Waits up to `limit` seconds for predicate() (called with the line's lock held)."""
        deadline = time.monotonic() + limit
        with self._changed:
            while not predicate() and self.ended is None:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(min(left, 0.5))
            return predicate()

    def type(self, lines, echo_seconds=ECHO_SECONDS):
        """Types `lines` (bytes, each without its newline) with at most FIFO_BYTES bytes the
        board has not echoed yet. AROSError when the board stops echoing."""
        data = b"".join(line + b"\n" for line in lines)
        with self._changed:
            self._expected, self._echoed = data, 0
        sent = 0
        while sent < len(data):
            with self._changed:
                window = FIFO_BYTES - (sent - self._echoed)
                if window <= 0:
                    if not self._changed.wait_for(
                            lambda: FIFO_BYTES - (sent - self._echoed) > 0 or self.ended,
                            echo_seconds):
                        raise AROSError(f"the board echoed nothing for {echo_seconds:g} s of "
                                        f"what was typed on {self.device} ({sent} of "
                                        f"{len(data)} bytes sent, {self._echoed} echoed)")
                    if self.ended:
                        raise AROSError(f"the serial line {self.device} ended: {self.ended}")
                    continue
            try:
                sent += os.write(self.fd, data[sent:sent + window])
            except BlockingIOError:
                select.select([], [self.fd], [], 0.1)
        # Every byte echoed: the board has read them all.
        if not self.wait_for(lambda: self._echoed >= len(data), echo_seconds):
            raise AROSError(f"the board did not echo the end of what was typed on {self.device}")

    def tail(self, count=4000):
        return bytes(self.transcript[-count:]).decode("latin-1").replace("\r", "")

    def close(self):
        self._stop = True
        self._reader.join(5)
        os.close(self.fd)


class SerialBoard(PiSession):
    """The board on the serial line of `settings` (SerialSettings), booted from a card written
    before the suite (write_card); see the module's docstring."""

    name = "the board on its serial line"
    tool = "scripts/test --board-serial"
    last_line = "C:Reboot"

    def __init__(self, settings, board=None, sdk=None, work=None, helpers=None):
        self.settings = settings
        self.board = board or board_folder()
        self.sdk = sdk or sdk_folder("aarch64")
        self.default_timeout = settings.timeout
        self.link_device = settings.link_device
        if settings.interface:
            self.link_interface = settings.interface
        super().__init__(work, "tikora-serial-")
        self.system_folder = os.path.join(self.board, "AROS")
        self.stuck = None
        self.line = None
        try:
            check_board_files(self.board)
            self.helpers = build_helpers(helper_folder(helpers, self.work), HELPERS, self.sdk,
                                         "aarch64")
            self.line = SerialLine(settings.device)
        except BaseException:
            shutil.rmtree(self.work, ignore_errors=True)
            raise
        self._seen_ready = 0  # the READY lines the batches have used

    @staticmethod
    def card(card, board=None, sdk=None, helpers=None, settings=None, work=None):
        """Writes the card image for a board (write_card) with the runner's helpers built."""
        check_card_tools()
        board = board or board_folder()
        sdk = sdk or sdk_folder("aarch64")
        built = build_helpers(helper_folder(helpers, work or os.path.dirname(card)), HELPERS,
                              sdk, "aarch64")
        return write_card(card, built, settings or SerialSettings(device=""), board)

    def close(self):
        if self.line is not None:
            self.line.close()
        super().close()

    # --- what the session asks of its transport ---

    def place(self, name):
        folder = os.path.join(self.work, f"batch-{name}")
        return folder, os.path.join(folder, "Run"), "RAM:Run"

    def where(self, batch):
        return (f"kept in {batch.folder}" if batch.keep else
                "run with keep=True to keep the batch's folder")

    def _reset(self, why):
        """Runs the reset command, if any; marks the board stuck when there is none."""
        if not self.settings.reset:
            self.stuck = why
            return "no reset command was given, so the board is left as it is"
        done = subprocess.run(self.settings.reset, shell=True, capture_output=True, text=True,
                              timeout=120)
        if done.returncode != 0:
            self.stuck = f"{why}; the reset command failed ({done.returncode})"
            return f"the reset command failed: {done.stderr.strip()}"
        return "the reset command was run"

    def _reach(self):
        """Waits for a READY that no batch has used yet: the board's Shell, freshly booted."""
        if self.stuck:
            raise AROSError(f"the board is stuck ({self.stuck}); reset it, or give a reset "
                            "command (scripts/test --board-reset)")
        first = self._seen_ready == 0
        count = self.line.wait_ready(self._seen_ready, self.settings.first_ready_seconds
                                     if first else self.settings.boot_seconds)
        if count is None and first and not self.line.ended:
            # A board up since an earlier run waits at its Shell, its READY said before this
            # line was opened: a reboot, once it is read, brings a fresh one.
            try:
                self.line.type([b"", self.last_line.encode()])
            except AROSError:
                pass  # nothing read it: the board is off, or still booting
            count = self.line.wait_ready(self.line.ready, self.settings.boot_seconds)
        if count is None:
            what = self.line.ended or f"nothing said {READY!r} within " \
                f"{self.settings.boot_seconds:g} s"
            self.stuck = f"no Shell on {self.settings.device}: {what}"
            raise AROSError(f"{self.stuck} (is the board on, and its card written for it?)\n"
                            f"--- the serial line ---\n{self.line.tail()}")
        self._seen_ready = count

    def load(self, batch):
        self._reach()

    def _folders(self, batch):
        """MakeDir lines for every staged folder, parents first: a job's ENV: is a folder even
        when it holds no variable (hex-load makes only the folders of the files it writes)."""
        folders = [f"{batch.aros_stage}/" + os.path.relpath(top, batch.stage).replace(os.sep, "/")
                   for top, _, _ in os.walk(batch.stage) if top != batch.stage]
        lines, line = [], f"MakeDir >NIL: {batch.aros_stage}"
        for folder in sorted(folders, key=lambda path: (path.count("/"), path)):
            if len(line) + 1 + len(folder) > SHELL_LINE_MAX:
                lines.append(line.encode())
                line = "MakeDir >NIL:"
            line += " " + folder
        return lines + [line.encode()]

    def _files(self, batch):
        """(AROS path, bytes) of each staged file, the script last."""
        found = []
        for top, folders, names in os.walk(batch.stage):
            folders.sort()
            for name in sorted(names):
                path = os.path.join(top, name)
                relative = os.path.relpath(path, batch.stage).replace(os.sep, "/")
                with open(path, "rb") as f:
                    found.append((f"{batch.aros_stage}/{relative}", f.read()))
        return sorted(found, key=lambda item: item[0].endswith("/Script"))

    def boot(self, batch):
        started = time.monotonic()
        deadline = started + batch.timeout
        console = Console(batch.marker.encode(), noise=DRIVER_LINE)
        self.line.attach(console)
        loaded = f"{batch.marker} loaded"
        lines = self._folders(batch)
        for path, data in self._files(batch):
            lines.append(f"SYS:Runner/hex-load {path} {len(data)} "
                         f"{zlib.crc32(data):08x}".encode())
            lines += hex_lines(data)
        lines += [f'Echo "{loaded}"'.encode()]
        self.line.type(lines)
        if not self.line.wait_for(lambda: console.arrived(loaded + "\n") is not None,
                                  max(0.0, deadline - time.monotonic())):
            return self._unfinished(batch, console, started, "typing the batch's files")
        failed = [line for line in console.text().splitlines() if line.startswith("hex-load: ")]
        if failed:
            raise AROSError(f"the batch's files did not arrive whole on {self.name}: "
                            f"{failed[0]} ({self.where(batch)})\n{self._transcript(console)}")
        self.line.type([f"Execute {batch.aros_stage}/Script".encode()])
        ready_before = self.line.ready
        ended = self.line.wait_for(lambda: console.done is not None or
                                   self.line.ready > ready_before,
                                   max(0.0, deadline - time.monotonic()))
        seconds = time.monotonic() - started
        if not ended:
            return self._unfinished(batch, console, started, console.state())
        # A READY before "done": the board reset in the middle of the batch.
        status = 0 if console.done is not None else 1
        return Outcome(status=status, console=console, seconds=seconds, log="",
                       capabilities={}, transcript=lambda: self._transcript(console))

    def _unfinished(self, batch, console, started, state):
        what = self._reset(f"batch {batch.name} did not end")
        raise AROSTimeout(f"{self.name} did not finish within the hard limit of "
                          f"{batch.timeout:g} s ({state}); {what} ({self.where(batch)})\n"
                          f"{self._transcript(console)}")

    def _transcript(self, console, lines=30):
        return (f"--- {self.name}'s console ---\n" +
                "\n".join(console.text().splitlines()[-lines:]))


def main(argv=None):
    """python3 -m aros.serial --card IMAGE [--firmware FOLDER]: writes the serial transport's
    card image (and with --firmware, what a Pi boots it with: see doc/aros.md)."""
    import argparse
    parser = argparse.ArgumentParser(prog="python3 -m aros.serial")
    parser.add_argument("--card", required=True, help="the card image to write")
    parser.add_argument("--firmware", help="a folder with the Pi's boot firmware files")
    options = parser.parse_args(argv)
    card = SerialBoard.card(os.path.abspath(options.card))
    if options.firmware:
        add_firmware(card, options.firmware)
    print(card)
    return 0


FIRMWARE_FILES = ("bootcode.bin", "start.elf", "fixup.dat", "bcm2710-rpi-3-b-plus.dtb")
OVERLAY = "overlays/disable-bt.dtbo"


def add_firmware(card, firmware, board=None):
    """Puts a Pi's boot files on the card image: the firmware the user brings (FIRMWARE_FILES
    and OVERLAY from `firmware`), the board's boot image and ROM package, and a config.txt
    that gives the PL011 on GPIO 14/15 to the serial line rather than to Bluetooth."""
    from aros.board import BOOT_IMAGE, PARTITION_START, ROM_PACKAGE, mtools
    board = board or board_folder()
    missing = [name for name in (*FIRMWARE_FILES, OVERLAY)
               if not os.path.isfile(os.path.join(firmware, name))]
    if missing:
        raise AROSError(f"not in {firmware}: {', '.join(missing)} (the Raspberry Pi firmware's "
                        "boot folder holds them)")
    image = f"{card}@@{PARTITION_START}"
    config = os.path.join(os.path.dirname(card), "config.txt")
    with open(config, "w") as f:
        # The board build's own lines (arch/aarch64-raspi/boot/mmakefile.src), and the overlay.
        f.write(f"kernel={BOOT_IMAGE}\nkernel_address=0x80000\ninitramfs {ROM_PACKAGE} "
                "0x00800000\nenable_uart=1\narm_64bit=1\ngpu_mem=128\ndtoverlay=disable-bt\n")
    try:
        mtools("mcopy", "-o", "-i", image, config,
               *[os.path.join(firmware, name) for name in FIRMWARE_FILES],
               *[os.path.join(board, "AROS", name) for name in (BOOT_IMAGE, ROM_PACKAGE)], "::")
        mtools("mmd", "-i", image, "::overlays")
        mtools("mcopy", "-o", "-i", image, os.path.join(firmware, OVERLAY), "::overlays")
    finally:
        os.remove(config)


if __name__ == "__main__":
    raise SystemExit(main())
