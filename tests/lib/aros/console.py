"""An AROS console read as it comes (hosted AROS's emergency console, the board's serial line),
and the one supervisor of the emulator that prints it: AROSBootstrap or QEMU, started without
CAP_SYS_TIME, killed at its deadline or should the runner die first."""

import os
import shutil
import signal
import subprocess
import threading
import time

import ntp_peers  # the setpriv prefix without CAP_SYS_TIME, and the capability reader

from aros.common import AROSError, AROSNoResult, AROSTimeout, Closing

__all__ = ["Console", "Supervisor"]

# What every emulator of AROS runs under: no CAP_SYS_TIME in any set, so that AROS setting its
# clock can never set Linux's, and killed should the runner die first (its input would reach
# its end then, and an emergency console would go on forever).
NO_SYS_TIME = [*ntp_peers.NO_CLOCK_SETTING[:-1], "--pdeathsig=KILL", "--"]


class Console:
    """What an AROS console printed, with the arrival time of each line, and the runner's
    markers on it, each line looked at once: "<marker> script started", "started N",
    "ended N [RC]", "done". `noise` (a compiled pattern) is what text() leaves out: the debug
    lines AROS's drivers print into the serial line."""

    def __init__(self, marker=None, noise=None):
        self.marker = marker
        self.noise = noise
        self.data = bytearray()
        self.lines = []  # (monotonic time, line with its newline, \r dropped)
        self.script_started = None
        self.started = {}
        self.ended = {}
        self.done = None
        self._scanned = 0
        self._lock = threading.Lock()

    def read(self, stream):
        fd = stream.fileno()
        while True:
            chunk = os.read(fd, 65536)
            if not chunk:
                return
            self.take(chunk, time.monotonic())

    def take(self, chunk, now):
        with self._lock:
            self.data += chunk
            end = self.data.rfind(b"\n") + 1
            for line in bytes(self.data[self._scanned:end]).split(b"\n")[:-1]:
                line = line.rstrip(b"\r")
                self.lines.append((now, line.decode("latin-1").replace("\r", "") + "\n"))
                if self.marker is None or not line.startswith(self.marker):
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

    def count(self, text):
        with self._lock:
            return self.data.count(text)

    def arrived(self, line):
        """When the first line that is `line` (with its newline) arrived, or None."""
        with self._lock:
            return next((when for when, seen in self.lines if seen == line), None)

    def text(self):
        with self._lock:
            text = bytes(self.data).replace(b"\r\n", b"\n").decode("utf-8", "replace")
        return self.noise.sub("", text) if self.noise else text

    def state(self):
        """Where a batch was, for the message of a timeout."""
        if self.running():
            return "the program was running"
        if self.script_started is None:
            return "AROS was booting"
        if not self.started:
            return "the script was setting up"
        if self.done is None:
            return "the script was between programs"
        return "AROS was shutting down"


class Supervisor(Closing):
    """One emulator process running AROS: `command` without CAP_SYS_TIME (NO_SYS_TIME) in a
    session of its own, its standard output read into `console`, its standard error into the
    file `log_path`. Its standard input is `console_input` (bytes, written before it starts and
    held open until it is gone: an emergency console's Shell finds its line whole however late
    this process gets to run, and at the input's end an AROS without our fix of its console
    read reads the same stale bytes again and again), or a pipe for type() when None.

    `name` says what it is in the messages ("hosted AROS", "the board"); `executable` is the
    emulator's own file when `command` starts with something else (strace)."""

    def __init__(self, command, console, log_path, name, console_input=None, cwd=None,
                 env=None, executable=None):
        self.console = console
        self.log_path = log_path
        self.name = name
        # The emulator's own file, whatever runs before it, as /proc will name it.
        self.executable = os.path.realpath(shutil.which(executable or command[0]) or
                                           executable or command[0])
        self._write_end = None
        if console_input is not None:
            read_end, self._write_end = os.pipe()
            os.write(self._write_end, console_input)
            stdin = read_end
        else:
            stdin = subprocess.PIPE
        self.started = time.monotonic()
        self.seconds = None
        with open(log_path, "wb") as log:
            try:
                self.process = subprocess.Popen([*NO_SYS_TIME, *command], cwd=cwd, env=env,
                                                stdin=stdin, stdout=subprocess.PIPE,
                                                stderr=log, start_new_session=True)
            except OSError as error:
                self._close_input()
                raise AROSError(f"cannot start {command[0]}: {error}")
            finally:
                if console_input is not None:
                    os.close(stdin)
        self._reader = threading.Thread(target=console.read, args=(self.process.stdout,),
                                        daemon=True)
        self._reader.start()

    def capabilities(self, limit=5.0):
        """The emulator's capability sets ({"CapBnd": int, ...}), read from /proc once setpriv
        has become it; {} when it never did within `limit` seconds."""
        deadline = time.monotonic() + limit
        target = self.executable
        while time.monotonic() < deadline and self.process.poll() is None:
            try:
                if os.readlink(f"/proc/{self.process.pid}/exe") == target:
                    return ntp_peers.capabilities(self.process.pid)
            except (OSError, ValueError):
                pass
            time.sleep(0.001)
        return {}

    def type(self, line):
        """Types `line` at the console (console_input None)."""
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def wait(self, timeout, exit_grace=None, context=""):
        """Waits for the emulator to end, at most `timeout` seconds from its start; returns its
        exit status. At the limit it is killed: AROSTimeout, saying where the batch was. With
        `exit_grace`, an emulator still there that many seconds after the console's "done" is
        stuck: killed, AROSNoResult. `context` goes into the message after "killed it"."""
        deadline = self.started + timeout
        status = None
        while status is None:
            now = time.monotonic()
            if now >= deadline:
                break
            if exit_grace is not None and self.console.done is not None and \
                    now > self.console.done + exit_grace:
                break
            try:
                status = self.process.wait(timeout=min(0.05, max(0.0, deadline - now)))
            except subprocess.TimeoutExpired:
                pass
        self.seconds = time.monotonic() - self.started
        if status is None:
            self.kill()
            if exit_grace is not None and self.console.done is not None:
                raise AROSNoResult(f"{self.name} did not end after the script's end; killed "
                                   f"it{context}\n{self.transcript()}")
            raise AROSTimeout(f"{self.name} did not finish within the hard limit of {timeout:g} "
                              f"s ({self.console.state()}); killed it{context}\n"
                              f"{self.transcript()}")
        return status

    def kill(self):
        try:
            os.killpg(self.process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.process.wait()
        self._reader.join(5)

    def _close_input(self):
        if self._write_end is not None:
            os.close(self._write_end)
            self._write_end = None

    def close(self):
        self._close_input()
        if self.process.poll() is None:
            self.kill()
        self._reader.join(5)
        self.process.stdout.close()
        if self.process.stdin:
            self.process.stdin.close()

    def transcript(self, lines=30):
        """The end of the console and of the emulator's log, for an error to show."""
        try:
            with open(self.log_path, "rb") as f:
                log = f.read().decode("utf-8", "replace").splitlines()[-lines:]
        except OSError:
            log = []
        return (f"--- {self.name}'s console ---\n" +
                "\n".join(self.console.text().splitlines()[-lines:]) +
                f"\n--- {os.path.basename(self.executable)}'s standard error (last lines) ---\n" +
                "\n".join(log))
