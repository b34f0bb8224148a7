#!/usr/bin/env python3
"""The tools, the Python package and pyserial on network ports: Debian's
ser2net (a telnet(rfc2217) or a raw tcp accepter on 127.0.0.1) in front of
opm-sim. Every process is started here and ended by its PID.

Usage: network_test.py --bin DIR --lib LIBRARY --python-dir DIR [unittest arguments]
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

import tools_test
from tools_test import Sim, ToolCase, opm, wait_until

# Debian puts it in /usr/sbin, which a user's PATH may lack.
SER2NET = shutil.which("ser2net") or "/usr/sbin/ser2net"

LIBRARY = None
PYTHON_DIR = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listening(port):
    """Whether something listens on 127.0.0.1:port, by the kernel's table
    (no connection is made to find out)."""
    wanted = "0100007F:%04X" % port
    with open("/proc/net/tcp") as table:
        return any(f[1] == wanted and f[3] == "0A" for f in (line.split() for line in table.readlines()[1:]))


class Ser2net:
    """ser2net in the foreground with one accepter in front of `device`:
    "rfc2217" or "socket"."""

    def __init__(self, protocol, device, folder):
        self.protocol, self.device, self.folder = protocol, device, folder
        self.port = free_port()
        self.proc = None
        self.log = os.path.join(folder, "ser2net-%d.log" % self.port)

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % (self.protocol, self.port)

    def start(self):
        config = os.path.join(self.folder, "ser2net-%d.yaml" % self.port)
        accepter = ("telnet(rfc2217),tcp" if self.protocol == "rfc2217" else "tcp") + ",127.0.0.1,%d" % self.port
        with open(config, "w") as f:
            f.write("%%YAML 1.1\n---\nconnection: &unit\n  accepter: %s\n"
                    "  connector: serialdev,%s,57600n81,local\n" % (accepter, self.device))
        # ser2net is none of ours: a sanitizer's runtime preloaded for the
        # library under test stays out of it.
        env = {name: value for name, value in os.environ.items() if name != "LD_PRELOAD"}
        with open(self.log, "ab") as log:
            self.proc = subprocess.Popen([SER2NET, "-n", "-c", config, "-P",
                                          os.path.join(self.folder, "ser2net-%d.pid" % self.port)],
                                         stdout=log, stderr=log, env=env)
        try:
            wait_until(lambda: listening(self.port) or self.proc.poll() is not None, "ser2net listening")
        except AssertionError:
            self.stop(signal.SIGKILL)  # not listening: it goes with the failure
            raise
        if self.proc.poll() is not None:
            raise RuntimeError("ser2net ended: " + open(self.log).read())

    def stop(self, sig=signal.SIGTERM):
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, sig)
            self.proc.wait(timeout=10)
        self.proc = None


class NetworkCase(ToolCase):
    def ser2net(self, protocol, device):
        server = Ser2net(protocol, device, self.tmp.name)
        server.start()
        self.addCleanup(server.stop)
        return server


class TestTools(NetworkCase):
    def test_every_command_takes_both_forms(self):
        for protocol in ("rfc2217", "socket"):
            with self.subTest(protocol=protocol), Sim("--serial", "NET1", "--power", "-12.5") as sim:
                url = self.ser2net(protocol, sim.port).url
                info = opm("info", url)
                self.assertEqual(info.returncode, 0, info.stderr)
                self.assertRegex(info.stdout, r"serial number\s+NET1")
                power = opm("power", url, "-n", "2", "-i", "0", "--json")
                self.assertEqual(power.returncode, 0, power.stderr)
                rows = [json.loads(line) for line in power.stdout.splitlines()]
                self.assertEqual([(r["port"], r["value"], r["status"]) for r in rows], [(url, -12.5, "ok")] * 2)
                self.assertEqual(opm("set", url, "wavelength", "1550").returncode, 0)
                got = opm("get", url, "wavelength")
                self.assertEqual((got.returncode, got.stdout.split()), (0, ["1550", "nm"]), got.stderr)
                watch = opm("watch", url, "-n", "2", "-i", "0", env={"TERM": "dumb"})
                self.assertEqual(watch.returncode, 0, watch.stderr)
                self.assertIn("-12.50", watch.stdout)

    def test_serve_reads_a_network_port(self):
        with Sim("--serial", "NET3", "--power", "-12.5") as sim:
            server = self.ser2net("rfc2217", sim.port)
            listen = "127.0.0.1:%d" % free_port()
            serve = subprocess.Popen([os.path.join(tools_test.BIN, "opm"), "serve", server.url, "--listen", listen,
                                      "--interval", "250ms"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            try:
                wanted = 'opm_optical_power_dbm{port="%s"} -12.5' % server.url

                def metrics():
                    try:
                        with urllib.request.urlopen("http://%s/metrics" % listen, timeout=5) as reply:
                            return reply.read().decode()
                    except OSError:
                        return ""

                wait_until(lambda: wanted in metrics(), "the reading in /metrics")
                self.assertIn('opm_unit_info{port="%s",model="SU12 A0B",serial="NET3"' % server.url, metrics())
            finally:
                serve.send_signal(signal.SIGTERM)
                serve.communicate(timeout=20)

    def test_keep_going_rides_out_a_restart_of_the_server(self):
        # ser2net is killed mid-run: failed rows of kind port lost, absent
        # rows while nothing listens, readings again once it is back.
        with Sim("--serial", "NET2") as sim:
            server = self.ser2net("rfc2217", sim.port)
            log = self.path("run.jsonl")
            out = open(log, "w")
            self.addCleanup(out.close)
            run = subprocess.Popen([os.path.join(tools_test.BIN, "opm"), "power", server.url, "-i", "0.1",
                                    "--keep-going", "--json"],
                                   stdout=out, stderr=subprocess.PIPE, text=True)
            try:
                def rows():
                    if not os.path.exists(log):
                        return []
                    with open(log) as f:
                        return [json.loads(line) for line in f if line.endswith("\n") and line.strip()]

                wait_until(lambda: sum(r["status"] == "ok" for r in rows()) >= 3, "readings")
                server.stop(signal.SIGKILL)
                wait_until(lambda: any(r["status"] == "absent" for r in rows()), "absent rows")
                server.start()
                wait_until(lambda: any(r["status"] == "ok" for r in rows()[
                    max(i for i, r in enumerate(rows()) if r["status"] != "ok"):]), "readings again")
            finally:
                run.send_signal(signal.SIGINT)
                _, errors = run.communicate(timeout=20)
            statuses = [r["status"] for r in rows()]
            # The read that met the dropped connection failed as a lost
            # port: the port closed at once (rows while away, not a failed
            # row per reading as for a time-out), and opened again.
            first = statuses.index("failed")
            self.assertEqual(set(statuses[:first]), {"ok"}, statuses)
            self.assertRegex(rows()[first]["message"], r"(End of file|Connection reset by peer|Broken pipe)$")
            self.assertIn("absent", statuses[first:])
            self.assertNotIn("failed", statuses[first + 1:], statuses)
            after = statuses.index("reconnected")
            self.assertEqual(set(statuses[after + 1:]), {"ok"}, statuses)

    def test_port_checks_take_urls_as_text(self):
        # A URL of another scheme is refused before anything opens, and
        # the name of a network port is never looked up as a path: a folder
        # that a path of the same text would name is not "not a serial port".
        for command in (["power", "http://127.0.0.1:80", "-n", "1"], ["serve", "rfc2217://127.0.0.1",
                                                                      "--listen", "127.0.0.1:0"]):
            with self.subTest(command=command[0]):
                result = opm(*command)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn("not a serial port", result.stderr)
        nobody = free_port()
        os.makedirs(self.path("rfc2217:", "127.0.0.1:%d" % nobody))
        result = opm("power", "rfc2217://127.0.0.1:%d" % nobody, "-n", "1", "--json", cwd=self.tmp.name)
        self.assertEqual(result.returncode, 1, result.stderr)
        row = json.loads(result.stdout.splitlines()[0])
        self.assertEqual(row["status"], "failed", row)
        self.assertRegex(row["message"], "open: Connection refused$")

    def test_a_password_in_a_url_is_never_shown(self):
        # Refused (a network port is HOST:PORT alone), and the message
        # leaves out what stood before the host.
        url = "rfc2217://operator:s3cret@127.0.0.1:%d" % free_port()
        for command in (["power", url, "-n", "1"], ["info", url], ["serve", url, "--listen", "127.0.0.1:0"]):
            with self.subTest(command=command[0]):
                result = opm(*command)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn("rfc2217://...@127.0.0.1:", result.stderr)
                self.assertNotIn("s3cret", result.stdout + result.stderr)

    def test_ports_lists_local_ports_only(self):
        result = opm("ports", "--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotIn("://", result.stdout)


class TestReferenceClient(NetworkCase):
    def test_pyserial_and_opm_put_the_same_bytes_on_the_unit_line(self):
        # pyserial's rfc2217:// client (ign_set_control: ser2net over a pty
        # never answers a modem-control change) and opm on the same ser2net:
        # the unit sees the same command line from each and both read the
        # same answer, whatever the telnet layer around it.
        trace = self.path("unit.trace")
        with Sim("--trace", trace, "--power", "-7.25") as sim:
            server = self.ser2net("rfc2217", sim.port)
            script = (
                "import serial, sys\n"
                "s = serial.serial_for_url(sys.argv[1] + '?ign_set_control', baudrate=57600, timeout=2)\n"
                "s.reset_input_buffer()\n"
                "s.write(b'rdpwr\\r\\n')\n"
                "sys.stdout.buffer.write(s.read_until(b'\\r\\nOK>'))\n"
                "s.close()\n")
            reference = subprocess.run(["/usr/bin/python3", "-c", script, server.url], capture_output=True,
                                       timeout=30)
            self.assertEqual(reference.returncode, 0, reference.stderr)
            ours = opm("--trace", self.path("host.trace"), "power", server.url, "-n", "1", "--json")
            self.assertEqual(ours.returncode, 0, ours.stderr)
            wait_until(lambda: tools_test.requests_in(trace, "rdpwr") >= 2, "both lines at the unit")
        self.assertEqual(reference.stdout, b"rdpwr\r\n-290\r\nOK>")
        self.assertEqual(json.loads(ours.stdout)["value"], -7.25)
        with open(self.path("host.trace"), errors="replace") as f:
            host = f.read()
        self.assertIn('host->unit "rdpwr\\r\\n"', host)
        self.assertIn('unit->host "rdpwr\\r\\n-290\\r\\nOK>"', host)


class TestPython(NetworkCase):
    def test_the_package_reads_a_network_port_by_its_text(self):
        with Sim("--serial", "PY1", "--power", "-3.5") as sim:
            server = self.ser2net("socket", sim.port)
            script = ("import opm, sys\n"
                      "with opm.Monitor(sys.argv[1]) as m:\n"
                      "    print(m.power_dbm())\n"
                      "try:\n"
                      "    opm.Monitor(sys.argv[2])\n"
                      "except opm.OpmError as e:\n"
                      "    print(e.kind.name)\n")
            env = {**os.environ, "PYTHONPATH": PYTHON_DIR, "OPM_LIBRARY": LIBRARY}
            result = subprocess.run([sys.executable, "-c", script, server.url,
                                     "socket://127.0.0.1:%d" % free_port()],
                                    capture_output=True, text=True, timeout=30, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.split(), ["-3.5", "NO_SUCH_PORT"])


if __name__ == "__main__":
    args = sys.argv[1:]
    if len(args) < 6 or args[0] != "--bin" or args[2] != "--lib" or args[4] != "--python-dir":
        sys.exit(__doc__)
    tools_test.BIN, LIBRARY, PYTHON_DIR = args[1], args[3], args[5]
    unittest.main(argv=[sys.argv[0], *args[6:]], verbosity=2)
