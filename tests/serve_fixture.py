"""What the tests of opm serve share (serve_*_test.py): opm serve and opm-sim
as processes, reading their metrics, two units behind links for a test, a
real Prometheus server scraping them and slow senders. Everything listens on
and talks to 127.0.0.1 only; every process is started here and ended by its
PID (Chromium by its process group, which it leads).

Each test file ends in `main()`: `--bin DIR` (the build's programs), then
`--artifacts DIR` (where the page's screenshots stay), then unittest's
arguments.
"""
import http.client
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

import simulated_unit
from simulated_unit import first_line, stop_process

BIN = None
ARTIFACTS = None  # where screenshots stay (the build tree); none: they go with the test's folder
HOST = "127.0.0.1"


def opm_program():
    return os.path.join(BIN, "opm")


def screenshot_path(folder, name):
    """Where a screenshot named `name` goes: ARTIFACTS, else the test's `folder`."""
    return os.path.join(ARTIFACTS or folder, name)


class Sim(simulated_unit.Sim):
    """One opm-sim of the build, optionally behind a symbolic link (`link`)."""

    def __init__(self, *args, link=None):
        super().__init__(os.path.join(BIN, "opm-sim"), *args, link=link)


class Serve:
    """One `opm serve` process on an ephemeral port of 127.0.0.1."""

    def __init__(self, *args):
        self.stderr = tempfile.TemporaryFile()
        self.proc = subprocess.Popen([opm_program(), "serve", "--listen", HOST + ":0", *args],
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
    """Runs the tests of the calling file (`__main__`) by its command line."""
    global BIN, ARTIFACTS
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--bin":
        sys.exit(sys.modules["__main__"].__doc__)
    BIN = args[1]
    args = args[2:]
    if len(args) >= 2 and args[0] == "--artifacts":
        ARTIFACTS = args[1]
        os.makedirs(ARTIFACTS, exist_ok=True)
        args = args[2:]
    unittest.main(module="__main__", argv=[sys.argv[0], *args], verbosity=2)
