"""The unit supervisor: how the package keeps a unit through an acquisition.

This is the one policy the tools follow (HACKING.md, "The unit
supervisor"), written once for the package; Monitor.read(), stream() and
readings() take it from here:

1. Open the port and identify the unit (model, serial number).
2. Read with the mode asked at most MODE_AGE (one second) before the
   reading, so that a reading is labelled with what the unit measures in.
3. Notice a lost port from the failure kind (FailureKind.PORT_LOST: a
   hang-up, a failed write or read), never from a message's words; the
   monitor closes the port at once.
4. Open the port again at most once every REOPEN_EVERY (one second), by
   the name it was given (a by-id name finds the adapter under its new
   ttyUSB number), until it opens and the unit answers.
5. Identify the unit again and say what changed (model, serial number,
   mode), at WARNING on logging.getLogger("opm").

A failure that leaves the port usable (a time-out, an answer without its
value) is a failed reading and nothing more: the next reading is taken as
usual.
"""
import datetime
import logging
import math
import time
from typing import TYPE_CHECKING, Callable, Iterator, List, Optional, Tuple

from ._errors import FailureKind, OpmError
from ._readings import FAILED, Reading, Readings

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
    handled as `on_error` says: "raise" raises the first, "record" gives
    it as a failed Reading and rides out a lost port, "skip" does the same
    and leaves the failed readings out."""

    def __init__(self, monitor: "Monitor", on_error: str):
        self.monitor = monitor
        self.on_error = checked_on_error(on_error)
        self.identity: Optional[Tuple[str, str, str]] = None
        self.serial = ""
        self.lost_since: Optional[float] = None
        self.last_attempt = -math.inf
        self.attempts = 0

    def take(self) -> Optional[Reading]:
        """One reading, a failed one, or None (a failure skipped)."""
        monitor = self.monitor
        if self.on_error != "raise" and monitor._lost():
            now = time.monotonic()
            if self.lost_since is None:
                self.lost_since = self.last_attempt = now
            if now - self.last_attempt < REOPEN_EVERY:
                return self._failed(monitor._lost_error())
            self.last_attempt = now
            self.attempts += 1
            try:
                monitor.reopen()
            except OpmError as error:
                return self._failed(error)
        try:
            reading = monitor.read()
        except OpmError as error:
            if error.kind == FailureKind.PORT_LOST and self.lost_since is None:
                self.lost_since = self.last_attempt = time.monotonic()
            return self._failed(error)
        self.serial = reading.serial
        if self.identity is None or self.lost_since is not None:
            self._identified(reading)
        return reading

    def _identified(self, reading: Reading) -> None:
        try:
            model = self.monitor.model
        except OpmError:
            model = ""
        identity = (model, reading.serial, reading.mode)
        if self.lost_since is not None:
            gap = time.monotonic() - self.lost_since
            changes = [f"{name} {old or '(none)'} -> {new or '(none)'}"
                       for name, old, new in zip(("model", "serial number", "mode"), self.identity or identity,
                                                 identity) if old != new]
            log.warning("%s: the unit answers again: port reopened after %.1f s (%d attempt%s)%s",
                        self.monitor.port, gap, self.attempts, "" if self.attempts == 1 else "s",
                        "; " + ", ".join(changes) if changes else "")
            self.lost_since, self.attempts = None, 0
        self.identity = identity

    def _failed(self, error: OpmError) -> Optional[Reading]:
        if self.on_error == "raise":
            raise error
        if self.on_error == "skip":
            return None
        return Reading(datetime.datetime.now(datetime.timezone.utc), None, "", "", FAILED, error.kind, str(error),
                       self.monitor.port, self.monitor._known_serial() or self.serial)


def attempts(monitor: "Monitor", count: Optional[int], interval: float, on_error: str) -> Iterator[Optional[Reading]]:
    """One item per reading due: `count` of them (without end for None),
    one every `interval` seconds, the first at once, the next on a steady
    schedule; a reading that comes late starts the schedule again from
    then rather than catching up with a burst. None for a failure skipped."""
    supervisor = Supervisor(monitor, on_error)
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


def collect(items: Iterator[Optional[Reading]], count: int, progress: Optional[Progress]) -> Readings:
    """The readings of `items` as Readings; Ctrl-C returns those taken so
    far (marked interrupted), a failure raised carries them."""
    rows: List[Reading] = []
    done = 0
    try:
        for row in items:
            done += 1
            if row is not None:
                rows.append(row)
            if progress is not None:
                progress(done, count, row)
    except KeyboardInterrupt:
        return Readings(rows, interrupted=True)
    except OpmError as error:
        error.readings = Readings(rows)
        raise
    return Readings(rows)
