"""Monitor: one unit on a serial port, through libopm's port-keyed functions.

Whether a call failed is decided by the library's call status alone
(getCallStatus(), per thread), never by the value or by comparing last-error
texts: a failure raises, a refusal on the host raises OpmRefused, a value is
a value. What a failure says is the library's last-error text, which every
failed call records, read under the port's lock so that it is that call's.
"""
import ctypes
import datetime
import math
import operator
import os
import threading
import time
from typing import Dict, Iterator, NamedTuple, Optional, Tuple, Union

from ._errors import CallStatus, FailureKind, OpmError, OpmPortLost, OpmRefused, OpmTimeout
from ._library import load_library

__all__ = ["Monitor", "Reading", "assign_channel", "known_wavelengths",
           "FAST", "SLOW", "ABSOLUTE", "RELATIVE", "P1", "P2", "DBM", "DB",
           "NO_READING", "BELOW_FLOOR"]

# The value words, as the `opm` tool writes them.
FAST = "f"
SLOW = "s"
ABSOLUTE = "abs"
RELATIVE = "rel"
P1 = "p1"
P2 = "p2"
# The unit of a reading: dBm in absolute mode, dB (a ratio) in relative mode.
DBM = "dBm"
DB = "dB"

# getPower()'s markers, as opm.h defines them (OPM_NO_READING,
# OPM_BELOW_FLOOR); a test holds the two in step.
NO_READING = 100.0
BELOW_FLOOR = 101.0

# Texts are at most 254 bytes; one more for the terminator.
_TEXT_SIZE = 256
# The exception of each failure kind; OpmError for the others.
_RAISED_FOR = {FailureKind.TIMEOUT: OpmTimeout, FailureKind.PORT_LOST: OpmPortLost}
_RATES = {FAST: b"f", SLOW: b"s"}
_MODES = {ABSOLUTE: b"a", RELATIVE: b"r"}
_POLARIZATIONS = {P1: 1, P2: 2}
_UNITS = {ABSOLUTE: DBM, RELATIVE: DB}
_STATUS_OF_MARKER = {NO_READING: "no-reading", BELOW_FLOOR: "below-floor"}


class Reading(NamedTuple):
    """One reading of the unit.

    `time` is when it arrived (UTC, time-zone aware); `value` the reading
    in `unit`, or None when the unit gave no number (`status` says why);
    `mode` the measurement mode it was taken in."""

    time: datetime.datetime
    #: dBm in absolute mode, dB in relative mode; None unless status is "ok".
    value: Optional[float]
    #: "dBm" or "dB".
    unit: str
    #: "abs" or "rel".
    mode: str
    #: "ok", "below-floor" (below what the model can measure) or
    #: "no-reading" (the model gives no power reading).
    status: str

    @property
    def watts(self) -> Optional[float]:
        """The power in watts; None in relative mode (a ratio has no
        watts) and when there is no value."""
        if self.value is None or self.mode != ABSOLUTE:
            return None
        return 10.0 ** (self.value / 10.0) / 1000.0


class _Port:
    """What all Monitor objects on one port name share: the library's one
    monitor for that name, how many objects use it, the lock that keeps a
    call, its status and its last-error text together, and the measurement
    mode last seen."""

    __slots__ = ("key", "users", "lock", "mode")

    def __init__(self, key: bytes):
        self.key = key
        self.users = 0
        self.lock = threading.Lock()
        self.mode: Optional[str] = None


_ports: Dict[bytes, _Port] = {}
_ports_lock = threading.Lock()


def _read_text(function, key: bytes) -> str:
    buffer = ctypes.create_string_buffer(_TEXT_SIZE)
    length = function(key, buffer, _TEXT_SIZE)
    return buffer.raw[:min(length, _TEXT_SIZE)].decode("ascii", "replace")


def _integers(function, *args) -> Tuple[int, ...]:
    size = 16
    while True:
        buffer = (ctypes.c_int * size)()
        count = function(*args, buffer, size)
        if count <= size:
            return tuple(buffer[:count])
        size = count


def known_wavelengths() -> Tuple[int, ...]:
    """The wavelengths in nm the library knows, whatever the model: (1550,
    1310, 1480, 850, 980)."""
    return _integers(load_library().getKnownWavelengths)


def assign_channel(serial: str, channel: int) -> None:
    """Gives the unit with this serial number the channel number `channel`
    (1 or more; 0 removes it) for the whole library. Raises OpmRefused (a
    ValueError) for a negative channel, TypeError for one that is not an
    integer."""
    if isinstance(channel, bool):
        raise TypeError(f"channel must be an integer, not {channel!r}")
    channel = operator.index(channel)
    lib = load_library()
    if lib.assignChannel(serial.encode(), channel) != 1 or lib.getCallStatus() != CallStatus.OK:
        raise OpmRefused(f"channel must be 0 or more, not {channel}")


class Monitor:
    """The unit on one serial port.

        with opm.Monitor("/dev/ttyUSB0") as unit:
            print(unit.model, unit.serial, unit.power_dbm())

    Monitor(port) opens the port (57600 baud, held for this process) and
    the library reads the unit's model once; it raises OpmError with the
    library's reason when the port cannot be opened. Further Monitor objects
    on the same port name in this process share that one monitor: the port
    closes when the last of them is closed.

    Every failure raises, the class chosen by the library's failure kind
    (`kind`, a FailureKind): OpmTimeout when the unit did not answer in 2 s,
    OpmPortLost (also a ConnectionError) when the port went away, OpmError
    for any other failure (its `last_error` is the monitor's time-stamped
    text, for people), OpmRefused (also a ValueError) for a value or a
    capability refused on the host with nothing sent, TypeError for a value
    of the wrong type. No failure value is ever returned as a reading.

    Threads: a Monitor, and several on one port or on different ports, may
    be used from several threads at once. Calls on one unit take turns
    (each waits for the one under way); calls on different units run side
    by side.
    """

    def __init__(self, port: Union[str, bytes, "os.PathLike[str]"], library: Optional[str] = None):
        self._lib = load_library(library) if library else load_library()
        self.port: str = os.fsdecode(port)
        key = os.fsencode(port)
        self._identity: Optional[Tuple[str, str]] = None
        with _ports_lock:
            shared = _ports.get(key)
            if shared is None:
                shared = self._open(key)
                _ports[key] = shared
            shared.users += 1
        self._port: Optional[_Port] = shared

    def _open(self, key: bytes) -> _Port:
        lib = self._lib
        if lib.openMonitor(key) != 1:
            raise OpmError(f"{self.port}: no monitor could be created (out of memory)", port=self.port)
        if lib.getCallStatus() == CallStatus.OK:
            return _Port(key)
        # The port did not open, or the unit did not give its model: a
        # monitor without its model would fail every setting later, so it
        # goes now, with the reason.
        kind = lib.getFailureKind()
        opened = lib.isOpen(key)
        error = _read_text(lib.getLastError, key)
        lib.closeMonitor(key)
        if not opened:
            raise self._exception(f"{self.port}: cannot open", error, kind=kind)
        raise self._exception(f"{self.port}: no model from the unit", error, kind=kind)

    # ---- Lifecycle ----

    def close(self) -> None:
        """Closes this object; the port closes when no other Monitor object
        of this process uses it. Closing again does nothing. Raises OpmError
        when the system reports a failed close (the monitor is gone all the
        same)."""
        with _ports_lock:
            shared, self._port = self._port, None
            if shared is None:
                return
            shared.users -= 1
            if shared.users > 0:
                return
            del _ports[shared.key]
            # A call under way on another thread ends first.
            with shared.lock:
                closed = self._lib.closeMonitor(shared.key)
        if closed != 1:
            raise OpmError(f"{self.port}: closing failed", port=self.port)

    @property
    def closed(self) -> bool:
        """Whether this object is closed (or its port did not stay open)."""
        shared = self._port
        return shared is None or not self._lib.isOpen(shared.key)

    def __enter__(self) -> "Monitor":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __repr__(self) -> str:
        if self._port is None:
            return f"<opm.Monitor port={self.port!r} closed>"
        if self._identity is None:
            try:
                self._identity = (self.model, self.serial)
            except OpmError:
                return f"<opm.Monitor port={self.port!r} (no answer)>"
        model, serial = self._identity
        return f"<opm.Monitor port={self.port!r} model={model!r} serial={serial!r}>"

    def flush(self) -> None:
        """Discards what waits in the port's input and output queues."""
        if self._call(self._lib.flush, "flush") != 1:
            raise OpmError(f"{self.port}: flush refused by the system", port=self.port)

    # ---- Plumbing ----

    def _exception(self, what: str, last_error: str, status: CallStatus = CallStatus.FAILED,
                   kind: int = FailureKind.NONE) -> OpmError:
        """The exception for a failure of `kind` (the library's code): the
        class is chosen by the code, never by the text."""
        kind = FailureKind(kind)
        return _RAISED_FOR.get(kind, OpmError)(what, last_error, status, self.port, kind)

    def _failure(self, shared: _Port, status: int, what: str) -> OpmError:
        """The exception for a call that ended with `status` (not OK); runs
        under the port's lock, right after the call, so the kind and the
        last-error text are that call's."""
        if status == CallStatus.REFUSED:
            return OpmRefused(f"{self.port}: {what} refused", self.port)
        if status == CallStatus.NO_MONITOR:
            return OpmError(f"{self.port}: no monitor (closed)", "", CallStatus.NO_MONITOR, self.port)
        # Asked before the last-error text, which is a call of its own.
        kind = self._lib.getFailureKind()
        return self._exception(f"{self.port}: {what} failed", _read_text(self._lib.getLastError, shared.key),
                               CallStatus(status), kind)

    def _closed_error(self) -> OpmError:
        return OpmError(f"{self.port}: the monitor is closed", "", CallStatus.NO_MONITOR, self.port)

    def _call(self, function, what: str, *args):
        """Calls `function` on this port and hands back its result, or
        raises for the status it ended with. A failed call always leaves
        its own last-error text, read here under the port's lock."""
        shared = self._port
        if shared is None:
            raise self._closed_error()
        with shared.lock:
            result = function(shared.key, *args)
            status = self._lib.getCallStatus()
            if status != CallStatus.OK:
                raise self._failure(shared, status, what)
        return result

    def _text(self, name: str, what: str) -> str:
        buffer = ctypes.create_string_buffer(_TEXT_SIZE)
        length = self._call(getattr(self._lib, name), what, buffer, _TEXT_SIZE)
        return buffer.raw[:min(length, _TEXT_SIZE)].decode("ascii", "replace")

    # ---- Failures ----

    @property
    def last_error(self) -> str:
        """The monitor's most recent failure ("" when there was none): a
        local time stamp, one blank and the message."""
        shared = self._port
        if shared is None:
            return ""
        with shared.lock:
            return _read_text(self._lib.getLastError, shared.key)

    # ---- Identity ----

    @property
    def model(self) -> str:
        """The model designation, such as "AB1C 2D3E" (asks the unit)."""
        return self._text("getModel", "model query")

    @property
    def serial(self) -> str:
        """The serial number; "" when the unit names none (asks the unit)."""
        return self._text("getSerial", "serial number query")

    @property
    def revision(self) -> str:
        """The revision text (it may span lines); "" when there is none."""
        return self._text("getRevInfo", "revision query")

    @property
    def channel(self) -> int:
        """The channel number assigned to the unit's serial number
        (assign_channel()), 0 for none."""
        return self._call(self._lib.getChannel, "channel query")

    @property
    def battery(self) -> int:
        """The battery level as the unit reports it."""
        return self._call(self._lib.getBatteryPower, "battery query")

    # ---- Power ----

    def _raw_power(self) -> float:
        """getPower's value, markers included; raises for a failure. The
        loop of a fast reader runs through here, so it is written out
        rather than going through _call."""
        shared = self._port
        if shared is None:
            raise self._closed_error()
        lib = self._lib
        with shared.lock:
            value = lib.getPower(shared.key)
            status = lib.getCallStatus()
            if status:
                raise self._failure(shared, status, "power reading")
        return value

    def power_dbm(self) -> Optional[float]:
        """The reading, to two decimals: dBm in absolute mode, dB in
        relative mode (see `mode`). None when there is no number to give:
        the reading lies below what the model can measure, or the model
        gives no power reading at all (read() tells the two apart)."""
        value = self._raw_power()
        if value == NO_READING or value == BELOW_FLOOR:
            return None
        return value

    def power_w(self) -> Optional[float]:
        """The power in watts (None as for power_dbm()). In relative mode
        the reading is a ratio in dB, which has no watts: OpmRefused."""
        if self._current_mode() != ABSOLUTE:
            raise OpmRefused(f"{self.port}: relative mode gives a ratio in dB, not a power", self.port)
        value = self.power_dbm()
        return None if value is None else 10.0 ** (value / 10.0) / 1000.0

    def read(self) -> Reading:
        """One reading with its UTC time stamp, value, unit and mode. The
        mode is asked once and then remembered (setting or reading `mode`
        renews it)."""
        mode = self._current_mode()
        value = self._raw_power()
        now = datetime.datetime.now(datetime.timezone.utc)
        marker = _STATUS_OF_MARKER.get(value)
        if marker:
            return Reading(now, None, _UNITS[mode], mode, marker)
        return Reading(now, value, _UNITS[mode], mode, "ok")

    def stream(self, count: Optional[int] = None, interval: float = 0.0) -> Iterator[Reading]:
        """Yields `count` readings (without end for None), one every
        `interval` seconds: the first at once, the next on a steady
        schedule; a reading that comes late starts the schedule again from
        then rather than catching up with a burst. A failed reading raises
        out of the loop, which ends it."""
        count, interval = _checked_count(count), _checked_interval(interval)
        taken = 0
        due = time.monotonic()
        while count is None or taken < count:
            if taken:
                due += interval
                now = time.monotonic()
                if due > now:
                    time.sleep(due - now)
                else:
                    due = now
            yield self.read()
            taken += 1

    def readings(self, count: int, interval: float = 0.0):
        """`count` readings as stream() takes them. With numpy installed: a
        structured array with the fields `time` (datetime64[us], UTC),
        `value` (float64, NaN where there is no value), `unit`, `mode` and
        `status`. Without numpy: a list of Reading."""
        if count is None:
            raise ValueError("readings() needs a count; stream() reads without end")
        taken = list(self.stream(count, interval))
        try:
            import numpy
        except ImportError:
            return taken
        rows = [(r.time.replace(tzinfo=None), math.nan if r.value is None else r.value, r.unit, r.mode, r.status)
                for r in taken]
        return numpy.array(rows, dtype=[("time", "datetime64[us]"), ("value", "f8"), ("unit", "U3"),
                                        ("mode", "U3"), ("status", "U11")])

    # ---- Settings ----

    @property
    def wavelength(self) -> int:
        """The wavelength in nanometres. Setting one the model does not
        support raises OpmRefused, a value that is not an integer
        TypeError; nothing is sent then."""
        return self._call(self._lib.getWavelength, "wavelength query")

    @wavelength.setter
    def wavelength(self, nanometres: int) -> None:
        if isinstance(nanometres, bool):
            raise TypeError(f"wavelength must be an integer number of nm, not {nanometres!r}")
        try:
            value = operator.index(nanometres)
        except TypeError:
            raise TypeError(f"wavelength must be an integer number of nm, not {nanometres!r}") from None
        if not -2**31 <= value < 2**31:
            raise OpmRefused(f"{self.port}: wavelength {value} nm is not supported by this model", self.port)
        try:
            self._call(self._lib.setWavelength, f"wavelength {value} nm", value)
        except OpmRefused:
            raise OpmRefused(f"{self.port}: wavelength {value} nm is not supported by this model (it supports "
                             f"{', '.join(map(str, self.supported_wavelengths))} nm)", self.port) from None

    @property
    def supported_wavelengths(self) -> Tuple[int, ...]:
        """The wavelengths in nm the unit's model supports (from its model
        designation; nothing is sent)."""
        shared = self._port
        if shared is None:
            raise self._closed_error()
        with shared.lock:
            return _integers(self._lib.getSupportedWavelengths, shared.key)

    @property
    def rate(self) -> str:
        """The sample rate: FAST ("f") or SLOW ("s")."""
        code = self._call(self._lib.getSampleRate, "sample rate query")
        return code.decode()

    @rate.setter
    def rate(self, word: str) -> None:
        self._call(self._lib.setSampleRate, f"sample rate {word!r}", _word(word, _RATES, "rate", self.port))

    @property
    def mode(self) -> str:
        """The measurement mode: ABSOLUTE ("abs", readings in dBm) or
        RELATIVE ("rel", readings in dB)."""
        shared = self._port
        code = self._call(self._lib.getMode, "mode query")
        mode = ABSOLUTE if code == b"a" else RELATIVE
        shared.mode = mode
        return mode

    @mode.setter
    def mode(self, word: str) -> None:
        shared = self._port
        self._call(self._lib.setMode, f"mode {word!r}", _word(word, _MODES, "mode", self.port))
        # The unit acknowledged; what it measures in is asked again at the
        # next reading, so that a unit that kept its mode is not labelled
        # with the one asked for.
        shared.mode = None

    def _current_mode(self) -> str:
        shared = self._port
        if shared is None:
            raise self._closed_error()
        return shared.mode or self.mode

    @property
    def polarization(self) -> str:
        """The polarization setting, P1 ("p1") or P2 ("p2"), on models that
        have it; on others OpmRefused, with nothing sent."""
        number = self._call(self._lib.getPolarization, "polarization query")
        return f"p{number}"

    @polarization.setter
    def polarization(self, word: str) -> None:
        self._call(self._lib.setPolarization, f"polarization {word!r}",
                   _word(word, _POLARIZATIONS, "polarization", self.port))


def _word(word, table, name: str, port: str):
    if not isinstance(word, str):
        raise TypeError(f"{name} must be one of {', '.join(map(repr, table))}, not {word!r}")
    try:
        return table[word]
    except KeyError:
        raise OpmRefused(f"{port}: {name} must be one of {', '.join(map(repr, table))}, not {word!r}",
                         port) from None


def _checked_count(count: Optional[int]) -> Optional[int]:
    if count is None:
        return None
    if isinstance(count, bool):
        raise TypeError(f"count must be an integer, not {count!r}")
    count = operator.index(count)
    if count < 0:
        raise ValueError(f"count must be 0 or more, not {count}")
    return count


def _checked_interval(interval: float) -> float:
    interval = float(interval)
    if not math.isfinite(interval) or interval < 0:
        raise ValueError(f"interval must be a finite number of seconds, 0 or more, not {interval!r}")
    return interval
