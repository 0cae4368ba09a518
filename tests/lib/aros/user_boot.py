"""The emulated Raspberry Pi 3B booted the way a user's card boots it: AROS's own
S:Startup-Sequence from the board's system, the network started as AROS starts it (the AROSTCP
package's start-up script, with the settings Prefs/Network saves), Tikora in C: and the guide's
block in S:User-Startup. For tests/aros/test_boot.py and for scripts/demo --board.

    card = user_boot.make_card(board, "build/aros-aarch64/Tikora", user_boot.guide_block())
    with user_boot.Boot(card, board) as boot:            # board: an aros.board.Board
        boot.wait_for_prompt()
        boot.set_clock_to_card()                         # as a Pi starts: the card's date
        before = boot.command("Date")
        shown = boot.command(user_boot.STARTUP, user_boot.STARTUP_SECONDS)
        after = boot.command("Date")

The boot's own console is a window on the board's screen, which nothing here reads; so the board
boots to its emergency console on the serial port (QEMU's standard input and output), and AROS's
Startup-Sequence runs there from that Shell, with Execute, as the boot would run it. Each line
is typed at the Shell's prompt once the one before has ended, and every line the board prints is
kept with the time it arrived.

The clock: a Pi has no clock of its own; its timer starts at 01-Jan-78 00:00:00, and
dos.library then moves it to the boot volume's date when that is later (rom/dos/cliinit.c,
internalSetTimeFromBootVolume): on the card's FAT volume the creation date of its label entry,
or, for a date before 1981, 01-Jan-78 and a few seconds taken from the volume's serial number
(rom/filesys/fat/volume.c). QEMU's raspi3b starts the clock at this machine's date, later than
any card's, and the Startup-Sequence's SetClock LOAD leaves it where it is. date_card() gives a
card its date, card_date() reads it as AROS does, and Boot.set_clock_to_card(), at the first
prompt, puts the clock where a Pi's would be.

The network: AROS 127.0.2.2 on QEMU's USB network device on the tap interface aros0, as a
batch's LINK (aros.network.Network first), with the name servers given to make_card
(NAMESERVER lines, as Prefs/Network's manual set-up writes them) on the Linux side.
"""

import calendar
import os
import re
import shutil
import struct
import subprocess
import sys
import time

from aros.board import (PARTITION_START, USB_NETWORK_DEVICE, DRIVER_LINE, copy_card, mtools,
                        qemu_command)
from aros.common import REPOSITORY, AROSError, Closing
from aros.console import Console, Supervisor
from aros.network import AROS_ADDRESS, LINK, LINUX_ADDRESS, NETMASK, check_name_servers

__all__ = ["STARTUP", "STARTUP_SECONDS", "BLOCK_SECONDS", "COMMAND_SECONDS", "AMIGA_EPOCH",
           "guide_block", "date_card", "card_date", "make_card", "Boot"]

GUIDE = os.path.join(REPOSITORY, "aros", "release", "Tikora.guide.in")
CARD_COMMAND = os.path.join(REPOSITORY, "scripts", "aros-card")
PROMPT = "1> "
# Where AROS's clock counts from, 01-Jan-78 00:00:00 (as seconds of the clock's local time, read
# as UTC), and the FAT volume date before which the FAT handler takes a volume as undated.
AMIGA_EPOCH = calendar.timegm((1978, 1, 1, 0, 0, 0))
FAT_UNDATED_BEFORE = calendar.timegm((1981, 1, 1, 0, 0, 0))
FAT_VOLUME_LABEL = 0x08
STARTUP = "Execute S:Startup-Sequence"
# What AROS's Startup-Sequence costs on the emulated board beyond S:User-Startup, with room.
STARTUP_SECONDS = 60
# The guide's block's own bound: the boot goes on within 65 s (S:Tikora-Sync's twelve waits of
# five seconds for the first set, whatever the network does, and the Shell's time between).
BLOCK_SECONDS = 65
# How long the emergency console takes to its first prompt, and a plain command to its next.
FIRST_PROMPT_SECONDS = 30
COMMAND_SECONDS = 30
# What the board's system lacks and AROS's Startup-Sequence assigns or looks at: empty folders
# on the card, so that no Assign names an absent volume (which waits on a requester that only
# a screen can answer).
EMPTY_FOLDERS = ("Devs/Keymaps", "Devs/Printers", "Fonts", "Prefs/Presets",
                 "Prefs/Presets/Themes", "Prefs/Presets/Themes/AROSDefault", "System/Images",
                 "Tools", "Utilities")
# Prefs/Network's host and domain names when none are typed in (prefsdata.h).
HOST_NAME, DOMAIN = "arosbox", "arosnet"


def guide_block():
    """The S:User-Startup block as the guide gives it, its lines between the two markers."""
    with open(GUIDE) as f:
        text = f.read()
    found = re.search(r"^@REM S:User-Startup block begins\n(.*?)^@REM S:User-Startup block ends\n",
                      text, re.MULTILINE | re.DOTALL)
    if not found:
        raise AROSError(f"no S:User-Startup block in {GUIDE}")
    return found.group(1)


def date_command(seconds):
    """The Date line that sets the clock to `seconds` (local time read as UTC) at the first
    prompt: before anything opens locale.library, dos.library reads dates with the month as a
    number, and a year of two digits as 19YY (rom/dos/strtodate.c), so the year has four."""
    return "Date " + time.strftime("%d-%m-%Y %H:%M:%S", time.gmtime(seconds))


def _label_entry(f, offset):
    """The offset of the FAT32 volume's label entry in its root folder's first cluster, and the
    volume's serial number."""
    f.seek(offset)
    boot = f.read(512)
    sector, per_cluster, reserved, fats = struct.unpack_from("<HBHB", boot, 11)
    fat_sectors, root, serial = (struct.unpack_from("<I", boot, 36)[0],
                                 struct.unpack_from("<I", boot, 44)[0],
                                 struct.unpack_from("<I", boot, 67)[0])
    start = offset + (reserved + fats * fat_sectors + (root - 2) * per_cluster) * sector
    f.seek(start)
    folder = f.read(per_cluster * sector)
    for at in range(0, len(folder), 32):
        entry = folder[at:at + 32]
        if entry[0] == 0:
            break
        if entry[0] != 0xE5 and entry[11] & 0x1F == FAT_VOLUME_LABEL:
            return start + at, serial
    raise AROSError("the card's FAT volume has no label entry")


def date_card(card, seconds=None):
    """Gives the card image's FAT volume the date `seconds` (local time read as UTC): the
    creation date of its label entry, which a Pi's clock starts at; None gives it none (FAT's
    first day, 01-Jan-80, before the FAT handler's 1981)."""
    moment = time.gmtime(seconds if seconds is not None else calendar.timegm((1980, 1, 1, 0, 0, 0)))
    day = (moment.tm_year - 1980) << 9 | moment.tm_mon << 5 | moment.tm_mday
    clock = moment.tm_hour << 11 | moment.tm_min << 5 | moment.tm_sec // 2
    with open(card, "r+b") as f:
        entry, _ = _label_entry(f, PARTITION_START)
        f.seek(entry + 13)
        f.write(struct.pack("<BHH", (moment.tm_sec % 2) * 100, clock, day))


def card_date(card):
    """Where a Pi booting the card image starts its clock, as AROS reads the FAT volume's date
    (seconds of local time read as UTC)."""
    with open(card, "rb") as f:
        entry, serial = _label_entry(f, PARTITION_START)
        f.seek(entry + 14)
        clock, day = struct.unpack("<HH", f.read(4))
    seconds = calendar.timegm((1980 + (day >> 9), day >> 5 & 0xF, day & 0x1F, clock >> 11,
                               clock >> 5 & 0x3F, (clock & 0x1F) * 2))
    if seconds < FAT_UNDATED_BEFORE:
        # The handler keeps undated volumes apart by a tick count from the serial number.
        ticks = (serial >> 22 ^ serial >> 11 ^ serial) & 0x7FF
        return AMIGA_EPOCH + ticks // 50
    return seconds


def write_network_prefs(folder, aros, name_servers, dhcp=False):
    """ENVARC:AROSTCP (`folder`) as Prefs/Network's Save leaves it for a manual set-up
    (WriteNetworkPrefs and CopyDefaultConfiguration in workbench/prefs/network/prefsdata.c):
    start at boot, the USB network device as eth0 with AROS's address, no gateway, and two
    NAMESERVER lines, which its manual set-up always writes: its two fields start as the same
    address, so one name server gives two lines of it. An empty `name_servers` leaves the lines
    out, as its DHCP set-up does. With `dhcp`, eth0 as its DHCP set-up writes it: IP=DHCP, no
    HOST line and no NAMESERVER lines (the lease brings the address and the name servers). The
    files it copies come from the board's AROSTCP (`aros` is the board's AROS folder)."""
    if len(name_servers) > 2:
        raise ValueError(f"Prefs/Network keeps two name servers at most: {name_servers!r}")
    check_name_servers(name_servers)
    db = os.path.join(folder, "db")
    os.makedirs(db)
    defaults = os.path.join(aros, "System", "Network", "AROSTCP", "db")
    for name in ("inet.access", "netdb", "networks", "protocols", "services"):
        shutil.copyfile(os.path.join(defaults, name), os.path.join(db, name))
    servers = list(name_servers)
    if len(servers) == 1:
        servers *= 2
    files = {
        "db/general.config": "USELOOPBACK=YES\nDEBUGSANA=NO\nUSENS=SECOND\nGATEWAY=NO\n"
                             f"HOSTNAME={HOST_NAME}.{DOMAIN}\nLOG FILTERFILE=5\n"
                             "GUI PANEL=MUI\nOPENGUI=YES\n",
        # Its "%s DEV=%s UNIT=%d %s " with no NOTRACKING, then the IPv4 tokens, then UP.
        "db/interfaces": f"eth0 DEV={USB_NETWORK_DEVICE} UNIT=0  "
                         + ("IP=DHCP UP\n" if dhcp else
                            f"IP={AROS_ADDRESS} NETMASK={NETMASK} UP\n"),
        "db/netdb-myhost": "" if dhcp else
                           f"HOST {AROS_ADDRESS} {HOST_NAME}.{DOMAIN} {HOST_NAME}\n"
                           + ("; Domain names\n; Name servers\n" +
                              "".join(f"NAMESERVER {s}\n" for s in servers) if servers else ""),
        "db/static-routes": "",
        "db/hosts": "",
        "Config": "ENV:AROSTCP/db",
        "AutoRun": "True",
        "MobileAutorun": "False",
        "WirelessAutoRun": "False",
    }
    for name, text in files.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(text)


def make_card(board, program, user_startup, name_servers=(LINUX_ADDRESS,), name="user.img",
              dhcp=False, zone="Europe/Berlin"):
    """A user's card from the runner's (`board`, an aros.board.Board): AROS's S: and Prefs,
    the network settings as Prefs/Network saves them (its DHCP set-up with `dhcp`),
    `user_startup` as S:User-Startup, then scripts/aros-card on the image, as a user puts
    Tikora on a card: `program` as C:Tikora, the block's scripts in S:, ENVARC:TZ `zone` and
    the guide's block written into S:User-Startup. Returns the card image's path, in the
    board's folder."""
    card = os.path.join(board.work, name)
    image = copy_card(board.card, card)
    aros = os.path.join(board.board, "AROS")
    stage = os.path.join(board.work, name + ".files")
    os.makedirs(os.path.join(stage, "S"))
    try:
        for entry in os.listdir(os.path.join(aros, "S")):
            shutil.copy(os.path.join(aros, "S", entry), os.path.join(stage, "S", entry))
        if not os.path.isfile(os.path.join(stage, "S", "Startup-Sequence")):
            raise AROSError(f"no S/Startup-Sequence in {aros}: the board part is too old "
                            "(scripts/aros-sdk board)")
        with open(os.path.join(stage, "S", "User-Startup"), "w") as f:
            f.write(user_startup)
        shutil.copytree(os.path.join(aros, "Prefs"), os.path.join(stage, "Prefs"))
        write_network_prefs(os.path.join(stage, "Prefs", "Env-Archive", "AROSTCP"), aros,
                            name_servers, dhcp)
        for folder in EMPTY_FOLDERS:
            os.makedirs(os.path.join(stage, folder), exist_ok=True)
        # The runner's own S:Startup-Sequence goes: AROS's takes its place.
        mtools("mdeltree", "-i", image, "::S")
        mtools("mcopy", "-s", "-o", "-i", image,
                             *[os.path.join(stage, e) for e in sorted(os.listdir(stage))], "::")
        done = subprocess.run([sys.executable, CARD_COMMAND, "--zone", zone, "--program",
                               program, card], capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise AROSError(f"scripts/aros-card: {done.stderr.strip()}")
    finally:
        shutil.rmtree(stage, ignore_errors=True)
    return card


class Boot(Closing):
    """One boot of a copy of `card` on `board` (an aros.board.Board): the emergency console's
    Shell on QEMU's standard input and output, fed one line at each prompt, with the arrival
    time of every line it prints. QEMU runs under the session's supervisor (without
    CAP_SYS_TIME), on the tap interface."""

    def __init__(self, card, board, name="boot"):
        self.card = os.path.join(board.work, name + ".img")
        copy_card(card, self.card)
        self.console = Console()
        self.supervisor = Supervisor(qemu_command(board.board, self.card, LINK, "econsole"),
                                     self.console, os.path.join(board.work, name + ".log"),
                                     "the board")
        self.typed = []  # (monotonic time, line) as they were typed

    def capabilities(self):
        """QEMU's capability sets, from /proc (setpriv has become QEMU by the first prompt)."""
        return self.supervisor.capabilities()

    def prompts(self):
        return self.console.count(PROMPT.encode())

    def wait_for_prompt(self, count=1, limit=FIRST_PROMPT_SECONDS):
        deadline = time.monotonic() + limit
        while self.prompts() < count:
            if time.monotonic() > deadline or self.supervisor.process.poll() is not None:
                raise AROSError(f"no Shell prompt within {limit} s:\n{self.transcript()}")
            time.sleep(0.05)

    def command(self, line, limit=COMMAND_SECONDS):
        """Types `line` at the prompt, waits for the next one and returns what the Shell
        printed for it (driver lines left out)."""
        count = self.prompts()
        self.typed.append((time.monotonic(), line))
        self.supervisor.type(line)
        self.wait_for_prompt(count + 1, limit)
        return self.outputs_of(line)[-1]

    def outputs_of(self, line):
        """What the Shell printed for each time `line` was typed at its prompt."""
        text = bytes(self.console.data).decode("latin-1").replace("\r", "")
        typed = PROMPT + line + "\n"
        return [DRIVER_LINE.sub("", part.split(PROMPT, 1)[0])
                for part in text.split(typed)[1:]]

    def set_clock_to_card(self):
        """Sets the clock where a Pi's starts with this card, at the first prompt; returns the
        Date line it typed."""
        line = date_command(card_date(self.card))
        refused = self.command(line)
        if refused:
            raise AROSError(f"{line} did not set the clock:\n{refused}")
        return line

    def arrived(self, text):
        """When the first line that is `text` (with its newline) arrived, or None."""
        return self.console.arrived(text)

    def transcript(self):
        return bytes(self.console.data).decode("latin-1")[-6000:]

    def close(self):
        self.supervisor.close()
