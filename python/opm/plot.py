"""A picture of `opm power` logs: power over time, one line per unit.

    python3 -m opm plot LOG.csv [LOG.csv ...] -o power.png

Reads the CSV logs that `opm power --csv` writes, in either form:
  - one row per unit and reading: time, port, serial, value, unit, status
    (and message), where unit is "dBm" or, in relative mode, "dB";
  - one unit per file: time, power_dbm, power_mw, status.
Readings in dBm go on the left axis, relative readings in dB on an axis of
their own on the right. A row without a value (below the floor, no
reading, a failure, a gap while a unit was away) breaks its unit's line.
The picture is PNG or SVG, by the output file's name. matplotlib is needed
only here, and imported only when a picture is drawn.
"""
import argparse
import csv
import datetime
import math
import os
import sys
from typing import Dict, List, NamedTuple, Optional, Sequence, Tuple

__all__ = ["Series", "read_logs", "draw", "main"]

FORMATS = {".png": "png", ".svg": "svg"}


class Series(NamedTuple):
    """One unit's readings in one unit of measure: `label` names the unit,
    `unit` is "dBm" or "dB", `values` holds NaN where the line breaks."""

    label: str
    unit: str
    times: List[datetime.datetime]
    values: List[float]


class LogError(Exception):
    pass


def _time(text: str, where: str) -> datetime.datetime:
    text = text.strip()
    if text.endswith("Z"):
        text = text[:-1] + "+00:00"
    try:
        return datetime.datetime.fromisoformat(text)
    except ValueError:
        raise LogError(f"{where}: not a time stamp: {text!r}") from None


def _value(row: Dict[str, str], column: str, where: str) -> float:
    if (row.get("status") or "ok").strip() != "ok":
        return math.nan
    text = (row.get(column) or "").strip()
    if not text:
        return math.nan
    try:
        return float(text)
    except ValueError:
        raise LogError(f"{where}: not a number in {column}: {text!r}") from None


def read_logs(paths: Sequence[str]) -> List[Series]:
    """The series in the logs, by unit and unit of measure, in the order
    they first appear. Each file's part of a series is a run of its own,
    the runs in time order whatever the order of the files; a line breaks
    between runs, and where a step in time is more than ten times the
    series' usual one (a log appended to later, a unit away). Raises
    LogError for a file that is not such a log."""
    runs: Dict[Tuple[str, str], List[Series]] = {}
    zoned = set()
    for path in paths:
        found = _read_log(path)
        for key, series in found.items():
            runs.setdefault(key, []).append(series)
            zoned |= {t.tzinfo is not None for t in series.times}
    if len(zoned) > 1:
        raise LogError("the logs mix time stamps with and without a UTC offset: they cannot be put in order")
    joined = [_joined(sorted(parts, key=lambda part: part.times[0])) for parts in runs.values()]
    return [s for s in joined if any(not math.isnan(v) for v in s.values)]


def _joined(parts: List[Series]) -> Series:
    times: List[datetime.datetime] = []
    values: List[float] = []
    for part in parts:
        if times:
            times.append(times[-1])
            values.append(math.nan)
        times += part.times
        values += part.values
    steps = sorted(b - a for a, b in zip(times, times[1:]) if b > a)
    if steps:
        usual = steps[len(steps) // 2]
        broken_times, broken_values = times[:1], values[:1]
        for i in range(1, len(times)):
            if times[i] - times[i - 1] > 10 * usual and not math.isnan(values[i - 1]):
                broken_times.append(times[i - 1])
                broken_values.append(math.nan)
            broken_times.append(times[i])
            broken_values.append(values[i])
        times, values = broken_times, broken_values
    return Series(parts[0].label, parts[0].unit, times, values)


def _read_log(path: str) -> Dict[Tuple[str, str], Series]:
    """One file's series, by unit and unit of measure."""
    found: Dict[Tuple[str, str], Series] = {}
    stem = os.path.splitext(os.path.basename(path))[0]
    try:
        with open(path, newline="", encoding="utf-8") as f:
            rows = csv.DictReader(f)
            columns = set(rows.fieldnames or [])
            if "time" not in columns or not columns & {"value", "power_dbm"}:
                raise LogError(f"{path}: not an opm power log (columns: {', '.join(rows.fieldnames or [])})")
            long_form = "value" in columns
            for number, row in enumerate(rows, start=2):
                where = f"{path}:{number}"
                if long_form:
                    name = (row.get("port") or row.get("serial") or stem).strip()
                    unit = (row.get("unit") or "dBm").strip() or "dBm"
                    value = _value(row, "value", where)
                else:
                    name, unit, value = stem, "dBm", _value(row, "power_dbm", where)
                # A row without a value names no unit of measure; it
                # breaks every line of its unit.
                keys = [(name, unit)] if not math.isnan(value) else \
                    [key for key in found if key[0] == name] or [(name, unit)]
                moment = _time(row.get("time") or "", where)
                for key in keys:
                    series = found.setdefault(key, Series(key[0], key[1], [], []))
                    series.times.append(moment)
                    series.values.append(value)
                # A reading in the other unit of measure breaks this one.
                for key, series in found.items():
                    if key[0] == name and key not in keys:
                        series.times.append(moment)
                        series.values.append(math.nan)
    except OSError as error:
        raise LogError(f"{path}: {error.strerror}") from None
    except UnicodeDecodeError:
        raise LogError(f"{path}: not a text file") from None
    return {key: series for key, series in found.items() if series.times}


def _common_zone(series: List[Series]) -> Tuple[List[Series], str]:
    """The times as wall-clock times of the first stamp's zone (so that the
    axis reads as the log does), and that zone's name for the label."""
    first = next((t for s in series for t in s.times), None)
    zone = first.tzinfo if first is not None else None
    if first is None or zone is None:
        return [s._replace(times=[t.replace(tzinfo=None) for t in s.times]) for s in series], ""
    label = first.strftime("UTC%z")
    label = "UTC" if label in ("UTC+0000", "UTC-0000") else f"{label[:-2]}:{label[-2:]}"
    return [s._replace(times=[(t.astimezone(zone) if t.tzinfo else t).replace(tzinfo=None) for t in s.times])
            for s in series], label


def draw(series: List[Series], output: str, title: Optional[str] = None, size: Tuple[int, int] = (1200, 600),
         dpi: int = 100) -> None:
    """Draws the series into `output` (PNG or SVG by its name), `size`
    pixels wide and high (for SVG at `dpi`)."""
    from matplotlib.figure import Figure  # type: ignore[import]  # only here: the package needs none of it
    import matplotlib.dates as mdates  # type: ignore[import]

    kind = FORMATS.get(os.path.splitext(output)[1].lower())
    if kind is None:
        raise LogError(f"{output}: the picture is .png or .svg")
    series, zone = _common_zone(series)
    figure = Figure(figsize=(size[0] / dpi, size[1] / dpi), dpi=dpi)
    left = figure.add_subplot(1, 1, 1)
    axes = {}
    absolute = [s for s in series if s.unit != "dB"]
    relative = [s for s in series if s.unit == "dB"]
    if absolute:
        axes["dBm"] = left
        left.set_ylabel("power (dBm)")
    if relative:
        axes["dB"] = left.twinx() if absolute else left
        axes["dB"].set_ylabel("relative (dB)")
    colours = iter(f"C{i % 10}" for i in range(len(series)))
    lines = []
    for s in absolute + relative:
        style = "-" if s.unit != "dB" else "--"
        label = s.label if not (absolute and relative) else f"{s.label} ({s.unit})"
        # A single reading between gaps has no line to draw: show it as a point.
        lines += axes[s.unit].plot(s.times, s.values, style, marker=".", markersize=3, color=next(colours),
                                   label=label)
    left.set_xlabel(f"time ({zone})" if zone else "time")
    locator = mdates.AutoDateLocator()
    left.xaxis.set_major_locator(locator)
    left.xaxis.set_major_formatter(mdates.ConciseDateFormatter(locator))
    left.grid(True, alpha=0.3)
    if title:
        left.set_title(title)
    left.legend(lines, [line.get_label() for line in lines], loc="best", fontsize="small")
    figure.tight_layout()
    figure.savefig(output, format=kind, dpi=dpi)


def _size(text: str) -> Tuple[int, int]:
    try:
        width, height = (int(part) for part in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"not WIDTHxHEIGHT: {text!r}") from None
    if not (100 <= width <= 10000 and 100 <= height <= 10000):
        raise argparse.ArgumentTypeError("width and height must be 100 to 10000 pixels")
    return width, height


def main(argv: Optional[Sequence[str]] = None, prog: str = "python3 -m opm plot") -> int:
    parser = argparse.ArgumentParser(prog=prog, description="Draw opm power logs: power over time, one line per "
                                     "unit; relative readings (dB) on an axis of their own.")
    parser.add_argument("logs", nargs="+", metavar="LOG.csv", help="a CSV log of opm power")
    parser.add_argument("-o", "--output", required=True, metavar="FILE", help="the picture: .png or .svg")
    parser.add_argument("--title", help="a title above the plot")
    parser.add_argument("--size", type=_size, default=(1200, 600), metavar="WxH",
                        help="width and height in pixels (default 1200x600)")
    args = parser.parse_args(argv)
    name = "opm plot"
    if os.path.splitext(args.output)[1].lower() not in FORMATS:
        parser.error(f"{args.output}: the picture is .png or .svg")
    try:
        series = read_logs(args.logs)
        if not series:
            raise LogError("no readings with a value in " + ", ".join(args.logs))
        try:
            draw(series, args.output, args.title, args.size)
        except ImportError:
            print(f"{name}: matplotlib is needed to draw (Debian: python3-matplotlib)", file=sys.stderr)
            return 1
    except LogError as error:
        print(f"{name}: {error}", file=sys.stderr)
        return 1
    except OSError as error:
        print(f"{name}: {args.output}: {error.strerror or error}", file=sys.stderr)
        return 1
    return 0
