"""One record everywhere: the same failure is the same row in `opm power
--csv` and `--json`, `opm serve --csv` and `--json`, and Python's Reading
and write_csv(): the same columns, the kind as a word in the last one, the
message the cause alone."""
import csv
import io
import json
import os
import re
import signal
import subprocess
import time

import opm

from conftest import PREFIX

COLUMNS = ["time", "port", "serial", "value", "unit", "status", "message", "kind"]
ISO_MS = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)"
TOOL = os.path.join(PREFIX, "bin", "opm") if PREFIX else "opm"


def from_csv(text):
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[0] == COLUMNS, rows[0]
    return [dict(zip(COLUMNS, (field or None for field in row))) for row in rows[1:]]


def from_json(text):
    rows = [json.loads(line) for line in text.splitlines()]
    for row in rows:
        assert list(row) == COLUMNS, list(row)
    return [{k: (None if v is None else str(v)) for k, v in row.items()} for row in rows]


def failed(rows):
    return [r for r in rows if r["status"] == "failed"]


def served(port, tmp_path, form):
    """The rows `opm serve --csv`/`--json` writes until its first failure."""
    log = tmp_path / f"served.{form}"
    proc = subprocess.Popen([TOOL, "serve", port, "--listen", "127.0.0.1:0", "--interval", "0.1s",
                             f"--{form}", str(log)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            text = log.read_text() if log.exists() else ""
            if '"failed"' in text or ",failed," in text:
                break
            time.sleep(0.05)
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.communicate(timeout=10)
    text = log.read_text()
    return from_csv(text) if form == "csv" else from_json(text)


def test_a_failure_is_one_record_everywhere(sim, tmp_path):
    unit_sim = sim("--silent", "rdpwr", "--serial", "GOLD1")
    port = unit_sim.port
    tool_csv = subprocess.run([TOOL, "power", port, "-n", "1", "--csv", "-"], capture_output=True, text=True,
                              timeout=30)
    tool_json = subprocess.run([TOOL, "power", port, "-n", "1", "--json"], capture_output=True, text=True,
                               timeout=30)
    with opm.Monitor(port) as unit:
        taken = unit.readings(1, on_error="record")
    python_csv = io.StringIO()
    taken.write_csv(python_csv)
    reading = taken[0]

    faces = {
        "opm power --csv": failed(from_csv(tool_csv.stdout)),
        "opm power --json": failed(from_json(tool_json.stdout)),
        "opm serve --csv": failed(served(port, tmp_path, "csv"))[:1],
        "opm serve --json": failed(served(port, tmp_path, "json"))[:1],
        "Readings.write_csv()": failed(from_csv(python_csv.getvalue())),
        "Reading": [{"time": reading.time.isoformat(timespec="milliseconds"), "port": reading.port,
                     "serial": reading.serial, "value": reading.value, "unit": reading.unit or None,
                     "status": reading.status, "message": reading.message,
                     "kind": reading.kind.word if reading.kind else None}],
    }
    expected = {"port": port, "serial": "GOLD1", "value": None, "unit": None, "status": "failed",
                "message": "Timeout expired", "kind": "timeout"}
    for face, rows in faces.items():
        assert len(rows) == 1, (face, rows)
        row = dict(rows[0])
        assert re.fullmatch(ISO_MS, row.pop("time")), face
        assert row == expected, face
