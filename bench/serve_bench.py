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
        finally:
            stop(proc)
            proc.stdout.close()
        return latencies, (c1 - c0) / (t1 - t0)

    def run(self):
        sims, ports = self.sims()
        try:
            latencies, served, separate = [], [], []
            for _ in range(self.rounds):
                separate.append(self.separate(ports))
                lat, rate = self.served(ports)
                latencies += lat
                served.append(rate)
        finally:
            for sim in sims:
                stop(sim)
                sim.stdout.close()
        return {"median": statistics.median(latencies), "p99": percentile(latencies, 0.99),
                "scrapes": len(latencies), "served": statistics.median(served),
                "separate": statistics.median(separate)}


def report(figures, table):
    """The table and the goals, in run_bench.py's form."""
    share = figures["served"] / figures["separate"]
    lines = [table(["opm serve, 8 units at --interval 0", "figure"], [
        [f"scrape /metrics, median over {figures['scrapes']:,}", f"{figures['median'] * 1e3:.3f} ms"],
        ["scrape /metrics, p99", f"{figures['p99'] * 1e3:.3f} ms"],
        ["readings/s through opm serve", f"{figures['served']:,.0f}"],
        ["readings/s of 8 `opm power` processes", f"{figures['separate']:,.0f}"],
    ])]
    goals = [
        (f"serve: scrape median < {GOAL_SCRAPE_MEDIAN_S * 1e3:.0f} ms (8 units, --interval 0)",
         f"{figures['median'] * 1e3:.3f} ms (p99 {figures['p99'] * 1e3:.3f} ms)",
         figures["median"] < GOAL_SCRAPE_MEDIAN_S),
        (f"serve: readings/s ≥ {GOAL_RATE_SHARE} × 8 `opm power` processes", f"{share:.2f}",
         share >= GOAL_RATE_SHARE),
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
