"""The ports that Monitor objects share: the library keeps one monitor per
port name, and every Monitor object of this process on a port uses that one.

The monitors are kept by the port's real path (symbolic links and ".."
resolved), so that two spellings of one port, or a by-id name and its ttyUSB
name, are one unit and one open port. The first object opens the port, the
last one closed (or collected, with a ResourceWarning) closes it; an object
that comes to an open port finds out first whether it went away unseen.
"""
import ctypes
import logging
import math
import os
import sys
import threading
import time
import warnings
from typing import Any, Dict, Optional, Tuple

from ._errors import CallStatus, FailureKind, OpmError, error_class

# The library monitor's time limit of an exchange unless an object sets
# another, in ms (OPM_TIME_LIMIT_DEFAULT_MS of opm.h).
DEFAULT_LIMIT_MS = 2000
# Texts are at most 254 bytes; one more for the terminator.
TEXT_SIZE = 256
# How often Monitor(wait=...) tries a port that is not there yet.
_WAIT_STEP = 0.1

_log = logging.getLogger("opm")


def failure_kind(value: int) -> FailureKind:
    try:
        return FailureKind(value)
    except ValueError:
        return FailureKind.OTHER


def port_key(port: str) -> bytes:
    """The name the library's monitor is registered under: the port's real
    path on POSIX systems (a Windows COM name, and a network address such as
    rfc2217://HOST:PORT or socket://HOST:PORT, is taken as it is). The empty
    name stays empty (no port), not the current folder."""
    if os.name == "posix" and port and "://" not in port:
        return os.fsencode(os.path.realpath(port))
    return os.fsencode(port)


class SharedPort:
    """What all Monitor objects on one port share: the library's one
    monitor for it, how many objects use it, the lock that keeps a call,
    its status, its kind and its last-error text together, and what the
    policy remembers of the unit (the mode and when it was asked, the
    serial number)."""

    __slots__ = ("path", "key", "users", "lock", "registered", "lost", "lost_text", "mode", "mode_time", "serial",
                 "limit")

    def __init__(self, key: bytes):
        #: The port's real path, which the objects of one port share.
        self.path = key
        #: The name of the library's monitor: the real path, or the name an
        #: acquisition gave the library (which opens it again by that name).
        self.key = key
        self.users = 0
        self.lock = threading.Lock()
        #: Whether the library has a monitor for `key` that we opened.
        self.registered = False
        #: Whether that monitor was closed because its port went away.
        self.lost = False
        self.lost_text = ""
        self.mode: Optional[str] = None
        self.mode_time = -math.inf
        self.serial: Optional[str] = None
        #: The library monitor's time limit in ms, as the last object that
        #: called set it.
        self.limit = DEFAULT_LIMIT_MS


_ports: Dict[bytes, SharedPort] = {}
# Reentrant: the garbage collector may run a finalizer (collected) on a
# thread that holds it. A port's own lock is never taken by a finalizer
# while a live object uses that port (its count stays above 0).
ports_lock = threading.RLock()


def read_text(function: Any, key: bytes) -> str:
    buffer = ctypes.create_string_buffer(TEXT_SIZE)
    length = int(function(key, buffer, TEXT_SIZE))
    return buffer.raw[:min(length, TEXT_SIZE)].decode("ascii", "replace")


def integers(function: Any, *args: Any) -> Tuple[int, ...]:
    size = 16
    while True:
        buffer = (ctypes.c_int * size)()
        count = int(function(*args, buffer, size))
        if count <= size:
            return tuple(buffer[:count])
        size = count


def open_port(lib: Any, shared: SharedPort, port: str) -> None:
    """Registers the library's monitor for `shared` (under its lock), or
    raises with the library's reason, leaving nothing registered."""
    key = shared.key
    if lib.openMonitor(key) != 1:
        raise OpmError(f"{port}: no monitor could be created (out of memory)", port=port)
    if lib.getCallStatus() == CallStatus.OK:
        shared.registered, shared.lost, shared.lost_text = True, False, ""
        shared.mode, shared.mode_time, shared.serial = None, -math.inf, None
        shared.limit = DEFAULT_LIMIT_MS
        return
    # The port did not open, or the unit did not give its model: a
    # monitor without its model would refuse every setting later, so it
    # goes now, with the reason.
    kind = failure_kind(lib.getFailureKind())
    opened = lib.isOpen(key)
    error = read_text(lib.getLastError, key)
    lib.closeMonitor(key)
    what = "no model from the unit" if opened else "cannot open"
    raise error_class(kind)(f"{port}: {what}", error, CallStatus.FAILED, port, kind)


def drop(lib: Any, shared: SharedPort, text: str) -> None:
    """Closes the monitor of a port that went away (under its lock)."""
    lib.closeMonitor(shared.key)
    shared.registered, shared.lost, shared.lost_text = False, True, text


def acquire(lib: Any, port: str) -> SharedPort:
    """The shared port for `port`, opened (or found open) for one more
    user. An open port that other objects use is identified again first:
    one that went away unseen is opened afresh."""
    key = port_key(port)
    with ports_lock:
        shared = _ports.get(key)
        if shared is None:
            shared = _ports[key] = SharedPort(key)
        shared.users += 1
    try:
        with shared.lock:
            if not shared.registered:
                open_port(lib, shared, port)
            else:
                buffer = ctypes.create_string_buffer(TEXT_SIZE)
                length = lib.getSerial(shared.key, buffer, TEXT_SIZE)
                status = lib.getCallStatus()
                if status == CallStatus.OK:
                    shared.serial = buffer.raw[:min(length, TEXT_SIZE)].decode("ascii", "replace")
                elif status == CallStatus.FAILED and failure_kind(lib.getFailureKind()) == FailureKind.PORT_LOST:
                    drop(lib, shared, read_text(lib.getLastError, shared.key))
                    _log.warning("%s: the port was lost; opening it again", port)
                    open_port(lib, shared, port)
    except BaseException:
        release(lib, shared)
        raise
    return shared


def release(lib: Any, shared: SharedPort) -> bool:
    """One user less; the last one closes the port. False when the system
    reported a failed close (the monitor is gone all the same)."""
    with ports_lock:
        shared.users -= 1
        if shared.users > 0:
            return True
    closed = True
    # A call under way on another thread ends first. An object that takes
    # the port meanwhile waits for the lock, finds it closed, and opens it.
    with shared.lock:
        if shared.users == 0 and shared.registered:
            shared.registered = False
            closed = lib.closeMonitor(shared.key) == 1
    with ports_lock:
        if shared.users == 0 and _ports.get(shared.path) is shared:
            del _ports[shared.path]
    return closed


class Share:
    """The port an object holds, for its finalizer (which must not hold
    the object), and the line of the caller's code that opened it."""

    __slots__ = ("port", "where")

    def __init__(self, port: Optional[SharedPort]):
        self.port = port
        self.where = caller()


_PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def caller() -> Tuple[str, int, Dict[str, Any]]:
    """The file, line and module globals of the first frame outside this
    package: the user's line that opened a Monitor."""
    frame = sys._getframe(1)
    while frame.f_back is not None and os.path.dirname(os.path.abspath(frame.f_code.co_filename)) == _PACKAGE_DIR:
        frame = frame.f_back
    return frame.f_code.co_filename, frame.f_lineno, frame.f_globals


def collected(lib: Any, share: Share, name: str) -> None:
    shared, share.port = share.port, None
    if shared is None:
        return
    # Collection runs wherever the last reference went, or in the cyclic
    # collector: the warning names the line of the caller's code that opened
    # the monitor instead.
    filename, lineno, module_globals = share.where
    try:
        warnings.warn_explicit(f"unclosed opm.Monitor on {name!r}: closed as it was collected", ResourceWarning,
                               filename, lineno, module=module_globals.get("__name__"),
                               registry=module_globals.setdefault("__warningregistry__", {}))
    finally:
        release(lib, shared)


def acquire_waiting(lib: Any, port: str, wait: float) -> SharedPort:
    """acquire(), tried again every _WAIT_STEP for up to `wait` seconds
    while the port is missing or not yet ours to open."""
    deadline = time.monotonic() + wait
    while True:
        try:
            return acquire(lib, port)
        except OpmError as error:
            left = deadline - time.monotonic()
            if error.kind not in (FailureKind.NO_SUCH_PORT, FailureKind.NO_PERMISSION) or left <= 0:
                raise
        time.sleep(min(_WAIT_STEP, left))
