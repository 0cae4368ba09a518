"""Where AROS comes from: scripts/aros-sdk's cache folders, and the runner's helper programs
(helpers/*.c beside this module) built with AROS's own compiler.

  TIKORA_AROS_SDK       the cache folder of scripts/aros-sdk (else build/aros-sdk.path)
  TIKORA_AROS_BOARD     the board's cache folder (else build/aros-board.path)
  TIKORA_AROS_HELPERS   a folder to keep the built helper programs in between test files
  TIKORA_AROS_WORK      where the private copies of the system and the cards go (else the
                        temporary folder)"""

import hashlib
import os
import subprocess
import threading

from aros.common import REPOSITORY, AROSError

__all__ = ["sdk_folder", "board_folder", "build_helpers", "helper_folder", "work_folder"]

HELPER_SOURCES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "helpers")


def _cache_folder(variable, path_file):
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
    folder = _cache_folder("TIKORA_AROS_SDK", "aros-sdk.path")
    if not folder:
        raise AROSError("no AROS SDK: set TIKORA_AROS_SDK or run scripts/aros-sdk")
    finished = os.path.join(folder, part)
    if not os.path.exists(os.path.join(finished, ".done")):
        raise AROSError(f"no finished {part} part in {finished} (scripts/aros-sdk {part})")
    return folder


def board_folder():
    """The board's cache folder, with its boot files and system finished."""
    folder = _cache_folder("TIKORA_AROS_BOARD", "aros-board.path")
    if not folder:
        raise AROSError("no board: set TIKORA_AROS_BOARD or run scripts/aros-sdk board")
    if not os.path.exists(os.path.join(folder, ".done")):
        raise AROSError(f"no finished board in {folder} (scripts/aros-sdk board)")
    return folder


def work_folder(given=None):
    """Where a session puts its files: `given`, else TIKORA_AROS_WORK, else the temporary
    folder (None)."""
    return given or os.environ.get("TIKORA_AROS_WORK")


def helper_folder(given, work):
    """Where the built helpers are kept: `given`, else TIKORA_AROS_HELPERS, else `work`."""
    return given or os.environ.get("TIKORA_AROS_HELPERS") or os.path.join(work, "helpers")


def _compile_command(source, output, sdk, part):
    folder = os.path.join(sdk, part)
    return [os.path.join(folder, "toolchain", f"{part}-aros-gcc"),
            "--sysroot=" + os.path.join(folder, "AROS", "Developer"),
            "-std=gnu11", "-O2", "-Wall", "-Wextra", "-o", output, source]


def build_helpers(folder, names, sdk, part):
    """Builds the helpers named (helpers/<name>.c) into `folder` for `part` (x86_64 or
    aarch64) with the SDK in `sdk`, unless they are there from the same source and compiler
    already; returns {name: path}."""
    os.makedirs(folder, exist_ok=True)
    built = {}
    for name in names:
        source = os.path.join(HELPER_SOURCES, name + ".c")
        output = os.path.join(folder, name)
        # Several test files may build into one folder at once: each builds its own file and
        # puts it in place whole.
        partial = f"{output}.{os.getpid()}.{threading.get_ident()}.new"
        command = _compile_command(source, partial, sdk, part)
        compiler = os.stat(command[0])
        with open(source, "rb") as f:
            digest = hashlib.sha256(b"\0".join([
                f.read(), " ".join(_compile_command(source, "OUT", sdk, part)).encode(),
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
