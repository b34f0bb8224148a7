"""python3 -m opm COMMAND: the package's own small tool.

    python3 -m opm ports [--json]                     candidate ports, from sysfs (as `opm ports`)
    python3 -m opm info PORT                          the unit's identity and settings
    python3 -m opm read PORT [-n N] [--interval S] [--on-error raise|record|skip] [--csv FILE|-] [--utc]
    python3 -m opm plot LOG.csv ... -o power.png      draw opm power logs
"""
import argparse
import contextlib
import json
import sys
from typing import IO, Callable, Iterator, List, Optional, Sequence, Tuple

from . import __version__
from ._errors import OpmError, OpmRefused
from ._library import LibraryNotFound
from ._readings import ABSENT, FAILED, RECONNECTED, Readings, tool_time

COMMANDS = "ports, info, read, plot"
PROG = "python3 -m opm"
# The exit status of a run that Ctrl-C ended, as a shell gives it.
EXIT_INTERRUPTED = 130


class _CannotWrite(Exception):
    """A CSV file that cannot be opened for writing: one line, exit 1."""


def _ports(args: argparse.Namespace) -> int:
    from .ports import list_ports
    found = list_ports()
    if args.json:
        print(json.dumps([port._asdict() for port in found], indent=2))
        return 0
    for port in found:
        print(port.device)
        rows = [("by-id", port.by_id),
                ("USB VID:PID", None if port.vid is None else f"{port.vid:04x}:{(port.pid or 0):04x}"),
                ("manufacturer", port.manufacturer), ("product", port.product),
                ("serial number", port.serial_number), ("driver", port.driver),
                ("latency timer", None if port.latency_timer_ms is None else f"{port.latency_timer_ms} ms")]
        for name, value in rows:
            if value is not None:
                print(f"    {name:<14} {value}")
    return 0


def _info(args: argparse.Namespace) -> int:
    from ._monitor import Monitor
    with Monitor(args.port) as unit:
        rows: List[Tuple[str, Callable[[], object]]] = [
            ("port", lambda: unit.port), ("model", lambda: unit.model), ("serial number", lambda: unit.serial),
            ("revision", lambda: unit.revision), ("channel", lambda: unit.channel or "none assigned"),
            ("battery", lambda: unit.battery), ("wavelength", lambda: f"{unit.wavelength} nm"),
            ("sample rate", lambda: unit.rate), ("mode", lambda: unit.mode),
            ("polarization", lambda: unit.polarization),
            ("supported wavelengths", lambda: ", ".join(map(str, unit.supported_wavelengths)) + " nm")]
        for name, value in rows:
            try:
                text = str(value())
            except OpmRefused:
                text = "not on this model"
            print(f"{name:<22} {text}")
    return 0


@contextlib.contextmanager
def _output(path: Optional[str]) -> Iterator[Optional[IO[str]]]:
    """The CSV's file, opened before the first reading so that a path that
    cannot be written ends the run before it starts; standard output for
    "-", None without --csv."""
    if not path:
        yield None
    elif path == "-":
        yield sys.stdout
    else:
        try:
            file = open(path, "w", newline="", encoding="utf-8")
        except OSError as error:
            raise _CannotWrite(f"{path}: {error.strerror or error}") from None
        with file:
            yield file


def _summary(port: str, taken: Readings) -> str:
    """What the run took, as `opm power` says it on standard error."""
    count = {status: sum(r.status == status for r in taken) for status in (FAILED, RECONNECTED, ABSENT)}
    text = f"{PROG}: {port}: {len(taken)} row{'' if len(taken) == 1 else 's'}, {count[FAILED]} failed, " \
           f"{count[RECONNECTED]} reconnected"
    if count[ABSENT]:
        text += f", {count[ABSENT]} absent"
    return text + (", interrupted" if taken.interrupted else "")


def _read(args: argparse.Namespace) -> int:
    from ._monitor import Monitor
    with _output(args.csv) as csv_file:
        with Monitor(args.port) as unit:
            taken = unit.readings(args.n, interval=args.interval, on_error=args.on_error)
        if csv_file is not None:
            taken.write_csv(csv_file, utc=args.utc)
        else:
            for r in taken:
                value = "" if r.value is None else f"{r.value:.2f} {r.unit}"
                print(f"{tool_time(r.time, args.utc)}  {value or r.status}" + (f"  {r.message}" if r.message else ""))
    sys.stdout.flush()
    print(_summary(args.port, taken), file=sys.stderr)
    if taken.interrupted:
        return EXIT_INTERRUPTED
    return 1 if taken.failed() else 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog=PROG, description="opm from Python.")
    parser.add_argument("--version", action="store_true", help="print the package's version")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    ports = commands.add_parser("ports", help="list candidate serial ports (without opening any)")
    ports.add_argument("--json", action="store_true", help="print them as a JSON array")
    info = commands.add_parser("info", help="the unit's identity and settings")
    info.add_argument("port")
    read = commands.add_parser("read", help="take readings")
    read.add_argument("port")
    read.add_argument("-n", type=int, default=1, help="how many readings (default 1)")
    read.add_argument("--interval", type=float, default=0.0, help="seconds between readings")
    read.add_argument("--on-error", choices=("raise", "record", "skip"), default="raise",
                      help="a failed reading ends the run (raise), is a row of its own (record) or is left out")
    read.add_argument("--csv", metavar="FILE", help="write the rows as `opm power --csv` does (-: standard output)")
    read.add_argument("--utc", action="store_true", help="times in UTC (Z) rather than local time with its offset")
    commands.add_parser("plot", help="draw opm power logs into a PNG or SVG picture", add_help=False)
    args, rest = parser.parse_known_args(argv)
    if args.version:
        print(f"opm {__version__}")
        return 0
    if args.command == "plot":
        from .plot import main as plot
        return plot(rest)
    if rest:
        parser.error(f"unrecognized arguments: {' '.join(rest)}")
    run = {"ports": _ports, "info": _info, "read": _read}.get(args.command or "")
    if run is None:
        parser.print_usage(sys.stderr)
        print(f"python3 -m opm: name a command ({COMMANDS})", file=sys.stderr)
        return 2
    try:
        return run(args)
    except (OpmError, LibraryNotFound, ValueError, _CannotWrite) as error:
        print(f"{PROG} {args.command}: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return EXIT_INTERRUPTED


if __name__ == "__main__":
    sys.exit(main())
