"""The Python wrapper against a simulated unit in a process of its own.

Needs OPM_SIM_HOST (the sim_host program) and opm.py on the module path;
OPM_LIBRARY names the library when it is not found otherwise.
"""
import fcntl
import os
import subprocess
import unittest

import opm

SIM_HOST = os.environ.get("OPM_SIM_HOST", "")
MISSING_PORT = "/dev/opm-no-such-port"


class SimHost:
    """A simulated unit; `path` is its port."""

    def __init__(self, *options):
        self.process = subprocess.Popen([SIM_HOST, *options], stdout=subprocess.PIPE, text=True)
        self.path = self.process.stdout.readline().strip()
        if not self.path:
            self.stop()
            raise RuntimeError("sim_host gave no port")

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=10)
        self.process.stdout.close()


def locked_elsewhere(path):
    """Whether another descriptor of `path` is refused the exclusive lock."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return False
    except BlockingIOError:
        return True
    finally:
        os.close(fd)


@unittest.skipUnless(SIM_HOST, "OPM_SIM_HOST is not set")
class UnitTestCase(unittest.TestCase):
    options = ()

    def setUp(self):
        self.sim = SimHost(*self.options)
        self.addCleanup(self.sim.stop)
        self.monitor = opm.Monitor(self.sim.path)
        self.addCleanup(self.monitor.close)


class MonitorTest(UnitTestCase):
    def test_identity(self):
        self.assertEqual(self.monitor.model, "AB14 10XY")
        self.assertEqual(self.monitor.serial, "12345678")
        self.assertEqual(self.monitor.revision, "HW 1.2\r\nFW 3.4")
        self.assertEqual(self.monitor.battery, 85)
        self.assertEqual(self.monitor.channel, 0)
        opm.assign_channel("12345678", 7)
        self.addCleanup(opm.assign_channel, "12345678", 0)
        self.assertEqual(self.monitor.channel, 7)
        with self.assertRaises(ValueError):
            opm.assign_channel("12345678", -1)
        self.assertEqual(self.monitor.last_error, "")

    def test_settings_read_back_what_was_set(self):
        for name, start, changed in [("wavelength", 1550, 1550), ("rate", "f", "s"),
                                     ("mode", "abs", "rel"), ("polarization", 1, 2)]:
            with self.subTest(name):
                self.assertEqual(getattr(self.monitor, name), start)
                setattr(self.monitor, name, changed)
                self.assertEqual(getattr(self.monitor, name), changed)
        self.assertEqual(self.monitor.last_error, "")

    def test_refused_settings_raise_without_a_last_error(self):
        for name, value in [("wavelength", 850), ("wavelength", -1550), ("rate", "F"),
                            ("polarization", 3), ("polarization", 0)]:
            with self.subTest(name=name, value=value):
                with self.assertRaises(opm.OpmError) as caught:
                    setattr(self.monitor, name, value)
                self.assertEqual(caught.exception.last_error, "")
        for value in ["ABS", "a", None]:
            with self.subTest(mode=value), self.assertRaises(ValueError):
                self.monitor.mode = value
        self.assertEqual(self.monitor.wavelength, 1550)
        self.assertEqual(self.monitor.mode, "abs")

    def test_power_is_the_reading_in_dbm(self):
        self.assertEqual(self.monitor.power(), -30.85)
        self.monitor.flush()

    def test_closing_releases_the_port(self):
        self.assertTrue(locked_elsewhere(self.sim.path))
        self.monitor.close()
        self.assertTrue(self.monitor.closed)
        self.assertFalse(locked_elsewhere(self.sim.path))
        self.monitor.close()
        with self.assertRaises(opm.OpmError):
            self.monitor.power()
        with opm.Monitor(self.sim.path) as again:
            self.assertEqual(again.model, "AB14 10XY")
            self.assertTrue(locked_elsewhere(self.sim.path))
        self.assertTrue(again.closed)
        self.assertFalse(locked_elsewhere(self.sim.path))


@unittest.skipUnless(SIM_HOST, "OPM_SIM_HOST is not set")
class OpenTest(unittest.TestCase):
    def test_a_missing_port_raises_and_stays_unregistered(self):
        for _ in range(2):
            with self.assertRaises(opm.OpmError) as caught:
                opm.Monitor(MISSING_PORT)
            self.assertRegex(caught.exception.last_error,
                             r"^\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2} open: ")
        self.assertEqual(opm.load_library().isOpen(MISSING_PORT.encode()), 0)
        self.assertEqual(opm.load_library().closeMonitor(MISSING_PORT.encode()), 0)


class BelowTheFloor(UnitTestCase):
    options = ("--power", "-2001")

    def test_power_is_none(self):
        self.assertIsNone(self.monitor.power())
        self.assertEqual(self.monitor.last_error, "")


class ModelWithoutFloorOrPolarization(UnitTestCase):
    # '3' at 2: no power reading; 'C' at 3: no polarization.
    options = ("--model", "AB3C 10XY")

    def test_power_is_none_and_polarization_refused(self):
        self.assertIsNone(self.monitor.power())
        with self.assertRaises(opm.OpmError) as caught:
            self.monitor.polarization
        self.assertEqual(caught.exception.last_error, "")
        self.assertEqual(self.monitor.last_error, "")


class SilentPower(UnitTestCase):
    options = ("--silent", "rdpwr")

    def test_a_timeout_raises_with_the_last_error(self):
        with self.assertRaises(opm.OpmError) as caught:
            self.monitor.power()
        self.assertTrue(caught.exception.last_error.endswith(" Timeout expired"))
        self.assertIn("Timeout expired", str(caught.exception))
        # The unit still answers everything else.
        self.assertEqual(self.monitor.model, "AB14 10XY")


if __name__ == "__main__":
    unittest.main()
