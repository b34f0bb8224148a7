"""Exchanges through ser2net on loopback: opm on rfc2217:// and socket://
against the floor client through the same ser2net, and against pyserial's
rfc2217:// client.

One opm_bench_unit process serves two units; ser2net has a telnet(rfc2217)
accepter in front of the first and a raw tcp accepter in front of the
second, both on 127.0.0.1 and free ports. The clients take turns, each in a
process of its own that connects before its timed loop: the floor and
PowerMonitor::getPower on each accepter, pyserial on the telnet one.
ser2net runs without its character delay (OPTIONS).
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import tempfile
import time

# Debian puts it in /usr/sbin, which a user's PATH may lack.
SER2NET = shutil.which("ser2net") or "/usr/sbin/ser2net"

GOAL_NETWORK_RATIO = 1.10

# ser2net by default holds what it reads from the line for a few character
# times, waiting for more (chardelay): milliseconds per reply that no client
# can change. Off, the figures show what the clients add.
OPTIONS = "  options:\n    chardelay: false\n"

CLIENTS = [
    ("floor-rfc2217", "floor: C write + poll/read", "rfc2217"),
    ("member-rfc2217", "opm: PowerMonitor::getPower on rfc2217://", "rfc2217"),
    ("pyserial-rfc2217", "pyserial: rfc2217:// write + read_until", "rfc2217"),
    ("floor-socket", "floor: C write + poll/read", "socket"),
    ("member-socket", "opm: PowerMonitor::getPower on socket://", "socket"),
]


class NetworkFailure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        return any(f[1] == wanted and f[3] == "0A" for f in (line.split() for line in table.readlines()[1:]))


class NetworkBench:
    def __init__(self, bench, rounds, n):
        self.bench, self.rounds, self.n = bench, rounds, n

    def clients(self):
        return [c for c in CLIENTS if not c[0].startswith("pyserial") or self.bench.pyserial_note is None]

    def argv(self, key, url):
        client = key.split("-")[0]
        return self.bench.argv(client, url, self.n)

    def run(self):
        """Pooled latencies of every client, or None without ser2net."""
        if not os.access(SER2NET, os.X_OK):
            self.bench.notes.append("ser2net not found: no network figures (Debian: ser2net)")
            return None
        unit = subprocess.Popen([self.bench.unit_bin, "--units", "2"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True)
        folder = tempfile.mkdtemp(prefix="opm-bench-net-")
        server = None
        try:
            ports = [unit.stdout.readline().strip() for _ in range(2)]
            if not all(ports):
                raise NetworkFailure("opm_bench_unit did not start")
            telnet, raw = free_port(), free_port()
            config = os.path.join(folder, "ser2net.yaml")
            with open(config, "w") as f:
                f.write("%YAML 1.1\n---\n"
                        f"connection: &rfc2217\n  accepter: telnet(rfc2217),tcp,127.0.0.1,{telnet}\n"
                        f"  connector: serialdev,{ports[0]},57600n81,local\n{OPTIONS}"
                        f"connection: &raw\n  accepter: tcp,127.0.0.1,{raw}\n"
                        f"  connector: serialdev,{ports[1]},57600n81,local\n{OPTIONS}")
            server = subprocess.Popen([SER2NET, "-n", "-c", config, "-P", os.path.join(folder, "pid")],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 20
            while not (listening(telnet) and listening(raw)):
                if server.poll() is not None or time.monotonic() > deadline:
                    raise NetworkFailure("ser2net did not start")
                time.sleep(0.05)
            urls = {"rfc2217": f"rfc2217://127.0.0.1:{telnet}", "socket": f"socket://127.0.0.1:{raw}"}
            pooled = {key: {"lat": [], "wall": 0.0, "cpu": 0.0, "n": 0, "rounds": []} for key, _, _ in self.clients()}
            for _ in range(self.rounds):
                for key, _, protocol in self.clients():
                    result = self.bench.run_json(self.argv(key, urls[protocol]))
                    if result["wrong"]:
                        raise NetworkFailure(f"{key}: {result['wrong']} wrong readings")
                    entry = pooled[key]
                    entry["lat"].extend(result["lat_ns"])
                    entry["rounds"].append(statistics.median(result["lat_ns"]))
                    entry["wall"] += result["wall_s"]
                    entry["cpu"] += result["cpu_s"]
                    entry["n"] += result["n"]
            return pooled
        finally:
            if server and server.poll() is None:
                os.kill(server.pid, signal.SIGTERM)
                server.wait(timeout=10)
            unit.stdin.close()
            unit.wait(timeout=10)
            for name in os.listdir(folder):
                os.remove(os.path.join(folder, name))
            os.rmdir(folder)


def report(figures, rounds, n, table, clients=CLIENTS):
    """The table and the goals of the network part."""
    if figures is None:
        return [], []
    lines = ["", f"Exchanges through ser2net on loopback: {rounds} interleaved round(s) × {n:,} \"rdpwr\" "
             "exchanges per client (rfc2217:// on a telnet(rfc2217) accepter, socket:// on a raw tcp one)."]
    lines.append("")
    rows = []
    for key, label, protocol in clients:
        if key not in figures:
            continue
        f = figures[key]
        floor = figures[f"floor-{protocol}"]
        rows.append([label, protocol, f"{f['median'] * 1e6:.1f}", f"{f['p99'] * 1e6:.1f}", f"{f['cpu'] * 1e6:.2f}",
                     f"{f['median'] / floor['median']:.3f}"])
    lines.append(table(["client", "accepter", "median µs", "p99 µs", "CPU µs/exchange", "median × floor"], rows))
    goals = []
    for protocol in ("rfc2217", "socket"):
        ratio = figures[f"member-{protocol}"]["median"] / figures[f"floor-{protocol}"]["median"]
        goals.append((f"{protocol}://: median ≤ {GOAL_NETWORK_RATIO:.2f} × floor through ser2net", f"{ratio:.3f}",
                      ratio <= GOAL_NETWORK_RATIO))
    if "pyserial-rfc2217" in figures:
        ratio = figures["member-rfc2217"]["median"] / figures["pyserial-rfc2217"]["median"]
        cpu = figures["member-rfc2217"]["cpu"] / figures["pyserial-rfc2217"]["cpu"]
        lines.append("")
        lines.append(f"opm ÷ pyserial on rfc2217://: median {ratio:.3f}, CPU per exchange {cpu:.3f}.")
    return lines, goals
