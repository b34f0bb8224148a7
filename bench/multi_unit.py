#!/usr/bin/env python3
"""Several units in one `opm power` against one process per unit.

    multi_unit.py --build DIR [--smoke] [--units K] [--seconds S] [--repeats R] [--strict]

K simulated units (opm_bench_unit, default 8) are read with --interval 0 in
two ways, taking turns in the same run: one `opm power` process for all K
(a thread per unit, each on its own schedule), and K `opm power` processes
of one unit each, started together. Then again with one of the K silent
(it never answers a reading): the K-1 healthy units in the one process
against K-1 processes of one healthy unit each. Each way runs S seconds (--duration) and writes CSV
to a file; the rate is each unit's rows with status ok over the span of its
own time stamps, summed over the units. The median over R turns of each way goes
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
# Healthy units beside a silent one keep this share of what they get alone.
SILENT_GOAL_RATIO = 0.95


def rate_of(path, units, skip=()):
    """Rows with status ok per second: for each unit, its rows over the span
    of its own time stamps (each unit is read on its own schedule), summed.
    Rows of the ports in `skip` (a silent unit) are not counted."""
    with open(path, newline="") as f:
        rows = [row for row in csv.DictReader(f) if row["port"] not in skip]
    bad = [row for row in rows if row["status"] != "ok" or row["value"] != "-30.85"]
    if bad:
        raise Failure(f"{path}: {len(bad)} rows not read right, such as {bad[0]}")
    total = 0.0
    for port in {row["port"] for row in rows}:
        times = sorted(datetime.datetime.fromisoformat(row["time"]) for row in rows if row["port"] == port)
        if len(times) < 2:
            raise Failure(f"{path}: {port}: fewer than two readings")
        total += (len(times) - 1) / (times[-1] - times[0]).total_seconds()
    return total


def run(opm, port_groups, seconds, folder, tag, skip=(), extra=()):
    """One `opm power` per group of ports, all at once; their summed rate."""
    processes = []
    for n, ports in enumerate(port_groups):
        path = os.path.join(folder, f"{tag}-{n}.csv")
        argv = [opm, "power", *ports, "--interval", "0", "--duration", f"{seconds}s", "--csv", path, "--force",
                *extra]
        processes.append((subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True),
                          path, len(ports)))
    total = 0.0
    for process, path, units in processes:
        _, err = process.communicate(timeout=seconds + 60)
        if process.returncode != 0 and not skip:
            raise Failure(f"opm power ended with {process.returncode}: {err.strip()}")
        total += rate_of(path, units, skip)
    return total


def measure(opm, unit_bin, units, options, seconds, repeats):
    one, separate = [], []
    with Unit(unit_bin, units, options) as unit, tempfile.TemporaryDirectory() as folder:
        for turn in range(repeats):
            one.append(run(opm, [unit.ports], seconds, folder, f"one{turn}"))
            separate.append(run(opm, [[port] for port in unit.ports], seconds, folder, f"sep{turn}"))
    return statistics.median(one), statistics.median(separate), one, separate


def measure_silent(opm, unit_bin, units, options, seconds, repeats):
    """K-1 healthy units and one that never answers a reading, in one `opm
    power --keep-going`, against the K-1 healthy ones in a process each."""
    one, separate = [], []
    with Unit(unit_bin, units - 1, options) as unit, Unit(unit_bin, 1, ["--mute", "rdpwr"]) as mute, \
            tempfile.TemporaryDirectory() as folder:
        for turn in range(repeats):
            one.append(run(opm, [unit.ports + mute.ports], seconds, folder, f"mute{turn}", skip=mute.ports,
                           extra=["--keep-going"]))
            separate.append(run(opm, [[port] for port in unit.ports], seconds, folder, f"alone{turn}"))
    return statistics.median(one), statistics.median(separate), one, separate


def goal_rows(results, goal):
    """The table's rows of (label, medians and turns) against `goal`, and
    whether every median met it."""
    rows, met = [], True
    for label, (one, separate, ones, separates) in results:
        ratio = one / separate
        met = met and ratio >= goal
        turns = [o / s for o, s in zip(ones, separates)]
        rows.append([label, f"{one:,.0f}", f"{separate:,.0f}", f"{ratio:.2f}",
                     f"{min(turns):.2f}–{max(turns):.2f}", verdict(ratio >= goal)])
    return rows, met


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
        silent = [(label, measure_silent(opm, unit_bin, units, options, seconds, repeats))
                  for label, options in (("fast unit", []), ("57600-baud wire", ["--wire"]))]
    except Failure as e:
        print(f"multi_unit: {e}", file=sys.stderr)
        return 1

    print(f"Machine: {machine()}. Build: {build_type(args.build)}."
          + (" Smoke run: the figures mean nothing." if args.smoke else ""))
    print()
    print(f"{units} units, `opm power --interval 0`, {seconds:g} s per run, median of {repeats} turn(s) of each way:")
    print()
    first, met_all = goal_rows(results, GOAL_RATIO)
    print(table(["unit", f"one process, {units} units: readings/s", f"{units} processes: readings/s",
                 "ratio", "ratio per turn, min–max", f"goal ≥ {GOAL_RATIO}"], first))
    print()
    print(f"{units} units, one of them silent (every reading times out), `opm power --interval 0 --keep-going`:"
          f" the {units - 1} healthy units' readings against {units - 1} processes of one healthy unit each:")
    print()
    second, met_silent = goal_rows(silent, SILENT_GOAL_RATIO)
    print(table(["unit", f"one process, {units - 1} healthy + 1 silent: readings/s",
                 f"{units - 1} processes: readings/s", "ratio", "ratio per turn, min–max",
                 f"goal ≥ {SILENT_GOAL_RATIO}"], second))
    met = met_all and met_silent
    return 1 if args.strict and not met else 0


if __name__ == "__main__":
    sys.exit(main())
