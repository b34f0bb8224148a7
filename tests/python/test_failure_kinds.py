"""Every failure kind from a real cause, as the package raises it: the
exception's class and its `kind` come from the library's code, and the C
functions' codes reach Python as they are."""
import fcntl
import os
import threading

import pytest

import opm

MISSING_PORT = "/dev/opm-kind-no-such-port"


def _held(path):
    """A descriptor of `path` holding its exclusive lock, as another program
    holding the port would."""
    fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return fd


@pytest.mark.parametrize("options, call, raised, kind", [
    (["--silent", "rdpwr"], lambda unit: unit.power_dbm(), opm.OpmTimeout, opm.FailureKind.TIMEOUT),
    (["--hang-up-at", "2"], lambda unit: unit.power_dbm(), opm.OpmPortLost, opm.FailureKind.PORT_LOST),
    (["--garbage", "rdpwr"], lambda unit: unit.power_dbm(), opm.OpmError, opm.FailureKind.BAD_REPLY),
], ids=["silent-unit", "hang-up", "junk"])
def test_a_failed_call_raises_by_its_kind(sim, options, call, raised, kind):
    with opm.Monitor(sim(*options).path) as unit:
        with pytest.raises(raised) as caught:
            call(unit)
        assert caught.value.kind == kind
        assert caught.value.status == opm.CallStatus.FAILED
    assert isinstance(caught.value, opm.OpmError)
    if kind == opm.FailureKind.TIMEOUT:
        assert isinstance(caught.value, TimeoutError)
    if kind == opm.FailureKind.PORT_LOST:
        assert isinstance(caught.value, ConnectionError)


def _unreadable_file(folder):
    path = os.path.join(folder, "port")
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0))
    return path


@pytest.mark.parametrize("port, kind", [
    ("held", opm.FailureKind.PORT_BUSY),
    ("missing", opm.FailureKind.NO_SUCH_PORT),
    ("devnull", opm.FailureKind.NOT_A_SERIAL_PORT),
    ("unreadable", opm.FailureKind.NO_PERMISSION),
    ("unreadable-model", opm.FailureKind.BAD_REPLY),
])
def test_an_open_that_fails_raises_with_its_kind(sim, tmp_path, port, kind):
    held = None
    if port == "held":
        path = sim().path
        held = _held(path)
    elif port == "missing":
        path = MISSING_PORT
    elif port == "devnull":
        path = "/dev/null"
    elif port == "unreadable":
        if os.geteuid() == 0:
            pytest.skip("permissions do not bind this user")
        path = _unreadable_file(str(tmp_path))
    else:
        path = sim("--garbage", "rdinfo").path
    try:
        with pytest.raises(opm.OpmError) as caught:
            opm.Monitor(path)
        assert caught.value.kind == kind, caught.value
    finally:
        if held is not None:
            os.close(held)


def test_the_c_functions_give_the_kinds_and_the_ports_outcome(sim):
    """A model that could not be read: the port-keyed functions, as a
    LabVIEW program calls them, report "model unknown" for a setting that
    needs it, with nothing sent; any thread reads the port's outcome."""
    lib = opm.load_library()
    port = sim("--garbage", "rdinfo").path.encode()
    assert lib.openMonitor(port) == 1
    try:
        assert lib.getCallStatus() == opm.CallStatus.FAILED
        assert lib.getFailureKind() == opm.FailureKind.BAD_REPLY
        assert lib.setWavelength(port, 1550) == 0
        assert lib.getFailureKind() == opm.FailureKind.MODEL_UNKNOWN
        seen = []
        thread = threading.Thread(target=lambda: seen.append((lib.getFailureKind(), lib.getPortStatus(port),
                                                               lib.getPortFailureKind(port))))
        thread.start()
        thread.join()
        assert seen == [(opm.FailureKind.NONE, opm.CallStatus.FAILED, opm.FailureKind.MODEL_UNKNOWN)]
    finally:
        assert lib.closeMonitor(port) == 1
    assert lib.getPortStatus(port) == opm.CallStatus.NO_MONITOR
    assert lib.getPortFailureKind(port) == opm.FailureKind.NONE
