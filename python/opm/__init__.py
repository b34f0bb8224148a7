"""opm: optical power monitors on a serial port, from Python.

    import opm

    with opm.Monitor("/dev/ttyUSB0") as unit:
        print(unit.model, unit.serial, unit.wavelength)
        unit.rate = opm.SLOW
        print(unit.read())            # Reading(time=..., value=-30.85, unit='dBm', mode='abs', status='ok', ...)
        for reading in unit.stream(count=10, interval=0.5):
            print(reading.time, reading.value)
        taken = unit.readings(600, interval=1.0, on_error="record")   # failures kept as rows
        frame = taken.to_dataframe()  # or taken.to_numpy(), taken.write_csv(file)

The package drives libopm, the C library, through ctypes, and needs only
Python's standard library (numpy or pandas, where installed, for
Readings.to_numpy() and to_dataframe(); matplotlib for `python3 -m opm
plot`). libopm is looked for where
library_candidates() says; a failed search names every place it tried.

Every failure raises OpmError, an OSError whose `kind` is the FailureKind
(OpmTimeout, a TimeoutError, for a unit that did not answer; OpmPortLost, a
ConnectionError, for a port that went away; OpmRefused, also a ValueError,
for a value the host refuses without sending anything); a failure value is
never returned as a reading. Acquisitions (Monitor.readings(), stream())
may keep failed readings instead: on_error="record".
"""
from ._version import __version__
from ._errors import CallStatus, FailureKind, OpmError, OpmPortLost, OpmRefused, OpmTimeout
from ._library import LibraryNotFound, library_candidates, library_path, load_library
from ._monitor import BELOW_FLOOR, FAST, NO_READING, P1, P2, SLOW, Monitor, assign_channel, known_wavelengths
from ._readings import ABSENT, ABSOLUTE, DB, DBM, FAILED, RECONNECTED, RELATIVE, Reading, Readings
from .ports import PortInfo, list_ports

__all__ = [
    "__version__",
    "Monitor", "Reading", "Readings", "assign_channel", "known_wavelengths",
    "OpmError", "OpmTimeout", "OpmPortLost", "OpmRefused", "CallStatus", "FailureKind",
    "FAST", "SLOW", "ABSOLUTE", "RELATIVE", "P1", "P2", "DBM", "DB", "NO_READING", "BELOW_FLOOR", "FAILED", "ABSENT", "RECONNECTED",
    "list_ports", "PortInfo",
    "load_library", "library_candidates", "library_path", "LibraryNotFound",
]
