# A walkthrough of the opm package, in cells as a notebook runs them (an
# editor that knows "# %%" runs them one at a time; python3 runs them all):
#
#     python3 walkthrough.py PORT
#
# %% Open a unit. A Monitor closes its port when it is closed, or when it is
# collected (with a ResourceWarning, as an unclosed file gives): running this
# cell again is harmless.
import sys

import opm

port = sys.argv[1] if len(sys.argv) > 1 else "/dev/ttyUSB0"
unit = opm.Monitor(port)
print(unit)
print(unit.model, unit.serial, unit.wavelength, "nm")

# %% One reading, time-zone aware, with the unit's serial number.
reading = unit.read()
print(reading.time.isoformat(), reading.value, reading.unit, reading.status, reading.serial)

# %% An acquisition: failures become rows rather than end it.
readings = unit.readings(10, interval=0.1, on_error="record",
                         progress=lambda done, count, r: print(f"\r{done}/{count}", end="", flush=True))
print()
print(readings, readings.values)

# %% As a table: numpy, or pandas where installed.
try:
    frame = readings.to_dataframe()
except ImportError:
    print(readings.to_numpy())
else:
    print(frame[["time", "value", "unit", "status"]])
    print("mean", frame["value"].mean(), frame["unit"].iloc[0])

# %% Failures are exceptions of the system's kinds.
try:
    opm.Monitor("/dev/opm-no-such-port")
except opm.OpmError as error:
    print(type(error).__name__, error.kind.name, isinstance(error, OSError))

# %% Done.
unit.close()
print("closed:", unit.closed)
