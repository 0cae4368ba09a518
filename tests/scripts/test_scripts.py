#!/usr/bin/env python3
"""The project's scripts and test helpers where they meet the machine: scripts/aros-sdk's
cache key, its Ctrl-C, its failed stages and a checkout's submodules; the AROS toolchain file's SDK folder;
scripts/test's stages and skip lines, and .ci/run's; the end-to-end harness on a machine without user namespaces; waiting for a server's
port; scripts/demo's set-up. The scripts run as copies in a folder of their own, with
stand-ins for the Debian tools and the long builds, so that nothing here touches the real AROS
cache or starts a real build."""

import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPOSITORY = os.path.normpath(os.path.join(HERE, "..", ".."))
SOURCE_NAME = "aros-0123456789.tar.xz"


def write_program(path, text):
    with open(path, "w") as f:
        f.write(textwrap.dedent(text).lstrip())
    os.chmod(path, 0o755)


def cores():
    """The cores the scripts count (nproc: those this process may run on)."""
    return subprocess.run(["nproc"], capture_output=True, text=True, check=True).stdout.strip()


def user_namespaces():
    """Whether this user can make a user and mount namespace (for bind-mounting stand-ins)."""
    if os.geteuid() == 0:
        return True
    return subprocess.run(["unshare", "-rm", "true"], capture_output=True).returncode == 0


class Checkout:
    """A copy of what the scripts read (scripts/, aros/, .ci/) in a folder of its own, with
    ../shared beside it or not."""

    def __init__(self, test, with_source):
        self.base = tempfile.mkdtemp(prefix="tikora-scripts-")
        test.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        self.root = os.path.join(self.base, "tikora")
        os.mkdir(self.root)
        for folder in ("scripts", "aros", ".ci"):
            shutil.copytree(os.path.join(REPOSITORY, folder), os.path.join(self.root, folder))
        self.cache = os.path.join(self.base, "cache")
        self.work = os.path.join(self.base, "work")
        self.source = None
        if with_source:
            os.makedirs(os.path.join(self.base, "shared", "aros"))
            self.source = os.path.join(self.base, "shared", "aros", SOURCE_NAME)

    def env(self, **extra):
        env = dict(os.environ, TIKORA_AROS_CACHE=self.cache, TIKORA_AROS_WORK=self.work)
        env.pop("TIKORA_AROS_SOURCE", None)
        env.update(extra)
        return env


# The Debian tools scripts/aros-sdk asks, as stand-ins bind-mounted over the real ones in a
# private mount namespace (the script sets its own PATH). FAKE_PACKAGES names a file of
# "<package> <version>" lines; FAKE_INSTALLED=1 says they are installed, anything else that
# they are not, but apt would install them at those versions.
FAKE_DPKG_QUERY = r"""
    #!/bin/sh
    for a; do case $a in -W) ;; -f=*) format=${a#-f=} ;; *) package=$a ;; esac; done
    line=$(grep "^$package " "$FAKE_PACKAGES" 2>/dev/null)
    [ "$FAKE_INSTALLED" = all ] && line="$package 1.0"
    if [ -n "$line" ] && [ "$FAKE_INSTALLED" != 0 ]; then
      case $format in
        '${Status}') printf 'install ok installed' ;;
        *) printf '%s\n' "$line" ;;
      esac
    else
      echo "dpkg-query: no packages found matching $package" >&2
      exit 1
    fi
"""
FAKE_APT_CACHE = r"""
    #!/bin/sh
    [ "$1" = policy ] || exit 100
    version=$(grep "^$2 " "$FAKE_PACKAGES" 2>/dev/null | cut -d' ' -f2)
    printf '%s:\n  Installed: (none)\n  Candidate: %s\n  Version table:\n' "$2" "${version:-(none)}"
"""
# Nothing here may install anything.
FAKE_APT_GET = """
    #!/bin/sh
    echo "apt-get called: $*" >&2
    exit 100
"""
PACKAGES = {
    "binutils-source": "2.40-2", "gcc-12-source": "12.2.0-14+deb12u1",
    "libboost-dev": "1.74.0.3", "unicode-data": "15.0.0-1",
    "linux-source-6.1": "6.1.195-1", "device-tree-compiler": "1.6.1-4+b1",
}


class WithFakeDebian:
    """Runs commands with dpkg-query, apt-cache and apt-get replaced by the stand-ins."""

    def setUp(self):
        if not user_namespaces():
            self.skipTest("needs unprivileged user namespaces (unshare -rm) to bind-mount the "
                          "stand-ins for dpkg-query and apt-cache")
        self.checkout = Checkout(self, with_source=True)
        with open(self.checkout.source, "wb"):
            pass
        self.fakes = os.path.join(self.checkout.base, "fakes")
        os.mkdir(self.fakes)
        for name, text in (("dpkg-query", FAKE_DPKG_QUERY), ("apt-cache", FAKE_APT_CACHE),
                           ("apt-get", FAKE_APT_GET)):
            write_program(os.path.join(self.fakes, name), text)
        self.packages = os.path.join(self.fakes, "packages")
        self.set_packages(PACKAGES)

    def set_packages(self, packages):
        with open(self.packages, "w") as f:
            f.writelines(f"{name} {version}\n" for name, version in packages.items())

    def faked(self, command):
        mounts = " && ".join(f"mount --bind {self.fakes}/{name} /usr/bin/{name}"
                             for name in ("dpkg-query", "apt-cache", "apt-get"))
        flags = "-m" if os.geteuid() == 0 else "-rm"
        return ["unshare", flags, "--", "sh", "-c", mounts + ' && exec "$@"', "sh", *command]

    def command(self, args):
        return self.faked([os.path.join(self.checkout.root, "scripts", "aros-sdk"), *args])

    def run_faked(self, command, installed):
        env = self.checkout.env(FAKE_PACKAGES=self.packages, FAKE_INSTALLED=installed)
        return subprocess.run(self.faked(command), env=env, capture_output=True, text=True,
                              timeout=60)

    def sdk(self, args, installed):
        return self.run_faked([os.path.join(self.checkout.root, "scripts", "aros-sdk"), *args],
                              installed)


class SdkCacheKey(WithFakeDebian, unittest.TestCase):
    def print_dir(self, installed):
        done = self.sdk(["--print-dir"], installed)
        self.assertEqual((done.returncode, done.stderr), (0, ""), done)
        return done.stdout.strip()

    def test_the_key_is_the_same_before_the_packages_are_installed_as_after(self):
        after = self.print_dir("1")
        self.assertEqual(self.print_dir("0"), after)
        self.assertTrue(after.startswith(self.checkout.cache + "/0123456789-binutils-"), after)
        # A cache restored onto a machine without the packages counts as cached.
        for part in ("x86_64", "board"):
            done = self.sdk(["--print-dir", "--check", part], "0")
            self.assertEqual(done.returncode, 1, done)
        os.makedirs(os.path.join(after, "x86_64"))
        open(os.path.join(after, "x86_64", ".done"), "w").close()
        self.assertEqual(self.sdk(["--estimate", "x86_64"], "0").stdout, "0\n")

    def test_check_writes_nothing_and_write_paths_writes_what_a_build_does(self):
        folder = self.print_dir("1")
        board = os.path.join(folder, "board-" + self.hashes("1")[1])
        for part in (os.path.join(folder, "x86_64"), board):  # aarch64 is not cached
            os.makedirs(part)
            open(os.path.join(part, ".done"), "w").close()
        build = os.path.join(self.checkout.root, "build")
        sdk_path, board_path = {"aros-sdk.path": folder + "\n"}, {"aros-board.path": board + "\n"}
        cases = [(["--check", "x86_64"], 0, {}),
                 (["--check", "x86_64", "board"], 0, {}),
                 (["--check", "x86_64", "aarch64"], 1, {}),
                 (["--write-paths", "x86_64", "aarch64"], 1, {}),
                 (["--write-paths", "x86_64"], 0, sdk_path),
                 (["--write-paths", "board", "x86_64"], 0, dict(sdk_path, **board_path))]
        for args, status, written in cases:
            with self.subTest(args):
                shutil.rmtree(build, ignore_errors=True)
                done = self.sdk(args, "1")
                self.assertEqual((done.returncode, done.stdout, done.stderr), (status, "", ""))
                self.assertEqual({name: read(os.path.join(build, name)) for name in
                                  (os.listdir(build) if os.path.exists(build) else [])}, written)

    def hashes(self, installed):
        """The toolchain's and the board's hashes, from the script's own functions."""
        functions = ("package_versions", "edits_hash", "board_hash")
        program = ("LAYOUT=1 BOARD_LAYOUT=2; ROOT=$1; eval \"$(sed -n " +
                   " ".join(f"-e '/^{name}() {{/,/^}}/p'" for name in functions) +
                   " \"$1/scripts/aros-sdk\")\"; echo $(edits_hash) $(board_hash)")
        done = self.run_faked(["bash", "-c", program, "bash", self.checkout.root], installed)
        self.assertEqual((done.returncode, done.stderr), (0, ""), done)
        return done.stdout.split()

    def test_the_key_follows_the_versions_apt_would_install(self):
        edits, board = self.hashes("0")
        self.assertEqual(self.hashes("1"), [edits, board])
        cases = [("binutils-source", 0), ("gcc-12-source", 0), ("libboost-dev", 0),
                 ("unicode-data", 0), ("linux-source-6.1", 1), ("device-tree-compiler", 1)]
        for package, changed in cases:
            with self.subTest(package):
                self.set_packages(dict(PACKAGES, **{package: "99"}))
                for installed in ("0", "1"):
                    now = self.hashes(installed)
                    self.assertNotEqual(now[changed], [edits, board][changed])
                    self.assertEqual(now[1 - changed], [edits, board][1 - changed])


def processes_with(text):
    """The pids of this user's processes whose command line holds `text`."""
    found = []
    for pid in os.listdir("/proc"):
        if pid.isdigit() and int(pid) != os.getpid():
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if text.encode() in f.read():
                        found.append(int(pid))
            except OSError:
                pass
    return found


def read(path):
    with open(path, "rb") as f:
        return f.read().decode("utf-8", "replace")


def alive(pid):
    """Whether the process runs (a zombie waiting for its parent does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def assert_stopped(test, script, pids, status, output):
    """That a script that was sent a signal ends with `status` and takes the processes `pids`
    with it (within five seconds); `output` is the file of what it printed."""
    script.wait(timeout=30)
    deadline = time.monotonic() + 5
    while any(alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    test.assertEqual([pid for pid in pids if alive(pid)], [], read(output))
    test.assertEqual(script.returncode, status, read(output))


class SdkCommandLine(unittest.TestCase):
    """scripts/aros-sdk's options that take a value, given none (or a number of jobs that is
    none): one line says what is missing, status 2, as for an unknown argument, and nothing
    else is looked at (a wrong line would instead end in "no AROS source given")."""

    def test_a_missing_value_is_named(self):
        checkout = Checkout(self, with_source=False)
        jobs = "--jobs takes a whole number of jobs, 1 or more"
        cases = [(["--source"], "--source needs PATH (see --help)"),
                 (["x86_64", "--source"], "--source needs PATH (see --help)"),
                 (["--source="], "--source needs PATH (see --help)"),
                 (["--check", "--jobs"], "--jobs needs N (see --help)"),
                 (["--jobs="], "--jobs needs N (see --help)"),
                 (["--jobs", "0"], f"{jobs}: 0"),
                 (["--jobs=many", "--print-dir"], f"{jobs}: many"),
                 (["--sauce", "x"], "unknown argument: --sauce (see --help)")]
        for args, line in cases:
            with self.subTest(args):
                done = subprocess.run([os.path.join(checkout.root, "scripts", "aros-sdk"), *args],
                                      env=checkout.env(), stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual((done.returncode, done.stdout, done.stderr),
                                 (2, "", f"aros-sdk: {line}\n"))


class SdkParts(WithFakeDebian, unittest.TestCase):
    """The part builds, on a source that is no AROS tree: each part's first stage, unpack,
    fails at once or (a named pipe nobody writes) waits for ever, standing in for a long
    build. Nothing is built."""

    def test_a_signal_stops_every_part_build(self):
        # Ctrl-C or a TERM ends the part builds with the script.
        os.remove(self.checkout.source)
        os.mkfifo(self.checkout.source)
        for signal_number, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal_number.name):
                env = self.checkout.env(FAKE_PACKAGES=self.packages, FAKE_INSTALLED="all")
                output = os.path.join(self.checkout.base, f"output-{signal_number.name}")
                with open(output, "wb") as log:
                    # As from a terminal: a signal this test's own parent ignored must not
                    # reach the script ignored (a shell cannot trap what it started with
                    # ignored).
                    script = subprocess.Popen(
                        self.command(["x86_64", "aarch64"]), env=env, stdin=subprocess.DEVNULL,
                        stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
                        preexec_fn=lambda: signal.signal(signal_number, signal.SIG_DFL))
                self.addCleanup(self.kill_left_over, script)
                deadline = time.monotonic() + 30
                while len(processes_with(self.checkout.source)) < 2:
                    self.assertIsNone(script.poll(), read(output))
                    self.assertLess(time.monotonic(), deadline, "no part build started")
                    time.sleep(0.05)
                builds = processes_with(self.checkout.source)
                os.kill(script.pid, signal_number)
                assert_stopped(self, script, builds, status, output)
                self.assertIn("aros-sdk: stopping the part builds\n", read(output))

    def test_a_failed_stage_ends_its_part_and_the_board_after_it(self):
        # The source is no tarball: each part's first stage fails.
        done = self.sdk(["aarch64", "x86_64", "board"], "all")
        self.assertEqual(done.returncode, 1, done)
        # No stage after the failed one, and no board built on a failed aarch64 part.
        self.assertEqual(sorted(re.findall(r'\[(\w+)\] FAILED in stage "([^"]+)"', done.stderr)),
                         [("aarch64", "unpack"), ("x86_64", "unpack")], done.stderr)
        self.assertNotIn("[board]", done.stdout + done.stderr)
        self.assertEqual([path for path, _, files in os.walk(self.checkout.cache)
                          if ".done" in files], [])

    def test_packages_alone_installs_what_is_missing_and_builds_nothing(self):
        # As scripts/test asks before a build in the background: apt is called only for what
        # is not installed (here its stand-in refuses), and no part build starts either way.
        for installed, status, apt in (("all", 0, False), ("0", 100, True)):
            with self.subTest(installed=installed):
                done = self.sdk(["--packages", "x86_64", "aarch64", "board"], installed)
                self.assertEqual(done.returncode, status, done)
                self.assertEqual("apt-get called: update" in done.stderr, apt, done)
                self.assertEqual("[x86_64]" in done.stdout + done.stderr, False, done)
                self.assertFalse(os.path.exists(self.checkout.cache), done)
                self.assertFalse(os.path.exists(self.checkout.work), done)

    def test_a_checkout_brings_its_submodules(self):
        # AROS's catalogs are submodules of its repository: a checkout with them filled in
        # must reach the build whole, not as git archive alone would give it.
        def git(folder, *args):
            subprocess.run(["git", "-C", folder, "-c", "user.name=t", "-c", "user.email=t@t",
                            "-c", "protocol.file.allow=always", *args],
                           check=True, capture_output=True)
        base = self.checkout.base
        catalogs = os.path.join(base, "catalogs-repository")
        os.mkdir(catalogs)
        git(catalogs, "init", "-q")
        with open(os.path.join(catalogs, "dos.cd"), "w") as f:
            f.write("MSG_STRING_EXAMPLE (//)\n")
        git(catalogs, "add", "dos.cd")
        git(catalogs, "commit", "-q", "-m", "catalog")
        tree = os.path.join(base, "aros-checkout")
        os.mkdir(tree)
        git(tree, "init", "-q")
        write_program(os.path.join(tree, "configure"), "#!/bin/sh\nexit 1\n")
        git(tree, "add", "configure")
        git(tree, "submodule", "add", "-q", catalogs, "catalogs/dos")
        git(tree, "commit", "-q", "-m", "tree")
        done = self.sdk(["--source", tree, "x86_64"], "all")
        # Unpacked whole, it goes on to the next stage, which this stand-in tree cannot pass.
        self.assertIn('[x86_64] FAILED in stage "edit-tree"', done.stderr, done)
        unpacked = [os.path.join(folder, "dos.cd") for folder, _, files in
                    os.walk(self.checkout.work) if "dos.cd" in files]
        self.assertEqual(len(unpacked), 1, done)
        self.assertTrue(unpacked[0].endswith("/catalogs/dos/dos.cd"), unpacked)

    def kill_left_over(self, script):
        if script.poll() is None:
            script.kill()
            script.wait()
        for pid in processes_with(self.checkout.source):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


# scripts/test's stages, each a stand-in that writes what it was asked to a log (and says it on
# its output). With FAKE_MARKS (a folder) set, they meet the stand-in for an SDK build below:
# the fuzz stage, the last cheap one, leaves a mark that the build waits for, and with
# FAKE_BESIDE=1 the host stage, the first, waits for the build to have started (or fails), so
# that the build runs all along beside them; FAKE_FUZZ=hang makes the fuzz stage wait for ever.
FAKE_CMAKE = """
    #!/bin/sh
    echo "cmake $*" >>"$FAKE_LOG"
    echo "cmake $*"
    if [ "${FAKE_BESIDE:-}" = 1 ] && [ "$*" = "--workflow --preset default" ]; then
      n=0
      until [ -e "$FAKE_MARKS/sdk" ]; do
        n=$((n + 1)); [ $n -lt 100 ] || { echo "no SDK build beside the host stage"; exit 1; }
        sleep 0.1
      done
    fi
    case " $* " in *" $FAKE_FAIL "*) exit 1 ;; esac
"""
FAKE_BOOTSTRAP = """
    #!/bin/sh
    echo "bootstrap ${TIKORA_EXTRA_PACKAGES:-}" >>"$FAKE_LOG"
"""
FAKE_FUZZ = """
    #!/bin/sh
    echo "fuzz $*" >>"$FAKE_LOG"
    [ -z "${FAKE_MARKS:-}" ] || touch "$FAKE_MARKS/fuzz"
    [ "${FAKE_FUZZ:-}" != hang ] || sleep 300
"""
# scripts/aros-sdk as scripts/test asks it, with an AROS source there: a part is cached when
# FAKE_MARKS holds a file of its name, --estimate gives 100 s for each part that is not (with
# FAKE_ESTIMATE=empty nothing, with FAKE_ESTIMATE=fail a failure), and the calls that write the
# cache's paths, install or build are written to FAKE_MARKS/calls. A build says two lines at
# once (one on standard error), leaves the mark "sdk" with its niceness, and then, by FAKE_SDK:
# "pass" waits for the fuzz stage's mark, stays quiet for FAKE_QUIET seconds, marks its parts
# cached and says a last line without its newline; "fail" does the same, then fails and marks
# nothing; "hang" waits for ever, with a child (their pids in FAKE_MARKS/pids); "packages"
# fails the package install instead.
FAKE_SDK = r"""
    #!/bin/sh
    marks=$FAKE_MARKS
    case $1 in
      --print-dir) echo /nowhere; exit 0 ;;
      --check) shift; for part; do [ -e "$marks/$part" ] || exit 1; done; exit 0 ;;
      --estimate)
        [ "${FAKE_ESTIMATE:-}" != empty ] || exit 0
        [ "${FAKE_ESTIMATE:-}" != fail ] || { echo "aros-sdk: apt-cache failed" >&2; exit 1; }
        shift; n=0
        for part; do [ -e "$marks/$part" ] || n=$((n + 100)); done
        echo $n; exit 0 ;;
      --write-paths)
        echo "$*" >>"$marks/calls"
        shift; for part; do [ -e "$marks/$part" ] || exit 1; done; exit 0 ;;
      --packages)
        echo "$*" >>"$marks/calls"
        [ "$FAKE_SDK" != packages ] || { echo "aros-sdk: apt-get could not install gcc"; exit 1; }
        exit 0 ;;
    esac
    echo "$*" >>"$marks/calls"
    echo "aros-sdk: [aarch64] unpack 1 s"
    echo "aros-sdk: [x86_64] unpack 1 s, on standard error" >&2
    awk '{ print $19 }' /proc/$$/stat >"$marks/sdk"
    if [ "$FAKE_SDK" = hang ]; then
      sleep 300 &
      echo "$$ $!" >"$marks/pids"
      wait
      exit 1
    fi
    n=0
    until [ -e "$marks/fuzz" ]; do
      n=$((n + 1)); [ $n -lt 300 ] || { echo "aros-sdk: no fuzz stage beside this build"; exit 1; }
      sleep 0.1
    done
    sleep "${FAKE_QUIET:-0}"
    if [ "$FAKE_SDK" = fail ]; then
      echo 'aros-sdk: [x86_64] FAILED in stage "configure" after 1 s' >&2
      exit 1
    fi
    for part; do touch "$marks/$part"; done
    printf 'aros-sdk: all done in 2 s'
"""
CHEAP_STAGES = [
    "bootstrap ",
    "cmake --workflow --preset default",
    "cmake --workflow --preset aarch64",
    "bootstrap g++-s390x-linux-gnu",
    "cmake --workflow --preset s390x",
    "cmake --workflow --preset asan",
    "fuzz 60",
]


class SdkFolderOfABuild(unittest.TestCase):
    """The AROS toolchain file and build/aros-sdk.path, in a project of no language (nothing is
    compiled): a build tree never goes on with a folder that the file no longer names."""

    def setUp(self):
        self.base = tempfile.mkdtemp(prefix="tikora-sdk-folder-")
        self.addCleanup(shutil.rmtree, self.base, ignore_errors=True)
        shutil.copytree(os.path.join(REPOSITORY, "cmake"), os.path.join(self.base, "cmake"))
        os.mkdir(os.path.join(self.base, "build"))
        self.folders = {}
        for name in ("old", "new"):
            self.folders[name] = os.path.join(self.base, "cache", name)
            os.makedirs(os.path.join(self.folders[name], "x86_64"))
            open(os.path.join(self.folders[name], "x86_64", ".done"), "w").close()
        self.project = os.path.join(self.base, "project")
        os.mkdir(self.project)
        with open(os.path.join(self.project, "CMakeLists.txt"), "w") as f:
            f.write("cmake_minimum_required(VERSION 3.25)\nproject(t NONE)\n")
        self.tree = os.path.join(self.base, "build", "t")

    def name_in_path_file(self, name):
        with open(os.path.join(self.base, "build", "aros-sdk.path"), "w") as f:
            f.write(self.folders[name] + "\n")

    def configure(self, *options):
        return subprocess.run(
            ["cmake", "-S", self.project, "-B", self.tree,
             f"-DCMAKE_TOOLCHAIN_FILE={self.base}/cmake/aros-x86_64.cmake", *options],
            capture_output=True, text=True, timeout=60,
            env={k: v for k, v in os.environ.items() if k != "TIKORA_AROS_SDK"})

    def configured_folder(self):
        with open(os.path.join(self.tree, "CMakeCache.txt")) as f:
            return re.search(r"^TIKORA_AROS_SDK:PATH=(.*)$", f.read(), re.M).group(1)

    def test_a_new_folder_in_the_file_stops_the_old_build_until_it_is_configured_afresh(self):
        self.name_in_path_file("old")
        done = self.configure()
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(self.configured_folder(), self.folders["old"])
        self.name_in_path_file("new")
        done = self.configure()
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("build/aros-sdk.path names another AROS SDK", " ".join(done.stderr.split()))
        self.assertEqual(self.configure("--fresh").returncode, 0)
        self.assertEqual(self.configured_folder(), self.folders["new"])

    def test_a_folder_given_on_the_command_line_stays(self):
        self.name_in_path_file("old")
        self.assertEqual(self.configure(f"-DTIKORA_AROS_SDK={self.folders['new']}").returncode, 0)
        self.name_in_path_file("old")
        self.assertEqual(self.configure().returncode, 0)
        self.assertEqual(self.configured_folder(), self.folders["new"])


class WithFakeStages:
    """A copy of the checkout with stand-ins for scripts/test's stages."""

    def checkout(self, with_source):
        checkout = Checkout(self, with_source)
        if with_source:
            with open(checkout.source, "wb"):
                pass
        fakes = os.path.join(checkout.base, "bin")
        os.mkdir(fakes)
        write_program(os.path.join(fakes, "cmake"), FAKE_CMAKE)
        write_program(os.path.join(checkout.root, "scripts", "bootstrap"), FAKE_BOOTSTRAP)
        write_program(os.path.join(checkout.root, "scripts", "fuzz"), FAKE_FUZZ)
        checkout.log = os.path.join(checkout.base, "stages.log")
        checkout.path = fakes + os.pathsep + os.environ["PATH"]
        return checkout


class EveryTest(WithFakeStages, unittest.TestCase):
    """scripts/test and .ci/run on a copy of the checkout, with stand-ins for the stages (and
    no AROS cache: an AROS part is never built here, only skipped)."""

    def run_script(self, checkout, script, *args, fail="none"):
        env = checkout.env(FAKE_LOG=checkout.log, FAKE_FAIL=fail, PATH=checkout.path)
        done = subprocess.run([os.path.join(checkout.root, script), *args], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)
        try:
            with open(checkout.log) as f:
                stages = f.read().splitlines()
        except FileNotFoundError:
            stages = []
        os.remove(checkout.log) if stages else None
        skips = [line for line in done.stdout.splitlines() if "SKIPPED" in line]
        return done, stages, skips

    def test_without_the_aros_source_every_cheap_stage_runs_and_one_line_says_so(self):
        checkout = self.checkout(with_source=False)
        for script in ("scripts/test", ".ci/run"):
            with self.subTest(script):
                done, stages, skips = self.run_script(checkout, script)
                self.assertEqual((done.returncode, stages), (0, CHEAP_STAGES), done)
                self.assertEqual(len(skips), 1, done.stdout)
                self.assertRegex(skips[0], r"^######## AROS: SKIPPED every part .*"
                                 r"no AROS source given.* ########$")

    def test_a_budget_without_seconds_gets_one_line(self):
        checkout = self.checkout(with_source=False)
        for args in (["--budget"], ["--budget="], ["--quick", "--budget"]):
            with self.subTest(args):
                done, stages, _ = self.run_script(checkout, "scripts/test", *args)
                self.assertEqual((done.returncode, done.stdout, done.stderr, stages),
                                 (2, "", "test: --budget needs SECONDS (see --help)\n", []))

    def test_quick_is_the_host_suite_alone(self):
        done, stages, skips = self.run_script(self.checkout(with_source=False), "scripts/test",
                                              "--quick")
        self.assertEqual((done.returncode, stages, skips), (0, CHEAP_STAGES[:2], []), done)

    def test_a_failed_stage_fails_the_run_and_hides_none_after_it(self):
        checkout = self.checkout(with_source=False)
        for failing in ("default", "aarch64", "s390x", "asan"):
            with self.subTest(failing):
                done, stages, _ = self.run_script(checkout, "scripts/test", fail=failing)
                self.assertEqual((done.returncode, stages), (1, CHEAP_STAGES), done)
                host = "host" if failing == "default" else failing
                self.assertIn(f"######## FAILED: {host} (", done.stdout)

    def test_a_part_that_does_not_fit_the_budget_is_skipped_with_the_reason(self):
        checkout = self.checkout(with_source=True)
        # An empty cache and a minute: no part fits, and the board goes with the aarch64 part.
        done, stages, skips = self.run_script(checkout, "scripts/test", "--budget", "60")
        self.assertEqual((done.returncode, stages), (0, CHEAP_STAGES), done)
        self.assertFalse(os.path.exists(checkout.cache), "a build started")
        self.assertEqual(len(skips), 3, done.stdout)
        for line, part in zip(skips, ("aarch64", "x86_64")):
            self.assertRegex(line, rf"^######## AROS: SKIPPED the {part} part: it is not cached "
                             r"on this machine and would take about \d+ min on \d+ cores, with "
                             r"-?\d+ min of the budget left after the AROS suites ########$")
        self.assertEqual(skips[2], "######## AROS: SKIPPED the board: it is built with the "
                         "aarch64 part's toolchain ########")


class EveryTestWithAnSdkBuild(WithFakeStages, unittest.TestCase):
    """scripts/test when an AROS part is not cached: the SDK build's stand-in (FAKE_SDK) runs
    in the background beside the stand-ins for the cheap stages, which it meets through marks
    (see FAKE_CMAKE). The cheap stages' output comes first and whole, then the build's log,
    then its verdict; nothing of the build outlives the script."""

    STAGES = [re.compile(line) for line in (
        r"######## (host|aarch64|s390x|asan|fuzz)(: passed in \d+ s)? ########",
        r"cmake --workflow --preset (default|aarch64|s390x|asan)")]
    SUITES = ["cmake --workflow --preset aros-x86_64 --fresh",
              "cmake --workflow --preset aros-aarch64 --fresh"]

    def sdk_checkout(self, cached=()):
        checkout = self.checkout(with_source=False)
        write_program(os.path.join(checkout.root, "scripts", "aros-sdk"), FAKE_SDK)
        checkout.marks = os.path.join(checkout.base, "marks")
        os.mkdir(checkout.marks)
        for part in cached:
            open(os.path.join(checkout.marks, part), "w").close()
        return checkout

    def environment(self, checkout, **extra):
        return checkout.env(**dict(dict(FAKE_LOG=checkout.log, FAKE_FAIL="none", FAKE_BESIDE="1",
                                        PATH=checkout.path, FAKE_MARKS=checkout.marks), **extra))

    def run_test(self, checkout, *args, **extra):
        done = subprocess.run([os.path.join(checkout.root, "scripts", "test"), *args],
                              env=self.environment(checkout, **extra), stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)
        with open(checkout.log) as f:
            stages = f.read().splitlines()
        return done, stages

    def calls(self, checkout):
        try:
            with open(os.path.join(checkout.marks, "calls")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def after_the_cheap_stages(self, checkout, done):
        """The lines after the fuzz stage's verdict, numbers as N; the lines before must be the
        building line and the cheap stages' own, every one of them."""
        lines = done.stdout.splitlines()
        self.assertRegex(lines[0], r"^######## AROS: building .* beside the other stages; its "
                         r"log: build/aros-sdk.log ########$")
        end = next(i for i, line in enumerate(lines) if line.startswith("######## fuzz: passed"))
        cheap = lines[1:end + 1]
        self.assertEqual(len(cheap), 14, done.stdout)
        for line in cheap:
            self.assertTrue(any(pattern.fullmatch(line) for pattern in self.STAGES), done.stdout)
        return [re.sub(r"\d+ (s|min)\b", r"N \1", line) for line in lines[end + 1:]]

    def test_the_build_runs_beside_the_cheap_stages_and_its_log_follows_them(self):
        checkout = self.sdk_checkout()
        # A build quiet for a few seconds after the cheap stages, and a quiet spell of one.
        done, stages = self.run_test(checkout, FAKE_SDK="pass", FAKE_QUIET="2.5",
                                     TIKORA_TEST_QUIET_SECONDS="1")
        self.assertEqual((done.returncode, stages), (0, CHEAP_STAGES + self.SUITES), done)
        self.assertEqual(self.calls(checkout), ["--packages aarch64 x86_64 board",
                                                "aarch64 x86_64 board"])
        with open(os.path.join(checkout.marks, "sdk")) as f:
            self.assertEqual(f.read(), "19\n")  # the niceness it ran with
        shown = self.after_the_cheap_stages(checkout, done)
        quiet = "aros-sdk: still building, N min so far (log: build/aros-sdk.log)"
        self.assertIn(quiet, shown, done.stdout)
        shown = [line for i, line in enumerate(shown) if line != quiet or shown[i - 1] != quiet]
        self.assertEqual(shown, [
            "######## aros-sdk ########",
            "aros-sdk: [aarch64] unpack N s",
            "aros-sdk: [x86_64] unpack N s, on standard error",
            quiet,
            "aros-sdk: all done in N s",
            "######## aros-sdk: passed in N s ########",
            "######## aros-x86_64 ########", self.SUITES[0], "######## aros-x86_64: passed in N s ########",
            "######## aros-aarch64 ########", self.SUITES[1],
            "######## aros-aarch64: passed in N s ########",
            "######## every stage that ran passed (N s) ########"], done.stdout)
        self.assertEqual(done.stderr, "")
        with open(os.path.join(checkout.root, "build", "aros-sdk.log")) as f:
            self.assertEqual(f.read(), "aros-sdk: [aarch64] unpack 1 s\naros-sdk: [x86_64] unpack "
                             "1 s, on standard error\naros-sdk: all done in 2 s")

    def test_a_failed_build_is_a_failed_stage_with_its_log_and_no_suite_after_it(self):
        # A failed package install starts no build at all.
        cases = [("the build", "fail", 'aros-sdk: [x86_64] FAILED in stage "configure" after N s',
                  ["--packages aarch64 x86_64 board", "aarch64 x86_64 board"]),
                 ("its packages", "packages", "aros-sdk: apt-get could not install gcc",
                  ["--packages aarch64 x86_64 board"])]
        for name, mode, last, calls in cases:
            with self.subTest(name):
                checkout = self.sdk_checkout()
                done, stages = self.run_test(checkout, FAKE_SDK=mode,
                                             FAKE_BESIDE="1" if len(calls) == 2 else "")
                self.assertEqual((done.returncode, stages), (1, CHEAP_STAGES), done)
                self.assertEqual(self.calls(checkout), calls)
                shown = self.after_the_cheap_stages(checkout, done)
                self.assertEqual(shown[0], "######## aros-sdk ########", done.stdout)
                self.assertEqual(shown[-5:], [
                    last,
                    "######## aros-sdk: FAILED after N s (log: build/aros-sdk.log) ########",
                    "######## AROS: SKIPPED the aros-x86_64 suite: the x86_64 part did not "
                    "build ########",
                    "######## AROS: SKIPPED the aros-aarch64 suite: the aarch64 part did not "
                    "build ########",
                    "######## FAILED: aros-sdk (N s) ########"], done.stdout)

    def test_an_estimate_without_a_number_is_said_and_a_budget_cannot_take_the_part(self):
        for mode, status in (("empty", 0), ("fail", 1)):
            unknown = f"scripts/aros-sdk --estimate gave '', status {status}, for no number"
            with self.subTest(mode, budget=True):
                # Under a budget the part cannot be shown to fit: skipped, and the run fails.
                checkout = self.sdk_checkout()
                done, stages = self.run_test(checkout, "--budget", "3600", FAKE_SDK="pass",
                                             FAKE_ESTIMATE=mode, FAKE_BESIDE="")
                self.assertEqual((done.returncode, stages, self.calls(checkout)),
                                 (1, CHEAP_STAGES, []), done)
                self.assertEqual([line for line in done.stdout.splitlines() if "SKIPPED" in line], [
                    f"######## AROS: SKIPPED the {part} part: its time is unknown ({unknown}) "
                    "########" for part in ("aarch64", "x86_64")] + [
                    "######## AROS: SKIPPED the board: it is built with the aarch64 part's "
                    "toolchain ########"], done.stdout)
                self.assertRegex(done.stdout, r"\n######## FAILED: aarch64-estimate "
                                 r"x86_64-estimate \(\d+ s\) ########\n$")
                self.assertEqual(done.stderr, "aros-sdk: apt-cache failed\n" * 2 * status)
            with self.subTest(mode, budget=False):
                # Without one the build goes on, and its line says the time is unknown.
                checkout = self.sdk_checkout()
                done, stages = self.run_test(checkout, FAKE_SDK="pass", FAKE_ESTIMATE=mode)
                self.assertEqual((done.returncode, stages), (0, CHEAP_STAGES + self.SUITES), done)
                self.assertEqual(done.stdout.splitlines()[0], (
                    "######## AROS: building aarch64 x86_64 board, not cached on this machine: "
                    f"for a time unknown ({unknown}), beside the other stages; its log: "
                    "build/aros-sdk.log ########"))

    def test_an_interrupted_run_stops_the_build(self):
        # Ctrl-C from a terminal reaches the script's process group (the cheap stage that runs
        # then, too); a TERM the script alone, here while it waits for the build.
        cases = [("Ctrl-C during the cheap stages", signal.SIGINT, "fuzz", 130),
                 ("a TERM while it waits for the build", signal.SIGTERM, None, 143)]
        for name, signal_number, hang, status in cases:
            with self.subTest(name):
                checkout = self.sdk_checkout()
                output = os.path.join(checkout.base, "output")
                env = self.environment(checkout, FAKE_SDK="hang", FAKE_FUZZ=hang or "")
                with open(output, "wb") as log:
                    script = subprocess.Popen(
                        [os.path.join(checkout.root, "scripts", "test")], env=env,
                        stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                        start_new_session=True,
                        preexec_fn=lambda: signal.signal(signal_number, signal.SIG_DFL))
                recorded = os.path.join(checkout.marks, "pids")
                self.addCleanup(self.kill_left_over, script, recorded)
                ready = [recorded, os.path.join(checkout.marks, "fuzz")]
                deadline = time.monotonic() + 30
                while not (all(os.path.exists(path) for path in ready)
                           and os.path.getsize(recorded)
                           and (hang or "######## aros-sdk ########\n" in read(output))):
                    self.assertIsNone(script.poll(), read(output))
                    self.assertLess(time.monotonic(), deadline, read(output))
                    time.sleep(0.05)
                with open(recorded) as f:
                    pids = [int(pid) for pid in f.read().split()]
                self.assertTrue(all(alive(pid) for pid in pids), pids)
                if signal_number == signal.SIGINT:
                    os.killpg(script.pid, signal_number)
                else:
                    os.kill(script.pid, signal_number)
                assert_stopped(self, script, pids, status, output)

    def kill_left_over(self, script, recorded):
        try:
            os.killpg(script.pid, signal.SIGKILL)  # the script and a cheap stage of its
        except ProcessLookupError:
            pass
        script.wait()
        try:
            with open(recorded) as f:
                pids = [int(pid) for pid in f.read().split()]
        except (OSError, ValueError):
            pids = []
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def test_the_budget_decides_at_the_start_and_each_skip_is_one_line_after_the_cheap_stages(self):
        # --estimate gives 100 s a part and the AROS suites keep 900 s of the budget; the
        # parts are looked at in the order aarch64, x86_64, board, each estimate with the
        # missing parts before it. A cached part is never the budget's to skip.
        def part(name, need, left):
            return (f"######## AROS: SKIPPED the {name} part: it is not cached on this machine "
                    f"and would take about {need} min on {cores()} cores, with {left} min of the "
                    "budget left after the AROS suites ########")
        toolchain = ("######## AROS: SKIPPED the board: it is built with the aarch64 part's "
                     "toolchain ########")
        cases = [
            (None, (), "aarch64 x86_64 board", []),
            (900 + 250, (), "aarch64 x86_64", [part("board", 5, 4)]),
            (900 + 150, (), "aarch64", [part("x86_64", 3, 2), part("board", 3, 2)]),
            (900 + 50, (), None, [part("aarch64", 1, 0), part("x86_64", 1, 0), toolchain]),
            (900 + 50, ("x86_64",), None, [part("aarch64", 1, 0), toolchain]),
        ]
        for budget, cached, built, skips in cases:
            with self.subTest(budget=budget, cached=cached):
                checkout = self.sdk_checkout(cached)
                args = [] if budget is None else ["--budget", str(budget)]
                done, stages = self.run_test(checkout, *args, FAKE_SDK="pass",
                                             FAKE_BESIDE="1" if built else "")
                self.assertEqual(done.returncode, 0, done)
                # The paths of the parts cached from the start are written for the suites.
                self.assertEqual(self.calls(checkout),
                                 ([f"--write-paths {' '.join(cached)}"] if cached else []) +
                                 ([f"--packages {built}", built] if built else []))
                lines = done.stdout.splitlines()
                self.assertEqual(lines[0].startswith("######## AROS: building "), bool(built))
                self.assertEqual(os.path.exists(os.path.join(checkout.root, "build",
                                                             "aros-sdk.log")), bool(built))
                fuzz = next(i for i, line in enumerate(lines)
                            if line.startswith("######## fuzz: passed"))
                self.assertEqual(lines[fuzz + 1:fuzz + 1 + len(skips)], skips, done.stdout)
                self.assertEqual(sum("SKIPPED" in line for line in lines), len(skips))
                parts = f"{built} {' '.join(cached)}".split()
                suites = [suite for part, suite in zip(("x86_64", "aarch64"), self.SUITES)
                          if part in parts]
                self.assertEqual(stages, CHEAP_STAGES + suites, done)


# A fuzz target as scripts/fuzz runs it: it writes its pid and arguments to FAKE_MARKS, waits
# until all five have started (or fails alone), then fails when it is FAKE_FAILING, waits for
# ever with FAKE_FUZZ=hang, or ends as libFuzzer does, with its statistics.
FAKE_TARGET = r"""
    #!/bin/sh
    name=$(basename "$0")
    echo "$$ $*" >"$FAKE_MARKS/$name"
    n=0
    until [ "$(ls "$FAKE_MARKS" | wc -l)" -ge 5 ]; do
      n=$((n + 1)); [ $n -lt 100 ] || { echo "$name ran alone"; exit 1; }
      sleep 0.1
    done
    case " $FAKE_FAILING " in *" $name "*) echo "==1==ERROR: AddressSanitizer: in $name"; exit 1 ;; esac
    [ "${FAKE_FUZZ:-}" != hang ] || exec sleep 300
    printf '#1000\tDONE   cov: 1\nstat::number_of_executed_units: 1000\n'
    echo "stat::average_exec_per_sec:     500"
"""
TARGETS = ["reply", "options", "calendar", "dotted_ipv4", "posix_tz"]


class Fuzz(WithFakeStages, unittest.TestCase):
    """scripts/fuzz with stand-ins for the build and the five targets: they run side by side,
    each failure is told with its log, and a signal stops them all."""

    def setUp(self):
        self.copy = self.checkout(with_source=False)
        shutil.copy2(os.path.join(REPOSITORY, "scripts", "fuzz"),  # the real one, not its stand-in
                     os.path.join(self.copy.root, "scripts", "fuzz"))
        self.marks = os.path.join(self.copy.base, "marks")
        os.mkdir(self.marks)
        folder = os.path.join(self.copy.root, "build", "fuzz")
        os.makedirs(folder)
        for target in TARGETS:
            write_program(os.path.join(folder, f"fuzz_{target}"), FAKE_TARGET)

    def start(self, **extra):
        env = self.copy.env(FAKE_LOG=self.copy.log, FAKE_FAIL="none", FAKE_MARKS=self.marks,
                            PATH=self.copy.path, **extra)
        self.output = os.path.join(self.copy.base, "output")
        with open(self.output, "wb") as log:
            return subprocess.Popen(
                [os.path.join(self.copy.root, "scripts", "fuzz"), "7"], env=env,
                stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True,
                preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))

    def marked(self):
        """Each target's pid and arguments, from its mark."""
        found = {}
        for target in TARGETS:
            try:
                with open(os.path.join(self.marks, f"fuzz_{target}")) as f:
                    pid, _, args = f.read().strip().partition(" ")
                found[target] = (int(pid), args)
            except (OSError, ValueError):
                pass
        return found

    def test_each_failure_is_told_with_its_log_and_the_others_run_their_time(self):
        for failing in ([], ["calendar", "posix_tz"]):
            with self.subTest(failing=failing):
                for name in os.listdir(self.marks):
                    os.remove(os.path.join(self.marks, name))
                script = self.start(FAKE_FAILING=" ".join(f"fuzz_{t}" for t in failing))
                script.wait(timeout=60)
                output = read(self.output)
                self.assertEqual(script.returncode, 1 if failing else 0, output)
                for target, (_, args) in self.marked().items():
                    self.assertEqual(args, f"-max_total_time=7 -max_len=4096 -timeout=10 "
                                     f"-rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="
                                     f"build/fuzz/artifacts/{target}- build/fuzz/corpus-{target} "
                                     f"fuzz/corpus/{target}")
                    if target in failing:
                        told = (f"==1==ERROR: AddressSanitizer: in fuzz_{target}\n"
                                f"fuzz_{target} FAILED (input kept in build/fuzz/artifacts/)\n")
                    else:
                        told = (f"fuzz_{target}: passed\n  #1000\tDONE   cov: 1\n"
                                "  stat::number_of_executed_units: 1000\n"
                                "  stat::average_exec_per_sec:     500\n")
                    self.assertIn(told, output)
                self.assertEqual(len(self.marked()), 5, output)
                self.assertEqual("fuzz: FAILED: calendar posix_tz\n" in output, bool(failing))

    def test_a_signal_stops_every_target(self):
        for signal_number, status in ((signal.SIGINT, 130), (signal.SIGTERM, 143)):
            with self.subTest(signal_number.name):
                for name in os.listdir(self.marks):
                    os.remove(os.path.join(self.marks, name))
                script = self.start(FAKE_FUZZ="hang")
                self.addCleanup(lambda s=script: s.poll() is not None or os.killpg(s.pid, 9))
                deadline = time.monotonic() + 30
                while len(self.marked()) < 5 or not all(
                        read(f"/proc/{pid}/comm").strip() == "sleep"
                        for pid, _ in self.marked().values()):
                    self.assertIsNone(script.poll(), read(self.output))
                    self.assertLess(time.monotonic(), deadline, read(self.output))
                    time.sleep(0.05)
                pids = [pid for pid, _ in self.marked().values()]
                self.addCleanup(lambda: [os.kill(pid, 9) for pid in pids if alive(pid)])
                # Ctrl-C reaches the whole group, as from a terminal; a TERM the script alone.
                if signal_number == signal.SIGINT:
                    os.killpg(script.pid, signal_number)
                else:
                    os.kill(script.pid, signal_number)
                assert_stopped(self, script, pids, status, self.output)


# What scripts/demo's AROS forms ask of scripts/aros-sdk, as a stand-in: a source is there,
# the parts are cached when FAKE_CACHED=1, and a build makes them so.
FAKE_AROS_SDK = """
    #!/bin/sh
    echo "aros-sdk $*" >>"$FAKE_LOG"
    case $1 in
      --print-dir) echo /nowhere ;;
      --check) [ "$FAKE_CACHED" = 1 ] || exit 1 ;;
      --write-paths) [ "$FAKE_CACHED" = 1 ] || exit 1; mkdir -p build; echo /nowhere >build/aros-sdk.path ;;
      --estimate) echo 1500 ;;
    esac
"""


class Demo(unittest.TestCase):
    """scripts/demo on a fresh copy of the checkout sets up only what the program needs: for the
    Linux form the demo's share of the packages and a build without the test suite, for the AROS
    forms the AROS parts when not cached and the AROS preset's program (stand-ins record the
    calls; the build's stand-in fails, which ends the demo before its namespace)."""

    def run_demo(self, *args, with_source=False, **extra):
        checkout = Checkout(self, with_source=with_source)
        if with_source:
            write_program(os.path.join(checkout.root, "scripts", "aros-sdk"), FAKE_AROS_SDK)
        log = os.path.join(checkout.base, "calls.log")
        fakes = os.path.join(checkout.base, "bin")
        os.mkdir(fakes)
        write_program(os.path.join(fakes, "cmake"), """
            #!/bin/sh
            echo "cmake $*" >>"$FAKE_LOG"
            case " $* " in *" --build "*) exit 1 ;; esac
        """)
        write_program(os.path.join(checkout.root, "scripts", "bootstrap"), """
            #!/bin/sh
            echo "bootstrap $*" >>"$FAKE_LOG"
        """)
        env = checkout.env(FAKE_LOG=log, PATH=fakes + os.pathsep + os.environ["PATH"], **extra)
        for variable in ("TIKORA_BINARY", "TIKORA_AROS_PROGRAM"):
            env.pop(variable, None)
        done = subprocess.run([os.path.join(checkout.root, "scripts", "demo"), *args], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=60)
        try:
            with open(log) as f:
                calls = f.read().splitlines()
        except FileNotFoundError:
            calls = []
        return done, calls

    def test_it_installs_and_configures_the_program_alone(self):
        done, calls = self.run_demo()
        self.assertNotEqual(done.returncode, 0, done)
        self.assertEqual(calls, ["bootstrap --demo",
                                 "cmake --preset default -DBUILD_TESTING=OFF",
                                 "cmake --build --preset default --target tikora"], done)

    def test_an_unknown_argument_gets_one_line_and_the_usage(self):
        usage = "(usage: scripts/demo [--aros | --board])"
        cases = [(["--anything"], f"demo: unknown argument: --anything {usage}"),
                 (["--aros", "board"], f"demo: unknown argument: board {usage}"),
                 (["--aros", "--board"], f"demo: --aros and --board are two demos: give one "
                                         f"{usage}")]
        for args, line in cases:
            with self.subTest(args):
                done, calls = self.run_demo(*args)
                self.assertEqual((done.returncode, done.stdout, done.stderr, calls),
                                 (2, "", line + "\n", []))

    def test_help_shows_the_usage(self):
        done, calls = self.run_demo("--help")
        self.assertEqual((done.returncode, done.stderr, calls), (0, "", []), done)
        self.assertIn("# usage: scripts/demo [--aros | --board]\n", done.stdout)

    def test_an_aros_form_without_the_aros_source_says_what_is_missing_in_one_line(self):
        for form in ("--aros", "--board"):
            with self.subTest(form):
                done, calls = self.run_demo(form)
                self.assertEqual((done.returncode, done.stdout), (1, ""), done)
                self.assertEqual(done.stderr.splitlines(), [
                    f"demo: {form} needs AROS's source tree: no AROS source given (set "
                    "TIKORA_AROS_SOURCE to an AROS checkout or tarball, or put the one "
                    "aros-*.tar.xz in ../shared/aros beside this checkout)"], done)
                self.assertEqual(calls, ["bootstrap "], done)

    def test_an_aros_form_builds_what_is_not_cached_first_then_its_program(self):
        forms = {"--aros": ("aros-x86_64", "x86_64"), "--board": ("aros-aarch64", "aarch64 board")}
        for form, (preset, parts) in forms.items():
            for cached in ("0", "1"):
                with self.subTest(form, cached=cached):
                    done, calls = self.run_demo(form, with_source=True, FAKE_CACHED=cached)
                    self.assertNotEqual(done.returncode, 0, done)
                    # The cached parts' paths for the preset, or the build, which writes them.
                    built = [f"aros-sdk --write-paths {parts}"] if cached == "1" else [
                        f"aros-sdk --estimate {parts}", f"aros-sdk {parts}"]
                    self.assertEqual(calls, [
                        "bootstrap ", "aros-sdk --print-dir", f"aros-sdk --check {parts}",
                        *built, f"cmake --preset {preset} -DBUILD_TESTING=OFF",
                        f"cmake --build --preset {preset} --target tikora_aros_program"], done)
                    estimate = (f"demo: building AROS's toolchain and SDK first ({parts}), not "
                                f"cached on this machine: about 25 min on {cores()} "
                                "cores\n")
                    self.assertEqual(estimate in done.stdout, cached == "0", done.stdout)


class Help(WithFakeStages, unittest.TestCase):
    """--help of scripts/test, aros-sdk and demo is the comment block at the head of each, whole
    however it grows (here by a line at its start and one at its end), and nothing after it."""

    def test_help_is_the_whole_comment_block_at_the_head(self):
        checkout = self.checkout(with_source=False)
        for name in ("test", "aros-sdk", "demo"):
            with self.subTest(name):
                path = os.path.join(checkout.root, "scripts", name)
                with open(path) as f:
                    lines = f.read().splitlines(keepends=True)
                end = next(i for i, line in enumerate(lines) if i and not line.startswith("#"))
                lines[end:end] = ["# the block's new last line\n"]
                lines[1:1] = ["# the block's new first line\n"]
                with open(path, "w") as f:
                    f.writelines(lines)
                done = subprocess.run([path, "--help"], env=checkout.env(PATH=checkout.path),
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual((done.returncode, done.stderr), (0, ""), done)
                self.assertEqual(done.stdout, "".join(lines[1:end + 2]))
                self.assertIn(f"\n# usage: scripts/{name} [", done.stdout)


def shell_scripts():
    """The project's shell scripts: in scripts/ and .ci/, and under tests/ and bench/, each
    known by its first line."""
    found = []
    for top in ("scripts", ".ci", "tests", "bench"):
        for folder, _, files in os.walk(os.path.join(REPOSITORY, top)):
            for name in files:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    first = f.readline()
                if re.match(rb"#!\s*\S*(/|env\s+)(ba|da)?sh\s*$", first):
                    found.append(os.path.relpath(path, REPOSITORY))
    return sorted(found)


def shellcheck(paths, folder):
    """shellcheck at its warning level on `paths` (from `folder`): its status and report."""
    program = shutil.which("shellcheck")
    if program is None:
        raise AssertionError("shellcheck is not installed (Debian's shellcheck: scripts/bootstrap "
                             "installs it)")
    done = subprocess.run([program, "-S", "warning", *paths], cwd=folder, capture_output=True,
                          text=True, timeout=120)
    return done.returncode, done.stdout + done.stderr


class ShellCheck(unittest.TestCase):
    """Every shell script of the project is clean at shellcheck's warning level."""

    def test_every_shell_script_is_clean(self):
        scripts = shell_scripts()
        # The finder finds what it must (bash and sh, with and without env).
        for known in ("scripts/test", "scripts/aros-sdk", "scripts/demo", ".ci/run",
                      "tests/e2e/valgrind_runner"):
            self.assertIn(known, scripts)
        self.assertEqual(shellcheck(scripts, REPOSITORY), (0, ""))

    def test_a_warning_is_reported(self):
        folder = tempfile.mkdtemp(prefix="tikora-shellcheck-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        write_program(os.path.join(folder, "script"), """
            #!/bin/sh
            cd "$(dirname "$0")/.."
        """)
        status, report = shellcheck(["script"], folder)
        self.assertEqual(status, 1, report)
        self.assertIn("SC2164 (warning)", report)


class WithoutUserNamespaces(unittest.TestCase):
    """An end-to-end test file on a machine that refuses namespaces (an unshare that fails as
    Linux's does) says so in one line, naming what is missing and how to allow it."""

    def test_one_line_says_what_is_missing(self):
        fakes = tempfile.mkdtemp(prefix="tikora-unshare-")
        self.addCleanup(shutil.rmtree, fakes, ignore_errors=True)
        os.chmod(fakes, 0o755)
        write_program(os.path.join(fakes, "unshare"), """
            #!/bin/sh
            echo "unshare: unshare failed: Operation not permitted" >&2
            exit 1
        """)
        cases = [("as this user", [], "root" if os.geteuid() == 0 else "user")]
        nobody = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"]
        script = os.path.join(REPOSITORY, "tests", "e2e", "test_readme.py")
        if os.geteuid() == 0 and subprocess.run(
                [*nobody, sys.executable, "-c", f"open({script!r}).close()"],
                capture_output=True).returncode == 0:
            cases.append(("as another user", nobody, "user"))
        remedies = {"root": "a container needs CAP_SYS_ADMIN",
                    "user": "allow unprivileged user namespaces (sysctl -w "
                            "kernel.unprivileged_userns_clone=1"}
        for name, prefix, remedy in cases:
            with self.subTest(name):
                env = dict(os.environ, PATH=fakes + os.pathsep + os.environ["PATH"])
                done = subprocess.run([*prefix, sys.executable, script], env=env, cwd="/",
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=60)
                self.assertEqual((done.returncode, done.stdout), (1, ""), done)
                lines = done.stderr.splitlines()
                self.assertEqual(len(lines), 1, done.stderr)
                self.assertTrue(lines[0].startswith(
                    "end-to-end tests need private network and mount namespaces, which this "
                    "machine refuses (`unshare -"), lines[0])
                self.assertIn("failed: unshare: unshare failed: Operation not permitted)",
                              lines[0])
                self.assertIn(remedies[remedy], lines[0])


class WaitingForAServer(unittest.TestCase):
    """ntp_peers.wait_until_bound: polls for the bound port instead of sleeping."""

    def setUp(self):
        import ntp_peers
        self.ntp_peers = ntp_peers
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 0))
            self.address = probe.getsockname()  # a port free a moment ago

    def test_it_returns_once_the_port_is_bound(self):
        server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(server.close)
        timer = threading.Timer(0.3, server.bind, [self.address])
        timer.start()
        self.addCleanup(timer.cancel)
        started = time.monotonic()
        self.assertTrue(self.ntp_peers.wait_until_bound(self.address, seconds=10))
        self.assertGreaterEqual(time.monotonic() - started, 0.3)
        self.assertLess(time.monotonic() - started, 5)

    def test_it_gives_up_at_the_deadline_or_when_the_server_ends(self):
        started = time.monotonic()
        self.assertFalse(self.ntp_peers.wait_until_bound(self.address, seconds=0.5))
        self.assertGreaterEqual(time.monotonic() - started, 0.5)
        ended = subprocess.Popen(["true"])
        ended.wait()
        started = time.monotonic()
        self.assertFalse(self.ntp_peers.wait_until_bound(self.address, seconds=30,
                                                         process=ended))
        self.assertLess(time.monotonic() - started, 5)


if __name__ == "__main__":
    unittest.main(verbosity=2)
