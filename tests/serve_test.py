#!/usr/bin/env python3
"""opm serve as a process, against opm-sim units, a real Prometheus server and
headless Chromium. Everything listens on and talks to 127.0.0.1 only; every
process is started here and ended by its PID (Chromium by its process group,
which it leads).

Usage: serve_test.py --bin DIR [unittest arguments, e.g. a test class name]
"""
import base64
import csv
import datetime
import ctypes
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import zlib

import simulated_unit
from simulated_unit import first_line, stop_process

BIN = None
ARTIFACTS = None  # where screenshots stay (the build tree); none: they go with the test's folder
HOST = "127.0.0.1"


class Sim(simulated_unit.Sim):
    """One opm-sim of the build, optionally behind a symbolic link (`link`)."""

    def __init__(self, *args, link=None):
        super().__init__(os.path.join(BIN, "opm-sim"), *args, link=link)


class Serve:
    """One `opm serve` process on an ephemeral port of 127.0.0.1."""

    def __init__(self, *args):
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([os.path.join(BIN, "opm"), "serve", "--listen", HOST + ":0", *args],
                                     stdout=subprocess.PIPE, stderr=self.stderr)
        try:
            line = first_line(self.proc, "opm serve")
        except RuntimeError:
            self.stop()
            raise RuntimeError("opm serve did not start: " + self.errors())
        match = re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)/", line)
        if not match:
            self.stop()
            raise RuntimeError("unexpected first line: " + line)
        self.port = int(match.group(1))
        self.url = "http://%s:%d/" % (HOST, self.port)

    def errors(self):
        self.stderr.seek(0)
        return self.stderr.read().decode(errors="replace")

    def get(self, path, timeout=10):
        conn = http.client.HTTPConnection(HOST, self.port, timeout=timeout)
        try:
            conn.request("GET", path)
            response = conn.getresponse()
            return response.status, response.getheader("Content-Type"), response.read().decode()
        finally:
            conn.close()

    def metrics(self):
        status, _, body = self.get("/metrics")
        assert status == 200, status
        return body

    def units(self):
        status, _, body = self.get("/api/units")
        assert status == 200, status
        return json.loads(body)["units"]

    def stop(self):
        """Ends it; its exit code, and what it wrote to stderr."""
        code = stop_process(self.proc)
        errors = self.errors()
        self.proc.stdout.close()
        self.stderr.close()
        return code, errors


def sample(metrics, name, port):
    """The value of `name{port="..."...}`, or None when the series is absent."""
    pattern = r'^%s\{port="%s"[^}]*\} (\S+)$' % (re.escape(name), re.escape(port))
    found = re.search(pattern, metrics, re.M)
    return float(found.group(1)) if found else None


def wait_for(condition, timeout, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def free_port():
    with socket.socket() as s:
        s.bind((HOST, 0))
        return s.getsockname()[1]


class Units(unittest.TestCase):
    """Two simulated units behind links in a temporary folder, one in absolute
    and one in relative mode unless a test says otherwise."""

    SIM_ARGS = (("--power", "-20.5"), ("--mode", "rel", "--power", "-3.25"))
    SERVE_ARGS = ("--interval", "0.2s")

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="opm-serve-test-")
        self.links = [os.path.join(self.tmp, "unit%d" % i) for i in range(len(self.SIM_ARGS))]
        self.sims = []
        for args, link in zip(self.SIM_ARGS, self.links):
            self.sims.append(Sim(*args, link=link))
        self.serve = Serve(*self.links, *self.SERVE_ARGS)

    def tearDown(self):
        ended = self.serve.stop() if self.serve.proc.poll() is None else (0, "")
        for sim in self.sims:
            sim.stop()
        shutil.rmtree(self.tmp, ignore_errors=True)
        # Ends cleanly on SIGTERM, also under the sanitizers (a leak report
        # makes the exit code non-zero).
        self.assertEqual(ended[0], 0, ended[1])

    def wait_metrics(self, condition, timeout=10):
        return wait_for(lambda: condition(self.serve.metrics()), timeout)


class TestMetrics(Units):
    def test_both_units_series_and_promtool_accepts_them(self):
        absolute, relative = self.links
        self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_readings_total", absolute)
                                          and sample(m, "opm_readings_total", relative)))
        metrics = self.serve.metrics()
        for link in self.links:
            self.assertEqual(sample(metrics, "opm_up", link), 1)
            self.assertRegex(metrics, r'opm_unit_info\{port="%s",model="SU12 A0B",serial="SIM0001",'
                                      r'revision="H1.0 opm-sim"\} 1' % re.escape(link))
            self.assertAlmostEqual(sample(metrics, "opm_wavelength_meters", link), 1550e-9)
            self.assertEqual(sample(metrics, "opm_battery_level", link), 85)
            self.assertEqual(sample(metrics, "opm_failed_readings_total", link), 0)
            self.assertLess(abs(time.time() - sample(metrics, "opm_last_reading_timestamp_seconds", link)), 5)
            self.assertEqual(sample(metrics, "opm_power_floor_dbm", link), -50)
        self.assertEqual(sample(metrics, "opm_optical_power_dbm", absolute), -20.5)
        self.assertAlmostEqual(sample(metrics, "opm_optical_power_watts", absolute), 10 ** (-20.5 / 10) / 1000)
        # A relative reading is dB against a reference: never a power.
        self.assertEqual(sample(metrics, "opm_relative_power_db", relative), -3.25)
        self.assertIsNone(sample(metrics, "opm_optical_power_dbm", relative))
        self.assertIsNone(sample(metrics, "opm_optical_power_watts", relative))
        self.assertIsNone(sample(metrics, "opm_relative_power_db", absolute))
        self.assertNotRegex(metrics, r"(?m)^[^#].*\} \S+ \d+$", "no time stamps on samples")

        check = subprocess.run(["promtool", "check", "metrics"], input=metrics, capture_output=True, text=True,
                               timeout=30)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertEqual(check.stdout + check.stderr, "", "promtool has no remarks")

    def test_units_and_readings_as_json(self):
        self.assertTrue(wait_for(lambda: all(u["readings_total"] >= 6 for u in self.serve.units()), 10))
        units = self.serve.units()
        self.assertEqual([u["port"] for u in units], self.links)
        absolute, relative = units
        self.assertEqual((absolute["model"], absolute["serial"], absolute["mode"]), ("SU12 A0B", "SIM0001", "abs"))
        self.assertEqual(absolute["last"]["dbm"], -20.5)
        self.assertEqual((relative["mode"], relative["last"]["db"], relative["last"]["dbm"]), ("rel", -3.25, None))

        status, kind, body = self.serve.get("/api/units/0/readings")
        self.assertEqual((status, kind), (200, "application/json"))
        readings = json.loads(body)["readings"]
        self.assertGreaterEqual(len(readings), 3)
        self.assertTrue(all(r["status"] == "ok" and r["dbm"] == -20.5 for r in readings))
        # since= gives only what came after it, in any zone notation.
        middle = readings[len(readings) // 2]["time"]
        for since in (middle, middle.replace("Z", "+00:00"), middle.replace("Z", "-0000")):
            status, _, body = self.serve.get("/api/units/0/readings?since=" + urllib.parse.quote(since))
            self.assertEqual(status, 200)
            later = json.loads(body)["readings"]
            self.assertTrue(later, since)
            self.assertTrue(all(r["time"] > middle for r in later), since)
        # every= thins them to one per span.
        status, _, body = self.serve.get("/api/units/0/readings?every=1s")
        self.assertEqual(status, 200)
        thinned = json.loads(body)["readings"]
        everything = json.loads(self.serve.get("/api/units/0/readings")[2])["readings"]
        seconds = {r["time"][:19] for r in everything}
        self.assertLess(len(seconds), len(everything), "readings 0.2 s apart share their seconds")
        self.assertLessEqual(len(thinned), len(seconds))
        self.assertEqual(len({r["time"][:19] for r in thinned}), len(thinned))
        self.assertEqual(self.serve.get("/api/units/0/readings?every=often")[0], 400)
        # One rule from 0 up: a span shorter than the microsecond of the
        # times thins nothing, whatever its unit.
        since = urllib.parse.quote(everything[-1]["time"])
        kept = json.loads(self.serve.get("/api/units/0/readings?since=%s&limit=10000" % since)[2])
        for every in ("0s", "0", "1ns", "0.5us", "999ns"):
            with self.subTest(every=every):
                status, _, body = self.serve.get("/api/units/0/readings?since=%s&limit=10000&every=%s"
                                                 % (since, every))
                self.assertEqual(status, 200, body)
                page = json.loads(body)
                self.assertEqual(page["resolution_seconds"], kept["resolution_seconds"])
                self.assertEqual(page["readings"][:len(kept["readings"])], kept["readings"])
        self.assertEqual(self.serve.get("/api/units/0/readings?every=-1ns")[0], 400)
        # A time without its zone, or not a time, is refused; so is a unit
        # that does not exist.
        for since, expected in (("2026-12-23T17:28:42", 400), ("yesterday", 400), ("2026-02-30T00:00:00Z", 400)):
            self.assertEqual(self.serve.get("/api/units/0/readings?since=" + urllib.parse.quote(since))[0], expected)
        for path in ("/api/units/2/readings", "/api/units/x/readings", "/api/units//readings"):
            self.assertEqual(self.serve.get(path)[0], 404, path)

    def test_sigterm_ends_it_and_releases_the_ports(self):
        self.assertTrue(wait_for(lambda: all(u["up"] for u in self.serve.units()), 10))
        code, errors = self.serve.stop()
        self.assertEqual((code, errors), (0, ""))
        # The port is free again: another program opens it.
        info = subprocess.run([os.path.join(BIN, "opm"), "info", self.links[0]], capture_output=True, text=True,
                              timeout=20)
        self.assertEqual(info.returncode, 0, info.stderr)
        # SIGINT (Ctrl-C) likewise.
        self.serve = Serve(*self.links)
        self.assertTrue(wait_for(lambda: all(u["up"] for u in self.serve.units()), 10))
        os.kill(self.serve.proc.pid, signal.SIGINT)
        self.assertEqual(self.serve.proc.wait(timeout=10), 0)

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
                    run = subprocess.run([os.path.join(BIN, "opm"), "serve", *args], capture_output=True, text=True,
                                         timeout=20)
                    self.assertEqual(run.returncode, code, run.stderr)
                    self.assertEqual(run.stdout, "")
                    self.assertTrue(run.stderr)


class TestSilentUnit(Units):
    """A unit that stops answering its power reading: every reading times out
    after 2 s; it never gives a power, and the other unit goes on."""

    SIM_ARGS = (("--power", "-20.5"), ("--silent", "rdpwr"))

    def test_silent_unit_fails_alone(self):
        good, silent = self.links
        self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_failed_readings_total", silent) >= 2,
                                          timeout=20))
        metrics = self.serve.metrics()
        self.assertIsNone(sample(metrics, "opm_optical_power_dbm", silent))
        self.assertEqual(sample(metrics, "opm_readings_total", silent), 0)
        self.assertEqual(sample(metrics, "opm_failed_readings_total", good), 0)
        # 0.2 s interval over the 6 s or more that two time-outs and a retry
        # took: far more than a reader held up by the silent one would manage.
        self.assertGreater(sample(metrics, "opm_readings_total", good), 20)
        self.assertEqual(sample(metrics, "opm_optical_power_dbm", good), -20.5)
        errors = [u["last_error"] for u in self.serve.units()]
        self.assertIsNone(errors[0])
        self.assertRegex(errors[1], r"Timeout expired$")
        # It answers who it is between its time-outs, but it never gives a
        # reading: it is never up, while the good one always is.
        seen = set()
        for _ in range(15):
            metrics = self.serve.metrics()
            seen.add((sample(metrics, "opm_up", good), sample(metrics, "opm_up", silent)))
            time.sleep(0.2)
        self.assertEqual(seen, {(1.0, 0.0)})

    def lines_of(self, port):
        return [line for line in self.serve.errors().splitlines() if line.startswith("opm: %s: " % port)]

    def test_stderr_has_a_line_when_a_state_changes_and_a_count_when_it_changes_back(self):
        good, silent = self.links
        # The silent unit: one line, however many readings fail.
        self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_failed_readings_total", silent) >= 3,
                                          timeout=30))
        self.assertEqual(len(self.lines_of(silent)), 1, self.serve.errors())
        self.assertRegex(self.lines_of(silent)[0], r"Timeout expired$")
        # The good one stops answering for a while, then answers again.
        self.assertEqual(self.lines_of(good), [])
        os.kill(self.sims[0].proc.pid, signal.SIGSTOP)
        try:
            self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_failed_readings_total", good) >= 3,
                                              timeout=30))
        finally:
            os.kill(self.sims[0].proc.pid, signal.SIGCONT)
        self.assertTrue(wait_for(lambda: any("readings again" in line for line in self.lines_of(good)), 30),
                        self.serve.errors())
        lines = self.lines_of(good)
        self.assertRegex(lines[0], r"Timeout expired$")
        self.assertRegex(lines[-1], r"^opm: %s: readings again, after (\d+) failed readings in a row$" % re.escape(good))
        count = int(re.search(r"after (\d+) failed", lines[-1]).group(1))
        self.assertGreaterEqual(count, 3)
        # Far fewer lines than failures (a late answer on the way back may be
        # a failure of its own kind, and says so).
        self.assertLessEqual(len(lines), 4, lines)
        self.assertEqual(len(self.lines_of(silent)), 1, self.serve.errors())

    def test_a_lost_unit_shows_why_it_cannot_be_opened_again(self):
        good, silent = self.links
        self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_readings_total", good) >= 2))
        self.sims[0].stop()  # its link goes with it
        # The failure that took it away is replaced by why each reopen fails.
        self.assertTrue(wait_for(lambda: (self.serve.units()[0]["last_error"] or "").endswith(
            "open: No such file or directory"), 20), self.serve.units()[0])
        before = sample(self.serve.metrics(), "opm_connect_failures_total", good)
        self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_connect_failures_total", good) >= before + 2,
                                          timeout=20))
        self.assertRegex(self.serve.units()[0]["last_error"], r"open: No such file or directory$")
        # One line for the loss, none per failed attempt.
        self.assertEqual(len(self.lines_of(good)), 1, self.serve.errors())

    def test_unit_silent_from_the_start_costs_one_time_out_per_attempt(self):
        trace = os.path.join(self.tmp, "trace")
        sim = Sim("--silent", "rdinfo", "--trace", trace)
        try:
            serve = Serve(sim.port)
            try:
                self.assertTrue(wait_for(lambda: sample(serve.metrics(), "opm_connect_failures_total", sim.port) >= 2,
                                         timeout=20))
                failed = sample(serve.metrics(), "opm_connect_failures_total", sim.port)
            finally:
                code, errors = serve.stop()
            self.assertEqual(code, 0, errors)
        finally:
            sim.stop()
        with open(trace) as f:
            asked = sum(1 for line in f if 'host->unit "rdinfo' in line)
        # Each failed attempt asked once and gave up on its time-out; one
        # more may have been under way when it was stopped.
        self.assertIn(asked, (failed, failed + 1))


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
        power = subprocess.run([os.path.join(BIN, "opm"), "power", *self.ports, "-n", "3", "-i", "0.1",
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


    def test_back_to_back_readings_come_in_buckets_and_pages(self):
        sim = Sim("--power", "-20.5")
        try:
            serve = Serve(sim.port, "--interval", "0")
            try:
                # Read back to back, far faster than 100 a second: kept in
                # buckets of 10 ms, each with its count, min, max and mean.
                self.assertTrue(wait_for(lambda: sample(serve.metrics(), "opm_readings_total", sim.port) >= 300,
                                         timeout=30))
                status, _, body = serve.get("/api/units/0/readings?limit=5")
                self.assertEqual(status, 200)
                page = json.loads(body)
                self.assertEqual(page["resolution_seconds"], 0.01)
                self.assertEqual(len(page["readings"]), 5)
                many = json.loads(serve.get("/api/units/0/readings?limit=1000")[2])["readings"]
                self.assertTrue(any(r["count"] > 1 for r in many), many[:5])
                for r in many:
                    if r["count"] > 1:
                        self.assertEqual((r["min"], r["max"]), (-20.5, -20.5))
                        self.assertAlmostEqual(r["mean"], -20.5, places=6)
                # Following `next` walks the ring in time order without a gap
                # or a repeat, to a last page without one.
                times, path, pages = [r["time"] for r in page["readings"]], page["next"], 1
                while path and pages < 1000:
                    status, _, body = serve.get(path)
                    self.assertEqual(status, 200, path)
                    page = json.loads(body)
                    times += [r["time"] for r in page["readings"]]
                    path, pages = page["next"], pages + 1
                    if pages == 3 and path:
                        # A larger limit ends the walk soon.
                        path = path.replace("limit=5", "limit=10000")
                self.assertIsNone(path)
                self.assertEqual(times, sorted(set(times)))
                everything = json.loads(serve.get("/api/units/0/readings?limit=10000&since=" +
                                                  urllib.parse.quote(times[0]))[2])["readings"]
                self.assertLessEqual(len(times) - 1, len(everything))
                # every= thins them further and says so.
                page = json.loads(serve.get("/api/units/0/readings?every=1s")[2])
                self.assertEqual(page["resolution_seconds"], 1)
                for limit in ("0", "10001", "many"):
                    self.assertEqual(serve.get("/api/units/0/readings?limit=" + limit)[0], 400, limit)
            finally:
                code, errors = serve.stop()
            self.assertEqual(code, 0, errors)
        finally:
            sim.stop()

    def test_listen_addresses_as_exporters_take_them(self):
        sim = Sim()
        try:
            for listen, shown, warned in (("localhost:0", "127.0.0.1", False), (":0", "0.0.0.0", True)):
                with self.subTest(listen):
                    proc = subprocess.Popen([os.path.join(BIN, "opm"), "serve", sim.port, "--listen", listen],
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


class PrometheusUnits(Units):
    """Two units, and a real Prometheus server to scrape them."""

    SIM_ARGS = (("--power", "-20.5"), ("--power", "-31.75"))
    SERVE_ARGS = ("--interval", "0.5s")

    def start_prometheus(self, interval="1s", timeout="1s"):
        """A Prometheus server scraping opm serve every `interval`; its port."""
        data = os.path.join(self.tmp, "prometheus-data")
        config = os.path.join(self.tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: %s\n  scrape_timeout: %s\n" % (interval, timeout) +
                    "scrape_configs:\n  - job_name: opm\n    static_configs:\n"
                    "      - targets: ['%s:%d']\n" % (HOST, self.serve.port))
        port = free_port()
        self.prometheus_log = tempfile.TemporaryFile()
        prometheus = subprocess.Popen(["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + data,
                                       "--web.listen-address=%s:%d" % (HOST, port)],
                                      stdout=self.prometheus_log, stderr=self.prometheus_log)
        self.addCleanup(self.prometheus_log.close)
        self.addCleanup(stop_process, prometheus, timeout=20)
        return port

    def query(self, port, expression):
        """The instant vector of `expression` as {port label or "": value}, or None."""
        try:
            conn = http.client.HTTPConnection(HOST, port, timeout=2)
            conn.request("GET", "/api/v1/query?query=" + urllib.parse.quote(expression))
            answer = json.loads(conn.getresponse().read())
            conn.close()
        except (OSError, ValueError, http.client.HTTPException):
            return None
        if answer.get("status") != "success":
            return None
        return {r["metric"].get("port", ""): float(r["value"][1]) for r in answer["data"]["result"]}

    def prometheus_said(self):
        self.prometheus_log.seek(0)
        return self.prometheus_log.read().decode(errors="replace")[-3000:]


class TestPrometheus(PrometheusUnits):
    def test_prometheus_scrapes_both_units(self):
        port = self.start_prometheus()
        found = wait_for(lambda: (lambda f: f if f and len(f) == 2 else None)(
            self.query(port, "opm_optical_power_dbm")), 15, step=0.5)
        if not found:
            self.fail("Prometheus has not both units after 15 s:\n" + self.prometheus_said())
        self.assertEqual(found, {self.links[0]: -20.5, self.links[1]: -31.75})

    def test_prometheus_sees_it_up_throughout_a_slow_sender_attack(self):
        # 70 slow senders from another address hold what they may from
        # before the first scrape on; each of Prometheus' scrapes (1 s, with
        # a time-out of 1 s) still succeeds.
        with SlowSenders(self.serve.port, 70, "127.0.0.2"):
            port = self.start_prometheus()
            scraped = wait_for(lambda: (self.query(port, 'count_over_time(up{job="opm"}[1m])') or {}).get("", 0) >= 8,
                               40, step=0.5)
            self.assertTrue(scraped, "Prometheus did not scrape 8 times:\n" + self.prometheus_said())
            self.assertEqual(self.query(port, 'min_over_time(up{job="opm"}[1m])'), {"": 1.0})

    def test_at_a_scrape_interval_of_15_s_too(self):
        # Between scrapes 15 s apart the server has closed the idle
        # connection (its client time-out, 5 s): each scrape comes on a new
        # one, in among the slow senders, and must still be answered.
        with SlowSenders(self.serve.port, 70, "127.0.0.2"):
            port = self.start_prometheus("15s", "10s")
            scraped = wait_for(lambda: (self.query(port, 'count_over_time(up{job="opm"}[2m])') or {}).get("", 0) >= 3,
                               60, step=1)
            self.assertTrue(scraped, "Prometheus did not scrape 3 times:\n" + self.prometheus_said())
            self.assertEqual(self.query(port, 'min_over_time(up{job="opm"}[2m])'), {"": 1.0})
            self.assertEqual(self.query(port, 'min_over_time(opm_up[2m])'), {self.links[0]: 1.0, self.links[1]: 1.0})


class ReadingsPullers:
    """`count` clients from `address`, each looping on a unit's readings
    page over a kept-alive connection (a new one when it is dropped)."""

    def __init__(self, port, count, address):
        self.port, self.count, self.address = port, count, address
        self.stopping = False
        self.answered = 0

    def __enter__(self):
        self.threads = [threading.Thread(target=self.run, daemon=True) for _ in range(self.count)]
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        for t in self.threads:
            t.join(timeout=20)

    def run(self):
        while not self.stopping:
            conn = http.client.HTTPConnection(HOST, self.port, timeout=10, source_address=(self.address, 0))
            try:
                while not self.stopping:
                    conn.request("GET", "/api/units/0/readings?limit=100")
                    conn.getresponse().read()
                    self.answered += 1
            except (OSError, http.client.HTTPException):
                pass
            finally:
                conn.close()


class TestSameAddress(PrometheusUnits):
    """Slow senders and pullers from Prometheus's own address (127.0.0.1,
    as everything local is with the default --listen): a client that sends
    its request at once is answered whatever they do."""

    def test_prometheus_every_second_beside_slow_senders_from_its_address(self):
        with SlowSenders(self.serve.port, 70, HOST) as attack:
            self.assertTrue(wait_for(lambda: attack.dropped() >= 1, 20), "the slow senders were never dropped")
            port = self.start_prometheus()
            scraped = wait_for(lambda: (self.query(port, 'count_over_time(up{job="opm"}[1m])') or {}).get("", 0) >= 8,
                               40, step=0.5)
            self.assertTrue(scraped, "Prometheus did not scrape 8 times:\n" + self.prometheus_said())
            self.assertEqual(self.query(port, 'min_over_time(up{job="opm"}[1m])'), {"": 1.0})
            # And a plain client from the same address, on fresh connections.
            for _ in range(20):
                self.assertEqual(self.serve.get("/metrics", timeout=5)[0], 200)

    def test_every_15_s_beside_slow_senders_and_readings_pullers_from_its_address(self):
        # Each scrape comes on a new connection (the idle one was closed
        # after the client time-out), in among 70 slow senders and 32
        # clients pulling readings, all from 127.0.0.1.
        with SlowSenders(self.serve.port, 70, HOST), ReadingsPullers(self.serve.port, 32, HOST) as pullers:
            port = self.start_prometheus("15s", "10s")
            scraped = wait_for(lambda: (self.query(port, 'count_over_time(up{job="opm"}[2m])') or {}).get("", 0) >= 3,
                               60, step=1)
            self.assertTrue(scraped, "Prometheus did not scrape 3 times:\n" + self.prometheus_said())
            self.assertEqual(self.query(port, 'min_over_time(up{job="opm"}[2m])'), {"": 1.0})
            self.assertGreater(pullers.answered, 0)


def bcrypt(password, prefix, cost=5):
    """A bcrypt hash of `password` by the system's crypt library (cost 5: quick)."""
    lib = ctypes.CDLL("libcrypt.so.1")
    lib.crypt_gensalt.restype = ctypes.c_char_p
    lib.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
    lib.crypt.restype = ctypes.c_char_p
    lib.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    return lib.crypt(password.encode(), lib.crypt_gensalt(prefix.encode(), cost, None, 0)).decode()


class TestWebConfig(unittest.TestCase):
    """--web-config: TLS with a certificate made here for 127.0.0.1, and
    basic authentication with bcrypt hashes of both spellings, through curl
    and a real Prometheus."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="opm-serve-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.cert = os.path.join(self.tmp, "server.crt")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", os.path.join(self.tmp, "server.key"), "-out", self.cert, "-days", "2",
                        "-subj", "/CN=opm serve test", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True, timeout=30)
        self.config = os.path.join(self.tmp, "web.yml")
        with open(self.config, "w") as f:
            # Relative file names are read from the config file's folder.
            f.write("tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                    "basic_auth_users:\n  alice: '%s'\n  bob: '%s'\n"
                    % (bcrypt("alice's secret", "$2b$"), bcrypt("bob's secret", "$2y$")))
        self.sim = Sim("--power", "-20.5")
        self.addCleanup(self.sim.stop)
        self.proc = subprocess.Popen([os.path.join(BIN, "opm"), "serve", self.sim.port, "--listen", HOST + ":0",
                                      "--web-config", self.config], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = first_line(self.proc, "opm serve")
        match = re.fullmatch(r"listening on https://127\.0\.0\.1:(\d+)/", line)
        self.assertTrue(match, line)
        self.url = "https://127.0.0.1:%s/" % match.group(1)
        self.port = int(match.group(1))

    def tearDown(self):
        code = stop_process(self.proc)
        errors = self.proc.stderr.read().decode()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.assertEqual(code, 0, errors)

    def curl(self, *args, path="metrics"):
        run = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\\n%{http_code}", *args, self.url + path],
                             capture_output=True, text=True, timeout=30)
        body, _, status = run.stdout.rpartition("\n")
        return run.returncode, status, body

    def test_curl_over_tls_with_and_without_a_login(self):
        cacert = ("--cacert", self.cert)
        cases = [
            ("alice, $2b$", [*cacert, "-u", "alice:alice's secret"], 0, "200"),
            ("bob, $2y$", [*cacert, "-u", "bob:bob's secret"], 0, "200"),
            ("again: remembered", [*cacert, "-u", "bob:bob's secret"], 0, "200"),
            ("no login", [*cacert], 0, "401"),
            ("wrong password", [*cacert, "-u", "alice:bob's secret"], 0, "401"),
            ("no such user", [*cacert, "-u", "carol:alice's secret"], 0, "401"),
        ]
        for name, args, code, status in cases:
            with self.subTest(name):
                returncode, got, body = self.curl(*args)
                self.assertEqual((returncode, got), (code, status), body)
                if status == "200":
                    self.assertIn('opm_up{port="%s"}' % self.sim.port, body)
        _, status, _ = self.curl(*cacert, "-u", "alice:alice's secret", path="api/units")
        self.assertEqual(status, "200")
        # Without the certificate's authority curl refuses the server; plain
        # HTTP to it is told that HTTPS is expected, and reads nothing.
        self.assertEqual(self.curl("-u", "alice:alice's secret")[0], 60)
        plain = subprocess.run(["curl", "-sS", "-o", "-", "-w", "\\n%{http_code}", "-u", "alice:alice's secret",
                                self.url.replace("https", "http") + "metrics"],
                               capture_output=True, text=True, timeout=30)
        body, _, status = plain.stdout.rpartition("\n")
        self.assertEqual((plain.returncode, status), (0, "400"), plain.stderr)
        self.assertIn("HTTPS", body)
        self.assertNotIn("opm_up", body)
        # A TLS client still gets its handshake after that.
        self.assertEqual(self.curl(*cacert, "-u", "alice:alice's secret")[1], "200")

    def test_prometheus_scrapes_it_with_tls_and_basic_auth(self):
        data = os.path.join(self.tmp, "prometheus-data")
        config = os.path.join(self.tmp, "prometheus.yml")
        with open(config, "w") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                    "scrape_configs:\n  - job_name: opm\n    scheme: https\n"
                    "    tls_config:\n      ca_file: %s\n"
                    "    basic_auth:\n      username: bob\n      password: \"bob's secret\"\n"
                    "    static_configs:\n      - targets: ['%s:%d']\n" % (self.cert, HOST, self.port))
        port = free_port()
        log = tempfile.TemporaryFile()
        prometheus = subprocess.Popen(["prometheus", "--config.file=" + config, "--storage.tsdb.path=" + data,
                                       "--web.listen-address=%s:%d" % (HOST, port)], stdout=log, stderr=log)
        try:
            def power():
                try:
                    conn = http.client.HTTPConnection(HOST, port, timeout=2)
                    conn.request("GET", "/api/v1/query?query=opm_optical_power_dbm")
                    answer = json.loads(conn.getresponse().read())
                    conn.close()
                except (OSError, ValueError, http.client.HTTPException):
                    return None
                found = answer.get("data", {}).get("result", [])
                return float(found[0]["value"][1]) if found else None

            found = wait_for(power, 20, step=0.5)
            if found is None:
                log.seek(0)
                self.fail("Prometheus has no power after 20 s:\n" + log.read().decode(errors="replace")[-3000:])
            self.assertEqual(found, -20.5)
        finally:
            stop_process(prometheus, timeout=20)
            log.close()

    def test_web_configs_it_refuses(self):
        cases = [
            ("unknown key", "http_server_config:\n  http2: false\n", "http_server_config"),
            ("client certificates", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                                    "  client_auth_type: RequireAndVerifyClientCert\n", "client_auth_type"),
            ("a key without its certificate", "tls_server_config:\n  key_file: server.key\n", "go together"),
            ("not bcrypt", "basic_auth_users:\n  alice: secret\n", "bcrypt"),
            ("a cut bcrypt hash", "basic_auth_users:\n  alice: '$2y$10$rD6CjjPAf8'\n", "alice: expected a whole bcrypt"),
            ("a bcrypt hash one short", "basic_auth_users:\n  alice: '%s'\n" % bcrypt("x", "$2y$")[:-1],
             "alice: expected a whole bcrypt"),
            ("SHA-512 crypt", "basic_auth_users:\n  alice: '%s'\n" % bcrypt("x", "$6$"), "bcrypt"),
            ("no such certificate", "tls_server_config:\n  cert_file: none.crt\n  key_file: server.key\n",
             "cert_file %s: No such file or directory" % os.path.join(self.tmp, "none.crt")),
            ("no such key", "tls_server_config:\n  cert_file: server.crt\n  key_file: none.key\n",
             "key_file %s: No such file or directory" % os.path.join(self.tmp, "none.key")),
            ("a key that is no key", "tls_server_config:\n  cert_file: server.crt\n  key_file: web.yml\n",
             "key_file %s: " % os.path.join(self.tmp, "web.yml")),
            ("not YAML", "tls_server_config: [\n", "YAML"),
        ]
        for name, text, said in cases:
            with self.subTest(name):
                config = os.path.join(self.tmp, "bad.yml")
                with open(config, "w") as f:
                    f.write(text)
                run = subprocess.run([os.path.join(BIN, "opm"), "serve", self.sim.port, "--listen", HOST + ":0",
                                      "--web-config", config], capture_output=True, text=True, timeout=20)
                self.assertEqual(run.returncode, 2, run.stderr)
                self.assertEqual(run.stdout, "")
                self.assertIn(said, run.stderr)
                self.assertNotIn("asio.ssl error", run.stderr)

    def test_an_empty_web_config_is_plain_http_with_a_warning(self):
        empty = os.path.join(self.tmp, "empty.yml")
        with open(empty, "w") as f:
            f.write("")
        nothing = os.path.join(self.tmp, "nothing.yml")
        with open(nothing, "w") as f:
            f.write("tls_server_config:\nbasic_auth_users:\n")
        for name, value, said in (("an empty file", empty, "--web-config %s sets neither TLS nor a login" % empty),
                                  ("keys without values", nothing, "sets neither TLS nor a login"),
                                  ("an empty name", "", "--web-config is empty")):
            with self.subTest(name):
                serve = Serve(self.sim.port, "--web-config", value)
                try:
                    self.assertEqual(serve.get("/metrics")[0], 200)
                finally:
                    code, errors = serve.stop()
                self.assertEqual(code, 0, errors)
                self.assertIn(said, errors)
                self.assertIn("warning: ", errors)
                self.assertIn("plain HTTP without a login", errors)

    def test_wrong_passwords_cost_others_nothing(self):
        # bcrypt at cost 12: a check takes a good fraction of a second. 40
        # clients with wrong passwords (each another) come at once; a client
        # whose login passed before asks for a page of readings meanwhile,
        # and has its answer while most of theirs are still being checked.
        config = os.path.join(self.tmp, "slow.yml")
        with open(config, "w") as f:
            f.write("basic_auth_users:\n  alice: '%s'\n" % bcrypt("alice's secret", "$2y$", cost=12))
        serve = Serve(self.sim.port, "--web-config", config)
        try:
            good = {"Authorization": "Basic " + base64.b64encode(b"alice:alice's secret").decode()}

            def get(path, headers):
                conn = http.client.HTTPConnection(HOST, serve.port, timeout=120)
                try:
                    conn.request("GET", path, headers=headers)
                    response = conn.getresponse()
                    response.read()
                    return response.status
                finally:
                    conn.close()

            self.assertEqual(get("/metrics", good), 200)  # checked once, then remembered
            answered, lock = [], threading.Lock()

            def wrong(i):
                status = get("/metrics", {"Authorization": "Basic " + base64.b64encode(
                    b"alice:wrong password %d" % i).decode()})
                with lock:
                    answered.append(status)

            flood = [threading.Thread(target=wrong, args=(i,)) for i in range(40)]
            for t in flood:
                t.start()
            # Every one of them has reached the server: 40 connections seen.
            self.assertTrue(wait_for(lambda: len(answered) >= 1, 60))
            self.assertEqual(get("/api/units/0/readings?limit=10", good), 200)
            with lock:
                done_then = len(answered)
            for t in flood:
                t.join(timeout=120)
            # The same wrong password again is refused without a check.
            self.assertEqual(get("/metrics", {"Authorization": "Basic " + base64.b64encode(
                b"alice:wrong password 0").decode()}), 401)
        finally:
            code, errors = serve.stop()
        self.assertEqual(code, 0, errors)
        self.assertLess(done_then, 30, "the readings page waited behind the password checks")
        self.assertEqual(set(answered) - {401, 503}, set(), answered)
        self.assertIn(503, answered, "no bound on the checks waiting")
        # Failed logins on stderr with the address, a few lines for all of
        # them, never a password.
        lines = [line for line in errors.splitlines() if "failed login" in line]
        self.assertTrue(lines, errors)
        self.assertLessEqual(len(lines), 3, lines)
        self.assertTrue(all("127.0.0.1" in line for line in lines), lines)
        self.assertNotIn("wrong password", errors)
        self.assertNotIn("secret", errors)


def chromium(*args, timeout=60):
    """Headless Chromium in a fresh profile; its output (--dump-dom) as text."""
    profile = tempfile.mkdtemp(prefix="opm-serve-chromium-")
    argv = ["chromium", "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, *args]
    if os.geteuid() == 0:
        argv.insert(1, "--no-sandbox")  # Chromium refuses to run as root with its sandbox
    # Its crash database and caches go to the fresh profile too, not to the
    # home folder of whoever runs the tests.
    env = dict(os.environ, HOME=profile, XDG_CONFIG_HOME=os.path.join(profile, "config"),
               XDG_CACHE_HOME=os.path.join(profile, "cache"))
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, start_new_session=True, env=env)
    try:
        out, _ = proc.communicate(timeout=timeout)
        return out.decode(errors="replace")
    finally:
        stop_process(proc, group=True)
        shutil.rmtree(profile, ignore_errors=True)


def dump_dom(url):
    return chromium("--virtual-time-budget=4000", "--dump-dom", url)


def card(dom, unit_id):
    """The state and the large value of a unit's card in a dumped page."""
    found = re.search(r'<section class="unit" id="unit-%d" data-state="(\w+)"[^>]*>.*?'
                      r'<div class="value" id="value-%d">([^<]*)</div>' % (unit_id, unit_id), dom, re.S)
    return found.groups() if found else None



class DevTools:
    """Headless Chromium driven over its DevTools protocol (a WebSocket on
    127.0.0.1), so that one page can be asked about its DOM and layout and
    photographed in the same state."""

    def __init__(self, width, height):
        self.profile = tempfile.mkdtemp(prefix="opm-serve-chromium-")
        self.port = free_port()
        argv = ["chromium", "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                "--disable-component-update", "--disable-sync", "--user-data-dir=" + self.profile,
                "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=%d" % self.port,
                "--window-size=%d,%d" % (width, height), "about:blank"]
        if os.geteuid() == 0:
            argv.insert(1, "--no-sandbox")  # Chromium refuses to run as root with its sandbox
        env = dict(os.environ, HOME=self.profile, XDG_CONFIG_HOME=os.path.join(self.profile, "config"),
                   XDG_CACHE_HOME=os.path.join(self.profile, "cache"))
        self.proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True, env=env)
        self.sock, self.next_id = None, 0
        try:
            pages = wait_for(self.page_targets, 30, step=0.2)
            if not pages:
                raise RuntimeError("Chromium's DevTools did not answer")
            self.connect(pages[0]["webSocketDebuggerUrl"])
            self.call("Emulation.setDeviceMetricsOverride",
                      width=width, height=height, deviceScaleFactor=1, mobile=False)
        except BaseException:
            self.close()
            raise

    def page_targets(self):
        try:
            conn = http.client.HTTPConnection(HOST, self.port, timeout=2)
            conn.request("GET", "/json/list")
            targets = json.loads(conn.getresponse().read())
            conn.close()
        except (OSError, ValueError, http.client.HTTPException):
            return None
        return [t for t in targets if t.get("type") == "page"] or None

    def connect(self, url):
        parts = urllib.parse.urlsplit(url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=30)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n"
                           % (parts.path, parts.netloc, key)).encode())
        head = b""
        while b"\r\n\r\n" not in head:
            part = self.sock.recv(1)
            if not part:
                raise RuntimeError("DevTools closed the handshake")
            head += part
        if not head.startswith(b"HTTP/1.1 101"):
            raise RuntimeError("DevTools refused the WebSocket: %r" % head[:100])

    def exactly(self, count):
        data = b""
        while len(data) < count:
            part = self.sock.recv(count - len(data))
            if not part:
                raise RuntimeError("DevTools closed the connection")
            data += part
        return data

    def send(self, text):
        payload, mask = text.encode(), os.urandom(4)
        size = len(payload)
        head = bytes([0x81]) + (bytes([0x80 | size]) if size < 126 else
                                bytes([0x80 | 126]) + struct.pack(">H", size) if size < 65536 else
                                bytes([0x80 | 127]) + struct.pack(">Q", size))
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def receive(self):
        message = b""
        while True:
            first, second = self.exactly(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack(">H", self.exactly(2))[0]
            elif size == 127:
                size = struct.unpack(">Q", self.exactly(8))[0]
            payload = self.exactly(size)
            if first & 0x0F in (0x1, 0x0):
                message += payload
                if first & 0x80:
                    return json.loads(message)

    def call(self, method, **params):
        self.next_id += 1
        self.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            answer = self.receive()
            if answer.get("id") == self.next_id:
                if "error" in answer:
                    raise RuntimeError("%s: %s" % (method, answer["error"]))
                return answer["result"]

    def evaluate(self, expression):
        """The value of a JavaScript expression in the page (JSON-able)."""
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True, awaitPromise=True)
        if "exceptionDetails" in result:
            raise RuntimeError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def screenshot(self, path):
        data = self.call("Page.captureScreenshot", format="png")["data"]
        with open(path, "wb") as f:
            f.write(base64.b64decode(data))

    def close(self):
        if self.sock:
            self.sock.close()
        stop_process(self.proc, group=True)
        shutil.rmtree(self.profile, ignore_errors=True)


# What the page shows of each card, read in the page itself: its state, the
# large value, the line on how long it has been down and how old its last
# reading is, the empty chart's reason, the chart's line pixels and where the
# card lies.
CARDS_JS = r"""(() => {
  const colour = [0x1f, 0x5f, 0xa8];
  return [...document.querySelectorAll("section.unit")].map((card) => {
    const canvas = card.querySelector("canvas");
    const pixels = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
    let line = 0;
    for (let i = 0; i < pixels.length; i += 4)
      if (Math.abs(pixels[i] - colour[0]) < 24 && Math.abs(pixels[i + 1] - colour[1]) < 24 &&
          Math.abs(pixels[i + 2] - colour[2]) < 24 && pixels[i + 3] > 200) line++;
    const chart = Chart.getChart(canvas);
    const box = card.getBoundingClientRect();
    return {
      id: card.id, state: card.dataset.state, chart: card.dataset.chart,
      value: card.querySelector(".value").textContent, age: card.querySelector(".age").textContent,
      empty: card.querySelector(".empty").hidden ? null : card.querySelector(".empty").textContent,
      legend: card.querySelector(".resolution").textContent,
      ticks: chart.scales.x.ticks.map((t) => t.label), yShown: chart.options.scales.y.display,
      spans: (chart.$spans || []).map((s) => s.status), line,
      top: box.top, bottom: box.bottom, left: box.left, right: box.right,
    };
  });
})()"""


class TestPageTellsWhatHappened(unittest.TestCase):
    """Four units at 1280x900: one steady, one stopped after it had given
    readings, one that fails every few commands (up for a reading or two,
    then a time-out) and one that goes below its floor and back. The page is
    checked in Chromium's DOM and photographed in that state; the PNG stays
    in the build tree (--artifacts)."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="opm-serve-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.links = [os.path.join(self.tmp, name) for name in ("steady", "stopped", "flapping", "dim")]
        levels = os.path.join(self.tmp, "levels.csv")
        with open(levels, "w") as f:
            f.write("\n".join(["-30.5"] * 8 + ["-70"] * 8) + "\n")
        self.sims = [Sim("--power", "-20.5", link=self.links[0]), Sim("--power", "-25", link=self.links[1]),
                     Sim("--power", "-12.25", "--silent-every", "9", link=self.links[2]),
                     Sim("--power-csv", levels, link=self.links[3])]
        self.addCleanup(lambda: [sim.stop() for sim in self.sims])
        self.serve = Serve(*self.links, "--interval", "0.25s")
        self.addCleanup(lambda: self.serve.proc.poll() is None and self.serve.stop())

    def test_down_flapping_and_below_floor_units_at_1280_by_900(self):
        units = lambda: self.serve.units()
        self.assertTrue(wait_for(lambda: all(u["readings_total"] >= 2 for u in units()), 20))
        self.sims[1].stop()
        # The flapping one has failed at least twice, the stopped one is down.
        self.assertTrue(wait_for(lambda: (lambda u: not u[1]["up"] and u[2]["failed_readings_total"] >= 2)(units()),
                                 30))
        browser = DevTools(1280, 900)
        self.addCleanup(browser.close)
        browser.call("Page.navigate", url=self.serve.url)
        # The page has drawn each card once, and the stopped one for some seconds down.
        ready = lambda: browser.evaluate(
            "document.querySelectorAll('section.unit[data-chart]').length === 4 && "
            "/down for [3-9] s|down for \\d\\d s|min/.test(document.getElementById('age-1').textContent) && "
            "/updated/.test(document.getElementById('server').textContent)")
        self.assertTrue(wait_for(ready, 30, step=0.25), browser.evaluate("document.body.innerText"))
        cards = browser.evaluate(CARDS_JS)
        shot = os.path.join(ARTIFACTS or self.tmp, "page-down-and-flapping.png")
        browser.screenshot(shot)
        steady, stopped, flapping, dim = cards
        clock = r"\d\d:\d\d:\d\d"

        # Down: for how long and since when, and how old its last reading is,
        # in the page's one time format; its chart says why it is empty once
        # nothing is left to draw, else it shows the readings it gave.
        self.assertEqual((stopped["state"], stopped["value"]), ("down", "down"))
        self.assertRegex(stopped["age"], r"^down for \d+ s, since %s · last reading \d+ s ago, at %s$" % (clock, clock))
        self.assertIn("failed", stopped["spans"])
        self.assertRegex(browser.evaluate("document.getElementById('server').textContent"), r"^updated %s$" % clock)
        # A clock-time axis, not seconds ago.
        for card in cards:
            self.assertTrue(card["ticks"] and all(re.fullmatch(clock, t) for t in card["ticks"]), card["ticks"])
        self.assertRegex(steady["age"], r"^last reading \d+ s ago, at %s$" % clock)
        self.assertEqual((steady["state"], steady["value"], steady["chart"]), ("up", "-20.50 dBm", "values"))
        self.assertGreater(steady["line"], 0)
        # Flapping: single readings between failures are drawn as dots, and
        # the time without an answer is shaded.
        self.assertEqual(flapping["chart"], "values")
        self.assertGreater(flapping["line"], 0, flapping)
        self.assertIn("failed", flapping["spans"])
        # Below the floor: shaded and said.
        self.assertIn("below-floor", dim["spans"])
        self.assertIn("amber: below the floor (-50 dBm)", dim["legend"])
        # Every card lies inside the window, side by side.
        for card in cards:
            self.assertTrue(0 <= card["left"] and card["right"] <= 1280 and 0 <= card["top"]
                            and card["bottom"] <= 900, card)
        # And each is a click away in the summary at the top, whatever the
        # count: a chip per unit, inside the window, naming its state.
        # (Read in one go: the page does not change while a script runs.)
        chips = browser.evaluate("[...document.querySelectorAll('#summary a')].map((a) => [a.getAttribute('href'), "
                                 "a.dataset.state === document.querySelector(a.getAttribute('href')).dataset.state, "
                                 "a.getBoundingClientRect().bottom])")
        self.assertEqual([(href, same) for href, same, _ in chips], [("#" + card["id"], True) for card in cards])
        self.assertTrue(all(bottom < 900 for _, _, bottom in chips), chips)
        width, height, _, _ = png_pixels(shot)
        self.assertEqual((width, height), (1280, 900))

    def test_an_empty_chart_says_why(self):
        self.assertTrue(wait_for(lambda: all(u["readings_total"] >= 1 for u in self.serve.units()), 20))
        for sim in self.sims[1:]:
            sim.stop()
        # One more unit that has never answered: only failures in its ring.
        self.serve.stop()
        missing = os.path.join(self.tmp, "never")
        self.serve = Serve(self.links[0], missing, "--interval", "0.25s")
        self.assertTrue(wait_for(lambda: self.serve.units()[1]["connect_failures_total"] >= 2, 20))
        browser = DevTools(1280, 900)
        self.addCleanup(browser.close)
        browser.call("Page.navigate", url=self.serve.url)
        self.assertTrue(wait_for(lambda: browser.evaluate(
            "document.querySelectorAll('section.unit[data-chart]').length === 2"), 30, step=0.25))
        cards = browser.evaluate(CARDS_JS)
        self.assertEqual(cards[0]["chart"], "values")
        never = cards[1]
        self.assertEqual((never["state"], never["chart"], never["yShown"]), ("down", "empty", False))
        self.assertRegex(never["empty"], r"^no value in the last 5 min: down for \d+ s, since \d\d:\d\d:\d\d$")
        self.assertRegex(never["age"], r"· no reading since the server started$")
        self.assertEqual(never["line"], 0)
        browser.screenshot(os.path.join(ARTIFACTS or self.tmp, "page-empty-chart.png"))


def png_pixels(path):
    """Width, height and the raw RGB(A) rows of a non-interlaced 8-bit PNG."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, chunks, header = 8, [], None
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            chunks.append(body)
        at += 12 + length
    width, height, depth, color = header[:4]
    assert depth == 8 and color in (2, 6), header
    channels = 3 if color == 2 else 4
    raw = zlib.decompress(b"".join(chunks))
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - channels] if x >= channels else 0
            b = previous[x]
            c = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + a) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + b) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append(bytes(line))
        previous = line
    return width, height, channels, rows


class TestPage(Units):
    SIM_ARGS = (("--power", "-20.5"), ("--power", "-31.75"))

    def test_page_shows_both_readings(self):
        self.assertTrue(wait_for(lambda: all(u["readings_total"] for u in self.serve.units()), 10))
        dom = dump_dom(self.serve.url)
        self.assertEqual(card(dom, 0), ("up", "-20.50 dBm"), dom[-2000:])
        self.assertEqual(card(dom, 1), ("up", "-31.75 dBm"), dom[-2000:])
        self.assertIn("SU12 A0B", dom)
        self.assertIn(self.links[1], dom)

    def test_screenshot_is_not_blank(self):
        self.assertTrue(wait_for(lambda: all(u["readings_total"] for u in self.serve.units()), 10))
        shot = os.path.join(self.tmp, "page.png")
        chromium("--virtual-time-budget=4000", "--window-size=1000,700", "--screenshot=" + shot, self.serve.url)
        self.assertTrue(os.path.exists(shot), "no screenshot written")
        width, height, channels, rows = png_pixels(shot)
        self.assertEqual((width, height), (1000, 700))
        colours = set()
        for row in rows[::7]:
            for x in range(0, len(row), channels * 5):
                colours.add(row[x:x + 3])
        # Text, the cards, the chart's line and grid: far more than a blank page's one colour.
        self.assertGreater(len(colours), 20)

    def test_stopped_unit_is_down_and_comes_back_on_the_same_link(self):
        first, second = self.links
        self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_up", first) == 1
                                          and sample(m, "opm_up", second) == 1))
        self.sims[0].stop()
        self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_up", first) == 0, timeout=15))
        metrics = self.serve.metrics()
        # Down: no power is exported for it; the other unit goes on.
        self.assertIsNone(sample(metrics, "opm_optical_power_dbm", first))
        before = sample(metrics, "opm_readings_total", second)
        self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_readings_total", second) > before + 2))
        self.assertEqual(sample(self.serve.metrics(), "opm_up", second), 1)
        dom = dump_dom(self.serve.url)
        self.assertEqual(card(dom, 0), ("down", "down"), dom[-2000:])
        self.assertEqual(card(dom, 1), ("up", "-31.75 dBm"))
        down = self.serve.units()[0]
        self.assertFalse(down["up"])
        self.assertTrue(down["last_error"])
        # Away, the card says why it cannot be opened again.
        self.assertTrue(wait_for(lambda: (self.serve.units()[0]["last_error"] or "").endswith(
            "open: No such file or directory"), 20))
        self.assertTrue(wait_for(lambda: "open: No such file or directory" in dump_dom(self.serve.url), 30))

        self.sims[0] = Sim("--power", "-7.25", link=first)
        self.assertTrue(self.wait_metrics(lambda m: sample(m, "opm_up", first) == 1
                                          and sample(m, "opm_optical_power_dbm", first) == -7.25, timeout=15))
        dom = dump_dom(self.serve.url)
        self.assertEqual(card(dom, 0), ("up", "-7.25 dBm"), dom[-2000:])
        # Recovered: the failure is gone from the state, its count stays.
        back = self.serve.units()[0]
        self.assertIsNone(back["last_error"])
        self.assertGreater(back["failed_readings_total"] + back["connect_failures_total"], 0)


    def test_a_hung_server_is_not_trusted(self):
        self.assertTrue(wait_for(lambda: all(u["readings_total"] for u in self.serve.units()), 10))
        browser = DevTools(1000, 700)
        self.addCleanup(browser.close)
        browser.call("Page.navigate", url=self.serve.url)
        # The header's class, and each card's state, staleness and age line
        # (null before the page is there).
        state = ("document.getElementById('server') && [document.getElementById('server').className, "
                 "...[...document.querySelectorAll('section.unit')].map((c) => [c.dataset.state, c.dataset.stale, "
                 "c.querySelector('.age').textContent])]")
        fresh = lambda: (lambda s: s and s[0] == "" and len(s) == 3 and all(
            c[0] == "up" and c[1] == "false" for c in s[1:]))(browser.evaluate(state))
        self.assertTrue(wait_for(fresh, 30, step=0.25), browser.evaluate(state))
        clock = r"\d\d:\d\d:\d\d"
        # Stopped: its answers never come. The header says so, every card
        # says its data is old and how old, and the ages count on.
        os.kill(self.serve.proc.pid, signal.SIGSTOP)
        try:
            stale = lambda: (lambda s: s[0] == "lost" and all(c[1] == "true" for c in s[1:]))(browser.evaluate(state))

            self.assertTrue(wait_for(stale, 30, step=0.25), browser.evaluate(state))
            first = browser.evaluate(state)
            for _, _, age in first[1:]:
                self.assertRegex(age, r"^no word from the server for \d+ s: as of %s, last reading \d+ s ago, at %s$"
                                 % (clock, clock))
            self.assertRegex(browser.evaluate("document.getElementById('server').textContent"),
                             r"^server not answering")
            old = lambda s: int(re.search(r"for (\d+) s", s[1][2]).group(1))
            self.assertTrue(wait_for(lambda: old(browser.evaluate(state)) >= old(first) + 2, 20),
                            browser.evaluate(state))
            browser.screenshot(os.path.join(ARTIFACTS or self.tmp, "page-server-hung.png"))
        finally:
            os.kill(self.serve.proc.pid, signal.SIGCONT)
        # Answering again: fresh cards, without a reload.
        self.assertTrue(wait_for(fresh, 30, step=0.25), browser.evaluate(state))
        # Gone: the same.
        self.serve.stop()
        self.assertTrue(wait_for(lambda: (lambda s: s[0] == "lost" and all(c[1] == "true" for c in s[1:]))(
            browser.evaluate(state)), 30, step=0.25), browser.evaluate(state))


class TestBadInput(Units):
    SIM_ARGS = (("--power", "-20.5"),)
    SERVE_ARGS = ("--interval", "0.2s", "--client-timeout", "2s", "--max-connections", "32", "--max-per-client", "8")

    def connect(self):
        return socket.create_connection((HOST, self.serve.port), timeout=10)

    def exchange(self, request):
        """Sends raw bytes; returns what came back until the server closed."""
        with self.connect() as s:
            s.sendall(request)
            received = b""
            while True:
                try:
                    part = s.recv(65536)
                except ConnectionResetError:
                    break
                if not part:
                    break
                received += part
            return received

    def test_answers_to_wrong_requests(self):
        cases = [
            ("unknown path", b"GET /nothing/here HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", b"404"),
            ("header too large", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", b"431"),
            ("target too large", b"GET /" + b"a" * 20000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"414"),
            ("target too large", b"GET /metrics?" + b"a" * 5000 + b" HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", b"414"),
            ("HTTP/1.1 without Host", b"GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n", b"400"),
            ("two Host fields", b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: opm.example.com\r\n"
                                b"Connection: close\r\n\r\n", b"400"),
            ("two Host fields", b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n"
                                b"Connection: close\r\n\r\n", b"400"),
            # Bound to loopback: a name of anything else is a page elsewhere
            # (DNS rebinding) and reads nothing.
            ("Host elsewhere", b"GET /metrics HTTP/1.1\r\nHost: opm.example.com\r\nConnection: close\r\n\r\n",
             b"403"),
            ("Host elsewhere", b"GET /api/units HTTP/1.1\r\nHost: 10.0.0.7:9464\r\nConnection: close\r\n\r\n",
             b"403"),
            ("Host here", b"GET /metrics HTTP/1.1\r\nHost: localhost:9464\r\nConnection: close\r\n\r\n", b"200"),
            ("Host here", b"GET /metrics HTTP/1.1\r\nHost: [::1]:9464\r\nConnection: close\r\n\r\n", b"200"),
            ("body too large", b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n" + b"b" * 5000, b"413"),
            ("not HTTP", b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", b"400"),
            ("read-only", b"POST /api/units HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}",
             b"405"),
            ("read-only", b"DELETE /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", b"405"),
        ]
        for name, request, status in cases:
            with self.subTest(name):
                answer = self.exchange(request)
                self.assertTrue(answer.startswith(b"HTTP/1.1 " + status), answer[:200])
        self.assertEqual(self.serve.get("/metrics")[0], 200)

    def test_silent_client_is_dropped_after_the_time_out(self):
        with self.connect() as s:
            start = time.monotonic()
            self.assertEqual(s.recv(100), b"")  # closed by the server, nothing sent
            waited = time.monotonic() - start
        self.assertGreater(waited, 1.5)
        self.assertLess(waited, 4.0)

    def test_a_slow_client_is_dropped_too(self):
        # A byte every half second never completes a request within 2 s.
        with self.connect() as s:
            start = time.monotonic()
            closed = False
            for byte in b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n":
                try:
                    s.send(bytes([byte]))
                except OSError:
                    closed = True
                    break
                ready, _, _ = select.select([s], [], [], 0.5)
                if ready:
                    closed = s.recv(100) == b""
                    break
            waited = time.monotonic() - start
        self.assertTrue(closed)
        self.assertLess(waited, 4.0)

    def read_all(self, s):
        answer = b""
        try:
            while True:
                part = s.recv(65536)
                if not part:
                    break
                answer += part
        except ConnectionResetError:
            pass
        return answer

    def connect_from(self, address):
        s = socket.socket()
        s.settimeout(10)
        s.bind((address, 0))
        s.connect((HOST, self.serve.port))
        return s

    def hold(self, address):
        """A connection from `address` that has had one answer and stays open."""
        s = self.connect_from(address)
        s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        response = http.client.HTTPResponse(s)
        response.begin()
        self.assertEqual(response.status, 200)
        response.read()
        return s

    def test_two_hundred_connections_then_normal_service(self):
        # The cap of 32 is reached by construction: 32 clients (8 from each
        # of 4 addresses, the most one address may hold) have had an answer
        # and keep their connections open when 168 more arrive. Those wait
        # in the queue rather than being refused, and are answered once the
        # 32 go.
        held, burst = [], []
        try:
            for i in range(32):
                held.append(self.hold("127.0.0.%d" % (2 + i // 8)))
            for i in range(168):
                burst.append(self.connect_from("127.0.0.%d" % (10 + i // 8)))
            for s in burst:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            for s in held:
                s.close()
            answers = [self.read_all(s) for s in burst]
            refused = [a[:40] for a in answers if not a.startswith(b"HTTP/1.1 200")]
            self.assertEqual(refused, [])
        finally:
            for s in held + burst:
                s.close()
        status, _, body = self.serve.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(sample(body, "opm_up", self.links[0]), 1)

    def test_one_address_holds_only_its_share(self):
        # 8 open from one address, each waiting for its next request: a
        # ninth from it ends the oldest of them and is answered; the others
        # stay, and another address is served as usual.
        held = [self.hold("127.0.0.2") for _ in range(8)]
        try:
            self.assertTrue(self.exchange_from("127.0.0.2").startswith(b"HTTP/1.1 200"))
            self.assertEqual(self.read_all(held[0]), b"")  # closed by the server
            for s in held[1:]:
                s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                response = http.client.HTTPResponse(s)
                response.begin()
                self.assertEqual(response.status, 200)
                response.read()
            self.assertEqual(self.serve.get("/metrics")[0], 200)
        finally:
            for s in held:
                s.close()

    def exchange_from(self, address):
        with self.connect_from(address) as s:
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
            return self.read_all(s)

    def test_scrapes_are_answered_while_slow_senders_hold_their_slots(self):
        # From another address and from the scraper's own.
        for address in ("127.0.0.2", HOST):
            with self.subTest(address), SlowSenders(self.serve.port, 70, address) as attack:
                self.assertTrue(wait_for(lambda: attack.dropped() >= 8, 20), "the slow senders were not dropped")
                # Every one of them, however it trickles, was dropped within
                # the time a client has for its whole request (2 s), not per
                # byte, or sooner to make room for a newer one.
                self.assertLess(attack.longest(), 4.0)
                for _ in range(20):
                    self.assertEqual(self.serve.get("/metrics", timeout=5)[0], 200)

    def test_http_versions_and_keep_alive(self):
        # HTTP/1.0 with keep-alive keeps its connection; without, it is closed.
        with self.connect() as s:
            for _ in range(3):
                s.sendall(b"GET /metrics HTTP/1.0\r\nConnection: keep-alive\r\n\r\n")
                response = http.client.HTTPResponse(s)
                response.begin()
                self.assertEqual(response.status, 200)
                self.assertEqual(response.getheader("Connection"), "keep-alive")
                response.read()
        answer = self.exchange(b"GET /metrics HTTP/1.0\r\n\r\n")
        self.assertTrue(answer.startswith(b"HTTP/1.0 200"), answer[:100])

    def test_gzip_when_asked(self):
        for encoding, gzipped in (("gzip", True), ("deflate, gzip;q=0.5", True), ("gzip;q=0", False),
                                  ("identity", False)):
            with self.subTest(encoding):
                conn = http.client.HTTPConnection(HOST, self.serve.port, timeout=10)
                conn.request("GET", "/metrics", headers={"Accept-Encoding": encoding})
                response = conn.getresponse()
                data = response.read()
                conn.close()
                self.assertEqual(response.getheader("Content-Encoding") == "gzip", gzipped)
                text = (zlib.decompress(data, 16 + zlib.MAX_WBITS) if gzipped else data).decode()
                self.assertIn("opm_up{", text)


class SlowSenders:
    """`count` connections from `address`, each sending one byte of a request
    head every 0.2 s; one that the server closes or refuses opens again. Ends
    them all on exit."""

    def __init__(self, port, count, address):
        self.port, self.count, self.address = port, count, address
        self.stopping = False
        self.lock = threading.Lock()
        self.drops, self.lifetimes = 0, []

    def __enter__(self):
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping = True
        self.thread.join(timeout=20)

    def dropped(self):
        """How many the server has closed."""
        with self.lock:
            return self.drops

    def longest(self):
        with self.lock:
            return max(self.lifetimes) if self.lifetimes else 0.0

    def open(self):
        s = socket.socket()
        s.setblocking(False)
        s.bind((self.address, 0))
        try:
            s.connect((HOST, self.port))
        except BlockingIOError:
            pass
        return [s, time.monotonic(), 0]

    def run(self):
        head = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 4000
        conns = [self.open() for _ in range(self.count)]
        try:
            while not self.stopping:
                for i, (s, opened, sent) in enumerate(conns):
                    closed = False
                    try:
                        if s.recv(4096) == b"":
                            closed = True
                    except BlockingIOError:
                        pass
                    except OSError:
                        closed = True
                    if not closed:
                        try:
                            s.send(head[sent:sent + 1])
                            conns[i][2] = sent + 1
                        except BlockingIOError:
                            pass
                        except OSError:
                            closed = True
                    if closed:
                        s.close()
                        with self.lock:
                            self.drops += 1
                            self.lifetimes.append(time.monotonic() - opened)
                        conns[i] = self.open()
                time.sleep(0.2)
        finally:
            for s, _, _ in conns:
                s.close()


def main():
    global BIN, ARTIFACTS
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--bin":
        sys.exit(__doc__)
    BIN = args[1]
    args = args[2:]
    # --artifacts DIR after --bin: where the page's screenshots stay.
    if len(args) >= 2 and args[0] == "--artifacts":
        ARTIFACTS = args[1]
        os.makedirs(ARTIFACTS, exist_ok=True)
        args = args[2:]
    unittest.main(argv=[sys.argv[0], *args], verbosity=2)


if __name__ == "__main__":
    main()
