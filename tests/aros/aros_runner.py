"""Runs an AROS program inside hosted AROS (linux-x86_64) and hands back what it did.

    harness.enter_private_namespaces()             # tests/e2e: first thing in a test file
    network = aros_runner.setup_network()          # once per test file
    run = aros_runner.run("build/aros-x86_64/tikora", ["-z", "0", "127.0.2.1"],
                          env={"TZ": "CET-1CEST,M3.5.0,M10.5.0/3"}, locale_offset_minutes=-60,
                          hosts={"ntp.test": "127.0.2.1"}, after=["Date"])
    run.returncode, run.stdout, run.stderr, run.seconds, run.after[0].stdout
    network.close()

Every run boots a private copy of the hosted system, runs the program once from the Shell of
the emergency console (the boot argument `nomonitors`: no display, the Shell on the host's
standard input and output) and shuts AROS down again with C:Shutdown. Booting costs less than a
tenth of a second, so each run starts from a fresh system: its own clock, ENV:, locale and
network stack, and nothing a run changes (the clock with TR_SETSYSTIME above all) reaches the
next one.

What goes in:
  args     reach the program's argv exactly (str as UTF-8, or bytes): each is quoted for the
           Shell, with * escaping what the Shell would act on even between quotes ($, `, <, >)
           and " and * themselves. No NUL; the whole program line (about 30 characters of the
           runner's own, the program's name, the quoted arguments) must fit the Shell's 511.
  env      {NAME: value}: global variables, written into the run's ENV: as C:SetEnv would
  locale_offset_minutes   the default locale's loc_GMTOffset, in locale.library's sign:
           minutes WEST of Greenwich (-60 is Central European winter time). Installed as Locale
           preferences before the clock is loaded, so the system clock holds local time and the
           C library's time() stays UTC, as on a machine whose hardware clock keeps GMT.
  hosts    {name: address}: AROSTCP's host database for the run; nothing else resolves
  before, after   AROS Shell lines run before and after the program, each with its output on a
           file of its own, for example after=["Date"] to read AROS's clock back after -s
  timeout  the hard limit for the whole session, boot to shutdown: AROSTimeout when reached

What a run hands back:
  returncode   the Shell's RC after the program, that is the program's return code
  stdout       its standard output, and stderr its standard error, decoded as the end-to-end
               harness decodes Linux's (UTF-8, undecodable bytes replaced); the exact bytes are
               in stdout_bytes and stderr_bytes. Standard output is caught the way a Shell
               window shows it (see helpers/with-stderr.c).
  seconds      the program's own time, from the Shell starting it to the Shell seeing it end,
               timed on Linux (session_seconds: AROSBootstrap's whole life)
  before, after   one Command (line, returncode, stdout) for each extra Shell line
  console, log, capabilities   the emergency console's transcript, AROSBootstrap's own output,
               and AROSBootstrap's capability sets as /proc showed them
Errors: AROSError when something could not be set up (AROSTCP did not start, ...),
AROSNoResult when AROS ended without the program's RC or did not shut down cleanly,
AROSTimeout at the hard limit; each carries the end of the console and of AROSBootstrap's log.
A lost boot (AROS shut down cleanly before its Shell ran the run's script, which happens now
and then) is booted once more, with a LOST BOOT message on standard error; a second one in a
row is an AROSNoResult.

The network, inside the test's private network namespace only:
  AROS_ADDRESS         127.0.2.2  hosted AROS, on tap.device unit 0 (AROSTCP's eth0, /24)
  LINUX_ADDRESS        127.0.2.1  the Linux side of the tap interface aros0: servers bind here
  OTHER_LINUX_ADDRESS  127.0.2.3  a second Linux address on aros0, for datagrams from elsewhere
  BROADCAST_ADDRESS    127.0.2.255
The loopback interface is shrunk to 127.0.0.1/32 there (its /8 would claim the tap's range) and
net.ipv4.conf.all.route_localnet is 1, in that namespace only. AROSTCP gets a configuration of
its own each run (ENV:AROSTCP/Config names it): the interface, no gateway, no name server, and
a host database with just the names passed in `hosts`, so that any other name fails at once
and no lookup ever leaves the namespace. Runs with the network take turns (the tap interface
takes one AROS at a time); runs without it may go in parallel.

AROSBootstrap runs without CAP_SYS_TIME (dropped from the bounding, inheritable and ambient
sets), so hosted AROS setting its clock can never set Linux's, and it is killed should the
runner die first. Its host TZ is UTC: hosted AROS's battery clock reads the host's local time.

Where things come from:
  TIKORA_AROS_SDK       the cache folder of scripts/aros-sdk (else build/aros-sdk.path); the
                        hosted system is its x86_64/AROS, the compiler its x86_64/toolchain
  TIKORA_AROS_HELPERS   a folder to keep the built helper programs in between test files
                        (else they are built into the System's temporary folder)
  TIKORA_AROS_WORK      where the private copies of the system go (else the temporary folder)
"""

import hashlib
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

AROS_ADDRESS = "127.0.2.2"
LINUX_ADDRESS = "127.0.2.1"
OTHER_LINUX_ADDRESS = "127.0.2.3"
BROADCAST_ADDRESS = "127.0.2.255"
NETMASK = "255.255.255.0"
PREFIX_LENGTH = 24
TAP_INTERFACE = "aros0"  # tap.device's unit 0 attaches to the Linux interface of this name

DEFAULT_TIMEOUT = 60.0

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.dirname(os.path.dirname(HERE))
HELPER_SOURCES = os.path.join(HERE, "helpers")
HELPERS = ("with-stderr", "wait-port", "set-gmt-offset")

sys.path.insert(0, os.path.join(os.path.dirname(HERE), "e2e"))
import harness  # noqa: E402  (the private namespaces of the end-to-end tests)

# The Shell reads at most 512 characters of a line, its newline included (LINE_MAX in
# workbench/c/Shell/state.h); it refuses a longer one and reads the rest as the next line.
SHELL_LINE_MAX = 511
# How long AROSTCP may take to put up its message port, in ticks of 1/50 s.
NETWORK_START_TICKS = 250

CAPABILITY_SYS_TIME = 25


class AROSError(Exception):
    """Hosted AROS could not be set up for the run (and the base of the two below)."""


class AROSTimeout(AROSError):
    """The run reached its hard time limit; hosted AROS was killed."""


class AROSNoResult(AROSError):
    """AROS ended without the program's RC or output, or did not shut down cleanly."""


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
    """What one run of a program on hosted AROS did."""

    def __init__(self, returncode, stdout_bytes, stderr_bytes, seconds, session_seconds,
                 before, after, console, log, capabilities):
        self.returncode = returncode
        self.stdout_bytes = stdout_bytes
        self.stderr_bytes = stderr_bytes
        self.stdout = stdout_bytes.decode("utf-8", "replace")
        self.stderr = stderr_bytes.decode("utf-8", "replace")
        self.seconds = seconds                  # the program, start to end
        self.session_seconds = session_seconds  # AROSBootstrap, start to exit
        self.before = before
        self.after = after
        self.console = console                  # the emergency console's transcript
        self.log = log                          # AROSBootstrap's own (debug) output
        self.capabilities = capabilities        # AROSBootstrap's Cap* lines of /proc:
                                                # {"CapBnd": "000001fffdffffff", ...}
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


def write_arostcp_config(config, system, interfaces, hosts):
    """A folder of AROSTCP configuration (ENV:AROSTCP/Config names it): the interfaces line
    given, no name server and no gateway, so that nothing is asked of, or sent to, anyone
    else, and a host database with just `hosts` ({name: address}), so that any other name
    fails at once. The protocols and services come from the AROS `system` folder: without
    them AROSTCP never finishes starting."""
    for address in hosts.values():
        if not re.fullmatch(r"\d{1,3}(\.\d{1,3}){3}", address):
            raise ValueError(f"not an IPv4 address: {address!r}")
    os.mkdir(config)
    defaults = os.path.join(system, "System", "Network", "AROSTCP", "db")
    for name in ("protocols", "services"):
        shutil.copyfile(os.path.join(defaults, name), os.path.join(config, name))
    files = {
        "general.config": "USELOOPBACK=YES\nDEBUGSANA=NO\nUSENS=NO\nGATEWAY=NO\n"
                          "HOSTNAME=aros.test\nOPENGUI=NO\n",
        "interfaces": interfaces,
        "hosts": "".join(f"{address} {_plain_name('host name', host, r'[A-Za-z0-9.-]+')}\n"
                         for host, address in hosts.items()),
        "netdb": "WITH interfaces PREFIX=I\nWITH hosts PREFIX=H\nWITH protocols PREFIX=P\n"
                 "WITH services PREFIX=S\n",
    }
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


class System(Closing):
    """A private, writable copy of the hosted AROS system, with the runner's helpers in it, and
    the runs made on it. Every run boots it afresh; runs without the network may go in
    parallel, runs with it take turns (the tap interface takes one AROS at a time)."""

    def __init__(self, sdk=None, work=None, helpers=None):
        self.sdk = sdk or sdk_folder()
        self.cache = os.path.join(self.sdk, "x86_64", "AROS")
        self.work = tempfile.mkdtemp(prefix="tikora-aros-",
                                     dir=work or os.environ.get("TIKORA_AROS_WORK"))
        self.root = os.path.join(self.work, "AROS")
        self._counter = 0
        self.kept = False
        self._lock = threading.Lock()
        self._network_lock = threading.Lock()
        started = time.monotonic()
        try:
            self._copy_system()
            self.copy_seconds = time.monotonic() - started
            helper_folder = helpers or os.environ.get("TIKORA_AROS_HELPERS") or \
                os.path.join(self.work, "helpers")
            built = build_helpers(helper_folder, sdk=self.sdk)
            runner_folder = os.path.join(self.root, "Runner")
            os.mkdir(runner_folder)
            for name, path in built.items():
                shutil.copy(path, os.path.join(runner_folder, name))
            os.mkdir(os.path.join(self.root, "Runs"))
        except BaseException:
            shutil.rmtree(self.work, ignore_errors=True)
            raise

    def _copy_system(self):
        # Hard links cost no space and little time. AROS only ever creates files in this
        # copy (the run folders, the ENV: and T: assigned into them), never rewrites one, so
        # the shared cache behind the links stays as it was; tests/aros/test_runner.py checks.
        # The SDK (Developer) is not needed to run anything.
        os.mkdir(self.root)
        entries = [os.path.join(self.cache, entry) for entry in sorted(os.listdir(self.cache))
                   if entry != "Developer"]
        done = subprocess.run(["cp", "-al", *entries, self.root], capture_output=True,
                              text=True, timeout=120)
        if done.returncode != 0:
            # A hard link cannot cross filesystems (the temporary folder on a tmpfs, the cache
            # on disk), nor reach another user's file under fs.protected_hardlinks: a copy
            # then (a reflink where the filesystem offers one), about 8 MB.
            shutil.rmtree(self.root)
            os.mkdir(self.root)
            copied = subprocess.run(["cp", "-a", "--reflink=auto", *entries, self.root],
                                    capture_output=True, text=True, timeout=120)
            if copied.returncode != 0:
                raise AROSError(f"copying the hosted system failed: {copied.stderr.strip()} "
                                f"(after hard links failed: {done.stderr.strip()})")
        if not os.access(os.path.join(self.root, "boot", "linux", "AROSBootstrap"), os.X_OK):
            raise AROSError(f"no boot/linux/AROSBootstrap in {self.cache}")

    def close(self):
        # A kept run's folder is for looking at afterwards: its copy of the system stays too.
        if not self.kept:
            shutil.rmtree(self.work, ignore_errors=True)

    # --- one run ---

    def run(self, program, args=(), env=None, locale_offset_minutes=None, hosts=None,
            network=True, timeout=DEFAULT_TIMEOUT, before=(), after=(), keep=False):
        """Boots AROS, runs `program` (a path on Linux) with `args`, shuts AROS down.

        env      {NAME: value}: global variables in ENV: (str values as UTF-8, bytes as
                 they are)
        locale_offset_minutes   the default locale's loc_GMTOffset (minutes, positive west of
                 Greenwich, as locale.library has it), set before the clock is loaded
        hosts    {name: address}: AROSTCP's host database for the run
        network  start AROSTCP first (needs the Network of this namespace)
        timeout  the hard limit for the whole session, boot to shutdown, in seconds
        before, after   AROS Shell lines run before and after the program
        keep     keep the run's folder (its path is in run.folder, or in the error)
        """
        if network and not network_ready():
            raise AROSError(f"no {TAP_INTERFACE} in a private network namespace: call "
                            f"setup_network() first, or run with network=False")
        if not os.path.isfile(program):
            raise AROSError(f"no such program: {program}")
        if hosts and not network:
            raise ValueError("hosts need the network")
        command_name = _plain_name("program name", os.path.basename(program), r"[A-Za-z0-9._-]+")
        before, after = list(before), list(after)
        with self._lock:
            self._counter += 1
            name = str(self._counter)
        folder = os.path.join(self.root, "Runs", name)
        aros_folder = f"SYS:Runs/{name}"
        nonce = secrets.token_hex(6)
        # Everything that can refuse the run does so before anything is written.
        script = self._script(aros_folder, nonce, command_name, argument_line(args), network,
                              locale_offset_minutes, before, after)
        try:
            os.makedirs(os.path.join(folder, "Env"))
            os.mkdir(os.path.join(folder, "T"))
            shutil.copyfile(program, os.path.join(folder, command_name))
            with open(os.path.join(folder, "Script"), "wb") as f:
                f.write(script)
            for variable, value in (env or {}).items():
                self._write_variable(folder, variable, _as_bytes(value))
            if network:
                self._write_network_config(folder, aros_folder, hosts or {})

            def boot():
                if network:
                    with self._network_lock:
                        return self._boot(folder, aros_folder, nonce, timeout)
                return self._boot(folder, aros_folder, nonce, timeout)

            session = boot()
            if _lost_boot(session, nonce):
                # Now and then hosted AROS shuts down cleanly before its Shell has run the
                # script: nothing of the run happened (no server saw a request), so it is booted
                # once more, and said so, never taken as the run's result.
                print(f"aros_runner: LOST BOOT: AROS shut down (AROSBootstrap exit status 0) "
                      f"before its Shell ran the run's script; booting it once more.\n"
                      f"{_transcript(session['console'].text(), session['log_path'])}",
                      file=sys.stderr, flush=True)
                session = boot()
                if _lost_boot(session, nonce):
                    raise AROSNoResult(
                        "AROS shut down before its Shell ran the run's script, twice (lost "
                        f"boots)\n{_transcript(session['console'].text(), session['log_path'])}")
            result = self._collect(folder, session, before, after, keep)
            if keep:
                result.folder = folder
            return result
        finally:
            if keep:
                self.kept = True
            else:
                shutil.rmtree(folder, ignore_errors=True)

    @staticmethod
    def _write_variable(folder, variable, value):
        write_variable(os.path.join(folder, "Env"), variable, value)

    def _write_network_config(self, folder, aros_folder, hosts):
        write_arostcp_config(os.path.join(folder, "Net"), self.root,
                             f"eth0 DEV=DEVS:Networks/tap.device UNIT=0 IP={AROS_ADDRESS} "
                             f"NETMASK={NETMASK} UP\n", hosts)
        self._write_variable(folder, "AROSTCP/Config", f"{aros_folder}/Net".encode())

    @staticmethod
    def _script(aros_folder, nonce, command_name, arguments, network, offset, before, after):
        marker = f"tikora-runner {nonce}"

        def setup_check(what):
            return [b"If WARN", f'  Echo "{marker} set-up failed: {what}"'.encode(),
                    b"  Skip Shutdown", b"EndIf"]

        lines = [
            # That the Shell ran this script at all: without it the boot was lost (see run).
            f'Echo "{marker} script started"'.encode(),
            # A program's RC must never end the script early, whatever it is.
            b"FailAt 2147483647",
            f"Assign >NIL: ENV: {aros_folder}/Env".encode(),
            f"Assign >NIL: T: {aros_folder}/T".encode(),
            f"CD {aros_folder}".encode(),
            b"Path >NIL: SYS:Runner ADD",
        ]
        if offset is not None:
            lines.append(f"set-gmt-offset {int(offset)}".encode())
            lines += setup_check("the locale offset")
        # The emergency console skips the Startup-Sequence, which would load the clock.
        lines.append(b"SetClock >NIL: LOAD")
        if network:
            lines.append(b"Run >T/AROSTCP.log SYS:System/Network/AROSTCP/C/AROSTCP")
            lines.append(f"wait-port AROSTCP {NETWORK_START_TICKS}".encode())
            lines += setup_check("AROSTCP did not start")
        for index, line in enumerate(before):
            lines += [_redirected(line, f"Before-{index}"),
                      f'Echo >Before-{index}.rc "$RC"'.encode()]
        lines += [
            f'Echo "{marker} program started"'.encode(),
            b"with-stderr <NIL: >Out Err " + command_name.encode() +
            (b" " + arguments if arguments else b""),
            b'Echo >RC "$RC"',
            f'Echo "{marker} program ended"'.encode(),
        ]
        for index, line in enumerate(after):
            lines += [_redirected(line, f"After-{index}"),
                      f'Echo >After-{index}.rc "$RC"'.encode()]
        lines += [b"Lab Shutdown", b"CD SYS:", b"C:Shutdown"]
        check_script_lines(lines)
        return b"\n".join(lines) + b"\n"

    def _boot(self, folder, aros_folder, nonce, timeout):
        boot = os.path.join(self.root, "boot", "linux", "AROSBootstrap")
        # Without CAP_SYS_TIME, and killed with the runner should the runner die first: its
        # input would reach its end then, and the emergency console would go on forever.
        command = ["setpriv", "--inh-caps=-sys_time", "--ambient-caps=-sys_time",
                   "--bounding-set=-sys_time", "--pdeathsig=KILL", "--", boot, "nomonitors"]
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("DISPLAY", "WAYLAND_DISPLAY", "TZ")}
        environment["TZ"] = "UTC"
        log_path = os.path.join(folder, "bootstrap.log")
        console = _Console(f"tikora-runner {nonce} ".encode())
        # The emergency console's one line is in its input before AROSBootstrap starts, so that
        # the Shell's first read finds it whole, however late this process gets to run; the
        # input stays open until AROS is gone: at its end the console would read stale bytes
        # again.
        read_end, write_end = os.pipe()
        os.write(write_end, self._console_input(aros_folder))
        started = time.monotonic()
        with open(log_path, "wb") as log:
            try:
                process = subprocess.Popen(command, cwd=self.root, env=environment,
                                           stdin=read_end, stdout=subprocess.PIPE, stderr=log,
                                           start_new_session=True)
            except OSError as error:
                os.close(read_end)
                os.close(write_end)
                raise AROSError(f"cannot start {boot}: {error}")
        os.close(read_end)
        reader = threading.Thread(target=console.read, args=(process.stdout,), daemon=True)
        reader.start()
        capabilities = _capabilities(process, boot, started + min(timeout, 5.0))
        try:
            try:
                status = process.wait(timeout=max(0.0, started + timeout - time.monotonic()))
                ended = time.monotonic()
            except subprocess.TimeoutExpired:
                _kill_session(process)
                reader.join(5)
                state = ("the program was still running" if console.started and not console.ended
                         else "AROS was still setting up" if not console.started
                         else "AROS was shutting down")
                raise AROSTimeout(
                    f"hosted AROS did not finish within the hard limit of {timeout:g} s "
                    f"({state}); killed it.\n{_transcript(console.text(), log_path)}")
        finally:
            os.close(write_end)
            if process.poll() is None:
                _kill_session(process)
            reader.join(5)
            process.stdout.close()
        return {"status": status, "console": console, "seconds": ended - started,
                "capabilities": capabilities, "log_path": log_path}

    @staticmethod
    def _console_input(aros_folder):
        """What the emergency console's Shell reads: the one line that runs the script."""
        return f"Execute {aros_folder}/Script\n".encode()

    def _collect(self, folder, session, before, after, keep):
        console = session["console"]
        text = console.text()
        where = (f"kept in {folder}" if keep else
                 "run with keep=True, or aros-run --keep, to keep the run's folder")

        def trouble(what, kind=AROSError):
            return kind(f"{what} ({where})\n{_transcript(text, session['log_path'])}")

        failed = re.search(r"tikora-runner \S+ set-up failed: (.*)", text)
        if failed:
            raise trouble(f"set-up failed in AROS: {failed.group(1).strip()}")
        helper = re.search(r"with-stderr: .*", text)
        if helper:
            raise trouble(helper.group(0).strip())
        returncode = _read_rc(os.path.join(folder, "RC"))
        if returncode is None:
            raise trouble("AROS ended without the program's RC "
                          f"(AROSBootstrap exit status {session['status']})", AROSNoResult)
        if session["status"] != 0:
            raise trouble(f"AROS did not shut down cleanly: AROSBootstrap exit status "
                          f"{session['status']}", AROSNoResult)

        def commands(kind, lines):
            found = []
            for index, line in enumerate(lines):
                output = os.path.join(folder, f"{kind}-{index}")
                data = b""
                if os.path.exists(output):
                    with open(output, "rb") as f:
                        data = f.read()
                found.append(Command(line, _read_rc(output + ".rc"), data))
            return found

        try:
            with open(os.path.join(folder, "Out"), "rb") as f:
                stdout = f.read()
            with open(os.path.join(folder, "Err"), "rb") as f:
                stderr = f.read()
        except FileNotFoundError:
            raise trouble(f"the Shell did not run the program's line (RC {returncode})",
                          AROSNoResult)
        with open(session["log_path"], "rb") as f:
            log = f.read().decode("utf-8", "replace")
        seconds = (console.ended - console.started) if console.ended and console.started \
            else session["seconds"]
        return Run(returncode, stdout, stderr, seconds, session["seconds"],
                   commands("Before", before), commands("After", after), text, log,
                   session["capabilities"])


def _lost_boot(session, nonce):
    """AROS ended cleanly without its Shell running the run's script at all."""
    return (session["status"] == 0 and
            f"tikora-runner {nonce} script started".encode() not in session["console"].data)


def _redirected(line, output):
    """A caller's Shell line with its output sent to a file. The redirection goes right after
    the command's name: at the end of the line it would leave a blank behind for commands that
    take the rest of the line as it is (SetEnv's value, for one)."""
    command, blank, rest = _as_bytes(line).partition(b" ")
    return command + b" >" + output.encode() + (b" " + rest if blank else b"")


class _Console:
    """Reads the emergency console's output as it comes and times the runner's markers."""

    def __init__(self, marker):
        self.marker = marker
        self.data = bytearray()
        self.started = None
        self.ended = None

    def read(self, stream):
        fd = stream.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            now = time.monotonic()
            self.data += chunk
            if self.started is None and self.marker + b"program started" in self.data:
                self.started = now
            if self.ended is None and self.marker + b"program ended" in self.data:
                self.ended = now

    def text(self):
        return bytes(self.data).decode("utf-8", "replace")


def _capabilities(process, boot, deadline):
    """AROSBootstrap's capability sets, read from /proc once setpriv has become it."""
    pid = process.pid
    while time.monotonic() < deadline and process.poll() is None:
        try:
            if os.readlink(f"/proc/{pid}/exe") == os.path.realpath(boot):
                with open(f"/proc/{pid}/status") as f:
                    return dict(line.rstrip("\n").split(":\t") for line in f
                                if line.startswith("Cap"))
        except (OSError, ValueError):
            pass
        time.sleep(0.001)
    return {}


def _kill_session(process):
    try:
        os.killpg(process.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    process.wait()


def _read_rc(path):
    try:
        with open(path, "rb") as f:
            text = f.read().decode("ascii", "replace").strip()
    except OSError:
        return None
    return int(text) if re.fullmatch(r"-?\d+", text) else None


def _transcript(console, log_path, lines=30):
    try:
        with open(log_path, "rb") as f:
            log = f.read().decode("utf-8", "replace").splitlines()[-lines:]
    except OSError:
        log = []
    return ("--- AROS console ---\n" + "\n".join(console.splitlines()[-lines:]) +
            "\n--- AROSBootstrap log (last lines) ---\n" + "\n".join(log))


# --- one shared system per process ------------------------------------------------------------

_shared = None
_shared_lock = threading.Lock()


def system():
    """The process's System, made on first use and removed when the process ends."""
    global _shared
    with _shared_lock:
        if _shared is None:
            import atexit
            _shared = System()
            atexit.register(_shared.close)
        return _shared


def run(program, args=(), **options):
    """System.run on the process's shared System: see there."""
    return system().run(program, args, **options)
