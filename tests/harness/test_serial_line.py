#!/usr/bin/env python3
"""The serial transport's line (aros.serial.SerialLine) against a stand-in for the Pi's end, on
a pty, with no AROS: a PL011 whose receive FIFO holds 16 bytes and drops what comes on top of a
full one, read by an ECON: that echoes each byte it takes and reads nothing while the Shell
runs the line it just read. QEMU's PL011 holds its pty back and never overruns, so this is
where the pacing shows: what is typed in bursts larger than the FIFO must arrive whole, and the
same bytes written unpaced must not (or the stand-in could not tell)."""

import os
import threading
import time
import unittest
import zlib

from aros.common import AROSError
from aros.serial import FIFO_BYTES, HEX_BYTES, READY, SerialLine, hex_lines

# How long the stand-in's Shell takes over each line it read before it reads again.
COMMAND_SECONDS = 0.02


class FifoBoard:
    """The board's end of the pty `master`: every byte on the wire goes into a FIFO of
    FIFO_BYTES (an overrun loses it); a reader takes them from the FIFO one by one, echoes each
    (a newline as CR LF, as ECON: does), and after each newline is busy COMMAND_SECONDS."""

    def __init__(self, master):
        self.master = master
        self.fifo = bytearray()
        self.received = bytearray()  # what the reader took, in order
        self.overruns = 0
        self.lock = threading.Lock()
        self.stop = False
        self.threads = [threading.Thread(target=self.wire, daemon=True),
                        threading.Thread(target=self.reader, daemon=True)]
        for thread in self.threads:
            thread.start()

    def wire(self):
        while not self.stop:
            try:
                chunk = os.read(self.master, 4096)
            except OSError:
                return
            with self.lock:
                for byte in chunk:
                    if len(self.fifo) < FIFO_BYTES:
                        self.fifo.append(byte)
                    else:
                        self.overruns += 1

    def reader(self):
        while not self.stop:
            with self.lock:
                byte = self.fifo.pop(0) if self.fifo else None
            if byte is None:
                time.sleep(0.0005)
                continue
            self.received.append(byte)
            os.write(self.master, b"\r\n" if byte == 10 else bytes([byte]))
            if byte == 10:
                time.sleep(COMMAND_SECONDS)

    def say(self, text):
        os.write(self.master, text.encode())

    def close(self):
        self.stop = True


class Pacing(unittest.TestCase):
    def setUp(self):
        self.master, slave = os.openpty()
        # Held open throughout: a pty's master reads EIO while no one has its other end.
        self.addCleanup(os.close, slave)
        self.line = SerialLine(os.ttyname(slave))
        self.board = FifoBoard(self.master)
        self.addCleanup(os.close, self.master)
        self.addCleanup(self.board.close)
        self.addCleanup(self.line.close)

    def test_a_script_typed_in_bursts_larger_than_the_fifo_arrives_whole(self):
        lines = [f"Echo \"line {n}: ".encode() + b"x" * (40 + 7 * n) + b'"' for n in range(20)]
        data = bytes(range(256)) * 3
        lines += hex_lines(data)
        self.line.type(lines)
        expected = b"".join(line + b"\n" for line in lines)
        self.assertEqual(bytes(self.board.received), expected)
        self.assertEqual(self.board.overruns, 0)
        # Whole hex lines, each far over the FIFO: what hex-load reads back.
        self.assertTrue(all(len(line) == 2 * HEX_BYTES for line in lines[21:-2]))
        self.assertEqual(zlib.crc32(b"".join(bytes.fromhex(line.decode())
                                             for line in lines[21:-1])), zlib.crc32(data))

    def test_the_same_bytes_unpaced_overrun_the_fifo(self):
        # The stand-in's own check: without the pacing its FIFO loses bytes.
        data = b"".join(f"Echo \"line {n}: ".encode() + b"x" * 60 + b'"\n' for n in range(10))
        os.write(self.line.fd, data)
        time.sleep(1)
        self.assertGreater(self.board.overruns, 0)
        self.assertLess(len(self.board.received), len(data))

    def test_ready_lines_are_counted_as_they_come(self):
        self.assertIsNone(self.line.wait_ready(0, 0.2))
        self.board.say(f"AROS boots\r\n{READY[:5]}")
        time.sleep(0.1)
        self.board.say(f"{READY[5:]}\r\n2> ")
        self.assertEqual(self.line.wait_ready(0, 5), 1)
        self.assertIsNone(self.line.wait_ready(1, 0.2))

    def test_a_board_that_stops_echoing_is_an_error(self):
        self.board.close()  # nothing reads the FIFO any more
        time.sleep(0.05)
        with self.assertRaises(AROSError) as caught:
            self.line.type([b"x" * 100], echo_seconds=0.5)
        self.assertIn("echoed nothing", str(caught.exception))


if __name__ == "__main__":
    unittest.main(verbosity=2)
