"""What Tikora must do, in tables that every platform's suite runs: the AROS driver
(tests/aros/test_tikora.py, on hosted AROS and on the emulated Raspberry Pi 3B), which puts
AROS at addresses.AROS_ADDRESS and our responder at LINUX_ADDRESS, port 123 (or at an
address of each job's own); and the Linux build's (tests/e2e), where the responder is at
127.0.0.1 unless a table names its address.

Where AROS's answer differs from the Linux host build's, the expected value follows AROS's own
rule, named where it is used."""

import ast
import calendar
import contextlib
import os
import re
import socket
import time

import name_server
from addresses import AROS_ADDRESS, BROADCAST_ADDRESS, LINUX_ADDRESS, OTHER_LINUX_ADDRESS
from expected_text import RESOLVER_HINT, SEND_HINT
from ntp_responder import NTP_TO_UNIX, Send, server_packet

__all__ = ["T_2024", "T_JULY_2024", "GOOD", "MONTHS", "time_line", "date_seconds",
           "dotted_address_cases", "USAGE", "HELP_AND_BAD_OFFSETS", "OPTION_SCAN",
           "NO_STACK_RESULT", "AROS_EPOCH_NTP", "trace_lines", "verbose_trace",
           "ZONE_FROM_ENV", "zone_from_locale", "LOCALE_NOTE", "VERBOSE_TRACE",
           "BAD_REPLIES", "ACCEPTED_VARIANTS", "STRAYS", "OFFSETS", "CET",
           "ENV_TZ", "UNREADABLE_TZ", "tz_warning",
           "TIMEOUT", "HOSTS", "AROS_NAMES", "LOCALE_OFFSETS",
           "SHORT", "LENGTHS", "naming", "at_server", "modes_and_leap_indicators",
           "ERA_BOUNDARIES", "ERA_THROUGH_TZ", "STRATA", "CLOCK_SET", "CLOCK_SETTING",
           "FORGED_SHORT", "ENTROPY_SEAM_BYTES", "entropy_seam", "REAL_REPLY_DELAY",
           "AROS_RULES", "forge", "check_forgery",
           "DEFAULT_SERVER", "LOOKUP_LIMIT_SECONDS", "UNRESOLVED_DEFAULT",
           "LOOKUPS", "breaker", "lookup_name_servers", "check_lookup"]

_TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

T_2024 = 3913056000  # 2024-01-01 00:00:00 UTC
T_JULY_2024 = 3928780800  # 2024-07-01 00:00:00 UTC
GOOD = server_packet(T_2024)
MONTHS = "Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec".split()


def time_line(ntp_seconds, offset=0, server=LINUX_ADDRESS):
    """The "Time from" line for NTP seconds shown at a fixed offset, from Python's calendar."""
    unix = (ntp_seconds - NTP_TO_UNIX + offset) % 2**32
    t = time.gmtime(unix)
    return (f"Time from {server}: {t.tm_mday:02d}-{MONTHS[t.tm_mon - 1]}-{t.tm_year % 100:02d} "
            f"{t.tm_hour:02d}:{t.tm_min:02d}:{t.tm_sec:02d}\n")


def ntp(*utc):
    """NTP seconds (mod 2**32) of a UTC date and time."""
    return (NTP_TO_UNIX + calendar.timegm(utc)) % 2**32


def date_seconds(shown):
    """Seconds of what AROS's Date printed, read as UTC: for comparing two readings of one
    clock. Date writes the month's name ("Monday 01-Jan-24 01:00:00") once the Locale
    preferences are loaded, its number before ("Monday 01-01-24 01:00:00")."""
    _, day, clock = shown.split()
    month = "%b" if day[3:6].isalpha() else "%m"
    return calendar.timegm(time.strptime(f"{day} {clock}", f"%d-{month}-%y %H:%M:%S"))


def dotted_address_cases():
    """(text, status, stdout) for each DOTTED_ADDRESSES row, with the row checked against the
    GNU C library's reading first (Python's socket.inet_aton is the C library's)."""
    cases = []
    for text, is_address in DOTTED_ADDRESSES:
        try:
            glibc = socket.inet_aton(text) == socket.inet_aton(LINUX_ADDRESS)
        except OSError:
            glibc = False
        assert glibc == is_address, f"the C library reads {text!r} otherwise"
        if is_address:
            cases.append((text, 0, time_line(T_2024, server=text)))
        else:
            cases.append((text, 1, f"Failed to resolve hostname: {text}\n"))
    return cases


def _expected_usage():
    """The usage text from tests/expected_usage.h, the one copy that the unit tests and the
    fuzz targets read too: its C string literals, joined."""
    with open(os.path.join(_TESTS, "expected_usage.h")) as f:
        header = f.read()
    body = header.split("EXPECTED_USAGE_TEXT =", 1)[1].split(";", 1)[0]
    literals = re.findall(r'"(?:[^"\\]|\\.)*"', body)
    return "".join(ast.literal_eval(literal) for literal in literals)


USAGE = _expected_usage()

# (arguments, status, standard output): the help and the offsets that are refused, none of
# which may send anything.
HELP_AND_BAD_OFFSETS = [
    (["-h"], 0, USAGE),
    (["-v", "-h", "-z", "bad"], 0, USAGE),
    (["-z", "bad", "-h"], 1, "Invalid timezone offset: bad\n" + USAGE),
    (["-z", ":30"], 1, "Invalid timezone offset: :30\n" + USAGE),
    (["-z", "-2147483648"], 1, "Invalid timezone offset: -2147483648\n" + USAGE),
    (["-z", ""], 1, "Invalid timezone offset: \n" + USAGE),
]

# The option scan, seen through what ends a run before the network: words are compared whole,
# the value after -z is taken whatever it is, the first of -h and a bad -z value decides, and
# everything else that starts with "-" is passed over in silence.
OPTION_SCAN = [
    (["-sv", "-h"], 0, USAGE),
    (["ntp.test", "-x", "-", "", "-h", "-z", "bad"], 0, USAGE),
    (["-z", "-h"], 1, "Invalid timezone offset: -h\n" + USAGE),
    (["-z", "3600", "-z", "5h", "-z", "x", "-h"], 1, "Invalid timezone offset: x\n" + USAGE),
    (["--help", "-h"], 0, USAGE),
]

# AROS's start-up opens bsdsocket.library before main; without a TCP/IP stack running it names
# the library and ends the program with RC 20 (RETURN_FAIL).
NO_STACK_RESULT = (
    20, 'Tikora: Could not open version 4 or higher of library "bsdsocket.library".\n')

# The AROS clock's epoch, 1978-01-01, in NTP seconds.
AROS_EPOCH_NTP = NTP_TO_UNIX + calendar.timegm((1978, 1, 1, 0, 0, 0))


def trace_lines(server, address, ntp_seconds=T_2024, stratum=2):
    """What -v prints from the send to the reply's time, before the "Time from" line: the
    server as given and the address it was sent to, the stratum, the raw NTP seconds and the
    same in the AROS clock's count from 1978 (modulo 2^32, as the program keeps it)."""
    return (f"[INFO] Sending SNTP query to {server} (Port 123) as {address}...\n"
            f"[INFO] NTP Stratum: {stratum}\n"
            f"[INFO] Raw NTP timestamp (since 1900): {ntp_seconds}\n"
            f"[INFO] AROS Epoch timestamp (since 1978): {(ntp_seconds - AROS_EPOCH_NTP) % 2**32}\n")


def verbose_trace(server, address=None, ntp_seconds=T_2024, stratum=2, offset=0, zone=""):
    """The whole standard output of -v for a good reply shown at `offset`: the time zone's
    lines (`zone`: none with -z), the trace, the time."""
    return (zone + trace_lines(server, address or server, ntp_seconds, stratum) +
            time_line(ntp_seconds, offset, server=server))


ZONE_FROM_ENV = "[INFO] Using timezone from ENV:TZ\n"


def zone_from_locale(seconds_east):
    """-v's line for the locale's offset, when ENV:TZ gives no rule."""
    return f"[INFO] Auto-detected Timezone offset from Locale: {seconds_east} seconds\n"


# -v -s's note when the offset is not a zone's rules: printed before the time.
LOCALE_NOTE = "[INFO] Note: AROS locale offset has no DST rules; verify vs. your location.\n"


VERBOSE_TRACE = (["-v", "-z", "-18000", LINUX_ADDRESS], server_packet(T_2024, stratum=3),
                 verbose_trace(LINUX_ADDRESS, stratum=3, offset=-18000))

# (name, reply, the one line shown), in the order the checks come: status 1 each.
BAD_REPLIES = [
    ("47 bytes", server_packet(T_2024, length=47), "Invalid (too short) NTP response received.\n"),
    ("empty", b"", "Invalid (too short) NTP response received.\n"),
    ("client mode", server_packet(T_2024, header=0x23),
     "NTP reply has unexpected mode (not a server response).\n"),
    ("client mode with LI 3", server_packet(T_2024, header=0xE3),
     "NTP reply has unexpected mode (not a server response).\n"),
    ("broadcast mode", server_packet(T_2024, header=0x25),
     "NTP reply has unexpected mode (not a server response).\n"),
    ("not synchronized, stratum 0", server_packet(0, header=0xE4, stratum=0),
     "NTP server reports its clock as not synchronized.\n"),
    ("not synchronized, INIT", server_packet(0, header=0xE4, stratum=0, reference=b"INIT"),
     "NTP server reports its clock as not synchronized.\n"),
    ("zero timestamp, stratum 0", server_packet(0, stratum=0),
     "Invalid NTP response received (zero timestamp).\n"),
    ("kiss-of-death", server_packet(T_2024, stratum=0, reference=b"RATE"),
     "NTP Kiss-of-Death (stratum 0): server is rate-limiting or unreachable.\n"),
]

# (name, reply): shown as the time of T_2024.
ACCEPTED_VARIANTS = [
    ("68 bytes", server_packet(T_2024, length=68)),
    ("leap second pending (LI 1)", server_packet(T_2024, header=0x64)),
    ("leap second pending (LI 2)", server_packet(T_2024, header=0xA4)),
    ("stratum 16", server_packet(T_2024, stratum=16)),
    ("version 3", server_packet(T_2024, header=0x1C)),
]

# (name, where a datagram that is not the reply comes from, given the server's address)
STRAYS = [
    ("another address", lambda server: (OTHER_LINUX_ADDRESS, 123)),
    ("the server's address, another port", lambda server: (server, 1123)),
]

# (-z text, the offset it gives)
OFFSETS = [
    ("3600", 3600), ("-18000", -18000), ("19800", 19800), ("5", 5),
    ("5:30", 19800), ("-5:30", -19800), ("5:-30", 16200), ("5h", 18000),
    ("4294967296", 0), ("3600 ", 12960000),
]

CET = "CET-1CEST,M3.5.0,M10.5.0/3"
SYDNEY = "AEST-10AEDT,M10.1.0,M4.1.0/3"
# ENV:TZ's POSIX rule or zone name, daylight saving included, as the Linux build applies TZ:
# Tikora reads the rule itself on AROS, whose C library keeps only the standard offset, and
# takes a zone name for the rule its tzdata file ends with (the zone table built in; the Linux
# build's C library reads the zone file). (TZ, NTP seconds, the offset shown)
ENV_TZ = [
    (CET, T_JULY_2024, 7200),
    (CET, T_2024, 3600),
    # The last second of winter time and the first of summer time, and back in October.
    (CET, ntp(2024, 3, 31, 0, 59, 59), 3600),
    (CET, ntp(2024, 3, 31, 1, 0, 0), 7200),
    (CET, ntp(2024, 10, 27, 0, 59, 59), 7200),
    (CET, ntp(2024, 10, 27, 1, 0, 0), 3600),
    # The southern hemisphere: summer time spans the new year.
    (SYDNEY, T_2024, 39600),
    (SYDNEY, T_JULY_2024, 36000),
    (SYDNEY, ntp(2024, 4, 6, 15, 59, 59), 39600),
    (SYDNEY, ntp(2024, 4, 6, 16, 0, 0), 36000),
    # Ireland's rule: winter is the "daylight" part, one hour behind the standard one.
    ("IST-1GMT0,M10.5.0,M3.5.0/1", T_JULY_2024, 3600),
    ("IST-1GMT0,M10.5.0,M3.5.0/1", T_2024, 0),
    # A daylight name without a rule: the GNU C library's, second Sunday of March to first
    # Sunday of November.
    ("EST5EDT", T_JULY_2024, -14400),
    ("EST5EDT", T_2024, -18000),
    ("IST-5:30", T_2024, 19800),
    ("UTC0", T_2024, 0),
    # Zone names: summer and winter, the last second of winter time and the first of summer
    # time, and the change back in the last year the zone files list.
    ("Europe/Berlin", ntp(2026, 7, 1, 12, 0, 0), 7200),
    ("Europe/Berlin", ntp(2026, 1, 15, 12, 0, 0), 3600),
    ("Europe/Berlin", ntp(2026, 3, 29, 0, 59, 59), 3600),
    ("Europe/Berlin", ntp(2026, 3, 29, 1, 0, 0), 7200),
    ("Europe/Berlin", ntp(2037, 10, 25, 0, 59, 59), 7200),
    ("Europe/Berlin", ntp(2037, 10, 25, 1, 0, 0), 3600),
    # The southern hemisphere, a half-hour offset, a link (to America/Los_Angeles), and a name
    # that is no rule by itself.
    ("Australia/Sydney", ntp(2030, 1, 1, 0, 0, 0), 39600),
    ("Australia/Sydney", ntp(2030, 7, 1, 0, 0, 0), 36000),
    ("Australia/Sydney", ntp(2030, 4, 6, 15, 59, 59), 39600),
    ("Australia/Sydney", ntp(2030, 4, 6, 16, 0, 0), 36000),
    ("Asia/Kolkata", ntp(2030, 7, 1, 0, 0, 0), 19800),
    ("US/Pacific", ntp(2030, 7, 1, 0, 0, 0), -25200),
    ("US/Pacific", ntp(2030, 1, 1, 0, 0, 0), -28800),
    ("CET", T_JULY_2024, 7200),
]

# ENV:TZ texts that are neither a rule nor a name of AROS's zone table (names are matched
# exactly): each is named in a warning and passed over, and the locale's offset is used as if
# TZ were unset. (TZ, the locale's loc_GMTOffset, the offset shown)
UNREADABLE_TZ = [("Europe/Berlim", -60, 3600), ("europe/berlin", -60, 3600),
                 ("EST5EDT,M3", 300, -18000)]


def tz_warning(tz):
    return (f'WARNING: ENV:TZ "{tz}" is neither a zone name (such as Europe/Berlin) nor a POSIX '
            "time-zone rule (such as CET-1CEST,M3.5.0,M10.5.0/3); ignored.\n")


# How a server's address may be typed. A text is an address only when the GNU C library's
# inet_aton reads it as one (the tests check each row against it): AROSTCP's own inet_addr
# reads the empty text as 0.0.0.0 and wraps numbers of 2^32 or more. (text, is 127.0.2.1)
DOTTED_ADDRESSES = [
    ("127.0.2.1", True), ("127.0.513", True), ("127.513", True), ("2130706945", True),
    ("0x7f.0.2.1", True), ("0177.0.2.1", True), ("0x7F000201", True),
    ("4294967297", False), ("4294967296", False), ("", False), ("127.0.2.256", False),
    ("127.0.2.1.", False), ("127.0.2.1x", False), ("08.0.2.1", False), ("0x", False),
]

# Sends that AROSTCP refuses: (name, server, status, stdout, stderr). AROS's rule: AROSTCP
# takes the subnet's host-zero address for an old-style broadcast address (in_broadcast in
# its netinet/in.c) and refuses a datagram to it on a socket without SO_BROADCAST with EACCES,
# 13; a destination off every route fails with EHOSTUNREACH, 65 (BSD's number; Linux's is
# 113). The texts are AROS's C library's (compiler/crt/stdc/strerror.c).
AROS_SEND_FAILURES = [
    ("the subnet's host-zero address", "127.0.2.0", 1, "  (errno=13)\n" + SEND_HINT,
     "Failed to send data: Permission denied\n"),
    ("no route", "192.0.2.1", 1, "  (errno=65)\n", "Failed to send data: No route to host\n"),
]

TIMEOUT = "Timeout waiting for NTP response.\n"

# AROSTCP's host database for AROS_NAMES.
HOSTS = {"ntp.test": LINUX_ADDRESS, "zero.test": "0.0.0.0"}
# Names, addresses and sends on AROS, with HOSTS and a server at LINUX_ADDRESS:
# (name, arguments, status, stdout, stderr).
AROS_NAMES = [
    ("a name from the host database", ["-v", "-z", "0", "ntp.test"], 0,
     verbose_trace("ntp.test", LINUX_ADDRESS), ""),
    ("the literal 0.0.0.0", ["-z", "0", "0.0.0.0"], 1,
     "Failed to resolve hostname: 0.0.0.0\n" + RESOLVER_HINT, ""),
    ("a name for 0.0.0.0", ["-z", "0", "zero.test"], 1,
     "Failed to resolve hostname: zero.test\n" + RESOLVER_HINT, ""),
    ("a name that does not resolve", ["-z", "0", "nowhere.test"], 1,
     "Failed to resolve hostname: nowhere.test\n", ""),
    *[(name, ["-z", "0", server], status, stdout, stderr)
      for name, server, status, stdout, stderr in AROS_SEND_FAILURES],
    # The interface's broadcast address is not 127.0.2.255 as the runners configure AROSTCP
    # (no BROADCAST= in its interfaces line), so AROSTCP sends to it without complaint;
    # nothing answers.
    ("the directed broadcast address", ["-z", "0", BROADCAST_ADDRESS], 1, TIMEOUT, ""),
    # -sv is no option of Tikora's (words are compared whole): passed over, nothing is set.
    ("the last server and the last offset win",
     ["-z", "60", "192.0.2.1", "-sv", "-x", "-z", "7200", LINUX_ADDRESS], 0,
     time_line(T_2024, 7200), ""),
]

# (the locale's loc_GMTOffset, minutes west; the offset shown, seconds east)
LOCALE_OFFSETS = [(-60, 3600), (300, -18000), (-330, 19800), (0, 0)]

SHORT = "Invalid (too short) NTP response received.\n"
# (name, reply, status, stdout): every length up to 1472 bytes, the most one unfragmented
# datagram carries on a 1500-byte Ethernet MTU. A longer reply arrives in IP fragments, and
# AROSTCP (at AROS 885165d492) crashes reassembling them (ip_reass, from ipintr): the stack
# stops, and every program waiting on it with it. That is AROSTCP's fault, not one a client
# can mend. (The Linux suite adds 1500 bytes, which its loopback carries whole.) Past 48
# bytes the reply goes on with bytes of every value, none of which may be read.
# A datagram shorter than a whole packet answers nothing, whoever sent it: every such length,
# one after another, passes the wait by, and the answer after them is shown; with no answer,
# the wait runs its five seconds and the short one is named. They are paced: AROSTCP keeps 16
# read requests on an interface, and a burst loses frames, the answer among them. A reply is
# bytes sent at once, or a list of Sends.
TAIL = bytes(range(1, 256)) * 6
SHORT_PACE = 0.02
EVERY_SHORT_LENGTH = [Send(server_packet(T_2024, length=n), delay=SHORT_PACE * n)
                      for n in range(48)]
LENGTHS = [("every length under 48, then the answer",
            EVERY_SHORT_LENGTH + [Send(GOOD, delay=SHORT_PACE * 49)], 0, time_line(T_2024)),
           ("every length under 48, and no answer", EVERY_SHORT_LENGTH, 1, SHORT)] + \
    [(f"{n} bytes", server_packet(T_2024) + TAIL[:n - 48], 0, time_line(T_2024))
     for n in (48, 49, 68, 512, 1472)]


def naming(stdout, server):
    """A stdout of the tables with its "Time from" line naming `server`, for a server that is
    not at LINUX_ADDRESS (the Linux build's on 127.0.0.1, a batch job's of its own)."""
    return stdout.replace(f"Time from {LINUX_ADDRESS}: ", f"Time from {server}: ")


def at_server(cases, server):
    """A table's (..., stdout) rows with their "Time from" lines naming `server`."""
    return [(*row[:-1], naming(row[-1], server)) for row in cases]


def modes_and_leap_indicators():
    """(name, reply, status, stdout) for every mode with every leap indicator."""
    cases = []
    for mode in range(8):
        for leap in range(4):
            packet = server_packet(T_2024, header=(leap << 6) | (4 << 3) | mode)
            if mode != 4:
                expected = (1, "NTP reply has unexpected mode (not a server response).\n")
            elif leap == 3:
                expected = (1, "NTP server reports its clock as not synchronized.\n")
            else:
                expected = (0, time_line(T_2024))
            cases.append((f"mode {mode} LI {leap}", packet, *expected))
    return cases


# AROS's time_t is 32-bit and signed: the dates from 2038 on come from Tikora's own calendar.
# (the -z offset, [(name, NTP seconds)])
ERA_BOUNDARIES = [
    (0, [("1970", ntp(1970, 1, 1, 0, 0, 0)),
         ("last second of time_t", ntp(2038, 1, 19, 3, 14, 7)),
         ("first second past time_t", ntp(2038, 1, 19, 3, 14, 8)),
         ("end of the NTP era", 2**32 - 1),
         ("next era", 1000),
         ("29 February 2104", ntp(2104, 2, 29, 12, 0, 0)),
         ("last second to 2106", ntp(2106, 2, 7, 6, 28, 15))]),
    (1, [("into 1 March 2100 (no 29 February)", ntp(2100, 2, 28, 23, 59, 59))]),
    (3600, [("across 2038 by the offset", ntp(2038, 1, 19, 2, 44, 7))]),
]
# The same through ENV:TZ: (TZ, [(name, NTP seconds, the offset shown)]).
ERA_THROUGH_TZ = [
    ("EST5", [("before 2038", (NTP_TO_UNIX + 2**31 - 7200) % 2**32, -18000),
              ("after 2038", (NTP_TO_UNIX + 2**31 + 7200) % 2**32, -18000),
              ("2106", 2**32 - 1, -18000)]),
    (CET, [("summer 2040, past time_t", ntp(2040, 7, 1, 0, 0, 0), 7200),
           ("summer 2105", ntp(2105, 7, 1, 0, 0, 0), 7200),
           ("winter 2106", ntp(2106, 2, 7, 0, 0, 0), 3600)]),
    ("Europe/Berlin", [("summer 2040, past time_t", ntp(2040, 7, 1, 0, 0, 0), 7200),
                       ("winter 2106", ntp(2106, 2, 7, 0, 0, 0), 3600)]),
]

STRATA = [(f"stratum {s}", server_packet(T_2024, stratum=s), 0, time_line(T_2024))
          for s in (1, 15, 16, 255)]


CLOCK_SET = "AROS software clock successfully updated.\n"
CLOCK_SETTING = "[INFO] Setting the AROS software clock via timer.device...\n"  # -v -s, first
DATE_OF_T_2024 = r"^\w+ 01-Jan-24 00:00:0[01]\n$"  # C:Date right after -s -z 0 with T_2024

# A blind forger: it knows the board's address and the server's, and sends from the server's
# own address and port, but sees neither the request nor the board's port. AROSTCP gives out
# local ports in sequence from 1024 (in_pcbbind), so it sprays the first hundred, each port
# again every FORGERY_INTERVAL seconds, while the real server answers REAL_REPLY_DELAY seconds
# late: in turn replies of another year, whose originate field is anything but the request's
# nonce, and a single byte, which needs no nonce at all and must not end the wait either.
FORGED = server_packet(ntp(2030, 6, 1, 12, 0, 0))
FORGED = FORGED[:24] + bytes.fromhex("5a17c0de9e3779b9") + FORGED[32:]
FORGED_SHORT = bytes([0x24])
FORGED_PORTS = range(1024, 1124)
FORGERY_INTERVAL = 0.02
# The board's own rule: its network is QEMU's USB device at full speed through AROS's CDC
# Ethernet class, and a spray as dense as hosted AROS takes loses frames there once the
# machine is busy, the real reply among them. The board's forger is ten times slower.
BOARD_FORGERY_INTERVAL = 0.2
REAL_REPLY_DELAY = 1.5

# AROS's entropy.resource changed for one job (helpers/entropy-seam.c): "fixed" makes every
# GetEntropy hand out ENTROPY_SEAM_BYTES, so a request carrying them drew from the resource;
# "absent" takes the resource away, as on an AROS older than it, and the program must fall back
# on its own mixture.
ENTROPY_SEAM_BYTES = bytes.fromhex("7e57ab1e0b175eed")


def entropy_seam(mode):
    """A Job's before and after lines that run it with entropy.resource `mode` (fixed, absent)."""
    return {"before": [f"Run entropy-seam {mode}", "wait-port entropy-seam 250"],
            "after": ["entropy-seam stop"]}


class AROSRules:
    """Where one AROS transport's expected values differ from the other's, each rule named:

      timeout_late      how far past five seconds the console may show the end of a wait that
                        timed out (hosted AROS's console is a pipe; the board's serial line,
                        read from an emulated UART under load, holds its lines up to 2 s)
      forgery_interval  the forger's pace (BOARD_FORGERY_INTERVAL)"""

    def __init__(self, name, timeout_late, forgery_interval):
        self.name = name
        self.timeout_late = timeout_late
        self.forgery_interval = forgery_interval


AROS_RULES = {"hosted": AROSRules("hosted", 0.5, FORGERY_INTERVAL),
              "board": AROSRules("board", 2.0, BOARD_FORGERY_INTERVAL)}


def forge(server, interval=FORGERY_INTERVAL):
    """Sets the forger going on `server`, a Responder that answers REAL_REPLY_DELAY late."""
    server.spray([FORGED, FORGED_SHORT], [(AROS_ADDRESS, port) for port in FORGED_PORTS],
                 interval, REAL_REPLY_DELAY + 0.5)


def check_forgery(test, run, server, interval=FORGERY_INTERVAL):
    """What every driver checks of a run of -s -z 0 against forge(): the real time shown and
    set (C:Date after it), and forgeries sent to the very port Tikora asked from before the
    real reply, at least half as many as a forger at full speed sends in that time."""
    test.assertEqual((run.returncode, run.stdout, run.stderr),
                     (0, time_line(T_2024) + CLOCK_SET, ""), run)
    test.assertRegex(run.after[0].stdout, DATE_OF_T_2024, run.after)
    ((_, client),) = server.requests
    asked = server.requests_at[0][0]
    aimed = [at for at, destination in server.sprayed
             if destination == client and at < asked + REAL_REPLY_DELAY]
    test.assertGreater(len(aimed), REAL_REPLY_DELAY / interval / 2, (client, len(aimed)))
    test.assertGreaterEqual(run.seconds, REAL_REPLY_DELAY, run)


# Names through AROSTCP's resolver, with the name servers configured as Prefs/Network writes
# them (aros.network.write_arostcp_config): DNSMASQ, Debian's dnsmasq answering DEFAULT_SERVER
# with the test server's address LINUX_ADDRESS; SILENT, one that never answers. AROSTCP's
# resolver waits 5 s, then 10 s, then 20 s, the later tries divided among the servers
# (api/res_send.c): left alone, one silent server holds a lookup 35 s. Tikora's own bound,
# LOOKUP_LIMIT_SECONDS (platform.h), ends it.
DEFAULT_SERVER = "pool.ntp.org"  # DEFAULT_SERVER in src/tikora_types.h
LOOKUP_LIMIT_SECONDS = 10
DNSMASQ, SILENT = "dnsmasq", "silent"
UNRESOLVED_DEFAULT = f"Failed to resolve hostname: {DEFAULT_SERVER}\n"


class Lookup:
    """One run whose server is the default name: the name servers (kind, address) in order,
    the NTP server's answer at LINUX_ADDRESS (Sends, [] for none, or None when no request
    may come), Ctrl-C after `break_after` seconds, and what must come out, in `seconds` (at
    least, at most: the program's own time, as the runners take it from the console; the
    same on hosted AROS and the board)."""

    def __init__(self, name, name_servers, answer, status, stdout, seconds, args=("-z", "0"),
                 break_after=None, date=None):
        self.name = name
        self.name_servers = name_servers
        self.answer = answer
        self.status = status
        self.stdout = stdout
        self.seconds = seconds
        self.args = list(args)
        self.break_after = break_after
        self.date = date  # the pattern C:Date must print after the run, or None

    def addresses(self):
        return [address for _, address in self.name_servers]


# The rows with the same name servers come together, -s last among them: the board runs them
# in one boot.
LOOKUPS = [
    Lookup("the lookup's timer neither cuts the reply's wait short nor is left behind",
           [(DNSMASQ, LINUX_ADDRESS)], [Send(GOOD, delay=3.0)], 0,
           time_line(T_2024, server=DEFAULT_SERVER), (3.0, 4.5)),
    # The socket library's break mask is Ctrl-C again once the lookup is over.
    Lookup("Ctrl-C in the reply's wait after a lookup", [(DNSMASQ, LINUX_ADDRESS)], [], 1,
           "***Break\n", (1.5, 4.5), break_after=2),
    Lookup("-s with the default server from dnsmasq", [(DNSMASQ, LINUX_ADDRESS)], [Send(GOOD)],
           0, time_line(T_2024, server=DEFAULT_SERVER) + CLOCK_SET, (0.0, 1.5),
           args=("-s", "-z", "0"), date=DATE_OF_T_2024),
    # The bound, not AROSTCP's 35 s; and not a moment too soon either.
    Lookup("a name server that never answers", [(SILENT, LINUX_ADDRESS)], None, 1,
           UNRESOLVED_DEFAULT, (LOOKUP_LIMIT_SECONDS - 0.5, LOOKUP_LIMIT_SECONDS + 1.5)),
    Lookup("Ctrl-C two seconds into a lookup that hangs", [(SILENT, LINUX_ADDRESS)], None, 1,
           "***Break\n", (1.5, 4.5), break_after=2),
    Lookup("no name server", [], None, 1, UNRESOLVED_DEFAULT, (0.0, 1.0)),
    # Long enough for AROSTCP to ask each of two name servers once, as Prefs/Network's manual
    # setup always writes two: the first one's 5 s, then the second's answer.
    Lookup("a silent name server, then dnsmasq", [(SILENT, LINUX_ADDRESS),
                                                 (DNSMASQ, OTHER_LINUX_ADDRESS)],
           [Send(GOOD)], 0, time_line(T_2024, server=DEFAULT_SERVER), (5.0, 6.5)),
]


def breaker(seconds):
    """The env and before lines that send Ctrl-C to Tikora `seconds` after it starts: C:Break
    to the Shell process that runs it, found by its command name, from a Shell of its own."""
    return ({"Breaker": f"Wait {seconds}\nBreak `Status COMMAND=Tikora` C\n"},
            ["Run Execute ENV:Breaker"])


@contextlib.contextmanager
def lookup_name_servers(lookup):
    """A Lookup's name servers, running on the Linux side for a `with` block: their list."""
    with contextlib.ExitStack() as stack:
        yield [stack.enter_context(
            name_server.dnsmasq(address, {DEFAULT_SERVER: LINUX_ADDRESS}) if kind == DNSMASQ
            else name_server.Silent(address)) for kind, address in lookup.name_servers]


def check_lookup(test, lookup, run, servers):
    """What every driver checks of a Lookup's run, given its name servers as they ran."""
    test.assertEqual((run.returncode, run.stdout, run.stderr),
                     (lookup.status, lookup.stdout, ""), run)
    at_least, at_most = lookup.seconds
    test.assertGreaterEqual(run.seconds, at_least, run)
    test.assertLess(run.seconds, at_most, run)
    if lookup.date:
        test.assertRegex(run.after[0].stdout, lookup.date, run.after)
    # AROSTCP's resolver asked the name servers themselves: the host database knows nothing.
    for (kind, _), server in zip(lookup.name_servers, servers):
        if kind == DNSMASQ and lookup.answer is not None:
            test.assertIn(f"query[A] {DEFAULT_SERVER} from {AROS_ADDRESS}", server.log())
        elif kind == SILENT:
            test.assertGreaterEqual(server.queries, 1)
