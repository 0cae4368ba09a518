#!/usr/bin/env python3
"""The built program against our own responder: the exchange, the reply checks, the wait."""

import socket
import struct
import subprocess
import unittest

import harness
from cases import (ACCEPTED_VARIANTS, BAD_REPLIES, GOOD, HELP_AND_BAD_OFFSETS,
                   OPTION_SCAN, STRAYS, T_2024, TIMEOUT, dotted_address_cases, time_line,
                   verbose_trace)
from harness import PrivateEtc, base_environment, run_tikora, start_tikora
from expected_text import RESOLVER_HINT, SEND_HINT
from ntp_responder import Responder, Send, answer_with, echoed, request_nonce, server_packet

from addresses import LINUX_ADDRESS  # the address the typed-address table names

# Names resolve from this hosts file alone, so no lookup ever leaves the namespace.
RESOLVER_FILES = {
    "hosts": "127.0.0.1 localhost ntp.test\n0.0.0.0 zero.test\n255.255.255.255 allones.test\n",
    "nsswitch.conf": "hosts: files\n",
    "resolv.conf": "nameserver 127.0.0.1\n",
}


def datagram_to(raw, port):
    """The payload and source port of the next UDP datagram to `port` that the raw UDP socket
    `raw` sees."""
    while True:
        packet = raw.recv(65535)
        header = (packet[0] & 0x0F) * 4
        source, destination = struct.unpack(">HH", packet[header:header + 4])
        if destination == port:
            return packet[header + 8:], source


def port_unreachable(raw, port):
    """Waits until the raw ICMP socket `raw` sees a port unreachable for a datagram that was
    sent from `port`."""
    while True:
        packet = raw.recv(65535)
        header = (packet[0] & 0x0F) * 4
        kind, code = packet[header:header + 2]
        quoted = packet[header + 8:]  # the datagram's IP header and first 8 bytes
        quoted_header = (quoted[0] & 0x0F) * 4
        (source,) = struct.unpack(">H", quoted[quoted_header:quoted_header + 2])
        if (kind, code, source) == (3, 3, port):
            return


class Exchange(unittest.TestCase):
    def test_good_reply_shows_the_time_and_the_request_is_the_client_packet(self):
        with Responder(answer_with(GOOD)) as server:
            runs = [run_tikora(["-z", "0", "127.0.0.1"]) for _ in range(2)]
        for run in runs:
            self.assertEqual(run.returncode, 0, run)
            self.assertEqual(run.stdout, "Time from 127.0.0.1: 01-Jan-24 00:00:00\n")
            self.assertEqual(run.stderr, "")
        self.assertEqual(len(server.requests), 2)
        nonces = [request_nonce(request) for request, _ in server.requests]
        self.assertNotIn(None, nonces, server.requests)
        # Each run a nonce of its own: one taken twice would let a forger replay an answer.
        self.assertNotEqual(nonces[0], nonces[1])
        self.assertEqual(server.requests[0][1][0], "127.0.0.1")

    def test_verbose_trace(self):
        with Responder(answer_with(server_packet(T_2024, stratum=3))):
            run = run_tikora(["-v", "-z", "-18000", "127.0.0.1"])
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.stdout, verbose_trace("127.0.0.1", stratum=3, offset=-18000))

    def test_bad_replies(self):
        # The table the AROS suites run too.
        for name, packet, line in BAD_REPLIES:
            with self.subTest(name):
                with Responder(answer_with(packet)):
                    run = run_tikora(["-z", "0", "127.0.0.1"])
                self.assertEqual((run.returncode, run.stdout), (1, line), run)

    def test_accepted_variants(self):
        for name, packet in ACCEPTED_VARIANTS:
            with self.subTest(name):
                with Responder(answer_with(packet)):
                    run = run_tikora(["-z", "0", "127.0.0.1"])
                self.assertEqual((run.returncode, run.stdout),
                                 (0, time_line(T_2024, server="127.0.0.1")), run)


class Waiting(unittest.TestCase):
    def test_a_silent_server_times_out_after_five_seconds(self):
        with Responder(lambda request, client: []) as server:
            run = run_tikora(["-z", "0", "127.0.0.1"])
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.stdout, TIMEOUT)
        self.assertEqual(len(server.requests), 1)
        self.assertGreaterEqual(run.seconds, 5.0)
        self.assertLess(run.seconds, 5.5)

    def test_the_port_unreachable_of_a_closed_port_does_not_end_the_wait(self):
        # With nothing on port 123 the kernel answers the request with ICMP port unreachable.
        # The socket is not connected, so the kernel does not pass it on: the wait goes on, and
        # an answer sent after it is still taken. Raw sockets show the request (its nonce and
        # the client's port) and the ICMP message.
        with socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP) as udp, \
                socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP) as icmp:
            udp.settimeout(5)
            icmp.settimeout(5)
            tikora = start_tikora(["-z", "0", "127.0.0.1"])
            try:
                request, client_port = datagram_to(udp, 123)
                port_unreachable(icmp, client_port)
                with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as server:
                    server.bind(("127.0.0.1", 123))
                    server.sendto(echoed(GOOD, request), ("127.0.0.1", client_port))
                stdout, stderr = tikora.communicate(timeout=10)
            finally:
                if tikora.poll() is None:
                    tikora.kill()
                    tikora.communicate()
        self.assertEqual((tikora.returncode, stdout.decode(), stderr.decode()),
                         (0, "Time from 127.0.0.1: 01-Jan-24 00:00:00\n", ""))

    def test_stray_datagrams_before_the_reply_are_dropped(self):
        # The strays every platform's suite sends; and a forger's, which can come from the
        # server's own address and port: what it cannot send is the nonce of a request it
        # never saw.
        strays = [(name, source("127.0.0.1"), True) for name, source in STRAYS]
        for name, source, echo in strays + [
                ("the server's address, not the request's nonce", None, False)]:
            with self.subTest(name):
                def handler(request, client):
                    return [Send(server_packet(T_2024 - 86400 * 400), source=source, echo=echo),
                            Send(GOOD, delay=0.05)]
                with Responder(handler):
                    run = run_tikora(["-z", "0", "127.0.0.1"])
                self.assertEqual(run.returncode, 0, run)
                self.assertEqual(run.stdout, "Time from 127.0.0.1: 01-Jan-24 00:00:00\n")


class Resolution(unittest.TestCase):
    def run_with_hosts(self, args):
        with PrivateEtc(files=RESOLVER_FILES) as etc:
            return run_tikora(args, wrapper=etc.wrapper())

    def test_names_resolve_and_the_trace_shows_the_address(self):
        with Responder(answer_with(GOOD)):
            run = self.run_with_hosts(["-v", "-z", "0", "ntp.test"])
        self.assertEqual(run.returncode, 0, run)
        self.assertIn("[INFO] Sending SNTP query to ntp.test (Port 123) as 127.0.0.1...\n",
                      run.stdout)
        self.assertTrue(run.stdout.endswith("Time from ntp.test: 01-Jan-24 00:00:00\n"))

    def test_resolution_failures(self):
        cases = [
            ("0.0.0.0", RESOLVER_HINT),
            ("zero.test", RESOLVER_HINT),
            ("allones.test", RESOLVER_HINT),
            ("unknown.test", ""),
            ("", ""),
            ("pool.ntp.org", ""),
        ]
        for server, hint in cases:
            with self.subTest(server=server):
                with Responder(answer_with(GOOD)) as responder:
                    run = self.run_with_hosts(["-z", "0", server])
                self.assertEqual(run.returncode, 1, run)
                self.assertEqual(run.stdout, f"Failed to resolve hostname: {server}\n" + hint)
                self.assertEqual(responder.requests, [])

    def test_a_text_is_an_address_only_where_the_c_library_reads_one(self):
        # The table of typed addresses that hosted AROS and the board run too.
        with Responder(answer_with(GOOD), (LINUX_ADDRESS, 123)) as responder:
            cases = dotted_address_cases()
            for text, status, stdout in cases:
                with self.subTest(text=text):
                    run = self.run_with_hosts(["-z", "0", text])
                    self.assertEqual((run.returncode, run.stdout), (status, stdout), run)
        self.assertEqual(len(responder.requests), sum(status == 0 for _, status, _ in cases))

    def test_the_default_server_is_asked_without_arguments(self):
        run = self.run_with_hosts([])
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.stdout, "Failed to resolve hostname: pool.ntp.org\n")


class LookupBeforeTheWait(unittest.TestCase):
    """The five seconds start at the send. A name is looked up before it, for as long as the
    resolver takes; a dotted address needs no lookup, which is what boot scripts rely on."""

    def test_a_name_server_that_never_answers_holds_up_a_name_but_not_an_address(self):
        # One try of six seconds: the C library counts them whole, and six is the fewest that
        # outlast the five seconds of the wait (its default is two tries of five).
        files = {"hosts": "127.0.0.1 localhost\n", "nsswitch.conf": "hosts: files dns\n",
                 "resolv.conf": "nameserver 127.0.0.1\noptions timeout:6 attempts:1\n"}

        def queries(sink):
            count = 0
            while True:
                try:
                    sink.recv(512)
                    count += 1
                except BlockingIOError:
                    return count

        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sink:
            sink.bind(("127.0.0.1", 53))  # takes every query and never answers
            sink.setblocking(False)
            with PrivateEtc(files=files) as etc, Responder(answer_with(GOOD)) as responder:
                by_name = run_tikora(["-z", "0", "ntp.test"], wrapper=etc.wrapper(), timeout=60)
                asked_for_the_name = queries(sink)
                by_address = run_tikora(["-z", "0", "127.0.0.1"], wrapper=etc.wrapper())
                asked_for_the_address = queries(sink)
        self.assertEqual((by_name.returncode, by_name.stdout),
                         (1, "Failed to resolve hostname: ntp.test\n"), by_name)
        # The resolver's six seconds (to its clock's millisecond): past the five seconds the
        # query itself may wait, which have not started.
        self.assertGreaterEqual(by_name.seconds, 5.9, by_name)
        self.assertLess(by_name.seconds, 9, by_name)
        self.assertGreater(asked_for_the_name, 0)
        self.assertEqual(len(responder.requests), 1)  # only the run by address reached it
        self.assertEqual((by_address.returncode, by_address.stdout),
                         (0, "Time from 127.0.0.1: 01-Jan-24 00:00:00\n"), by_address)
        self.assertLess(by_address.seconds, 2, by_address)
        self.assertEqual(asked_for_the_address, 0)


class Sending(unittest.TestCase):
    def test_a_send_refused_with_eacces_gives_the_hint(self):
        run = run_tikora(["-z", "0", "127.255.255.255"])
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.stderr, "Failed to send data: Permission denied\n")
        self.assertEqual(run.stdout, "  (errno=13)\n" + SEND_HINT)

    def test_a_failing_standard_output_does_not_change_the_reported_error(self):
        with open("/dev/full", "wb") as full:
            run = run_tikora(["-v", "-z", "0", "127.255.255.255"], stdout=full)
        self.assertEqual(run.returncode, 1, run)
        self.assertEqual(run.stderr, "Failed to send data: Permission denied\n")

    def test_lines_keep_their_order_through_one_pipe(self):
        done = subprocess.run(harness.command(["-v", "-z", "0", "127.255.255.255"]),
                              env=base_environment(), stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
        lines = done.stdout.decode().splitlines()
        self.assertEqual(lines[:3], [
            "[INFO] Sending SNTP query to 127.255.255.255 (Port 123) as 127.255.255.255...",
            "Failed to send data: Permission denied",
            "  (errno=13)"])


class CommandLine(unittest.TestCase):
    def test_help_and_bad_offsets_send_nothing(self):
        # The tables the AROS suites run too, with a server named after them here.
        for args, status, stdout in HELP_AND_BAD_OFFSETS + OPTION_SCAN:
            with self.subTest(args=args):
                with Responder(answer_with(GOOD)) as server:
                    run = run_tikora([*args, "127.0.0.1"])
                self.assertEqual((run.returncode, run.stdout), (status, stdout), run)
                self.assertEqual(server.requests, [])

    def test_the_last_server_and_the_last_offset_win(self):
        with Responder(answer_with(GOOD)):
            run = run_tikora(["-z", "60", "192.0.2.1", "-x", "-z", "3600", "127.0.0.1"])
        self.assertEqual(run.returncode, 0, run)
        self.assertEqual(run.stdout, "Time from 127.0.0.1: 01-Jan-24 01:00:00\n")


if __name__ == "__main__":
    harness.enter_private_namespaces()
    unittest.main(verbosity=2)
