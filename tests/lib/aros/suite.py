"""How an AROS suite's file starts, the same for every one CTest runs: its transport from the
command line (when it runs on more than one), skipped with ctest's SKIP_RETURN_CODE when it
needs the board and there is none, inside private namespaces, verbose; and each transport's
settings, in one table (TRANSPORTS), with the one way a suite opens its session (open_session).

The serial transport runs on a real board when scripts/test hands one over (TIKORA_BOARD_SERIAL
and the rest, aros.serial.SerialSettings.from_environment); without one it is proven on the
emulated board reached as a real one is (aros.board.SerialQemu): its card written once, its
serial port on a pty, its network device on an interface moved into the test's namespace."""

import os
import shutil
import sys
import tempfile
import unittest
from dataclasses import dataclass

import harness

from aros.common import AROSError, Closing
from aros.sdk import board_folder

__all__ = ["TRANSPORTS", "transport_argument", "open_session", "main"]


@dataclass(frozen=True, kw_only=True)
class Transport:
    """One transport's settings as the suites see them.

      part           the SDK part its programs are built for (x86_64, aarch64)
      tool           its command line beside this file (None: none)
      emulator       the emulator's executable in the test's namespace (None: a real line,
                     where nothing is started, killed or looked at in /proc)
      rules          its key in cases.AROS_RULES
      boot_seconds   what a batch costs beyond its programs, at most
      hang_limit     a hard limit short enough for a test of it, long enough for a boot
      program_slack  how far a program's time on the console may exceed its own
      limit_slack    how far past a batch's hard limit its end may come, as a caller times it
                     (over a serial line the limit starts once the board, reset by the batch
                     before, says it is ready)"""

    part: str
    tool: str
    emulator: str
    rules: str
    boot_seconds: float
    hang_limit: float
    program_slack: float
    limit_slack: float = 2.5


TRANSPORTS = {
    "hosted": Transport(part="x86_64", tool="aros-run", emulator="AROSBootstrap",
                        rules="hosted", boot_seconds=1.0, hang_limit=3, program_slack=0.2),
    # The board's serial line, read from an emulated UART under load, holds its lines up to
    # 2 s (cases.AROS_RULES).
    "board": Transport(part="aarch64", tool="board-run", emulator="qemu-system-aarch64",
                       rules="board", boot_seconds=8.0, hang_limit=12, program_slack=2.0),
    # The same board's AROS, its files typed over the line: a boot, the program's 60 KB in
    # hex and a reset back to the Shell.
    "serial": Transport(part="aarch64", tool=None, emulator=None, rules="board",
                        boot_seconds=20.0, hang_limit=30, program_slack=2.0, limit_slack=12.0),
}
SKIPPED = 77  # SKIP_RETURN_CODE in tests/aros/CMakeLists.txt and tests/harness/CMakeLists.txt


def transport_argument():
    """The transport the command line names first (a key of TRANSPORTS), or None."""
    return sys.argv[1] if len(sys.argv) > 1 and sys.argv[1] in TRANSPORTS else None


class Opened(Closing):
    """A suite's session and its network (an aros.network.Network), and what else it opened
    (the emulated board behind a pty), closed in turn."""

    def __init__(self, session, network, closing=()):
        self.session, self.network, self._closing = session, network, list(closing)

    def close(self):
        for thing in [self.session, self.network, *self._closing]:
            if thing is not None:
                thing.close()


def open_session(transport, network=True, **options):
    """The session of `transport` (a key of TRANSPORTS) with its Network (unless `network` is
    False), as a suite opens it: an Opened. `options` go to the session's constructor."""
    from aros.network import Network
    if transport == "hosted":
        from aros.hosted import HostedAROS
        return _opened(lambda: Network() if network else None, lambda: HostedAROS(**options))
    if transport == "board":
        from aros.board import Board
        return _opened(lambda: Network() if network else None, lambda: Board(**options))
    from aros.serial import SerialBoard, SerialSettings
    settings = SerialSettings.from_environment()
    if settings is not None:
        return _opened(lambda: Network(settings.interface) if network and settings.interface
                       else None, lambda: SerialBoard(settings, **options))
    return _emulated_serial(network, options)


def _opened(make_network, make_session):
    net = make_network()
    try:
        return Opened(make_session(), net)
    except BaseException:
        if net is not None:
            net.close()
        raise


class _Folder(Closing):
    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="tikora-serial-proof-",
                                     dir=os.environ.get("TIKORA_AROS_WORK"))

    def close(self):
        shutil.rmtree(self.path, ignore_errors=True)


def _emulated_serial(network, options):
    """The serial transport on the emulated board: the card written once, QEMU halted with its
    serial port on a pty, the pty opened by the transport, then QEMU let go."""
    from aros.board import USB_NETWORK_CLASS, USB_NETWORK_DEVICE, SerialQemu
    from aros.network import Network
    from aros.serial import SerialBoard, SerialSettings
    opened = []
    try:
        folder = _Folder()
        opened.append(folder)
        card = SerialBoard.card(os.path.join(folder.path, "card.img"),
                                helpers=options.get("helpers"), work=folder.path)
        qemu = SerialQemu(card, folder.path)
        opened.append(qemu)
        settings = SerialSettings(device=qemu.device, interface=qemu.interface,
                                  reset=qemu.reset, link_device=USB_NETWORK_DEVICE,
                                  usb_class=USB_NETWORK_CLASS, boot_seconds=60.0,
                                  first_ready_seconds=60.0)
        net = Network(qemu.interface, origin=qemu.pid) if network else None
        if net is not None:
            opened.append(net)
        session = SerialBoard(settings, **options)
        qemu.start()
    except BaseException:
        for thing in reversed(opened):
            thing.close()
        raise
    return Opened(session, net, [qemu, folder])


def main(name, transport=None, takes_transport=False, board=False, namespaces=True):
    """Runs the calling file's tests and exits with their verdict. `takes_transport`: the
    file runs on either transport, named first on its command line (`transport`); `board`:
    it needs the board whatever it is given; `namespaces`: it enters private network and
    mount namespaces first."""
    if takes_transport and transport is None:
        print(f"usage: {sys.argv[0]} {'|'.join(TRANSPORTS)} [unittest options]",
              file=sys.stderr)
        sys.exit(2)
    if board or transport in ("board", "serial"):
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
