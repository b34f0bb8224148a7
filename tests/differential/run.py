#!/usr/bin/env python3
"""The Windows build under Wine against the Linux build, on one simulated unit.

    run.py --linux BUILD --windows BUILD_WINDOWS [--wine-arch win64|win32]

Each probe program (flat_probe on the C functions, class_probe on
opm::PowerMonitor) is built for both systems. For every scenario below, one
opm-sim serves the Linux probe on its pseudo-terminal and another, with the
same options, serves the Windows probe through a COM port of a private Wine
prefix whose device link points at the simulator's pseudo-terminal. The two
outputs must agree line by line once the texts in PLATFORM_TEXTS are taken
for their Linux twins. Further cases: opm.exe under Wine (info, power, a
count beyond 32 bits, --trace, ports, Ctrl-C, no purge per exchange on a
quiet line, --csv and --trace under a
folder outside the code page, --append to a CSV of CR LF lines, a CSV that
another program holds), the
minimum Windows version in the PE headers, and unloading opm.dll with
monitors still open.

What Wine cannot show: Windows opens a COM port for one handle only, so a
second open of a port that a monitor holds fails there with "open: Access is
denied"; Wine lets both opens succeed (it does not enforce the share mode
on character devices). That behaviour is left to Windows itself and is not
tested here. Nor is the open of a plain "COM12": Windows opens COM10 and up
by the device form \\\\.\\COM12 only, Wine by both; the name rule is a
table test of the Linux suite (tests/ports_test.cpp), and the listing of
such a port is tested here.

A 64-bit build runs in a win64 prefix, a 32-bit one in a win32 prefix
(--wine-arch win32: Wine's 32-bit side alone, Debian's wine32).
The Wine prefix lives under BUILD_WINDOWS/wine; wineserver's own output goes
to BUILD_WINDOWS/wine/server.log, and the server is ended at the close.
"""
import argparse
import concurrent.futures
import difflib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

# Debian puts it in /usr/sbin, which a user's PATH may lack.
SER2NET = shutil.which("ser2net") or "/usr/sbin/ser2net"

# name -> opm-sim options. Each one shows a part of the link's behaviour.
SCENARIOS = {
    "normal": [],
    "silent": ["--silent", "rdpwr"],
    # The probes pause after a time-out here (PROBE_ARGS), so the late answer
    # lands on a quiet line and the next exchange must not take it.
    "late": ["--late", "rdpwr:2500"],
    "garbage": ["--garbage", "rdpwr"],
    "split": ["--split", "rdinfo:7", "--split", "rdpwr:3", "--split-pause", "30"],
    "stream": ["--stream", "rdpwr"],
    "hang-up": ["--hang-up-at", "12"],
    "every-4th-silent": ["--silent-every", "4"],
    "wire-timing": ["--baud", "57600", "--latency", "3"],
}

PROBES = ["flat_probe", "class_probe"]
# Scenarios run again through ser2net (Debian's, on 127.0.0.1), by the
# URLs of its two accepters: each probe on its own opm-sim behind its own
# ser2net. The probes close and open again at once: ser2net serves one
# connection per port, which the link's close waits for it to let go.
NETWORK_SCENARIOS = ["normal", "silent", "garbage"]
NETWORK_PROTOCOLS = ["rfc2217", "socket"]
# Further probe arguments by scenario: seconds to pause after a time-out.
PROBE_ARGS = {"late": ["1"]}

# What differs between the systems: (Linux text, Windows text, when, the
# scenario it is limited to or None). Mostly the system's message after an
# operation word; the rest are results that the systems' calls give.
PLATFORM_TEXTS = [
    ("write: Input/output error", "write: Not ready",
     "writing to a line the unit has hung up", None),
    ("Error while reading: End of file", "Error while reading: Broken pipe",
     "reading from a line the unit has hung up", None),
    ("open: No such file or directory", "open: File not found",
     "opening a port whose device has gone", None),
    ("write: Bad file descriptor", "write: Invalid file handle",
     "writing to a closed port (bad descriptor: EBADF 9 on Linux, WSAEBADF 10009 on Windows)", None),
    ("flush 0 [2] | flush: the queues were not discarded (port closed or gone)",
     "flush 1 [0] | write: Input/output error",
     "flush after the unit hung up: tcflush fails on Linux, PurgeComm succeeds under Wine", "hang-up"),
]

# What one system gives either way for one event, depending on a race in
# that system: (the other text, the text it is taken for, when, the scenario
# it is limited to). A pseudo-terminal whose master end closes fails a read
# of the slave with EIO until the kernel's hang-up of the slave is complete,
# and with end of file after it; which one the read meets is a matter of
# timing.
LINUX_EITHER_WAY = [
    ("Error while reading: Input/output error", "Error while reading: End of file",
     "reading from a line the unit has hung up, before the kernel's hang-up completes", "hang-up"),
]

# What either system gives for one event, as a race between the unit and
# the line decides, on either side: (the other text, the text it is taken
# for, when, the scenario it is limited to). A unit that streams without a
# prompt is cut by the purge after the time-out at whatever byte is on the
# line then: when the cut falls inside a streamed answer, the next call meets
# bytes that echo no line and fails at once; when it falls between two, the
# streamed answers are skipped as late replies and the call runs out of
# time. The last-error text of the calls after it says which it was. The
# first call after the last time-out is the setting that follows the
# readings: it fails at once on such bytes, or they are skipped and it
# completes.
EITHER_WAY = [
    ("getPower 100.00 [3] | Reply does not echo the command", "getPower 100.00 after 2 s [1] | Timeout expired",
     "a call after a stream meets its bytes cut mid-answer, or skips them and times out", "stream"),
    ("setWavelength 1550 0 [3] | Reply does not echo the command", "setWavelength 1550 1 [0] | Timeout expired",
     "the setting after the readings meets the stream's bytes cut mid-answer, or they are skipped", "stream"),
    ("setWavelength 1310 0 [3] | Reply does not echo the command", "setWavelength 1310 1 [0] | Timeout expired",
     "the setting after the readings meets the stream's bytes cut mid-answer, or they are skipped", "stream"),
    ("| Reply does not echo the command\n", "| Timeout expired\n",
     "the last error of the calls after that one", "stream"),
]

WINE_ENV = {
    "WINEDEBUG": "-all",
    "WINEARCH": "win64",
    # No Mono or Gecko installer dialogs, no desktop menu entries.
    "WINEDLLOVERRIDES": "mscoree,mshtml=;winemenubuilder.exe=d",
}


WINE64_LOADER = "/usr/lib/wine/wine64"
# The port that each prefix lists beside Wine's own (Wine.start): from COM10
# on, listPorts() gives the device form.
LISTED_PORT = "COM12"
# A Unix locale whose file names hold any letter; Wine's code page stays the
# one of its language (1252), which lacks most of them.
UTF8_LOCALE = {"LC_ALL": "C.UTF-8"}


def windows_path(path):
    """A Linux path as Wine's Z: drive shows it."""
    return "Z:" + path.replace("/", "\\")


class Wine:
    """A private Wine prefix with COM ports mapped to pseudo-terminals."""

    def __init__(self, root, arch="win64"):
        self.root = os.path.abspath(root)
        self.prefix = os.path.join(self.root, "prefix")
        self.env = dict(os.environ, WINEPREFIX=self.prefix, **dict(WINE_ENV, WINEARCH=arch))
        # Debian's `wine` starts the 32-bit loader whenever wine32 is
        # installed, and a 64-bit program run through it no longer gets the
        # SIGINT that stands for Ctrl-C: a win64 prefix takes the 64-bit
        # loader itself where there is one.
        self.loader = "wine"
        if arch == "win64" and os.access(WINE64_LOADER, os.X_OK):
            self.loader = WINE64_LOADER
        # The server works in the prefix, so it must exist before the
        # server starts; wineboot fills it in then.
        os.makedirs(self.prefix, exist_ok=True)
        self.log = open(os.path.join(self.root, "server.log"), "ab")
        self.ports = iter(range(5, 250))
        self.lock = threading.Lock()

    def start(self):
        # The server first, on its own log, so that its messages (an object
        # dump when it ends, among others) stay out of the programs' output.
        # A server of this prefix left by an interrupted run goes first.
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=self.log, stderr=self.log)
        subprocess.run(["wineserver", "-w"], env=self.env, stdout=self.log, stderr=self.log)
        subprocess.run(["wineserver", "-p"], env=self.env, stdout=self.log,
                       stderr=self.log, check=True)
        if not os.path.exists(os.path.join(self.prefix, "system.reg")):
            subprocess.run([self.loader, "wineboot", "-i"], env=self.env, stdout=self.log,
                           stderr=self.log, check=True, timeout=300)
        # A port numbered 10 or more in the registry's listing (SERIALCOMM),
        # which Windows opens by its device form only: Wine's device manager
        # lists the ports of this key when it starts, so the server starts
        # again after the key is written.
        subprocess.run([self.loader, "reg", "add", "HKLM\\Software\\Wine\\Ports", "/v", LISTED_PORT,
                        "/d", "/dev/null", "/f"], env=self.env, stdout=self.log, stderr=self.log, check=True,
                       timeout=300)
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=self.log, stderr=self.log)
        subprocess.run(["wineserver", "-w"], env=self.env, stdout=self.log, stderr=self.log)
        subprocess.run(["wineserver", "-p"], env=self.env, stdout=self.log, stderr=self.log, check=True)
        # Wine's own services start with the first program of a session;
        # several programs starting together then can hang, so one goes
        # first, alone.
        subprocess.run([self.loader, "cmd", "/c", "exit"], env=self.env, stdout=self.log,
                       stderr=self.log, timeout=300)
        # COM ports that an earlier run mapped.
        devices = os.path.join(self.prefix, "dosdevices")
        for name in os.listdir(devices):
            if re.fullmatch(r"com\d+", name) and int(name[3:]) >= 5:
                os.unlink(os.path.join(devices, name))

    def stop(self):
        subprocess.run(["wineserver", "-k"], env=self.env, stdout=self.log, stderr=self.log)
        subprocess.run(["wineserver", "-w"], env=self.env, stdout=self.log, stderr=self.log)
        self.log.close()

    def map_port(self, device):
        """A COM port name (\\\\.\\COMn) whose device link points at `device`."""
        with self.lock:
            number = next(self.ports)
        link = os.path.join(self.prefix, "dosdevices", "com%d" % number)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(device, link)
        return "\\\\.\\COM%d" % number

    def run(self, program, args, timeout, env=None):
        return subprocess.run([self.loader, program] + args, env=dict(self.env, **(env or {})),
                              capture_output=True, text=True, errors="replace", timeout=timeout)


class Sim:
    """opm-sim in the background; its first line of output is the device.
    The probes open `port`, a link of this run's own that goes with the line
    when the unit hangs up: the device's name may be given to another
    program's pseudo-terminal at once (the other suites run beside this
    one), the link's name never is."""

    def __init__(self, tool, options):
        self.folder = tempfile.mkdtemp(prefix="opm-differential-")
        self.port = os.path.join(self.folder, "port")
        self.process = subprocess.Popen([tool, "--link", self.port] + options, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        if not self.process.stdout.readline().strip():
            self.stop()
            raise RuntimeError("opm-sim %s did not start" % " ".join(options))

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process.stdout.close()
        shutil.rmtree(self.folder, ignore_errors=True)


def one_way(text, scenario):
    """The Linux output with each text of a race taken for its twin."""
    for either, taken, _, only in LINUX_EITHER_WAY:
        if only in (None, scenario):
            text = text.replace(either, taken)
    return text


def both_ways(text, scenario):
    """Either system's output with each text of a race taken for its twin."""
    for either, taken, _, only in EITHER_WAY:
        if only in (None, scenario):
            text = text.replace(either, taken)
    return text


def as_linux(text, scenario):
    """The Windows output with each platform text taken for its Linux twin."""
    used = set()
    text = text.replace("\r\n", "\n")
    for linux, windows, _, only in PLATFORM_TEXTS:
        if only in (None, scenario) and windows in text:
            used.add(linux)
            text = text.replace(windows, linux)
    return text, used


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on 127.0.0.1:port, by the kernel's table."""
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        return any(f[1] == wanted and f[3] == "0A" for f in (line.split() for line in table.readlines()[1:]))


class Ser2net:
    """ser2net in the foreground, one accepter ("rfc2217" or "socket") on a
    free port of 127.0.0.1 in front of `device`; ended by its PID."""

    def __init__(self, protocol, device):
        self.folder = tempfile.mkdtemp(prefix="opm-differential-ser2net-")
        self.port = free_port()
        self.url = "%s://127.0.0.1:%d" % (protocol, self.port)
        accepter = ("telnet(rfc2217),tcp" if protocol == "rfc2217" else "tcp") + ",127.0.0.1,%d" % self.port
        config = os.path.join(self.folder, "ser2net.yaml")
        with open(config, "w") as f:
            f.write("%%YAML 1.1\n---\nconnection: &unit\n  accepter: %s\n"
                    "  connector: serialdev,%s,57600n81,local\n" % (accepter, device))
        self.process = subprocess.Popen([SER2NET, "-n", "-c", config, "-P", os.path.join(self.folder, "pid")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while not listening(self.port):
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("ser2net did not start")
            time.sleep(0.05)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        shutil.rmtree(self.folder, ignore_errors=True)


class Suite:
    def __init__(self, linux_build, windows_build, wine):
        self.sim = os.path.join(linux_build, "cli", "opm-sim")
        self.linux_probes = os.path.join(linux_build, "tests", "differential")
        self.windows_bin = os.path.join(windows_build, "bin")
        self.wine = wine
        self.results = []
        self.texts_seen = set()
        self.lock = threading.Lock()

    def record(self, name, ok, detail=""):
        with self.lock:
            self.results.append((name, ok))
            print("%-4s %s" % ("ok" if ok else "FAIL", name), flush=True)
            if detail:
                print(detail.rstrip("\n"), flush=True)

    def differential(self, scenario, probe):
        options = SCENARIOS[scenario]
        linux_sim = Sim(self.sim, options)
        windows_sim = Sim(self.sim, options)
        try:
            extra = PROBE_ARGS.get(scenario, [])
            linux = subprocess.run([os.path.join(self.linux_probes, probe), linux_sim.port] + extra,
                                   capture_output=True, text=True, errors="replace", timeout=120)
            com = self.wine.map_port(windows_sim.port)
            try:
                windows = self.wine.run(os.path.join(self.windows_bin, probe + ".exe"), [com] + extra, 180)
            except subprocess.TimeoutExpired as timeout:
                self.record("%s %s" % (probe, scenario), False,
                            "no end within 180 s under Wine:\n%s" % (timeout.stdout or b"").decode(errors="replace"))
                return
        finally:
            linux_sim.stop()
            windows_sim.stop()
        self.compare("%s %s" % (probe, scenario), scenario, linux, windows)

    def compare(self, name, scenario, linux, windows):
        """Records whether the Linux and the Windows outputs agree."""
        converted, used = as_linux(windows.stdout, scenario)
        with self.lock:
            self.texts_seen |= used
        if linux.returncode != 0 or windows.returncode != 0:
            self.record(name, False, "exit status: Linux %d, Windows %d\n%s%s" % (
                linux.returncode, windows.returncode, linux.stderr, windows.stderr))
            return
        expected = both_ways(one_way(linux.stdout, scenario), scenario)
        converted = both_ways(converted, scenario)
        if converted != expected:
            diff = "".join(difflib.unified_diff(expected.splitlines(True),
                                                converted.splitlines(True), "linux", "windows"))
            self.record(name, False, diff)
            return
        self.record(name, True)

    def network(self, scenario, probe, protocol):
        """A probe on a unit behind ser2net, by its URL, on each system."""
        options = SCENARIOS[scenario]
        sims, servers = [], []
        try:
            for _ in range(2):
                sims.append(Sim(self.sim, options))
                servers.append(Ser2net(protocol, sims[-1].port))
            linux = subprocess.run([os.path.join(self.linux_probes, probe), servers[0].url],
                                   capture_output=True, text=True, errors="replace", timeout=120)
            try:
                windows = self.wine.run(os.path.join(self.windows_bin, probe + ".exe"), [servers[1].url], 180)
            except subprocess.TimeoutExpired as timeout:
                self.record("%s %s %s://" % (probe, scenario, protocol), False,
                            "no end within 180 s under Wine:\n%s" % (timeout.stdout or b"").decode(errors="replace"))
                return
        finally:
            for server in servers:
                server.stop()
            for sim in sims:
                sim.stop()
        self.compare("%s %s %s://" % (probe, scenario, protocol), scenario, linux, windows)

    def network_tool(self):
        """opm.exe power on rfc2217:// under Wine, and a port where nothing
        listens: no such port there too."""
        exe = os.path.join(self.windows_bin, "opm.exe")
        if not os.path.exists(exe):
            return
        sim = Sim(self.sim, [])
        server = None
        try:
            server = Ser2net("rfc2217", sim.port)
            power = self.wine.run(exe, ["power", server.url, "--count", "3", "--interval", "0.1"], 60)
            refused = self.wine.run(exe, ["info", "socket://127.0.0.1:%d" % free_port()], 60)
        finally:
            if server:
                server.stop()
            sim.stop()
        readings = re.findall(r"-?\d+\.\d\d dBm", power.stdout)
        ok = power.returncode == 0 and len(readings) == 3
        self.record("opm.exe power rfc2217:// --count 3", ok, "" if ok else power.stdout + power.stderr)
        ok = refused.returncode == 1 and "open:" in refused.stderr
        self.record("opm.exe info socket:// (nothing listens)", ok, "" if ok else refused.stdout + refused.stderr)

    def tool(self):
        """opm.exe info and opm.exe power --count under Wine."""
        exe = os.path.join(self.windows_bin, "opm.exe")
        if not os.path.exists(exe):
            self.record("opm.exe (not built)", False)
            return
        sim = Sim(self.sim, [])
        try:
            com = self.wine.map_port(sim.port)
            info = self.wine.run(exe, ["info", com], 60)
            power = self.wine.run(exe, ["power", com, "--count", "3", "--interval", "0.1"], 60)
        finally:
            sim.stop()
        ok = info.returncode == 0 and re.search(r"^model\s+SU12 A0B\s*$", info.stdout, re.M)
        self.record("opm.exe info", bool(ok), "" if ok else info.stdout + info.stderr)
        readings = re.findall(r"-?\d+\.\d\d dBm", power.stdout)
        ok = power.returncode == 0 and len(readings) == 3
        self.record("opm.exe power --count 3", ok, "" if ok else power.stdout + power.stderr)
        self.large_count(exe)
        self.trace(exe)
        ports = self.wine.run(exe, ["ports"], 60)
        self.record("opm.exe ports", ports.returncode == 0, ports.stdout + ports.stderr
                    if ports.returncode else "")
        self.port_listing(exe)
        self.quiet_line(exe)
        self.port_filters(exe)
        self.wide_paths(exe)
        self.append_csv(exe)
        self.file_in_use(exe)
        self.ctrl_c(exe)

    def windows_version(self):
        """opm.dll and opm.exe state the Windows they need in their PE
        headers: Vista (6.0), the first with GetTickCount64, which the
        library imports. The linker's default would claim 2000/XP."""
        for name in ("opm.dll", "opm.exe"):
            data = open(os.path.join(self.windows_bin, name), "rb").read()
            optional = int.from_bytes(data[0x3C:0x40], "little") + 24
            # The same offsets in PE32 and PE32+: the OS, image and
            # subsystem versions, major and minor, 16 bits each.
            fields = [int.from_bytes(data[optional + at:optional + at + 2], "little") for at in range(40, 52, 2)]
            os_version, subsystem = tuple(fields[0:2]), tuple(fields[4:6])
            ok = os_version == (6, 0) and subsystem == (6, 0)
            self.record("%s states Windows Vista (6.0) as its minimum" % name, ok,
                        "" if ok else "operating system %d.%d, subsystem %d.%d" % (os_version + subsystem))

    def port_listing(self, exe):
        """`opm.exe ports --json`: the library's listing of the registry's
        COM ports (SERIALCOMM; Wine lists its own there, and LISTED_PORT),
        by name only, in natural order, from COM10 on in the device form
        (\\\\.\\COM12), the only name that opens them on Windows (Wine
        opens both, so only the listing shows it)."""
        listed = self.wine.run(exe, ["ports", "--json"], 60)
        try:
            ports = json.loads(listed.stdout)
        except ValueError:
            ports = None
        names = [port.get("device") for port in ports] if isinstance(ports, list) else []
        # From COM10 on in the device form, the only one that Windows opens.
        numbers = [int(name.rsplit("COM", 1)[1]) for name in names
                   if re.fullmatch(r"COM[1-9]|\\\\\.\\COM[1-9]\d+", name or "")]
        ok = (listed.returncode == 0 and isinstance(ports, list) and len(numbers) == len(ports)
              and numbers == sorted(numbers) and "\\\\.\\" + LISTED_PORT in names
              and all(value is None for port in ports for key, value in port.items() if key != "device"))
        self.record("opm.exe ports --json", ok, "" if ok else "exit status %d\n%s%s" % (
            listed.returncode, listed.stdout, listed.stderr))

    def quiet_line(self, exe):
        """An exchange on a quiet line asks how much input waits
        (ClearCommError) and purges nothing: only the open purges the port,
        so a real adapter's driver does not pay a purge per reading. Wine's
        comm channel names each of the port's calls as it reaches the
        driver."""
        sim = Sim(self.sim, [])
        try:
            com = self.wine.map_port(sim.port)
            result = self.wine.run(exe, ["power", com, "--count", "5", "--interval", "0"], 60,
                                   env={"WINEDEBUG": "-all,trace+comm"})
        finally:
            sim.stop()
        purges = result.stderr.count("IOCTL_SERIAL_PURGE")
        asked = result.stderr.count("IOCTL_SERIAL_GET_COMMSTATUS")
        readings = re.findall(r"-?\d+\.\d\d dBm", result.stdout)
        ok = result.returncode == 0 and len(readings) == 5 and purges == 1 and asked >= 5
        self.record("opm.exe power: no purge per exchange on a quiet line", ok, "" if ok else
                    "exit status %d, %d readings, %d purges, %d input counts\n%s" % (
                        result.returncode, len(readings), purges, asked, result.stdout))

    def port_filters(self, exe):
        """The registry's listing has no USB details: --vid, --pid and
        --usb-serial are refused (exit 2) rather than match nothing, and the
        help speaks of Windows's listing, not of sysfs and /dev."""
        for option in (["--vid", "0403"], ["--pid", "6001"], ["--usb-serial", "A1"]):
            refused = self.wine.run(exe, ["ports"] + option, 60)
            ok = refused.returncode == 2 and "USB details" in refused.stderr and not refused.stdout.strip()
            self.record("opm.exe ports %s is refused" % " ".join(option), ok, "" if ok else "exit status %d\n%s%s" % (
                refused.returncode, refused.stdout, refused.stderr))
        helped = self.wine.run(exe, ["ports", "--help"], 60)
        ok = (helped.returncode == 0 and "SERIALCOMM" in helped.stdout
              and not re.search(r"/sys|/dev|--sys-root|--dev-root", helped.stdout))
        self.record("opm.exe ports --help speaks of Windows's listing", ok, "" if ok else helped.stdout + helped.stderr)

    def wide_paths(self, exe):
        """--csv and --trace write under a folder whose name is outside
        the code page: the tool takes the wide command line, and the files
        (the trace, opened by the library from OPM_TRACE, too) open by their
        wide names. Through a narrow argv the name would arrive with "?" in
        place of each such letter."""
        folder = os.path.join(self.wine.root, "\u043e\u043f\u043c-%d" % os.getpid())
        os.makedirs(folder, exist_ok=True)
        csv, trace = os.path.join(folder, "p.csv"), os.path.join(folder, "t.txt")
        sim = Sim(self.sim, [])
        try:
            com = self.wine.map_port(sim.port)
            result = self.wine.run(exe, ["--trace", windows_path(trace), "power", com, "--count", "2",
                                         "--interval", "0.1", "--csv", windows_path(csv)], 60, env=UTF8_LOCALE)
            rows = open(csv, encoding="utf-8").read().splitlines() if os.path.exists(csv) else None
            recorded = open(trace, errors="replace").read() if os.path.exists(trace) else None
        finally:
            sim.stop()
            shutil.rmtree(folder, ignore_errors=True)
        ok = (result.returncode == 0 and rows is not None and len(rows) == 3 and rows[0].startswith("time,")
              and "rdpwr" in (recorded or ""))
        self.record("opm.exe --csv and --trace outside the code page", ok, "" if ok else
                    "exit status %d\n%s%s\ncsv: %s\ntrace: %s" % (result.returncode, result.stdout, result.stderr,
                                                              rows, recorded))

    def append_csv(self, exe):
        """--append adds to a CSV that opm.exe wrote before, whose lines
        end in CR LF on Windows: its header is the log's own."""
        csv = os.path.join(self.wine.root, "append-%d.csv" % os.getpid())
        sim = Sim(self.sim, [])
        try:
            com = self.wine.map_port(sim.port)
            runs = [self.wine.run(exe, ["power", com, "--count", "1", "--csv", windows_path(csv)] + extra, 60)
                    for extra in ([], ["--append"])]
            data = open(csv, "rb").read() if os.path.exists(csv) else b""
        finally:
            sim.stop()
            if os.path.exists(csv):
                os.unlink(csv)
        lines = data.split(b"\r\n")
        ok = (all(run.returncode == 0 for run in runs) and len(lines) == 4 and lines[3] == b""
              and lines[0].startswith(b"time,") and not lines[2].startswith(b"time,"))
        self.record("opm.exe --csv, then --append to it", ok, "" if ok else "exit status %s\n%s\n%r" % (
            [run.returncode for run in runs], "".join(run.stderr for run in runs), data))

    def file_in_use(self, exe):
        """A CSV that another program holds without sharing it (as a
        spreadsheet does) is said to be in use, not "Permission denied"."""
        csv = os.path.join(self.wine.root, "held-%d.csv" % os.getpid())
        holder = subprocess.Popen([self.wine.loader, os.path.join(self.windows_bin, "hold_file.exe"),
                                   windows_path(csv)], env=self.wine.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        sim = Sim(self.sim, [])
        try:
            held = holder.stdout.readline().strip() == "held"
            com = self.wine.map_port(sim.port)
            result = self.wine.run(exe, ["power", com, "--count", "1", "--append", "--csv", windows_path(csv)], 60)
        finally:
            sim.stop()
            holder.stdin.close()
            holder.wait(30)
            holder.stdout.close()
            holder.stderr.close()
            if os.path.exists(csv):
                os.unlink(csv)
        ok = held and result.returncode == 1 and "in use by another program" in result.stderr
        self.record("opm.exe --csv held by another program", ok, "" if ok else
                    "held %s, exit status %d\n%s%s" % (held, result.returncode, result.stdout, result.stderr))

    def large_count(self, exe):
        """A --count beyond 32 bits (a long on Windows) is a count like any
        other: here 2^32, which --duration cuts short."""
        sim = Sim(self.sim, [])
        try:
            com = self.wine.map_port(sim.port)
            power = self.wine.run(exe, ["power", com, "--count", "4294967296", "--interval", "0.1",
                                        "--duration", "1s"], 60)
        finally:
            sim.stop()
        readings = re.findall(r"-?\d+\.\d\d dBm", power.stdout)
        ok = power.returncode == 0 and len(readings) >= 2
        self.record("opm.exe power --count 4294967296", ok, "" if ok else "exit status %d\n%s%s" % (
            power.returncode, power.stdout, power.stderr))

    def trace(self, exe):
        """`opm.exe --trace FILE` runs itself again with OPM_TRACE set (the
        library reads it when loaded), waits and gives the child's status."""
        sim = Sim(self.sim, [])
        trace = os.path.join(self.wine.root, "trace-%d.txt" % os.getpid())
        try:
            com = self.wine.map_port(sim.port)
            began = time.monotonic()
            # Wine's own errors too, for the message of a failure: this case
            # starts a second Windows process.
            result = self.wine.run(exe, ["--trace", windows_path(trace), "get", com, "wavelength"], 60,
                                   env={"WINEDEBUG": "-all,err+all"})
            seconds = time.monotonic() - began
            recorded = open(trace, errors="replace").read() if os.path.exists(trace) else None
        finally:
            sim.stop()
            if os.path.exists(trace):
                os.unlink(trace)
        ok = result.returncode == 0 and result.stdout.strip() == "1550 nm" and "rdlambda" in (recorded or "")
        self.record("opm.exe --trace", ok, "" if ok else "exit status %d after %.1f s\n%s%s\ntrace: %s" % (
            result.returncode, seconds, result.stdout, result.stderr,
            "(no file)" if recorded is None else recorded or "(empty)"))

    def ctrl_c(self, exe):
        """Ctrl-C ends `opm.exe power` cleanly: exit status 0, whole lines.

        Wine hands the SIGINT to the program's console handler as
        CTRL_C_EVENT. What Wine cannot tell apart: without a handler of the
        program's own, Wine's default also ends the process with status 0,
        so this case shows that the handler stops the run without hanging
        or breaking a line, not that the handler is installed. That the
        handler, not the default, ends the run is seen on Windows, where the
        default ends the process with STATUS_CONTROL_C_EXIT."""
        sim = Sim(self.sim, [])
        try:
            com = self.wine.map_port(sim.port)
            # A group of its own, which gets the SIGINT as a terminal's
            # foreground group would: `wine` may run the program as a child
            # process (start.exe /exec), which a SIGINT to `wine` alone
            # never reaches.
            process = subprocess.Popen([self.wine.loader, exe, "power", com, "--interval", "0.2"],
                                       env=self.wine.env, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE, text=True, errors="replace",
                                       start_new_session=True)
            first = process.stdout.readline()
            os.killpg(process.pid, signal.SIGINT)
            try:
                rest, errors = process.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                rest, errors = process.communicate()
        finally:
            sim.stop()
        lines = (first + rest).splitlines()
        ok = (process.returncode == 0 and lines
              and all(re.search(r"-?\d+\.\d\d dBm$", line) for line in lines))
        self.record("opm.exe power, Ctrl-C", bool(ok), "" if ok else
                    "exit status %s\n%s%s" % (process.returncode, first + rest, errors))

    def unload(self):
        """FreeLibrary with two monitors open, after a supervisor's run on
        one, returns and leaves no thread."""
        sims = [Sim(self.sim, []), Sim(self.sim, [])]
        try:
            ports = [self.wine.map_port(sim.port) for sim in sims]
            try:
                result = self.wine.run(os.path.join(self.windows_bin, "unload_probe.exe"),
                                       [os.path.join(self.windows_bin, "opm.dll")] + ports, 60)
            except subprocess.TimeoutExpired as timeout:
                self.record("unload with monitors open", False,
                            "FreeLibrary did not return within 60 s:\n%s" %
                            (timeout.stdout or b"").decode(errors="replace"))
                return
        finally:
            for sim in sims:
                sim.stop()
        out = result.stdout
        counts = dict((key, int(value)) for key, value in
                      re.findall(r"^threads (before load|with monitors open|with the supervisor freed|after unload) (-?\d+)",
                                 out, re.M))
        ok = (result.returncode == 0
              and out.count(" 1 isOpen 1") == 2
              and "supervisor rows 3" in out
              and counts.get("with the supervisor freed") == counts.get("with monitors open")
              and "FreeLibrary 1" in out
              and "still loaded 0" in out
              and counts.get("before load", -1) >= 1
              and counts.get("after unload") == counts.get("before load"))
        self.record("unload with monitors open", ok, "" if ok else out + result.stderr)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--linux", required=True, help="the Linux build directory")
    parser.add_argument("--windows", required=True, help="the Windows build directory")
    parser.add_argument("--wine-arch", choices=["win64", "win32"], default="win64",
                        help="the Wine prefix's architecture: win32 for a 32-bit build")
    parser.add_argument("--jobs", type=int, default=4)
    args = parser.parse_args()

    wine = Wine(os.path.join(args.windows, "wine"), args.wine_arch)
    wine.start()
    suite = Suite(args.linux, args.windows, wine)
    began = time.monotonic()
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            jobs = [pool.submit(suite.differential, scenario, probe)
                    for scenario in SCENARIOS for probe in PROBES]
            jobs += [pool.submit(suite.network, scenario, probe, protocol)
                     for scenario in NETWORK_SCENARIOS for probe in PROBES for protocol in NETWORK_PROTOCOLS]
            jobs.append(pool.submit(suite.network_tool))
            jobs.append(pool.submit(suite.tool))
            jobs.append(pool.submit(suite.windows_version))
            jobs.append(pool.submit(suite.unload))
            for job in jobs:
                job.result()
    finally:
        wine.stop()

    print()
    print("Texts that differ between the systems (Linux | Windows | when; * seen in this run):")
    for linux, windows, when, _ in PLATFORM_TEXTS:
        print("%s %s | %s | %s" % ("*" if linux in suite.texts_seen else " ", linux, windows, when))
    for either, taken, when, _ in LINUX_EITHER_WAY:
        print("  Linux gives %s or %s: %s" % (taken, either, when))
    for either, taken, when, only in EITHER_WAY:
        print("  Either system gives %s or %s (%s): %s" % (taken.strip(), either.strip(), only, when))
    print("Not tested under Wine: the exclusive open of a COM port (Wine does not enforce it), and the open of"
          " COM10 and up by the plain name (Wine opens it, Windows only as \\\\.\\COMn).")
    passed = sum(1 for _, ok in suite.results if ok)
    total = len(suite.results)
    print("differential: %d of %d tests passed, %d failed, in %.0f s" % (
        passed, total, total - passed, time.monotonic() - began))
    return 0 if passed == total else 1


if __name__ == "__main__":
    sys.exit(main())
