#!/usr/bin/env python3
"""The built program against a hostile server and hostile input: every reply length, mode,
leap indicator and odd stratum or time, floods from elsewhere, and server names and TZ values
that are huge or full of format sequences. Every expected line below is worked out from the
rules, not recorded from a run."""

import os
import resource
import socket
import sys
import threading
import time
import unittest

import harness
from cases import (FORGED_SHORT, LENGTHS, REAL_REPLY_DELAY, T_2024, TIMEOUT, at_server,
                   modes_and_leap_indicators, time_line, trace_lines, verbose_trace)
from harness import PrivateEtc, base_environment, run_tikora
from ntp_responder import Responder, Send, server_packet

T_1999 = 3124137600  # 1999-01-01 00:00:00 UTC, the time the foreign datagrams carry
SERVER = "127.0.0.1"

ZERO_TIME = "Invalid NTP response received (zero timestamp).\n"
KISS_OF_DEATH = "NTP Kiss-of-Death (stratum 0): server is rate-limiting or unreachable.\n"


def trace_to_the_checks(ntp_seconds, stratum):
    """What -v prints before a check of the reply fails: the trace without its last line, the
    AROS clock's count, which comes after the checks."""
    return "".join(trace_lines(SERVER, SERVER, ntp_seconds, stratum).splitlines(True)[:3])


def child_cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


class HostileServer(unittest.TestCase):
    """One responder for the whole table: each case says what it answers."""

    @classmethod
    def setUpClass(cls):
        cls.answer = []
        cls.responder = Responder(lambda request, client: list(cls.answer)).__enter__()

    @classmethod
    def tearDownClass(cls):
        cls.responder.__exit__(None, None, None)

    def check_table(self, cases, args=("-z", "0")):
        for name, sends, status, stdout in cases:
            with self.subTest(name):
                type(self).answer = sends
                run = run_tikora([*args, SERVER])
                self.assertEqual((run.returncode, run.stdout, run.stderr), (status, stdout, ""),
                                 run)

    def table(self, cases):
        """The rows of a table of cases.py, each reply sent as it says (bytes at once)."""
        return [(name, [Send(reply)] if isinstance(reply, bytes) else reply, status, stdout)
                for name, reply, status, stdout in at_server(cases, SERVER)]

    def test_every_length(self):
        # The table every platform runs, and 1500 bytes, which only the loopback here carries
        # whole.
        self.check_table(self.table(LENGTHS) + [
            ("1500 bytes", [Send(server_packet(T_2024) + os.urandom(1500 - 48))], 0,
             time_line(T_2024, server=SERVER))])

    def test_every_mode_with_every_leap_indicator(self):
        self.check_table(self.table(modes_and_leap_indicators()))

    def test_odd_strata(self):
        cases = [(f"stratum {s}", [Send(server_packet(T_2024, stratum=s))],
                  *((1, trace_to_the_checks(T_2024, 0) + KISS_OF_DEATH) if s == 0 else
                    (0, verbose_trace(SERVER, stratum=s))))
                 for s in (0, 1, 15, 16, 255)]
        self.check_table(cases, args=("-v", "-z", "0"))

    def test_odd_transmit_times(self):
        cases = [("transmit 0", [Send(server_packet(0))], 1, trace_to_the_checks(0, 2) + ZERO_TIME)]
        cases += [(f"transmit {t}", [Send(server_packet(t))], 0,
                   verbose_trace(SERVER, ntp_seconds=t))
                  for t in (1, 2**31, 2**32 - 1)]
        self.check_table(cases, args=("-v", "-z", "0"))
        # The same times at the far ends of a fixed offset: the shift wraps like the rest.
        cases = [(f"transmit {t} at {offset}", [Send(server_packet(t))], 0,
                  time_line(t, offset, server=SERVER))
                 for t in (1, 2**31, 2**32 - 1) for offset in (-2147483647, 2147483647)]
        for name, sends, status, stdout in cases:
            with self.subTest(name):
                type(self).answer = sends
                offset = name.rsplit(" ", 1)[1]
                run = run_tikora(["-z", offset, SERVER])
                self.assertEqual((run.returncode, run.stdout), (status, stdout), run)


class Flood:
    """Sends server replies carrying T_1999 to a client from foreign sources, paced at about
    `rate` datagrams a second from each, for `seconds` or until it is closed."""

    SOURCES = [("127.0.0.2", 123), ("127.0.0.1", 1123)]

    def __init__(self, seconds=6.5, rate=2000):
        self.seconds = seconds
        self.rate = rate
        self.sent = 0
        self.sockets = []
        for source in self.SOURCES:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(source)
            self.sockets.append(s)
        self.threads = []
        self.stopped = threading.Event()

    def start(self, client):
        thread = threading.Thread(target=self._flood, args=(client,), daemon=True)
        self.threads.append(thread)
        thread.start()

    def _flood(self, client):
        packet = server_packet(T_1999, stratum=1)
        started = time.monotonic()
        step = 10 / self.rate  # ten datagrams from each source per step
        next_step = started
        while time.monotonic() - started < self.seconds and not self.stopped.is_set():
            for _ in range(10):
                for s in self.sockets:
                    try:
                        s.sendto(packet, client)
                        self.sent += 1
                    except OSError:
                        pass  # the client's queue is full, or it has gone
            next_step += step
            pause = next_step - time.monotonic()
            if pause > 0:
                time.sleep(pause)

    def close(self):
        self.stopped.set()
        for thread in self.threads:
            thread.join()
        for s in self.sockets:
            s.close()


class Floods(unittest.TestCase):
    def run_flooded(self, real_reply):
        flood = Flood()

        def handler(request, client):
            flood.start(client)
            return real_reply

        try:
            with Responder(handler):
                cpu_before = child_cpu_seconds()
                run = run_tikora(["-z", "0", SERVER])
                cpu = child_cpu_seconds() - cpu_before
        finally:
            flood.close()
        return run, cpu, flood.sent

    def test_a_flood_from_elsewhere_neither_ends_nor_stretches_the_wait(self):
        run, cpu, sent = self.run_flooded([])
        self.assertEqual((run.returncode, run.stdout, run.stderr), (1, TIMEOUT, ""), run)
        self.assertGreaterEqual(run.seconds, 5.0, run)
        # A wait begun again with each datagram would never end while the flood lasts: 7 s
        # catches that and leaves a loaded machine its room.
        self.assertLess(run.seconds, 7.0, run)
        self.assertGreater(sent, 10000)  # the flood ran at its pace for the whole wait
        # Each foreign datagram costs one wake-up and one receive: a few microseconds, even
        # under the sanitizers. A wait that spun instead of sleeping would use the whole five
        # seconds.
        self.assertLess(cpu, 1.0, f"{cpu:.3f}s of CPU for {sent} datagrams")
        print(f"\nflood: {sent} foreign datagrams, {cpu:.3f}s CPU in {run.seconds:.2f}s",
              file=sys.stderr)

    def test_short_datagrams_from_the_servers_own_address_never_end_the_wait(self):
        # A forger who cannot see the request needs no nonce for a datagram too short to be an
        # answer; sent from the server's address and port to the client's own port (which the
        # forger is granted here) every millisecond, none may end the wait before the server's
        # late answer.
        with Responder(lambda request, client: [Send(server_packet(T_2024),
                                                     delay=REAL_REPLY_DELAY)]) as server:
            server.spray(FORGED_SHORT, None, 0.001, REAL_REPLY_DELAY + 0.5)
            run = run_tikora(["-z", "0", SERVER])
        self.assertEqual((run.returncode, run.stdout, run.stderr),
                         (0, time_line(T_2024, server=SERVER), ""), run)
        self.assertGreaterEqual(run.seconds, REAL_REPLY_DELAY, run)
        asked = server.requests_at[0][0]
        before = [at for at, _ in server.sprayed if at < asked + REAL_REPLY_DELAY]
        self.assertGreater(len(before), 500, len(before))

    def test_the_real_reply_gets_through_a_flood(self):
        run, cpu, sent = self.run_flooded([Send(server_packet(T_2024), delay=1.0)])
        self.assertEqual((run.returncode, run.stdout), (0, time_line(T_2024, server=SERVER)),
                         run)
        self.assertLess(run.seconds, 2.0, run)


RESOLVER_FILES = {
    "hosts": "127.0.0.1 localhost %n%s%x.test\n",
    "nsswitch.conf": "hosts: files\n",
    "resolv.conf": "nameserver 127.0.0.1\n",
}


class HostileInput(unittest.TestCase):
    def test_server_arguments(self):
        huge = "n" * 65536
        cases = [
            ("64 KiB name", [huge], 1, f"Failed to resolve hostname: {huge}\n"),
            ("64 KiB name, verbose", ["-v", huge], 1, f"Failed to resolve hostname: {huge}\n"),
            ("format sequences", ["%s%n%x%%%999999d"], 1,
             "Failed to resolve hostname: %s%n%x%%%999999d\n"),
            ("empty", [""], 1, "Failed to resolve hostname: \n"),
            ("format sequences that resolve", ["%n%s%x.test"], 0,
             time_line(T_2024, server="%n%s%x.test")),
        ]
        for name, args, status, stdout in cases:
            with self.subTest(name):
                with Responder(lambda request, client: [Send(server_packet(T_2024))]):
                    with PrivateEtc(files=RESOLVER_FILES) as etc:
                        run = run_tikora(["-z", "0", *args], wrapper=etc.wrapper())
                self.assertEqual((run.returncode, run.stdout, run.stderr), (status, stdout, ""),
                                 run)

    def test_tz_values(self):
        long_path = ":/usr/share/zoneinfo/" + "./" * 2000 + "Asia/Kolkata"  # under PATH_MAX
        # The C library reads a TZ that names no zone file and is no rule as UTC.
        cases = [
            ("garbage", "garbage<<>>!!", 0),
            ("format sequences", "%s%n%x", 0),
            ("64 KiB", "A" * 65536, 0),
            ("64 KiB of format sequences", "%n" * 32768, 0),
            ("a 4 KiB path to a zone", long_path, 19800),
        ]
        for name, tz, offset in cases:
            with self.subTest(name):
                with Responder(lambda request, client: [Send(server_packet(T_2024))]):
                    run = run_tikora(["-v", SERVER], env=base_environment(tz=tz))
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.stdout,
                                 "[INFO] Using timezone from ENV:TZ\n" +
                                 verbose_trace(SERVER, offset=offset), run)


if __name__ == "__main__":
    harness.enter_private_namespaces()
    unittest.main(verbosity=2)
