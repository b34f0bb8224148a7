"""The package as instrument code expects it: exceptions by kind, logging,
typing, metadata, `python3 -m opm`, the examples."""
import csv
import io
import os
import re
import shutil
import subprocess
import sys

import pytest

import opm
from conftest import python_env

SOURCE = os.environ.get("OPM_TEST_SOURCE", "")
HERE = os.path.dirname(os.path.abspath(__file__))


def run_python(*args, timeout=120):
    return subprocess.run([sys.executable, *args], env=python_env(), capture_output=True, text=True,
                          timeout=timeout)


def test_the_failure_kinds_are_the_headers():
    with open(os.path.join(SOURCE, "include", "opm", "opm.h")) as f:
        header = f.read()
    defined = dict(re.findall(r"^#define (OPM_FAILURE_\w+) (\d+)", header, re.M))
    assert {name[len("OPM_FAILURE_"):]: int(value) for name, value in defined.items()} == \
        {kind.name: int(kind) for kind in opm.FailureKind}


def test_exceptions_are_the_systems_kinds():
    assert issubclass(opm.OpmError, OSError)
    assert issubclass(opm.OpmTimeout, TimeoutError) and issubclass(opm.OpmPortLost, ConnectionError)
    assert issubclass(opm.OpmRefused, ValueError) and issubclass(opm.OpmRefused, opm.OpmError)
    with pytest.raises(opm.OpmError) as caught:
        opm.Monitor("/dev/opm-no-such-port")
    assert caught.value.kind == opm.FailureKind.NO_SUCH_PORT and caught.value.port == "/dev/opm-no-such-port"


WIRE_SCRIPT = """
import logging, sys, threading, opm
lines, seen = [], threading.Event()

class Keep(logging.Handler):
    def emit(self, record):
        lines.append(f"{record.name} {record.levelname} {record.getMessage()}")
        if 'unit->host "rdpwr' in record.getMessage():
            seen.set()

logging.getLogger("opm").addHandler(Keep())
logging.getLogger("opm").setLevel(sys.argv[2])
with opm.Monitor(sys.argv[1]) as unit:
    unit.power_dbm()
seen.wait(30 if sys.argv[2] == "DEBUG" else 0)
print("\\n".join(lines))
"""


@pytest.mark.parametrize("level", ["DEBUG", "WARNING"])
def test_debug_logs_every_exchange(sim, level):
    """The wire trace's lines, one record each, on "opm.wire" when DEBUG is
    on for "opm" as the library loads; nothing at all otherwise."""
    path = sim().path
    done = run_python("-c", WIRE_SCRIPT, path, level)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.strip().splitlines()
    if level == "WARNING":
        assert lines == []
        return
    assert any(re.match(rf'opm\.wire DEBUG \S+ \S+ {re.escape(path)} host->unit "rdpwr\\r\\n"$', line)
               for line in lines), lines
    assert any(re.match(r'opm\.wire DEBUG .* unit->host "rdpwr.* ok$', line) for line in lines), lines


def test_a_users_script_passes_mypy_strict(tmp_path):
    if shutil.which("mypy") is None:
        pytest.skip("mypy is not installed")
    done = subprocess.run(["mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                           os.path.join(HERE, "typed_user_script.py")], env=python_env(), capture_output=True,
                          text=True, cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr


def test_the_installed_package_has_its_metadata():
    done = run_python("-c", "import importlib.metadata as m, opm, os; d = m.metadata('opm'); "
                            "print(m.version('opm')); print(d['Requires-Python']); "
                            "print(sorted(d.get_all('Provides-Extra'))); print('Typing :: Typed' in "
                            "d.get_all('Classifier')); "
                            "print(os.path.exists(os.path.join(os.path.dirname(opm.__file__), 'py.typed')))")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:5] == [os.environ["OPM_TEST_VERSION"], ">=3.9", "['numpy', 'pandas', 'plot']",
                                           "True", "True"]


def test_python_m_opm_ports_info_read(sim):
    done = run_python("-m", "opm", "info", sim("--serial", "CLI42").path)
    assert done.returncode == 0, done.stderr
    assert re.search(r"^serial number +CLI42$", done.stdout, re.M) and "wavelength             1550 nm" in done.stdout

    simulated = sim("--serial", "CLI42", "--silent-every", "5")

    done = run_python("-m", "opm", "read", simulated.path, "-n", "4", "--on-error", "record", "--csv", "-")
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    assert len(rows) == 4 and {r["status"] for r in rows} <= {"ok", "failed"}
    assert done.returncode == (1 if any(r["status"] == "failed" for r in rows) else 0)
    assert all(r["serial"] in ("CLI42", "") and r["port"] == simulated.path for r in rows)

    done = run_python("-m", "opm", "read", "/dev/opm-no-such-port")
    assert done.returncode == 1 and "open: No such file or directory" in done.stderr
    done = run_python("-m", "opm", "ports", "--json")
    assert done.returncode == 0 and done.stdout.startswith("[")
    done = run_python("-m", "opm")
    assert done.returncode == 2 and "ports, info, read, plot" in done.stderr


def test_the_examples_run(sim, tmp_path):
    pytest.importorskip("matplotlib")
    examples = os.path.join(SOURCE, "examples", "python")
    units = [sim("--serial", "LEFT", "--noise", "0.05"), sim("--serial", "RIGHT", "--silent-every", "9")]
    done = subprocess.run([sys.executable, os.path.join(examples, "log_two_units.py"), units[0].path,
                           units[1].path, "--count", "6", "--interval", "0.05", "--csv", str(tmp_path / "two.csv"),
                           "--plot", str(tmp_path / "two.png")], env=python_env(), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(tmp_path / "two.csv") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == 12 and {r["serial"] for r in rows} >= {"LEFT"}
    assert (tmp_path / "two.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    done = subprocess.run([sys.executable, os.path.join(examples, "walkthrough.py"), units[0].path],
                          env=python_env(), capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "SU12 A0B" in done.stdout
