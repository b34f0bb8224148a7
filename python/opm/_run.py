"""Acquisitions through the library's unit supervisor (opm.h, "A unit in a
long run"): the one policy of the tools, for Monitor.stream() and
readings().

The library opens and identifies the unit, keeps the schedule, asks the
mode at most about a second before a reading, notices a lost port from its
failure kind, opens it again once a second by the name it was given (an
`absent` row per reading due meanwhile, on time), identifies the unit
again and says what changed in a `reconnected` row. This module only pulls
the rows (nextSupervisorRow, in short waits, so that Ctrl-C and close()
land between them) and turns them into Reading objects; on_error says
which rows the caller sees.
"""
import ctypes
import datetime
import logging
from typing import TYPE_CHECKING, Any, Callable, Iterator, List, Optional

from ._errors import CallStatus, FailureKind, OpmError, error_class
from ._readings import ABSENT, ABSOLUTE, DB, DBM, FAILED, RECONNECTED, RELATIVE, Reading, Readings

if TYPE_CHECKING:  # pragma: no cover
    from ._monitor import Monitor

#: What an acquisition does with a failed reading.
ON_ERROR = ("raise", "record", "skip")
#: The longest wait for a row in one call into the library, in ms.
_WAIT_MS = 100

Progress = Callable[[int, Optional[int], Optional[Reading]], None]

log = logging.getLogger("opm")

# Row statuses, as opm.h numbers them (OPM_ROW_).
_STATUS_WORDS = ("ok", "below-floor", "no-reading", FAILED, RECONNECTED, ABSENT)
_ROW_OK, _ROW_FAILED, _ROW_RECONNECTED = 0, 3, 4


class RunOptions(ctypes.Structure):
    _fields_ = [("interval", ctypes.c_double), ("duration", ctypes.c_double), ("count", ctypes.c_longlong),
                ("average", ctypes.c_int), ("keepGoing", ctypes.c_int), ("readSettings", ctypes.c_int),
                ("reserved", ctypes.c_int), ("expectSerial", ctypes.c_char_p)]


class Row(ctypes.Structure):
    _fields_ = [("timeMs", ctypes.c_longlong), ("tick", ctypes.c_longlong), ("value", ctypes.c_double),
                ("floorDbm", ctypes.c_double), ("status", ctypes.c_int), ("kind", ctypes.c_int),
                ("relative", ctypes.c_int), ("modeKnown", ctypes.c_int), ("opening", ctypes.c_int),
                ("reserved", ctypes.c_int), ("serial", ctypes.c_char * 64), ("message", ctypes.c_char * 256)]


def checked_on_error(on_error: str) -> str:
    if on_error not in ON_ERROR:
        raise ValueError(f"on_error must be one of {', '.join(map(repr, ON_ERROR))}, not {on_error!r}")
    return on_error


def _kind(value: int) -> FailureKind:
    try:
        return FailureKind(value)
    except ValueError:
        return FailureKind.OTHER


def reading_of(row: Row, port: str) -> Reading:
    """The Reading of one row of the library."""
    # Whole seconds and the milliseconds apart: a float of ms since 1970
    # could round the time stamp down by one.
    when = datetime.datetime.fromtimestamp(row.timeMs // 1000, datetime.timezone.utc).replace(
        microsecond=(row.timeMs % 1000) * 1000)
    status = _STATUS_WORDS[row.status] if 0 <= row.status < len(_STATUS_WORDS) else FAILED
    message = row.message.decode("utf-8", "replace")
    serial = row.serial.decode("utf-8", "replace")
    if status in (FAILED, ABSENT, RECONNECTED):
        kind = _kind(row.kind) if status != RECONNECTED else None
        return Reading(when, None, "", "", status, kind, message, port, serial)
    mode = RELATIVE if row.relative else ABSOLUTE
    unit = DB if row.relative else DBM
    value = round(row.value, 2) if row.status == _ROW_OK else None
    return Reading(when, value, unit, mode, status, None, message, port, serial)


class Run:
    """One acquisition: the library's supervisor of the monitor's port.
    stop() may come from any thread (close() of the monitor does it)."""

    def __init__(self, monitor: "Monitor", name: bytes, count: Optional[int], interval: float, on_error: str):
        self.lib: Any = monitor._lib
        self.port = monitor.port
        self.on_error = on_error
        options = RunOptions(interval=interval, duration=0.0, count=count or 0, average=1,
                             keepGoing=0 if on_error == "raise" else 1, readSettings=0, reserved=0, expectSerial=None)
        self.handle = self.lib.startSupervisor(name, ctypes.byref(options))
        if not self.handle:
            if self.lib.getCallStatus() == CallStatus.REFUSED:
                raise ValueError(f"{self.port}: the acquisition was refused (options out of range)")
            raise OpmError(f"{self.port}: no acquisition could be started (out of memory)", port=self.port)
        self.last_serial: Optional[str] = None

    def stop(self) -> None:
        handle = self.handle
        if handle:
            self.lib.stopSupervisor(handle)

    def free(self) -> None:
        handle, self.handle = self.handle, None
        if handle:
            self.lib.freeSupervisor(handle)

    def rows(self) -> Iterator[Reading]:
        """Every row of the run, as it comes; ends with the run."""
        row = Row()
        while True:
            handle = self.handle
            if not handle:
                return
            got = self.lib.nextSupervisorRow(handle, ctypes.byref(row), _WAIT_MS)
            if got < 0:
                return
            if got == 0:
                continue
            reading = reading_of(row, self.port)
            self.last_serial = reading.serial
            yield reading

    def due(self) -> Iterator[List[Reading]]:
        """The rows of each reading due, as on_error says: a reconnected row
        rides with the reading after it; a failure raises ("raise"), or is
        left out ("skip"). A port that is no serial port always raises."""
        pending: List[Reading] = []
        for reading in self.rows():
            if reading.status == RECONNECTED:
                log.warning("%s: %s", self.port, reading.message)
                if self.on_error != "skip":
                    pending.append(reading)
                continue
            if reading.status in (FAILED, ABSENT):
                if self.on_error == "raise" or reading.kind == FailureKind.NOT_A_SERIAL_PORT:
                    raise self.error(reading)
                if self.on_error == "skip":
                    yield pending
                    pending = []
                    continue
            pending.append(reading)
            yield pending
            pending = []

    def error(self, reading: Reading) -> OpmError:
        kind = reading.kind or FailureKind.OTHER
        return error_class(kind)(f"{self.port}: power reading failed", reading.message, CallStatus.FAILED,
                                 self.port, kind)


def collect(items: Iterator[List[Reading]], count: int, progress: Optional[Progress]) -> Readings:
    """The rows of `items` as Readings; Ctrl-C returns those taken so far
    (marked interrupted), a failure raised carries them."""
    rows: List[Reading] = []
    done = 0
    try:
        for taken in items:
            done += 1
            rows += taken
            if progress is not None:
                progress(done, count, taken[-1] if taken else None)
    except KeyboardInterrupt:
        return Readings(rows, interrupted=True)
    except OpmError as error:
        error.readings = Readings(rows)
        raise
    return Readings(rows)
