#!/usr/bin/env python3
"""Writes the seed corpus of each fuzz target into fuzz/corpus/<target>/.

The seeds are the example answers the library is documented and tested
with: model designations of every capability group, answers at the edges of
each reply window, and the usual faults of a line (a prompt inside a value,
the echo of another command, garbage). Run it again after changing a seed;
the files it writes are committed.

    python3 fuzz/seeds.py
"""
import pathlib
import struct

HERE = pathlib.Path(__file__).resolve().parent
PROMPT = b"\r\nOK>"

# One per capability group and model-text length that the rules tell apart.
MODELS = [
    b"AB1C 2D3E", b"AB1C 10XY", b"AB2C 10XY", b"AB14 10XY", b"AB10 X1X2",
    b"AB10 XX12", b"AB1K 13XY", b"AB14 13XY", b"AB16 14XY", b"AB1k 10XY",
    b"AB1E 11XY", b"AB1G 14XY", b"AB10 10", b"AB1E 1", b"AB1", b"AB", b"error",
]
WAVELENGTHS = [b"1550", b"1310", b"1480", b"850", b"980", b"-1550", b"0", b"01550"]


def echo(command):
    return command + b"\r\n"


# Answers behind the echo, per command, at the edges of their windows.
ANSWERS = {
    b"rdpwr": [b"-1234", b"-1235", b"1", b"-1", b"37", b"-2000", b"-2001", b"-1600",
               b"-1601", b"-123456", b"  -12", b"abc", b""],
    b"rdbatt": [b"x85", b"85", b"x12345", b""],
    b"rdlambda": [b"1550", b"850", b"980", b""],
    b"rdrate": [b"f", b"s and more", b"F", b""],
    b"rdmmode": [b"abs", b"rel and more", b"ABS", b"ab", b""],
    b"rdpol": [b"p1", b"p2", b"p3", b""],
    b"rdinfo": [b"Model : AB1C 2D3E\r\nSerialNumber : 12345XY",
                b"SerialNumber : 12345XY\r\nModel : AB1C 2D3E",
                b"Model : AB1C\r\nSerialNumber : 1",
                b"Model : ab1c 2D3E", b"Model :  AB1C 2D3E", b"Model : AB1C  2D3E",
                b"Model : AB1C 2D3E-R7",
                b"Model : AB1C\r\nModel : AB1C 2D3E\r\nSerialNumber : 12ab",
                b"Model : AB14 10XY"],
    b"rdrev": [b"xy H1\r\nz", b"HW 1.2\r\nFW 3.4", b"h only", b""],
}

# Whole replies (prompt excluded) of a line in trouble.
FAULTS = [
    b"rdpwr\r",                        # ends inside the echo
    b"rdlamb",
    b"rdbatt\r\n85",                   # the echo of another command
    b"rdpwr\r\n-12" + PROMPT + b"34",  # a prompt inside the value
    b"rdpwr\r\n-12\x0034",             # a NUL inside the value
    b"\xff\xfe\x01 garbage \x7f\x80",
    b"rdpwr\r\n" + b"7" * 60,
]


def reply_rules():
    seeds = {}
    replies = [echo(c) + a for c, answers in ANSWERS.items() for a in answers] + FAULTS
    for i, reply in enumerate(replies):
        model = MODELS[i % len(MODELS)]
        wavelength = WAVELENGTHS[i % len(WAVELENGTHS)]
        size = 4 + (i * 7) % 40  # caller buffers of 0 to 39 bytes
        seeds[f"reply-{i:03d}"] = (bytes([len(model)]) + model + bytes([len(wavelength)]) + wavelength
                                   + bytes([size]) + reply)
    return seeds


def identity():
    seeds = {}
    for i, answer in enumerate(ANSWERS[b"rdinfo"] + ANSWERS[b"rdrev"]):
        seeds[f"answer-{i:03d}"] = echo(b"rdinfo") + answer
    # Long and hostile, up to the 64 KiB a reply can have: labels without
    # tokens, tokens without end, every byte value behind an H.
    seeds["long-labels"] = b"Model : " * 4000 + b"AB1C 2D3E"
    seeds["long-token"] = b"Model : " + b"A" * 30000 + b" " + b"B" * 30000
    seeds["long-serial-labels"] = b"SerialNumber : \r\n" * 3500 + b"SerialNumber : 1"
    seeds["long-revision"] = b"H" + bytes(range(256)) * 255
    return seeds


def record(operation, flags, answer):
    return bytes([operation, flags]) + struct.pack("<H", len(answer)) + answer


# The operation bytes of the exchange target, by the command they send.
OPERATIONS = {b"rdpwr": 0, b"rdbatt": 1, b"rdlambda": 2, b"rdrate": 4, b"rdmmode": 6,
              b"rdpol": 8, b"rdinfo": 10, b"rdrev": 12}
SETTERS = [3, 5, 7, 9]  # setWavelength, setSampleRate, setMode, setPolarization


def exchange():
    seeds = {}
    for i, model in enumerate(MODELS[:-3]):
        info = b"Model : " + model + b"\r\nSerialNumber : 12345XY"
        calls = b""
        for command, answers in ANSWERS.items():
            answer = answers[i % len(answers)]
            calls += record(OPERATIONS[command], 0x01, answer)
        for j, setter in enumerate(SETTERS):
            calls += record(setter, 0x01 | ((i + j) % 16) << 4, b"")
        calls += record(13, 0x01, ANSWERS[b"rdinfo"][0])  # getChannel
        calls += record(14, 0x00, b"")                    # getLastError
        seeds[f"session-{i:03d}"] = struct.pack("<H", len(info)) + info + calls
    info = b"Model : AB14 10XY\r\nSerialNumber : 1"
    faults = b"".join(record(0, 0x00, fault) for fault in FAULTS)
    faults += record(0, 0x03, b"-1234") + record(15, 0, b"") + record(0, 1, b"1") + record(16, 0, b"")
    seeds["faults"] = struct.pack("<H", len(info)) + info + faults
    return seeds


def telnet():
    """The line's bytes (with 0xFF among them), a cut, then what ser2net
    sends when a client connects and answers the line settings."""
    line = b"rdpwr\r\n\xff-1234\xff\xff\r\nOK>"
    server = (b"\xff\xfb\x03\xff\xfd\x03\xff\xfb\x01\xff\xfe\x01\xff\xfd\x00\xff\xfb\x00\xff\xfd\x2c"
              b"\xff\xfd\x03\xff\xfa\x2c\x6b\x00\xff\xf0"
              b"\xff\xfa\x2c\x65\x00\x00\xe1\x00\xff\xf0\xff\xfa\x2c\x66\x08\xff\xf0"
              b"\xff\xfa\x2c\x67\x01\xff\xf0\xff\xfa\x2c\x68\x01\xff\xf0\xff\xfa\x2c\x69\x01\xff\xf0"
              b"\xff\xfa\x2c\x70\x03\xff\xf0rdinfo\r\nModel : AB1C 10XY\xff\xff\r\nOK>")
    return {f"ser2net-cut-{step}": struct.pack("<H", len(line)) + line + bytes([step]) + server
            for step in (0, 2, 6)}


def main():
    for target, seeds in (("reply_rules", reply_rules()), ("identity", identity()), ("exchange", exchange()),
                          ("telnet", telnet())):
        directory = HERE / "corpus" / target
        directory.mkdir(parents=True, exist_ok=True)
        for old in directory.iterdir():
            old.unlink()
        for name, data in seeds.items():
            (directory / name).write_bytes(data)
        print(f"{target}: {len(seeds)} seeds")


if __name__ == "__main__":
    main()
