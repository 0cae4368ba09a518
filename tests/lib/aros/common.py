"""What every module of the AROS package shares: its errors, the repository's root, and the
checks on a name that becomes a path or a Shell word."""

import os
import re

__all__ = ["REPOSITORY", "AROSError", "AROSTimeout", "AROSNoResult", "Closing", "as_bytes",
           "plain_name"]

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))))


class AROSError(Exception):
    """AROS could not be set up for the run (and the base of the two below)."""


class AROSTimeout(AROSError):
    """The run reached its hard time limit; AROS was killed."""


class AROSNoResult(AROSError):
    """AROS ended without the program's RC or output, or did not shut down cleanly."""


class Closing:
    """Something with a close(), closed on leaving a with block."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def as_bytes(value):
    """A str as UTF-8, bytes as they are."""
    return value if isinstance(value, bytes) else str(value).encode("utf-8")


def plain_name(kind, name, pattern=r"[A-Za-z0-9._/-]+"):
    """`name` when it is plain enough to become a path or a Shell word, else ValueError."""
    if not re.fullmatch(pattern, name) or name.startswith("/") or ".." in name.split("/"):
        raise ValueError(f"unusable {kind}: {name!r}")
    return name
