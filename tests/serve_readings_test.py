#!/usr/bin/env python3
"""opm serve as a process: the readings and the page. /api/units and a unit's
readings (since=, every=, limit=, the pages that follow and the buckets of
fast intervals), and the page in headless Chromium. Everything listens on and
talks to 127.0.0.1 only; every process is started here and ended by its PID
(Chromium by its process group, which it leads).

Usage: serve_readings_test.py --bin DIR [--artifacts DIR] [unittest arguments, e.g. a test class name]
"""
import base64
import http.client
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import unittest
import urllib.parse
import zlib

from serve_fixture import (HOST, Serve, Sim, Units, free_port, main, sample, screenshot_path, stop_process,
                           wait_for)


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


class TestReadings(Units):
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


class TestBuckets(unittest.TestCase):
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
            browser.screenshot(screenshot_path(self.tmp, "page-server-hung.png"))
        finally:
            os.kill(self.serve.proc.pid, signal.SIGCONT)
        # Answering again: fresh cards, without a reload.
        self.assertTrue(wait_for(fresh, 30, step=0.25), browser.evaluate(state))
        # Gone: the same.
        self.serve.stop()
        self.assertTrue(wait_for(lambda: (lambda s: s[0] == "lost" and all(c[1] == "true" for c in s[1:]))(
            browser.evaluate(state)), 30, step=0.25), browser.evaluate(state))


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
        shot = screenshot_path(self.tmp, "page-down-and-flapping.png")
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
        browser.screenshot(screenshot_path(self.tmp, "page-empty-chart.png"))


if __name__ == "__main__":
    main()
