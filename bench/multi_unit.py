#!/usr/bin/env python3
"""Several units in one `opm power` against one process per unit.

    multi_unit.py --build DIR [--smoke] [--units K] [--seconds S] [--repeats R] [--strict]

K simulated units (opm_bench_unit, default 8) are read with --interval 0 in
two ways, taking turns in the same run: one `opm power` process for all K
(a thread per unit, rounds in step), and K `opm power` processes of one unit
each, started together. Each way runs S seconds (--duration) and writes CSV
to a file; the rate is the rows with status ok over the span of their time
stamps, summed over the processes. The median over R turns of each way goes
into the table, once with the fast unit and once with each reply held back
by its time on a 57600-baud wire. --smoke: one short turn, the figures mean
nothing. The exit status is 0 when every run gave only good rows; --strict
also needs the goal met.
"""
import argparse
import csv
import datetime
import os
import statistics
import subprocess
import sys
import tempfile

from run_bench import Failure, Unit, build_type, machine, table, verdict

GOAL_RATIO = 0.9


def rate_of(path, units):
    """Rows with status ok per second, over the span of their time stamps."""
    with open(path, newline="") as f:
        rows = list(csv.DictReader(f))
    bad = [row for row in rows if row["status"] != "ok" or row["value"] != "-30.85"]
    if bad:
        raise Failure(f"{path}: {len(bad)} rows not read right, such as {bad[0]}")
    times = sorted({datetime.datetime.fromisoformat(row["time"]) for row in rows})
    if len(times) < 2:
        raise Failure(f"{path}: fewer than two rounds")
    # The rows of the last round stand at the end of the span: leave them out.
    counted = len(rows) - len(rows) // len(times) if units > 1 else len(rows) - 1
    return counted / (times[-1] - times[0]).total_seconds()


def run(opm, port_groups, seconds, folder, tag):
    """One `opm power` per group of ports, all at once; their summed rate."""
    processes = []
    for n, ports in enumerate(port_groups):
        path = os.path.join(folder, f"{tag}-{n}.csv")
        argv = [opm, "power", *ports, "--interval", "0", "--duration", f"{seconds}s", "--csv", path, "--force"]
        processes.append((subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True),
                          path, len(ports)))
    total = 0.0
    for process, path, units in processes:
        _, err = process.communicate(timeout=seconds + 60)
        if process.returncode != 0:
            raise Failure(f"opm power ended with {process.returncode}: {err.strip()}")
        total += rate_of(path, units)
    return total


def measure(opm, unit_bin, units, options, seconds, repeats):
    one, separate = [], []
    with Unit(unit_bin, units, options) as unit, tempfile.TemporaryDirectory() as folder:
        for turn in range(repeats):
            one.append(run(opm, [unit.ports], seconds, folder, f"one{turn}"))
            separate.append(run(opm, [[port] for port in unit.ports], seconds, folder, f"sep{turn}"))
    return statistics.median(one), statistics.median(separate), one, separate


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the CMake build directory")
    parser.add_argument("--smoke", action="store_true", help="one short turn")
    parser.add_argument("--units", type=int, default=8)
    parser.add_argument("--seconds", type=float, help="length of each run (default 3)")
    parser.add_argument("--repeats", type=int, help="turns of each way (default 5)")
    parser.add_argument("--strict", action="store_true", help="fail when the goal is missed")
    args = parser.parse_args()
    seconds = args.seconds or (0.5 if args.smoke else 3)
    repeats = args.repeats or (1 if args.smoke else 5)
    units = 2 if args.smoke else args.units
    opm = os.path.join(args.build, "cli", "opm")
    unit_bin = os.path.join(args.build, "bench", "opm_bench_unit")

    try:
        results = [(label, measure(opm, unit_bin, units, options, seconds, repeats))
                   for label, options in (("fast unit", []), ("57600-baud wire", ["--wire"]))]
    except Failure as e:
        print(f"multi_unit: {e}", file=sys.stderr)
        return 1

    print(f"Machine: {machine()}. Build: {build_type(args.build)}."
          + (" Smoke run: the figures mean nothing." if args.smoke else ""))
    print()
    print(f"{units} units, `opm power --interval 0`, {seconds:g} s per run, median of {repeats} turn(s) of each way:")
    print()
    rows, met = [], True
    for label, (one, separate, ones, separates) in results:
        ratio = one / separate
        met = met and ratio >= GOAL_RATIO
        rows.append([label, f"{one:,.0f}", f"{separate:,.0f}", f"{ratio:.2f}",
                     f"{min(o / s for o, s in zip(ones, separates)):.2f}–{max(o / s for o, s in zip(ones, separates)):.2f}",
                     verdict(ratio >= GOAL_RATIO)])
    print(table(["unit", f"one process, {units} units: readings/s", f"{units} processes: readings/s",
                 "ratio", "ratio per turn, min–max", f"goal ≥ {GOAL_RATIO}"], rows))
    return 1 if args.strict and not met else 0


if __name__ == "__main__":
    sys.exit(main())
