#!/usr/bin/env python3
"""Logs two units side by side to one CSV file and plots it.

    python3 log_two_units.py PORT_A PORT_B [--count 600] [--interval 1] [--csv power.csv] [--plot power.png]

A failed reading is a row of its own (status "failed", with its message)
and the run goes on: a unit that misses an answer, or goes away and comes
back, loses no more than those readings (on_error="record"). The CSV has
the columns `opm power --csv` writes, so `python3 -m opm plot` draws it as
well. Ctrl-C ends the run with what was read.
"""
import argparse
import logging
import threading
from typing import Dict, List

import opm
from opm.plot import draw, read_logs


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("ports", nargs=2, metavar="PORT")
    parser.add_argument("--count", type=int, default=600)
    parser.add_argument("--interval", type=float, default=1.0)
    parser.add_argument("--csv", default="power.csv")
    parser.add_argument("--plot", default="power.png")
    args = parser.parse_args()
    # Reconnects and lost ports are logged at WARNING.
    logging.basicConfig(level=logging.WARNING, format="%(asctime)s %(name)s: %(message)s")

    # One thread a unit, so that a unit that does not answer does not hold
    # up the other one.
    taken: Dict[str, opm.Readings] = {}

    def log(port: str) -> None:
        with opm.Monitor(port) as unit:
            taken[port] = unit.readings(args.count, interval=args.interval, on_error="record")

    threads: List[threading.Thread] = [threading.Thread(target=log, args=(port,)) for port in args.ports]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()

    rows = sorted((r for readings in taken.values() for r in readings), key=lambda r: r.time)
    with open(args.csv, "w", newline="", encoding="utf-8") as f:
        opm.Readings(rows).write_csv(f)
    for port, readings in taken.items():
        print(f"{port}: {len(readings)} readings, {len(readings.failed())} failed")
    draw(read_logs([args.csv]), args.plot, title="Two units")
    print(f"wrote {args.csv} and {args.plot}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
