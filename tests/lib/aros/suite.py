"""How an AROS suite's file starts, the same for every one CTest runs: its transport from the
command line (when it runs on either), skipped with ctest's SKIP_RETURN_CODE when it needs the
board and there is none, inside private namespaces, verbose."""

import sys
import unittest

import harness

from aros.common import AROSError
from aros.sdk import board_folder

__all__ = ["transport_argument", "main"]

TRANSPORTS = ("hosted", "board")
SKIPPED = 77  # SKIP_RETURN_CODE in tests/aros/CMakeLists.txt and tests/harness/CMakeLists.txt


def transport_argument():
    """The transport the command line names first ("hosted" or "board"), or None."""
    return sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] in TRANSPORTS else None


def main(name, transport=None, takes_transport=False, board=False, namespaces=True):
    """Runs the calling file's tests and exits with their verdict. `takes_transport`: the
    file runs on either transport, named first on its command line (`transport`); `board`:
    it needs the board whatever it is given; `namespaces`: it enters private network and
    mount namespaces first."""
    if takes_transport and transport is None:
        print(f"usage: {sys.argv[0]} {'|'.join(TRANSPORTS)} [unittest options]",
              file=sys.stderr)
        sys.exit(2)
    if board or transport == "board":
        try:
            board_folder()
        except AROSError as missing:
            print(f"{name}: SKIPPED, {missing}", flush=True)
            sys.exit(SKIPPED)
    if namespaces:
        harness.enter_private_namespaces()
    rest = sys.argv[2:] if takes_transport else sys.argv[1:]
    outcome = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    sys.exit(0 if outcome.wasSuccessful() else 1)
