"""Hosted AROS (linux-x86_64) as a transport of the AROS session (aros.session documents what
goes in and what comes back).

    harness.enter_private_namespaces()             # first thing in a test file
    network = aros.network.Network()               # once per test file, for LINK batches
    with aros.hosted.HostedAROS() as aros_system:
        run = aros_system.run("build/aros-x86_64/Tikora", ["-z", "0", "127.0.2.1"],
                              env={"TZ": "Europe/Berlin"}, locale_offset_minutes=-60,
                              hosts={"ntp.test": "127.0.2.1"}, after=["Date"])
        runs = aros_system.run_batch(program, [Job(["-h"]), Job(["-v"])])
    network.close()

HostedAROS is a private, writable copy of the hosted system with the runner's helpers in it.
Every batch boots it afresh and runs its script from the Shell of the emergency console (the
boot argument `nomonitors`: no display, the Shell on the host's standard input and output),
then shuts AROS down with C:Shutdown. A boot costs a tenth of a second, so each batch starts
from a fresh system: its own clock, ENV:, locale and network stack. Files go in and come out
through the batch's folder in the copy, which AROS sees as SYS:Runs/<n>.

The locale's offset of the first job is installed before the clock is loaded, so the system
clock holds local time and the C library's time() stays UTC, as on a machine whose hardware
clock keeps GMT; AROSBootstrap's host TZ is UTC, since hosted AROS's battery clock reads the
host's local time. AROSTCP runs on tap.device unit 0, the Linux interface aros0.

Test seams, as constructor parameters: `console_input(aros_stage)` makes the bytes the
emergency console's Shell reads (default: the one line that runs the script), and
`boot_prefix` goes before AROSBootstrap on its command line (strace, for one)."""

import os
import shutil
import subprocess

from aros.common import AROSError
from aros.console import Console, Supervisor
from aros.sdk import build_helpers, helper_folder, sdk_folder
from aros.session import Session, outcome_of

__all__ = ["HostedAROS", "script_line"]

HELPERS = ("with-stderr", "wait-port", "set-gmt-offset", "entropy-seam")


def script_line(aros_stage):
    """What the emergency console's Shell reads: the one line that runs the batch's script."""
    return f"Execute {aros_stage}/Script\n".encode()


class HostedAROS(Session):
    name = "hosted AROS"
    tool = "aros-run"
    default_timeout = 60.0
    network_start_ticks = 250
    link_device = "DEVS:Networks/tap.device"
    last_line = "C:Shutdown"

    def __init__(self, sdk=None, work=None, helpers=None, console_input=script_line,
                 boot_prefix=()):
        super().__init__(work, "tikora-aros-")
        self.sdk = sdk or sdk_folder()
        self.cache = os.path.join(self.sdk, "x86_64", "AROS")
        self.root = os.path.join(self.work, "AROS")
        self.system_folder = self.root
        self.console_input = console_input
        self.boot_prefix = list(boot_prefix)
        try:
            self._copy_system()
            built = build_helpers(helper_folder(helpers, self.work), HELPERS, self.sdk, "x86_64")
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
        # copy (the batch folders, the ENV: and T: assigned into them), never rewrites one, so
        # the shared cache behind the links stays as it was; the harness's tests check. The
        # SDK (Developer) is not needed to run anything.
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

    # --- what the session asks of its transport ---

    def place(self, name):
        folder = os.path.join(self.root, "Runs", name)
        return folder, folder, f"SYS:Runs/{name}"

    def setup_lines(self, batch):
        return [f"Assign >NIL: T: {batch.aros_stage}/T".encode(),
                f"CD {batch.aros_stage}".encode(), b"Path >NIL: SYS:Runner ADD"]

    def clock_lines(self, batch):
        # The emergency console skips the Startup-Sequence, which would load the clock.
        return [b"SetClock >NIL: LOAD"]

    def env_folder(self, batch, index):
        return f"{batch.aros_stage}/Env/{index}"

    def output_base(self, batch, index):
        return str(index)

    def boot(self, batch):
        boot = os.path.join(self.root, "boot", "linux", "AROSBootstrap")
        environment = {key: value for key, value in os.environ.items()
                       if key not in ("DISPLAY", "WAYLAND_DISPLAY", "TZ")}
        environment["TZ"] = "UTC"
        console = Console(batch.marker.encode())
        with Supervisor([*self.boot_prefix, boot, "nomonitors"], console,
                        os.path.join(batch.folder, "bootstrap.log"), self.name,
                        console_input=self.console_input(batch.aros_stage), cwd=self.root,
                        env=environment, executable=boot) as supervisor:
            capabilities = supervisor.capabilities(min(batch.timeout, 5.0))
            status = supervisor.wait(batch.timeout, context=f" ({self.where(batch)})")
        return outcome_of(status, console, supervisor, capabilities)

    def files(self, batch, outcome, names):
        files = {}
        for name in names:
            try:
                with open(os.path.join(batch.stage, name), "rb") as f:
                    files[name] = f.read()
            except FileNotFoundError:
                pass
        return files
