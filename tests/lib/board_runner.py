"""The emulated Raspberry Pi 3B as a transport of the AROS session (aros_session): runs an AROS
program there, a batch of Jobs per boot, and hands back what each did.

    harness.enter_private_namespaces()             # tests/e2e: first thing in a test file
    network = aros_session.setup_network()          # the tap interface aros0, once per file
    board = board_runner.Board()                   # once per test file: the SD card's base
    run = board.run("build/aros-aarch64/Tikora", ["-z", "0", "127.0.2.1"], network="usb",
                    env={"TZ": "EST5"}, locale_offset_minutes=-60, after=["Date"])
    runs = board.run_batch("build/aros-aarch64/Tikora",
                           [board_runner.Job(["-h"]), board_runner.Job(["-z", "bad"])])
    run.returncode, run.stdout, run.stderr, run.seconds, run.after[0].stdout
    board.close(); network.close()

The board is QEMU's raspi3b machine (Debian's qemu-system-arm) running the board's own AROS:
the raspi-aarch64 boot image and ROM package that scripts/aros-sdk builds (its `board` part),
the Pi 3B's device tree, and an SD card image (FAT32) made here with mtools. The card's
S:Startup-Sequence opens a Shell on ECON:, the emergency console on the Pi's serial port,
which is QEMU's standard input and output; that Shell runs the runner's script and its last
line, C:Reboot, ends QEMU (-no-reboot turns the board's watchdog reset into an exit).

One boot runs a batch of Jobs, one after another, each with its own ENV:, locale offset and
extra Shell lines; run() is a batch of one. A boot costs about three seconds and a further
job in it a tenth of one, so a table of cases goes in one batch. What a job changes in the
running system stays for the jobs after it in the same batch: the clock above all (a job
with -s goes last, or in a batch of its own).

What goes in, per Job, and what a run hands back (aros_session.Run) are the AROS session's
(aros_session). Here, per job, the locale's offset is set with the preferences file and
LocalePrefsUpdate() before the program starts (None is the board's own, 0, put back for a job
after one that set another); the program's two streams are written to RAM: files and read
back over the serial line in hex (helpers/show-file.c); `seconds` is timed on Linux from the
serial line, and `session_seconds` is QEMU's whole life, the same for every job. Per boot:
network (see below), hosts, name_servers, timeout (QEMU start to exit), keep.

The network, network="usb": QEMU's USB network device (usb-net, full speed, on the Pi's DWC2
host controller) on the tap interface aros0 of this process's private network namespace, as
aros_session.setup_network() makes it. On AROS, C:AddUSBClasses adds the CDC Ethernet class,
which binds it as usbcdceth.device, and AROSTCP takes that as eth0: AROS is AROS_ADDRESS
(127.0.2.2), the Linux side LINUX_ADDRESS and OTHER_LINUX_ADDRESS, as on hosted AROS. Boots
with the network take turns (the tap interface takes one QEMU at a time).
network="loopback" (the default) starts AROSTCP with its loopback interface alone, which needs
no namespace; network=None starts no stack. Without a stack the program cannot start at all:
AROS's start-up code opens bsdsocket.library, which only a running AROSTCP offers.

Where things come from:
  TIKORA_AROS_BOARD     the board's cache folder (else build/aros-board.path)
  TIKORA_AROS_SDK       scripts/aros-sdk's cache folder (else build/aros-sdk.path): the
                        helpers are built with its aarch64 toolchain
  TIKORA_AROS_HELPERS   a folder to keep the built helpers in between test files
  TIKORA_AROS_WORK      where the card images go (else the temporary folder)
"""

import os
import re
import secrets
import shutil
import struct
import subprocess
import tempfile
import threading
import time

import aros_session
from aros_session import (AROSError, AROSNoResult, AROSTimeout, NO_SYS_TIME, Console, Job,
                          check_script_lines, job_files, job_lines, job_run, kept_or_removed,
                          setup_check,
                          transcript, write_arostcp_config, write_variable, _plain_name)

HELPERS = ("with-stderr", "set-gmt-offset", "wait-port", "wait-device", "show-file")

QEMU = "qemu-system-aarch64"
BOOT_IMAGE = "aros-aarch64-raspi.img"
ROM_PACKAGE = "aros-aarch64-bsp.rom"
DEVICE_TREE = "bcm2837-rpi-3-b.dtb"
DEFAULT_TIMEOUT = 60.0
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
NETWORK_START_TICKS = 1500
# After the script's last line the board resets; QEMU exits with it. A board that does not is
# stuck, and a stuck run is an error, never a result.
EXIT_GRACE_SECONDS = 5.0


def board_folder():
    """The board's cache folder, with its boot files and system finished."""
    folder = aros_session.cache_folder("TIKORA_AROS_BOARD", "aros-board.path")
    if not folder:
        raise AROSError("no board: set TIKORA_AROS_BOARD or run scripts/aros-sdk board")
    if not os.path.exists(os.path.join(folder, ".done")):
        raise AROSError(f"no finished board in {folder} (scripts/aros-sdk board)")
    return folder


def _mtools(*args):
    environment = dict(os.environ, MTOOLS_SKIP_CHECK="1", MTOOLSRC="/dev/null")
    done = subprocess.run(list(args), capture_output=True, text=True, timeout=120,
                          env=environment)
    if done.returncode != 0:
        raise AROSError(f"{' '.join(args[:3])}...: {done.stderr.strip() or done.stdout.strip()}")
    return done


# Names that FAT keeps for DOS's devices: mtools refuses to write a file by one of them, and
# AROS's DEVS:DOSDrivers has AUX (a mount file the card's boot never uses).
FAT_RESERVED = {"AUX", "CON", "NUL", "PRN", *(f"COM{n}" for n in range(1, 10)),
                *(f"LPT{n}" for n in range(1, 10))}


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


class Board(aros_session.Closing):
    """The board's boot files and an SD card base image with the runner's helpers; each batch
    boots a copy of that card."""

    def __init__(self, board=None, sdk=None, work=None, helpers=None):
        if not shutil.which(QEMU):
            raise AROSError(f"no {QEMU} (Debian's qemu-system-arm)")
        for tool in ("mformat", "mcopy"):
            if not shutil.which(tool):
                raise AROSError(f"no {tool} (Debian's mtools)")
        self.board = board or board_folder()
        self.sdk = sdk or aros_session.sdk_folder("aarch64")
        self.work = tempfile.mkdtemp(prefix="tikora-board-",
                                     dir=work or os.environ.get("TIKORA_AROS_WORK"))
        self._counter = 0
        self._lock = threading.Lock()
        self._network_lock = threading.Lock()
        self.kept = False
        try:
            for name in (BOOT_IMAGE, ROM_PACKAGE):
                if not os.path.isfile(os.path.join(self.board, "AROS", name)):
                    raise AROSError(f"no AROS/{name} in {self.board}")
            if not os.path.isfile(os.path.join(self.board, DEVICE_TREE)):
                raise AROSError(f"no {DEVICE_TREE} in {self.board}")
            helper_folder = helpers or os.environ.get("TIKORA_AROS_HELPERS") or \
                os.path.join(self.work, "helpers")
            self.helpers = aros_session.build_helpers(helper_folder, HELPERS, self.sdk, "aarch64")
            started = time.monotonic()
            self.card = os.path.join(self.work, "card.img")
            self._make_card()
            self.card_seconds = time.monotonic() - started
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
            f.write("NewShell ECON: FROM SYS:S/Run\n")
        runner = os.path.join(stage, "Runner")
        os.mkdir(runner)
        for name, path in self.helpers.items():
            shutil.copy(path, os.path.join(runner, name))
        with open(self.card, "wb") as f:
            f.truncate(CARD_BYTES)
        _write_partition_table(self.card)
        image = f"{self.card}@@{PARTITION_START}"
        _mtools("mformat", "-i", image, "-F", "-v", "TIKORA", "::")
        entries = sorted(os.listdir(stage))
        _mtools("mcopy", "-s", "-i", image, *[os.path.join(stage, e) for e in entries], "::")
        shutil.rmtree(stage)

    def close(self):
        if not self.kept:
            shutil.rmtree(self.work, ignore_errors=True)

    # --- a batch ---

    def run(self, program, args=(), env=None, locale_offset_minutes=None, before=(),
            after=(), **options):
        """One job in a boot of its own: see run_batch for the options."""
        job = Job(args, env, locale_offset_minutes, before, after)
        return self.run_batch(program, [job], **options)[0]

    def run_batch(self, program, jobs, network="loopback", hosts=None,
                  timeout=DEFAULT_TIMEOUT, keep=False, name_servers=None):
        """Boots the board once and runs `program` (a Linux path) once per Job, in order.

        network  "usb": AROSTCP on the USB network device, QEMU's usb-net on the tap interface
                 of this namespace (aros_session.setup_network first); "loopback": AROSTCP with
                 its loopback interface alone; None: no stack at all (the program cannot open
                 bsdsocket.library)
        hosts    {name: address}: AROSTCP's host database
        name_servers   None (the host database alone) or the addresses of AROSTCP's name
                 servers, as Prefs/Network writes them (aros_session)
        timeout  the hard limit for the whole boot, in seconds
        keep     keep the batch's card image and transcript (their folder is in the error,
                 or in run.folder)
        """
        if network not in ("usb", "loopback", None):
            raise ValueError(f"unknown network: {network!r}")
        if network == "usb" and not aros_session.network_ready():
            raise AROSError(f"no {aros_session.TAP_INTERFACE} in a private network namespace: "
                            "call aros_session.setup_network() first")
        if (hosts or name_servers is not None) and network is None:
            raise ValueError("hosts and name servers need the network")
        if not os.path.isfile(program):
            raise AROSError(f"no such program: {program}")
        jobs = list(jobs)
        if not jobs:
            raise ValueError("a batch needs at least one job")
        command_name = _plain_name("program name", os.path.basename(program), r"[A-Za-z0-9._-]+")
        nonce = secrets.token_hex(6)
        script = _script(nonce, command_name, jobs, network)
        with self._lock:
            self._counter += 1
            name = f"boot-{self._counter}"
        folder = os.path.join(self.work, name)
        os.mkdir(folder)
        try:
            stage = os.path.join(folder, "Run")
            os.mkdir(stage)
            shutil.copyfile(program, os.path.join(stage, command_name))
            for index, job in enumerate(jobs):
                env_folder = os.path.join(stage, str(index), "Env")
                os.makedirs(env_folder)
                for variable, value in job.env.items():
                    write_variable(env_folder, variable, aros_session._as_bytes(value))
                if network is not None:
                    # Where AROSTCP finds its configuration, as on the hosted runner.
                    write_variable(env_folder, "AROSTCP/Config", b"SYS:Run/Net")
            if network is not None:
                # The USB network device as eth0, or the loopback interface alone.
                write_arostcp_config(
                    os.path.join(stage, "Net"), os.path.join(self.board, "AROS"),
                    f"eth0 DEV={USB_NETWORK_DEVICE} UNIT=0 IP={aros_session.AROS_ADDRESS} "
                    f"NETMASK={aros_session.NETMASK} UP\n" if network == "usb" else "",
                    hosts or {}, name_servers)
            card = os.path.join(folder, "card.img")
            subprocess.run(["cp", "--sparse=always", self.card, card], check=True, timeout=60)
            image = f"{card}@@{PARTITION_START}"
            with open(os.path.join(folder, "Run.script"), "wb") as f:
                f.write(script)
            _mtools("mcopy", "-o", "-i", image, os.path.join(folder, "Run.script"), "::S/Run")
            _mtools("mcopy", "-s", "-i", image, stage, "::")
            if network == "usb":
                # One board at a time on the tap interface.
                with self._network_lock:
                    session = self._boot(folder, card, nonce, timeout, keep, usb_network=True)
            else:
                session = self._boot(folder, card, nonce, timeout, keep)
            runs = _collect(session, nonce, jobs, folder if keep else None)
        except BaseException:
            kept_or_removed(self, folder, keep)
            raise
        return kept_or_removed(self, folder, keep, runs)

    def _boot(self, folder, card, nonce, timeout, keep, usb_network=False):
        files = os.path.join(self.board, "AROS")
        command = [*NO_SYS_TIME, QEMU, "-M", "raspi3b", "-kernel", os.path.join(files, BOOT_IMAGE),
                   "-initrd", os.path.join(files, ROM_PACKAGE),
                   "-dtb", os.path.join(self.board, DEVICE_TREE),
                   "-drive", f"if=sd,format=raw,file={card}",
                   "-no-reboot", "-serial", "stdio", "-display", "none", "-monitor", "none"]
        if usb_network:
            # The tap interface of this namespace, which the Network made; QEMU only attaches.
            # The device goes on the root port itself: left to choose, QEMU puts a hub of its
            # own in between.
            command += ["-netdev", f"tap,id=net0,ifname={aros_session.TAP_INTERFACE},"
                        "script=no,downscript=no",
                        "-device", "usb-net,netdev=net0,bus=usb-bus.0,port=1"]
        else:
            command += ["-nic", "none"]
        log_path = os.path.join(folder, "qemu.log")
        serial = Console(f"tikora-runner {nonce}".encode())
        started = time.monotonic()
        where = (f"kept in {folder}" if keep else "run with keep=True, or board-run --keep, "
                 "to keep the card image")
        with open(log_path, "wb") as log:
            try:
                process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.PIPE, stderr=log,
                                           start_new_session=True)
            except OSError as error:
                raise AROSError(f"cannot start {QEMU}: {error}")
        reader = threading.Thread(target=serial.read, args=(process.stdout,), daemon=True)
        reader.start()
        status = None
        try:
            deadline = started + timeout
            while status is None:
                now = time.monotonic()
                if now >= deadline:
                    break
                if serial.done is not None and now > serial.done + EXIT_GRACE_SECONDS:
                    break
                try:
                    status = process.wait(timeout=0.05)
                except subprocess.TimeoutExpired:
                    pass
            ended = time.monotonic()
            if status is None:
                aros_session._kill_session(process)
                reader.join(5)
                if serial.done is not None:
                    raise AROSNoResult(
                        f"the board did not reset after the script's end ({where})\n"
                        f"{_transcript(serial, log_path)}")
                state = ("the program was running" if serial.running() else
                         "the board was booting or setting up" if not serial.started else
                         "the script was between programs")
                raise AROSTimeout(
                    f"the board did not finish within the hard limit of {timeout:g} s "
                    f"({state}); killed QEMU ({where}).\n{_transcript(serial, log_path)}")
        finally:
            if process.poll() is None:
                aros_session._kill_session(process)
            reader.join(5)
            process.stdout.close()
        if status != 0:
            raise AROSNoResult(f"QEMU exit status {status} ({where})\n"
                               f"{_transcript(serial, log_path)}")
        with open(log_path, "rb") as f:
            log = f.read().decode("utf-8", "replace")
        return {"serial": serial, "seconds": ended - started, "log": log, "log_path": log_path,
                "where": where}


def _output_base(index):
    """Where job `index` leaves its output: .o and .e, .before<k> and .after<k> with their .rc.
    Short, for the program's line has to leave the program room in the Shell's 511."""
    return f"RAM:R/{index}"


def _script(nonce, command_name, jobs, network):
    marker = f"tikora-runner {nonce}"

    def shown(*files):
        return b"show-file " + marker.replace(" ", "-").encode() + b" " + \
            b" ".join(f.encode() for f in files)

    lines = [
        # A program's RC must never end the script early, whatever it is.
        b"FailAt 2147483647",
        b"MakeDir >NIL: RAM:T RAM:R",
        b"Assign >NIL: T: RAM:T",
        b"Path >NIL: SYS:Runner ADD",
        b"CD SYS:Run",
    ]
    if network == "usb":
        lines += [b"C:AddUSBClasses >NIL: QUIET",
                  f"wait-device {USB_NETWORK_DEVICE} 0 {USB_START_TICKS}".encode()]
        lines += setup_check(marker, "the USB network device did not appear")
    if network is not None:
        lines += [b"Assign >NIL: ENV: SYS:Run/0/Env",
                  b"Run >RAM:T/AROSTCP.log SYS:System/Network/AROSTCP/C/AROSTCP",
                  f"wait-port AROSTCP {NETWORK_START_TICKS}".encode()]
        lines += setup_check(marker, "AROSTCP did not start", "RAM:T/AROSTCP.log")
    offset_set = False
    for index, job in enumerate(jobs):
        out = _output_base(index)
        lines.append(f"Assign >NIL: ENV: SYS:Run/{index}/Env".encode())
        # The default locale is the system's: a job without an offset after one with an
        # offset gets the board's own, 0, back.
        offset = job.locale_offset_minutes
        if offset is None and offset_set:
            offset = 0
        offset_set = offset_set or offset is not None
        lines += job_lines(marker, index, job, command_name, out, offset)
        lines.append(shown(*job_files(job, out)))
    lines += [b"Lab End", f'Echo "{marker} done"'.encode(), b"CD SYS:", b"C:Reboot"]
    check_script_lines(lines)
    return b"\n".join(lines) + b"\n"


# What AROS's drivers print with their debug output, straight to the serial port and so in the
# middle of the Shell's lines at times: "[USB2OTG] ...\n". The runner's own lines never hold
# a "[": taking these out joins a line they split back together.
DRIVER_LINE = re.compile(r"\[[A-Za-z0-9_:]+\] [^\n]*\n")


def _collect(session, nonce, jobs, kept_folder):
    serial = session["serial"]
    text = DRIVER_LINE.sub("", serial.text())
    marker = f"tikora-runner {nonce}"

    def trouble(what, kind=AROSError):
        return kind(f"{what} ({session['where']})\n{_transcript(serial, session['log_path'])}")

    failed = re.search(re.escape(marker) + r" set-up failed: (.*)", text)
    if failed:
        raise trouble(f"set-up failed on the board: {failed.group(1).strip()}")
    helper = re.search(r"with-stderr: .*", text)
    if helper:
        raise trouble(helper.group(0).strip())
    try:
        files = _files(text, marker.replace(" ", "-"))
    except ValueError as garbled:
        raise trouble(f"the serial line garbled an output file: {garbled}", AROSNoResult)
    runs = []
    for index, job in enumerate(jobs):
        if not re.search(re.escape(marker) + rf" ended {index} (-?\d+)\n", text):
            raise trouble(f"the board ended without the RC of job {index}", AROSNoResult)
        seconds = serial.seconds(index)
        run = job_run(job, _output_base(index), files,
                      session["seconds"] if seconds is None else seconds, session["seconds"],
                      text, session["log"], {})
        if run is None:
            raise trouble(f"the Shell did not run the program's line of job {index}",
                          AROSNoResult)
        runs.append(run)
    return runs


def _files(text, marker):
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


def _transcript(serial, log_path, lines=40):
    return transcript("the board's serial console", serial.text(), "QEMU's standard error",
                      log_path, lines)
