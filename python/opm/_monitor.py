"""Monitor: one unit on a serial port, through libopm's port-keyed functions.

Whether a call failed is decided by the library's call status alone
(getCallStatus(), per thread), and what kind of failure it was by its
failure kind (getFailureKind()), never by the value or by the words of a
last-error text: a failure raises, a refusal on the host raises OpmRefused,
a value is a value. What a failure says is the library's last-error text,
which every failed call records, read under the port's lock so that it is
that call's.

Monitor objects on one port share the library's monitor of it
(_shared_ports).
"""
import ctypes
import datetime
import logging
import math
import operator
import os
import time
import weakref
from typing import Any, Callable, Dict, Final, Iterator, List, Mapping, Optional, Tuple, TypeVar, Union

from ._errors import CallStatus, FailureKind, OpmError, OpmPortLost, OpmRefused, error_class
from ._library import load_library
from ._readings import ABSOLUTE, DB, DBM, RELATIVE, OnError, Reading, Readings, Status
from ._run import Progress, Run, checked_on_error, collect
from ._shared_ports import (DEFAULT_LIMIT_MS, TEXT_SIZE, Share, SharedPort, acquire, acquire_waiting, caller,
                            collected, drop, failure_kind, integers, open_port, port_key, ports_lock,
                            read_text, release)

__all__ = ["Monitor", "Reading", "Readings", "assign_channel", "known_wavelengths",
           "FAST", "SLOW", "ABSOLUTE", "RELATIVE", "P1", "P2", "DBM", "DB",
           "NO_READING", "BELOW_FLOOR", "OK", "NO_READING_STATUS", "BELOW_FLOOR_STATUS",
           "DEFAULT_TIMEOUT", "MIN_TIMEOUT", "MAX_TIMEOUT"]

# The value words, as the `opm` tool writes them.
FAST = "f"
SLOW = "s"
P1 = "p1"
P2 = "p2"

# getPower()'s markers, as opm.h defines them (OPM_NO_READING,
# OPM_BELOW_FLOOR); a test holds the two in step.
NO_READING = 100.0
BELOW_FLOOR = 101.0

# The status words of a reading (Reading.status) beside them: a value, the
# marker's two, and those of an acquisition's rows (FAILED, ABSENT,
# RECONNECTED).
OK: Final = "ok"
NO_READING_STATUS: Final = "no-reading"
BELOW_FLOOR_STATUS: Final = "below-floor"

# The library's time limit of an exchange, in seconds (OPM_TIME_LIMIT_ of
# opm.h, which a test holds in step): Monitor(timeout=...) takes one from
# MIN_TIMEOUT to MAX_TIMEOUT.
DEFAULT_TIMEOUT = 2.0
MIN_TIMEOUT = 0.1
MAX_TIMEOUT = 60.0

_RATES = {FAST: b"f", SLOW: b"s"}
_MODES = {ABSOLUTE: b"a", RELATIVE: b"r"}
_POLARIZATIONS = {P1: 1, P2: 2}
_UNITS = {ABSOLUTE: DBM, RELATIVE: DB}
# What getPowerReading() says a value is (opm.h's OPM_ROW_ numbers).
_STATUS_OF_POWER: Dict[int, Status] = {0: OK, 1: BELOW_FLOOR_STATUS, 2: NO_READING_STATUS}
#: The oldest a mode may be when a reading is labelled with it, in seconds.
MODE_AGE = 1.0

_log = logging.getLogger("opm")
_T = TypeVar("_T")


def known_wavelengths() -> Tuple[int, ...]:
    """The wavelengths in nm the library knows, whatever the model: (1550,
    1310, 1480, 850, 980)."""
    return integers(load_library().getKnownWavelengths)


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
    on the same port in this process, by any spelling of its name, share
    that one monitor: the port closes when the last of them is closed, or
    collected (with a ResourceWarning, as an unclosed file gives).

    `timeout` is the time limit of each exchange in seconds (2 unless
    given, from MIN_TIMEOUT to MAX_TIMEOUT; the model query of the open
    always has 2 s). `wait` is how long, in seconds, the open waits for a
    port that is not there yet (an adapter not plugged in, or one whose
    permissions udev has not set yet), trying it every 0.1 s; 0 (the
    default) raises at once.
    A unit on the network is named "rfc2217://HOST:PORT" (a serial device
    server or ser2net speaking RFC 2217) or "socket://HOST:PORT" (raw TCP),
    taken as the text is; neither has authentication or encryption. A
    refused connection or an unknown name raises OpmError of kind
    NO_SUCH_PORT, a dropped connection OpmPortLost.

    A port that goes away (unplugged, the unit switched off) closes the
    monitor: `closed` is True, every call raises OpmPortLost, and reopen()
    or a new Monitor opens the port again. After close(), every call raises
    ValueError, as a closed file does.

    Every failure raises an OpmError, an OSError whose `kind` is the
    FailureKind and whose `errno`, `strerror` and `filename` (the port) say
    the same: OpmTimeout (a TimeoutError) when the unit did not answer in
    time, OpmPortLost (a ConnectionError) for a lost port, at the open
    OpmNoSuchPort (a FileNotFoundError), OpmNoPermission (a PermissionError)
    and OpmPortBusy (a BlockingIOError: another program holds the port),
    OpmError for any other failure (its `last_error` is the monitor's
    time-stamped text), OpmRefused (also a ValueError) for a value or a
    capability refused on the host with nothing sent; TypeError for a value
    of the wrong type. No failure value is ever returned as a reading.

    Threads: a Monitor, and several on one port or on different ports, may
    be used from several threads at once. Calls on one unit take turns
    (each waits for the one under way); calls on different units run side
    by side.
    """

    def __init__(self, port: Union[str, bytes, "os.PathLike[str]"], library: Optional[str] = None, *,
                 timeout: Optional[float] = None, wait: float = 0.0):
        self._lib: Any = load_library(library) if library else load_library()
        self.port: str = os.fsdecode(port)
        self._identity: Optional[Tuple[str, str]] = None
        self._port: Optional[SharedPort] = None
        self._limit = DEFAULT_LIMIT_MS if timeout is None else _checked_timeout(timeout)
        # getPowerReading's second result (what the value is).
        self._what = ctypes.byref(ctypes.c_int())
        self._port = acquire_waiting(self._lib, self.port, _checked_seconds(wait, "wait"))
        self._share = Share(self._port)
        #: The acquisitions under way (close() ends them).
        self._runs: "weakref.WeakSet[Run]" = weakref.WeakSet()
        self._finalizer = weakref.finalize(self, collected, self._lib, self._share, self.port)
        if self._limit != DEFAULT_LIMIT_MS:
            try:
                self._apply_limit()
            except BaseException:
                self.close()
                raise

    # ---- Lifecycle ----

    def close(self) -> None:
        """Closes this object; the port closes when no other Monitor object
        of this process uses it. Closing again does nothing. Raises OpmError
        when the system reports a failed close (the monitor is gone all the
        same)."""
        with ports_lock:
            shared, self._port, self._share.port = self._port, None, None
            runs = list(self._runs)
        if shared is None:
            return
        # A stream() or readings() under way on another thread ends: its
        # next row is the end, and its open under way (if any) is over
        # before the port closes.
        for run in runs:
            run.stop()
        if not release(self._lib, shared):
            raise OpmError(f"{self.port}: closing failed", port=self.port)

    def reopen(self) -> None:
        """Opens the port afresh, by the name it was given (a by-id name
        finds the adapter under its new ttyUSB number): after a lost port,
        after close(), or to start again. The unit's model is read again;
        other objects on the port share the new monitor. Raises OpmError
        when the port does not open (the object stays closed)."""
        key = port_key(self.port)
        old = self._port
        if old is not None and old.path == key:
            with old.lock:
                if old.registered:
                    old.registered = False
                    self._lib.closeMonitor(old.key)
                try:
                    open_port(self._lib, old, self.port)
                except OpmError as error:
                    old.lost, old.lost_text = True, error.last_error
                    raise
            self._identity = None
            return
        shared = acquire(self._lib, self.port)
        with ports_lock:
            self._port, self._share.port = shared, shared
        self._identity = None
        if not self._finalizer.alive:
            self._share.where = caller()
            self._finalizer = weakref.finalize(self, collected, self._lib, self._share, self.port)
        if old is not None:
            release(self._lib, old)

    @property
    def is_open(self) -> bool:
        """Whether the port is open: False after close() and after the port
        went away."""
        shared = self._port
        return shared is not None and shared.registered and bool(self._lib.isOpen(shared.key))

    @property
    def closed(self) -> bool:
        """Whether this object is closed, or its port went away (or did not
        stay open)."""
        return not self.is_open

    def _lost(self) -> bool:
        shared = self._port
        return shared is not None and shared.lost

    def __enter__(self) -> "Monitor":
        if self._port is None:
            raise self._closed_error()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __repr__(self) -> str:
        shared = self._port
        if shared is None:
            return f"<opm.Monitor port={self.port!r} closed>"
        if shared.lost:
            return f"<opm.Monitor port={self.port!r} lost>"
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

    def _failure(self, shared: SharedPort, status: int, what: str) -> OpmError:
        """The exception for a call that ended with `status` (not OK); runs
        under the port's lock, so the kind and the last-error text are that
        call's. A lost port closes the monitor."""
        if status == CallStatus.REFUSED:
            return OpmRefused(f"{self.port}: {what} refused", self.port)
        if status == CallStatus.NO_MONITOR:
            return OpmError(f"{self.port}: no monitor (closed)", "", CallStatus.NO_MONITOR, self.port)
        kind = failure_kind(self._lib.getFailureKind())
        text = read_text(self._lib.getLastError, shared.key)
        if kind == FailureKind.PORT_LOST:
            drop(self._lib, shared, text)
            _log.warning("%s: the port was lost (%s); closed", self.port, text)
        return error_class(kind)(f"{self.port}: {what} failed", text, CallStatus(status), self.port, kind)

    def _closed_error(self) -> ValueError:
        return ValueError(f"{self.port}: I/O operation on a closed monitor")

    def _lost_error(self) -> OpmError:
        shared = self._port
        text = shared.lost_text if shared is not None else ""
        return OpmPortLost(f"{self.port}: the port was lost (reopen() opens it again)", text, CallStatus.FAILED,
                           self.port, FailureKind.PORT_LOST)

    def _call(self, function: Callable[..., _T], what: str, *args: Any) -> _T:
        """Calls `function` on this port and hands back its result, or
        raises for the status it ended with. A failed call always leaves
        its own last-error text, read here under the port's lock."""
        shared = self._port
        if shared is None:
            raise self._closed_error()
        with shared.lock:
            if not shared.registered:
                raise self._lost_error()
            if shared.limit != self._limit:
                self._set_limit(shared)
            result = function(shared.key, *args)
            status = self._lib.getCallStatus()
            if status != CallStatus.OK:
                raise self._failure(shared, status, what)
        return result

    def _set_limit(self, shared: SharedPort) -> None:
        """Gives the library's monitor this object's time limit (objects on
        one port share that monitor); under the port's lock."""
        if self._lib.setTimeLimit(shared.key, self._limit) != 1 or self._lib.getCallStatus() != CallStatus.OK:
            status = self._lib.getCallStatus()
            if status == CallStatus.REFUSED:
                raise OpmRefused(f"{self.port}: timeout {self._limit / 1000:g} s refused: the library takes "
                                 f"{MIN_TIMEOUT:g} to {MAX_TIMEOUT:g} s", self.port)
            raise self._failure(shared, status, "time limit")
        shared.limit = self._limit

    @property
    def timeout(self) -> float:
        """The time limit of each exchange of this object with the unit, in
        seconds (DEFAULT_TIMEOUT, 2, unless set): how long a call waits for
        the answer, and for a line to go out, before it fails. Setting one
        outside MIN_TIMEOUT to MAX_TIMEOUT raises OpmRefused (a ValueError),
        and the limit stays."""
        return self._limit / 1000

    @timeout.setter
    def timeout(self, seconds: float) -> None:
        limit = _checked_timeout(seconds)
        before, self._limit = self._limit, limit
        try:
            self._apply_limit()
        except BaseException:
            self._limit = before
            raise

    def _apply_limit(self) -> None:
        shared = self._port
        if shared is None:
            raise self._closed_error()
        with shared.lock:
            if not shared.registered:
                raise self._lost_error()
            self._set_limit(shared)

    def _text(self, name: str, what: str) -> str:
        buffer = ctypes.create_string_buffer(TEXT_SIZE)
        length: int = self._call(getattr(self._lib, name), what, buffer, TEXT_SIZE)
        return buffer.raw[:min(length, TEXT_SIZE)].decode("ascii", "replace")

    # ---- Failures ----

    @property
    def last_error(self) -> str:
        """The monitor's most recent failure ("" when there was none): a
        local time stamp, one blank and the message. After a lost port, the
        failure that lost it. Sends nothing and answers at once, also while
        another thread's exchange on the unit runs."""
        shared = self._port
        if shared is None:
            return ""
        if not shared.registered:
            return shared.lost_text
        return read_text(self._lib.getLastError, shared.key)

    # ---- Identity ----

    @property
    def model(self) -> str:
        """The model designation, such as "AB1C 2D3E" (asks the unit)."""
        return self._text("getModel", "model query")

    @property
    def serial(self) -> str:
        """The serial number; "" when the unit names none (asks the unit)."""
        serial = self._text("getSerial", "serial number query")
        shared = self._port
        if shared is not None:
            shared.serial = serial
        return serial

    def _known_serial(self) -> Optional[str]:
        shared = self._port
        return shared.serial if shared is not None else None

    def _serial(self) -> str:
        """The serial number read since the port was (re)opened."""
        shared = self._port
        known = shared.serial if shared is not None else None
        return self.serial if known is None else known

    @property
    def revision(self) -> str:
        """The revision text (it may span lines); "" when there is none."""
        return self._text("getRevInfo", "revision query")

    @property
    def channel(self) -> int:
        """The channel number assigned to the unit's serial number
        (assign_channel()), 0 for none."""
        channel: int = self._call(self._lib.getChannel, "channel query")
        return channel

    @property
    def battery(self) -> int:
        """The battery level as the unit reports it."""
        battery: int = self._call(self._lib.getBatteryPower, "battery query")
        return battery

    @property
    def power_floor_dbm(self) -> Optional[float]:
        """The lowest power the unit's model reads, in dBm (-50.0 or -40.0):
        below it a reading is "below-floor". None for a model that gives no
        power reading. From the model designation: nothing is sent."""
        floor: float = self._call(self._lib.getPowerFloor, "power floor")
        return None if floor == NO_READING else floor

    # ---- Power ----

    def _raw_power(self) -> Tuple[float, str]:
        """The reading and what it is ("ok", "below-floor", "no-reading"),
        as the library says it (a value of 100.00 dBm is a reading, though
        it equals the no-reading marker); raises for a failure. The loop of
        a fast reader runs through here, so it is written out rather than
        going through _call."""
        shared = self._port
        if shared is None:
            raise self._closed_error()
        lib = self._lib
        what = self._what
        with shared.lock:
            if shared.limit != self._limit and shared.registered:
                self._set_limit(shared)
            value: float = lib.getPowerReading(shared.key, what)
            status = lib.getCallStatus()
            if status:
                if not shared.registered:
                    raise self._lost_error()
                raise self._failure(shared, status, "power reading")
            code = what._obj.value
        return value, _STATUS_OF_POWER.get(code, "no-reading")

    def power_dbm(self) -> Optional[float]:
        """The reading, to two decimals: dBm in absolute mode, dB in
        relative mode (see `mode`). None when there is no number to give:
        the reading lies below what the model can measure, or the model
        gives no power reading at all (read() tells the two apart)."""
        value, status = self._raw_power()
        return value if status == "ok" else None

    def power_w(self) -> Optional[float]:
        """The power in watts (None as for power_dbm()). In relative mode
        the reading is a ratio in dB, which has no watts: OpmRefused."""
        if self._current_mode() != ABSOLUTE:
            raise OpmRefused(f"{self.port}: relative mode gives a ratio in dB, not a power", self.port)
        value = self.power_dbm()
        return None if value is None else float(10.0 ** (value / 10.0) / 1000.0)

    def read(self) -> Reading:
        """One reading with its UTC time stamp, value, unit and mode, port
        and serial number. The mode is asked again when the one known is
        more than a second old (setting it renews it); the serial number is
        read once after the port opens."""
        return self._read(MODE_AGE)

    def _read(self, mode_age: float) -> Reading:
        mode = self._current_mode(mode_age)
        serial = self._serial()
        value, status = self._raw_power()
        now = datetime.datetime.now(datetime.timezone.utc)
        if status != "ok":
            return Reading(now, None, _UNITS[mode], mode, status, None, "", self.port, serial)
        return Reading(now, value, _UNITS[mode], mode, "ok", None, "", self.port, serial)

    def stream(self, count: Optional[int] = None, interval: float = 0.0,
               on_error: OnError = "raise") -> Iterator[Reading]:
        """Yields `count` readings (without end for None), one every
        `interval` seconds: the first at once, the next on a steady
        schedule; a reading that comes late starts the schedule again from
        then rather than catching up with a burst.

        on_error: "raise" (a failed reading raises out of the loop, which
        ends it); "record" (it is yielded as a Reading with status
        "failed", its kind and message, and the run goes on: a lost port is
        opened again once a second, each reading due meanwhile is an
        "absent" row, and a "reconnected" row tells the gap and what
        changed when the unit answers again); "skip" (as "record", with the
        readings alone). The policy is the library's unit supervisor, the
        tools' own (a row's message is the cause alone, its kind the
        failure's). Ctrl-C raises KeyboardInterrupt out of the loop, after
        the readings yielded; close() from another thread ends the loop."""
        count, interval = _checked_count(count), _checked_interval(interval)
        checked_on_error(on_error)
        for rows in self._acquisition(count, interval, on_error):
            yield from rows

    def readings(self, count: int, interval: float = 0.0, on_error: OnError = "raise",
                 progress: Optional[Progress] = None) -> Readings:
        """`count` readings as stream() takes them, as Readings (a sequence
        of Reading, with to_numpy(), to_dataframe() and write_csv()).
        on_error as for stream(): with "record" every reading due gives a
        row (and each reconnect one more). `progress(done, count, reading)`
        is called after each reading due (reading None for one skipped). Ctrl-C returns the readings
        taken so far (`interrupted` True); a failure raised carries them in
        its `readings`."""
        if count is None:
            raise ValueError("readings() needs a count; stream() reads without end")
        checked, interval = _checked_count(count), _checked_interval(interval)
        checked_on_error(on_error)
        return collect(self._acquisition(checked, interval, on_error), checked or 0, progress)

    def _acquisition(self, count: Optional[int], interval: float, on_error: str) -> Iterator[List[Reading]]:
        """The rows of each reading due, from the library's supervisor of
        this port."""
        if count == 0:
            return
        shared = self._port
        if shared is None:
            raise self._closed_error()
        name = os.fsencode(self.port)
        with shared.lock:
            if shared.key != name:
                # The supervisor opens a lost port again by the name it was
                # given (a link that moved finds its new device) and shares
                # the monitor registered under that name: the monitor goes
                # under that name now.
                if shared.registered:
                    shared.registered = False
                    self._lib.closeMonitor(shared.key)
                    shared.key = name
                    open_port(self._lib, shared, self.port)
                shared.key = name
        run = Run(self, shared.key, count, interval, on_error)
        with ports_lock:
            self._runs.add(run)
        try:
            yield from run.due()
        finally:
            run.stop()
            with ports_lock:
                self._runs.discard(run)
            run.free()
            self._after(shared, run)

    def _after(self, shared: SharedPort, run: Run) -> None:
        """What the port is after an acquisition: the supervisor may have
        lost it, or opened it again."""
        lib = self._lib
        with shared.lock:
            if self._port is not shared or shared.users <= 0:
                return  # closed meanwhile
            registered = lib.getPortStatus(shared.key) != CallStatus.NO_MONITOR
            if registered and not lib.isOpen(shared.key):
                drop(lib, shared, read_text(lib.getLastError, shared.key))
            elif registered:
                shared.registered, shared.lost = True, False
                shared.mode, shared.mode_time = None, -math.inf
                if run.last_serial is not None:
                    shared.serial = run.last_serial
            elif shared.registered:
                shared.registered, shared.lost = False, True

    # ---- Settings ----

    @property
    def wavelength(self) -> int:
        """The wavelength in nanometres. Setting one the model does not
        support raises OpmRefused, a value that is not an integer
        TypeError; nothing is sent then."""
        wavelength: int = self._call(self._lib.getWavelength, "wavelength query")
        return wavelength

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
        # Without the port's lock: nothing is sent, so it answers at once,
        # also while another thread's exchange on the unit runs.
        if not shared.registered:
            raise self._lost_error()
        return integers(self._lib.getSupportedWavelengths, shared.key)

    @property
    def rate(self) -> str:
        """The sample rate: FAST ("f") or SLOW ("s")."""
        code: bytes = self._call(self._lib.getSampleRate, "sample rate query")
        return code.decode()

    @rate.setter
    def rate(self, word: str) -> None:
        self._call(self._lib.setSampleRate, f"sample rate {word!r}", _word(word, _RATES, "rate", self.port))

    @property
    def mode(self) -> str:
        """The measurement mode: ABSOLUTE ("abs", readings in dBm) or
        RELATIVE ("rel", readings in dB)."""
        code: bytes = self._call(self._lib.getMode, "mode query")
        mode = ABSOLUTE if code == b"a" else RELATIVE
        shared = self._port
        if shared is not None:
            shared.mode, shared.mode_time = mode, time.monotonic()
        return mode

    @mode.setter
    def mode(self, word: str) -> None:
        self._call(self._lib.setMode, f"mode {word!r}", _word(word, _MODES, "mode", self.port))
        # The unit acknowledged; what it measures in is asked again at the
        # next reading, so that a unit that kept its mode is not labelled
        # with the one asked for.
        shared = self._port
        if shared is not None:
            shared.mode = None

    def _current_mode(self, age: float = MODE_AGE) -> str:
        """The mode, asked again when the one known is older than `age`."""
        shared = self._port
        if shared is None:
            raise self._closed_error()
        mode = shared.mode
        if mode is None or time.monotonic() - shared.mode_time >= age:
            return self.mode
        return mode

    @property
    def polarization(self) -> str:
        """The polarization setting, P1 ("p1") or P2 ("p2"), on models that
        have it; on others OpmRefused, with nothing sent."""
        number: int = self._call(self._lib.getPolarization, "polarization query")
        return f"p{number}"

    @polarization.setter
    def polarization(self, word: str) -> None:
        self._call(self._lib.setPolarization, f"polarization {word!r}",
                   _word(word, _POLARIZATIONS, "polarization", self.port))


def _word(word: object, table: Mapping[str, _T], name: str, port: str) -> _T:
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


def _checked_seconds(seconds: float, name: str) -> float:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{name} must be a number of seconds, not {seconds!r}")
    value = float(seconds)
    if not math.isfinite(value) or value < 0:
        raise ValueError(f"{name} must be a finite number of seconds, 0 or more, not {seconds!r}")
    return value


def _checked_timeout(seconds: float) -> int:
    """The limit in whole milliseconds, for the library to take or refuse
    (a number outside its range reaches it, and is refused there)."""
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"timeout must be a number of seconds, not {seconds!r}")
    value = float(seconds)
    if not math.isfinite(value) or value <= 0:
        raise OpmRefused(f"timeout must be a number of seconds from {MIN_TIMEOUT:g} to {MAX_TIMEOUT:g}, "
                         f"not {seconds!r}")
    return min(round(value * 1000), 2**31 - 1)


def _checked_interval(interval: float) -> float:
    interval = float(interval)
    if not math.isfinite(interval) or interval < 0:
        raise ValueError(f"interval must be a finite number of seconds, 0 or more, not {interval!r}")
    return interval
