"""What a user of the Linux wheel meets in a plain virtual environment, with
the wheel's own library: check_dist.py runs it with the environment's
Python.

    wheel_user.py PORT SILENT_PORT LATER_PORT TRACE

PORT is a simulated unit (model "AB14 10XY", -30.85 dBm) that writes its
trace into TRACE, SILENT_PORT one that never answers "rdpwr", LATER_PORT a
name that check_dist.py links to PORT once this script says "waiting". One
line per check: "ok NAME" or "FAIL NAME: what was wrong"; the exit status
is 1 when one failed.
"""
import errno
import gc
import importlib.metadata as metadata
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
import warnings

import opm

# Started from a background job, this process may have Ctrl-C ignored, and
# an ignored signal stays ignored in the programs it starts: a handler of its
# own is reset to the default in them, so the reader below meets Ctrl-C as a
# user's program does.
signal.signal(signal.SIGINT, signal.default_int_handler)

failed = []


def check(name, ok, detail=""):
    print(("ok %s" % name) if ok else ("FAIL %s: %s" % (name, detail)), flush=True)
    if not ok:
        failed.append(name)


def raised(call):
    try:
        call()
    except Exception as error:  # noqa: BLE001  (the check says what it was)
        return error
    return None


port, silent, later, trace = sys.argv[1:5]
package = os.path.dirname(opm.__file__)
check("the package is typed (opm/py.typed)", os.path.isfile(os.path.join(package, "py.typed")))
meta = metadata.metadata("opm-power-monitor")
extras = set(meta.get_all("Provides-Extra") or [])
check("its metadata: name, licence, home page, extras",
      meta["Name"] == "opm-power-monitor" and meta["License"] == "MIT" and meta["Home-page"]
      and {"pandas", "matplotlib"} <= extras and metadata.packages_distributions()["opm"] == ["opm-power-monitor"],
      dict(meta.items()))

with opm.Monitor(port) as unit:
    check("reads the unit with the wheel's library",
          unit.power_dbm() == -30.85 and opm.library_path().startswith(package + os.sep)
          and unit.power_floor_dbm == -50.0, opm.library_path())

with opm.Monitor(silent, timeout=0.3) as unit:
    start = time.monotonic()
    error = raised(unit.power_dbm)
    took = time.monotonic() - start
    check("timeout= sets the monitor's limit",
          isinstance(error, TimeoutError) and isinstance(error, opm.OpmError) and error.errno == errno.ETIMEDOUT
          and took < 1.9, "%r after %.2f s" % (error, took))
    error = raised(lambda: setattr(unit, "timeout", 0.01))
    check("a limit outside the range is refused", isinstance(error, ValueError) and unit.timeout == 0.3, repr(error))

cases = [("/dev/opm-no-such-port", FileNotFoundError, opm.FailureKind.NO_SUCH_PORT, errno.ENOENT),
         ("", FileNotFoundError, opm.FailureKind.NO_SUCH_PORT, errno.ENOENT),
         ("/tmp", OSError, opm.FailureKind.NOT_A_SERIAL_PORT, errno.ENOTTY)]
for name, python, kind, number in cases:
    error = raised(lambda: opm.Monitor(name))
    check("Monitor(%r) raises %s, kind %s" % (name, python.__name__, kind),
          isinstance(error, python) and isinstance(error, opm.OpmError) and error.kind == kind
          and error.errno == number and error.filename == (name or None) and f"{error.kind}" == kind.word,
          repr(error))

unit = opm.Monitor(port)
unit.close()
error = raised(lambda: unit.model)
entered = raised(unit.__enter__)
check("a closed monitor raises ValueError", type(error) is ValueError and type(entered) is ValueError,
      "%r %r" % (error, entered))


def forget():
    opm.Monitor(port)
    return forget.__code__.co_firstlineno + 1


with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    line = forget()
    gc.collect()
check("the ResourceWarning names the caller's line",
      [(w.category, w.filename, w.lineno) for w in caught] == [(ResourceWarning, __file__, line)],
      [(w.category, w.filename, w.lineno) for w in caught])

TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}"
done = subprocess.run([sys.executable, "-m", "opm", "read", port, "-n", "2", "--csv", "-"], capture_output=True,
                      text=True, timeout=60)
rows = done.stdout.splitlines()
check("python -m opm read --csv -: the tool's rows and times",
      done.returncode == 0 and rows[0] == "time,port,serial,value,unit,status,message,kind" and len(rows) == 3
      and all(re.match(TIME + r"[+-]\d\d:\d\d,", row) for row in rows[1:]), done.stdout + done.stderr)
folder = tempfile.mkdtemp()
unwritable = os.path.join(folder, "missing", "log.csv")
done = subprocess.run([sys.executable, "-m", "opm", "read", port, "--csv", unwritable], capture_output=True,
                      text=True, timeout=60)
check("python -m opm read: a CSV it cannot write is one line",
      done.returncode == 1 and done.stderr == "python3 -m opm read: %s: No such file or directory\n" % unwritable,
      done.stderr)
os.rmdir(folder)


def polls(text):
    try:
        with open(trace) as f:
            return f.read().count(text)
    except FileNotFoundError:
        return 0


before = polls('host->unit "rdpwr')
# With the fault handler, a reader that does not end shows where it stands.
reader = subprocess.Popen([sys.executable, "-m", "opm", "read", port, "-n", "1000000", "--interval", "0.01"],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=dict(os.environ, PYTHONFAULTHANDLER="1"))
deadline = time.monotonic() + 60
while polls('host->unit "rdpwr') < before + 3 and time.monotonic() < deadline and reader.poll() is None:
    time.sleep(0.05)
reader.send_signal(signal.SIGINT)
try:
    out, err = reader.communicate(timeout=60)
except subprocess.TimeoutExpired:
    reader.send_signal(signal.SIGABRT)
    out, err = reader.communicate()
    err = "no end within 60 s of SIGINT; where it stood: " + " | ".join(err.splitlines())
check("python -m opm read: Ctrl-C ends it with the summary and exit status 130",
      reader.returncode == 130 and re.fullmatch(r"python3 -m opm: %s: %d rows, 0 failed, 0 reconnected, "
                                                r"interrupted\n" % (re.escape(port), len(out.splitlines())), err),
      "exit status %s: %s" % (reader.returncode, err))

print("waiting", flush=True)
try:
    with opm.Monitor(later, wait=60) as unit:
        check("wait= opens a port that appears later", unit.power_dbm() == -30.85)
except opm.OpmError as error:
    check("wait= opens a port that appears later", False, repr(error))
sys.exit(1 if failed else 0)
