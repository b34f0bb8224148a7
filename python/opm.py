"""Python access to an optical power monitor through libopm (ctypes).

    import opm

    with opm.Monitor("/dev/ttyUSB0") as unit:
        print(unit.model, unit.serial)
        unit.wavelength = 1550
        print(unit.power())

A Monitor stands for the one monitor that libopm keeps for a port name;
opening it opens the port and reads the unit's model once, closing it
releases the port. Every failure that the library reports raises OpmError,
which carries the monitor's last-error text (a time stamp and the message,
such as "2016-Mar-07 09:05:03 Timeout expired"), or an empty text when the
library refused on the host without talking to the unit (a wavelength that
the model does not support, polarization on a model without it).

The library is found, in this order: the path given to load_library(), the
environment variable OPM_LIBRARY, libopm.so next to this file, libopm.so in
a build directory (build*) of the source tree, the system's library path.

Calls must not overlap in time: the library locks nothing. Use a monitor
from one thread at a time, and all monitors from one thread at a time.

Only the standard library is used.
"""
import ctypes
import ctypes.util
import glob
import os

__all__ = ["OpmError", "Monitor", "assign_channel", "load_library"]

# What getPower returns instead of a reading.
_NO_READING = 100.0
_BELOW_FLOOR = 101.0

# Texts are at most 254 bytes; one more for the terminator.
_TEXT_SIZE = 256


class OpmError(Exception):
    """A call that the library reported as failed.

    `last_error` is the monitor's last-error text after the call when the
    call recorded one, else the empty text (a refusal on the host)."""

    def __init__(self, message, last_error=""):
        super().__init__(message if not last_error else "%s: %s" % (message, last_error))
        self.last_error = last_error


_library = None


def _candidates():
    here = os.path.dirname(os.path.abspath(__file__))
    env = os.environ.get("OPM_LIBRARY")
    if env:
        yield env
    yield from sorted(glob.glob(os.path.join(here, "libopm.so*")))
    yield from sorted(glob.glob(os.path.join(os.path.dirname(here), "build*", "libopm.so")))
    found = ctypes.util.find_library("opm")
    if found:
        yield found


def _declare(lib):
    port = ctypes.c_char_p
    text = [port, ctypes.c_char_p, ctypes.c_int]
    signatures = {
        "openMonitor": (ctypes.c_int, [port]),
        "closeMonitor": (ctypes.c_int, [port]),
        "isOpen": (ctypes.c_int, [port]),
        "flush": (ctypes.c_int, [port]),
        "getWavelength": (ctypes.c_int, [port]),
        "setWavelength": (ctypes.c_int, [port, ctypes.c_int]),
        "getPower": (ctypes.c_double, [port]),
        "getChannel": (ctypes.c_int, [port]),
        "getSampleRate": (ctypes.c_char, [port]),
        "setSampleRate": (ctypes.c_int, [port, ctypes.c_char]),
        "getPolarization": (ctypes.c_int, [port]),
        "setPolarization": (ctypes.c_int, [port, ctypes.c_int]),
        "getMode": (ctypes.c_char, [port]),
        "setMode": (ctypes.c_int, [port, ctypes.c_char]),
        "getBatteryPower": (ctypes.c_int, [port]),
        "getSerial": (ctypes.c_int, text),
        "getModel": (ctypes.c_int, text),
        "getRevInfo": (ctypes.c_int, text),
        "getLastError": (ctypes.c_int, text),
        "assignChannel": (ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
    }
    for name, (restype, argtypes) in signatures.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def load_library(path=None):
    """Loads libopm (once; a later call with a path loads that one instead)
    and returns the ctypes handle. Raises OSError when none is found."""
    global _library
    if path is None and _library is not None:
        return _library
    tried = []
    for candidate in [path] if path else _candidates():
        try:
            _library = _declare(ctypes.CDLL(candidate))
            return _library
        except OSError as error:
            tried.append("%s (%s)" % (candidate, error))
    raise OSError("libopm not found; tried: " + ("; ".join(tried) or "nothing"))


def assign_channel(serial, channel):
    """Gives the unit with this serial number the channel number `channel`
    (1 or more; 0 removes it) for the whole library. Raises ValueError for a
    negative channel."""
    if load_library().assignChannel(serial.encode(), int(channel)) != 1:
        raise ValueError("channel must be 0 or more, not %r" % (channel,))


class Monitor:
    """The unit on one serial port.

    Monitor(port) opens the port and reads the model; it raises OpmError
    when the port cannot be opened (nothing stays registered then). A
    Monitor on a port that is open already, in this process, is the same
    unit: both objects drive the one monitor, and closing either closes it.
    """

    _MODES = {"abs": b"a", "rel": b"r"}

    def __init__(self, port, library=None):
        self._lib = load_library(library) if library else load_library()
        self.port = os.fsdecode(port)
        self._key = os.fsencode(port)
        if self._lib.openMonitor(self._key) != 1:
            raise OpmError("cannot create a monitor for %s (out of memory)" % port)
        if not self._lib.isOpen(self._key):
            error = self.last_error
            self._lib.closeMonitor(self._key)
            self._key = None
            raise OpmError("cannot open %s" % port, error)

    # ---- Lifecycle ----

    def close(self):
        """Closes the port and forgets the monitor. Closing again does
        nothing. Raises OpmError when the system reports a failed close (the
        monitor is gone all the same)."""
        if self._key is None:
            return
        key, self._key = self._key, None
        if self._lib.closeMonitor(key) != 1:
            raise OpmError("closing %s failed" % self.port)

    @property
    def closed(self):
        return self._key is None or not self._lib.isOpen(self._key)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def __repr__(self):
        return "<opm.Monitor %s%s>" % (self.port, " closed" if self.closed else "")

    def flush(self):
        """Discards what waits in the port's input and output queues."""
        if self._call("flush") != 1:
            raise OpmError("flush of %s refused" % self.port)

    # ---- Plumbing ----

    def _call(self, name, *args):
        if self._key is None:
            raise OpmError("%s is closed" % self.port)
        return getattr(self._lib, name)(self._key, *args)

    def _text(self, name):
        buffer = ctypes.create_string_buffer(_TEXT_SIZE)
        length = self._call(name, buffer, _TEXT_SIZE)
        return buffer.raw[:min(length, _TEXT_SIZE)].decode("ascii", "replace")

    def _checked(self, name, failed, what, *args):
        """Calls `name`; when `failed(result)`, raises OpmError with the last
        error that the call recorded, if any."""
        before = self.last_error
        result = self._call(name, *args)
        if failed(result):
            after = self.last_error
            raise OpmError(what, after if after != before else "")
        return result

    def _failure_recorded(self, before):
        after = self.last_error
        return after if after != before else None

    # ---- Failures ----

    @property
    def last_error(self):
        """The monitor's most recent failure, or "" when there was none."""
        if self._key is None:
            return ""
        return self._text("getLastError")

    # ---- Identity ----

    @property
    def model(self):
        """The model designation, such as "AB1C 2D3E"."""
        text = self._text("getModel")
        if text == "error":
            raise OpmError("no model from %s" % self.port, self.last_error)
        return text

    @property
    def serial(self):
        """The serial number; "" when the unit names none."""
        before = self.last_error
        text = self._text("getSerial")
        if text == "":
            failure = self._failure_recorded(before)
            if failure:
                raise OpmError("no serial number from %s" % self.port, failure)
        return text

    @property
    def revision(self):
        """The revision text (it may span lines); "" when there is none."""
        text = self._text("getRevInfo")
        # A revision text begins with "H", so "error" is the failure.
        if text == "error":
            raise OpmError("no revision from %s" % self.port, self.last_error)
        return text

    @property
    def channel(self):
        """The channel number assigned to the serial number, 0 for none."""
        return self._call("getChannel")

    @property
    def battery(self):
        """The battery level as the unit reports it."""
        before = self.last_error
        level = self._call("getBatteryPower")
        if level == 0:
            failure = self._failure_recorded(before)
            if failure:
                raise OpmError("no battery level from %s" % self.port, failure)
        return level

    # ---- Power ----

    def power(self):
        """The optical power in dBm, to two decimals.

        None when there is no number to give: the reading lies below what
        the model can measure, or the model gives no power reading at all.
        Raises OpmError when the read failed."""
        before = self.last_error
        value = self._call("getPower")
        if value == _BELOW_FLOOR:
            return None
        if value == _NO_READING:
            failure = self._failure_recorded(before)
            if failure:
                raise OpmError("no power reading from %s" % self.port, failure)
            return None
        return value

    # ---- Settings ----

    @property
    def wavelength(self):
        """The wavelength in nanometres. Setting one that the model does not
        support raises OpmError without anything sent."""
        return self._checked("getWavelength", lambda r: r == 0,
                             "no wavelength from %s" % self.port)

    @wavelength.setter
    def wavelength(self, nanometres):
        self._checked("setWavelength", lambda r: r != 1,
                      "wavelength %s refused by %s" % (nanometres, self.port), int(nanometres))

    @property
    def rate(self):
        """The sample-rate code, "f" or "s"."""
        code = self._call("getSampleRate")
        if code not in (b"f", b"s"):
            raise OpmError("no sample rate from %s" % self.port, self.last_error)
        return code.decode()

    @rate.setter
    def rate(self, code):
        if not isinstance(code, str) or len(code) != 1:
            raise ValueError("rate must be 'f' or 's', not %r" % (code,))
        self._checked("setSampleRate", lambda r: r != 1,
                      "rate %r refused by %s" % (code, self.port), code.encode("latin-1"))

    @property
    def mode(self):
        """The measurement mode, "abs" or "rel"."""
        code = self._call("getMode")
        for text, letter in self._MODES.items():
            if code == letter:
                return text
        raise OpmError("no mode from %s" % self.port, self.last_error)

    @mode.setter
    def mode(self, text):
        if text not in self._MODES:
            raise ValueError("mode must be 'abs' or 'rel', not %r" % (text,))
        self._checked("setMode", lambda r: r != 1,
                      "mode %r refused by %s" % (text, self.port), self._MODES[text])

    @property
    def polarization(self):
        """The polarization setting, 1 or 2, on models that have it; other
        models raise OpmError without anything sent."""
        return self._checked("getPolarization", lambda r: r == 0,
                             "no polarization from %s" % self.port)

    @polarization.setter
    def polarization(self, number):
        self._checked("setPolarization", lambda r: r != 1,
                      "polarization %r refused by %s" % (number, self.port), int(number))
