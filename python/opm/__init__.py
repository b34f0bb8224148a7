"""opm: optical power monitors on a serial port, from Python.

    import opm

    with opm.Monitor("/dev/ttyUSB0") as unit:
        print(unit.model, unit.serial, unit.wavelength)
        unit.rate = opm.SLOW
        print(unit.read())            # Reading(time=..., value=-30.85, unit='dBm', mode='abs', status='ok')
        for reading in unit.stream(count=10, interval=0.5):
            print(reading.time, reading.value)

The package drives libopm, the C library, through ctypes, and needs only
Python's standard library (numpy, where installed, for Monitor.readings();
matplotlib for `python3 -m opm plot`). libopm is looked for where
library_candidates() says; a failed search names every place it tried.

Every failure raises OpmError, whose `kind` is the library's FailureKind
(OpmTimeout, also a TimeoutError, for a unit that did not answer;
OpmPortLost, also a ConnectionError, for a port that went away; OpmRefused,
also a ValueError, for a value the host refuses without sending anything); a
failure value is never returned as a reading.
"""
from ._version import __version__
from ._errors import CallStatus, FailureKind, OpmError, OpmPortLost, OpmRefused, OpmTimeout
from ._library import LibraryNotFound, library_candidates, library_path, load_library
from ._monitor import (ABSOLUTE, BELOW_FLOOR, DB, DBM, FAST, NO_READING, P1, P2, RELATIVE, SLOW, Monitor,
                       Reading, assign_channel, known_wavelengths)
from .ports import PortInfo, list_ports

__all__ = [
    "__version__",
    "Monitor", "Reading", "assign_channel", "known_wavelengths",
    "OpmError", "OpmTimeout", "OpmPortLost", "OpmRefused", "CallStatus", "FailureKind",
    "FAST", "SLOW", "ABSOLUTE", "RELATIVE", "P1", "P2", "DBM", "DB", "NO_READING", "BELOW_FLOOR",
    "list_ports", "PortInfo",
    "load_library", "library_candidates", "library_path", "LibraryNotFound",
]
