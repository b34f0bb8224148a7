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
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BIN = None

# The library's last-error text: a 20-character local time stamp, a blank,
# the message.
STAMP = r"\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}"
CSV_TIME = "%Y-%m-%d %H:%M:%S.%f"


class Sim:
    """One opm-sim process, ended by its PID."""

    def __init__(self, *args):
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([os.path.join(BIN, "opm-sim"), *args],
                                     stdout=subprocess.PIPE, stderr=self.stderr)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline().decode().strip() if ready else ""
        if not line:
            self.stop()
            raise RuntimeError("opm-sim printed no port: " + self.errors())
        self.port = line

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def stop(self, sig=signal.SIGTERM):
        """Ends the simulator; returns its exit code."""
        if self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc.stdout.close()
        self.stderr.close()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def opm(*args, timeout=20):
    return subprocess.run([os.path.join(BIN, "opm"), *args], capture_output=True, text=True, timeout=timeout)


def read_csv(path):
    with open(path, newline="") as f:
        text = f.read()
    return text, list(csv.reader(io.StringIO(text)))


def rows_in(path):
    return len(read_csv(path)[1]) - 1 if os.path.exists(path) else 0


class ToolCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)

    def path(self, name):
        return os.path.join(self.tmp.name, name)

    def assertFailedWith(self, result, code, pattern):
        self.assertEqual(result.returncode, code, result.stderr)
        self.assertRegex(result.stderr, pattern)

    def assertCompleteCsv(self, path, strictly=False):
        """Every row whole, time stamps in order (with `strictly`, no two
        alike); returns the data rows."""
        text, rows = read_csv(path)
        self.assertTrue(text.endswith("\n"), "last row cut off")
        self.assertEqual(rows[0], ["time", "power_dbm", "power_mw", "status"])
        times = [datetime.datetime.strptime(row[0], CSV_TIME) for row in rows[1:]]
        for row in rows[1:]:
            self.assertEqual(len(row), 4, row)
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
    def test_counted_run_prints_and_logs_every_reading(self):
        levels = self.path("levels.csv")
        with open(levels, "w") as f:
            f.write("# a comment\nt,dbm\n0,-10\n1,-20.5\n2,-30.85\n")
        csv_path = self.path("power.csv")
        with Sim("--power-csv", levels) as sim:
            result = opm("power", sim.port, "--count", "5", "--interval", "0.05", "--csv", csv_path)
        self.assertEqual(result.returncode, 0, result.stderr)
        expected = ["-10.00", "-20.50", "-30.85", "-10.00", "-20.50"]
        self.assertEqual(re.findall(r"(-?\d+\.\d\d) dBm", result.stdout), expected)
        rows = self.assertCompleteCsv(csv_path, strictly=True)
        self.assertEqual([row[1] for row in rows], expected)
        self.assertEqual([row[3] for row in rows], ["ok"] * 5)
        self.assertAlmostEqual(float(rows[0][2]), 0.1, places=6)  # -10 dBm is 0.1 mW

    def test_markers_are_shown_as_what_they_mean(self):
        cases = [  # opm-sim arguments, text shown, CSV status
            (["--power", "-60"], "below the power floor (-50.00 dBm)", "below-floor"),
            (["--model", "SU22 A0B", "--power", "-60"], "below the power floor (-40.00 dBm)", "below-floor"),
            (["--model", "SU02 A0B"], "no reading (this model gives no power reading)", "no-reading"),
        ]
        for n, (args, shown, status) in enumerate(cases):
            csv_path = self.path("markers%d.csv" % n)
            with self.subTest(args=args), Sim(*args) as sim:
                result = opm("power", sim.port, "--count", "2", "--interval", "0", "--csv", csv_path)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout.count(shown), 2, result.stdout)
                self.assertNotRegex(result.stdout, r"10[01]\.00")
                rows = self.assertCompleteCsv(csv_path)
                self.assertEqual(rows[0][1:], ["", "", status])

                lines = opm("power", sim.port, "--count", "1", "--json").stdout.splitlines()
                self.assertEqual(len(lines), 1)
                reading = json.loads(lines[0])
                self.assertEqual((reading["status"], reading["dbm"], reading["mw"]), (status, None, None))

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
                self.assertTrue(all(row[1:] == ["-30.85", "0.000822243", "ok"] for row in rows), rows)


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
        cases = [  # opm-sim arguments, opm arguments, message
            (["--silent-every", "1"], ["info"], "Timeout expired"),
            (["--silent", "rdpwr"], ["power", "--count", "3"], "Timeout expired"),
            (["--silent", "rdlambda"], ["get", "wavelength"], "Timeout expired"),
            (["--stream", "rdpwr"], ["power", "--count", "1"], "Timeout expired"),
            (["--silent", "stmmode"], ["set", "mode", "rel"], "Timeout expired"),
        ]
        for sim_args, args, message in cases:
            with self.subTest(sim=sim_args, args=args), Sim(*sim_args) as sim:
                result = opm(args[0], sim.port, *args[1:])
                self.assertFailedWith(result, 1, r"^opm: " + re.escape(sim.port) + ": " + STAMP + " " + message)
                self.assertNotIn("dBm", result.stdout)
                self.assertNotIn("set to", result.stdout)

    def test_answers_without_their_value_fail_without_a_recorded_error(self):
        for command, name, what in [("rdmmode", "mode", "measurement mode"), ("rdrate", "rate", "sample rate")]:
            with self.subTest(name=name), Sim("--garbage", command) as sim:
                result = opm("get", sim.port, name)
                self.assertFailedWith(result, 1, r"the unit's answer holds no " + what)
                self.assertEqual(result.stdout, "")

    def test_a_hang_up_during_a_run_leaves_the_rows_before_it(self):
        csv_path = self.path("hangup.csv")
        # Line 1 is the model query of the open, lines 2 and 3 two readings.
        with Sim("--hang-up-at", "4") as sim:
            result = opm("power", sim.port, "--count", "5", "--interval", "0", "--csv", csv_path)
            self.assertFailedWith(result, 1, r"^opm: " + re.escape(sim.port) + ": " + STAMP + " ")
            self.assertFalse(os.path.exists(sim.port))
        self.assertEqual(len(self.assertCompleteCsv(csv_path)), 2)
        self.assertEqual(result.stdout.count("-30.85 dBm"), 2)

    def test_a_port_that_does_not_open_says_why(self):
        result = opm("info", self.path("no-such-port"))
        self.assertFailedWith(result, 1, STAMP + " open: No such file or directory")


class TestSimulator(ToolCase):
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

    def test_the_unit_answers_again_after_a_stream(self):
        with Sim("--stream", "rdpwr") as sim:
            self.assertEqual(opm("power", sim.port, "--count", "1").returncode, 1)
            result = opm("get", sim.port, "mode")
            self.assertEqual((result.returncode, result.stdout), (0, "abs\n"), result.stderr)

    def test_bad_options_are_refused(self):
        for args in (["--late", "rdpwr"], ["--split", "rdpwr:x"], ["--rate", "x"], ["--power-csv", self.path("none")]):
            with self.subTest(args=args):
                result = subprocess.run([os.path.join(BIN, "opm-sim"), *args], capture_output=True, text=True,
                                        timeout=10)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "--bin":
        sys.exit(__doc__)
    BIN = sys.argv[2]
    unittest.main(argv=[sys.argv[0], *sys.argv[3:]], verbosity=2)
