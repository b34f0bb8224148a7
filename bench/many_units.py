#!/usr/bin/env python3
"""Many units on one host: 1, 64, 256 and 1,024 bench units read at 10
readings/s each by one `opm power` and by one `opm serve`.

    many_units.py --build DIR [--smoke] [--units 1,64,256,1024] [--seconds S] [--strict]

For each count the units (one opm_bench_unit process serving them all) are
read by one `opm power --interval 0.1 --keep-going --csv FILE`, then by one
`opm serve --interval 0.1s`. After a warm-up (every unit open and read
once), a window of S seconds (default 20) is measured:

- share of due readings: the rows with status ok inside the window (opm
  power: by their time stamps in the CSV; opm serve: the rise of
  opm_readings_total) over units × window / interval;
- CPU as a share of one core: the process's user and system time over the
  window (/proc/PID/stat);
- RSS (VmRSS) and threads (/proc/PID/status) at the end of the window;
- for opm serve at the largest count, the p99 of 200 GET /metrics, each
  timed from request to last byte on a kept-alive connection.

Goals at 1,024 units: at least 0.999 of the due readings, at most 0.25 of a
core, at most 32 MB, scrape p99 under 10 ms. --smoke: 1 and 4 units, short
windows, the figures mean nothing. The exit status is 0 unless a run broke
(or, with --strict, a goal is missed).
"""
import argparse
import csv
import datetime
import http.client
import os
import re
import resource
import subprocess
import sys
import tempfile
import time

from run_bench import Failure, Unit, build_type, machine, percentile, table, verdict

INTERVAL = 0.1
GOALS = {"share": 0.999, "core": 0.25, "rss_mb": 32.0, "p99_ms": 10.0}
TICKS = os.sysconf("SC_CLK_TCK")


def more_files():
    """A descriptor per unit and then some: the soft limit up to the hard one."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def status_of(pid):
    with open(f"/proc/{pid}/status") as f:
        text = f.read()
    rss = int(re.search(r"^VmRSS:\s+(\d+) kB", text, re.M).group(1)) / 1024
    threads = int(re.search(r"^Threads:\s+(\d+)", text, re.M).group(1))
    return rss, threads


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise Failure(f"{what}: not within {timeout:.0f} s")


def measure(proc, window):
    """CPU share, RSS and threads of `proc` over `window` seconds from now."""
    start_cpu, start = cpu_seconds(proc.pid), time.monotonic()
    time.sleep(window)
    cpu, wall = cpu_seconds(proc.pid) - start_cpu, time.monotonic() - start
    rss, threads = status_of(proc.pid)
    return cpu / wall, rss, threads


def run_power(opm, ports, window, folder):
    path = os.path.join(folder, f"power-{len(ports)}.csv")
    proc = subprocess.Popen([opm, "power", *ports, "--interval", str(INTERVAL), "--keep-going", "--csv", path,
                             "--force"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, preexec_fn=more_files)
    try:
        def all_read():
            if not os.path.exists(path):
                return False
            with open(path, newline="") as f:
                return len({row["port"] for row in csv.DictReader(f) if row["status"] == "ok"}) == len(ports)
        wait_for(all_read, 120, f"opm power: {len(ports)} units read once")
        time.sleep(1)
        begin = datetime.datetime.now(datetime.timezone.utc)
        core, rss, threads = measure(proc, window)
        end = datetime.datetime.now(datetime.timezone.utc)
    finally:
        proc.terminate()
        _, err = proc.communicate(timeout=60)
    with open(path, newline="") as f:
        rows = [row for row in csv.DictReader(f)
                if begin <= datetime.datetime.fromisoformat(row["time"]) < end]
    bad = [row for row in rows if row["status"] != "ok"]
    if bad:
        raise Failure(f"opm power: {len(bad)} rows not ok in the window, such as {bad[0]}")
    due = len(ports) * (end - begin).total_seconds() / INTERVAL
    return {"share": len(rows) / due, "core": core, "rss_mb": rss, "threads": threads, "p99_ms": None}


def metrics(port):
    """One GET /metrics on a connection of its own (an idle kept-alive one
    may be closed by the server meanwhile)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    try:
        conn.request("GET", "/metrics")
        return conn.getresponse().read().decode()
    finally:
        conn.close()


def readings_total(port):
    return sum(float(v) for v in re.findall(r"^opm_readings_total\{[^}]*\} (\S+)$", metrics(port), re.M))


def run_serve(opm, ports, window, scrape):
    proc = subprocess.Popen([opm, "serve", *ports, "--listen", "127.0.0.1:0", "--interval", f"{INTERVAL}s"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=more_files)
    try:
        line = proc.stdout.readline()
        match = re.search(r"127\.0\.0\.1:(\d+)", line)
        if not match:
            raise Failure(f"opm serve did not start: {line!r}")
        port = int(match.group(1))

        def all_up():
            return len(re.findall(r"^opm_up\{[^}]*\} 1$", metrics(port), re.M)) == len(ports)
        wait_for(all_up, 120, f"opm serve: {len(ports)} units up")
        time.sleep(1)
        first, begin = readings_total(port), time.monotonic()
        core, rss, threads = measure(proc, window)
        taken, span = readings_total(port) - first, time.monotonic() - begin
        p99 = None
        if scrape:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            times = []
            for _ in range(200):
                started = time.perf_counter()
                conn.request("GET", "/metrics")
                conn.getresponse().read()
                times.append(time.perf_counter() - started)
            conn.close()
            p99 = percentile(times, 0.99) * 1000
    finally:
        proc.terminate()
        proc.communicate(timeout=60)
    return {"share": taken / (len(ports) * span / INTERVAL), "core": core, "rss_mb": rss, "threads": threads,
            "p99_ms": p99}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the CMake build directory")
    parser.add_argument("--smoke", action="store_true", help="1 and 4 units, short windows")
    parser.add_argument("--units", help="counts of units, comma-separated (default 1,64,256,1024)")
    parser.add_argument("--seconds", type=float, help="the measured window (default 20)")
    parser.add_argument("--strict", action="store_true", help="fail when a goal is missed")
    args = parser.parse_args()
    counts = [int(n) for n in (args.units or ("1,4" if args.smoke else "1,64,256,1024")).split(",")]
    window = args.seconds or (2 if args.smoke else 20)
    opm = os.path.join(args.build, "cli", "opm")
    unit_bin = os.path.join(args.build, "bench", "opm_bench_unit")
    more_files()
    rows, met = [], True
    try:
        for count in counts:
            with Unit(unit_bin, count, []) as unit, tempfile.TemporaryDirectory() as folder:
                for face, figures in (("opm power", run_power(opm, unit.ports, window, folder)),
                                      ("opm serve", run_serve(opm, unit.ports, window, count == max(counts)))):
                    goals = count == 1024
                    ok = (figures["share"] >= GOALS["share"] and figures["core"] <= GOALS["core"]
                          and figures["rss_mb"] <= GOALS["rss_mb"]
                          and (figures["p99_ms"] is None or figures["p99_ms"] < GOALS["p99_ms"]))
                    met = met and (ok or not goals)
                    rows.append([face, f"{count:,}", f"{figures['share']:.4f}", f"{figures['core']:.3f}",
                                 f"{figures['rss_mb']:.1f}", str(figures["threads"]),
                                 "" if figures["p99_ms"] is None else f"{figures['p99_ms']:.2f}",
                                 verdict(ok) if goals else ""])
    except Failure as e:
        print(f"many_units: {e}", file=sys.stderr)
        return 1
    print(f"Machine: {machine()}. Build: {build_type(args.build)}."
          + (" Smoke run: the figures mean nothing." if args.smoke else ""))
    print()
    print(f"Units read at {1 / INTERVAL:g} readings/s each, a window of {window:g} s after every unit was read once:")
    print()
    print(table(["face", "units", "share of due readings", "CPU, share of a core", "RSS MB", "threads",
                 "/metrics p99 ms", f"goals at 1,024 (≥ {GOALS['share']}, ≤ {GOALS['core']} core, "
                 f"≤ {GOALS['rss_mb']:g} MB, p99 < {GOALS['p99_ms']:g} ms)"], rows))
    return 1 if args.strict and not met else 0


if __name__ == "__main__":
    sys.exit(main())
