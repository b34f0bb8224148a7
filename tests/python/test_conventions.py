"""The package as instrument code expects it: exceptions by kind, logging,
typing, metadata, `python3 -m opm`, the examples."""
import csv
import io
import os
import re
import shutil
import signal
import subprocess
import sys
import time
import typing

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


def test_the_time_limits_are_the_headers():
    with open(os.path.join(SOURCE, "include", "opm", "opm.h")) as f:
        defined = dict(re.findall(r"^#define OPM_TIME_LIMIT_(\w+)_MS (\d+)", f.read(), re.M))
    assert {name: int(ms) / 1000 for name, ms in defined.items()} == \
        {"DEFAULT": opm.DEFAULT_TIMEOUT, "MIN": opm.MIN_TIMEOUT, "MAX": opm.MAX_TIMEOUT}


def test_a_kind_prints_as_its_word():
    """On every Python (3.11 made an IntEnum print as its number)."""
    kind = opm.FailureKind.PORT_LOST
    assert (str(kind), f"{kind}", f"{kind:>10}", f"{kind:d}", kind == 2) == \
        ("port-lost", "port-lost", " port-lost", "2", True)
    assert [str(k) for k in opm.FailureKind] == [k.word for k in opm.FailureKind]


def test_the_status_words():
    assert (opm.OK, opm.BELOW_FLOOR_STATUS, opm.NO_READING_STATUS, opm.FAILED, opm.ABSENT, opm.RECONNECTED) == \
        typing.get_args(opm.Status)
    assert typing.get_args(opm.OnError) == ("raise", "record", "skip")


def test_exceptions_are_the_systems_kinds():
    assert issubclass(opm.OpmError, OSError)
    assert issubclass(opm.OpmTimeout, TimeoutError) and issubclass(opm.OpmPortLost, ConnectionError)
    assert issubclass(opm.OpmRefused, ValueError) and issubclass(opm.OpmRefused, opm.OpmError)
    assert issubclass(opm.OpmNoSuchPort, FileNotFoundError) and issubclass(opm.OpmNoPermission, PermissionError)
    assert issubclass(opm.OpmPortBusy, BlockingIOError)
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
    path = sim().port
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


def test_mypy_knows_the_words(tmp_path):
    """The Literal types: a word that is no on_error word, or no status
    word, is a type error."""
    if shutil.which("mypy") is None:
        pytest.skip("mypy is not installed")
    script = tmp_path / "words.py"
    script.write_text("import opm\n"
                      "def run(unit: opm.Monitor) -> None:\n"
                      "    unit.readings(3, on_error='ignore')\n"
                      "    status: opm.Status = 'fine'\n")
    done = subprocess.run(["mypy", "--strict", "--no-incremental", "--cache-dir", str(tmp_path / "cache"),
                           str(script)], env=python_env(), capture_output=True, text=True, cwd=tmp_path,
                          timeout=300)
    assert done.returncode == 1, done.stdout + done.stderr
    assert re.search(r"words\.py:3: error: .*on_error", done.stdout), done.stdout
    assert re.search(r"words\.py:4: error: .*'fine'", done.stdout), done.stdout


def test_the_installed_package_has_its_metadata():
    done = run_python("-c", "import importlib.metadata as m, opm, os; d = m.metadata('opm-power-monitor'); "
                            "print(m.version('opm-power-monitor')); print(d['Requires-Python']); "
                            "print(sorted(d.get_all('Provides-Extra'))); print('Typing :: Typed' in "
                            "d.get_all('Classifier')); print(d['License'], d['Home-page']); "
                            "print(m.packages_distributions()['opm']); "
                            "print(os.path.exists(os.path.join(os.path.dirname(opm.__file__), 'py.typed')))")
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:7] == [os.environ["OPM_TEST_VERSION"], ">=3.9",
                                           "['matplotlib', 'numpy', 'pandas', 'plot']", "True",
                                           "MIT https://opm.example.org/", "['opm-power-monitor']", "True"]


def test_python_m_opm_ports_info_read(sim):
    done = run_python("-m", "opm", "info", sim("--serial", "CLI42").port)
    assert done.returncode == 0, done.stderr
    assert re.search(r"^serial number +CLI42$", done.stdout, re.M) and "wavelength             1550 nm" in done.stdout

    simulated = sim("--serial", "CLI42", "--silent-every", "5")

    done = run_python("-m", "opm", "read", simulated.port, "-n", "4", "--on-error", "record", "--csv", "-")
    rows = list(csv.DictReader(io.StringIO(done.stdout)))
    assert len(rows) == 4 and {r["status"] for r in rows} <= {"ok", "failed"}
    assert done.returncode == (1 if any(r["status"] == "failed" for r in rows) else 0)
    assert all(r["serial"] in ("CLI42", "") and r["port"] == simulated.port for r in rows)

    done = run_python("-m", "opm", "read", "/dev/opm-no-such-port")
    assert done.returncode == 1 and "open: No such file or directory" in done.stderr
    done = run_python("-m", "opm", "ports", "--json")
    assert done.returncode == 0 and done.stdout.startswith("[")
    done = run_python("-m", "opm")
    assert done.returncode == 2 and "ports, info, read, plot" in done.stderr


def _count_in(path, text):
    try:
        with open(path) as f:
            return f.read().count(text)
    except FileNotFoundError:
        return 0


def test_python_m_opm_read_ends_at_ctrl_c_with_the_summary(sim, tmp_path):
    trace = tmp_path / "trace"
    path = sim("--trace", str(trace)).port
    tool = subprocess.Popen([sys.executable, "-m", "opm", "read", path, "-n", "1000000", "--interval", "0.01"],
                            env=python_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        deadline = time.monotonic() + 60
        while _count_in(trace, 'host->unit "rdpwr') < 3 and time.monotonic() < deadline and tool.poll() is None:
            time.sleep(0.05)
        tool.send_signal(signal.SIGINT)
        out, err = tool.communicate(timeout=60)
    finally:
        if tool.poll() is None:
            tool.kill()
            tool.wait()
    assert tool.returncode == 130, err
    rows = out.splitlines()
    assert len(rows) >= 3 and all(re.match(TOOL_TIME + r"[+-]\d\d:\d\d  -30\.85 dBm$", row) for row in rows), out
    assert err.splitlines() == [f"python3 -m opm: {path}: {len(rows)} rows, 0 failed, 0 reconnected, interrupted"]


def test_python_m_opm_read_a_csv_it_cannot_write(sim, tmp_path):
    trace = tmp_path / "trace"
    path = sim("--trace", str(trace)).port
    csv_path = tmp_path / "no-such-folder" / "log.csv"
    done = run_python("-m", "opm", "read", path, "--csv", str(csv_path))
    assert done.returncode == 1
    assert done.stderr == f"python3 -m opm read: {csv_path}: No such file or directory\n"
    assert _count_in(trace, "host->unit") == 0  # nothing read for a log that cannot be written


TOOL_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}"


@pytest.mark.parametrize("utc, zone", [(False, r"\+05:30"), (True, "Z")])
def test_the_csv_times_are_the_tools(sim, prefix, utc, zone):
    """write_csv() (through `python3 -m opm read --csv`) and `opm power
    --csv` write one format: the millisecond, the offset or Z."""
    path = sim().port
    env = dict(python_env(), TZ="XST-5:30")
    utc_option = ["--utc"] if utc else []
    ours = subprocess.run([sys.executable, "-m", "opm", "read", path, "-n", "2", "--csv", "-"] + utc_option,
                          env=env, capture_output=True, text=True, timeout=60)
    tools = subprocess.run([os.path.join(prefix, "bin", "opm"), "power", path, "--count", "2", "--csv", "-"]
                           + utc_option, env=env, capture_output=True, text=True, timeout=60)
    for done in (ours, tools):
        assert done.returncode == 0, done.stderr
        lines = done.stdout.splitlines()
        assert lines[0] == "time,port,serial,value,unit,status,message,kind"
        assert all(re.match(TOOL_TIME + zone + ",", line) for line in lines[1:]) and len(lines) == 3, done.stdout
    assert [line.split(",", 1)[1] for line in ours.stdout.splitlines()] == \
        [line.split(",", 1)[1] for line in tools.stdout.splitlines()]


def test_the_examples_run(sim, tmp_path):
    pytest.importorskip("matplotlib")
    examples = os.path.join(SOURCE, "examples", "python")
    units = [sim("--serial", "LEFT", "--noise", "0.05"), sim("--serial", "RIGHT", "--silent-every", "9")]
    done = subprocess.run([sys.executable, os.path.join(examples, "log_two_units.py"), units[0].port,
                           units[1].port, "--count", "6", "--interval", "0.05", "--csv", str(tmp_path / "two.csv"),
                           "--plot", str(tmp_path / "two.png")], env=python_env(), capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
    with open(tmp_path / "two.csv") as f:
        rows = list(csv.DictReader(f))
    assert len(rows) == 12 and {r["serial"] for r in rows} >= {"LEFT"}
    assert (tmp_path / "two.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    done = subprocess.run([sys.executable, os.path.join(examples, "walkthrough.py"), units[0].port],
                          env=python_env(), capture_output=True, text=True, timeout=120, cwd=tmp_path)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "SU12 A0B" in done.stdout
