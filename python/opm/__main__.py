"""python3 -m opm COMMAND: the package's own small tool.

    python3 -m opm ports [--json]                     candidate ports, from sysfs (as `opm ports`)
    python3 -m opm info PORT                          the unit's identity and settings
    python3 -m opm read PORT [-n N] [--interval S] [--on-error raise|record|skip] [--csv FILE|-]
    python3 -m opm plot LOG.csv ... -o power.png      draw opm power logs
"""
import argparse
import json
import sys
from typing import Callable, List, Optional, Sequence, Tuple

from . import __version__
from ._errors import OpmError, OpmRefused
from ._library import LibraryNotFound

COMMANDS = "ports, info, read, plot"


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


def _read(args: argparse.Namespace) -> int:
    from ._monitor import Monitor
    with Monitor(args.port) as unit:
        taken = unit.readings(args.n, interval=args.interval, on_error=args.on_error)
    if args.csv == "-":
        taken.write_csv(sys.stdout)
    elif args.csv:
        with open(args.csv, "w", newline="", encoding="utf-8") as f:
            taken.write_csv(f)
    else:
        for r in taken:
            value = "" if r.value is None else f"{r.value:.2f} {r.unit}"
            print(f"{r.time.astimezone().isoformat(timespec='milliseconds')}  {value or r.status}"
                  + (f"  {r.message}" if r.message else ""))
    return 1 if taken.interrupted or taken.failed() else 0


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m opm", description="opm from Python.")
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
    except (OpmError, LibraryNotFound, ValueError) as error:
        print(f"python3 -m opm {args.command}: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130


if __name__ == "__main__":
    sys.exit(main())
