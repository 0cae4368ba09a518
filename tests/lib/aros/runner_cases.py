"""The tables the harness's own tests (tests/harness/test_transports.py) run on each transport
with helpers/runner-check.c: what goes in must arrive exactly, what comes out must come back
exactly."""

__all__ = ["ARGUMENTS", "EVERY_BYTE", "OUTPUT", "VARIABLES", "SETENV_VALUES"]

# Every kind of argument the Shell could act on or mangle.
ARGUMENTS = [
    "plain",
    "two words",
    "",
    'say "hi"',
    '"',
    'a" b',
    "*",
    "**",
    "*n*e*N",
    "$RC",
    "${RC}",
    "`Echo x`",
    "<in",
    ">out",
    ">>appended",
    "a;b",
    "; comment?",
    "tab\there",
    "  leading and trailing  ",
    "new\nline",
    "esc\x1bape",
    "=",
    "key=value",
    "?",
    "-z",
    "+3600",
    "gr\u00fc\u00dfe \u00e9t\u00e9",
]

# Every byte but NUL, in two arguments.
EVERY_BYTE = [bytes(range(1, 128)), bytes(range(128, 256))]

# stdout bytes, stderr bytes, RC, how many times the bytes are written
OUTPUT = [
    (b"", b"", 0, 1),
    (b"one line\n", b"", 0, 1),
    (b"", b"only an error\n", 1, 1),
    (b"first\nsecond\nlast line without newline", b"error without newline", 5, 1),
    (b"\n", b"\n", 10, 1),
    (b"\n\n\n", b"", 20, 1),
    (b"crlf\r\nnul\x00byte\xff\xfe\n", b"\x1b[1mbold\x1b[0m", 7, 1),
    (b"0123456789abcdef\n" * 4, b"E" * 60, 255, 1000),  # 68 KB and 60 KB
    (b"x", b"y", 1000, 1),
    (b"negative", b"", -3, 1),
]

# ENV: variables as a job's env gives them, a nested one and bytes that are no UTF-8 among them.
VARIABLES = {
    "TZ": "CET-1CEST,M3.5.0,M10.5.0/3",
    "TIKORA_SPACES": " a  b ",
    "TIKORA_QUOTES": 'say "x" *$RC*',
    "TIKORA_LATIN": b"caf\xe9",
    "Tikora/Nested": "in a folder",
}

# Values that C:SetEnv must leave as the runner's own ENV: files have them.
SETENV_VALUES = ["", "x", "two  words", 'say "x"', "CET-1CEST,M3.5.0,M10.5.0/3"]
