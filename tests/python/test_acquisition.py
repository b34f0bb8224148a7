"""Acquisitions that keep their data: on_error, reconnects, Ctrl-C,
progress, the one return type."""
import logging
import os
import re
import signal
import threading
import time

import pytest

import opm


def test_record_keeps_every_row_of_a_unit_that_misses_answers(sim):
    """Every 7th command line goes unanswered: each reading due gives a
    row, the failed ones with their kind and message."""
    with opm.Monitor(sim("--silent-every", "7").port) as unit:
        taken = unit.readings(12, interval=0.05, on_error="record")
    assert len(taken) == 12
    failed = taken.failed()
    assert 1 <= len(failed) < 12
    for row in taken:
        if row.status == opm.FAILED:
            assert (row.value, row.unit, row.mode) == (None, "", "")
            assert row.kind == opm.FailureKind.TIMEOUT and row.message.endswith("Timeout expired")
            assert row.port == unit.port
        else:
            assert (row.status, row.value, row.kind, row.message) == ("ok", -30.85, None, "")
    assert "failed" in repr(taken)


def test_skip_leaves_failures_out_and_raise_keeps_what_came_before(sim):
    with opm.Monitor(sim("--silent-every", "7").port) as unit:
        skipped = unit.readings(10, on_error="skip")
        assert 0 < len(skipped) < 10 and {r.status for r in skipped} == {"ok"}
        with pytest.raises(opm.OpmTimeout) as caught:
            unit.readings(10)
        assert isinstance(caught.value.readings, opm.Readings)
        assert all(r.status == "ok" for r in caught.value.readings) and len(caught.value.readings) < 10
        streamed = list(unit.stream(8, on_error="record"))
        assert len(streamed) == 8 and any(r.status == opm.FAILED for r in streamed)
        with pytest.raises(ValueError):
            unit.readings(2, on_error="ignore")


def test_record_rides_out_a_restart_of_the_unit(sim, tmp_path, caplog):
    """The unit goes away in the middle of an acquisition and comes back
    on the same link with another serial number: every reading due has a
    row, the gap's rows failed with a lost port, the later ones name the
    new unit, and the reconnect is logged at WARNING with what changed."""
    link = str(tmp_path / "unit")
    units = [sim("--link", link, "--serial", "FIRST")]
    seen = []

    def progress(done, count, row):
        seen.append((done, count))
        if done == 3:
            units[0].stop()
        if row is not None and row.kind == opm.FailureKind.PORT_LOST and len(units) == 1:
            units.append(sim("--link", link, "--serial", "SECOND", "--mode", "rel"))

    caplog.set_level(logging.WARNING, logger="opm")
    with opm.Monitor(link) as unit:
        taken = unit.readings(60, interval=0.05, on_error="record", progress=progress)
        # The monitor is the one the acquisition opened again: the new unit.
        assert not unit.closed and unit.serial == "SECOND" and unit.read().unit == "dB"
    assert seen == [(i, 60) for i in range(1, 61)]
    statuses = [r.status for r in taken]
    # One row a reading due, and the reconnected one.
    assert len(taken) == 61 and statuses.count(opm.RECONNECTED) == 1
    gap = statuses.index(opm.RECONNECTED)
    assert statuses[:4] == ["ok"] * 3 + [opm.FAILED] and 4 < gap < 60
    assert statuses[4:gap] == [opm.ABSENT] * (gap - 4) and statuses[gap + 1:] == ["ok"] * (60 - gap)
    assert {r.kind for r in taken[3:gap]} == {opm.FailureKind.PORT_LOST}
    assert taken[0].serial == "FIRST" and (taken[-1].serial, taken[-1].unit) == ("SECOND", "dB")
    message = taken[gap].message
    # The cause alone in the row (it has its port); the log says the port.
    assert re.match(r"the unit answers again: port reopened after \d+\.\d s \(\d+ attempts?\); "
                    r"serial number now SECOND \(was FIRST\); mode now rel \(readings in dB\)$", message), message
    assert [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING][-1] == f"{link}: {message}"


def test_ctrl_c_returns_what_was_read(sim):
    def interrupt(done, count, row):
        if done == 3:
            os.kill(os.getpid(), signal.SIGINT)

    with opm.Monitor(sim().port) as unit:
        taken = unit.readings(1000, interval=0.01, progress=interrupt)
        assert taken.interrupted and 3 <= len(taken) < 1000
        assert {r.status for r in taken} == {"ok"}
        assert "interrupted" in repr(taken)
        # The unit is as usable as before.
        assert unit.power_dbm() == -30.85


def test_the_csv_is_the_tools(sim, tmp_path):
    """write_csv() gives the rows `opm power --csv` writes, which the plot
    reads."""
    with opm.Monitor(sim("--silent-every", "4").port) as unit:
        taken = unit.readings(5, on_error="record")
    path = tmp_path / "log.csv"
    with open(path, "w", newline="") as f:
        taken.write_csv(f)
    lines = path.read_text().splitlines()
    assert lines[0] == "time,port,serial,value,unit,status,message,kind" and len(lines) == 6
    assert any(line.split(",")[5] == "failed" for line in lines[1:])
    good = [line.split(",") for line in lines[1:] if line.split(",")[5] == "ok"]
    assert good and good[0][1:6] == [unit.port, "SIM0001", "-30.85", "dBm", "ok"]
    from opm.plot import read_logs
    assert read_logs([str(path)])[0].label == unit.port


def test_a_hang_up_at_interval_0_gives_an_absent_row_a_second(sim, tmp_path):
    """The library's schedule: while the port is away, one absent row a
    second at interval 0 (not as fast as the loop can go); the first ones
    say why the port went."""
    # Read through opm-sim's link, which goes with it: the attempts to reopen
    # never meet a pseudo-terminal that another test got under the same
    # number meanwhile.
    link = str(tmp_path / "port")
    unit_sim = sim("--link", link)
    with opm.Monitor(link) as unit:
        rows = []
        stream = unit.stream(on_error="record")
        for row in stream:
            rows.append(row)
            if len(rows) == 3:
                unit_sim.stop()
            if sum(r.status == opm.ABSENT for r in rows) == 3:
                break
        stream.close()
        assert unit.closed  # the port went, and the monitor knows it
    statuses = [r.status for r in rows]
    # The stop may show as a failed reading or two (the last one loses the
    # port), then the port is away.
    first = statuses.index(opm.FAILED)
    lost = len(statuses) - 1 - statuses[::-1].index(opm.FAILED)
    assert first >= 3 and statuses[:first] == ["ok"] * first and statuses[lost + 1:] == [opm.ABSENT] * 3
    assert rows[lost].kind == opm.FailureKind.PORT_LOST
    absent = rows[lost + 1:]
    assert all((b.time - a.time).total_seconds() >= 0.9 for a, b in zip(absent, absent[1:]))
    assert absent[0].kind == opm.FailureKind.PORT_LOST and absent[0].message == rows[lost].message != ""


@pytest.mark.parametrize("on_error", ["raise", "record", "skip"])
def test_close_from_another_thread_ends_a_stream(sim, on_error):
    """close() ends a running stream() within one exchange's limit, also
    one that rides out failures (every reading here times out)."""
    with opm.Monitor(sim("--silent", "rdpwr").port if on_error != "raise" else sim().port) as unit:
        stream = unit.stream(interval=0.05, on_error=on_error)
        if on_error != "skip":
            next(stream)
        closer = threading.Timer(0.3, unit.close)
        closer.start()
        started = time.monotonic()
        rest = list(stream)
        took = time.monotonic() - started
        closer.join()
    assert took < 5, took  # a time-out of 2 s at most, and the close
    assert all(r.status in ("ok", opm.FAILED) for r in rest)
    assert unit.closed


def test_calls_that_send_nothing_answer_behind_another_threads_exchange(sim):
    """last_error and supported_wavelengths take no turn at the unit."""
    with opm.Monitor(sim("--latency", "1500").port) as unit:
        busy = threading.Thread(target=lambda: unit.battery)
        busy.start()
        time.sleep(0.2)  # the battery query is under way (a lower bound only)
        started = time.monotonic()
        assert unit.last_error == ""
        assert unit.supported_wavelengths
        took = time.monotonic() - started
        busy.join()
    assert took < 0.5, took
