#!/usr/bin/env python3
"""A small, scriptable SNTP responder for the end-to-end tests, and a plain one for demos.

As a library: Responder(handler) listens on 127.0.0.1:123 and calls handler(request, client)
for every datagram; the handler returns what to send back, as Send records (bytes, an
optional delay, an optional source address other than the server's own). As every NTP server
does, the responder copies the request's transmit time (bytes 40-47) into each answer's
originate field (bytes 24-31), unless a Send says echo=False: a forger's datagram, or a server
that does not copy it.

As a program: `ntp_responder.py --serve` answers every request with this host's clock, like a
stratum 2 server, until it is stopped; with `--time 2024-01-01T00:00:00Z` every answer carries
that fixed time instead, so a run can be shown and repeated to the second.
"""

import argparse
import calendar
import socket
import struct
import sys
import threading
import time

__all__ = ["NTP_TO_UNIX", "REQUEST_HEAD", "NONCE_SIZE", "request_nonce", "server_packet", "Send",
           "echoed", "Responder", "answer_with", "in_turn"]

NTP_TO_UNIX = 2208988800  # seconds from 1900 (NTP's era 0) to 1970 (Unix time)
# What Tikora sends: LI 0, version 4, client mode, zeros, then its nonce as the transmit time
# (bytes 40-47), which a server copies into its reply's originate field.
REQUEST_HEAD = bytes([0x23]) + bytes(39)
NONCE_SIZE = 8
SERVER = ("127.0.0.1", 123)


def request_nonce(request):
    """The nonce of a datagram shaped as Tikora's request, else None."""
    head = len(REQUEST_HEAD)
    if len(request) == head + NONCE_SIZE and request[:head] == REQUEST_HEAD:
        return request[head:]
    return None


def server_packet(transmit, header=0x24, stratum=2, length=48, fraction=0, reference=b"LOCL"):
    """A server reply: LI/VN/mode header byte, stratum, reference ID and transmit time."""
    packet = bytearray(48)
    packet[0] = header
    packet[1] = stratum
    packet[2] = 6    # poll
    packet[3] = 0xEC  # precision, about a microsecond
    packet[12:16] = reference[:4].ljust(4, b"\0")
    packet[16:24] = struct.pack(">II", transmit, 0)  # reference timestamp
    # Originate (24-31) is the client's transmit time: the Responder copies it in per request.
    packet[32:40] = struct.pack(">II", transmit, 0)  # receive
    packet[40:48] = struct.pack(">II", transmit, fraction)  # transmit
    if length <= 48:
        return bytes(packet[:length])
    return bytes(packet) + bytes(length - 48)


class Send:
    def __init__(self, data, delay=0.0, source=None, echo=True):
        self.data = data
        self.delay = delay
        self.source = source  # None: from the server's own address and port
        self.echo = echo  # copy the request's transmit time into the originate field


def echoed(data, request):
    """`data` with the request's transmit time (bytes 40-47) as its originate field (24-31), as a
    server answers; data too short to hold the field, or a request too short to have one, as
    they are."""
    if len(data) < 32 or len(request) < 48:
        return data
    return data[:24] + request[40:48] + data[32:]


class Responder:
    """Listens on `address` in a background thread and answers through `handler`."""

    def __init__(self, handler, address=SERVER):
        self.handler = handler
        self.address = address
        self.requests = []  # (bytes, client address) for every datagram received
        self.requests_at = []  # (monotonic time, bytes) for the same datagrams
        self.sprayed = []  # (monotonic time, destination) for each datagram of spray()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind(address)
        self._others = {}
        self._stop = threading.Event()
        self._threads = []
        self._listener = threading.Thread(target=self._listen, daemon=True)

    def __enter__(self):
        self._listener.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._listener.join()
        for thread in self._threads:
            thread.join(timeout=10)
        self._sock.close()
        for other in self._others.values():
            other.close()

    def _listen(self):
        self._sock.settimeout(0.05)
        while not self._stop.is_set():
            try:
                request, client = self._sock.recvfrom(4096)
            except (socket.timeout, OSError):
                continue
            self.requests_at.append((time.monotonic(), request))
            self.requests.append((request, client))
            sends = [Send(echoed(send.data, request) if send.echo else send.data, send.delay,
                          send.source, send.echo)
                     for send in self.handler(request, client) or []]
            worker = threading.Thread(target=self._answer, args=(sends, client), daemon=True)
            self._threads.append(worker)
            worker.start()

    def spray(self, data, destinations, interval, seconds):
        """A blind forger's datagrams beside the answers, from the server's own address and
        port: from the first request on, for `seconds`, `data` to each of `destinations` in
        turn, to each again every `interval` seconds, in a thread of its own. `data` is one
        datagram or a list of them, taken in turn from one round of the destinations to the
        next; `destinations` None is the first request's own client (a forger that somehow
        knows the port, and still not the nonce). They go evenly, one every
        interval/len(destinations) seconds, and one whose moment has passed is left out rather
        than sent in a burst with the next: AROSTCP keeps 16 read requests on an interface
        (sana2config.c), and hosted AROS's tap.device drops a frame that finds none waiting,
        the real reply among them. What went is in .sprayed: (monotonic time, destination)
        for each datagram."""
        payloads = [data] if isinstance(data, (bytes, bytearray)) else list(data)
        count = 1 if destinations is None else len(destinations)
        step = interval / count

        def send():
            while not self.requests:
                if self._stop.wait(0.001):
                    return
            targets = [self.requests[0][1]] if destinations is None else destinations
            started = time.monotonic()
            for n in range(int(seconds / step)):
                due = started + n * step
                late = time.monotonic() - due
                if late > step:
                    continue
                if late < 0 and self._stop.wait(-late):
                    return
                destination = targets[n % count]
                try:
                    self._sock.sendto(payloads[n // count % len(payloads)], destination)
                except OSError:
                    return
                self.sprayed.append((time.monotonic(), destination))

        worker = threading.Thread(target=send, daemon=True)
        self._threads.append(worker)
        worker.start()

    def _socket_for(self, source):
        if source is None or tuple(source) == tuple(self.address):
            return self._sock
        if source not in self._others:
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            other.bind(source)
            self._others[source] = other
        return self._others[source]

    def _answer(self, sends, client):
        started = time.monotonic()
        for send in sends:
            wait = started + send.delay - time.monotonic()
            if wait > 0 and self._stop.wait(wait):
                return
            try:
                self._socket_for(send.source).sendto(send.data, client)
            except OSError:
                return


def answer_with(packet_bytes, **send_options):
    """A handler that answers every request with the same bytes."""
    return lambda request, client: [Send(packet_bytes, **send_options)]


def in_turn(*answers):
    """A handler that answers the n-th request with the n-th list of Sends (bytes alone for one
    Send at once; [] for none), and nothing after the last."""
    queue = [[Send(a) if isinstance(a, bytes) else a for a in (answer if isinstance(
        answer, list) else [answer])] for answer in answers]
    return lambda request, client: queue.pop(0) if queue else []


# Times as the program reads a transmit timestamp: 32-bit NTP seconds taken to be Unix seconds
# from 1970-01-01 to 2106-02-07 06:28:15 UTC (the era after 2036 included). A fixed time outside
# that span would come back as another date, so it is refused.
LATEST_UNIX_SECONDS = 2**32 - 1
TIME_FORMAT = "%Y-%m-%dT%H:%M:%SZ"


def fixed_time(text):
    """--time's value, UTC in the form 2024-01-01T00:00:00Z, as Unix seconds."""
    try:
        seconds = calendar.timegm(time.strptime(text, TIME_FORMAT))
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not a UTC time of the form 2024-01-01T00:00:00Z") from None
    if not 0 <= seconds <= LATEST_UNIX_SECONDS:
        raise argparse.ArgumentTypeError(
            f"{text!r} is outside 1970-01-01T00:00:00Z to 2106-02-07T06:28:15Z")
    return seconds


def serve(address, port, unix_seconds=None):
    """Answers every client request until stopped: with this host's clock, or with the fixed
    time `unix_seconds` (whole seconds, no fraction) when it is given."""
    def answer(request, client):
        if len(request) < 48 or (request[0] & 7) != 3:
            return []
        if unix_seconds is None:
            now = time.time()
            seconds, fraction = int(now), int((now % 1) * 2**32)
        else:
            seconds, fraction = unix_seconds, 0
        transmit = (seconds + NTP_TO_UNIX) % 2**32
        return [Send(server_packet(transmit, stratum=2, fraction=fraction))]

    try:
        responder = Responder(answer, (address, port))
    except OSError as error:
        sys.exit(f"ntp_responder.py: cannot listen on {address}:{port}: {error.strerror}")
    what = ("the host clock" if unix_seconds is None else
            time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(unix_seconds)))
    with responder:
        print(f"serving {what} on {address}:{port}", flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--serve", action="store_true",
                        help="answer requests until stopped, with this host's clock or --time")
    parser.add_argument("--time", type=fixed_time, metavar="YYYY-MM-DDTHH:MM:SSZ",
                        help="answer with this fixed UTC time instead of the host's clock")
    parser.add_argument("--address", default=SERVER[0])
    parser.add_argument("--port", type=int, default=SERVER[1])
    options = parser.parse_args()
    if not options.serve:
        parser.error("nothing to do without --serve")
    serve(options.address, options.port, options.time)
    sys.exit(0)
