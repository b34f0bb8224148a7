#!/usr/bin/env python3
"""opm serve as a process: its command line. What it refuses, the signals that
end it, --interval as the reader keeps it, --listen, and the logs it writes
while it serves. Everything listens on and talks to 127.0.0.1 only; every
process is started here and ended by its PID.

Usage: serve_options_test.py --bin DIR [--artifacts DIR] [unittest arguments, e.g. a test class name]
"""
import csv
import datetime
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from serve_fixture import HOST, Serve, Sim, Units, first_line, main, opm_program, sample, stop_process, wait_for


class TestCommandLine(Units):
    """What opm serve refuses, and the signals that end it."""

    def test_command_lines_it_refuses(self):
        with socket.socket() as taken:
            taken.bind((HOST, 0))
            taken.listen()
            busy = "%s:%d" % (HOST, taken.getsockname()[1])
            port = self.links[0]
            cases = [
                ("no port", [], 2),
                ("a port twice", [port, port], 2),
                ("not an address", [port, "--listen", "localhost"], 2),
                ("no such port number", [port, "--listen", HOST + ":70000"], 2),
                ("not a time", [port, "--interval", "fast"], 2),
                ("a negative time", [port, "--interval", "-1s"], 2),
                ("no connections", [port, "--max-connections", "0"], 2),
                ("none from a client", [port, "--max-per-client", "0"], 2),
                ("no such web config", [port, "--web-config", os.path.join(self.tmp, "none.yml")], 2),
                ("address in use", [port, "--listen", busy], 1),
            ]
            for name, args, code in cases:
                with self.subTest(name):
                    run = subprocess.run([opm_program(), "serve", *args], capture_output=True, text=True,
                                         timeout=20)
                    self.assertEqual(run.returncode, code, run.stderr)
                    self.assertEqual(run.stdout, "")
                    self.assertTrue(run.stderr)

    def test_sigterm_ends_it_and_releases_the_ports(self):
        self.assertTrue(wait_for(lambda: all(u["up"] for u in self.serve.units()), 10))
        code, errors = self.serve.stop()
        self.assertEqual((code, errors), (0, ""))
        # The port is free again: another program opens it.
        info = subprocess.run([opm_program(), "info", self.links[0]], capture_output=True, text=True,
                              timeout=20)
        self.assertEqual(info.returncode, 0, info.stderr)
        # SIGINT (Ctrl-C) likewise.
        self.serve = Serve(*self.links)
        self.assertTrue(wait_for(lambda: all(u["up"] for u in self.serve.units()), 10))
        os.kill(self.serve.proc.pid, signal.SIGINT)
        self.assertEqual(self.serve.proc.wait(timeout=10), 0)


class TestSchedule(unittest.TestCase):
    """What the reader asks of a unit, read back from the simulator's trace."""

    def test_at_an_interval_of_a_second_each_reading_has_a_fresh_mode(self):
        tmp = tempfile.mkdtemp(prefix="opm-serve-test-")
        self.addCleanup(shutil.rmtree, tmp, True)
        trace = os.path.join(tmp, "trace")
        sim = Sim("--trace", trace)
        try:
            serve = Serve(sim.port, "--interval", "1s")
            try:
                self.assertTrue(wait_for(lambda: sample(serve.metrics(), "opm_readings_total", sim.port) >= 4,
                                         timeout=20))
            finally:
                code, errors = serve.stop()
            self.assertEqual(code, 0, errors)
        finally:
            sim.stop()
        with open(trace) as f:
            words = re.findall(r'host->unit "(\w+)', f.read())
        # Between two power readings the mode was asked again, every time.
        readings = [i for i, word in enumerate(words) if word == "rdpwr"]
        self.assertGreaterEqual(len(readings), 4, words)
        for before, after in zip(readings, readings[1:]):
            self.assertIn("rdmmode", words[before:after], words)


class TestListen(unittest.TestCase):
    """--listen as exporters take it."""

    def test_listen_addresses_as_exporters_take_them(self):
        sim = Sim()
        try:
            for listen, shown, warned in (("localhost:0", "127.0.0.1", False), (":0", "0.0.0.0", True)):
                with self.subTest(listen):
                    proc = subprocess.Popen([opm_program(), "serve", sim.port, "--listen", listen],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                    try:
                        line = first_line(proc, "opm serve")
                        self.assertRegex(line, r"^listening on http://%s:\d+/$" % re.escape(shown))
                        port = int(line.rsplit(":", 1)[1].rstrip("/"))
                        conn = http.client.HTTPConnection(HOST, port, timeout=10)
                        conn.request("GET", "/metrics")
                        self.assertEqual(conn.getresponse().status, 200)
                        conn.close()
                    finally:
                        code = stop_process(proc)
                        errors = proc.stderr.read().decode()
                        proc.stdout.close()
                        proc.stderr.close()
                    self.assertEqual(code, 0, errors)
                    self.assertEqual("warning" in errors, warned, errors)
        finally:
            sim.stop()


class TestLog(unittest.TestCase):
    """opm serve --csv/--json writes the rows opm power writes, while it serves."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="opm-serve-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.sims = [Sim("--serial", "LOG1", "--power", "-20.5"),
                     Sim("--serial", "LOG2", "--mode", "rel", "--power", "-3.25")]
        for sim in self.sims:
            self.addCleanup(sim.stop)
        self.ports = [sim.port for sim in self.sims]

    def path(self, name):
        return os.path.join(self.tmp, name)

    def rows(self, path):
        if not os.path.exists(path):
            return []
        with open(path, newline="") as f:
            return [row for row in csv.reader(f)][1:]

    def test_serve_logs_the_rows_power_logs(self):
        served, powered = self.path("serve.csv"), self.path("power.csv")
        serve = Serve(*self.ports, "--interval", "0.1s", "--csv", served)
        try:
            self.assertTrue(wait_for(lambda: len(self.rows(served)) >= 6, timeout=20))
            # The page and the log at once.
            self.assertEqual(len(serve.units()), 2)
        finally:
            code, errors = serve.stop()
        self.assertEqual(code, 0, errors)
        power = subprocess.run([opm_program(), "power", *self.ports, "-n", "3", "-i", "0.1",
                                "--csv", powered], capture_output=True, text=True, timeout=30)
        self.assertEqual(power.returncode, 0, power.stderr)
        with open(served) as a, open(powered) as b:
            self.assertEqual(a.readline(), b.readline())  # the header
        # Everything but the time stamps: port, serial, value, unit, status, message.
        self.assertEqual({tuple(row[1:]) for row in self.rows(served)}, {tuple(row[1:]) for row in self.rows(powered)})
        self.assertEqual({tuple(row[1:]) for row in self.rows(powered)},
                         {(self.ports[0], "LOG1", "-20.50", "dBm", "ok", "", ""),
                          (self.ports[1], "LOG2", "-3.25", "dB", "ok", "", "")})
        # The rows of one tick together, in time order.
        rows = self.rows(served)
        self.assertEqual([sorted(row[1] for row in rows[:2]), sorted(row[1] for row in rows[2:4])],
                         [sorted(self.ports)] * 2)
        times = [datetime.datetime.fromisoformat(row[0].replace("Z", "+00:00")) for row in rows]
        self.assertEqual(times, sorted(times))

    def test_sighup_reopens_the_log(self):
        log, moved = self.path("serve.json"), self.path("serve.json.1")
        serve = Serve(*self.ports, "--interval", "0.1s", "--json", log)

        def lines(path):
            with open(path) as f:
                return [json.loads(line) for line in f]
        try:
            self.assertTrue(wait_for(lambda: os.path.exists(log) and len(lines(log)) >= 4, timeout=20))
            os.rename(log, moved)
            os.kill(serve.proc.pid, signal.SIGHUP)
            self.assertTrue(wait_for(lambda: os.path.exists(log) and len(lines(log)) >= 4, timeout=20))
            self.assertEqual(sample(serve.metrics(), "opm_up", self.ports[0]), 1)
        finally:
            code, errors = serve.stop()
        self.assertEqual(code, 0, errors)
        for path in (moved, log):
            with open(path) as f:
                self.assertTrue(f.read().endswith("\n"))
            self.assertEqual({(row["serial"], row["status"]) for row in lines(path)}, {("LOG1", "ok"), ("LOG2", "ok")})


if __name__ == "__main__":
    main()
