"""Hosted AROS (linux-x86_64) as a transport of the AROS session (aros_session, which
documents what goes in and what comes back): runs an AROS program there and hands back a Run.

    harness.enter_private_namespaces()             # tests/e2e: first thing in a test file
    network = aros_runner.setup_network()          # once per test file
    run = aros_runner.run("build/aros-x86_64/tikora", ["-z", "0", "127.0.2.1"],
                          env={"TZ": "CET-1CEST,M3.5.0,M10.5.0/3"}, locale_offset_minutes=-60,
                          hosts={"ntp.test": "127.0.2.1"}, after=["Date"])
    run.returncode, run.stdout, run.stderr, run.seconds, run.after[0].stdout
    runs = aros_runner.system().run_batch("build/aros-x86_64/tikora",
                                          [aros_runner.Job(["-h"]), aros_runner.Job(["-v"])])
    network.close()

Every run boots a private copy of the hosted system, runs the program from the Shell of the
emergency console (the boot argument `nomonitors`: no display, the Shell on the host's standard
input and output) and shuts AROS down again with C:Shutdown. Booting costs less than a tenth of
a second, so each run starts from a fresh system: its own clock, ENV:, locale and network
stack, and nothing a run changes (the clock with TR_SETSYSTIME above all) reaches the next one.
A batch (run_batch) runs several Jobs in one boot, as the board does; what a job changes then
stays for the jobs after it. Files go in and come out through the run's folder in that copy,
which AROS sees as SYS:Runs/<n>.

Here the locale's offset is installed as Locale preferences before the clock is loaded, so the
system clock holds local time and the C library's time() stays UTC, as on a machine whose
hardware clock keeps GMT; AROSBootstrap's host TZ is UTC, since hosted AROS's battery clock
reads the host's local time. AROSTCP runs on tap.device unit 0, the Linux interface aros0.

A lost boot (AROS shut down cleanly before its Shell ran the run's script) is booted once
more, with a LOST BOOT message on standard error; a second one in a row is an AROSNoResult.
AROS's console read used to lose one boot in about 1,500 (a host signal during its poll of the
input ended the Shell: aros/fixes/hosted-console-signals.diff); an AROS tree without that fix
still does. Runs with the network take turns (the tap interface takes one AROS at a
time); runs without it may go in parallel.
"""

import os
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import threading
import time

from aros_session import (  # noqa: F401  (the session's names, for the tests that use them)
    AROS_ADDRESS, BROADCAST_ADDRESS, CAPABILITY_SYS_TIME, DEFAULT_TIMEOUT, HELPERS,
    LINUX_ADDRESS, NETMASK, NETWORK_START_TICKS, NO_SYS_TIME, OTHER_LINUX_ADDRESS,
    PREFIX_LENGTH, SHELL_LINE_MAX, TAP_INTERFACE, AROSError, AROSNoResult, AROSTimeout, Closing,
    Command, Console, Job, Network, Run, _as_bytes, _kill_session, _plain_name, _redirected,
    argument_line, build_helpers, cache_folder, check_script_lines, helper_compile_command,
    in_private_network_namespace, interfaces, job_files, job_lines, job_run, kept_or_removed,
    network_ready,
    processes_here, quote_argument, sdk_folder, setup_check, setup_network, transcript,
    write_arostcp_config, write_variable)


class System(Closing):
    """A private, writable copy of the hosted AROS system, with the runner's helpers in it, and
    the runs made on it: the hosted transport. Every run boots it afresh; runs without the
    network may go in parallel, runs with it take turns (the tap interface takes one AROS at a
    time)."""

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
            network=True, timeout=DEFAULT_TIMEOUT, before=(), after=(), keep=False,
            name_servers=None):
        """Boots AROS, runs `program` (a path on Linux) with `args` as one Job (see
        aros_session), shuts AROS down: run_batch with one job."""
        job = Job(args, env, locale_offset_minutes, before, after)
        return self.run_batch(program, [job], network=network, hosts=hosts, timeout=timeout,
                              keep=keep, name_servers=name_servers)[0]

    def run_batch(self, program, jobs, network=True, hosts=None, timeout=DEFAULT_TIMEOUT,
                  keep=False, name_servers=None):
        """Boots AROS once and runs `program` (a Linux path) once per Job, in order; returns
        their Runs. The clock is loaded once, after the first job's locale offset: what a
        job changes (the clock above all) stays for the jobs after it in the same boot.

        network  start AROSTCP first (needs the Network of this namespace)
        hosts, name_servers   AROSTCP's host database and name servers (aros_session)
        timeout  the hard limit for the whole session, boot to shutdown, in seconds
        keep     keep the run's folder (its path is in run.folder, or in the error)
        """
        jobs = list(jobs)
        if not jobs:
            raise ValueError("a batch needs at least one job")
        if network and not network_ready():
            raise AROSError(f"no {TAP_INTERFACE} in a private network namespace: call "
                            f"setup_network() first, or run with network=False")
        if not os.path.isfile(program):
            raise AROSError(f"no such program: {program}")
        if (hosts or name_servers is not None) and not network:
            raise ValueError("hosts and name servers need the network")
        command_name = _plain_name("program name", os.path.basename(program), r"[A-Za-z0-9._-]+")
        with self._lock:
            self._counter += 1
            name = str(self._counter)
        folder = os.path.join(self.root, "Runs", name)
        aros_folder = f"SYS:Runs/{name}"
        nonce = secrets.token_hex(6)
        # Everything that can refuse the run does so before anything is written.
        script = self._script(aros_folder, nonce, command_name, jobs, network)
        try:
            os.makedirs(folder)
            os.mkdir(os.path.join(folder, "T"))
            shutil.copyfile(program, os.path.join(folder, command_name))
            with open(os.path.join(folder, "Script"), "wb") as f:
                f.write(script)
            for index, job in enumerate(jobs):
                os.makedirs(os.path.join(folder, "Env", str(index)))
                for variable, value in job.env.items():
                    self._write_variable(folder, index, variable, _as_bytes(value))
                if network:
                    # Where AROSTCP finds its configuration, as in every job's ENV:.
                    self._write_variable(folder, index, "AROSTCP/Config",
                                         f"{aros_folder}/Net".encode())
            if network:
                write_arostcp_config(os.path.join(folder, "Net"), self.root,
                                     f"eth0 DEV=DEVS:Networks/tap.device UNIT=0 "
                                     f"IP={AROS_ADDRESS} NETMASK={NETMASK} UP\n", hosts or {},
                                     name_servers)

            def boot():
                if network:
                    with self._network_lock:
                        return self._boot(folder, aros_folder, nonce, timeout)
                return self._boot(folder, aros_folder, nonce, timeout)

            session = boot()
            if _lost_boot(session, nonce):
                # AROS shut down cleanly before its Shell ran the script (see the module's
                # docstring): nothing of the run happened (no server saw a request), so it is
                # booted once more, and said so, never taken as the run's result.
                print(f"aros_runner: LOST BOOT: AROS shut down (AROSBootstrap exit status 0) "
                      f"before its Shell ran the run's script; booting it once more.\n"
                      f"{_transcript(session['console'].text(), session['log_path'])}",
                      file=sys.stderr, flush=True)
                session = boot()
                if _lost_boot(session, nonce):
                    raise AROSNoResult(
                        "AROS shut down before its Shell ran the run's script, twice (lost "
                        f"boots)\n{_transcript(session['console'].text(), session['log_path'])}")
            runs = self._collect(folder, session, jobs, keep)
        except BaseException:
            kept_or_removed(self, folder, keep)
            raise
        return kept_or_removed(self, folder, keep, runs)

    @staticmethod
    def _write_variable(folder, index, variable, value):
        write_variable(os.path.join(folder, "Env", str(index)), variable, value)

    @staticmethod
    def _script(aros_folder, nonce, command_name, jobs, network):
        marker = f"tikora-runner {nonce}"
        lines = [
            # That the Shell ran this script at all: without it the boot was lost (see run).
            f'Echo "{marker} script started"'.encode(),
            # A program's RC must never end the script early, whatever it is.
            b"FailAt 2147483647",
            f"Assign >NIL: ENV: {aros_folder}/Env/0".encode(),
            f"Assign >NIL: T: {aros_folder}/T".encode(),
            f"CD {aros_folder}".encode(),
            b"Path >NIL: SYS:Runner ADD",
        ]
        # The first job's offset goes in before the clock is loaded: the clock then holds
        # local time.
        offset_set = jobs[0].locale_offset_minutes is not None
        if offset_set:
            lines.append(f"set-gmt-offset {int(jobs[0].locale_offset_minutes)}".encode())
            lines += setup_check(marker, "the locale offset")
        # The emergency console skips the Startup-Sequence, which would load the clock.
        lines.append(b"SetClock >NIL: LOAD")
        if network:
            lines.append(b"Run >T/AROSTCP.log SYS:System/Network/AROSTCP/C/AROSTCP")
            lines.append(f"wait-port AROSTCP {NETWORK_START_TICKS}".encode())
            lines += setup_check(marker, "AROSTCP did not start")
        for index, job in enumerate(jobs):
            offset = None
            if index > 0:
                lines.append(f"Assign >NIL: ENV: {aros_folder}/Env/{index}".encode())
                # A job without an offset after one with an offset gets the default's, 0.
                offset = job.locale_offset_minutes
                if offset is None and offset_set:
                    offset = 0
                offset_set = offset_set or offset is not None
            lines += job_lines(marker, index, job, command_name, str(index), offset)
        lines += [b"Lab End", b"CD SYS:", b"C:Shutdown"]
        check_script_lines(lines)
        return b"\n".join(lines) + b"\n"

    def _boot(self, folder, aros_folder, nonce, timeout):
        boot = os.path.join(self.root, "boot", "linux", "AROSBootstrap")
        command = self._boot_command(boot)
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("DISPLAY", "WAYLAND_DISPLAY", "TZ")}
        environment["TZ"] = "UTC"
        log_path = os.path.join(folder, "bootstrap.log")
        console = Console(f"tikora-runner {nonce}".encode())
        # The emergency console's one line is in its input before AROSBootstrap starts, so that
        # the Shell's first read finds it whole, however late this process gets to run; the
        # input stays open until AROS is gone: at its end, an AROS without our fix of its
        # console read (aros/fixes) reads the same stale bytes again and again.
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
                state = ("the program was still running" if console.running()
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
    def _boot_command(boot):
        """How AROSBootstrap is started: without CAP_SYS_TIME, and killed with the runner
        should the runner die first."""
        return [*NO_SYS_TIME, boot, "nomonitors"]

    @staticmethod
    def _console_input(aros_folder):
        """What the emergency console's Shell reads: the one line that runs the script."""
        return f"Execute {aros_folder}/Script\n".encode()

    def _collect(self, folder, session, jobs, keep):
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
        with open(session["log_path"], "rb") as f:
            log = f.read().decode("utf-8", "replace")
        runs = []
        for index, job in enumerate(jobs):
            files = {}
            for name in job_files(job, str(index)):
                try:
                    with open(os.path.join(folder, name), "rb") as f:
                        files[name] = f.read()
                except FileNotFoundError:
                    pass
            if f"{index}.rc" not in files:
                raise trouble(f"AROS ended without the program's RC of job {index} "
                              f"(AROSBootstrap exit status {session['status']})", AROSNoResult)
            seconds = console.seconds(index)
            run = job_run(job, str(index), files,
                          session["seconds"] if seconds is None else seconds,
                          session["seconds"], text, log, session["capabilities"])
            if run is None:
                raise trouble(f"the Shell did not run the program's line of job {index}",
                              AROSNoResult)
            runs.append(run)
        if session["status"] != 0:
            raise trouble(f"AROS did not shut down cleanly: AROSBootstrap exit status "
                          f"{session['status']}", AROSNoResult)
        return runs


def _lost_boot(session, nonce):
    """AROS ended cleanly without its Shell running the run's script at all."""
    return session["status"] == 0 and session["console"].script_started is None


def _transcript(console, log_path, lines=30):
    return transcript("AROS console", console, "AROSBootstrap log", log_path, lines)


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
