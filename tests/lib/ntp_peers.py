"""Real NTP servers from Debian's packages, run for the end-to-end tests, and the tools that
look at what they send.

Every server here runs inside the private network namespace that the test script entered
(harness.enter_private_namespaces()), binds 127.0.0.1:123 only, and keeps all its files in a
temporary folder. None of them may touch the host's clock: each one is told not to (chronyd
-x, ntpd 'disable ntp') and, because a daemon running as root inside a network namespace
still reaches the real clock through adjtimex() and settimeofday(), each one is also started
without the capability to set the time (CAP_SYS_TIME dropped from its bounding, inheritable
and ambient sets by setpriv). start() checks the running daemon's capability sets and stops it
at once if it could set the clock after all.
"""

import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
import unittest
from datetime import datetime

from ntp_responder import NONCE_SIZE, REQUEST_HEAD

__all__ = ["CAP_SYS_TIME", "CHRONY_ROOT", "NO_CLOCK_SETTING", "chronyd_path", "ntpdig_path",
           "require", "capabilities", "wait_until_bound", "Daemon", "chronyd", "ntpsec_ntpd",
           "ntpdig_time", "LoopbackCapture", "describe"]

SERVER = ("127.0.0.1", 123)
REQUEST = REQUEST_HEAD + bytes(NONCE_SIZE)  # shaped as Tikora's, with a nonce of zeros
CAP_SYS_TIME = 25

# Where scripts/bootstrap unpacks Debian's ntpsec and chrony packages. Neither is installed:
# installing one would enable its daemon on this machine's real network at the next boot.
NTPSEC_ROOT = os.environ.get("TIKORA_NTPSEC_ROOT", "/opt/tikora-test/ntpsec")
CHRONY_ROOT = os.environ.get("TIKORA_CHRONY_ROOT", "/opt/tikora-test/chrony")

NO_CLOCK_SETTING = ["setpriv", "--inh-caps=-sys_time", "--ambient-caps=-sys_time",
                    "--bounding-set=-sys_time", "--"]


def chronyd_path():
    path = os.path.join(CHRONY_ROOT, "usr", "sbin", "chronyd")
    return path if os.access(path, os.X_OK) else None


def ntpsec_ntpd_path():
    path = os.path.join(NTPSEC_ROOT, "usr", "sbin", "ntpd")
    return path if os.access(path, os.X_OK) else None


def ntpdig_path():
    return shutil.which("ntpdig")


def require(path, what):
    if path is None:
        raise unittest.SkipTest(f"{what} is not installed (scripts/bootstrap installs it)")
    return path


def capabilities(pid):
    """The capability sets of a running process, from /proc, as integers."""
    sets = {}
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            name, _, value = line.partition(":")
            if name in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
                sets[name] = int(value.strip(), 16)
    return sets


def query(request=REQUEST, timeout=2.0, address=SERVER):
    """Sends one datagram and returns the first answer, or None."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        sock.settimeout(timeout)
        sock.sendto(request, address)
        try:
            return sock.recvfrom(4096)[0]
        except socket.timeout:
            return None


def udp_bound(address=SERVER):
    """Whether some socket in this namespace is bound to the UDP address."""
    ip, port = address
    wanted = "%08X:%04X" % (struct.unpack("<I", socket.inet_aton(ip))[0], port)
    with open("/proc/net/udp") as table:
        return any(line.split()[1] == wanted for line in list(table)[1:])


def wait_until_bound(address=SERVER, seconds=10.0, process=None):
    """Waits for a server to bind the UDP address in this namespace, looking every 10 ms:
    True once it has, False when `process` (the server's Popen, if given) ends first or
    `seconds` pass. For servers that must not see a request before the test's own; a fixed
    sleep instead is too short on a loaded machine and too long everywhere else."""
    deadline = time.monotonic() + seconds
    while not udp_bound(address):
        if (process is not None and process.poll() is not None) or time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


class Daemon:
    """One NTP daemon in the foreground, in its own temporary folder, with no way to set the
    host's clock. Use as a context manager; `ready` says when it counts as started: "answers"
    (it replies to a client request) or "bound" (its socket exists; for servers that must not
    see a request before the test's own)."""

    def __init__(self, name, command, files, ready="answers", address=SERVER):
        self.name = name
        self.address = address
        self.folder = tempfile.mkdtemp(prefix=f"tikora-{name}-")
        self.files = files
        self.command = [part.format(dir=self.folder) for part in command]
        self.ready = ready
        self.process = None
        self.log_path = os.path.join(self.folder, "output.log")

    def __enter__(self):
        for file_name, text in self.files.items():
            with open(os.path.join(self.folder, file_name), "w") as out:
                out.write(text.format(dir=self.folder))
        log = open(self.log_path, "wb")
        self.process = subprocess.Popen([*NO_CLOCK_SETTING, *self.command], cwd=self.folder,
                                        stdin=subprocess.DEVNULL, stdout=log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        log.close()
        try:
            self._check_capabilities()
            self._wait_ready()
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def _check_capabilities(self):
        # setpriv has exec'd the daemon once its pid shows the daemon's own name.
        deadline = time.monotonic() + 5
        executable = os.path.basename(self.command[0])
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} ended at once:\n{self.log()}")
            try:
                with open(f"/proc/{self.process.pid}/comm") as comm:
                    if comm.read().strip() == executable[:15]:
                        break
            except OSError:
                pass
            time.sleep(0.01)
        else:
            raise RuntimeError(f"{self.name} did not start:\n{self.log()}")
        sets = capabilities(self.process.pid)
        for name, value in sets.items():
            if value & (1 << CAP_SYS_TIME):
                raise RuntimeError(f"{self.name} could set the host's clock ({name} has "
                                   f"CAP_SYS_TIME); stopped it")

    def _wait_ready(self):
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError(f"{self.name} ended:\n{self.log()}")
            if self.ready == "bound" and udp_bound(self.address):
                return
            if (self.ready == "answers" and udp_bound(self.address) and
                    query(timeout=0.2, address=self.address) is not None):
                return
            time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not become ready:\n{self.log()}")


def chronyd(directives="", ready="answers", address=SERVER[0], clients=None):
    """chronyd serving on `address`:123 only (127.0.0.1 unless told), answering `clients` (the
    address itself unless told), with -x (never control the clock), no command port, and every
    file it writes in its own folder."""
    config = (f"allow {clients or address}\n"
              f"bindaddress {address}\n"
              "port 123\n"
              "cmdport 0\n"
              # No command socket either: chronyd would otherwise replace the one under
              # /run/chrony of a chronyd already running on this machine.
              "bindcmdaddress /\n"
              "driftfile {dir}/drift\n"
              "pidfile {dir}/chronyd.pid\n"
              "dumpdir {dir}\n"
              "ntsdumpdir {dir}\n"
              "logdir {dir}\n" + directives)
    path = chronyd_path()
    if path is None:
        raise unittest.SkipTest(f"Debian's chronyd is not unpacked under {CHRONY_ROOT} "
                                "(scripts/bootstrap unpacks it there)")
    return Daemon("chronyd", [path, "-x", "-d", "-u", "root", "-f", "{dir}/chrony.conf"],
                  {"chrony.conf": config}, ready=ready, address=(address, SERVER[1]))


def ntpsec_ntpd(directives="", ready="answers"):
    """ntpsec's ntpd with no time sources at all, serving on 127.0.0.1:123 only, with the clock
    discipline disabled and every file it writes in its own folder."""
    config = ("driftfile {dir}/drift\n"
              "statsdir {dir}/\n"
              "disable ntp\n"
              "interface ignore wildcard\n"
              "interface listen 127.0.0.1\n" + directives)
    path = ntpsec_ntpd_path()
    if path is None:
        raise unittest.SkipTest(f"ntpsec's ntpd is not unpacked under {NTPSEC_ROOT} "
                                "(scripts/bootstrap unpacks it there)")
    return Daemon("ntpd", [path, "-n", "-c", "{dir}/ntp.conf", "-p", "{dir}/ntpd.pid",
                           "-l", "{dir}/ntpd.log"], {"ntp.conf": config}, ready=ready)


def ntpdig_time(server=SERVER[0]):
    """The server's time as Debian's ntpdig reads it, in Unix seconds (with the fraction)."""
    path = require(ntpdig_path(), "ntpdig (Debian's ntpsec-ntpdig)")
    done = subprocess.run([path, "-j", "-t", "2", server], capture_output=True, timeout=20)
    text = done.stdout.decode("utf-8", "replace").strip()
    if done.returncode != 0 or not text:
        raise AssertionError(f"ntpdig got no time: {done!r}")
    record = json.loads(text.splitlines()[-1])
    return datetime.strptime(record["time"], "%Y-%m-%dT%H:%M:%S.%f%z").timestamp()


class LoopbackCapture:
    """Records every UDP datagram to or from port 123 that crosses the loopback interface of
    this namespace, as the kernel delivers it (a packet socket, like tcpdump's)."""

    ETH_P_IP = 0x0800
    PACKET_OUTGOING = 4

    def __init__(self, port=123):
        self.port = port
        self.datagrams = []  # (source (ip, port), destination (ip, port), payload)
        self._stop = threading.Event()
        self._sock = socket.socket(socket.AF_PACKET, socket.SOCK_DGRAM,
                                   socket.htons(self.ETH_P_IP))
        self._sock.bind(("lo", self.ETH_P_IP))
        self._sock.settimeout(0.05)
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        time.sleep(0.1)  # let the last datagrams arrive
        self._stop.set()
        self._thread.join()
        self._sock.close()

    def _run(self):
        while not self._stop.is_set():
            try:
                packet, address = self._sock.recvfrom(65535)
            except socket.timeout:
                continue
            if address[2] == self.PACKET_OUTGOING:
                continue  # loopback shows each packet twice: once leaving, once arriving
            header_length = (packet[0] & 0x0F) * 4
            if packet[9] != socket.IPPROTO_UDP or len(packet) < header_length + 8:
                continue
            source_ip = socket.inet_ntoa(packet[12:16])
            destination_ip = socket.inet_ntoa(packet[16:20])
            source_port, destination_port = struct.unpack(
                ">HH", packet[header_length:header_length + 4])
            if self.port not in (source_port, destination_port):
                continue
            payload = packet[header_length + 8:]
            self.datagrams.append(((source_ip, source_port),
                                   (destination_ip, destination_port), payload))

    def replies(self):
        return [d for d in self.datagrams if d[0][1] == self.port]

    def requests(self):
        return [d for d in self.datagrams if d[1][1] == self.port]


def describe(packet):
    """The header fields of an NTP packet, for the record and for failure messages."""
    if len(packet) < 48:
        return {"length": len(packet)}
    refid = packet[12:16]
    return {
        "length": len(packet),
        "leap": packet[0] >> 6,
        "version": (packet[0] >> 3) & 7,
        "mode": packet[0] & 7,
        "stratum": packet[1],
        "poll": packet[2],
        "precision": struct.unpack(">b", packet[3:4])[0],
        "root_delay": struct.unpack(">I", packet[4:8])[0] / 65536,
        "root_dispersion": struct.unpack(">I", packet[8:12])[0] / 65536,
        "refid": refid.decode("ascii", "replace") if all(32 <= b < 127 for b in refid)
        else refid.hex(),
        "reference": struct.unpack(">I", packet[16:20])[0],
        "originate": struct.unpack(">Q", packet[24:32])[0],
        "receive": struct.unpack(">I", packet[32:36])[0],
        "transmit": struct.unpack(">I", packet[40:44])[0],
    }
