#!/usr/bin/python3
"""What a user might write instead of opm: pyserial and read_until.

    pyserial_client.py --port PATH|URL --n N [--warmup W] [--untimed]

Prints one line of JSON in the form opm_bench_client prints (latency of each
exchange in nanoseconds, wall and CPU time of the loop, readings that were
not -30.85). Run it with Debian's /usr/bin/python3, for which python3-serial
installs the module.
"""
import argparse
import json
import math
import sys
import time

import serial

PROMPT = b"\r\nOK>"


def get_power(port):
    port.write(b"rdpwr\r\n")
    reply = port.read_until(PROMPT)
    if not reply.endswith(PROMPT):
        return 100.0
    # from 7, at most 5 characters: the raw count
    count = int(reply[7:12].split(b"\r")[0] or b"0")
    return math.floor(count / 40.0 * 100.0 + 0.5) / 100.0


def expected(value):
    return abs(value - -30.85) < 0.001


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", required=True)
    parser.add_argument("--n", type=int, default=1000)
    parser.add_argument("--warmup", type=int, default=100)
    parser.add_argument("--untimed", action="store_true")
    args = parser.parse_args()

    if "://" in args.port:
        # ser2net over a pseudo-terminal never acknowledges a modem-control
        # change: without ign_set_control pyserial's open fails.
        url = args.port + ("?ign_set_control" if args.port.startswith("rfc2217://") else "")
        port = serial.serial_for_url(url, 57600, bytesize=8, parity="N", stopbits=1, timeout=2)
    else:
        port = serial.Serial(args.port, 57600, bytesize=8, parity="N", stopbits=1, timeout=2)
    wrong = sum(not expected(get_power(port)) for _ in range(args.warmup))
    if args.untimed:
        wrong += sum(not expected(get_power(port)) for _ in range(args.n))
        print(json.dumps({"client": "pyserial", "n": args.n, "wrong": wrong}))
        return 1 if wrong else 0

    latency = [0] * args.n
    clock = time.monotonic_ns
    cpu0 = time.process_time_ns()
    start = before = clock()
    for i in range(args.n):
        wrong += not expected(get_power(port))
        after = clock()
        latency[i] = after - before
        before = after
    wall = before - start
    cpu = time.process_time_ns() - cpu0
    port.close()
    print(json.dumps({"client": "pyserial", "n": args.n, "wrong": wrong, "wall_s": wall / 1e9,
                      "cpu_s": cpu / 1e9, "lat_ns": latency}, separators=(",", ":")))
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
