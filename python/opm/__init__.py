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

Every failure raises OpmError, an OSError whose `kind` is the FailureKind,
with `errno`, `strerror` and `filename` (the port) set, and of Python's own
class for its kind: OpmTimeout, a TimeoutError, for a unit that did not
answer (Monitor(port, timeout=...) sets the limit, 2 s by default);
OpmPortLost, a ConnectionError, for a port that went away; at the open
OpmNoSuchPort (FileNotFoundError; Monitor(port, wait=...) waits for it),
OpmNoPermission (PermissionError), OpmPortBusy (BlockingIOError);
OpmRefused, also a ValueError, for a value the host refuses without
sending anything. A failure value is never returned as a reading. A call
on a closed Monitor raises ValueError, as a closed file does. Acquisitions
(Monitor.readings(), stream()) may keep failed readings instead:
on_error="record".
"""
from ._version import __version__
from ._errors import (CallStatus, FailureKind, OpmError, OpmNoPermission, OpmNoSuchPort, OpmPortBusy, OpmPortLost,
                      OpmRefused, OpmTimeout)
from ._library import LibraryNotFound, library_candidates, library_path, load_library
from ._monitor import (BELOW_FLOOR, BELOW_FLOOR_STATUS, DEFAULT_TIMEOUT, FAST, MAX_TIMEOUT, MIN_TIMEOUT, NO_READING,
                       NO_READING_STATUS, OK, P1, P2, SLOW, Monitor, assign_channel, known_wavelengths)
from ._readings import ABSENT, ABSOLUTE, DB, DBM, FAILED, RECONNECTED, RELATIVE, OnError, Reading, Readings, Status
from .ports import PortInfo, list_ports

__all__ = [
    "__version__",
    "Monitor", "Reading", "Readings", "assign_channel", "known_wavelengths",
    "OpmError", "OpmTimeout", "OpmPortLost", "OpmNoSuchPort", "OpmNoPermission", "OpmPortBusy", "OpmRefused",
    "CallStatus", "FailureKind", "Status", "OnError",
    "FAST", "SLOW", "ABSOLUTE", "RELATIVE", "P1", "P2", "DBM", "DB", "NO_READING", "BELOW_FLOOR",
    "OK", "NO_READING_STATUS", "BELOW_FLOOR_STATUS", "FAILED", "ABSENT", "RECONNECTED",
    "DEFAULT_TIMEOUT", "MIN_TIMEOUT", "MAX_TIMEOUT",
    "list_ports", "PortInfo",
    "load_library", "library_candidates", "library_path", "LibraryNotFound",
]
