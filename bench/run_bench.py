#!/usr/bin/env python3
"""The opm benchmark: the library against the floor and against pyserial.

    run_bench.py --build DIR [--smoke] [--rounds R] [--n N] [--python PATH]

DIR is a CMake build directory of opm (its bench/ holds opm_bench_unit and
opm_bench_client). Every client runs in a process of its own against the
fast simulated unit, and the clients take turns: floor, flat getPower,
PowerMonitor::getPower, the Python package's Monitor.power_dbm(), pyserial,
then again, for R rounds; then the same exchange through ser2net on
loopback (network_bench.py); then opm serve with 8 opm-sim units
(serve_bench.py). The table goes to
standard output as Markdown; bench/README.md explains how to read it.

--smoke runs every part once with tiny counts, to show that the benchmark
still works; its figures mean nothing. The exit status is 0 when every part
ran and every reading was right, whatever the goals say; --strict makes a
missed goal fail too.
"""
import argparse
import json
import math
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import network_bench
import serve_bench

HERE = os.path.dirname(os.path.abspath(__file__))

# Bytes of one "rdpwr" exchange on the wire: the command line, then the
# echo, the count and the prompt. 10 bits a byte at 57600 baud.
WIRE_BYTES = len(b"rdpwr\r\n") + len(b"rdpwr\r\n-1234\r\nOK>")
WIRE_FLOOR_S = WIRE_BYTES * 10 / 57600

CLIENTS = [
    ("floor", "floor: C write + poll/read"),
    ("flat", "opm: flat getPower(port)"),
    ("member", "opm: PowerMonitor::getPower"),
    ("traced", "opm: PowerMonitor::getPower, OPM_TRACE to a file"),
    ("python", "opm Python: Monitor.power_dbm()"),
    ("pyserial", "pyserial: write + read_until"),
]
OPM_CLIENTS = ("flat", "member")

GOAL_LATENCY_RATIO = 1.10
GOAL_INSTRUCTIONS = 6500
GOAL_SYSCALL_SHARE = 0.5  # "a wide margin": at most half of pyserial's
GOAL_WIRE_RATIO = 1.02
GOAL_TIMEOUT_S = (2.000, 2.010)
GOAL_TIMEOUT_CPU_S = 0.001
GOAL_RSS_GROWTH_KIB = 16
GOAL_SCALE_SHARE = 0.8
GOAL_PYTHON_TO_FLAT = 1.10
GOAL_PYTHON_TO_PYSERIAL = 0.35


class Failure(Exception):
    pass


class Bench:
    def __init__(self, args):
        self.args = args
        bindir = os.path.join(args.build, "bench")
        self.unit_bin = os.path.join(bindir, "opm_bench_unit")
        self.client_bin = os.path.join(bindir, "opm_bench_client")
        for path in (self.unit_bin, self.client_bin):
            if not os.access(path, os.X_OK):
                raise Failure(f"{path} is missing: build the project first")
        self.python = args.python
        # The Python package loads this build's library.
        os.environ["OPM_LIBRARY"] = os.path.join(os.path.abspath(args.build), "libopm.so")
        self.pyserial_note = self._probe_pyserial()
        self.valgrind = shutil.which("valgrind")
        self.strace = shutil.which("strace")
        self.tmp = tempfile.mkdtemp(prefix="opm-bench-")
        self.notes = []

    def _probe_pyserial(self):
        """None when pyserial can run, else why not."""
        if not os.access(self.python, os.X_OK):
            return f"{self.python} not found"
        probe = subprocess.run([self.python, "-c", "import serial"], capture_output=True)
        if probe.returncode != 0:
            return f"pyserial is not installed for {self.python} (Debian: python3-serial)"
        return None

    def clients(self):
        return [(key, label) for key, label in CLIENTS
                if key not in ("pyserial", "python") or self.pyserial_note is None]

    def argv(self, client, port, n, *extra):
        if client == "pyserial":
            return [self.python, os.path.join(HERE, "pyserial_client.py"), "--port", port, "--n", str(n), *extra]
        if client == "python":
            return [self.python, os.path.join(HERE, "python_client.py"), "--port", port, "--n", str(n), *extra]
        return [self.client_bin, "--client", "member" if client == "traced" else client, "--port", port,
                "--n", str(n), *extra]

    def env(self, client):
        """The environment of a client: the wire trace for "traced" only."""
        env = {k: v for k, v in os.environ.items() if k != "OPM_TRACE"}
        if client == "traced":
            env["OPM_TRACE"] = os.path.join(self.tmp, "trace.log")
        return env

    def run_json(self, argv, timeout=600, env=None):
        done = subprocess.run(argv, capture_output=True, text=True, timeout=timeout, env=env or self.env(None))
        if done.returncode != 0:
            raise Failure(f"{' '.join(argv)} failed ({done.returncode}): {done.stderr.strip()} {done.stdout[:200]}")
        return json.loads(done.stdout.strip().splitlines()[-1])

    # ---- the parts -------------------------------------------------------

    def latency_rounds(self, unit_options, rounds, n):
        """Pooled samples of every client over interleaved rounds, and the
        median of each round."""
        pooled = {key: {"lat": [], "wall": 0.0, "cpu": 0.0, "n": 0, "rounds": []} for key, _ in self.clients()}
        with Unit(self.unit_bin, 1, unit_options) as unit:
            port = unit.ports[0]
            for _ in range(rounds):
                for key, _ in self.clients():
                    result = self.run_json(self.argv(key, port, n), env=self.env(key))
                    if result["wrong"]:
                        raise Failure(f"{key}: {result['wrong']} wrong readings")
                    entry = pooled[key]
                    entry["lat"].extend(result["lat_ns"])
                    entry["rounds"].append(statistics.median(result["lat_ns"]))
                    entry["wall"] += result["wall_s"]
                    entry["cpu"] += result["cpu_s"]
                    entry["n"] += result["n"]
        return pooled

    def counted(self, tool_argv, parse, client, port, short, long):
        """What `parse` reads from the tool's output for one exchange: the
        difference of a long and a short run, so start-up cancels out."""
        totals = []
        for n in (short, long):
            out = os.path.join(self.tmp, f"{client}.{n}.out")
            argv = tool_argv(out) + self.argv(client, port, n, "--untimed")
            done = subprocess.run(argv, capture_output=True, text=True, timeout=900, env=self.env(client))
            if done.returncode != 0:
                raise Failure(f"{' '.join(argv)} failed: {done.stderr[-500:]}")
            totals.append(parse(out))
        return (totals[1] - totals[0]) / (long - short)

    def instructions(self, client, port, short, long):
        def tool(out):
            return [self.valgrind, "--tool=callgrind", f"--callgrind-out-file={out}"]

        def parse(out):
            with open(out) as f:
                for line in f:
                    if line.startswith(("summary:", "totals:")):
                        return int(line.split()[1])
            raise Failure(f"no totals in {out}")

        return self.counted(tool, parse, client, port, short, long)

    def syscalls(self, client, port, short, long):
        def tool(out):
            return [self.strace, "-f", "-c", "-o", out]

        def parse(out):
            with open(out) as f:
                for line in f:
                    fields = line.split()
                    if fields and fields[-1] == "total":
                        return int(fields[3])
            raise Failure(f"no total in {out}")

        return self.counted(tool, parse, client, port, short, long)

    def counts(self, short, long, python_instructions=True):
        result = {key: {"instr": None, "sys": None} for key, _ in self.clients()}
        if not self.valgrind:
            self.notes.append("valgrind not found: no instruction counts (Debian: valgrind)")
        if not self.strace:
            self.notes.append("strace not found: no system-call counts (Debian: strace)")
        with Unit(self.unit_bin, 1, []) as unit:
            port = unit.ports[0]
            for key, _ in self.clients():
                if self.valgrind and (key not in ("pyserial", "python") or python_instructions):
                    result[key]["instr"] = self.instructions(key, port, short, long)
                if self.strace:
                    result[key]["sys"] = self.syscalls(key, port, short, long)
        return result

    def timeouts(self, repeat):
        with Unit(self.unit_bin, 1, ["--mute", "rdpwr"]) as unit:
            result = self.run_json([self.client_bin, "--client", "timeout", "--port", unit.ports[0],
                                    "--repeat", str(repeat)])
        if not all(call["timed_out"] for call in result["calls"]):
            raise Failure("a getPower on a silent unit did not time out")
        return result["calls"]

    def memory(self, n, cycles):
        with Unit(self.unit_bin, 1, []) as unit:
            result = self.run_json([self.client_bin, "--client", "memory", "--port", unit.ports[0],
                                    "--n", str(n), "--cycles", str(cycles)])
        if result["wrong"]:
            raise Failure(f"memory: {result['wrong']} wrong readings or failed cycles")
        return result

    def scale(self, counts, n, repeats):
        """Aggregate rate by unit count, through PowerMonitor objects and,
        for comparison, through the floor client on the same units: the
        median of `repeats` interleaved runs of each."""
        samples = {"member": {c: [] for c in counts}, "floor": {c: [] for c in counts}}
        with Unit(self.unit_bin, max(counts), []) as unit:
            for _ in range(repeats):
                for count in counts:
                    for via in ("floor", "member"):
                        result = self.run_json([self.client_bin, "--client", "scale", "--via", via, "--ports",
                                                ",".join(unit.ports[:count]), "--n", str(n), "--warmup", "100"])
                        if result["wrong"]:
                            raise Failure(f"scale {count} ({via}): {result['wrong']} wrong readings")
                        samples[via][count].append(count * n / result["wall_s"])
        return {via: {c: statistics.median(r) for c, r in by_count.items()} for via, by_count in samples.items()}


class Unit:
    """opm_bench_unit in the background; it ends when its stdin closes."""

    def __init__(self, binary, count, options):
        self.argv = [binary, "--units", str(count), *options]
        self.count = count

    def __enter__(self):
        self.process = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ports = [self.process.stdout.readline().strip() for _ in range(self.count)]
        if not all(self.ports):
            self.__exit__(None, None, None)
            raise Failure("opm_bench_unit did not start")
        return self

    def __exit__(self, *_):
        self.process.stdin.close()
        try:
            self.process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


# ---- figures and the table ------------------------------------------------

def percentile(samples, share):
    ordered = sorted(samples)
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


def summarise(pooled):
    return {key: {"median": statistics.median(e["lat"]) / 1e9, "p99": percentile(e["lat"], 0.99) / 1e9,
                  "rate": e["n"] / e["wall"], "cpu": e["cpu"] / e["n"], "n": e["n"],
                  "rounds": [m / 1e9 for m in e["rounds"]]}
            for key, e in pooled.items()}


def round_ratios(figures, key):
    """The middle half of the per-round ratios of `key`'s median to the
    floor's median in the same round."""
    ratios = sorted(a / b for a, b in zip(figures[key]["rounds"], figures["floor"]["rounds"]))
    return percentile(ratios, 0.25), percentile(ratios, 0.75)


def fmt(value, form, missing="n/a"):
    return missing if value is None else format(value, form)


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    lines += ["| " + " | ".join(str(cell) for cell in row) + " |" for row in rows]
    return "\n".join(lines)


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    debian = ""
    try:
        with open("/etc/debian_version") as f:
            debian = " (Debian " + f.read().strip() + ")"
    except OSError:
        pass
    try:
        load = " load average %.2f at the start" % os.getloadavg()[0]
    except OSError:
        load = ""
    return f"{cpu}, {os.cpu_count()} CPUs, Linux {platform.release()}{debian},{load}"


def build_type(build):
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip() or "(none)"
    except OSError:
        pass
    return "unknown"


def verdict(ok):
    return "met" if ok else "**missed**"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the CMake build directory")
    parser.add_argument("--smoke", action="store_true", help="one quick round of every part")
    parser.add_argument("--rounds", type=int, help="interleaved rounds (default 40)")
    parser.add_argument("--n", type=int, help="exchanges per client and round (default 2500)")
    parser.add_argument("--python", default="/usr/bin/python3", help="the Python that runs pyserial")
    parser.add_argument("--strict", action="store_true", help="fail when a goal is missed")
    args = parser.parse_args()

    if args.smoke:
        plan = dict(rounds=1, n=200, wire_rounds=1, wire_n=20, counts=(20, 60), timeouts=1,
                    memory=(2000, 20), scale=(1, 2), scale_n=200, scale_repeats=1, net_rounds=1, net_n=50)
    else:
        plan = dict(rounds=40, n=2500, wire_rounds=3, wire_n=300, counts=(1000, 3000), timeouts=3,
                    memory=(100000, 1000), scale=(1, 2, 4, 8), scale_n=10000, scale_repeats=3,
                    net_rounds=10, net_n=2000)
    if args.rounds:
        plan["rounds"] = args.rounds
    if args.n:
        plan["n"] = args.n

    bench = Bench(args)
    host = machine()
    started = time.monotonic()
    say = (lambda *a: None) if args.smoke else (lambda text: print(text, file=sys.stderr, flush=True))

    say(f"latency: {plan['rounds']} rounds of {plan['n']} exchanges per client")
    fast = summarise(bench.latency_rounds([], plan["rounds"], plan["n"]))
    say("instructions and system calls")
    # Python under callgrind takes seconds to start; the smoke run spares it.
    counts = bench.counts(*plan["counts"], python_instructions=not args.smoke)
    say("wire time")
    wire = summarise(bench.latency_rounds(["--wire"], plan["wire_rounds"], plan["wire_n"]))
    say("time-out")
    timeouts = bench.timeouts(plan["timeouts"])
    say("memory")
    memory = bench.memory(*plan["memory"])
    say("scale")
    rates = bench.scale(plan["scale"], plan["scale_n"], plan["scale_repeats"])
    say("network ports through ser2net")
    network = network_bench.NetworkBench(bench, plan["net_rounds"], plan["net_n"])
    pooled = network.run()
    net = summarise(pooled) if pooled else None
    say("opm serve")
    serve = serve_bench.ServeBench(args.build, args.smoke).run()
    elapsed = time.monotonic() - started

    out = []
    out.append(f"Machine: {host}. Build: {build_type(args.build)}. Run took {elapsed:.0f} s"
               + (" (smoke run: the figures mean nothing)." if args.smoke else "."))
    if bench.pyserial_note:
        out.append(f"pyserial skipped: {bench.pyserial_note}.")
    out += [f"Note: {note}." for note in bench.notes]

    floor = fast["floor"]
    out.append("")
    out.append(f"Exchanges with the fast unit: {plan['rounds']} interleaved round(s) × {plan['n']:,} "
               "\"rdpwr\" exchanges per client.")
    out.append("")
    rows = []
    for key, label in bench.clients():
        f, c = fast[key], counts[key]
        rows.append([label, f"{f['median'] * 1e6:.1f}", f"{f['p99'] * 1e6:.1f}", f"{f['rate']:,.0f}",
                     f"{f['cpu'] * 1e6:.2f}", f"{f['median'] / floor['median']:.3f}",
                     f"{(f['median'] - floor['median']) * 1e6:+.1f}",
                     fmt(c["instr"], ",.0f"), fmt(c["sys"], ".2f")])
    out.append(table(["client", "median µs", "p99 µs", "exchanges/s", "CPU µs/exchange", "median × floor",
                      "added µs", "instructions/exchange", "syscalls/exchange"], rows))

    out.append("")
    out.append(f"Wire time emulated (57600 baud, {WIRE_BYTES} bytes per exchange): computed floor "
               f"{WIRE_FLOOR_S * 1e3:.3f} ms; {plan['wire_rounds']} round(s) × {plan['wire_n']} exchanges.")
    out.append("")
    rows = []
    for key, label in bench.clients():
        w = wire[key]
        rows.append([label, f"{w['median'] * 1e3:.3f}", f"{w['p99'] * 1e3:.3f}",
                     f"{w['median'] / WIRE_FLOOR_S:.3f}", f"{w['median'] / wire['floor']['median']:.4f}"])
    out.append(table(["client", "median ms", "p99 ms", "median × computed floor", "median × floor client"], rows))

    out.append("")
    walls = [call["wall_s"] for call in timeouts]
    cpus = [call["cpu_s"] for call in timeouts]
    out.append(table(["time-out (getPower, silent unit)", "calls", "wall s, min–max", "CPU ms, max"],
                     [["PowerMonitor::getPower", len(timeouts), f"{min(walls):.4f}–{max(walls):.4f}",
                       f"{max(cpus) * 1e3:.3f}"]]))

    out.append("")
    rss, fds = memory["rss_kib"], memory["fds"]
    crss, cfds = memory["cycle_rss_kib"], memory["cycle_fds"]
    out.append(table(["memory", "resident KiB before → after", "growth KiB", "descriptors before → after"], [
        [f"{memory['n']:,} exchanges (PowerMonitor)", f"{rss[0]:,} → {rss[1]:,}", rss[1] - rss[0],
         f"{fds[0]} → {fds[1]}"],
        [f"{memory['cycles']:,} openMonitor/closeMonitor cycles", f"{crss[0]:,} → {crss[1]:,}", crss[1] - crss[0],
         f"{cfds[0]} → {cfds[1]}"],
    ]))

    out.append("")
    single, floor_single = rates["member"][1], rates["floor"][1]
    out.append(table(["units = threads", "PowerMonitor: exchanges/s", "× (N × single)",
                      "floor client: exchanges/s", "× (N × single)"],
                     [[count, f"{rate:,.0f}", f"{rate / (count * single):.2f}", f"{rates['floor'][count]:,.0f}",
                       f"{rates['floor'][count] / (count * floor_single):.2f}"]
                      for count, rate in rates["member"].items()]))

    net_lines, net_goals = network_bench.report(net, plan["net_rounds"], plan["net_n"], table, network.clients())
    out += net_lines

    out.append("")
    serve_lines, serve_goals = serve_bench.report(serve, table)
    out += serve_lines

    # ---- goals ----
    goals = []
    for key in OPM_CLIENTS:
        ratio = fast[key]["median"] / floor["median"]
        low, high = round_ratios(fast, key)
        goals.append((f"{key}: median ≤ {GOAL_LATENCY_RATIO:.2f} × floor",
                      f"{ratio:.3f} (rounds, middle half: {low:.2f}–{high:.2f})", ratio <= GOAL_LATENCY_RATIO))
    if "python" in fast:
        ratio = fast["python"]["median"] / fast["flat"]["median"]
        goals.append((f"python: median ≤ {GOAL_PYTHON_TO_FLAT:.2f} × flat", f"{ratio:.3f}",
                      ratio <= GOAL_PYTHON_TO_FLAT))
        ratio = fast["python"]["median"] / fast["pyserial"]["median"]
        goals.append((f"python: median ≤ {GOAL_PYTHON_TO_PYSERIAL:.2f} × pyserial", f"{ratio:.3f}",
                      ratio <= GOAL_PYTHON_TO_PYSERIAL))
        # The medians both hold the unit's round trip, the same for every
        # client and larger on some machines than either client's own work;
        # the CPU each client spends per exchange is its cost alone.
        ratio = fast["python"]["cpu"] / fast["pyserial"]["cpu"]
        goals.append((f"python: CPU per exchange ≤ {GOAL_PYTHON_TO_PYSERIAL:.2f} × pyserial's", f"{ratio:.3f}",
                      ratio <= GOAL_PYTHON_TO_PYSERIAL))
    for key in OPM_CLIENTS:
        instr = counts[key]["instr"]
        if instr is not None:
            goals.append((f"{key}: ≤ {GOAL_INSTRUCTIONS:,} instructions/exchange", f"{instr:,.0f}",
                          instr <= GOAL_INSTRUCTIONS))
    if "pyserial" in counts and counts["pyserial"]["sys"]:
        for key in OPM_CLIENTS:
            share = counts[key]["sys"] / counts["pyserial"]["sys"]
            goals.append((f"{key}: syscalls ≤ {GOAL_SYSCALL_SHARE:.1f} × pyserial's",
                          f"{counts[key]['sys']:.2f} vs {counts['pyserial']['sys']:.2f}",
                          share <= GOAL_SYSCALL_SHARE))
    for key in OPM_CLIENTS:
        ratio = wire[key]["median"] / wire["floor"]["median"]
        goals.append((f"{key}, wire time: median ≤ {GOAL_WIRE_RATIO:.2f} × floor client", f"{ratio:.4f}",
                      ratio <= GOAL_WIRE_RATIO))
    goals.append((f"time-out ends within {GOAL_TIMEOUT_S[0]:.3f}–{GOAL_TIMEOUT_S[1]:.3f} s",
                  f"{min(walls):.4f}–{max(walls):.4f}",
                  GOAL_TIMEOUT_S[0] <= min(walls) and max(walls) <= GOAL_TIMEOUT_S[1]))
    goals.append(("time-out costs < 1 ms CPU", f"{max(cpus) * 1e3:.3f} ms", max(cpus) < GOAL_TIMEOUT_CPU_S))
    goals.append((f"no growth over {memory['n']:,} exchanges (≤ {GOAL_RSS_GROWTH_KIB} KiB, same descriptors)",
                  f"{rss[1] - rss[0]} KiB, {fds[1] - fds[0]} descriptors",
                  rss[1] - rss[0] <= GOAL_RSS_GROWTH_KIB and fds[0] == fds[1]))
    goals.append((f"no growth over {memory['cycles']:,} open/close cycles (≤ {GOAL_RSS_GROWTH_KIB} KiB, "
                  "same descriptors)", f"{crss[1] - crss[0]} KiB, {cfds[1] - cfds[0]} descriptors",
                  crss[1] - crss[0] <= GOAL_RSS_GROWTH_KIB and cfds[0] == cfds[1]))
    cores = os.cpu_count() or 1
    for count, rate in rates["member"].items():
        if 1 < count <= cores:
            share = rate / (count * single)
            goals.append((f"{count} units: ≥ {GOAL_SCALE_SHARE} × {count} × single", f"{share:.2f}",
                          share >= GOAL_SCALE_SHARE))
    goals += net_goals
    goals += serve_goals
    out.append("")
    out.append(table(["goal", "figure", "verdict"], [[g, f, verdict(ok)] for g, f, ok in goals]))

    print("\n".join(out))
    shutil.rmtree(bench.tmp, ignore_errors=True)
    if args.strict and not all(ok for _, _, ok in goals):
        return 1
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (Failure, serve_bench.BenchFailure, network_bench.NetworkFailure) as failure:
        print(f"run_bench: {failure}", file=sys.stderr)
        sys.exit(1)
