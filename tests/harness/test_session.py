#!/usr/bin/env python3
"""The AROS session's logic that needs no AROS, on the host in a second: the Shell's quoting,
the script's lines and checks, the console's marker reader, a job's result from its files, and
the board's reader of show-file's output. The transports' own tests (test_transports.py, on
hosted AROS and on the board) prove the same pieces against AROS itself."""

import os
import shutil
import tempfile
import time
import unittest

import harness
import ntp_peers

from aros import shell
from aros.board import DRIVER_LINE, show_file_output
from aros.common import AROSNoResult, AROSTimeout
from aros.console import Console, Supervisor
from aros.network import LINK, NO_STACK, write_arostcp_config
from aros.session import Batch, Job, Session, job_run

MARKER = b"tikora-runner 0123456789ab"


class Quoting(unittest.TestCase):
    def test_nothing_the_shell_acts_on_is_left_bare(self):
        # Every byte but NUL, alone and between others: inside the quotes, each of " $ ` < > *
        # is escaped by a *, a newline and ESC travel as *n and *e, and nothing else changes.
        for byte in range(1, 256):
            with self.subTest(byte=byte):
                quoted = shell.quote_argument(b"a" + bytes([byte]) + b"b")
                self.assertTrue(quoted.startswith(b'"a') and quoted.endswith(b'b"'), quoted)
                inner = quoted[2:-2]
                expected = {ord("\n"): b"*n", 0x1B: b"*e"}.get(byte)
                if expected is None:
                    expected = (b"*" if bytes([byte]) in b'"$`<>*' else b"") + bytes([byte])
                self.assertEqual(inner, expected)

    def test_what_no_shell_line_can_carry_is_refused(self):
        with self.assertRaises(ValueError):
            shell.quote_argument("nul\0byte")
        for line in (b"Echo a\nEcho b", b"Echo a\0", b"x" * (shell.SHELL_LINE_MAX + 1)):
            with self.subTest(line=line[:20]):
                with self.assertRaises(ValueError):
                    shell.check_script_lines([line])
        shell.check_script_lines([b"x" * shell.SHELL_LINE_MAX])

    def test_an_extra_line_s_output_goes_right_after_the_command_name(self):
        # At the end of the line it would leave a blank in SetEnv's value.
        cases = [("SetEnv TZ CET-1", b"SetEnv >f TZ CET-1"), ("Date", b"Date >f"),
                 ("Run Execute ENV:Breaker", b"Run >f Execute ENV:Breaker")]
        for line, expected in cases:
            with self.subTest(line=line):
                self.assertEqual(shell.redirected(line, "f"), expected)


class ShellModel:
    """Runs a job's lines as the AROS Shell would, as far as their effect on the batch goes: a
    command's output goes to its > file (with-stderr's standard error to the file after it, its
    input from the < one), $RC is the RC of the command before (Echo's own is 0), If WARN runs
    its block when RC is 5 or more, Skip End leaves the script. `results` gives each command,
    its line without the redirections, a list of (stdout, stderr, RC), one for each time it
    runs. `timeline` is what happened, in order: ("ran", command) and ("console", text)."""

    def __init__(self, results):
        self.results = {command: list(outputs) for command, outputs in results.items()}
        self.files, self.timeline, self.inputs, self.rc = {}, [], {}, 0

    def run(self, lines):
        skipping = False
        for line in (line.decode() for line in lines):
            if line == "EndIf":
                skipping = False
            elif skipping:
                continue
            elif line == "If WARN":
                skipping = self.rc < 5
            elif line.strip() == "Skip End":
                return
            else:
                self.command(line.strip())

    def command(self, line):
        words = line.split(" ")
        stdin = words.pop(1)[1:] if words[0] == "with-stderr" else None
        output = words.pop(1)[1:] if len(words) > 1 and words[1].startswith(">") else None
        if words[0] == "Echo":
            text = " ".join(words[1:]).strip('"').replace("$RC", str(self.rc)) + "\n"
            stdout, stderr, self.rc = text, "", 0
            if output is None:
                self.timeline.append(("console", text.rstrip("\n")))
        else:
            errors = words.pop(1) if words[0] == "with-stderr" else None
            command = " ".join(words[1:] if words[0] == "with-stderr" else words)
            self.timeline.append(("ran", command))
            self.inputs[command] = stdin
            stdout, stderr, self.rc = self.results[command].pop(0)
            if errors is not None:
                self.files[errors] = stderr.encode()
        if output is not None:
            self.files[output] = stdout.encode()


class Script(unittest.TestCase):
    """What a job's lines must do, run through a model of the Shell: leave the program's and
    each extra line's output and RC where job_run reads them back, in the files the transport
    collects; set the locale's offset before anything of the job runs and stop the batch when
    it fails; keep the console's markers around the program alone."""

    JOB = Job(["-z", "0"], before=["Date"], after=["Date", "Why"])
    PROGRAM = 'Tikora "-z" "0"'

    def shell(self, job=JOB, offset=-60, offset_rc=0, **results):
        model = ShellModel({f"set-gmt-offset {offset}": [("", "", offset_rc)],
                            "Date": [("Monday 01-Jan-24\n", "", 0), ("Tuesday 02-Jan-24\n", "", 0)],
                            "Why": [("Last command failed\n", "", 5)],
                            self.PROGRAM: [("Time from ...\n", "Failed\n", 10)],
                            "Tikora": [("usage\n", "", 0)], **results})
        model.run(shell.job_lines(MARKER.decode(), 3, job, "Tikora", "R/3", offset))
        return model

    def test_each_output_and_rc_comes_back_from_the_files_the_transport_collects(self):
        model = self.shell()
        self.assertCountEqual(model.files, shell.job_files(self.JOB, "R/3"))
        run = job_run(self.JOB, "R/3", model.files, 1.0, 2.0, "", "", {})
        self.assertEqual((run.returncode, run.stdout, run.stderr), (10, "Time from ...\n",
                                                                    "Failed\n"))
        self.assertEqual([(c.line, c.returncode, c.stdout) for c in run.before + run.after],
                         [("Date", 0, "Monday 01-Jan-24\n"), ("Date", 0, "Tuesday 02-Jan-24\n"),
                          ("Why", 5, "Last command failed\n")])
        # The program reads nothing from the console the script is read from.
        self.assertEqual(model.inputs[self.PROGRAM], "NIL:")

    def test_the_offset_comes_first_and_the_program_alone_between_the_markers(self):
        # A marker's words after the job's number are no part of its timing.
        timeline = [(kind, " ".join(text.split()[:4])) for kind, text in self.shell().timeline]
        self.assertEqual(timeline, [
            ("ran", "set-gmt-offset -60"), ("ran", "Date"),
            ("console", f"{MARKER.decode()} started 3"), ("ran", self.PROGRAM),
            ("console", f"{MARKER.decode()} ended 3"), ("ran", "Date"), ("ran", "Why")])

    def test_an_offset_that_cannot_be_set_stops_the_batch_before_the_job(self):
        model = self.shell(offset_rc=10)
        self.assertEqual(model.timeline, [
            ("ran", "set-gmt-offset -60"),
            ("console", f"{MARKER.decode()} set-up failed: the locale offset of job 3")])
        self.assertEqual(model.files, {})

    def test_a_job_without_an_offset_or_extra_lines_is_the_program_alone(self):
        model = self.shell(Job([]), offset=None)
        self.assertEqual([event for event in model.timeline if event[0] == "ran"],
                         [("ran", "Tikora")])
        run = job_run(Job([]), "R/3", model.files, 1.0, 2.0, "", "", {})
        self.assertEqual((run.returncode, run.stdout, run.before, run.after),
                         (0, "usage\n", [], []))


class StandIn(Session):
    """A transport's pieces as plain markers, to see where the one script builder puts them."""
    name, tool, network_start_ticks, last_line = "a stand-in", "none", 77, "C:Last"

    def setup_lines(self, batch):
        return [b"SETUP"]

    def clock_lines(self, batch):
        return [b"CLOCK"]

    def network_lines(self, batch):
        return [b"DEVICE"]

    def env_folder(self, batch, index):
        return f"E{index}"

    def output_base(self, batch, index):
        return f"O{index}"

    def job_end_lines(self, batch, files):
        return [b"END " + files[0].encode()]


class BatchScript(unittest.TestCase):
    def script(self, jobs, network=LINK):
        batch = Batch(program="/p/Tikora", command_name="Tikora", jobs=jobs, network=network,
                      hosts={}, name_servers=None, timeout=10, keep=False, name="1", folder="f",
                      stage="s", aros_stage="S:")
        lines = shell.batch_script(batch, StandIn()).decode().splitlines()
        return batch.marker, lines

    def test_the_transport_s_lines_go_where_the_flow_wants_them(self):
        marker, lines = self.script([Job(["-v"], locale_offset_minutes=-60), Job([]),
                                     Job([], locale_offset_minutes=300)])
        # The markers first and last, FailAt before anything can fail, the first job's ENV:
        # and offset before the clock, AROSTCP after the transport's device, each job's files
        # handed on as it ends.
        kept = [line for line in lines if not line.startswith(("If ", "  ", "EndIf",
                                                               "Echo >", "with-stderr"))]
        self.assertEqual(kept, [
            f'Echo "{marker} script started"', "FailAt 2147483647", "SETUP",
            "Assign >NIL: ENV: E0", "set-gmt-offset -60", "CLOCK", "DEVICE",
            "Run >T:AROSTCP.log SYS:System/Network/AROSTCP/C/AROSTCP", "wait-port AROSTCP 77",
            f'Echo "{marker} started 0"', f'Echo "{marker} ended 0 $RC"', "END O0.o",
            # A job without an offset after one with an offset gets the default's, 0.
            "Assign >NIL: ENV: E1", "set-gmt-offset 0",
            f'Echo "{marker} started 1"', f'Echo "{marker} ended 1 $RC"', "END O1.o",
            "Assign >NIL: ENV: E2", "set-gmt-offset 300",
            f'Echo "{marker} started 2"', f'Echo "{marker} ended 2 $RC"', "END O2.o",
            "Lab End", f'Echo "{marker} done"', "CD SYS:", "C:Last"])

    def test_no_stack_starts_no_aros_tcp_and_no_offset_sets_none(self):
        _, lines = self.script([Job([]), Job([])], network=NO_STACK)
        self.assertFalse([line for line in lines
                          if "AROSTCP" in line or "DEVICE" in line or "set-gmt" in line], lines)

    def test_a_line_the_shell_cannot_read_refuses_the_batch(self):
        with self.assertRaises(ValueError):
            self.script([Job(["x" * 500])])


class TheSupervisor(unittest.TestCase):
    """The one supervisor of AROSBootstrap, QEMU and the boot test's QEMU, with a shell script
    standing in for the emulator."""

    def supervised(self, script, console_input=b""):
        folder = tempfile.mkdtemp(prefix="tikora-supervisor-")
        self.addCleanup(shutil.rmtree, folder)
        console = Console(MARKER)
        supervisor = Supervisor(["/bin/sh", "-c", script], console,
                                os.path.join(folder, "log"), "a stand-in",
                                console_input=console_input)
        self.addCleanup(supervisor.close)
        return supervisor

    def test_the_hard_limit_kills_it_and_says_where_the_batch_was(self):
        m = MARKER.decode()
        supervisor = self.supervised(f'echo "{m} script started"; echo "{m} started 0"; '
                                     "sleep 60")
        started = time.monotonic()
        with self.assertRaises(AROSTimeout) as caught:
            supervisor.wait(1.0, context=" (here)")
        self.assertLess(time.monotonic() - started, 2.0)
        self.assertIn("a stand-in did not finish within the hard limit of 1 s (the program "
                      "was running); killed it (here)", str(caught.exception))
        self.assertIsNotNone(supervisor.process.poll())

    def test_one_that_stays_after_the_script_s_end_is_stuck(self):
        supervisor = self.supervised(f'echo "{MARKER.decode()} done"; sleep 60')
        started = time.monotonic()
        with self.assertRaises(AROSNoResult) as caught:
            supervisor.wait(30, exit_grace=0.5)
        self.assertLess(time.monotonic() - started, 3.0)
        self.assertIn("did not end after the script's end", str(caught.exception))

    def test_its_input_its_status_and_its_capabilities(self):
        supervisor = self.supervised("read line; echo \"got $line\"; sleep 0.5; exit 3",
                                     console_input=b"hello\n")
        capabilities = supervisor.capabilities()
        self.assertEqual(supervisor.wait(10), 3)
        self.assertIn(b"got hello\n", bytes(supervisor.console.data))
        # setpriv has become the stand-in without CAP_SYS_TIME in any set.
        self.assertTrue(capabilities)
        self.assertFalse(any(value >> ntp_peers.CAP_SYS_TIME & 1
                             for value in capabilities.values()), capabilities)


class NetworkConfiguration(unittest.TestCase):
    def configured(self, **options):
        """The files write_arostcp_config leaves, {name: text}, from a stand-in system folder."""
        with tempfile.TemporaryDirectory() as folder:
            defaults = os.path.join(folder, "System", "System", "Network", "AROSTCP", "db")
            os.makedirs(defaults)
            for name in ("protocols", "services"):
                with open(os.path.join(defaults, name), "w") as f:
                    f.write(f"{name} of the system\n")
            config = os.path.join(folder, "Net")
            write_arostcp_config(config, os.path.join(folder, "System"), "eth0 UP\n",
                                 {"ntp.test": "127.0.2.1"}, **options)
            files = {}
            for name in os.listdir(config):
                with open(os.path.join(config, name)) as f:
                    files[name] = f.read()
            return files

    def test_without_name_servers_the_host_database_alone(self):
        files = self.configured()
        self.assertIn("USENS=NO\n", files["general.config"])
        self.assertNotIn("netdb-myhost", files)
        self.assertNotIn("netdb-myhost", files["netdb"])
        self.assertEqual(files["hosts"], "127.0.2.1 ntp.test\n")
        self.assertEqual(files["protocols"], "protocols of the system\n")

    def test_name_servers_as_prefs_network_writes_them(self):
        # workbench/prefs/network/prefsdata.c: USENS=SECOND in general.config, a NAMESERVER
        # line per server in netdb-myhost, which the netdb file takes in whole.
        for servers in (["127.0.2.1", "127.0.2.3"], []):
            with self.subTest(servers=servers):
                files = self.configured(name_servers=servers)
                self.assertIn("USENS=SECOND\n", files["general.config"])
                self.assertNotIn("USENS=NO", files["general.config"])
                self.assertEqual(files["netdb-myhost"],
                                 "".join(f"NAMESERVER {a}\n" for a in servers))
                self.assertIn("WITH netdb-myhost\n", files["netdb"])
        with self.assertRaises(ValueError):
            self.configured(name_servers=["ns.test"])


class Markers(unittest.TestCase):
    def test_markers_are_timed_by_whole_lines_whatever_the_chunks(self):
        console = Console(MARKER)
        stream = (b"AROS greets\r\n" + MARKER + b" script started\r\n" + MARKER +
                  b" started 0\n" + b"tikora-runner ffffffffffff started 1\n" + MARKER +
                  b" ended 0 5\n" + MARKER + b" started 1\n" + MARKER + b" done\n")
        # One byte at a time, each a tenth of a second after the one before.
        for n, byte in enumerate(stream):
            console.take(bytes([byte]), n / 10)
        # A marker counts from its line's newline, the byte right after it.
        at = {marker: (stream.index(MARKER + marker) + len(MARKER + marker)) / 10
              for marker in (b" script started\r", b" started 0", b" ended 0 5", b" started 1",
                             b" done")}
        self.assertAlmostEqual(console.script_started, at[b" script started\r"])
        self.assertEqual(set(console.started), {0, 1})
        self.assertAlmostEqual(console.seconds(0), at[b" ended 0 5"] - at[b" started 0"])
        self.assertIsNone(console.seconds(1))
        self.assertTrue(console.running())
        self.assertAlmostEqual(console.done, at[b" done"])
        self.assertNotIn("\r", console.text())

    def test_a_marker_not_yet_whole_is_not_seen(self):
        console = Console(MARKER)
        console.take(MARKER + b" started 0", 1.0)
        self.assertEqual((console.started, console.running()), ({}, False))
        console.take(b"\n", 2.0)
        self.assertEqual(console.started, {0: 2.0})


class Results(unittest.TestCase):
    def test_a_job_s_run_from_its_files(self):
        job = Job([], after=["Date"])
        files = {"0.o": b"out\n", "0.e": b"caf\xe9", "0.rc": b"20\n", "0.after0": b"Monday\n",
                 "0.after0.rc": b"0\n"}
        run = job_run(job, "0", files, 1.5, 3.0, "console", "log", {})
        self.assertEqual((run.returncode, run.stdout, run.stderr_bytes, run.seconds),
                         (20, "out\n", b"caf\xe9", 1.5))
        self.assertEqual(run.stderr, "caf\ufffd")
        self.assertEqual([(c.line, c.returncode, c.stdout) for c in run.after],
                         [("Date", 0, "Monday\n")])

    def test_a_job_that_left_no_streams_or_rc_has_no_run(self):
        whole = {"0.o": b"", "0.e": b"", "0.rc": b"0\n"}
        for missing in ("0.o", "0.e", "0.rc"):
            with self.subTest(missing=missing):
                files = {k: v for k, v in whole.items() if k != missing}
                self.assertIsNone(job_run(Job(), "0", files, 0, 0, "", "", {}))
        self.assertIsNone(job_run(Job(), "0", dict(whole, **{"0.rc": b"x"}), 0, 0,
                                               "", "", {}))


class ShowFileOutput(unittest.TestCase):
    def test_output_split_by_a_driver_s_message_is_mended_and_garbled_output_refused(self):
        # AROS's drivers print their debug lines straight to the serial port, at times in the
        # middle of one of show-file's.
        m = "tikora-runner-0123456789ab"
        split = (f"{m} file RAM:R/0.o 5\n{m} data 6865[USB2OTG] NPTxFIFO drain timeout\n6c\n"
                 f"{m} data 6c6f\n{m} end RAM:R/0.o\n{m} missing RAM:R/0.e\n")
        self.assertEqual(show_file_output(DRIVER_LINE.sub("", split), m),
                         {"RAM:R/0.o": b"hello"})
        for garbled in (f"{m} file RAM:R/0.o 6\n{m} data 68656c\n{m} end RAM:R/0.o\n",
                        f"{m} file RAM:R/0.o 3\n{m} data 6865\nxx\n{m} end RAM:R/0.o\n",
                        f"{m} file RAM:R/0.o 3\n{m} data 686\n{m} end RAM:R/0.o\n",
                        f"{m} file RAM:R/0.o 3\n{m} data 68656c\n"):
            with self.subTest(garbled=garbled):
                with self.assertRaises(ValueError):
                    show_file_output(garbled, m)


if __name__ == "__main__":
    # The supervisor drops CAP_SYS_TIME, which takes the capabilities a user namespace gives.
    harness.enter_private_namespaces()
    unittest.main(verbosity=2)
