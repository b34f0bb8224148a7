"""Every failure kind from a real cause, as the package raises it: the
exception's class and its `kind` come from the library's code, and the C
functions' codes reach Python as they are."""
import errno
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


@pytest.mark.parametrize("options, raised, python, kind, number", [
    (["--silent", "rdpwr"], opm.OpmTimeout, TimeoutError, opm.FailureKind.TIMEOUT, errno.ETIMEDOUT),
    (["--hang-up-at", "2"], opm.OpmPortLost, ConnectionError, opm.FailureKind.PORT_LOST, errno.EIO),
    (["--garbage", "rdpwr"], opm.OpmError, OSError, opm.FailureKind.BAD_REPLY, errno.EPROTO),
], ids=["silent-unit", "hang-up", "junk"])
def test_a_failed_call_raises_by_its_kind(sim, options, raised, python, kind, number):
    path = sim(*options).port
    with opm.Monitor(path) as unit:
        with pytest.raises(raised) as caught:
            unit.power_dbm()
    error = caught.value
    assert isinstance(error, python) and isinstance(error, opm.OpmError)
    assert (error.kind, error.status) == (kind, opm.CallStatus.FAILED)
    assert (error.errno, error.strerror, error.filename) == (number, os.strerror(number), path)
    # The message is the library's, not OSError's "[Errno ...]".
    assert str(error).startswith(f"{path}: power reading failed: ")


def _unreadable_file(folder):
    path = os.path.join(folder, "port")
    os.close(os.open(path, os.O_CREAT | os.O_WRONLY, 0))
    return path


@pytest.mark.parametrize("port, kind, python, number", [
    ("held", opm.FailureKind.PORT_BUSY, BlockingIOError, errno.EBUSY),
    ("missing", opm.FailureKind.NO_SUCH_PORT, FileNotFoundError, errno.ENOENT),
    ("empty", opm.FailureKind.NO_SUCH_PORT, FileNotFoundError, errno.ENOENT),
    ("devnull", opm.FailureKind.NOT_A_SERIAL_PORT, OSError, errno.ENOTTY),
    ("folder", opm.FailureKind.NOT_A_SERIAL_PORT, OSError, errno.ENOTTY),
    ("unreadable", opm.FailureKind.NO_PERMISSION, PermissionError, errno.EACCES),
    ("unreadable-model", opm.FailureKind.BAD_REPLY, OSError, errno.EPROTO),
])
def test_an_open_that_fails_raises_with_its_kind(sim, tmp_path, port, kind, python, number):
    held = None
    if port == "held":
        path = sim().port
        held = _held(path)
    elif port == "missing":
        path = MISSING_PORT
    elif port == "empty":
        path = ""
    elif port == "devnull":
        path = "/dev/null"
    elif port == "folder":
        path = "/tmp"
    elif port == "unreadable":
        if os.geteuid() == 0:
            pytest.skip("permissions do not bind this user")
        path = _unreadable_file(str(tmp_path))
    else:
        path = sim("--garbage", "rdinfo").port
    try:
        with pytest.raises(opm.OpmError) as caught:
            opm.Monitor(path)
    finally:
        if held is not None:
            os.close(held)
    error = caught.value
    assert error.kind == kind, error
    assert type(error) is opm._errors.error_class(kind) and isinstance(error, python)
    assert (error.errno, error.strerror, error.filename) == (number, os.strerror(number), path or None)


def test_the_c_functions_give_the_kinds_and_the_ports_outcome(sim):
    """A model that could not be read: the port-keyed functions, as a
    LabVIEW program calls them, report "model unknown" for a setting that
    needs it, with nothing sent; any thread reads the port's outcome."""
    lib = opm.load_library()
    port = sim("--garbage", "rdinfo").port.encode()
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
