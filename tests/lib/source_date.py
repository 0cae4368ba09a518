"""The date a build of this source must stamp everything with, found as the build finds it
(cmake/TikoraSourceDate.cmake): SOURCE_DATE_EPOCH from the environment, else the last commit's
date from git, else the fixed 1980-01-01 00:00:00 UTC outside a git checkout."""

import os
import re
import subprocess

__all__ = ["source_date_epoch"]

NO_HISTORY = 315532800  # 1980-01-01 00:00:00 UTC


def source_date_epoch(source_dir):
    """The source's date in Unix seconds."""
    given = os.environ.get("SOURCE_DATE_EPOCH", "")
    if re.fullmatch(r"[0-9]+", given):
        return int(given)
    try:
        done = subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct"],
                              capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        return NO_HISTORY
    text = done.stdout.strip()
    return int(text) if done.returncode == 0 and re.fullmatch(r"[0-9]+", text) else NO_HISTORY
