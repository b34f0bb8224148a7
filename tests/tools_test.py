#!/usr/bin/env python3
"""The tools as processes: opm-sim serves a simulated unit on a pty, opm talks
to it by the port path that opm-sim prints. Every process is started here and
ended by its PID.

Usage: tools_test.py --bin DIR [unittest arguments, e.g. a test class name]
"""
import csv
import datetime
import io
import json
import os
import re
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import simulated_unit

BIN = None

# The library's last-error text: a 20-character local time stamp, a blank,
# the message.
STAMP = r"\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}"
# Time stamps of rows: ISO 8601, milliseconds, the UTC offset (Z in UTC).
ISO_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)"
CSV_HEADER = ["time", "port", "serial", "value", "unit", "status", "message", "kind"]


class Sim(simulated_unit.Sim):
    """One opm-sim of the build (--bin), ended by its PID."""

    def __init__(self, *args, link=None):
        super().__init__(os.path.join(BIN, "opm-sim"), *args, link=link)


def opm(*args, timeout=20, env=None, cwd=None, stdout=None):
    return subprocess.run([os.path.join(BIN, "opm"), *args], stdout=stdout or subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, timeout=timeout, cwd=cwd,
                          env=None if env is None else {**os.environ, **env})


def parse_time(text):
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))


def read_csv(path):
    with open(path, newline="") as f:
        text = f.read()
    return text, list(csv.reader(io.StringIO(text)))


def rows_in(path):
    return len(read_csv(path)[1]) - 1 if os.path.exists(path) else 0


def wait_until(predicate, what, timeout=20):
    """Waits for `predicate` (an event such as rows in a file), polling."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.05)
    raise AssertionError(what + ": not within %d s" % timeout)
def requests_in(trace, command):
    """How many `command` lines the host has sent, by opm-sim's --trace."""
    if not os.path.exists(trace):
        return 0
    with open(trace, errors="replace") as f:
        return f.read().count('host->unit "%s\\r\\n"' % command)


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, *parts):
        return os.path.join(self.tmp.name, *parts)

    def assertFailedWith(self, result, code, pattern):
        self.assertEqual(result.returncode, code, result.stderr)
        self.assertRegex(result.stderr, pattern)

    def assertCompleteCsv(self, path, strictly=False):
        """Every row whole, each unit's time stamps in order (with
        `strictly`, no two alike); returns the data rows."""
        text, rows = read_csv(path)
        return self.assertCompleteCsvText(text, strictly)

    def assertCompleteCsvText(self, text, strictly=False):
        rows = list(csv.reader(io.StringIO(text)))
        self.assertTrue(text.endswith("\n"), "last row cut off")
        self.assertEqual(rows[0], CSV_HEADER)
        for row in rows[1:]:
            self.assertEqual(len(row), len(CSV_HEADER), row)
            self.assertRegex(row[0], "^" + ISO_TIME + "$")
        # Each unit is read on its own thread: its own rows are in time order.
        for port in {row[1] for row in rows[1:]}:
            times = [parse_time(row[0]) for row in rows[1:] if row[1] == port]
            for earlier, later in zip(times, times[1:]):
                (self.assertLess if strictly else self.assertLessEqual)(earlier, later)
        return rows[1:]


class TestInfo(ToolCase):
    # model -> supported wavelengths, power floor, polarization
    MODELS = [
        ("SU12 A0B", [1550], "-50.00 dBm", True),
        ("SU20 A012", [1550, 1310, 1480], "-40.00 dBm", False),
        ("SU3K A3", [850], None, False),
    ]

    def test_reports_identity_settings_and_what_the_model_supports(self):
        for model, wavelengths, floor, polarization in self.MODELS:
            with self.subTest(model=model), Sim("--model", model, "--serial", "XY42", "--revision", "H7 rev",
                                                "--battery", "64", "--rate", "s", "--mode", "rel") as sim:
                text = opm("info", sim.port)
                self.assertEqual(text.returncode, 0, text.stderr)
                self.assertRegex(text.stdout, r"model\s+" + model + "\n")
                self.assertRegex(text.stdout, r"serial number\s+XY42\n")
                self.assertRegex(text.stdout, r"revision\s+H7 rev\n")
                self.assertRegex(text.stdout, r"battery\s+64\n")
                self.assertRegex(text.stdout, r"sample rate\s+s\n")
                self.assertRegex(text.stdout, r"mode\s+rel\n")
                self.assertRegex(text.stdout, r"polarization\s+" + ("p1" if polarization else "not on this model"))
                self.assertRegex(text.stdout, r"supported wavelengths\s+" +
                                 ", ".join(map(str, wavelengths)) + " nm\n")
                self.assertRegex(text.stdout, r"power floor\s+" + (floor or "none"))

                as_json = opm("info", sim.port, "--json")
                self.assertEqual(as_json.returncode, 0, as_json.stderr)
                info = json.loads(as_json.stdout)
                self.assertEqual(info["model"], model)
                self.assertEqual(info["battery"], 64)
                self.assertEqual(info["wavelength"], 1550)
                self.assertEqual(info["polarization"], "p1" if polarization else None)
                self.assertEqual(info["supports"]["wavelengths"], wavelengths)
                self.assertEqual(info["supports"]["polarization"], polarization)
                self.assertEqual(info["supports"]["power_floor_dbm"],
                                 float(floor.split()[0]) if floor else None)


class TestPower(ToolCase):
    def test_a_stop_while_units_are_being_opened_is_prompt(self):
        """SIGINT or SIGTERM ends the run within the exchange under way,
        also while the unit is opened and identified (three exchanges for
        opm power, seven for opm serve, each near the limit here)."""
        for command, sig in ((["power"], signal.SIGINT), (["power"], signal.SIGTERM),
                             (["serve", "--listen", "127.0.0.1:0"], signal.SIGTERM)):
            trace = self.path("slow-%s-%d.log" % (command[0], sig))
            with self.subTest(command=command[0], signal=sig), \
                    Sim("--latency", "1900", "--trace", trace) as sim:
                proc = subprocess.Popen([os.path.join(BIN, "opm"), command[0], sim.port, *command[1:]],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
                try:
                    # The model query of the open is on the line.
                    wait_until(lambda: os.path.exists(trace) and "host->unit" in open(trace).read(),
                               "the first line of the open")
                    asked = time.monotonic()
                    os.kill(proc.pid, sig)
                    proc.communicate(timeout=30)
                    took = time.monotonic() - asked
                finally:
                    if proc.poll() is None:
                        os.kill(proc.pid, signal.SIGKILL)
                        proc.wait()
                # One exchange is 2 s at most; the rest of the open would be
                # 4 s (power) or 11 s (serve) more.
                self.assertLess(took, 3.5)

    def test_counted_run_prints_and_logs_every_reading(self):
        levels = self.path("levels.csv")
        with open(levels, "w") as f:
            f.write("# a comment\nt,dbm\n0,-10\n1,-20.5\n2,-30.85\n")
        csv_path = self.path("power.csv")
        with Sim("--power-csv", levels) as sim:
            result = opm("power", sim.port, "-n", "5", "-i", "0.05", "-o", csv_path)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = ["-10.00", "-20.50", "-30.85", "-10.00", "-20.50"]
        self.assertEqual(re.findall(r"(-?\d+\.\d\d) dBm", result.stdout), expected)
        rows = self.assertCompleteCsv(csv_path, strictly=True)
        self.assertEqual([row[3] for row in rows], expected)
        self.assertEqual({(row[1], row[2], row[4], row[5], row[6]) for row in rows},
                         {(sim.port, "SIM0001", "dBm", "ok", "")})

    def test_markers_are_shown_as_what_they_mean(self):
        cases = [  # opm-sim arguments, text shown, CSV status
            (["--power", "-60"], "below the power floor (-50.00 dBm)", "below-floor"),
            (["--model", "SU22 A0B", "--power", "-60"], "below the power floor (-40.00 dBm)", "below-floor"),
            (["--model", "SU02 A0B"], "no reading (this model gives no power reading)", "no-reading"),
            # 4000 and 4040 counts equal the markers' values: readings all the same.
            (["--power", "100"], "100.00 dBm", "ok"),
            (["--power", "101"], "101.00 dBm", "ok"),
        ]
        for n, (args, shown, status) in enumerate(cases):
            if status == "ok":
                with self.subTest(args=args), Sim(*args) as sim:
                    result = opm("power", sim.port, "--count", "2", "--interval", "0", "--csv", "-")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    rows = self.assertCompleteCsvText(result.stdout)
                    self.assertEqual(rows[0][3:], [shown.split()[0], "dBm", "ok", "", ""])
                    reading = json.loads(opm("power", sim.port, "--count", "1", "--json").stdout)
                    self.assertEqual((reading["status"], reading["value"]), ("ok", float(shown.split()[0])))
                continue
            csv_path = self.path("markers%d.csv" % n)
            with self.subTest(args=args), Sim(*args) as sim:
                result = opm("power", sim.port, "--count", "2", "--interval", "0", "--csv", csv_path)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.count(shown), 2, result.stdout)
                self.assertNotRegex(result.stdout, r"10[01]\.00")
                rows = self.assertCompleteCsv(csv_path)
                self.assertEqual(rows[0][3:], ["", "", status, "", ""])

                lines = opm("power", sim.port, "--count", "1", "--json").stdout.splitlines()
                self.assertEqual(len(lines), 1)
                reading = json.loads(lines[0])
                self.assertEqual((reading["status"], reading["value"], reading["unit"]), (status, None, None))

    def test_ctrl_c_ends_a_continuous_run_with_a_complete_csv(self):
        # The second case interrupts while the unit takes its time to answer.
        for n, sim_args in enumerate(([], ["--late", "rdpwr:400"])):
            csv_path = self.path("run%d.csv" % n)
            with self.subTest(sim=sim_args), Sim(*sim_args) as sim:
                proc = subprocess.Popen([os.path.join(BIN, "opm"), "power", sim.port, "--interval", "0.05",
                                         "--csv", csv_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                try:
                    deadline = time.monotonic() + 10
                    while rows_in(csv_path) < 4 and time.monotonic() < deadline:
                        time.sleep(0.05)
                    time.sleep(0.1)
                    os.kill(proc.pid, signal.SIGINT)
                    out, err = proc.communicate(timeout=5)
                finally:
                    if proc.poll() is None:
                        os.kill(proc.pid, signal.SIGKILL)
                        proc.wait()
                self.assertEqual(proc.returncode, 0, err)
                rows = self.assertCompleteCsv(csv_path, strictly=True)
                self.assertGreaterEqual(len(rows), 3)
                self.assertEqual(out.count(" dBm"), len(rows))
                self.assertTrue(all(row[3:] == ["-30.85", "dBm", "ok", "", ""] for row in rows), rows)


    def test_ctrl_c_ends_a_long_mean_and_shows_no_part_of_it(self):
        # 50 readings of 100 ms each make one row: Ctrl-C once a few of
        # them have been asked for ends the mean where it is, and no row
        # claims a mean of fewer readings.
        csv_path, trace = self.path("mean.csv"), self.path("trace.log")
        with Sim("--late", "rdpwr:100", "--trace", trace) as sim:
            proc = subprocess.Popen([os.path.join(BIN, "opm"), "power", sim.port, "--average", "50",
                                     "--csv", csv_path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            try:
                deadline = time.monotonic() + 20
                while requests_in(trace, "rdpwr") < 3 and time.monotonic() < deadline:
                    time.sleep(0.02)
                self.assertGreaterEqual(requests_in(trace, "rdpwr"), 3, "the mean never got under way")
                os.kill(proc.pid, signal.SIGINT)
                out, err = proc.communicate(timeout=10)
            finally:
                if proc.poll() is None:
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait()
        self.assertEqual(proc.returncode, 0, err)
        # No row: no file (so that the same command runs again).
        self.assertFalse(os.path.exists(csv_path))
        self.assertEqual(out, "")


class TestSettings(ToolCase):
    MODEL = "SU22 A1B"  # polarization; 1310 nm only

    def test_a_setting_changes_what_get_reports(self):
        cases = [("wavelength", "1310", "1550", "1310 nm", 1310), ("rate", "s", "f", "s", "s"),
                 ("mode", "rel", "abs", "rel", "rel"), ("polarization", "p2", "p1", "p2", "p2")]
        with Sim("--model", self.MODEL) as sim:
            for name, value, before, shown, as_json in cases:
                with self.subTest(name=name):
                    self.assertEqual(opm("get", sim.port, name).stdout, before + (" nm" if name == "wavelength" else "") + "\n")
                    result = opm("set", sim.port, name, value)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(opm("get", sim.port, name).stdout, shown + "\n")
                    self.assertEqual(json.loads(opm("get", sim.port, name, "--json").stdout)["value"], as_json)

    def test_a_refused_setting_says_why_and_sends_nothing(self):
        cases = [  # model, arguments, exit code, reason
            (self.MODEL, ["set", "wavelength", "1550"], 3, r"wavelength 1550 nm: not supported by this model \(it supports 1310 nm\)"),
            (self.MODEL, ["set", "wavelength", "1234"], 2, r"not a valid value"),
            (self.MODEL, ["set", "rate", "F"], 2, r"rate F: not a valid value \(f or s\)"),
            (self.MODEL, ["set", "mode", "ABS"], 2, r"not a valid value \(abs or rel\)"),
            (self.MODEL, ["set", "polarization", "p3"], 2, r"not a valid value \(p1 or p2\)"),
            ("SU20 A012", ["set", "polarization", "p2"], 3, r"polarization: not supported by this model"),
            ("SU20 A012", ["get", "polarization"], 3, r"polarization: not supported by this model"),
        ]
        for model, args, code, reason in cases:
            trace = self.path("trace.log")
            with self.subTest(model=model, args=args), Sim("--model", model, "--trace", trace) as sim:
                result = opm(args[0], sim.port, *args[1:])
                self.assertFailedWith(result, code, reason)
                self.assertEqual(result.stdout, "")
                with open(trace) as f:
                    self.assertNotRegex(f.read(), r'host->unit "(st|rdpol)')


class TestFailures(ToolCase):
    def test_a_failure_ends_with_the_last_error_text_and_no_reading(self):
        # A row's message is the cause alone (the row has its own time); the
        # other commands show the library's last-error text as it is.
        cases = [  # opm-sim arguments, opm arguments, message
            (["--silent-every", "1"], ["info"], STAMP + " Timeout expired"),
            (["--silent", "rdpwr"], ["power", "--count", "3"], "Timeout expired"),
            (["--silent", "rdlambda"], ["get", "wavelength"], STAMP + " Timeout expired"),
            (["--stream", "rdpwr"], ["power", "--count", "1"], "Timeout expired"),
            (["--silent", "stmmode"], ["set", "mode", "rel"], STAMP + " Timeout expired"),
        ]
        for sim_args, args, message in cases:
            with self.subTest(sim=sim_args, args=args), Sim(*sim_args) as sim:
                result = opm(args[0], sim.port, *args[1:])
                self.assertFailedWith(result, 1, r"^opm: " + re.escape(sim.port) + ": " + message)
                self.assertNotIn("dBm", result.stdout)
                self.assertNotIn("set to", result.stdout)

    def test_info_shows_what_it_read_and_marks_what_failed(self):
        with Sim("--silent", "rdbatt", "--serial", "PART1") as sim:
            text = opm("info", sim.port)
            as_json = opm("info", sim.port, "--json")
        failed = re.escape(sim.port) + ": " + STAMP + " Timeout expired"
        self.assertFailedWith(text, 1, "^opm: " + failed + "\n$")
        self.assertRegex(text.stdout, r"serial number\s+PART1\n")
        self.assertRegex(text.stdout, r"battery\s+failed: " + failed + "\n")
        self.assertRegex(text.stdout, r"wavelength\s+1550 nm\n")
        self.assertEqual(as_json.returncode, 1, as_json.stderr)
        info = json.loads(as_json.stdout)
        self.assertEqual((info["serial"], info["battery"], info["wavelength"]), ("PART1", None, 1550))
        self.assertEqual(list(info["failed"]), ["battery"])
        self.assertRegex(info["failed"]["battery"], "^" + failed + "$")

    def test_answers_without_their_value_fail_with_the_reason(self):
        for command, name, what in [("rdmmode", "mode", "mode"), ("rdrate", "rate", "sample-rate code")]:
            with self.subTest(name=name), Sim("--garbage", command) as sim:
                result = opm("get", sim.port, name)
                self.assertFailedWith(result, 1, r"^opm: " + re.escape(sim.port) + ": " + STAMP + " Reply holds no " + what)
                self.assertEqual(result.stdout, "")

    def test_a_hang_up_during_a_run_leaves_the_rows_before_it(self):
        csv_path = self.path("hangup.csv")
        # Lines 1 to 3 are the model query of the open, the serial number
        # and the mode; lines 4 and 5 two readings.
        with Sim("--hang-up-at", "6") as sim:
            result = opm("power", sim.port, "--count", "5", "--interval", "0", "--csv", csv_path, "--utc",
                         env={"TZ": "XYZ-5:30"})
            # The cause alone: the row's own time is ISO 8601, in UTC.
            self.assertFailedWith(result, 1, r"^opm: " + re.escape(sim.port) + r": Error while reading")
            # Whether the port's path is gone is not asked: tests running
            # beside this one may be given its pseudo-terminal number at once.
        rows = self.assertCompleteCsv(csv_path)
        self.assertEqual([row[5] for row in rows], ["ok", "ok", "failed"])
        self.assertEqual(rows[2][3:5], ["", ""])
        self.assertRegex(rows[2][0], r"Z$")
        self.assertRegex(rows[2][6], "^Error while reading")
        self.assertEqual(rows[2][7], "port-lost")
        self.assertEqual(result.stdout.count("-30.85 dBm"), 2)
        self.assertEqual(result.stdout.count("failed: "), 1)

    def test_a_port_that_does_not_open_says_why(self):
        result = opm("info", self.path("no-such-port"))
        self.assertFailedWith(result, 1, STAMP + " open: No such file or directory")

    def test_a_port_that_can_never_work_is_refused_at_the_start(self):
        # A directory and a file by their kind, /dev/null by what the system
        # says at the open; --keep-going does not wait for them.
        plain = self.path("plain.txt")
        with open(plain, "w") as f:
            f.write("not a port\n")
        for port in (self.tmp.name, plain, "/dev/null"):
            for command in (["power", port, "-n", "3"], ["power", port, "--keep-going"],
                            ["watch", port], ["serve", port, "--listen", "127.0.0.1:0"]):
                with self.subTest(command=command):
                    result = opm(*command)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertRegex(result.stderr, re.escape(port) + r": (not a serial port|.*Inappropriate ioctl)")

    def test_a_port_is_opened_once_to_learn_why_it_failed(self):
        port, log = self.path("no-such-port"), self.path("strace.log")
        try:
            traced = subprocess.run(["strace", "-f", "-qq", "-e", "trace=open,openat", "-o", log,
                                     os.path.join(BIN, "opm"), "power", port, "-n", "1"],
                                    capture_output=True, text=True, timeout=30)
        except FileNotFoundError:
            self.skipTest("strace is not installed")
        if not os.path.exists(log):
            self.skipTest("strace cannot trace here: " + traced.stderr)
        self.assertEqual(traced.returncode, 1, traced.stderr)
        self.assertRegex(traced.stdout, "failed: open: No such file")
        with open(log) as f:
            self.assertEqual(sum(port in line for line in f), 1)


class TestSimulator(ToolCase):
    def test_a_link_is_kept_by_its_simulator_and_goes_at_the_hang_up(self):
        link = self.path("unit")
        with Sim("--link", link, "--hang-up-at", "2") as sim:
            # Another simulator refuses the link that this one serves.
            with self.assertRaisesRegex(RuntimeError, "a running simulator serves it"):
                Sim("--link", link)
            self.assertEqual(os.readlink(link), sim.port)
            # Line 1 is the model query of the open, line 2 hangs up: the
            # name goes with the line, as an unplugged adapter's does.
            opm("get", link, "mode")
            wait_until(lambda: not os.path.lexists(link), "the link gone after the hang-up")

    def test_power_levels_from_standard_input(self):
        proc = subprocess.Popen([os.path.join(BIN, "opm-sim"), "--power-csv", "-"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        try:
            proc.stdin.write("dbm\n-10\n-20.5\n")
            proc.stdin.close()
            port = proc.stdout.readline().strip()
            result = opm("power", port, "-n", "3", "-i", "0", "--json")
        finally:
            os.kill(proc.pid, signal.SIGTERM)
            proc.wait(timeout=10)
            proc.stdout.close()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([json.loads(line)["value"] for line in result.stdout.splitlines()], [-10, -20.5, -10])

    def test_link_and_trace_live_as_long_as_the_simulator(self):
        link, trace = self.path("unit"), self.path("trace.log")
        sim = Sim("--link", link, "--trace", trace, "--split", "rdpwr:3", "--baud", "9600", "--latency", "5")
        try:
            self.assertEqual(os.readlink(link), sim.port)
            result = opm("power", link, "--count", "1")
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertIn("-30.85 dBm", result.stdout)
        finally:
            code = sim.stop(signal.SIGINT)
        self.assertEqual(code, 0)
        self.assertFalse(os.path.lexists(link))
        with open(trace) as f:
            text = f.read()
        self.assertRegex(text, r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} host->unit \"rdpwr\\r\\n\"\n")
        self.assertRegex(text, r"unit->host \"rdpwr\\r\\n-1234\\r\\nOK>\" \(over \d+ ms\)\n")

    def test_a_hang_up_takes_the_link_along(self):
        # As an unplugged adapter's link goes: gone by the time the host
        # sees the line drop, while the simulator still runs.
        link = self.path("unit")
        with Sim("--link", link, "--hang-up-at", "1") as sim:
            self.assertEqual(os.readlink(link), sim.port)
            result = opm("info", link)
            self.assertEqual(result.returncode, 1, result.stderr)
            self.assertFalse(os.path.lexists(link))
            self.assertIsNone(sim.proc.poll())

    def test_the_unit_answers_again_after_a_stream(self):
        # Any line ends the stream, but what the unit streamed before it read
        # that line is already on its way: the host may meet it first, and
        # then that call fails (never with another value). Once the unit has
        # ended the stream and answered that line, every line is answered.
        trace = self.path("sim.log")
        with Sim("--stream", "rdpwr", "--trace", trace) as sim:
            self.assertEqual(opm("power", sim.port, "--count", "1").returncode, 1)
            first = opm("get", sim.port, "mode")
            self.assertIn((first.returncode, first.stdout), [(0, "abs\n"), (1, "")], first.stderr)

            def answered_after_the_end():
                with open(trace, errors="replace") as f:
                    return re.search(r"unit stream ended\n.* unit->host ", f.read()) is not None

            wait_until(answered_after_the_end, "the end of the stream and the answer after it, in the trace")
            result = opm("get", sim.port, "mode")
            self.assertEqual((result.returncode, result.stdout), (0, "abs\n"), result.stderr)

    def test_bad_options_are_refused(self):
        for args in (["--late", "rdpwr"], ["--split", "rdpwr:x"], ["--rate", "x"], ["--power-csv", self.path("none")],
                     ["--garbage", "rdmode"], ["--late", "rdpower:100"], ["--silent", "RDPWR"]):
            with self.subTest(args=args):
                result = subprocess.run([os.path.join(BIN, "opm-sim"), *args], capture_output=True, text=True,
                                        timeout=10)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                if args[1].startswith(("rdmode", "rdpower", "RDPWR")):
                    self.assertIn("is not one of the unit's command words", result.stderr)


def levels_file(path, levels):
    with open(path, "w") as f:
        f.write("".join("%s\n" % level for level in levels))
    return path


class TestRuns(ToolCase):
    def test_several_units_are_read_each_on_its_own_schedule_in_long_format(self):
        # B leaves every fifth line unanswered: its three lines of the start,
        # one reading, then a time-out. Its failure is a row, and A is not
        # held up by it: A's rows of the ticks after B's first come before
        # B's failure, rows of one tick together.
        with Sim("--serial", "AAA1") as a, Sim("--serial", "BBB2", "--power", "-12.5", "--silent-every", "5") as b:
            results = {fmt: opm("power", a.port, b.port, "-n", "4", "-i", "0.02", *extra)
                       for fmt, extra in [("text", []), ("json", ["--json"]), ("csv", ["--csv", "-"])]}
        failed = "Timeout expired"
        text = results["text"]
        self.assertEqual(text.returncode, 1, text.stderr)
        self.assertRegex(text.stderr, r"^opm: " + re.escape(b.port) + ": " + failed + "\n"
                         "opm: " + re.escape(a.port) + r": 4 rows, 0 failed, 0 reconnected; 4 readings: .* dBm\n"
                         "opm: " + re.escape(b.port) + r": 2 rows, 1 failed \(timeout 1\), 0 reconnected; "
                         r"1 reading: min -12\.50, max -12\.50, mean -12\.50, stddev - dBm\n$")
        lines = text.stdout.splitlines()
        self.assertEqual(len(lines), 4 + 2, lines)
        # The first tick's two rows in time order, whichever unit answered
        # first.
        first = {b.port in line: line for line in lines[:2]}
        self.assertEqual(len(first), 2, lines)
        self.assertRegex(first[False], "^" + ISO_TIME + "  " + re.escape(a.port) + "  AAA1  -30.85 dBm$")
        self.assertRegex(first[True], "^" + ISO_TIME + "  " + re.escape(b.port) + "  BBB2  -12.50 dBm$")
        self.assertRegex(lines[5], "^" + ISO_TIME + "  " + re.escape(b.port) + "  BBB2  failed: " + failed + "$")
        self.assertEqual(sum(a.port in line and "-30.85 dBm" in line for line in lines), 4)

        for fmt in ("json", "csv"):
            result = results[fmt]
            self.assertEqual(result.returncode, 1, result.stderr)
            if fmt == "json":
                rows = [json.loads(line) for line in result.stdout.splitlines()]
                for row in rows:
                    self.assertEqual(list(row), CSV_HEADER)
            else:
                rows = [dict(zip(CSV_HEADER, row)) for row in self.assertCompleteCsvText(result.stdout)]
            none = None if fmt == "json" else ""
            self.assertEqual(sorted(row["port"] for row in rows[:2]), sorted([a.port, b.port]))
            self.assertEqual([row["port"] for row in rows[2:]], [a.port] * 3 + [b.port])
            self.assertEqual([(row["value"], row["unit"], row["status"]) for row in rows if row["port"] == b.port],
                             [(-12.5 if fmt == "json" else "-12.50", "dBm", "ok"), (none, none, "failed")])
            self.assertRegex(rows[5]["message"], "^" + failed + "$")
            self.assertEqual(rows[5]["kind"], "timeout")
            self.assertEqual(rows[0]["kind"], None if fmt == "json" else "")
            self.assertEqual({(row["serial"], str(row["value"]), row["unit"], row["status"])
                              for row in rows if row["port"] == a.port},
                             {("AAA1", "-30.85", "dBm", "ok")})

    def test_a_silent_unit_costs_the_others_no_readings(self):
        # The middle unit answers who it is but never a reading: each of its
        # readings takes the 2-second time-out. The others keep their pace,
        # counted from their own time stamps (a generous share, not a race).
        with Sim("--serial", "AAA1") as a, Sim("--serial", "MUTE", "--silent", "rdpwr") as mute, \
                Sim("--serial", "CCC3") as c:
            result = opm("power", a.port, mute.port, c.port, "-i", "0.1", "-d", "3s", "--keep-going",
                         "--csv", "-")
        self.assertEqual(result.returncode, 1, result.stderr)
        rows = self.assertCompleteCsvText(result.stdout)
        for port in (a.port, c.port):
            times = [parse_time(row[0]) for row in rows if row[1] == port and row[5] == "ok"]
            span = (times[-1] - times[0]).total_seconds()
            self.assertGreater(span, 1.5, times)
            self.assertGreaterEqual(len(times) - 1, 0.6 * span / 0.1, (port, len(times), span))
        self.assertIn("failed", [row[5] for row in rows if row[1] == mute.port])
        self.assertNotIn("ok", [row[5] for row in rows if row[1] == mute.port])

    def test_a_mode_change_mid_run_shows_in_the_rows(self):
        # The unit's mode key is pressed before its 12th command line: the
        # rows after it say dB, and the first of them says why.
        with Sim("--mode-switch-at", "12") as sim:
            result = opm("power", sim.port, "-n", "25", "-i", "0.1", "--csv", "-")
        self.assertEqual(result.returncode, 0, result.stderr)
        rows = self.assertCompleteCsvText(result.stdout)
        units = [row[4] for row in rows]
        switch = units.index("dB")
        self.assertGreater(switch, 0, units)
        self.assertEqual(units, ["dBm"] * switch + ["dB"] * (len(units) - switch))
        self.assertEqual(rows[switch][6], "mode now rel (readings in dB)")
        self.assertEqual({row[6] for row in rows[switch + 1:]} | {row[6] for row in rows[:switch]}, {""})

    def test_average_is_taken_in_milliwatts(self):
        # -10 dBm and -20 dBm are 0.1 mW and 0.01 mW: their mean, 0.055 mW,
        # is -12.60 dBm (the mean of the dBm figures would be -15).
        levels = levels_file(self.path("levels.csv"), [-10, -20])
        with Sim("--power-csv", levels) as sim:
            result = opm("power", sim.port, "-n", "3", "-i", "0", "--average", "2", "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([json.loads(line)["value"] for line in result.stdout.splitlines()], [-12.6] * 3)

    def test_duration_ends_a_run(self):
        with Sim() as sim:
            result = opm("power", sim.port, "--duration", "1500ms", "-i", "0.25", "--csv", "-")
            # One syntax for every time: units from the largest down.
            compound = opm("power", sim.port, "-n", "2", "-i", "50ms", "-d", "1h30m", "--csv", "-")
        self.assertEqual(compound.returncode, 0, compound.stderr)
        self.assertEqual(len(self.assertCompleteCsvText(compound.stdout)), 2)
        # It ends by itself, and no tick comes at or after the duration. (Six
        # are due; two need only the first reading within 1.25 s.)
        self.assertEqual(result.returncode, 0, result.stderr)
        times = [parse_time(row[0]) for row in self.assertCompleteCsvText(result.stdout)]
        self.assertGreaterEqual(len(times), 2)
        self.assertLess((times[-1] - times[0]).total_seconds(), 1.5)

    def test_time_stamps_carry_their_offset_and_never_repeat(self):
        def now():
            return datetime.datetime.now(datetime.timezone.utc)

        with Sim() as sim:
            # A POSIX zone five and a half hours east of UTC, no zone files needed.
            before_local = now()
            local = opm("power", sim.port, "-n", "1", "--csv", "-", env={"TZ": "XYZ-5:30"})
            before_utc = now()
            utc = opm("power", sim.port, "-n", "1", "--json", "--utc", env={"TZ": "XYZ-5:30"})
            after_utc = now()
            fast = opm("power", sim.port, "-n", "50", "-i", "0", "--csv", "-")
        local_time = self.assertCompleteCsvText(local.stdout)[0][0]
        utc_time = json.loads(utc.stdout)["time"]
        self.assertTrue(local_time.endswith("+05:30"), local_time)
        self.assertTrue(utc_time.endswith("Z"), utc_time)
        # Each names the moment of its run, whatever its offset (stamps are
        # cut to the millisecond).
        ms = datetime.timedelta(milliseconds=1)
        self.assertTrue(before_local - ms <= parse_time(local_time) <= before_utc, (before_local, local_time))
        self.assertTrue(before_utc - ms <= parse_time(utc_time) <= after_utc, (before_utc, utc_time))
        self.assertEqual(len(self.assertCompleteCsvText(fast.stdout, strictly=True)), 50)

    def test_relative_mode_is_a_ratio_in_db(self):
        with Sim("--mode", "rel", "--power", "-3") as sim:
            text = opm("power", sim.port, "-n", "1")
            rows = self.assertCompleteCsvText(opm("power", sim.port, "-n", "1", "--csv", "-").stdout)
        self.assertRegex(text.stdout, r"  -3\.00 dB\n$")
        self.assertNotIn("dBm", text.stdout)
        self.assertNotIn("mW", text.stdout)
        self.assertEqual(rows[0][3:6], ["-3.00", "dB", "ok"])


class TestLogs(ToolCase):
    def test_csv_dash_is_standard_output(self):
        with Sim() as sim:
            result = opm("power", sim.port, "-n", "2", "-i", "0", "-o", "-", cwd=self.tmp.name)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(len(self.assertCompleteCsvText(result.stdout)), 2)
        self.assertEqual(os.listdir(self.tmp.name), [])

    def test_an_existing_log_is_kept_unless_asked(self):
        log = self.path("log.csv")
        with Sim() as sim:
            first = opm("power", sim.port, "-n", "2", "-i", "0", "-o", log)
            self.assertEqual(first.returncode, 0, first.stderr)
            _, before = read_csv(log)

            refused = opm("power", sim.port, "-n", "1", "-o", log)
            self.assertFailedWith(refused, 2, re.escape(log) + r": exists; --append adds to it, --force overwrites it")
            self.assertEqual(refused.stdout, "")
            self.assertEqual(read_csv(log)[1], before)

            appended = opm("power", sim.port, "-n", "3", "-i", "0", "-o", log, "--append")
            self.assertEqual(appended.returncode, 0, appended.stderr)
            self.assertEqual(len(self.assertCompleteCsv(log)), 5)

            forced = opm("power", sim.port, "-n", "1", "-o", log, "--force")
            self.assertEqual(forced.returncode, 0, forced.stderr)
            self.assertEqual(len(self.assertCompleteCsv(log)), 1)

            other = self.path("other.csv")
            with open(other, "w") as f:
                f.write("a,b\n1,2\n")
            mixed = opm("power", sim.port, "-n", "1", "-o", other, "--append")
            self.assertFailedWith(mixed, 1, "holds other columns")
            with open(other) as f:
                self.assertEqual(f.read(), "a,b\n1,2\n")

    def test_a_cut_off_last_row_is_ended_before_appending(self):
        # A full disk cut the last row short: the rows appended start on a
        # line of their own, so the file stays readable row by row.
        log = self.path("log.csv")
        cut = "2024-05-01T12:00:00.250Z,/dev/ttyUSB0,SIM0001,-30."
        with open(log, "w") as f:
            f.write(",".join(CSV_HEADER) + "\n" + cut)
        with Sim() as sim:
            result = opm("power", sim.port, "-n", "2", "-i", "0", "-o", log, "--append")
        self.assertEqual(result.returncode, 0, result.stderr)
        text, rows = read_csv(log)
        self.assertTrue(text.startswith(",".join(CSV_HEADER) + "\n" + cut + "\n"), text)
        self.assertEqual(len(rows), 4, rows)
        self.assertTrue(all(len(row) == len(CSV_HEADER) and row[5] == "ok" for row in rows[2:]), rows)

    def test_sighup_reopens_the_log(self):
        # logrotate moves the file away and sends SIGHUP: the rows go on in a
        # new file of that name, with its header, and both files are whole.
        log, moved = self.path("power.csv"), self.path("power.csv.1")
        with Sim() as sim:
            run = subprocess.Popen([os.path.join(BIN, "opm"), "power", sim.port, "-i", "0.05", "--csv", log],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
            try:
                wait_until(lambda: rows_in(log) >= 3, "rows before the move")
                os.rename(log, moved)
                os.kill(run.pid, signal.SIGHUP)
                wait_until(lambda: rows_in(log) >= 3, "rows in the new file")
                os.kill(run.pid, signal.SIGINT)
                _, err = run.communicate(timeout=10)
            finally:
                if run.poll() is None:
                    run.kill()
                    run.communicate()
        self.assertEqual(run.returncode, 0, err)
        before, after = self.assertCompleteCsv(moved), self.assertCompleteCsv(log)
        self.assertGreaterEqual(len(before), 3)
        self.assertLess(parse_time(before[-1][0]), parse_time(after[0][0]))

    def test_a_failed_write_ends_with_a_message(self):
        with Sim() as sim, open("/dev/full", "w") as full:
            cases = [  # arguments, standard output
                (["info", sim.port], full),
                (["get", sim.port, "mode"], full),
                (["power", sim.port, "-n", "2", "-i", "0"], full),
                (["power", sim.port, "-n", "2", "-i", "0", "--csv", "-"], full),
                (["power", sim.port, "-n", "2", "-i", "0", "--csv", "/dev/full"], None),
            ]
            for args, out in cases:
                with self.subTest(args=args):
                    result = opm(*args, stdout=out)
                    self.assertFailedWith(result, 1, r"^opm: (standard output|/dev/full): No space left on device")

    def test_a_reader_that_goes_away_ends_the_run_quietly(self):
        with Sim() as sim:
            proc = subprocess.Popen([os.path.join(BIN, "opm"), "power", sim.port, "-i", "0"],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                proc.stdout.readline()
                proc.stdout.close()
                err = proc.stderr.read()
                proc.wait(timeout=10)
            finally:
                if proc.poll() is None:
                    os.kill(proc.pid, signal.SIGKILL)
                    proc.wait()
                proc.stderr.close()
        self.assertIn(proc.returncode, (0, -signal.SIGPIPE))
        self.assertEqual(err, b"")


class TestHabits(ToolCase):
    def test_version(self):
        for tool in ("opm", "opm-sim"):
            for flag in ("--version", "-V"):
                with self.subTest(tool=tool, flag=flag):
                    result = subprocess.run([os.path.join(BIN, tool), flag], capture_output=True, text=True,
                                            timeout=10)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertRegex(result.stdout, r"^" + tool + r" \d+\.\d+\.\d+ \(libopm \d+\.\d+\.\d+\)\n$")

    def test_command_line_errors_say_what_is_wrong(self):
        port = self.path("no-such-port")  # never opened: each is refused first
        cases = [
            (["bogus"], r'unknown subcommand "bogus"'),
            (["--foo"], r"unknown option --foo"),
            (["power", port, "--foo"], r"--foo"),
            (["power", port, "-n", "0"], r"--count must be at least 1\n"),
            (["power", port, "-n", "2.5"], r'--count must be a whole number, not "2.5"'),
            (["power", port, "-n", "1000000000000001"], r"--count must be at most 1000000000000000\n"),
            (["watch", port, "-n", "18446744073709551617"], r"--count must be at most 1000000000000000\n"),
            (["power", port, "-i", "nan"], r'--interval must be a time such as 1s, 250ms, 1min, 1h30m or 0\.5, not "nan"'),
            (["power", port, "-i", "inf"], r'--interval must be a time such as .*, not "inf"'),
            (["power", port, "-i", "-1"], r'--interval must be a time such as .*, not "-1"'),
            (["power", port, "-i", "0x10"], r'--interval must be a time such as .*, not "0x10"'),
            (["power", port, "-i", ""], r'--interval must be a time such as .*, not ""'),
            (["power", port, "-i", "1e3"], r'--interval must be a time such as .*, not "1e3"'),
            (["power", port, "-d", "30m1h"], r'--duration must be a time such as .*, not "30m1h"'),
            (["power", port, "-d", "2y"], r'--duration must be a time such as .*, not "2y"'),
            (["power", port, "--average", "0"], r"--average must be at least 1"),
            (["power", port, "--average", "1000001"], r"--average must be at most 1000000"),
            (["power", port, "-d", "0"], r"--duration must be more than 0"),
            (["power", port, "-d", "ten"], r'--duration must be a time such as .*, not "ten"'),
            (["power", port, "--append", "--force", "-o", self.path("x.csv")], r"--append and --force"),
            (["watch", port, "-i", "nan"], r'--interval must be a time such as .*, not "nan"'),
            (["watch", port, "--hold", "0x10"], r'--hold must be a time such as .*, not "0x10"'),
            (["serve", port, "--interval", "0x10"], r'--interval must be a time such as .*, not "0x10"'),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = opm(*args)
                self.assertFailedWith(result, 2, message)
                self.assertNotRegex(result.stderr, r"\d{20}")  # no 309-digit bounds
        self.assertEqual(os.listdir(self.tmp.name), [])

    def test_help_as_a_subcommand_and_cli11s_errors_in_opms_form(self):
        for args, code, pattern in [
            (["help"], 0, r"^Talk to an optical power monitor"),
            (["help", "power"], 0, r"Usage: opm power \[OPTIONS\] PORT"),
            (["help", "bogus"], 2, r'^opm: help: unknown subcommand "bogus"'),
            (["power"], 2, r"^opm: PORT is required\n"),
            (["power", "/dev/x", "--foo"], 2, r"^opm: The following argument was not expected: --foo\n"),
            (["power", "/dev/x", "/dev/x"], 2, r"^opm: /dev/x: given twice"),
        ]:
            with self.subTest(args=args):
                result = opm(*args)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertRegex(result.stdout if code == 0 else result.stderr, pattern)
        # Every help within 80 columns, so that the man pages made from it are.
        for args in [["opm"], ["opm", "info"], ["opm", "power"], ["opm", "watch"], ["opm", "get"], ["opm", "set"],
                     ["opm", "ports"], ["opm", "serve"], ["opm-sim"]]:
            with self.subTest(help=args):
                text = subprocess.run([os.path.join(BIN, args[0]), *args[1:], "--help"], capture_output=True,
                                      text=True, timeout=20).stdout
                self.assertEqual([line for line in text.splitlines() if len(line) > 80], [])

    def test_set_reads_the_setting_back(self):
        with Sim() as sim:
            done = opm("set", sim.port, "rate", "s")
            self.assertEqual((done.returncode, done.stdout), (0, "rate set to s (read back from the unit)\n"),
                             done.stderr)
        with Sim("--ignore", "strate") as sim:
            ignored = opm("set", sim.port, "rate", "s")
            self.assertFailedWith(ignored, 1, r"rate was set to s but the unit reads back f")
            self.assertEqual(ignored.stdout, "")

    def test_help_explains_the_values(self):
        for subcommand in ("get", "set"):
            with self.subTest(subcommand=subcommand):
                text = opm(subcommand, "--help").stdout
                for words in ("f fast", "s slow", "abs: absolute power in dBm", "rel: relative to the reference",
                              "1550, 1310, 1480, 850 or 980", "p1 or p2"):
                    self.assertIn(words, text)


class TestNewcomer(ToolCase):
    """What a user new to the tool trips over, each fault of it a case."""

    def test_a_trace_that_cannot_be_written_ends_the_command(self):
        with Sim() as sim:
            cases = [  # arguments; whether rows are printed
                (["info", sim.port], False),
                (["get", sim.port, "mode"], False),
                (["power", sim.port, "-n", "200", "-i", "0", "--csv", "-"], True),
            ]
            for args, rows in cases:
                with self.subTest(args=args):
                    result = opm("--trace", "/dev/full", *args)
                    self.assertFailedWith(result, 1, r"(?m)^opm: --trace /dev/full: No space left on device$")
                    if rows:
                        # At once: the run ends at its first batch, not after
                        # all its rows.
                        self.assertLess(len(result.stdout.splitlines()), 100)

    def test_one_port_under_two_names_is_refused_before_it_opens(self):
        link = self.path("opm-link")
        trace = self.path("sim.trace")
        units = self.path("units")
        with Sim("--link", link, "--trace", trace) as sim:
            with open(units, "w") as f:
                f.write("bench-a %s\n" % sim.port)
            cases = [  # the two names
                (link, sim.port),
                (sim.port, link),
                ("bench-a", sim.port),
                (link, "bench-a"),
            ]
            for first, second in cases:
                for sub, extra in (("power", ["-n", "1"]), ("watch", ["-n", "1"]), ("serve", [])):
                    with self.subTest(sub=sub, names=(first, second)):
                        result = opm(sub, first, second, *extra, env={"OPM_UNITS": units})
                        self.assertFailedWith(result, 2, "^opm: " + re.escape(first) + " and " + re.escape(second) +
                                              r" are one port \(")
            self.assertEqual(requests_in(trace, "rdinfo"), 0)

    def test_a_path_that_is_no_serial_port_is_said_so_by_every_subcommand(self):
        for path in ("/tmp", "/dev/null"):
            for args in (["info", path], ["get", path, "mode"], ["get", path, "battery"], ["set", path, "mode", "abs"],
                         ["power", path, "-n", "1"], ["watch", path, "-n", "1"], ["console", path]):
                with self.subTest(args=args):
                    result = subprocess.run([os.path.join(BIN, "opm"), *args], stdin=subprocess.DEVNULL,
                                            capture_output=True, text=True, timeout=20)
                    self.assertFailedWith(result, 2, "(?m)^opm: " + re.escape(path) + ": not a serial port$")
                    self.assertNotRegex(result.stderr, "Is a directory|Inappropriate ioctl")

    def test_a_port_held_by_another_program_names_it(self):
        with Sim() as sim:
            holder = subprocess.Popen([os.path.join(BIN, "opm"), "power", sim.port, "-i", "0.1"],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            try:
                holder.stdout.readline()  # it has the port
                for args in (["info", sim.port], ["get", sim.port, "mode"], ["power", sim.port, "-n", "1"]):
                    with self.subTest(args=args):
                        result = opm(*args)
                        self.assertFailedWith(result, 1, "(?m)^opm: " + re.escape(sim.port) +
                                              r": held by another program \(PID %d \(opm\)\)$" % holder.pid)
            finally:
                os.kill(holder.pid, signal.SIGTERM)
                holder.wait(timeout=10)
                holder.stdout.close()

    def test_a_run_that_wrote_no_row_leaves_no_file(self):
        log = self.path("run.csv")
        refused = opm("power", "/tmp", "-n", "1", "-o", log)
        self.assertFailedWith(refused, 2, "not a serial port")
        self.assertFalse(os.path.exists(log))
        with Sim() as sim:
            # The same command with a unit: it runs, and again it refuses to
            # overwrite, without touching the file.
            self.assertEqual(opm("power", sim.port, "-n", "1", "-o", log).returncode, 0)
            self.assertEqual(rows_in(log), 1)
            again = opm("power", sim.port, "-n", "1", "-o", log)
            self.assertFailedWith(again, 2, "exists")
            self.assertEqual(rows_in(log), 1)

    def test_a_file_gets_the_format_its_name_says_and_format_says_the_rest(self):
        with Sim() as sim:
            cases = [  # -o FILE, more arguments; what the file holds, what standard output holds
                ("x.json", [], "json", "text"),
                ("x.csv", [], "csv", "text"),
                ("x.log", [], "csv", "text"),
                ("x.log", ["--format", "json"], "json", "json"),
                ("X.JSON", ["--format", "csv"], "json", "csv"),
                (None, ["--format", "json"], None, "json"),
                (None, ["--format", "csv"], None, "csv"),
                ("-", [], None, "csv"),
                ("-", ["--format", "json"], None, "json"),
            ]
            for name, extra, in_file, on_stdout in cases:
                with self.subTest(name=name, extra=extra):
                    out = ["-o", name if name == "-" else self.path(name)] if name else []
                    result = opm("power", sim.port, "-n", "2", "-i", "0", *out, *extra)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    outputs = [(result.stdout, on_stdout)]
                    if in_file:
                        with open(self.path(name)) as f:
                            outputs.append((f.read(), in_file))
                        os.remove(self.path(name))
                    for text, form in outputs:
                        lines = text.splitlines()
                        if form == "json":
                            self.assertEqual([json.loads(line)["status"] for line in lines], ["ok", "ok"])
                        elif form == "csv":
                            self.assertEqual(lines[0].split(","), CSV_HEADER)
                            self.assertEqual(len(lines), 3)
                        else:
                            self.assertRegex(lines[0], "^" + ISO_TIME + "  " + re.escape(sim.port))

    def test_rows_of_several_units_come_in_time_order(self):
        # The first unit answers late: in each tick its row is the later
        # one, though its port comes first.
        with Sim("--latency", "60", "--serial", "SLOW1") as slow, Sim("--serial", "FAST2") as fast:
            result = opm("power", slow.port, fast.port, "-n", "4", "-i", "0.3", "--csv", "-")
        rows = self.assertCompleteCsvText(result.stdout)
        self.assertEqual(len(rows), 8, result.stderr)
        times = [parse_time(row[0]) for row in rows]
        self.assertEqual(times, sorted(times), [row[:3] for row in rows])

    def test_the_words_users_type_are_taken(self):
        with Sim("--rate", "fast", "--wavelength", "1310nm", "--mode", "relative", "--model", "SU20 A012") as sim:
            info = json.loads(opm("info", sim.port, "--format", "json").stdout)
            self.assertEqual((info["rate"], info["wavelength"], info["mode"]), ("f", 1310, "rel"))
            for args, shown in [(["rate", "slow"], "rate set to s"), (["wavelength", "1550nm"], "wavelength set to 1550 nm"),
                                (["mode", "absolute"], "mode set to abs")]:
                with self.subTest(args=args):
                    result = opm("set", sim.port, *args)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertIn(shown, result.stdout)
            timed = opm("power", sim.port, "-n", "1", "-d", "1min")
            self.assertEqual(timed.returncode, 0, timed.stderr)
        help_text = subprocess.run([os.path.join(BIN, "opm-sim"), "--help"], capture_output=True, text=True).stdout
        self.assertIn("SIGHUP", help_text)


class TestMeter(ToolCase):
    """What users of meters expect of the tool."""

    def test_unit_shows_the_power_in_watts_beside_dbm(self):
        # -30.85 dBm is 0.8222 uW.
        with Sim() as sim, Sim("--mode", "rel") as relative:
            cases = [  # --unit; text, CSV column and value, JSON key
                ("mW", r"-30\.85 dBm \(0\.0008222 mW\)", "value_mW", "0.0008222"),
                ("uW", r"-30\.85 dBm \(0\.8222 \u00b5W\)", "value_uW", "0.8222"),
                ("\u00b5W", r"-30\.85 dBm \(0\.8222 \u00b5W\)", "value_uW", "0.8222"),
                ("W", r"-30\.85 dBm \(8\.222e-07 W\)", "value_W", "8.222e-07"),
            ]
            for unit, text, column, value in cases:
                with self.subTest(unit=unit):
                    shown = opm("power", sim.port, "-n", "1", "--unit", unit)
                    self.assertRegex(shown.stdout, text)
                    self.assertRegex(shown.stderr, r"mean of the power 0?\.?[0-9.e-]+ ")
                    rows = list(csv.reader(io.StringIO(opm("power", sim.port, "-n", "1", "--unit", unit,
                                                           "--csv", "-").stdout)))
                    # Before the kind, which stays last.
                    self.assertEqual(rows[0], CSV_HEADER[:-1] + [column, "kind"])
                    self.assertEqual(rows[1][-2:], [value, ""])
                    row = json.loads(opm("power", sim.port, "-n", "1", "--unit", unit, "--json").stdout)
                    self.assertAlmostEqual(row[column], float(value))
                    watched = opm("watch", sim.port, "-n", "1", "--unit", unit)
                    self.assertRegex(watched.stdout, text)
                    self.assertRegex(watched.stderr, "^opm: " + re.escape(sim.port) + ": 1 row, .*mean of the power")
            # A ratio has no power: the column is empty.
            rows = list(csv.reader(io.StringIO(opm("power", relative.port, "-n", "1", "--unit", "mW",
                                                   "--csv", "-").stdout)))
            self.assertEqual((rows[1][4], rows[1][-2]), ("dB", ""))
        self.assertFailedWith(opm("power", "/dev/ttyS0", "--unit", "dBW"), 2, "--unit")

    def test_a_run_ends_with_a_summary_per_unit(self):
        levels = levels_file(self.path("levels.csv"), [-30, -31, -32, -31])
        with Sim("--power-csv", levels) as a, Sim("--silent", "rdpwr") as b:
            result = opm("power", a.port, b.port, "-n", "4", "-i", "0", "--keep-going", "--unit", "mW", timeout=60)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("opm: %s: 4 rows, 0 failed, 0 reconnected; 4 readings: min -32.00, max -30.00, mean -31.00, "
                      "stddev 0.82 dBm (mean of the power 0.0008049 mW)\n" % a.port, result.stderr)
        self.assertIn("opm: %s: 4 rows, 4 failed (timeout 4), 0 reconnected\n" % b.port, result.stderr)

    def test_probe_names_the_unit_on_each_port_and_waits_for_none(self):
        with Sim("--serial", "PROBE1", "--model", "SU20 A012") as free, Sim() as held, \
                Sim("--silent", "rdinfo") as silent:
            holder = subprocess.Popen([os.path.join(BIN, "opm"), "power", held.port, "-i", "0.1"],
                                      stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            try:
                holder.stdout.readline()
                result = opm("ports", "--probe", free.port, held.port, silent.port, "/dev/null", "--json")
                text = opm("ports", "--probe", free.port, held.port)
            finally:
                os.kill(holder.pid, signal.SIGTERM)
                holder.wait(timeout=10)
                holder.stdout.close()
        self.assertEqual(result.returncode, 0, result.stderr)
        probes = [port["probe"] for port in json.loads(result.stdout)]
        self.assertEqual(probes[0], {"unit": True, "model": "SU20 A012", "serial": "PROBE1"})
        self.assertEqual((probes[1]["unit"], probes[1]["kind"]), (False, "port-busy"))
        self.assertIn("held by another program (PID %d (opm))" % holder.pid, probes[1]["message"])
        self.assertEqual((probes[2]["unit"], probes[2]["kind"]), (False, "timeout"))
        self.assertEqual((probes[3]["unit"], probes[3]["kind"]), (False, "not-a-serial-port"))
        self.assertIn("%s\n    unit           SU20 A012, serial number PROBE1\n" % free.port, text.stdout)
        self.assertFailedWith(opm("ports", free.port), 2, "--probe")

    def test_console_sends_lines_through_the_exchange(self):
        trace = self.path("sim.trace")
        with Sim("--trace", trace, "--silent", "rdrate", "--battery", "77") as sim:
            typed = "rdbatt\nstlambda 1310\n\nrd\x01pwr\nrdrate\nrdlambda\n"
            result = subprocess.run([os.path.join(BIN, "opm"), "console", sim.port], input=typed,
                                    capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertRegex(result.stdout,
                         r"^ ?77\n"
                         r"\(a setting: this line changed the unit's settings\)\n\(no answer text\)\n"
                         r"not sent: a command line is printable ASCII, at most 64 characters\n"
                         r"failed \(timeout\): " + STAMP + r" Timeout expired\n"
                         r"1310\n$")
        # The line went as typed; the refused one not at all.
        self.assertEqual(requests_in(trace, "stlambda 1310"), 1)
        self.assertEqual(requests_in(trace, "rd\\x01pwr"), 0)

    def test_get_battery(self):
        with Sim("--battery", "64") as sim:
            self.assertEqual(opm("get", sim.port, "battery").stdout, "64\n")
            self.assertEqual(json.loads(opm("get", sim.port, "battery", "--json").stdout)["value"], 64)
            self.assertFailedWith(opm("set", sim.port, "battery", "50"), 2, "battery")

    def test_named_units_stand_for_their_port_and_serial_number(self):
        units = self.path("units")
        with Sim("--serial", "AAA1") as a, Sim("--serial", "BBB2") as b:
            with open(units, "w") as f:
                f.write("# the bench\nbench-a %s AAA1\nbench-b  %s   WRONG  # swapped?\nbench-c %s\n"
                        % (a.port, b.port, b.port))
            env = {"OPM_UNITS": units}
            rows = list(csv.reader(io.StringIO(opm("power", "bench-a", "bench-c", "-n", "1", "--csv", "-",
                                                   env=env).stdout)))
            self.assertEqual(sorted((row[1], row[2], row[5]) for row in rows[1:]),
                             [("bench-a", "AAA1", "ok"), ("bench-c", "BBB2", "ok")])
            self.assertEqual(json.loads(opm("info", "bench-a", "--json", env=env).stdout)["serial"], "AAA1")
            self.assertEqual(opm("get", "bench-c", "battery", env=env).returncode, 0)
            probed = opm("ports", "--probe", "bench-a", "bench-b", env=env).stdout
            self.assertIn("bench-a\n    unit           SU12 A0B, serial number AAA1\n", probed)
            self.assertIn("bench-b\n    unit           SU12 A0B, serial number BBB2 (expected WRONG)\n", probed)
            for args in (["info", "bench-b"], ["get", "bench-b", "mode"], ["power", "bench-b", "-n", "1"]):
                with self.subTest(args=args):
                    result = opm(*args, env=env)
                    self.assertFailedWith(result, 1, "serial number BBB2, expected WRONG")
            # opm serve too: its log holds the unit's refusal, and the rows
            # of the unit named rightly.
            log = self.path("served.csv")
            serve = subprocess.Popen([os.path.join(BIN, "opm"), "serve", "--listen", "127.0.0.1:0", "bench-a",
                                      "bench-b", "--interval", "0.1", "-o", log],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     env={**os.environ, **env})
            try:
                def seen():
                    rows = read_csv(log)[1][1:] if os.path.exists(log) else []
                    return ({row[1] for row in rows if row[5] == "ok"} == {a.port} and
                            any("serial number BBB2, expected WRONG" in row[6] for row in rows))
                wait_until(seen, "served rows of bench-a and the refusal of bench-b")
            finally:
                os.kill(serve.pid, signal.SIGTERM)
                serve.wait(timeout=10)
        with open(units, "w") as f:
            f.write("bench-a\n")
        self.assertFailedWith(opm("info", "bench-a", env={"OPM_UNITS": units}), 2,
                              re.escape(units) + r":1: a unit is NAME PORT \[SERIAL\]")


class TestInstalled(ToolCase):
    """The man pages and the bash completion, as `cmake --install` puts them."""

    def setUp(self):
        super().setUp()
        self.prefix = self.path("prefix")
        result = subprocess.run([os.environ["OPM_CMAKE"], "--install", os.environ["OPM_BUILD_DIR"],
                                 "--prefix", self.prefix], capture_output=True, text=True, timeout=120)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_man_pages_are_made_from_the_tools_help(self):
        for tool, words in [("opm", ["opm \\- talk to an optical power monitor", ".SS watch", "f fast",
                                     "-a,--average N", "Exit codes", ".SH EXAMPLES",
                                     ".SH ENVIRONMENT", ".B OPM_TRACE", ".SH \"EXIT STATUS\""]),
                            ("opm-sim", ["opm-sim \\- a simulated optical power monitor", "\\-\\-hang\\-up\\-at"])]:
            with self.subTest(tool=tool):
                with open(os.path.join(self.prefix, "share", "man", "man1", tool + ".1")) as f:
                    page = f.read()
                self.assertRegex(page, r'^\.\\" DO NOT MODIFY THIS FILE!  It was generated by help2man')
                self.assertIn("\n.TH " + tool.upper() + ' "1" ', page)
                for word in words:
                    self.assertIn(word, page)
                self.assertNotIn(self.tmp.name, page)
                self.assertNotRegex(page, r"Usage: /")

    def test_bash_completes_subcommands_options_and_values(self):
        cases = [  # words typed, the last being completed; what bash offers
            (["opm", "p"], "power ports"),
            (["opm", "w"], "watch"),
            (["opm", "power", "/dev/null", "--c"], "--count --csv"),
            (["opm", "set", "/dev/null", ""], "wavelength rate mode polarization"),
            (["opm", "set", "/dev/null", "rate", ""], "f s"),
            (["opm", "set", "/dev/null", "mode", ""], "abs rel"),
            (["opm", "set", "/dev/null", "wavelength", "1"], "1550 1310 1480"),
            (["opm", "power", "/dev/null", "--e"], "--expect"),
            (["opm", "serve", "/dev/null", "--j"], "--json"),
            (["opm", "help", "se"], "set serve"),
            (["opm", "--trace", "/nonexistent-dir-of-opm/"], ""),
            (["opm-sim", "--mod"], "--mode --mode-switch-at --model"),
            (["opm-sim", "--rate", ""], "f s"),
        ]
        self.assertEqual(self.offers([words for words, _ in cases]), [offered for _, offered in cases])

    def offers(self, typed):
        """What bash offers for each list of words typed, the last being completed."""
        folder = os.path.join(self.prefix, "share", "bash-completion", "completions")
        script = ["source %s/opm" % shlex.quote(folder), "source %s/opm-sim" % shlex.quote(folder),
                  'offer() { COMP_WORDS=("$@"); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMPREPLY=(); '
                  'if [ "$1" = opm ]; then _opm; else _opm_sim; fi; echo "${COMPREPLY[*]}"; }']
        for words in typed:
            script.append("offer " + " ".join(shlex.quote(w) for w in words))
        result = subprocess.run(["bash", "--norc", "--noprofile", "-c", "\n".join(script)], capture_output=True,
                                text=True, timeout=20, cwd=self.tmp.name,
                                env={**os.environ, "PATH": BIN + os.pathsep + os.environ["PATH"]})
        self.assertEqual(result.returncode, 0, result.stderr)
        return result.stdout.splitlines()

    def test_bash_completes_every_option_the_help_lists(self):
        # The options as each --help lists them; --trace, the top's, goes
        # after a subcommand too.
        def listed(*words):
            text = subprocess.run([os.path.join(BIN, "opm"), *words, "--help"], capture_output=True, text=True,
                                  timeout=20).stdout
            return {name for pair in re.findall(r"^  (?:(-\w),)?(--[\w-]+)", text, re.M) for name in pair if name}
        top = listed()
        self.assertIn("--trace", top)
        subcommands = self.offers([["opm", ""]])[0].split()
        self.assertGreaterEqual(set(subcommands), {"info", "power", "watch", "get", "set", "ports", "serve", "help"})
        typed, wanted = [["opm", "-"]], [top]
        for sub in subcommands:
            if sub != "help":
                typed.append(["opm", sub, "/dev/null", "-"])
                wanted.append(listed(sub) | {"--trace"})
        for words, options, offered in zip(typed, wanted, self.offers(typed)):
            with self.subTest(words=words):
                self.assertGreater(len(options), 2)
                self.assertLessEqual(options, set(offered.split()))

    def test_bash_completes_file_names_after_options_that_take_a_file(self):
        os.mkdir(self.path("logs"))
        with open(self.path("logs", "run.csv"), "w"):
            pass
        typed = [
            ["opm", "power", "/dev/null", "--csv", "logs/r"],
            ["opm", "power", "/dev/null", "-o", "logs/r"],
            ["opm", "serve", "/dev/null", "--csv", "logs/r"],
            ["opm", "serve", "/dev/null", "--json", "logs/r"],
            ["opm", "--trace", "logs/r"],
            ["opm", "watch", "/dev/null", "--trace", "logs/r"],
            ["opm", "--trace", "logs/run.csv", "power", "/dev/null", "--c"],
        ]
        self.assertEqual(self.offers(typed), ["logs/run.csv"] * 6 + ["--count --csv"])


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "--bin":
        sys.exit(__doc__)
    BIN = sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
