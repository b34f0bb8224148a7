#!/usr/bin/python3
"""opm's Python package: Monitor.power_dbm() in a loop.

    python_client.py --port PATH --n N [--warmup W] [--untimed]

Prints one line of JSON in the form opm_bench_client prints. The package
is imported from the source tree's python/ folder and loads the library
named by OPM_LIBRARY, which run_bench.py sets to the build's libopm.
"""
import argparse
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
import opm  # noqa: E402  (after the path it comes from)


def expected(value):
    return value is not None and abs(value - -30.85) < 0.001


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", required=True)
    parser.add_argument("--n", type=int, default=1000)
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--untimed", action="store_true")
    args = parser.parse_args()

    with opm.Monitor(args.port) as unit:
        power = unit.power_dbm
        wrong = sum(not expected(power()) for _ in range(args.warmup))
        if args.untimed:
            wrong += sum(not expected(power()) for _ in range(args.n))
            print(json.dumps({"client": "python", "n": args.n, "wrong": wrong}))
            return 1 if wrong else 0

        latency = [0] * args.n
        clock = time.monotonic_ns
        cpu0 = time.process_time_ns()
        start = before = clock()
        for i in range(args.n):
            wrong += not expected(power())
            after = clock()
            latency[i] = after - before
            before = after
        wall = before - start
        cpu = time.process_time_ns() - cpu0
    print(json.dumps({"client": "python", "n": args.n, "wrong": wrong, "wall_s": wall / 1e9,
                      "cpu_s": cpu / 1e9, "lat_ns": latency}, separators=(",", ":")))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
