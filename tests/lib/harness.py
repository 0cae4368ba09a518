"""Shared pieces of the end-to-end tests: a private network (and mount) namespace, the
program under test, and a few helpers for running it.

Every end-to-end test script calls enter_private_namespaces() first. It re-executes the
script inside fresh network and mount namespaces (unshare -nm as root, unshare -rnm
otherwise), brings the loopback interface up there, and so keeps every packet the tests send
on a loopback that no other process shares: port 123 is ours, and nothing can reach a real
network.

The program under test comes from the environment:
  TIKORA_BINARY   path of the built tikora
  TIKORA_RUNNER   an optional command prefix (an emulator such as qemu, or valgrind)
"""

import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

__all__ = ["inside_private_namespaces", "enter_private_namespaces", "binary", "command",
           "base_environment", "run_tikora", "start_tikora", "PrivateEtc",
           "starting_namespace_pid"]

_MARKER = "TIKORA_IN_PRIVATE_NAMESPACES"


def _network_namespace():
    return str(os.stat("/proc/self/ns/net").st_ino)


def inside_private_namespaces():
    """True in the namespaces enter_private_namespaces() made. The marker holds the network
    namespace the script was started in: only a namespace other than that one counts, so a
    marker that leaked into some environment cannot make a script run on the machine's own
    network."""
    started_in = os.environ.get(_MARKER)
    return started_in is not None and started_in != _network_namespace()


def starting_namespace_pid():
    """The pid of a process still in the network namespace this script was started in (the
    nearest ancestor there, such as ctest), for moving an interface in from it and back; None
    outside the private namespaces or when no ancestor is left there."""
    started_in = os.environ.get(_MARKER)
    if started_in is None or not inside_private_namespaces():
        return None
    pid = os.getppid()
    while pid > 0:
        try:
            if str(os.stat(f"/proc/{pid}/ns/net").st_ino) == started_in:
                return pid
            with open(f"/proc/{pid}/status") as f:
                pid = next(int(line.split()[1]) for line in f if line.startswith("PPid:"))
        except (OSError, StopIteration, ValueError):
            return None
    return None


def _only_a_loopback():
    """Whether this network namespace holds no interface but lo."""
    with open("/proc/net/dev") as table:
        return all(line.split(":")[0].strip() == "lo" for line in list(table)[2:])


def enter_private_namespaces(needs="end-to-end tests need", only_loopback=False):
    """Re-runs this script inside new network and mount namespaces, once, as it was started
    (sys.orig_argv: a program given with python3 -c comes back too). `needs` begins the line
    said when the machine refuses them. With `only_loopback`, a namespace counts as the private
    one only while it holds nothing but a loopback: for a caller that may be started from
    anywhere and serves on that loopback (scripts/demo), so that no marker left in an
    environment makes it serve on a network with anything else in it."""
    if inside_private_namespaces() and (not only_loopback or _only_a_loopback()):
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        return
    unshare = shutil.which("unshare")
    if unshare is None:
        sys.exit(f"{needs} unshare (util-linux)")
    flags = "-nm" if os.geteuid() == 0 else "-rnm"
    # Asked once first, so that a machine that refuses namespaces gets one line saying what
    # is missing, rather than unshare's own message from every test file.
    probe = subprocess.run([unshare, flags, "--", "true"], stdin=subprocess.DEVNULL,
                           capture_output=True, text=True)
    if probe.returncode != 0:
        sys.exit(namespaces_refused(flags, probe.stderr, needs))
    env = dict(os.environ, **{_MARKER: _network_namespace()})
    os.execve(unshare, [unshare, flags, "--", sys.executable, *sys.orig_argv[1:]], env)


def namespaces_refused(flags, unshare_output, needs):
    """The one line that says why the end-to-end tests (or what `needs` names) cannot run
    here."""
    lines = unshare_output.strip().splitlines()
    reason = f"`unshare {flags}` failed: {lines[-1] if lines else 'no message'}"
    if flags == "-nm":
        remedy = ("root here may not make them either: a container needs CAP_SYS_ADMIN "
                  "(docker run --privileged, for one)")
    else:
        remedy = ("allow unprivileged user namespaces (sysctl -w "
                  "kernel.unprivileged_userns_clone=1, and user.max_user_namespaces above 0; "
                  "on Ubuntu also kernel.apparmor_restrict_unprivileged_userns=0) or run as "
                  "root")
    return (f"{needs} private network and mount namespaces, which this machine refuses "
            f"({reason}): {remedy}")


def binary():
    path = os.environ.get("TIKORA_BINARY")
    if not path:
        sys.exit("TIKORA_BINARY must name the built tikora")
    return path


def command(args):
    """The command line that runs tikora with `args`, through TIKORA_RUNNER if set."""
    runner = shlex.split(os.environ.get("TIKORA_RUNNER", ""))
    return [*runner, binary(), *args]


class Run:
    """What one run of tikora did."""

    def __init__(self, returncode, stdout, stderr, seconds):
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr
        self.seconds = seconds

    def __repr__(self):
        return (f"Run(status={self.returncode}, {self.seconds:.3f}s,\n"
                f"  stdout={self.stdout!r},\n  stderr={self.stderr!r})")


def base_environment(tz=None, clock_file=None, **extra):
    """A clean environment: no TZ and no clock file unless asked for."""
    env = {key: value for key, value in os.environ.items()
           if key not in ("TZ", "TIKORA_CLOCK_FILE")}
    if tz is not None:
        env["TZ"] = tz
    if clock_file is not None:
        env["TIKORA_CLOCK_FILE"] = clock_file
    env.update(extra)
    return env


def run_tikora(args, env=None, timeout=30, wrapper=None, stdout=subprocess.PIPE,
               preexec_fn=None):
    """Runs tikora to its end. `wrapper` prefixes the whole command (for example a shell that
    first sets up a private /etc); `preexec_fn` runs in the child before it starts (to set a
    resource limit, say)."""
    cmd = command(args)
    if wrapper:
        cmd = [*wrapper, *cmd]
    started = time.monotonic()
    done = subprocess.run(cmd, env=env if env is not None else base_environment(),
                          stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                          timeout=timeout, preexec_fn=preexec_fn)
    seconds = time.monotonic() - started
    return Run(done.returncode, (done.stdout or b"").decode("utf-8", "replace"),
               done.stderr.decode("utf-8", "replace"), seconds)


def start_tikora(args, env=None):
    """Starts tikora and returns the process, for tests that act while it waits."""
    return subprocess.Popen(command(args), env=env if env is not None else base_environment(),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)


class PrivateEtc:
    """A private view of /etc for one run: an overlay mount over /etc inside a new mount
    namespace, with files replaced or removed. The real /etc is never changed.

        with PrivateEtc(files={"hosts": "..."}, remove=["localtime"]) as etc:
            run_tikora([...], wrapper=etc.wrapper())
    """

    def __init__(self, files=None, links=None, remove=()):
        self.files = files or {}
        self.links = links or {}
        self.remove = list(remove)

    def __enter__(self):
        self.dir = tempfile.mkdtemp(prefix="tikora-etc-")
        self.upper = os.path.join(self.dir, "upper")
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.upper)
        os.mkdir(self.work)
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.dir, ignore_errors=True)

    def wrapper(self):
        steps = [f"mount -t overlay overlay -o lowerdir=/etc,upperdir={shlex.quote(self.upper)},"
                 f"workdir={shlex.quote(self.work)} /etc"]
        for name in self.remove:
            steps.append(f"rm -f /etc/{shlex.quote(name)}")
        for name, target in self.links.items():
            steps.append(f"ln -sfn {shlex.quote(target)} /etc/{shlex.quote(name)}")
        for name, content in self.files.items():
            path = os.path.join(self.dir, "content-" + name.replace("/", "_"))
            with open(path, "wb") as out:
                out.write(content if isinstance(content, bytes) else content.encode())
            steps.append(f"rm -f /etc/{shlex.quote(name)} && cp {shlex.quote(path)} "
                         f"/etc/{shlex.quote(name)}")
        script = " && ".join(steps) + ' && exec "$@"'
        return ["unshare", "-m", "--", "sh", "-c", script, "sh"]
