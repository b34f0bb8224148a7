#!/usr/bin/env python3
"""Real units on USB, through the tools as processes: the wire trace of opm,
port listing against the fixture tree of tests/fixtures/ports, the
adapter's latency timer in `opm info`, and a long run that rides out a
simulator going away.

Usage: usb_test.py --bin DIR [unittest arguments, e.g. a test class name]
"""
import csv
import json
import os
import re
import signal
import subprocess
import sys
import time
import unittest

import port_tree
import tools_test
from tools_test import Sim, ToolCase

BIN = None

STAMP = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{6}"
DURATION = r"\d+\.\d{3} ms"


def opm(*args, env=None, timeout=30):
    """The tool as a process; `env`, when given, is its whole environment
    (a test leaves OPM_TRACE out that way)."""
    return subprocess.run([os.path.join(BIN, "opm"), *args], capture_output=True, text=True, timeout=timeout,
                          env=env)


class TestTrace(ToolCase):
    def check_trace(self, lines, port):
        """Pairs of a command line and its reply, in order; the commands."""
        self.assertEqual(len(lines) % 2, 0, lines)
        sent_re = re.compile(rf"^{STAMP} {re.escape(port)} host->unit \"(\w+)\\r\\n\"$")
        reply_re = re.compile(rf"^{STAMP} {re.escape(port)} unit->host \"(\w+)\\r\\n(.*)\\r\\nOK>\" {DURATION} ok$")
        commands = []
        for sent, reply in zip(lines[::2], lines[1::2]):
            command = sent_re.match(sent)
            answer = reply_re.match(reply)
            self.assertIsNotNone(command, sent)
            self.assertIsNotNone(answer, reply)
            self.assertEqual(command.group(1), answer.group(1), "a reply to another command")
            commands.append(command.group(1))
        return commands

    def test_opm_trace_holds_each_command_and_reply_of_info_in_order(self):
        plain_sim_trace = self.path("sim-plain.log")
        with Sim("--serial", "TR77", "--trace", plain_sim_trace) as sim:
            plain = opm("info", sim.port)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        sim_trace, trace = self.path("sim.log"), self.path("trace.log")
        with Sim("--serial", "TR77", "--trace", sim_trace) as sim:
            traced = opm("info", sim.port, env={**os.environ, "OPM_TRACE": trace})
        self.assertEqual(traced.returncode, 0, traced.stderr)
        # The same output apart from the port line: tracing changes nothing.
        self.assertEqual(traced.stdout.splitlines()[1:], plain.stdout.splitlines()[1:])
        with open(trace) as f:
            lines = f.read().splitlines()
        commands = self.check_trace(lines, sim.port)
        # What the unit received, in its own order.
        with open(sim_trace) as f:
            received = re.findall(r'host->unit "(\w+)\\r\\n"', f.read())
        self.assertEqual(commands, received)
        for word in ("rdinfo", "rdrev", "rdbatt", "rdlambda", "rdrate", "rdmmode", "rdpol"):
            self.assertIn(word, commands)
        self.assertIn("SerialNumber : TR77", "\n".join(lines))

    def test_trace_option_and_standard_error(self):
        with Sim() as sim:
            trace = self.path("by-option.log")
            env = {k: v for k, v in os.environ.items() if k != "OPM_TRACE"}
            # After the subcommand, and before it.
            for argv in (["get", sim.port, "wavelength", "--trace", trace],
                         ["--trace", trace, "get", sim.port, "wavelength"]):
                result = opm(*argv, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, "1550 nm\n")
            with open(trace) as f:
                commands = self.check_trace(f.read().splitlines(), sim.port)
            # The file is added to, not replaced.
            self.assertEqual(commands.count("rdlambda"), 2)

            to_stderr = opm("--trace", "-", "get", sim.port, "rate", env=env)
            self.assertEqual(to_stderr.returncode, 0, to_stderr.stderr)
            self.assertEqual(to_stderr.stdout, "f\n")
            self.assertIn("rdrate", self.check_trace(to_stderr.stderr.splitlines(), sim.port))

    def test_a_trace_that_cannot_be_opened_is_named_and_the_tool_works(self):
        with Sim() as sim:
            result = opm("get", sim.port, "rate", env={**os.environ, "OPM_TRACE": self.path("no", "such", "dir")})
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "f\n")
        self.assertRegex(result.stderr, r"OPM_TRACE: cannot open .*: No such file or directory")
        # Asked for on the command line, it is an error naming the option,
        # and nothing is sent.
        with Sim() as sim:
            asked = opm("--trace", self.path("no", "such", "dir"), "get", sim.port, "rate")
        self.assertEqual(asked.returncode, 1, asked.stderr)
        self.assertEqual(asked.stdout, "")
        self.assertRegex(asked.stderr, r"^opm: --trace .*/no/such/dir: No such file or directory\n$")


class TestPorts(ToolCase):
    """opm ports and opm info on the fixture tree of tests/fixtures/ports."""

    def setUp(self):
        super().setUp()
        self.root = self.path("root")
        self.sys, self.dev = port_tree.build(self.root)

    def ports(self, *args):
        return opm("ports", "--sys-root", self.sys, "--dev-root", self.dev, *args)

    def test_each_port_with_what_it_is(self):
        result = self.ports()
        self.assertEqual(result.returncode, 0, result.stderr)
        dev = self.dev
        self.assertEqual(result.stdout.splitlines(), [
            f"{dev}/ttyACM0",
            "    USB VID:PID    2341:0043",
            "    product        Uno\ufffd",
            "    serial number  8573530313",
            "    driver         cdc_acm",
            f"{dev}/ttyS0",
            "    driver         serial",
            f"{dev}/ttyS4",
            "    driver         serial",
            f"{dev}/ttyS10",
            "    driver         serial8250",
            f"{dev}/ttyUSB0",
            f"    by-id          {dev}/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1234-if00-port0",
            "    USB VID:PID    0403:6001",
            "    manufacturer   FTDI",
            "    product        FT232R USB UART",
            "    serial number  A10K1234",
            "    driver         ftdi_sio",
            "    latency timer  16 ms (1 ms reads faster: see \"Real units on USB\")",
            f"{dev}/ttyUSB2",
            "    USB VID:PID    10c4:ea60",
            "    manufacturer   Silicon Labs",
            "    product        CP2102 USB to UART Bridge Controller",
            "    serial number  0001",
            "    driver         cp210x",
            f"{dev}/ttyUSB10",
            f"    by-id          {dev}/serial/by-id/usb-FTDI_FT230X_Basic_UART_DN0ABCDE-if00-port0",
            "    USB VID:PID    0403:6015",
            "    manufacturer   FTDI",
            "    product        FT230X Basic UART",
            "    serial number  DN0ABCDE",
            "    driver         ftdi_sio",
            "    latency timer  1 ms",
        ])

    def test_json_and_filters(self):
        result = self.ports("--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout), port_tree.listing(self.root))

        everything = ["ttyACM0", "ttyS0", "ttyS4", "ttyS10", "ttyUSB0", "ttyUSB2", "ttyUSB10"]
        cases = [
            ([], everything),
            (["--vid", "0403"], ["ttyUSB0", "ttyUSB10"]),
            (["--vid", "0x403", "--pid", "6015"], ["ttyUSB10"]),
            (["--vid", "10C4"], ["ttyUSB2"]),
            (["--vid", "10C4", "--pid", "0xea60"], ["ttyUSB2"]),
            (["--pid", "EA60"], ["ttyUSB2"]),
            (["--usb-serial", "A10K1234"], ["ttyUSB0"]),
            (["--usb-serial", "a10k1234"], []),  # the serial number compares exactly
            (["--vid", "0403", "--usb-serial", "0001"], []),
        ]
        for args, names in cases:
            with self.subTest(args=args):
                result = self.ports("--json", *args)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual([os.path.basename(p["device"]) for p in json.loads(result.stdout)], names)

        for args in (["--vid", "zz"], ["--pid", "12345"], ["--vid", "0x"], ["--vid", "04030"]):
            with self.subTest(args=args):
                refused = self.ports(*args)
                self.assertEqual((refused.returncode, refused.stdout), (2, ""))
                self.assertIn("must be a hexadecimal ID of 1 to 4 digits", refused.stderr)

        none = self.ports("--pid", "ffff")
        self.assertEqual((none.returncode, none.stdout), (0, ""))
        self.assertIn("no serial port matches", none.stderr)
        nowhere = opm("ports", "--sys-root", self.path("nowhere"), "--dev-root", self.path("nowhere"))
        self.assertEqual((nowhere.returncode, nowhere.stdout), (0, ""))
        self.assertIn("no serial ports found", nowhere.stderr)

    def test_info_shows_the_latency_timer_of_the_adapter_behind_the_port(self):
        with Sim("--link", self.path("unit")) as sim:
            # The simulator's pty stands in for an adapter's tty of the same name.
            name = os.path.basename(sim.port)
            latency = os.path.join(self.sys, "bus/usb-serial/devices", name, "latency_timer")
            os.makedirs(os.path.dirname(latency))
            with open(latency, "w") as f:
                f.write("16\n")
            text = opm("info", self.path("unit"), "--sys-root", self.sys)
            as_json = opm("info", sim.port, "--json", "--sys-root", self.sys)
            without = opm("info", sim.port, "--json", "--sys-root", self.path("nowhere"))
            without_text = opm("info", sim.port, "--sys-root", self.path("nowhere"))
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertRegex(text.stdout, r"\nlatency timer +16 ms")
        self.assertEqual(json.loads(as_json.stdout)["latency_timer_ms"], 16)
        self.assertIsNone(json.loads(without.stdout)["latency_timer_ms"])
        self.assertEqual(without_text.returncode, 0, without_text.stderr)
        self.assertNotIn("latency", without_text.stdout)


class TestKeepGoing(ToolCase):
    """opm power --keep-going against opm-sim --link: the simulator stops
    during the run, a new one starts on the same link, the log goes on."""

    HEADER = ["time", "port", "serial", "value", "unit", "status", "message", "kind"]
    VALUE, STATUS, MESSAGE = 3, 5, 6
    LOST = r"(Error while reading|write)"

    def start(self, ports, log, *extra):
        return subprocess.Popen([os.path.join(BIN, "opm"), "power", *ports, "--interval", "0.1", "--csv", log,
                                 *extra],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def rows(self, log):
        if not os.path.exists(log):
            return []
        with open(log, newline="") as f:
            return [row for row in list(csv.reader(f))[1:] if len(row) == len(self.HEADER)]

    def wait_for(self, log, predicate, what, timeout=20):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            rows = self.rows(log)
            if predicate(rows):
                return rows
            time.sleep(0.05)
        self.fail(f"{what}: not within {timeout} s; rows {self.rows(log)}")

    def finish(self, run):
        if run.poll() is None:
            os.kill(run.pid, signal.SIGINT)
        try:
            out, err = run.communicate(timeout=10)
        except subprocess.TimeoutExpired:
            run.kill()
            run.communicate()
            self.fail("opm power did not end")
        return run.returncode, out, err

    def complete(self, log):
        """The rows of a whole file: header, every row whole, the last one ended."""
        with open(log, newline="") as f:
            text = f.read()
        self.assertTrue(text.endswith("\n"), "last row cut off")
        rows = list(csv.reader(text.splitlines()))
        self.assertEqual(rows[0], self.HEADER)
        for row in rows[1:]:
            self.assertEqual(len(row), len(self.HEADER), row)
        return rows[1:]

    def test_the_log_goes_on_when_a_new_unit_answers_on_the_link(self):
        link, log = self.path("unit"), self.path("power.csv")
        first = Sim("--link", link, "--power", "-20")
        self.addCleanup(first.stop)
        run = self.start([link], log, "--keep-going")
        self.addCleanup(lambda: run.poll() is None and run.kill())
        self.wait_for(log, lambda rows: len(rows) >= 3, "readings from the first unit")
        first.stop()
        self.wait_for(log, lambda rows: any(r[self.STATUS] == "failed" for r in rows), "the failed reading")
        # The port stays gone for more than 1.5 s: the attempts to open it
        # fail meanwhile, an absent row for each interval of 0.1 s.
        self.wait_for(log, lambda rows: [r[self.STATUS] for r in rows].count("absent") >= 16, "the gap's absent rows")
        # Another unit, in relative mode: its rows name it and say dB.
        with Sim("--link", link, "--power", "-25", "--serial", "OTHER9", "--mode", "rel"):
            self.wait_for(log, lambda rows: [r[self.VALUE] for r in rows].count("-25.00") >= 3,
                          "readings from the second unit")
            code, out, err = self.finish(run)

        self.assertEqual(code, 1, err)  # the log holds a failure
        rows = self.complete(log)
        statuses = [r[self.STATUS] for r in rows]
        lost, back = statuses.index("failed"), statuses.index("reconnected")
        # One absent row per interval through the gap: a gap in the log means
        # something.
        self.assertGreaterEqual(back - lost - 1, 10, statuses)
        self.assertEqual(set(statuses[lost + 1:back]), {"absent"}, statuses)
        self.assertEqual(statuses.count("failed"), 1, statuses)
        self.assertTrue(all(r[2:6] == ["SIM0001", "-20.00", "dBm", "ok"] for r in rows[:lost]), rows)
        self.assertTrue(all(r[2:6] == ["OTHER9", "-25.00", "dB", "ok"] for r in rows[back + 1:]), rows)
        self.assertRegex(rows[lost][self.MESSAGE], self.LOST)
        self.assertRegex(rows[back][self.MESSAGE], r"port reopened after \d+\.\d s \(\d+ attempts?\); "
                                                   r"serial number now OTHER9 \(was SIM0001\); "
                                                   r"mode now rel \(readings in dB\)$")
        gap = float(re.search(r"after (\d+\.\d) s", rows[back][self.MESSAGE]).group(1))
        self.assertGreaterEqual(gap, 1.5)
        self.assertEqual([rows[lost][self.VALUE], rows[back][self.VALUE]], ["", ""])
        self.assertRegex(out, r"failed: .*" + self.LOST)
        self.assertRegex(out, r"reconnected: .*the unit answers again")

    def test_another_serial_number_after_a_reconnect_is_a_failure_under_expect(self):
        # The unit on the link is swapped for another one: under --expect its
        # readings are never logged under the old name, one failed row says
        # why; when the expected unit is back, the readings go on.
        link, log = self.path("unit"), self.path("power.csv")
        first = Sim("--link", link, "--serial", "MEANT1", "--power", "-20")
        self.addCleanup(first.stop)
        run = self.start([link], log, "--keep-going", "--expect", link + "=MEANT1")
        self.addCleanup(lambda: run.poll() is None and run.kill())
        self.wait_for(log, lambda rows: len(rows) >= 2, "readings of the expected unit")
        first.stop()
        self.wait_for(log, lambda rows: any(r[self.STATUS] == "failed" for r in rows), "the lost port")
        with Sim("--link", link, "--serial", "OTHER2", "--power", "-25"):
            refused_at = len(self.wait_for(log, lambda rows: any("expected MEANT1" in r[self.MESSAGE] for r in rows),
                                           "the other unit refused"))
            # Two seconds more: the attempts go on and find the same unit.
            self.wait_for(log, lambda rows: sum(r[self.STATUS] == "absent" for r in rows[refused_at:]) >= 20,
                          "absent rows")
        with Sim("--link", link, "--serial", "MEANT1", "--power", "-22"):
            self.wait_for(log, lambda rows: [r[self.VALUE] for r in rows].count("-22.00") >= 2, "the unit back")
            code, out, err = self.finish(run)
        self.assertEqual(code, 1, err)
        rows = self.complete(log)
        self.assertEqual({r[self.VALUE] for r in rows if r[self.STATUS] == "ok"}, {"-20.00", "-22.00"})
        self.assertEqual({r[2] for r in rows if r[self.STATUS] == "ok"}, {"MEANT1"})
        refused = [r for r in rows if "expected" in r[self.MESSAGE] and r[self.STATUS] == "failed"]
        self.assertEqual(len(refused), 1, rows)
        # The cause alone, and the serial number of the unit that answered.
        self.assertEqual(refused[0][self.MESSAGE], "serial number OTHER2, expected MEANT1: not read")
        self.assertEqual((refused[0][2], refused[0][7]), ("OTHER2", "other"))
        self.assertEqual(err.count("expected MEANT1"), 1, err)
        self.assertRegex(err, r"opm: .*the unit answers again")

    def test_a_unit_not_there_at_the_start_is_waited_for(self):
        link, log = self.path("unit"), self.path("power.csv")
        run = self.start([link], log, "--keep-going")
        self.addCleanup(lambda: run.poll() is None and run.kill())
        self.wait_for(log, lambda rows: len(rows) >= 1, "the failed open")
        with Sim("--link", link, "--power", "-25"):
            self.wait_for(log, lambda rows: [r[self.VALUE] for r in rows].count("-25.00") >= 2, "readings")
            code, out, err = self.finish(run)
        self.assertEqual(code, 1, err)
        rows = self.complete(log)
        statuses = [r[self.STATUS] for r in rows]
        back = statuses.index("reconnected")
        self.assertEqual(statuses[0], "failed")
        self.assertEqual(set(statuses[1:back]), {"absent"}, statuses)
        self.assertRegex(rows[0][self.MESSAGE], "open: No such file or directory")
        self.assertTrue(all(r[2:6] == ["SIM0001", "-25.00", "dBm", "ok"] for r in rows[back + 1:]), rows)

    def test_the_other_units_go_on_through_the_gap(self):
        link, log = self.path("unit"), self.path("power.csv")
        away = Sim("--link", link, "--serial", "AWAY")
        self.addCleanup(away.stop)
        with Sim("--serial", "STAYS") as stays:
            run = self.start([link, stays.port], log, "--keep-going")
            self.addCleanup(lambda: run.poll() is None and run.kill())
            self.wait_for(log, lambda rows: len(rows) >= 4, "readings of both")
            away.stop()
            self.wait_for(log, lambda rows: any(r[self.STATUS] == "failed" for r in rows), "the failed reading")
            # The unit stays away until the other has been read twice since.
            def stays_read_twice(rows):
                lost = next(i for i, r in enumerate(rows) if r[self.STATUS] == "failed")
                return sum(r[2] == "STAYS" for r in rows[lost + 1:]) >= 2

            self.wait_for(log, stays_read_twice, "readings of the other unit through the gap")
            with Sim("--link", link, "--serial", "AWAY"):
                self.wait_for(log, lambda rows: any(r[self.STATUS] == "reconnected" for r in rows), "the unit back")
                def read_again(rows):
                    back = next(i for i, r in enumerate(rows) if r[self.STATUS] == "reconnected")
                    return any(r[2] == "AWAY" and r[self.STATUS] == "ok" for r in rows[back + 1:])

                self.wait_for(log, read_again, "a reading of the unit back")
                code, out, err = self.finish(run)
        self.assertEqual(code, 1, err)
        rows = self.complete(log)
        lost = next(i for i, r in enumerate(rows) if r[self.STATUS] == "failed")
        back = next(i for i, r in enumerate(rows) if r[self.STATUS] == "reconnected")
        self.assertEqual({r[2] for r in rows[lost:back] if r[self.STATUS] == "failed"}, {"AWAY"})
        during = [r for r in rows[lost + 1:back] if r[2] == "STAYS"]
        self.assertGreaterEqual(len(during), 2, rows)
        self.assertTrue(all(r[self.STATUS] == "ok" for r in rows if r[2] == "STAYS"), rows)
        self.assertEqual({r[self.STATUS] for r in rows[lost + 1:back] if r[1] == link}, {"absent"})

    def test_ctrl_c_during_the_gap_leaves_a_complete_file(self):
        link, log = self.path("unit"), self.path("power.csv")
        with Sim("--link", link) as sim:
            run = self.start([link], log, "--keep-going", "--json")
            self.addCleanup(lambda: run.poll() is None and run.kill())
            self.wait_for(log, lambda rows: len(rows) >= 2, "readings")
            sim.stop()
            self.wait_for(log, lambda rows: rows[-1][self.STATUS] == "failed", "the failed reading")
        # Inside the gap: the attempts to open the port have begun.
        self.wait_for(log, lambda rows: rows[-1][self.STATUS] == "absent", "an absent row of the gap")
        code, out, err = self.finish(run)
        self.assertEqual(code, 1, err)
        statuses = [r[self.STATUS] for r in self.complete(log)]
        lost = statuses.index("failed")
        self.assertEqual(set(statuses[lost + 1:]), {"absent"} if lost + 1 < len(statuses) else set())
        lines = [json.loads(line) for line in out.splitlines()]
        self.assertEqual(lines[lost]["status"], "failed")
        self.assertIsNone(lines[-1]["value"])
        self.assertRegex(lines[lost]["message"], self.LOST)
        self.assertIsNone(lines[0]["message"])

    def test_a_time_out_is_a_row_and_the_port_stays_open(self):
        log = self.path("power.csv")
        # Every 5th command line goes unanswered. The reading after a
        # time-out sends two lines (a query that brings the monitor back in
        # step, then its own), so the second silent line is the 6th
        # reading's, and the 7th is the last.
        with Sim("--silent-every", "5") as sim:
            run = self.start([sim.port], log, "--keep-going", "--count", "5")
            out, err = run.communicate(timeout=30)
        self.assertEqual(run.returncode, 1, err)
        # Three lines at the start, a reading, the fifth line unanswered; then
        # the mode (asked again: the time-out took two seconds) and readings.
        statuses = [r[self.STATUS] for r in self.complete(log)]
        self.assertEqual(statuses, ["ok", "failed", "ok", "ok", "ok"])
        self.assertIn("Timeout expired", out)

    def test_without_keep_going_the_unit_leaves_the_run_at_its_first_failure(self):
        link, log = self.path("unit"), self.path("power.csv")
        with Sim("--link", link) as sim:
            run = self.start([link], log)
            self.addCleanup(lambda: run.poll() is None and run.kill())
            self.wait_for(log, lambda rows: len(rows) >= 2, "readings")
            sim.stop()
            code = run.wait(timeout=10)
        _, err = run.communicate()
        self.assertEqual(code, 1)
        self.assertRegex(err, r"opm: .*" + self.LOST)
        self.assertEqual(self.complete(log)[-1][self.STATUS], "failed")

if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) >= 2 and args[0] == "--bin":
        BIN = tools_test.BIN = args[1]
        args = args[2:]
    else:
        sys.exit(__doc__)
    unittest.main(argv=[sys.argv[0], *args], verbosity=2)
