#!/usr/bin/env python3
"""opm serve under load: 8 opm-sim units polled at --interval 0.

    serve_bench.py --build DIR [--smoke]

Two figures, in rounds that take turns:
- scrape latency: GET /metrics over one kept-alive connection, from the
  request to the last byte of the answer, 1,000 times while opm serve polls
  the 8 units back to back;
- readings per second: the rise of opm_readings_total over the round,
  against 8 separate `opm power PORT --interval 0` processes on the same
  units (their lines counted over a window of the same length, after a
  second to start up).

and, with the 8 units still polled back to back, a third:
- scrape latency under abuse: GET /metrics each on a fresh connection (as
  Prometheus makes one per scrape after an idle spell), idle and then while
  8 clients loop on /api/units/N/readings and 70 slow senders (from
  127.0.0.2, another address, one header byte each a fifth of a second,
  reopening when dropped) hold what they can; and the server's resident
  memory at the end (process_resident_memory_bytes); then the same fresh
  scrapes beside 70 slow senders from 127.0.0.1, the scraper's own address
  (as every local client is with the default --listen), counting the
  scrapes refused or failed.

and last, on the same 8 units (fresh opm serve), a fourth:
- resident memory over time: process_resident_memory_bytes every 10 s for
  one ring span (ten minutes) and two more minutes, polled back to back with
  the readings loopers on; the ring fills by time (buckets of 10 ms), so it
  is full after ten minutes, and from then on memory must stay flat. The
  readings taken in that time are many hours' worth at an interval of a
  second.

run_bench.py runs it as part of `make bench`; alone it prints its tables.
Everything talks to 127.0.0.1 only; every process is ended by its PID.
"""
import argparse
import http.client
import math
import os
import re
import select
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

UNITS = 8
GOAL_SCRAPE_MEDIAN_S = 0.005
GOAL_RATE_SHARE = 0.9
GOAL_ABUSED_P99_S = 0.050
GOAL_MEMORY_GROWTH = 0.05  # after the ring is full, of the resident memory then
RING_SPAN_S = 600
SLOW_SENDERS = 70
READING_LOOPERS = 8

# Run as separate processes, so that their work does not share the
# measuring process's interpreter lock.
LOOPER = r"""
import http.client, sys
port, unit = int(sys.argv[1]), int(sys.argv[2])
while True:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        while True:
            conn.request("GET", "/api/units/%d/readings" % unit)
            conn.getresponse().read()
    except (OSError, http.client.HTTPException):
        conn.close()
"""

SLOW = r"""
import socket, sys, time
port, count, address = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
head = b"GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"a" * 100000
def open_one():
    s = socket.socket()
    s.setblocking(False)
    s.bind((address, 0))
    try:
        s.connect(("127.0.0.1", port))
    except BlockingIOError:
        pass
    return [s, 0]
conns = [open_one() for _ in range(count)]
while True:
    for i, (s, sent) in enumerate(conns):
        try:
            if s.recv(4096) == b"":
                raise OSError
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            conns[i] = open_one()
            continue
        try:
            s.send(head[sent:sent + 1])
            conns[i][1] += 1
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            conns[i] = open_one()
    time.sleep(0.2)
"""


class BenchFailure(Exception):
    pass


def stop(proc, sig=signal.SIGTERM):
    if proc.poll() is None:
        os.kill(proc.pid, sig)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait()
    return proc.returncode


def first_line(proc, what):
    ready, _, _ = select.select([proc.stdout], [], [], 10)
    line = proc.stdout.readline().decode().strip() if ready else ""
    if not line:
        raise BenchFailure(what + " did not start")
    return line


def percentile(samples, share):
    ordered = sorted(samples)
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


class ServeBench:
    def __init__(self, build, smoke):
        self.cli = os.path.join(build, "cli")
        self.window = 1.0 if smoke else 5.0
        self.rounds = 1 if smoke else 3
        self.scrapes = 50 if smoke else 1000
        self.fresh = 100 if smoke else 1000
        # The memory run: the ring's span and two minutes more (a smoke run
        # only shows that the part works).
        self.memory_s = 20.0 if smoke else RING_SPAN_S + 120.0
        self.full_at_s = 10.0 if smoke else RING_SPAN_S

    def sims(self):
        procs, ports = [], []
        try:
            for _ in range(UNITS):
                proc = subprocess.Popen([os.path.join(self.cli, "opm-sim")], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)
                procs.append(proc)
                ports.append(first_line(proc, "opm-sim"))
        except BaseException:
            for proc in procs:
                stop(proc)
            raise
        return procs, ports

    def separate(self, ports):
        """Readings per second of 8 `opm power` processes together."""
        counts = [0] * len(ports)
        start = time.monotonic()
        begin, end = start + 1.0, start + 1.0 + self.window
        procs = [subprocess.Popen([os.path.join(self.cli, "opm"), "power", port, "--interval", "0"],
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL) for port in ports]

        def count(i, proc):
            for _ in proc.stdout:
                now = time.monotonic()
                if begin <= now < end:
                    counts[i] += 1
                elif now >= end:
                    break

        threads = [threading.Thread(target=count, args=(i, p)) for i, p in enumerate(procs)]
        for t in threads:
            t.start()
        time.sleep(max(0.0, end - time.monotonic()))
        for proc in procs:
            stop(proc, signal.SIGINT)
        for t in threads:
            t.join()
        for proc in procs:
            proc.stdout.close()
        return sum(counts) / self.window

    def served(self, ports):
        """Scrape latencies (s) and readings per second through opm serve."""
        proc = subprocess.Popen([os.path.join(self.cli, "opm"), "serve", *ports, "--interval", "0",
                                 "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        try:
            line = first_line(proc, "opm serve")
            port = int(re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)/", line).group(1))
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)

            def scrape():
                conn.request("GET", "/metrics")
                response = conn.getresponse()
                body = response.read().decode()
                if response.status != 200:
                    raise BenchFailure("GET /metrics: %d" % response.status)
                return body

            def total(body):
                up = re.findall(r"^opm_up\{[^}]*\} (\S+)$", body, re.M)
                if len(up) != UNITS or any(v != "1" for v in up):
                    raise BenchFailure("not every unit is up during the serve round")
                return sum(float(v) for v in re.findall(r"^opm_readings_total\{[^}]*\} (\S+)$", body, re.M))

            deadline = time.monotonic() + 10
            while len(re.findall(r"^opm_up\{[^}]*\} 1$", scrape(), re.M)) < UNITS:
                if time.monotonic() > deadline:
                    raise BenchFailure("the units did not come up under opm serve")
                time.sleep(0.1)
            time.sleep(1.0)  # the same start-up allowance as the separate processes
            t0, c0 = time.monotonic(), total(scrape())
            latencies = []
            for _ in range(self.scrapes):
                began = time.perf_counter()
                scrape()
                latencies.append(time.perf_counter() - began)
            time.sleep(max(0.0, t0 + self.window - time.monotonic()))
            t1, c1 = time.monotonic(), total(scrape())
            conn.close()
            abuse = self.abused(port) if self.abuse else None
        finally:
            stop(proc)
            proc.stdout.close()
        if abuse is not None:
            self.abuse_figures.append(abuse)
        return latencies, (c1 - c0) / (t1 - t0)

    abuse = True

    def fresh_scrapes(self, port, count, refused=None):
        """Latencies of `count` scrapes, each on a new connection. A scrape
        refused or failed is counted in `refused` (a list) when given, and
        is a failure of the bench otherwise."""
        latencies = []
        for _ in range(count):
            began = time.perf_counter()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            try:
                conn.request("GET", "/metrics")
                response = conn.getresponse()
                response.read()
                status = response.status
            except (OSError, http.client.HTTPException) as e:
                status = str(e)
            finally:
                conn.close()
            if status != 200:
                if refused is None:
                    raise BenchFailure("GET /metrics under abuse: %s" % status)
                refused.append(status)
            else:
                latencies.append(time.perf_counter() - began)
            time.sleep(0.002)
        return latencies

    def abused(self, port):
        """Fresh-connection scrape latencies idle and under abuse, and the
        resident bytes at the end."""
        idle = self.fresh_scrapes(port, self.fresh)
        helpers = [subprocess.Popen([sys.executable, "-c", LOOPER, str(port), str(i)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                   for i in range(READING_LOOPERS)]
        helpers.append(subprocess.Popen([sys.executable, "-c", SLOW, str(port), str(SLOW_SENDERS), "127.0.0.2"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        try:
            time.sleep(2.0)  # the slow senders hold their slots, the loopers run
            loaded = self.fresh_scrapes(port, self.fresh)
        finally:
            for helper in helpers:
                stop(helper)
        # From the scraper's own address.
        slow = subprocess.Popen([sys.executable, "-c", SLOW, str(port), str(SLOW_SENDERS), "127.0.0.1"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        refused = []
        try:
            time.sleep(2.0)
            same = self.fresh_scrapes(port, self.fresh, refused)
        finally:
            stop(slow)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/metrics")
        body = conn.getresponse().read().decode()
        conn.close()
        rss = re.search(r"^process_resident_memory_bytes (\S+)$", body, re.M)
        return {"idle": idle, "loaded": loaded, "same": same, "refused": len(refused),
                "rss": float(rss.group(1)) if rss else float("nan")}

    def memory(self, ports):
        """Resident bytes of opm serve sampled over time, with the readings
        loopers on: [(seconds since start, bytes, readings so far)]."""
        proc = subprocess.Popen([os.path.join(self.cli, "opm"), "serve", *ports, "--interval", "0",
                                 "--listen", "127.0.0.1:0"], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        helpers = []
        try:
            line = first_line(proc, "opm serve")
            port = int(re.fullmatch(r"listening on http://127\.0\.0\.1:(\d+)/", line).group(1))
            start = time.monotonic()
            helpers = [subprocess.Popen([sys.executable, "-c", LOOPER, str(port), str(i)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                       for i in range(READING_LOOPERS)]
            samples = []
            step = min(10.0, self.memory_s / 10)
            while True:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("GET", "/metrics")
                body = conn.getresponse().read().decode()
                conn.close()
                rss = re.search(r"^process_resident_memory_bytes (\S+)$", body, re.M)
                readings = sum(float(v) for v in re.findall(r"^opm_readings_total\{[^}]*\} (\S+)$", body, re.M))
                samples.append((time.monotonic() - start, float(rss.group(1)) if rss else float("nan"), readings))
                if samples[-1][0] >= self.memory_s:
                    return samples
                time.sleep(step)
        finally:
            for helper in helpers:
                stop(helper)
            stop(proc)
            proc.stdout.close()

    def run(self):
        self.abuse_figures = []
        sims, ports = self.sims()
        try:
            latencies, served, separate = [], [], []
            for _ in range(self.rounds):
                separate.append(self.separate(ports))
                lat, rate = self.served(ports)
                latencies += lat
                served.append(rate)
            samples = self.memory(ports)
        finally:
            for sim in sims:
                stop(sim)
                sim.stdout.close()
        idle = [x for a in self.abuse_figures for x in a["idle"]]
        loaded = [x for a in self.abuse_figures for x in a["loaded"]]
        same = [x for a in self.abuse_figures for x in a["same"]]
        refused = sum(a["refused"] for a in self.abuse_figures)
        return {"median": statistics.median(latencies), "p99": percentile(latencies, 0.99),
                "scrapes": len(latencies), "served": statistics.median(served),
                "separate": statistics.median(separate),
                "fresh": len(idle),
                "idle_median": statistics.median(idle), "idle_p99": percentile(idle, 0.99),
                "loaded_median": statistics.median(loaded), "loaded_p99": percentile(loaded, 0.99),
                "same_median": statistics.median(same) if same else float("nan"),
                "same_p99": percentile(same, 0.99) if same else float("nan"),
                "same_tried": len(same) + refused, "same_refused": refused,
                "rss": max(a["rss"] for a in self.abuse_figures),
                **memory_figures(samples, self.full_at_s)}


def memory_figures(samples, full_at):
    """The memory run's figures: resident bytes a minute in (or at the first
    sample after a tenth of the run), when the ring is full, at the end,
    the peak after it was full, and the readings taken."""
    first = next(s for s in samples if s[0] >= min(60.0, samples[-1][0] / 10))
    full = next(s for s in samples if s[0] >= full_at)
    after = [s for s in samples if s[0] >= full[0]]
    # Growth: the mean of the later half of the samples after the ring was
    # full against the earlier half's, so that one sample taken while the
    # loopers held a page does not decide it.
    half = max(1, len(after) // 2)
    earlier = statistics.mean(s[1] for s in after[:half])
    later = statistics.mean(s[1] for s in after[half:] or after[-1:])
    return {"memory_s": samples[-1][0], "rss_first": first, "rss_full": full, "rss_end": samples[-1],
            "rss_peak_after_full": max(s[1] for s in after), "memory_readings": samples[-1][2],
            "memory_growth": (later - earlier) / earlier}


def report(figures, table):
    """The table and the goals, in run_bench.py's form."""
    share = figures["served"] / figures["separate"]
    lines = [table(["opm serve, 8 units at --interval 0", "figure"], [
        [f"scrape /metrics, median over {figures['scrapes']:,}", f"{figures['median'] * 1e3:.3f} ms"],
        ["scrape /metrics, p99", f"{figures['p99'] * 1e3:.3f} ms"],
        ["readings/s through opm serve", f"{figures['served']:,.0f}"],
        ["readings/s of 8 `opm power` processes", f"{figures['separate']:,.0f}"],
        [f"fresh-connection scrape, idle, median / p99 over {figures['fresh']:,}",
         f"{figures['idle_median'] * 1e3:.3f} / {figures['idle_p99'] * 1e3:.3f} ms"],
        [f"the same with {READING_LOOPERS} readings loopers and {SLOW_SENDERS} slow senders",
         f"{figures['loaded_median'] * 1e3:.3f} / {figures['loaded_p99'] * 1e3:.3f} ms"],
        [f"the same beside {SLOW_SENDERS} slow senders from the scraper's own address (127.0.0.1), "
         f"median / p99; refused",
         f"{figures['same_median'] * 1e3:.3f} / {figures['same_p99'] * 1e3:.3f} ms; "
         f"{figures['same_refused']} of {figures['same_tried']:,}"],
        ["resident memory of opm serve at the end", f"{figures['rss'] / 2**20:.1f} MiB"],
        [f"resident memory, polled back to back with {READING_LOOPERS} readings loopers: "
         f"at {figures['rss_first'][0]:.0f} s / ring full ({figures['rss_full'][0]:.0f} s) / "
         f"end ({figures['memory_s']:.0f} s)",
         " / ".join(f"{s[1] / 2**20:.1f}" for s in (figures["rss_first"], figures["rss_full"], figures["rss_end"]))
         + " MiB"],
        ["readings taken in the memory run (8 units)",
         f"{figures['memory_readings']:,.0f} (≈ {figures['memory_readings'] / 8 / 3600:,.0f} h each at 1 s)"],
    ])]
    goals = [
        (f"serve: scrape median < {GOAL_SCRAPE_MEDIAN_S * 1e3:.0f} ms (8 units, --interval 0)",
         f"{figures['median'] * 1e3:.3f} ms (p99 {figures['p99'] * 1e3:.3f} ms)",
         figures["median"] < GOAL_SCRAPE_MEDIAN_S),
        (f"serve: readings/s ≥ {GOAL_RATE_SHARE} × 8 `opm power` processes", f"{share:.2f}",
         share >= GOAL_RATE_SHARE),
        (f"serve: fresh scrape p99 < {GOAL_ABUSED_P99_S * 1e3:.0f} ms under {READING_LOOPERS} readings loopers "
         f"and {SLOW_SENDERS} slow senders", f"{figures['loaded_p99'] * 1e3:.3f} ms",
         figures["loaded_p99"] < GOAL_ABUSED_P99_S),
        (f"serve: fresh scrape p99 < {GOAL_ABUSED_P99_S * 1e3:.0f} ms beside {SLOW_SENDERS} slow senders "
         f"from the scraper's address, none refused",
         f"{figures['same_p99'] * 1e3:.3f} ms, {figures['same_refused']} refused",
         figures["same_p99"] < GOAL_ABUSED_P99_S and figures["same_refused"] == 0),
        (f"serve: resident memory flat once the ring is full (growth < {GOAL_MEMORY_GROWTH:.0%}, "
         f"the later half of {figures['rss_full'][0]:.0f}–{figures['memory_s']:.0f} s against the earlier)",
         f"{figures['memory_growth']:+.1%} (peak {figures['rss_peak_after_full'] / 2**20:.1f} MiB)",
         figures["memory_growth"] < GOAL_MEMORY_GROWTH),
    ]
    return lines, goals


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True)
    parser.add_argument("--smoke", action="store_true")
    args = parser.parse_args()

    def table(header, rows):
        out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
        return "\n".join(out + ["| " + " | ".join(str(c) for c in row) + " |" for row in rows])

    lines, goals = report(ServeBench(args.build, args.smoke).run(), table)
    print("\n".join(lines))
    print()
    print(table(["goal", "figure", "verdict"], [[g, f, "met" if ok else "**missed**"] for g, f, ok in goals]))


if __name__ == "__main__":
    try:
        main()
    except BenchFailure as failure:
        print(f"serve_bench: {failure}", file=sys.stderr)
        sys.exit(1)
