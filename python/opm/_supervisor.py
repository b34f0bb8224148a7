"""The unit supervisor: how the package keeps a unit through an acquisition.

This is the policy of the library's UnitSupervisor, which the tools follow
(HACKING.md), written once for the package; Monitor.read(), stream() and
readings() take it from here:

1. Open the port and identify the unit (its model at the open, its serial
   number before the first reading).
2. Read with the mode asked at most a second before the reading (MODE_AGE
   less half the interval, so that at an interval of a second or more
   every reading follows a fresh mode); a change of mode is said in the
   message of the next reading.
3. A failure is a `failed` row with its FailureKind and the library's
   last-error text. A time-out or a bad reply keeps the port open: the next
   reading is taken as usual.
4. A lost port is noticed from the failure kind (FailureKind.PORT_LOST: a
   hang-up, a failed write or read), never from a message's words: the
   monitor closes the port at once. It is then opened again, by the name
   it was given (a by-id name finds the adapter under its new ttyUSB
   number), once every REOPEN_EVERY (a second); each reading due meanwhile
   is one `absent` row.
5. When the unit answers again it is identified again, and a
   `reconnected` row (and a WARNING on logging.getLogger("opm")) tells the
   length of the gap and what changed (serial number, mode).
6. A port that is no serial port (FailureKind.NOT_A_SERIAL_PORT) ends the
   acquisition at once.
"""
import datetime
import logging
import math
import time
from typing import TYPE_CHECKING, Callable, Iterator, List, Optional

from ._errors import FailureKind, OpmError
from ._readings import ABSENT, FAILED, RECONNECTED, Reading, Readings, Status

if TYPE_CHECKING:  # pragma: no cover
    from ._monitor import Monitor

#: The oldest a mode may be when a reading is labelled with it, in seconds.
MODE_AGE = 1.0
#: The shortest time between two attempts to open a lost port, in seconds.
REOPEN_EVERY = 1.0
#: What an acquisition does with a failed reading.
ON_ERROR = ("raise", "record", "skip")

Progress = Callable[[int, Optional[int], Optional[Reading]], None]

log = logging.getLogger("opm")


def checked_on_error(on_error: str) -> str:
    if on_error not in ON_ERROR:
        raise ValueError(f"on_error must be one of {', '.join(map(repr, ON_ERROR))}, not {on_error!r}")
    return on_error


class Supervisor:
    """Takes the readings of one acquisition from `monitor`, with failures
    handled as `on_error` says: "raise" raises the first; "record" gives
    it as a row (a `failed` one; while the port is away one `absent` row
    per reading due, and a `reconnected` row when the unit answers again);
    "skip" rides out the same and gives the readings alone. A port that is
    no serial port ends the acquisition whatever `on_error` says."""

    def __init__(self, monitor: "Monitor", on_error: str, interval: float = 0.0):
        self.monitor = monitor
        self.on_error = checked_on_error(on_error)
        # At an interval of a second or more every reading follows a fresh
        # mode; below it the mode is at most about a second old.
        self.mode_age = max(0.0, MODE_AGE - interval / 2)
        self.serial = ""
        self.mode: Optional[str] = None
        self.lost_since: Optional[float] = None
        self.away: Optional[OpmError] = None
        self.next_attempt = -math.inf
        self.attempts = 0

    def take(self) -> List[Reading]:
        """The rows of one reading due: the reading or its failure, after
        a `reconnected` row when the port came back; none for a failure
        skipped."""
        monitor = self.monitor
        rows: List[Reading] = []
        if self.away is not None:
            now = time.monotonic()
            if now < self.next_attempt:
                return self._row(ABSENT, self.away)
            self.next_attempt = now + REOPEN_EVERY
            self.attempts += 1
            try:
                if monitor._lost():  # another user of the port may have opened it meanwhile
                    monitor.reopen()
            except OpmError as error:
                if error.kind == FailureKind.NOT_A_SERIAL_PORT:
                    raise
                self.away = error
                return self._row(ABSENT, error)
            rows += self._reconnected()
        try:
            reading = monitor._read(self.mode_age)
        except OpmError as error:
            if self.on_error == "raise" or error.kind == FailureKind.NOT_A_SERIAL_PORT:
                raise
            if monitor._lost():
                self.away, self.lost_since = error, time.monotonic()
                self.next_attempt, self.attempts = self.lost_since + REOPEN_EVERY, 0
            return rows + self._row(FAILED, error)
        if self.mode is not None and reading.mode != self.mode:
            reading = reading._replace(message=f"mode now {reading.mode} (readings in {reading.unit})")
        self.serial, self.mode = reading.serial, reading.mode
        return rows + [reading]

    def _reconnected(self) -> List[Reading]:
        """Identifies the unit that answers again and says what changed."""
        monitor = self.monitor
        before = (self.serial, self.mode)
        self.away = None
        try:
            serial, mode = monitor._serial(), monitor._current_mode(0.0)
        except OpmError:
            serial, mode = "", None  # the reading that follows says why
        gap = time.monotonic() - (self.lost_since or time.monotonic())
        message = (f"{monitor.port}: the unit answers again: port reopened after {gap:.1f} s "
                   f"({self.attempts} attempt{'' if self.attempts == 1 else 's'})")
        if serial != before[0]:
            message += f"; serial number now {serial or '(none)'} (was {before[0] or '(none)'})"
        if mode is not None and before[1] is not None and mode != before[1]:
            message += f"; mode now {mode} (readings in {'dB' if mode == 'rel' else 'dBm'})"
        log.warning("%s", message)
        self.serial, self.mode = serial, mode or self.mode
        if self.on_error == "skip":
            return []
        return [Reading(_now(), None, "", "", RECONNECTED, None, message, monitor.port, serial)]

    def _row(self, status: Status, error: OpmError) -> List[Reading]:
        if self.on_error == "skip":
            return []
        return [Reading(_now(), None, "", "", status, error.kind, str(error), self.monitor.port,
                        self.monitor._known_serial() or self.serial)]


def _now() -> datetime.datetime:
    return datetime.datetime.now(datetime.timezone.utc)


def attempts(monitor: "Monitor", count: Optional[int], interval: float, on_error: str) -> Iterator[List[Reading]]:
    """The rows of each reading due: `count` of them (without end for
    None), one every `interval` seconds, the first at once, the next on a
    steady schedule; a reading that comes late starts the schedule again
    from then rather than catching up with a burst."""
    supervisor = Supervisor(monitor, on_error, interval)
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
        yield supervisor.take()
        taken += 1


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
