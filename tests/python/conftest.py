"""The package under test is the installed one: the build tree goes into a
temporary prefix with `cmake --install`, and `opm` is imported from there,
with no OPM_LIBRARY, so the installed package has to find the installed
library by itself. The simulated units are the installed `opm-sim`, each in
a process of its own.

Environment (ctest sets it): OPM_TEST_BUILD the build tree, OPM_TEST_CMAKE
the cmake program, OPM_TEST_PYTHON_DIR where the package goes under the
prefix, OPM_TEST_SOURCE the source tree, OPM_TEST_VERSION the project's
version.
"""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

# The simulated unit's process, as the tools' tests start it.
sys.path.insert(0, os.path.join(os.environ["OPM_TEST_SOURCE"], "tests"))
import simulated_unit  # noqa: E402

PREFIX = None


def pytest_configure(config):
    global PREFIX
    PREFIX = tempfile.mkdtemp(prefix="opm-python-")
    done = subprocess.run([os.environ["OPM_TEST_CMAKE"], "--install", os.environ["OPM_TEST_BUILD"],
                           "--prefix", PREFIX], capture_output=True, text=True)
    if done.returncode != 0:
        raise pytest.UsageError("cmake --install failed:\n" + done.stdout + done.stderr)
    sys.path.insert(0, os.path.join(PREFIX, os.environ["OPM_TEST_PYTHON_DIR"]))


def pytest_unconfigure(config):
    if PREFIX:
        shutil.rmtree(PREFIX, ignore_errors=True)


@pytest.fixture
def sim():
    """sim(*options) starts the installed opm-sim with these options (a
    simulated_unit.Sim: `port` is its port); all end with the test."""
    started = []

    def start(*options):
        unit = simulated_unit.Sim(os.path.join(PREFIX, "bin", "opm-sim"), *options)
        started.append(unit)
        return unit

    yield start
    for unit in started:
        unit.stop()


@pytest.fixture
def prefix():
    return PREFIX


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


def python_env():
    """The environment for a child Python that imports the installed
    package."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.path.join(PREFIX, os.environ["OPM_TEST_PYTHON_DIR"])
    env.pop("OPM_LIBRARY", None)
    return env
