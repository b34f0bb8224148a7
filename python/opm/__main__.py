"""python3 -m opm COMMAND: `plot` draws opm power logs."""
import argparse
import sys


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m opm", description="opm from Python.")
    parser.add_argument("--version", action="store_true", help="print the package's version")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND")
    commands.add_parser("plot", help="draw opm power logs into a PNG or SVG picture", add_help=False)
    args, rest = parser.parse_known_args(argv)
    if args.version:
        from . import __version__
        print(f"opm {__version__}")
        return 0
    if args.command == "plot":
        from .plot import main as plot
        return plot(rest)
    parser.print_usage(sys.stderr)
    print("python3 -m opm: name a command (plot)", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
