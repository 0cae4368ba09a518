"""AROS for Tikora's tests: one session flow and three transports: two that start AROS, one
that reaches a board over its serial line.

    aros.session    what goes in (Job), what comes back (Run, Command), the errors, and the
                    flow every transport shares: run, run_batch, close, the argument checks,
                    the batch's name and nonce, keep or remove, collecting each job's result
    aros.hosted     HostedAROS: hosted AROS (linux-x86_64), AROSBootstrap on this machine
    aros.board      Board: the emulated Raspberry Pi 3B, QEMU's raspi3b booted from a card;
                    the card maker; SerialQemu, the same board behind a pty for aros.serial
    aros.serial     SerialBoard: a Raspberry Pi reached over its serial line (no emulator)
    aros.user_boot  a user's card on the board: AROS's own Startup-Sequence, typed at the
                    emergency console (the boot test and scripts/demo --board)
    aros.shell      the AROS Shell's quoting and the one script builder
    aros.console    the console's reader and the one supervisor of an emulator process
    aros.network    the addresses, the choice of network, the Linux side of the tap interface
    aros.sdk        where scripts/aros-sdk's cache is, and the runner's helper programs
                    (helpers/*.c, built with AROS's own compiler)
    aros.common     the errors, the repository's root, the checks on a plain name
    aros.suite      how an AROS suite's file starts (its transport, the board's skip), each
                    transport's settings (TRANSPORTS) and its session (open_session)
    aros.runner_cases   the harness's own tables (tests/harness/test_transports.py)
    aros.demo       scripts/demo --aros and --board

On the command line: aros-run (hosted AROS) and board-run (the board), beside this file.

Each module names its interface in __all__; nothing outside a module uses its private names.
"""

__all__ = []
