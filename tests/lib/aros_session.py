"""One AROS session: what the runners of Tikora's AROS tests share, whichever AROS runs the
program. A transport prepares AROS's files, starts AROS and collects what the program left:

    aros_runner.System     hosted AROS (linux-x86_64): a private copy of the hosted system,
                           booted once per run or batch, AROSBootstrap on this machine
    board_runner.Board     the emulated Raspberry Pi 3B: an SD card image, QEMU's raspi3b,
                           one boot per batch of Jobs over the serial console

Both speak the same Shell script: per job an ENV: of its own, the locale's offset, the extra
lines before, the program through helpers/with-stderr (its two streams in files, its RC), the
extra lines after; the markers on the console ("<marker> script started", "started N",
"ended N RC", "done") time each program on Linux and tell a lost boot from a result. The
Shell's quoting, the script's checks, the console's reader, the supervisor's kill and the
transcript in an error are here, once.

What goes in, per run or Job:
  args     reach the program's argv exactly (str as UTF-8, or bytes): each is quoted for the
           Shell, with * escaping what the Shell would act on even between quotes ($, `, <, >)
           and " and * themselves. No NUL; the whole program line (about 30 characters of the
           runner's own, the program's name, the quoted arguments) must fit the Shell's 511.
  env      {NAME: value}: global variables, written into the job's ENV: as C:SetEnv would
  locale_offset_minutes   the default locale's loc_GMTOffset, in locale.library's sign:
           minutes WEST of Greenwich (-60 is Central European winter time), set before the
           program starts
  before, after   AROS Shell lines run before and after the program, each with its output on a
           file of its own, for example after=["Date"] to read AROS's clock back after -s
And per session: network, hosts ({name: address}: AROSTCP's host database), name_servers
(None: the host database alone, nothing else resolves; a list of addresses: AROSTCP's
resolver asks them, in order, for a name the host database lacks, configured as Prefs/Network
writes it; [] is a resolver with no name server), timeout (the hard limit for the whole
session: AROSTimeout when reached), keep.

What a run hands back, a Run:
  returncode   the Shell's RC after the program, that is the program's return code
  stdout       its standard output, and stderr its standard error, decoded as the end-to-end
               harness decodes Linux's (UTF-8, undecodable bytes replaced); the exact bytes are
               in stdout_bytes and stderr_bytes, caught the way a Shell window shows them (see
               helpers/with-stderr.c)
  seconds      the program's own time, from the Shell starting it to the Shell seeing it end,
               timed on Linux from the console (session_seconds: the whole session)
  before, after   one Command (line, returncode, stdout) for each extra Shell line
  console, log, capabilities   the console's transcript, the emulator's own output, and (hosted
               AROS) AROSBootstrap's capability sets as /proc showed them
Errors: AROSError when something could not be set up, AROSNoResult when AROS ended without the
program's RC or did not end cleanly, AROSTimeout at the hard limit; each carries the end of the
console and of the emulator's log.

The network, inside the test's private network namespace only (Network, setup_network):
  AROS_ADDRESS         127.0.2.2  AROS, on its Ethernet device (AROSTCP's eth0, /24)
  LINUX_ADDRESS        127.0.2.1  the Linux side of the tap interface aros0: servers bind here
  OTHER_LINUX_ADDRESS  127.0.2.3  a second Linux address on aros0, for datagrams from elsewhere
  BROADCAST_ADDRESS    127.0.2.255
  JOB_ADDRESSES        127.0.2.10 and up, added on aros0 as a batch needs them
                       (Network.job_addresses): a server of its own for each job of a batch
The loopback interface is shrunk to 127.0.0.1/32 there (its /8 would claim the tap's range) and
net.ipv4.conf.all.route_localnet is 1, in that namespace only. AROSTCP gets a configuration of
its own each session: the interface, no gateway, the host database and the name servers
asked for (none unless asked).

AROS runs without CAP_SYS_TIME (NO_SYS_TIME: dropped from the bounding, inheritable and
ambient sets), so AROS setting its clock can never set Linux's, and it is killed should the
runner die first.

Where things come from:
  TIKORA_AROS_SDK       the cache folder of scripts/aros-sdk (else build/aros-sdk.path)
  TIKORA_AROS_HELPERS   a folder to keep the built helper programs in between test files
  TIKORA_AROS_WORK      where the private copies of the system and the cards go (else the
                        temporary folder)
"""

import hashlib
import os
import re
import secrets
import shutil
import signal
import subprocess
import tempfile
import threading
import time

import harness  # the private namespaces of the end-to-end tests
from ntp_peers import NO_CLOCK_SETTING  # the NTP servers' setpriv prefix

AROS_ADDRESS = "127.0.2.2"
LINUX_ADDRESS = "127.0.2.1"
OTHER_LINUX_ADDRESS = "127.0.2.3"
BROADCAST_ADDRESS = "127.0.2.255"
JOB_ADDRESSES = [f"127.0.2.{n}" for n in range(10, 255)]
NETMASK = "255.255.255.0"
PREFIX_LENGTH = 24
TAP_INTERFACE = "aros0"  # tap.device's unit 0 attaches to the Linux interface of this name

DEFAULT_TIMEOUT = 60.0

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
HELPER_SOURCES = os.path.join(REPOSITORY, "tests", "aros", "helpers")
HELPERS = ("with-stderr", "wait-port", "set-gmt-offset")

# The Shell reads at most 512 characters of a line, its newline included (LINE_MAX in
# workbench/c/Shell/state.h); it refuses a longer one and reads the rest as the next line.
SHELL_LINE_MAX = 511
# How long AROSTCP may take to put up its message port, in ticks of 1/50 s.
NETWORK_START_TICKS = 250

CAPABILITY_SYS_TIME = 25


class AROSError(Exception):
    """AROS could not be set up for the run (and the base of the two below)."""


class AROSTimeout(AROSError):
    """The run reached its hard time limit; AROS was killed."""


class AROSNoResult(AROSError):
    """AROS ended without the program's RC or output, or did not shut down cleanly."""


class Job:
    """One run of the program in a batch: its arguments, ENV:, locale offset, extra lines."""

    def __init__(self, args=(), env=None, locale_offset_minutes=None, before=(), after=()):
        self.args = list(args)
        self.env = dict(env or {})
        self.locale_offset_minutes = locale_offset_minutes
        self.before = list(before)
        self.after = list(after)


class Command:
    """An extra AROS Shell line run before or after the program, and what it printed."""

    def __init__(self, line, returncode, stdout_bytes):
        self.line = line
        self.returncode = returncode
        self.stdout_bytes = stdout_bytes
        self.stdout = stdout_bytes.decode("utf-8", "replace")

    def __repr__(self):
        return f"Command({self.line!r}, rc={self.returncode}, stdout={self.stdout!r})"


class Run:
    """What one run of a program on AROS did."""

    def __init__(self, returncode, stdout_bytes, stderr_bytes, seconds, session_seconds,
                 before, after, console, log, capabilities):
        self.returncode = returncode
        self.stdout_bytes = stdout_bytes
        self.stderr_bytes = stderr_bytes
        self.stdout = stdout_bytes.decode("utf-8", "replace")
        self.stderr = stderr_bytes.decode("utf-8", "replace")
        self.seconds = seconds                  # the program, start to end
        self.session_seconds = session_seconds  # the emulator, start to exit
        self.before = before
        self.after = after
        self.console = console                  # the console's transcript
        self.log = log                          # the emulator's own (debug) output
        self.capabilities = capabilities        # hosted AROS: AROSBootstrap's Cap* lines of
                                                # /proc ({"CapBnd": "000001fffdffffff", ...})
        self.folder = None                      # the run's folder, when it was kept

    def __repr__(self):
        return (f"Run(status={self.returncode}, {self.seconds:.3f}s of "
                f"{self.session_seconds:.3f}s,\n  stdout={self.stdout!r},\n"
                f"  stderr={self.stderr!r})")


# --- where the SDK is --------------------------------------------------------------------------

def cache_folder(variable, path_file):
    """A folder of scripts/aros-sdk's cache: from the environment `variable`, else from the
    file under build/ that scripts/aros-sdk writes; None when neither names one."""
    folder = os.environ.get(variable)
    if not folder:
        path = os.path.join(REPOSITORY, "build", path_file)
        if os.path.exists(path):
            with open(path) as f:
                folder = f.readline().strip()
    return folder or None


def sdk_folder(part="x86_64"):
    """The cache folder of scripts/aros-sdk, the same way the AROS toolchain files find it,
    with its `part` finished (x86_64 holds the hosted system, aarch64 the board's compiler)."""
    folder = cache_folder("TIKORA_AROS_SDK", "aros-sdk.path")
    if not folder:
        raise AROSError("no AROS SDK: set TIKORA_AROS_SDK or run scripts/aros-sdk")
    finished = os.path.join(folder, part)
    if not os.path.exists(os.path.join(finished, ".done")):
        raise AROSError(f"no finished {part} part in {finished} (scripts/aros-sdk {part})")
    return folder


def helper_compile_command(source, output, sdk=None, part="x86_64"):
    """The compile command of one helper: AROS's gcc for `part` with its SDK as the sysroot."""
    folder = os.path.join(sdk or sdk_folder(part), part)
    return [os.path.join(folder, "toolchain", f"{part}-aros-gcc"),
            "--sysroot=" + os.path.join(folder, "AROS", "Developer"),
            "-std=gnu11", "-O2", "-Wall", "-Wextra", "-o", output, source]


def build_helpers(folder, names=HELPERS, sdk=None, part="x86_64"):
    """Builds the helpers named into `folder` for `part` (x86_64 or aarch64) unless they are
    there from the same source and compiler already; returns {name: path}."""
    os.makedirs(folder, exist_ok=True)
    built = {}
    for name in names:
        source = os.path.join(HELPER_SOURCES, name + ".c")
        output = os.path.join(folder, name)
        # Several test files may build into one folder at once: each builds its own file and
        # puts it in place whole.
        partial = f"{output}.{os.getpid()}.{threading.get_ident()}.new"
        command = helper_compile_command(source, partial, sdk, part)
        compiler = os.stat(command[0])
        with open(source, "rb") as f:
            digest = hashlib.sha256(b"\0".join([
                f.read(), " ".join(helper_compile_command(source, "OUT", sdk, part)).encode(),
                f"{compiler.st_size} {compiler.st_mtime_ns}".encode()])).hexdigest()
        stamp = output + ".sha256"
        if os.path.exists(output) and os.path.exists(stamp):
            with open(stamp) as f:
                if f.read().strip() == digest:
                    built[name] = output
                    continue
        done = subprocess.run(command, capture_output=True, text=True, timeout=120)
        if done.returncode != 0:
            raise AROSError(f"building the helper {name} failed:\n{' '.join(command)}\n"
                            f"{done.stdout}{done.stderr}")
        os.replace(partial, output)
        with open(partial, "w") as f:
            f.write(digest + "\n")
        os.replace(partial, stamp)
        built[name] = output
    return built


# --- the Linux side of the network ------------------------------------------------------------

def in_private_network_namespace():
    """True in a network namespace that the end-to-end harness made for this test (its
    enter_private_namespaces), whose marker names the namespace the test started in."""
    return harness.inside_private_namespaces()


def _ip(*args, check=True):
    done = subprocess.run(["ip", *args], capture_output=True, text=True, timeout=30)
    if check and done.returncode != 0:
        raise AROSError(f"ip {' '.join(args)}: {done.stderr.strip()}")
    return done


def _write_proc(path, value):
    with open(path, "w") as f:
        f.write(value)


class Closing:
    """Something with a close(), closed on leaving a with block."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Network(Closing):
    """The Linux side of hosted AROS's network, in this process's private network namespace:
    the tap interface aros0 with LINUX_ADDRESS and OTHER_LINUX_ADDRESS, loopback shrunk to
    127.0.0.1/32, route_localnet on. close() removes the tap interface again."""

    def __init__(self):
        if not in_private_network_namespace():
            raise AROSError("refusing to touch the network outside a private network "
                            "namespace: call harness.enter_private_namespaces() first")
        if TAP_INTERFACE in interfaces():
            raise AROSError(f"{TAP_INTERFACE} exists already in this namespace")
        _ip("link", "set", "lo", "up")
        # The local route of 127.0.0.0/8 would make every 127.0.2.x an address of this host.
        _ip("addr", "del", "127.0.0.1/8", "dev", "lo", check=False)
        _ip("addr", "replace", "127.0.0.1/32", "dev", "lo")
        _ip("tuntap", "add", "dev", TAP_INTERFACE, "mode", "tap")
        self.open = True
        self._job_addresses = []
        try:
            # Linux would otherwise greet the new link with IPv6 solicitations AROS ignores.
            _write_proc(f"/proc/sys/net/ipv6/conf/{TAP_INTERFACE}/disable_ipv6", "1")
            for address in (LINUX_ADDRESS, OTHER_LINUX_ADDRESS):
                _ip("addr", "add", f"{address}/{PREFIX_LENGTH}", "dev", TAP_INTERFACE)
            _ip("link", "set", TAP_INTERFACE, "up")
            # Linux routes 127.0.0.0/8 off the loopback device only with route_localnet.
            for interface in ("all", TAP_INTERFACE):
                _write_proc(f"/proc/sys/net/ipv4/conf/{interface}/route_localnet", "1")
        except BaseException:
            self.close()
            raise

    def job_addresses(self, count):
        """`count` Linux addresses on aros0 beside LINUX_ADDRESS, 127.0.2.10 and up: a server
        of its own for each job of a batch, so that a job that goes wrong can never hand its
        reply on to the next one. Added on first use; the same ones each time."""
        if count > len(JOB_ADDRESSES):
            raise ValueError(f"at most {len(JOB_ADDRESSES)} jobs with servers of their own")
        for address in JOB_ADDRESSES[len(self._job_addresses):count]:
            _ip("addr", "add", f"{address}/{PREFIX_LENGTH}", "dev", TAP_INTERFACE)
            self._job_addresses.append(address)
        return JOB_ADDRESSES[:count]

    def close(self):
        if self.open:
            self.open = False
            _ip("link", "del", TAP_INTERFACE, check=False)


def setup_network():
    """Sets up the Linux side of the network once (per test file); returns the Network."""
    return Network()


def processes_here(executable):
    """The pids of the processes running `executable` (a file name) in this process's network
    namespace: a test file's own, for other test files have namespaces of their own."""
    ours = os.stat("/proc/self/ns/net").st_ino
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                if (os.path.basename(os.readlink(f"/proc/{pid}/exe")) == executable
                        and os.stat(f"/proc/{pid}/ns/net").st_ino == ours):
                    found.append(int(pid))
            except OSError:
                pass
    return found


def interfaces():
    """The network interfaces of this process's namespace. (/sys/class/net would show those
    of the namespace sysfs was mounted in, not necessarily this one.)"""
    with open("/proc/self/net/dev") as f:
        return sorted(line.split(":")[0].strip() for line in f.readlines()[2:])


def network_ready():
    return in_private_network_namespace() and TAP_INTERFACE in interfaces()


# --- the AROS Shell's quoting -----------------------------------------------------------------

def _as_bytes(value):
    return value if isinstance(value, bytes) else str(value).encode("utf-8")


def quote_argument(argument):
    """One argument as the AROS Shell passes it and the C start-up (or ReadArgs) gives it back:
    in double quotes, with * as the escape character. The Shell itself would act on $ (its
    variables), ` (commands), < and > (redirection, script arguments) even between quotes, so
    those are escaped too: the Shell leaves an escaped character alone and the program's start-up
    drops the *. A newline travels as *n and ESC as *e."""
    data = _as_bytes(argument)
    if b"\0" in data:
        raise ValueError(f"an AROS argument cannot hold a NUL byte: {argument!r}")
    out = bytearray(b'"')
    for byte in data:
        char = bytes([byte])
        if char in b'*"$`<>':
            out += b"*" + char
        elif char == b"\n":
            out += b"*n"
        elif char == b"\x1b":
            out += b"*e"
        else:
            out += char
    out += b'"'
    return bytes(out)


def argument_line(args):
    return b" ".join(quote_argument(a) for a in args)


# --- the hosted system ------------------------------------------------------------------------

def _plain_name(kind, name, pattern=r"[A-Za-z0-9._/-]+"):
    if not re.fullmatch(pattern, name) or name.startswith("/") or ".." in name.split("/"):
        raise ValueError(f"unusable {kind}: {name!r}")
    return name


def write_arostcp_config(config, system, interfaces, hosts, name_servers=None):
    """A folder of AROSTCP configuration (ENV:AROSTCP/Config names it): the interfaces line
    given, no gateway, and a host database with just `hosts` ({name: address}). Without
    `name_servers` (None) no name server is used (USENS=NO), so that nothing is asked of, or
    sent to, anyone else and any other name fails at once. With a list of addresses, AROSTCP
    is set up as Prefs/Network's manual setup saves it (workbench/prefs/network/prefsdata.c):
    USENS=SECOND in general.config (the host database first, then the resolver) and a
    NAMESERVER line per address in netdb-myhost, which netdb takes in; an empty list leaves the
    resolver without a name server. The protocols and services come from the AROS `system`
    folder: without them AROSTCP never finishes starting."""
    for address in [*hosts.values(), *(name_servers or ())]:
        if not re.fullmatch(r"\d{1,3}(\.\d{1,3}){3}", address):
            raise ValueError(f"not an IPv4 address: {address!r}")
    os.mkdir(config)
    defaults = os.path.join(system, "System", "Network", "AROSTCP", "db")
    for name in ("protocols", "services"):
        shutil.copyfile(os.path.join(defaults, name), os.path.join(config, name))
    files = {
        "general.config": "USELOOPBACK=YES\nDEBUGSANA=NO\n"
                          f"USENS={'NO' if name_servers is None else 'SECOND'}\n"
                          "GATEWAY=NO\nHOSTNAME=aros.test\nOPENGUI=NO\n",
        "interfaces": interfaces,
        "hosts": "".join(f"{address} {_plain_name('host name', host, r'[A-Za-z0-9.-]+')}\n"
                         for host, address in hosts.items()),
        "netdb": "WITH interfaces PREFIX=I\nWITH hosts PREFIX=H\nWITH protocols PREFIX=P\n"
                 "WITH services PREFIX=S\n",
    }
    if name_servers is not None:
        files["netdb-myhost"] = "".join(f"NAMESERVER {address}\n" for address in name_servers)
        files["netdb"] += "WITH netdb-myhost\n"
    for name, text in files.items():
        with open(os.path.join(config, name), "w") as f:
            f.write(text)


def check_script_lines(lines):
    """Refuses what the AROS Shell cannot read as one line of a script."""
    for line in lines:
        if b"\n" in line or b"\0" in line:
            raise ValueError(f"a Shell line cannot hold a newline or NUL: {line!r}")
        if len(line) > SHELL_LINE_MAX:
            raise ValueError(f"a Shell line of {len(line)} bytes, more than the "
                             f"{SHELL_LINE_MAX} the AROS Shell reads: {line[:80]!r}...")


def write_variable(env_folder, variable, value):
    """One global variable, as C:SetEnv would write it into ENV: (`env_folder`)."""
    _plain_name("ENV: variable name", variable)
    path = os.path.join(env_folder, *variable.split("/"))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(value)


# What every emulator of AROS runs under: no CAP_SYS_TIME in any set, so that AROS setting its
# clock can never set Linux's, and killed should the runner die first (its input would reach
# its end then, and an emergency console would go on forever).
NO_SYS_TIME = [*NO_CLOCK_SETTING[:-1], "--pdeathsig=KILL", "--"]


def _redirected(line, output):
    """A caller's Shell line with its output sent to a file. The redirection goes right after
    the command's name: at the end of the line it would leave a blank behind for commands that
    take the rest of the line as it is (SetEnv's value, for one)."""
    command, blank, rest = _as_bytes(line).partition(b" ")
    return command + b" >" + output.encode() + (b" " + rest if blank else b"")


def _kill_session(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


class Console:
    """Reads an AROS console as it comes (the hosted emergency console, the board's serial line)
    and times the runner's markers on it, each line looked at once: "<marker> script started",
    "started N", "ended N [RC]", "done"."""

    def __init__(self, marker):
        self.marker = marker
        self.data = bytearray()
        self.script_started = None
        self.started = {}
        self.ended = {}
        self.done = None
        self._scanned = 0

    def read(self, stream):
        fd = stream.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            self.take(chunk, time.monotonic())

    def take(self, chunk, now):
        self.data += chunk
        end = self.data.rfind(b"\n") + 1
        for line in bytes(self.data[self._scanned:end]).split(b"\n"):
            line = line.rstrip(b"\r")
            if not line.startswith(self.marker):
                continue
            words = line[len(self.marker):].split()
            if words == [b"script", b"started"] and self.script_started is None:
                self.script_started = now
            elif len(words) >= 2 and words[0] == b"started" and words[1].isdigit():
                self.started.setdefault(int(words[1]), now)
            elif len(words) >= 2 and words[0] == b"ended" and words[1].isdigit():
                self.ended.setdefault(int(words[1]), now)
            elif words == [b"done"] and self.done is None:
                self.done = now
        self._scanned = max(self._scanned, end)

    def running(self):
        """A program has started and not ended."""
        return any(index not in self.ended for index in self.started)

    def seconds(self, index):
        """The program's time of job `index`, or None when the console did not show both ends."""
        started, ended = self.started.get(index), self.ended.get(index)
        return ended - started if started is not None and ended is not None else None

    def text(self):
        return bytes(self.data).replace(b"\r\n", b"\n").decode("utf-8", "replace")


def transcript(console_title, console_text, log_title, log_path, lines=30):
    """The end of a console and of an emulator's log, for an error to show."""
    try:
        with open(log_path, "rb") as f:
            log = f.read().decode("utf-8", "replace").splitlines()[-lines:]
    except OSError:
        log = []
    return (f"--- {console_title} ---\n" + "\n".join(console_text.splitlines()[-lines:]) +
            f"\n--- {log_title} (last lines) ---\n" + "\n".join(log))


def job_lines(marker, index, job, command_name, out, locale_offset):
    """The Shell lines of one job after its ENV: is assigned: the locale's offset (when not
    None), the lines before, the program with its streams in `out`.o and `out`.e and its RC
    in `out`.rc, and the lines after, each extra line's output in `out`.before<k> /
    `out`.after<k> with its RC beside it."""
    lines = []
    if locale_offset is not None:
        lines.append(f"set-gmt-offset {int(locale_offset)}".encode())
        lines += setup_check(marker, f"the locale offset of job {index}")
    for k, line in enumerate(job.before):
        lines += [_redirected(line, f"{out}.before{k}"),
                  f'Echo >{out}.before{k}.rc "$RC"'.encode()]
    arguments = argument_line(job.args)
    lines += [
        f'Echo "{marker} started {index}"'.encode(),
        f"with-stderr <NIL: >{out}.o {out}.e ".encode() + command_name.encode() +
        (b" " + arguments if arguments else b""),
        f'Echo >{out}.rc "$RC"'.encode(),
        f'Echo "{marker} ended {index} $RC"'.encode(),
    ]
    for k, line in enumerate(job.after):
        lines += [_redirected(line, f"{out}.after{k}"),
                  f'Echo >{out}.after{k}.rc "$RC"'.encode()]
    return lines


def job_files(job, out):
    """The files job_lines leaves, in the order a transport collects them."""
    files = [f"{out}.o", f"{out}.e", f"{out}.rc"]
    for kind, extra in (("before", job.before), ("after", job.after)):
        for k in range(len(extra)):
            files += [f"{out}.{kind}{k}", f"{out}.{kind}{k}.rc"]
    return files


def setup_check(marker, what, log=None, skip_to="End"):
    """The lines that end the script with a set-up failure when the last command failed."""
    return [b"If WARN", f'  Echo "{marker} set-up failed: {what}"'.encode()] + \
        ([f"  Type {log}".encode()] if log else []) + [f"  Skip {skip_to}".encode(), b"EndIf"]


def kept_or_removed(owner, folder, keep, runs=None):
    """A session's end for its folder: with `keep`, the folder stays (its path in each run's
    `folder`) and so does the owner's work folder (owner.kept); without, it goes."""
    if keep:
        owner.kept = True
        for run in runs or ():
            run.folder = folder
    else:
        shutil.rmtree(folder, ignore_errors=True)
    return runs


def parse_rc(data):
    """An RC as Echo wrote it to a file, or None."""
    text = (data or b"").decode("ascii", "replace").strip()
    return int(text) if re.fullmatch(r"-?\d+", text) else None


def job_run(job, out, files, seconds, session_seconds, console, log, capabilities):
    """The Run of one job from the files it left ({name: bytes}; a missing one is absent):
    None when the program's streams or its RC are missing."""
    if f"{out}.o" not in files or f"{out}.e" not in files:
        return None
    returncode = parse_rc(files.get(f"{out}.rc"))
    if returncode is None:
        return None

    def commands(kind, lines):
        return [Command(line, parse_rc(files.get(f"{out}.{kind}{k}.rc")),
                        files.get(f"{out}.{kind}{k}") or b"") for k, line in enumerate(lines)]

    return Run(returncode, files[f"{out}.o"], files[f"{out}.e"], seconds, session_seconds,
               commands("before", job.before), commands("after", job.after), console, log,
               capabilities)


