"""One AROS session: the flow every transport shares, whichever AROS runs the program. A
transport (aros.hosted.HostedAROS, aros.board.Board, aros.serial.SerialBoard) is a Session
that supplies only what differs: how a batch's files get in (place, load), the lines of the script that are its own
(aros.shell.batch_script names them), how AROS starts (boot) and how the files come back
(files).

Its records (Job, Command, Run, Batch, Outcome) are dataclasses with keyword fields; a Job's
arguments alone may come first without their name: Job(["-v"], env={"TZ": "UTC"}).

What goes in, per Job:
  args     reach the program's argv exactly (str as UTF-8, or bytes): each is quoted for the
           Shell, with * escaping what the Shell would act on even between quotes ($, `, <, >)
           and " and * themselves. No NUL; the whole program line (about 30 characters of the
           runner's own, the program's name, the quoted arguments) must fit the Shell's 511.
  env      {NAME: value}: global variables, written into the job's ENV: as C:SetEnv would
  locale_offset_minutes   the default locale's loc_GMTOffset, in locale.library's sign:
           minutes WEST of Greenwich (-60 is Central European winter time), set before the
           program starts; a job without one after a job with one gets the default's, 0
  before, after   AROS Shell lines run before and after the program, each with its output on a
           file of its own, for example after=["Date"] to read AROS's clock back after -s
And per batch (run_batch; run is a batch of one job): network (aros.network: LINK, LOOPBACK
or NO_STACK), hosts ({name: address}: AROSTCP's host database), name_servers (None: the host
database alone, nothing else resolves; a list of addresses: AROSTCP's resolver asks them, in
order, for a name the host database lacks, configured as Prefs/Network writes it; [] is a
resolver with no name server), timeout (the hard limit for the whole batch, AROS's start to
its end: AROSTimeout when reached), keep (the batch's folder stays; its path is in each run's
`folder` and in an error).

The jobs of a batch run one after another in one boot: what a job changes in the running
system (the clock above all) stays for the jobs after it.

What a run hands back, a Run:
  returncode   the Shell's RC after the program, that is the program's return code
  stdout       its standard output, and stderr its standard error, decoded as the end-to-end
               harness decodes Linux's (UTF-8, undecodable bytes replaced); the exact bytes are
               in stdout_bytes and stderr_bytes, caught the way a Shell window shows them (see
               helpers/with-stderr.c)
  seconds      the program's own time, from the Shell starting it to the Shell seeing it end,
               timed on Linux from the console (session_seconds: the whole boot)
  before, after   one Command (line, returncode, stdout) for each extra Shell line
  console, log, capabilities   the console's transcript, the emulator's own output, and the
               emulator's capability sets as /proc showed them ({"CapBnd": int, ...})
Errors (aros.common): AROSError when something could not be set up, AROSNoResult when AROS
ended without the program's RC or did not end cleanly, AROSTimeout at the hard limit; each
carries the end of the console and of the emulator's log.

A lost boot (AROS ended cleanly before its Shell ran the batch's script: nothing of the batch
happened, no server saw a request) is booted once more, with a LOST BOOT message on standard
error; a second one in a row is an AROSNoResult. Hosted AROS's console read used to lose one
boot in about 1,500 (aros/fixes/hosted-console-signals.diff); an AROS tree without that fix
still does. Batches with the network take turns (the tap interface takes one AROS at a time);
others may run in parallel."""

import os
import re
import secrets
import shutil
import sys
import tempfile
import threading
from dataclasses import KW_ONLY, dataclass, field

from aros.common import AROSError, AROSNoResult, Closing, as_bytes, plain_name
from aros.network import AROS_ADDRESS, LINK, NETMASK, NETWORKS, NO_STACK, TAP_INTERFACE, \
    network_ready, write_arostcp_config
from aros.shell import batch_script, job_files, write_variable
from aros.sdk import work_folder

__all__ = ["Job", "Run", "Batch", "Outcome", "outcome_of", "Session", "job_run"]


@dataclass
class Job:
    """One run of the program in a batch: its arguments, ENV:, locale offset, extra lines."""

    args: list = field(default_factory=list)
    _: KW_ONLY
    env: dict = field(default_factory=dict)
    locale_offset_minutes: int = None
    before: list = field(default_factory=list)
    after: list = field(default_factory=list)

    def __post_init__(self):
        # Callers hand tuples and None; a job's lists are its own.
        self.args, self.env = list(self.args), dict(self.env or {})
        self.before, self.after = list(self.before), list(self.after)


@dataclass(kw_only=True)
class Command:
    """An extra AROS Shell line run before or after the program, and what it printed."""

    line: str
    returncode: int
    stdout_bytes: bytes
    stdout: str = field(init=False)

    def __post_init__(self):
        self.stdout = self.stdout_bytes.decode("utf-8", "replace")

    def __repr__(self):
        return f"Command({self.line!r}, rc={self.returncode}, stdout={self.stdout!r})"


@dataclass(kw_only=True)
class Run:
    """What one run of a program on AROS did."""

    returncode: int
    stdout_bytes: bytes
    stderr_bytes: bytes
    seconds: float                  # the program, start to end
    session_seconds: float          # the emulator (or the board's batch), start to end
    before: list
    after: list
    console: str                    # the console's transcript
    log: str                        # the emulator's own (debug) output
    capabilities: dict              # the emulator's Cap* sets from /proc ({} without one)
    folder: str = None              # the batch's folder, when it was kept
    stdout: str = field(init=False)
    stderr: str = field(init=False)

    def __post_init__(self):
        self.stdout = self.stdout_bytes.decode("utf-8", "replace")
        self.stderr = self.stderr_bytes.decode("utf-8", "replace")

    def __repr__(self):
        return (f"Run(status={self.returncode}, {self.seconds:.3f}s of "
                f"{self.session_seconds:.3f}s,\n  stdout={self.stdout!r},\n"
                f"  stderr={self.stderr!r})")


@dataclass(kw_only=True)
class Batch:
    """One run_batch: what was asked, its nonce and console marker, and where its files are:
    `folder` on Linux (what keep keeps), `stage` the folder whose files AROS sees as
    `aros_stage`."""

    program: str
    command_name: str
    jobs: list
    network: str
    hosts: dict
    name_servers: list
    timeout: float
    keep: bool
    name: str
    folder: str
    stage: str
    aros_stage: str
    nonce: str = field(init=False, default_factory=lambda: secrets.token_hex(6))
    marker: str = field(init=False)

    def __post_init__(self):
        self.marker = f"tikora-runner {self.nonce}"


@dataclass(kw_only=True)
class Outcome:
    """What one batch's AROS left: its end's status (the emulator's exit status; 0 for a board
    that reached the script's end), its Console, its seconds, its log's text, its capability
    sets, and `transcript`, which gives the ends of the console and of the log for an
    error."""

    status: int
    console: object
    seconds: float
    log: str
    capabilities: dict
    transcript: object


def outcome_of(status, console, supervisor, capabilities):
    """The Outcome of one emulator's run under its aros.console.Supervisor."""
    with open(supervisor.log_path, "rb") as f:
        log = f.read().decode("utf-8", "replace")
    return Outcome(status=status, console=console, seconds=supervisor.seconds, log=log,
                   capabilities=capabilities, transcript=supervisor.transcript)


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
        return [Command(line=line, returncode=parse_rc(files.get(f"{out}.{kind}{k}.rc")),
                        stdout_bytes=files.get(f"{out}.{kind}{k}") or b"")
                for k, line in enumerate(lines)]

    return Run(returncode=returncode, stdout_bytes=files[f"{out}.o"],
               stderr_bytes=files[f"{out}.e"], seconds=seconds, session_seconds=session_seconds,
               before=commands("before", job.before), after=commands("after", job.after),
               console=console, log=log, capabilities=capabilities)


class Session(Closing):
    """The flow of a batch, for a transport to fill in. A transport sets:

      name                 what it is, in messages ("hosted AROS", "the board")
      tool                 the command line that runs it ("aros-run", "board-run")
      default_timeout      the hard limit of a batch when none is given, in seconds
      network_start_ticks  how long AROSTCP may take to put up its port, in ticks of 1/50 s
      last_line            the script's last line, which ends AROS
      system_folder        the AROS folder AROSTCP's protocols and services come from
      link_device          the SANA-II device AROSTCP takes as eth0 with LINK
      link_interface       the Linux interface that LINK needs in this namespace (the
                           tap interface unless the transport says otherwise)
    and supplies:
      place(name)                   (folder, stage, aros_stage) of a new batch
      setup_lines, clock_lines, network_lines (batch)   its own lines of the script
      env_folder(batch, index), output_base(batch, index)   AROS paths of a job's ENV: and files
      job_end_lines(batch, files)   what it does with a job's files once the job is done
      load(batch)                   puts the staged files where AROS finds them
      boot(batch)                   starts AROS (or reaches it) and sees the batch to its
                                    end (an emulator under an aros.console.Supervisor,
                                    context=f" ({where(batch)})"): an Outcome
      files(batch, outcome, names)  the files back, {name: bytes} (ValueError: garbled)"""

    link_interface = TAP_INTERFACE

    def __init__(self, work=None, prefix="tikora-aros-"):
        self.work = tempfile.mkdtemp(prefix=prefix, dir=work_folder(work))
        self.kept = False
        self._counter = 0
        self._lock = threading.Lock()
        self._network_lock = threading.Lock()

    def close(self):
        # A kept batch's folder is for looking at afterwards: the work folder stays too.
        if not self.kept:
            shutil.rmtree(self.work, ignore_errors=True)

    def run(self, program, args=(), env=None, locale_offset_minutes=None, before=(),
            after=(), **options):
        """One job in a boot of its own: run_batch with one Job; see there for the options."""
        job = Job(args, env=env, locale_offset_minutes=locale_offset_minutes, before=before,
                  after=after)
        return self.run_batch(program, [job], **options)[0]

    def run_batch(self, program, jobs, network=LINK, hosts=None, name_servers=None,
                  timeout=None, keep=False, companions=()):
        """Boots AROS once and runs `program` (a Linux path) once per Job, in order; returns
        their Runs (see the module's docstring for the options). `companions` are further
        files (Linux paths) put beside the program under their own names, for a program that
        runs others (a benchmark's)."""
        jobs = list(jobs)
        if not jobs:
            raise ValueError("a batch needs at least one job")
        if network not in NETWORKS:
            raise ValueError(f"unknown network: {network!r}")
        if network == LINK and not network_ready(self.link_interface):
            raise AROSError(f"no {self.link_interface} in a private network namespace: set up "
                            "aros.network.Network() first, or run without the link")
        if (hosts or name_servers is not None) and network is NO_STACK:
            raise ValueError("hosts and name servers need the network")
        for path in (program, *companions):
            if not os.path.isfile(path):
                raise AROSError(f"no such program: {path}")
            plain_name("program name", os.path.basename(path), r"[A-Za-z0-9._-]+")
        command_name = os.path.basename(program)
        with self._lock:
            self._counter += 1
            name = str(self._counter)
        folder, stage, aros_stage = self.place(name)
        batch = Batch(program=program, command_name=command_name, jobs=jobs, network=network,
                      hosts=dict(hosts or {}), name_servers=name_servers,
                      timeout=self.default_timeout if timeout is None else timeout, keep=keep,
                      name=name, folder=folder, stage=stage, aros_stage=aros_stage)
        # Everything that can refuse the batch does so before anything is written.
        script = batch_script(batch, self)
        try:
            self._stage(batch, script, companions)
            self.load(batch)
            outcome = self._boot_unless_lost(batch)
            runs = self._collect(batch, outcome)
        except BaseException:
            self._finish(batch)
            raise
        return self._finish(batch, runs)

    def _stage(self, batch, script, companions):
        os.makedirs(batch.folder, exist_ok=True)
        os.makedirs(os.path.join(batch.stage, "T"))
        shutil.copyfile(batch.program, os.path.join(batch.stage, batch.command_name))
        for path in companions:
            shutil.copyfile(path, os.path.join(batch.stage, os.path.basename(path)))
        with open(os.path.join(batch.stage, "Script"), "wb") as f:
            f.write(script)
        for index, job in enumerate(batch.jobs):
            env = os.path.join(batch.stage, "Env", str(index))
            os.makedirs(env)
            for variable, value in job.env.items():
                write_variable(env, variable, as_bytes(value))
            if batch.network is not NO_STACK:
                # Where AROSTCP finds its configuration, as in every job's ENV:.
                write_variable(env, "AROSTCP/Config", f"{batch.aros_stage}/Net".encode())
        if batch.network is not NO_STACK:
            write_arostcp_config(os.path.join(batch.stage, "Net"), self.system_folder,
                                 self.interfaces(batch.network), batch.hosts,
                                 batch.name_servers)

    def _boot_unless_lost(self, batch):
        def boot():
            if batch.network == LINK:
                with self._network_lock:
                    return self.boot(batch)
            return self.boot(batch)

        outcome = boot()
        if self._lost(outcome):
            print(f"aros: LOST BOOT: {self.name} ended (exit status 0) before its Shell ran the "
                  f"batch's script; booting it once more.\n{outcome.transcript()}",
                  file=sys.stderr, flush=True)
            outcome = boot()
            if self._lost(outcome):
                raise AROSNoResult(
                    f"{self.name} ended before its Shell ran the batch's script, twice (lost "
                    f"boots)\n{outcome.transcript()}")
        return outcome

    @staticmethod
    def _lost(outcome):
        return outcome.status == 0 and outcome.console.script_started is None

    def where(self, batch):
        """Where a batch's files are for an error to say: kept, or how to keep them."""
        return (f"kept in {batch.folder}" if batch.keep else
                f"run with keep=True, or {self.tool} --keep, to keep the batch's folder")

    def _collect(self, batch, outcome):
        text = outcome.console.text()
        where = self.where(batch)

        def trouble(what, kind=AROSError):
            return kind(f"{what} ({where})\n{outcome.transcript()}")

        failed = re.search(re.escape(batch.marker) + r" set-up failed: (.*)", text)
        if failed:
            raise trouble(f"set-up failed on {self.name}: {failed.group(1).strip()}")
        helper = re.search(r"with-stderr: .*", text)
        if helper:
            raise trouble(helper.group(0).strip())
        names = [name for index, job in enumerate(batch.jobs)
                 for name in job_files(job, self.output_base(batch, index))]
        try:
            files = self.files(batch, outcome, names)
        except ValueError as garbled:
            raise trouble(f"the console garbled an output file: {garbled}", AROSNoResult)
        log = outcome.log
        runs = []
        for index, job in enumerate(batch.jobs):
            out = self.output_base(batch, index)
            if f"{out}.rc" not in files:
                raise trouble(f"AROS ended without the program's RC of job {index} (exit "
                              f"status {outcome.status})", AROSNoResult)
            seconds = outcome.console.seconds(index)
            run = job_run(job, out, files, outcome.seconds if seconds is None else seconds,
                          outcome.seconds, text, log, outcome.capabilities)
            if run is None:
                raise trouble(f"the Shell did not run the program's line of job {index}",
                              AROSNoResult)
            runs.append(run)
        if outcome.status != 0:
            raise trouble(f"{self.name} did not end cleanly: exit status {outcome.status}",
                          AROSNoResult)
        return runs

    def _finish(self, batch, runs=None):
        if batch.keep:
            self.kept = True
            for run in runs or ():
                run.folder = batch.folder
        else:
            shutil.rmtree(batch.folder, ignore_errors=True)
        return runs

    # eth0's address from a DHCP lease instead of AROS_ADDRESS: IP=DHCP, as Prefs/Network's DHCP
    # set-up writes it, and AROSTCP starts its C/dhclient; the test serves the lease.
    address_by_dhcp = False

    def interfaces(self, network):
        """AROSTCP's interfaces line: the link's device as eth0, or none (its loopback alone)."""
        if network == LINK and self.address_by_dhcp:
            return f"eth0 DEV={self.link_device} UNIT=0  IP=DHCP UP\n"
        if network == LINK:
            return (f"eth0 DEV={self.link_device} UNIT=0 IP={AROS_ADDRESS} NETMASK={NETMASK} "
                    "UP\n")
        return ""

    # What a transport supplies (see the class's docstring); these are its defaults.

    def clock_lines(self, batch):
        return []

    def network_lines(self, batch):
        return []

    def job_end_lines(self, batch, files):
        return []

    def load(self, batch):
        pass
