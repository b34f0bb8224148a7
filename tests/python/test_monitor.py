"""Monitor against opm-sim: values, readings, every kind of failure,
threads and several objects on one port."""
import datetime
import fcntl
import math
import os
import re
import sys
import threading
import time

import pytest

import opm
from conftest import locked_elsewhere

MISSING_PORT = "/dev/opm-no-such-port"


@pytest.fixture
def unit(sim):
    """A Monitor on a default opm-sim (model "SU12 A0B": 1550 nm only, a
    floor of -50 dBm, polarization), closed after the test."""
    with opm.Monitor(sim().port) as monitor:
        yield monitor


def test_identity_and_repr(sim):
    simulated = sim("--serial", "XY123", "--battery", "64")
    with opm.Monitor(simulated.port) as unit:
        assert unit.model == "SU12 A0B"
        assert unit.serial == "XY123"
        assert unit.revision == "H1.0 opm-sim"
        assert unit.battery == 64
        assert unit.channel == 0
        opm.assign_channel("XY123", 7)
        try:
            assert unit.channel == 7
        finally:
            opm.assign_channel("XY123", 0)
        assert repr(unit) == f"<opm.Monitor port={simulated.port!r} model='SU12 A0B' serial='XY123'>"
        assert unit.supported_wavelengths == (1550,)
        assert unit.last_error == ""
    assert repr(unit) == f"<opm.Monitor port={simulated.port!r} closed>"
    with pytest.raises(opm.OpmRefused):
        opm.assign_channel("XY123", -1)
    with pytest.raises(TypeError):
        opm.assign_channel("XY123", 1.5)


def test_settings_read_back_in_the_tools_words(unit):
    for name, start, changed in [("wavelength", 1550, 1550), ("rate", opm.FAST, opm.SLOW),
                                 ("mode", opm.ABSOLUTE, opm.RELATIVE), ("polarization", opm.P1, opm.P2)]:
        assert getattr(unit, name) == start, name
        setattr(unit, name, changed)
        assert getattr(unit, name) == changed, name
    assert (opm.FAST, opm.SLOW, opm.ABSOLUTE, opm.RELATIVE, opm.P1, opm.P2) == ("f", "s", "abs", "rel", "p1", "p2")
    assert unit.last_error == ""


@pytest.mark.parametrize("name, value, error", [
    ("wavelength", 850, opm.OpmRefused),       # a wavelength this model lacks
    ("wavelength", 1549, opm.OpmRefused),
    ("wavelength", 2**40, opm.OpmRefused),
    ("wavelength", 1550.7, TypeError),          # never cut to 1550
    ("wavelength", 1550.0, TypeError),
    ("wavelength", "1550", TypeError),
    ("wavelength", True, TypeError),
    ("rate", "x", opm.OpmRefused),
    ("rate", "fast", opm.OpmRefused),
    ("rate", "F", opm.OpmRefused),
    ("rate", None, TypeError),
    ("mode", "ABS", opm.OpmRefused),
    ("mode", "a", opm.OpmRefused),
    ("polarization", "p3", opm.OpmRefused),
    ("polarization", 1, TypeError),
])
def test_refused_values_raise_and_send_nothing(unit, name, value, error):
    before = unit.wavelength, unit.rate, unit.mode, unit.polarization
    with pytest.raises(error) as caught:
        setattr(unit, name, value)
    if error is opm.OpmRefused:
        assert isinstance(caught.value, ValueError)
        assert caught.value.status == opm.CallStatus.REFUSED
        assert caught.value.last_error == ""
    assert (unit.wavelength, unit.rate, unit.mode, unit.polarization) == before
    assert unit.last_error == ""


def test_a_refused_wavelength_names_what_the_model_supports(unit):
    with pytest.raises(opm.OpmRefused, match=r"wavelength 1310 nm is not supported by this model \(it supports "
                                             r"1550 nm\)"):
        unit.wavelength = 1310


def test_readings_with_time_unit_and_mode(unit):
    assert unit.power_dbm() == -30.85
    assert unit.power_w() == pytest.approx(10 ** (-30.85 / 10) / 1000)
    before = datetime.datetime.now(datetime.timezone.utc)
    reading = unit.read()
    after = datetime.datetime.now(datetime.timezone.utc)
    assert (reading.value, reading.unit, reading.mode, reading.status) == (-30.85, "dBm", "abs", "ok")
    assert before <= reading.time <= after and reading.time.tzinfo is datetime.timezone.utc
    assert reading.watts == pytest.approx(unit.power_w())


def test_relative_mode_gives_db_and_no_watts(unit):
    unit.mode = opm.RELATIVE
    reading = unit.read()
    assert (reading.unit, reading.mode, reading.status) == ("dB", "rel", "ok")
    assert reading.watts is None
    with pytest.raises(opm.OpmRefused):
        unit.power_w()
    unit.mode = opm.ABSOLUTE
    assert unit.read().unit == "dBm"


@pytest.mark.parametrize("options, status", [
    (("--power", "-60"), "below-floor"),
    # '3' at 2: this model gives no power reading; 'C' at 3: no polarization.
    (("--model", "AB3C 10XY"), "no-reading"),
])
def test_no_number_is_no_value_but_no_failure(sim, options, status):
    with opm.Monitor(sim(*options).port) as unit:
        assert unit.power_dbm() is None
        assert unit.power_w() is None
        reading = unit.read()
        assert (reading.value, reading.status, reading.watts) == (None, status, None)
        assert unit.last_error == ""


@pytest.mark.parametrize("dbm", [100.0, 101.0])
def test_a_reading_that_equals_a_marker_is_a_reading(sim, dbm):
    """4000 and 4040 counts are 100.00 and 101.00 dBm, the markers'
    values: readings, since the library says what a value is."""
    with opm.Monitor(sim("--power", str(dbm)).port) as unit:
        assert unit.power_dbm() == dbm
        assert (unit.read().status, unit.read().value) == ("ok", dbm)
        assert [(r.status, r.value) for r in unit.readings(2)] == [("ok", dbm)] * 2


def test_a_capability_the_model_lacks_is_refused(sim):
    with opm.Monitor(sim("--model", "AB3C 10XY").port) as unit:
        for action in (lambda: unit.polarization, lambda: setattr(unit, "polarization", opm.P1)):
            with pytest.raises(opm.OpmRefused) as caught:
                action()
            assert caught.value.last_error == ""
        assert unit.last_error == ""


def test_a_mode_the_unit_did_not_take_is_not_the_label(sim):
    """A unit that acknowledges a mode and keeps its own: the readings say
    what the unit measures in, not what was asked for."""
    with opm.Monitor(sim("--ignore", "stmmode", "--power", "-20").port) as unit:
        assert unit.read().unit == "dBm"
        unit.mode = opm.RELATIVE
        reading = unit.read()
        assert (reading.value, reading.unit, reading.mode) == (-20.0, "dBm", opm.ABSOLUTE)
        assert unit.power_w() == pytest.approx(1e-5)


def test_stream_and_readings(unit, monkeypatch):
    started = time.monotonic()
    streamed = list(unit.stream(count=3, interval=0.05))
    # The schedule spaces them: the third starts two intervals after the
    # first (a lower bound only: no speed is asserted).
    assert time.monotonic() - started >= 0.1
    assert [r.value for r in streamed] == [-30.85] * 3
    assert streamed[0].time < streamed[1].time < streamed[2].time
    assert list(unit.stream(count=0)) == []
    endless = unit.stream()
    assert [next(endless).status for _ in range(5)] == ["ok"] * 5
    endless.close()

    # One return type, with numpy or without.
    monkeypatch.setitem(sys.modules, "numpy", None)  # as if numpy were not installed
    taken = unit.readings(4)
    assert isinstance(taken, opm.Readings) and len(taken) == 4
    assert [type(r) for r in taken] == [opm.Reading] * 4 and isinstance(taken[1:3], opm.Readings)
    assert [(r.value, r.port, r.serial, r.status) for r in taken] == [(-30.85, unit.port, "SIM0001", "ok")] * 4
    assert all(r.time.tzinfo is datetime.timezone.utc for r in taken)
    monkeypatch.delitem(sys.modules, "numpy")

    numpy = pytest.importorskip("numpy")
    array = taken.to_numpy()
    assert isinstance(array, numpy.ndarray) and len(array) == 4
    assert array.dtype.names == ("time", "port", "serial", "value", "unit", "mode", "status", "message", "kind")
    assert (array["value"] == -30.85).all() and (array["unit"] == "dBm").all()
    assert (array["serial"] == "SIM0001").all() and (array["port"] == unit.port).all()
    assert (numpy.diff(array["time"]) >= numpy.timedelta64(0, "us")).all()
    assert array["time"][0] == numpy.datetime64(taken[0].time.replace(tzinfo=None), "us")  # UTC

    for count, interval, error in [(-1, 0, ValueError), (None, 0, ValueError), (1.5, 0, TypeError),
                                   (1, -0.1, ValueError), (1, math.nan, ValueError)]:
        with pytest.raises(error):
            unit.readings(count, interval)


def test_below_the_floor_in_a_table_is_nan(sim):
    numpy = pytest.importorskip("numpy")
    with opm.Monitor(sim("--power", "-60").port) as unit:
        taken = unit.readings(2)
    array = taken.to_numpy()
    assert numpy.isnan(array["value"]).all() and list(array["status"]) == ["below-floor"] * 2
    pytest.importorskip("pandas")
    frame = taken.to_dataframe()
    assert frame["value"].isna().all() and list(frame["status"]) == ["below-floor"] * 2
    assert str(frame["time"].dt.tz) == "UTC" and frame["time"][0] == taken[0].time


# ---- failures ---------------------------------------------------------------

def test_a_timeout_raises_opm_timeout(sim):
    with opm.Monitor(sim("--silent", "rdpwr").port) as unit:
        with pytest.raises(opm.OpmTimeout) as caught:
            unit.power_dbm()
        assert isinstance(caught.value, TimeoutError) and isinstance(caught.value, opm.OpmError)
        assert caught.value.status == opm.CallStatus.FAILED
        assert caught.value.last_error.endswith(" Timeout expired")
        assert "Timeout expired" in str(caught.value) and unit.port in str(caught.value)
        # The unit still answers everything else.
        assert unit.model == "SU12 A0B"


def test_repeated_failures_within_one_second_each_raise(sim):
    """After a hang-up every call fails at once, many within one second: each
    one raises a lost port with the failure that lost it, none returns a
    value, and the monitor says it is closed."""
    with opm.Monitor(sim("--hang-up-at", "2").port) as unit:
        raised = []
        for call in [unit.power_dbm, unit.power_dbm, lambda: unit.battery, lambda: unit.serial,
                     lambda: unit.wavelength, unit.read, unit.power_dbm, lambda: unit.supported_wavelengths]:
            with pytest.raises(opm.OpmPortLost) as caught:
                call()
            assert caught.value.status == opm.CallStatus.FAILED
            assert caught.value.kind == opm.FailureKind.PORT_LOST
            raised.append(caught.value.last_error)
        # The first read meets the hang-up; the port is closed then, and
        # every later call says what lost it.
        assert raised[0].endswith(" Error while reading: End of file")
        assert raised == raised[:1] * len(raised)
        assert unit.closed and not unit.is_open


@pytest.mark.parametrize("command, call, reason", [
    ("rdpwr", lambda unit: unit.power_dbm(), "Reply holds no number"),
    ("rdbatt", lambda unit: unit.battery, "Reply holds no number"),
    ("rdrate", lambda unit: unit.rate, "Reply holds no sample-rate code"),
    ("rdlambda", lambda unit: unit.wavelength, "Reply holds no number"),
    ("rdmmode", lambda unit: unit.mode, "Reply holds no mode"),
])
def test_an_answer_without_its_value_raises_with_the_reason(sim, command, call, reason):
    """A junk answer is never read as a value (0 dBm, battery 0): each call
    raises with the library's own text for it, twice in a row within one
    second as well, and the unit answers the other queries as before."""
    with opm.Monitor(sim("--garbage", command).port) as unit:
        for _ in range(2):
            with pytest.raises(opm.OpmError) as caught:
                call(unit)
            assert caught.value.status == opm.CallStatus.FAILED
            assert caught.value.last_error.endswith(" " + reason)
        assert unit.serial


def test_a_port_that_does_not_open_raises_with_the_reason():
    for _ in range(2):
        with pytest.raises(opm.OpmError) as caught:
            opm.Monitor(MISSING_PORT)
        assert caught.value.status == opm.CallStatus.FAILED
        # Why the open failed, not a later write's failure.
        assert re.match(r"\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2} open: No such file or directory$",
                        caught.value.last_error)
    lib = opm.load_library()
    assert lib.isOpen(MISSING_PORT.encode()) == 0
    assert lib.closeMonitor(MISSING_PORT.encode()) == 0  # nothing stayed registered


@pytest.mark.parametrize("option, error, message", [
    ("--silent", opm.OpmTimeout, "no model from the unit: .* Timeout expired"),
    ("--garbage", opm.OpmError, "no model from the unit: .* Reply holds no model$"),
])
def test_a_unit_without_its_model_at_open_raises_and_frees_the_port(sim, option, error, message):
    """Without its model the monitor would refuse every setting later: the
    open fails at once, with the reason, and leaves the port free."""
    simulated = sim(option, "rdinfo")
    with pytest.raises(error, match=message) as caught:
        opm.Monitor(simulated.port)
    assert caught.value.status == opm.CallStatus.FAILED
    assert not locked_elsewhere(simulated.port)


def test_a_closed_monitor_raises_value_error_as_a_closed_file(unit):
    unit.close()
    unit.close()
    assert unit.closed
    for call in (unit.power_dbm, unit.read, lambda: unit.model, lambda: unit.supported_wavelengths,
                 lambda: unit.power_floor_dbm, lambda: next(unit.stream(1)), lambda: unit.__enter__()):
        with pytest.raises(ValueError, match="I/O operation on a closed monitor") as caught:
            call()
        assert not isinstance(caught.value, OSError)
    with pytest.raises(ValueError):
        with unit:
            pass
    unit.reopen()  # one closed may be opened again
    with unit:
        assert unit.power_dbm() == -30.85


@pytest.mark.parametrize("model, floor", [("SU12 A0B", -50.0), ("SU22 A0B", -40.0), ("SU32 A0B", None)])
def test_the_power_floor_is_the_models(sim, model, floor):
    with opm.Monitor(sim("--model", model).port) as unit:
        assert unit.power_floor_dbm == floor


# ---- the time limit -----------------------------------------------------------

def _time_out(unit):
    start = time.monotonic()
    with pytest.raises(opm.OpmTimeout):
        unit.power_dbm()
    return time.monotonic() - start


def test_a_time_limit_of_the_callers_choice(sim):
    """timeout= is the monitor's own limit: longer and shorter than the 2 s,
    for each object on a shared port, and after a reopen."""
    path = sim("--silent", "rdpwr").port
    with opm.Monitor(path, timeout=3.5) as patient, opm.Monitor(path, timeout=0.2) as quick, \
            opm.Monitor(path) as usual:
        assert (patient.timeout, quick.timeout, usual.timeout) == (3.5, 0.2, opm.DEFAULT_TIMEOUT)
        assert _time_out(patient) >= 3.4
        assert _time_out(quick) < 1.9
        assert _time_out(usual) >= 1.9
        quick.reopen()
        assert quick.timeout == 0.2 and _time_out(quick) < 1.9
        quick.timeout = 2.5
        assert _time_out(quick) >= 2.4


@pytest.mark.parametrize("seconds", [0.05, 60.5, 0, -1, math.inf, math.nan])
def test_a_time_limit_outside_the_range_is_refused(sim, seconds):
    path = sim().port
    with pytest.raises(opm.OpmRefused) as caught:
        opm.Monitor(path, timeout=seconds)
    assert isinstance(caught.value, ValueError) and caught.value.status == opm.CallStatus.REFUSED
    assert not locked_elsewhere(path)  # nothing stays open
    with opm.Monitor(path) as unit:
        with pytest.raises(opm.OpmRefused):
            unit.timeout = seconds
        assert unit.timeout == opm.DEFAULT_TIMEOUT and unit.power_dbm() == -30.85
    with pytest.raises(TypeError):
        opm.Monitor(path, timeout="2")


def test_the_c_function_bounds_the_limit(sim):
    lib = opm.load_library()
    port = sim().port.encode()
    assert lib.openMonitor(port) == 1
    try:
        for milliseconds, result, status in [(opm.MIN_TIMEOUT * 1000 - 1, 0, opm.CallStatus.REFUSED),
                                              (opm.MAX_TIMEOUT * 1000 + 1, 0, opm.CallStatus.REFUSED),
                                              (opm.MIN_TIMEOUT * 1000, 1, opm.CallStatus.OK),
                                              (opm.MAX_TIMEOUT * 1000, 1, opm.CallStatus.OK)]:
            assert lib.setTimeLimit(port, int(milliseconds)) == result
            assert lib.getCallStatus() == status and lib.getPortStatus(port) == status
    finally:
        lib.closeMonitor(port)
    assert lib.setTimeLimit(port, 1000) == 0 and lib.getCallStatus() == opm.CallStatus.NO_MONITOR


# ---- waiting for a unit ------------------------------------------------------

def test_wait_opens_a_port_that_appears_later(sim, tmp_path, monkeypatch):
    """Monitor(port, wait=...) tries a missing port again until it is
    there: the port appears (a link to a unit) after the first attempt."""
    link = tmp_path / "ttyUSB-later"
    tried = threading.Event()
    acquire = opm._shared_ports.acquire

    def watched(lib, port):
        try:
            return acquire(lib, port)
        except opm.OpmNoSuchPort:
            tried.set()
            raise

    monkeypatch.setattr(opm._shared_ports, "acquire", watched)
    opened = []
    waiting = threading.Thread(target=lambda: opened.append(opm.Monitor(str(link), wait=60)))
    waiting.start()
    assert tried.wait(30)
    os.symlink(sim().port, link)
    waiting.join(60)
    assert len(opened) == 1
    with opened[0] as unit:
        assert unit.power_dbm() == -30.85


def test_wait_ends(sim):
    start = time.monotonic()
    with pytest.raises(FileNotFoundError):
        opm.Monitor(MISSING_PORT, wait=0.3)
    assert time.monotonic() - start >= 0.3
    # A port that is there, held by another program, is no port to wait for.
    path = sim().port
    held = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        start = time.monotonic()
        with pytest.raises(BlockingIOError):
            opm.Monitor(path, wait=60)
        assert time.monotonic() - start < 30
    finally:
        os.close(held)
    with pytest.raises(ValueError):
        opm.Monitor(MISSING_PORT, wait=-1)


# ---- several objects, several threads --------------------------------------

def test_two_objects_on_one_port_do_not_close_each_others_port(sim):
    path = sim().port
    first = opm.Monitor(path)
    second = opm.Monitor(path)
    assert locked_elsewhere(path)
    second.close()
    assert locked_elsewhere(path)
    assert first.power_dbm() == -30.85
    with opm.Monitor(path) as third:
        assert third.serial == "SIM0001"
    assert first.serial == "SIM0001"
    first.close()
    assert not locked_elsewhere(path)
    with opm.Monitor(path) as again:
        assert again.model == "SU12 A0B"
    assert not locked_elsewhere(path)


def run_threads(count, work):
    failures = []

    def run(index):
        try:
            work(index)
        except BaseException as error:  # reported below, with its thread
            failures.append((index, error))

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(timeout=120)
    assert not any(thread.is_alive() for thread in threads), "a thread hangs"
    assert failures == []


def test_one_monitor_from_several_threads(unit):
    def work(index):
        for _ in range(50):
            assert unit.power_dbm() == -30.85
            assert unit.serial == "SIM0001"
            assert unit.read().status == "ok"

    run_threads(4, work)
    assert unit.last_error == ""


def test_several_monitors_from_several_threads(sim):
    """Each thread reads its own unit and sometimes the others': every value
    belongs to the unit it was read from."""
    units = [sim("--serial", f"SIM{i}", "--power", f"-{20 + i}") for i in range(4)]
    monitors = [opm.Monitor(u.port) for u in units]
    # A second object on each port, used by the thread beside.
    shared = [opm.Monitor(u.port) for u in units]
    try:
        def work(index):
            for turn in range(40):
                mine = (index + turn % 2) % len(units)
                monitor = monitors[mine] if turn % 2 == 0 else shared[mine]
                assert monitor.serial == f"SIM{mine}"
                assert monitor.power_dbm() == -(20 + mine)

        run_threads(len(units), work)
    finally:
        for monitor in monitors + shared:
            monitor.close()
    assert not any(locked_elsewhere(u.port) for u in units)


def test_a_failure_on_one_thread_is_that_threads_alone(sim):
    """One thread times out on a silent unit while another reads a good
    one: the good readings never raise, the silent unit always does."""
    good, silent = opm.Monitor(sim().port), opm.Monitor(sim("--silent", "rdpwr").port)
    try:
        def work(index):
            if index == 0:
                with pytest.raises(opm.OpmTimeout):
                    silent.power_dbm()
            else:
                deadline = time.monotonic() + 1.0
                while time.monotonic() < deadline:
                    assert good.power_dbm() == -30.85

        run_threads(2, work)
    finally:
        good.close()
        silent.close()
