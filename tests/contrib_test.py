#!/usr/bin/env python3
"""The files of contrib/ for a lab's machines.

- The alerting rules: promtool accepts them, and their unit tests
  (tests/prometheus/opm-alerts_test.yml) pass.
- The systemd unit: systemd-analyze verify has no remark on an instance of
  it (its ExecStart pointed at the opm just built, which it checks for), and
  it runs opm serve as its own user with the dialout group in a sandbox that
  leaves the serial devices reachable. Skipped (77) where systemd-analyze is
  missing or cannot verify even a plain unit here.

Usage: contrib_test.py --bin DIR [unittest arguments]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = None
SKIPPED = 77


def run(*argv, cwd=None):
    return subprocess.run(argv, capture_output=True, text=True, timeout=60, cwd=cwd)


class TestAlerts(unittest.TestCase):
    RULES = os.path.join(SOURCE, "contrib", "prometheus", "opm-alerts.yml")

    def test_promtool_checks_the_rules_and_their_tests_pass(self):
        check = run("promtool", "check", "rules", self.RULES)
        self.assertEqual(check.returncode, 0, check.stdout + check.stderr)
        self.assertIn("SUCCESS: 4 rules found", check.stdout)
        tested = run("promtool", "test", "rules", os.path.join(SOURCE, "tests", "prometheus", "opm-alerts_test.yml"))
        self.assertEqual(tested.returncode, 0, tested.stdout + tested.stderr)


class TestSystemdUnit(unittest.TestCase):
    UNIT = os.path.join(SOURCE, "contrib", "systemd", "opm-serve@.service")

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="opm-contrib-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def verify(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return run("systemd-analyze", "verify", "--man=no", path, cwd=self.tmp)

    def options(self):
        with open(self.UNIT) as f:
            lines = [line.strip() for line in f if line.strip() and not line.startswith("#")]
        return [tuple(line.split("=", 1)) for line in lines if "=" in line]

    def test_systemd_analyze_has_no_remark(self):
        opm = os.path.join(os.path.abspath(BIN), "opm")
        with open(self.UNIT) as f:
            text = f.read()
        self.assertIn("ExecStart=/usr/bin/opm serve ", text)
        verified = self.verify("opm-serve@lab.service", text.replace("/usr/bin/opm", opm))
        # It has a remark (exit code 0 all the same) for every unknown key,
        # and refuses a command that is not there.
        self.assertEqual((verified.returncode, verified.stdout + verified.stderr), (0, ""))

    def test_its_own_user_the_dialout_group_and_the_serial_devices(self):
        options = self.options()
        values = lambda key: [v for k, v in options if k == key]
        self.assertEqual(values("User"), ["opm"])
        self.assertIn("dialout", values("SupplementaryGroups") + values("Group"))
        self.assertEqual(values("DevicePolicy"), ["closed"])
        for device in ("ttyUSB", "ttyACM", "ttyS"):
            self.assertIn("char-%s rw" % device, values("DeviceAllow"))
        # Sandboxed, but nothing that hides /dev/tty* or takes the group away.
        for key in ("NoNewPrivileges", "ProtectSystem", "ProtectHome", "PrivateTmp", "RestrictAddressFamilies",
                    "SystemCallFilter", "CapabilityBoundingSet"):
            self.assertTrue(values(key), key)
        for key in ("PrivateDevices", "DynamicUser", "PrivateUsers"):
            self.assertNotIn(values(key), (["yes"], ["true"]), key)
        self.assertEqual(re.findall(r"\$\w+", " ".join(values("ExecStart"))), ["$OPM_SERVE_ARGS"])


def main():
    global BIN
    args = sys.argv[1:]
    if len(args) < 2 or args[0] != "--bin":
        sys.exit(__doc__)
    BIN = args[1]
    args = args[2:]
    if args and args[0] == "TestSystemdUnit":
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            print("systemd-analyze is not installed: skipped")
            sys.exit(SKIPPED)
        with tempfile.TemporaryDirectory() as tmp:
            plain = os.path.join(tmp, "plain.service")
            with open(plain, "w") as f:
                f.write("[Service]\nExecStart=/bin/true\n")
            probe = run(analyze, "verify", "--man=no", plain, cwd=tmp)
            if probe.returncode != 0:
                print("systemd-analyze cannot verify units here: skipped\n" + probe.stdout + probe.stderr)
                sys.exit(SKIPPED)
    unittest.main(argv=[sys.argv[0], *args], verbosity=2)


if __name__ == "__main__":
    main()
