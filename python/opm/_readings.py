"""Reading, one reading of a unit, and Readings, what an acquisition gives."""
import csv
import datetime
import math
from typing import IO, TYPE_CHECKING, Any, Final, Iterable, List, Literal, NamedTuple, Optional, Sequence, Union, overload

from ._errors import FailureKind

__all__ = ["Reading", "Readings", "ABSOLUTE", "RELATIVE", "DBM", "DB", "FAILED", "ABSENT", "RECONNECTED",
           "Status", "OnError"]

#: The status word of a Reading.
Status = Literal["ok", "below-floor", "no-reading", "failed", "absent", "reconnected"]
#: What an acquisition (Monitor.stream(), readings()) does with a failed
#: reading.
OnError = Literal["raise", "record", "skip"]

ABSOLUTE = "abs"
RELATIVE = "rel"
# The unit of a reading: dBm in absolute mode, dB (a ratio) in relative mode.
DBM = "dBm"
DB = "dB"
#: The status of a reading that failed (kept by on_error="record").
FAILED: Final = "failed"
#: A reading due while the port was away (on_error="record").
ABSENT: Final = "absent"
#: The row that ends a gap: the unit answers again (on_error="record").
RECONNECTED: Final = "reconnected"

if TYPE_CHECKING:  # pragma: no cover
    import numpy
    import pandas  # type: ignore[import]


class Reading(NamedTuple):
    """One reading of the unit.

    `time` is when it arrived (UTC, time-zone aware); `value` the reading
    in `unit`, or None when the unit gave no number (`status` says why);
    `mode` the measurement mode it was taken in. The rows an acquisition
    with on_error="record" adds have no value, unit or mode: status
    "failed" (with the failure's `kind` and `message`), "absent" (due while
    the port was away; `kind` and `message` say why) and "reconnected" (the
    unit answers again; `message` tells the gap and what changed)."""

    time: datetime.datetime
    #: dBm in absolute mode, dB in relative mode; None unless status is "ok".
    value: Optional[float]
    #: "dBm" or "dB"; "" for a failed reading.
    unit: str
    #: "abs" or "rel"; "" for a failed reading.
    mode: str
    #: "ok", "below-floor" (below what the model can measure),
    #: "no-reading" (the model gives no power reading), or "failed",
    #: "absent", "reconnected".
    status: Status
    #: The failure's kind with "failed" and "absent", else None.
    kind: Optional[FailureKind] = None
    #: What the failure says; with "reconnected" the gap; with "ok" a
    #: change of mode since the reading before.
    message: str = ""
    #: The port name the reading was taken on.
    port: str = ""
    #: The unit's serial number ("" when it names none).
    serial: str = ""

    @property
    def watts(self) -> Optional[float]:
        """The power in watts; None in relative mode (a ratio has no
        watts) and when there is no value."""
        if self.value is None or self.mode != ABSOLUTE:
            return None
        return float(10.0 ** (self.value / 10.0) / 1000.0)


#: The columns of to_numpy(), to_dataframe() and write_csv() (the last
#: writes the `opm power --csv` columns).
COLUMNS = ("time", "port", "serial", "value", "unit", "mode", "status", "message", "kind")
CSV_COLUMNS = ("time", "port", "serial", "value", "unit", "status", "message", "kind")


class Readings(Sequence[Reading]):
    """What readings() gives: a sequence of Reading (index, slice, iterate,
    len), the same with or without numpy, and as a table:

        readings.to_numpy()       # a structured array (numpy)
        readings.to_dataframe()   # a pandas DataFrame, times time-zone aware
        readings.write_csv(file)  # the rows `opm power --csv` writes

    `interrupted` is True when Ctrl-C ended the acquisition early (the
    readings are those taken until then)."""

    __slots__ = ("_rows", "interrupted")

    def __init__(self, rows: Iterable[Reading] = (), interrupted: bool = False):
        self._rows: List[Reading] = list(rows)
        self.interrupted = interrupted

    @overload
    def __getitem__(self, index: int) -> Reading: ...

    @overload
    def __getitem__(self, index: slice) -> "Readings": ...

    def __getitem__(self, index: Union[int, slice]) -> Union[Reading, "Readings"]:
        if isinstance(index, slice):
            return Readings(self._rows[index])
        return self._rows[index]

    def __len__(self) -> int:
        return len(self._rows)

    def __eq__(self, other: object) -> bool:
        if isinstance(other, Readings):
            return self._rows == other._rows
        if isinstance(other, list):
            return self._rows == other
        return NotImplemented

    __hash__ = None  # type: ignore[assignment]

    def __add__(self, other: Iterable[Reading]) -> "Readings":
        return Readings([*self._rows, *other])

    def __repr__(self) -> str:
        failed = sum(r.status == FAILED for r in self._rows)
        absent = sum(r.status == ABSENT for r in self._rows)
        more = f", {failed} failed" if failed else ""
        more += f", {absent} absent" if absent else ""
        more += ", interrupted" if self.interrupted else ""
        return f"<opm.Readings: {len(self._rows)} readings{more}>"

    @property
    def values(self) -> List[Optional[float]]:
        """The values, None where there is none."""
        return [r.value for r in self._rows]

    def failed(self) -> "Readings":
        """The failed readings alone (not the absent ones)."""
        return Readings(r for r in self._rows if r.status == FAILED)

    def to_numpy(self) -> "numpy.ndarray[Any, Any]":
        """A numpy structured array with the fields `time` (datetime64[us],
        UTC: numpy's times have no zone), `port`, `serial`, `value`
        (float64, NaN where there is no value), `unit`, `mode`, `status`,
        `message` and `kind` (the failure kind's word, "" for none)."""
        import numpy

        def width(texts: Iterable[str]) -> int:
            return max([1, *(len(t) for t in texts)])

        rows = self._rows
        dtype = [("time", "datetime64[us]"), ("port", f"U{width(r.port for r in rows)}"),
                 ("serial", f"U{width(r.serial for r in rows)}"), ("value", "f8"), ("unit", "U3"),
                 ("mode", "U3"), ("status", "U11"), ("message", f"U{width(r.message for r in rows)}"),
                 ("kind", "U17")]
        return numpy.array([(r.time.astimezone(datetime.timezone.utc).replace(tzinfo=None), r.port, r.serial,
                             math.nan if r.value is None else r.value, r.unit, r.mode, r.status, r.message,
                             r.kind.word if r.kind is not None else "") for r in rows], dtype=dtype)

    def to_dataframe(self) -> "pandas.DataFrame":
        """A pandas DataFrame with the columns of to_numpy(); `time` is
        time-zone aware (UTC), `value` NaN where there is no value. Needs
        pandas."""
        import pandas
        frame = pandas.DataFrame({
            "time": pandas.to_datetime([r.time for r in self._rows], utc=True),
            "port": [r.port for r in self._rows],
            "serial": [r.serial for r in self._rows],
            "value": [math.nan if r.value is None else r.value for r in self._rows],
            "unit": [r.unit for r in self._rows],
            "mode": [r.mode for r in self._rows],
            "status": [r.status for r in self._rows],
            "message": [r.message for r in self._rows],
            "kind": [r.kind.word if r.kind is not None else "" for r in self._rows],
        }, columns=list(COLUMNS))
        return frame

    def write_csv(self, file: IO[str], header: bool = True, utc: bool = False) -> None:
        """Writes the rows as `opm power --csv` does (time, port, serial,
        value, unit, status, message, kind), which `python3 -m opm plot`
        draws. Times as the tool writes them: ISO 8601 to the millisecond,
        local time with its offset ("2026-03-07T09:05:03.250+01:00"), or UTC
        with "Z" for `utc` (as `opm power --utc`)."""
        log = csv.writer(file, lineterminator="\n")
        if header:
            log.writerow(CSV_COLUMNS)
        for r in self._rows:
            log.writerow([tool_time(r.time, utc), r.port, r.serial,
                          "" if r.value is None else f"{r.value:.2f}", r.unit, r.status, r.message,
                          r.kind.word if r.kind is not None else ""])


def tool_time(when: datetime.datetime, utc: bool = False) -> str:
    """A time as the `opm` tool's logs write it: to the millisecond (cut,
    not rounded), with the local offset in hours and minutes, or "Z"."""
    if utc:
        return when.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%S.") + \
            f"{when.microsecond // 1000:03d}Z"
    local = when.astimezone()
    offset = local.utcoffset() or datetime.timedelta(0)
    minutes = int(abs(offset.total_seconds()) // 60)
    sign = "-" if offset < datetime.timedelta(0) else "+"
    return local.strftime("%Y-%m-%dT%H:%M:%S.") + f"{local.microsecond // 1000:03d}{sign}{minutes // 60:02d}:{minutes % 60:02d}"
