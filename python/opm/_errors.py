"""The exceptions, and the library's call status and failure kind they carry."""
import enum
import errno
import os
from typing import Dict, Optional, Type

__all__ = ["CallStatus", "FailureKind", "OpmError", "OpmTimeout", "OpmPortLost", "OpmRefused", "OpmNoSuchPort",
           "OpmNoPermission", "OpmPortBusy"]


class CallStatus(enum.IntEnum):
    """The outcome of a call into libopm, as getCallStatus() reports it
    (the OPM_STATUS_ values of opm.h)."""

    OK = 0
    #: The call failed; the monitor's last-error text says why.
    FAILED = 1
    #: Refused on the host, nothing sent: an invalid value, or a capability
    #: the unit's model lacks.
    REFUSED = 2
    #: No monitor is registered for the port name (it was closed).
    NO_MONITOR = 3


class FailureKind(enum.IntEnum):
    """What kind of failure a failed call met, as getFailureKind() reports
    it (the OPM_FAILURE_ values of opm.h); the package decides by these,
    the texts are for people."""

    NONE = 0
    #: The unit did not answer within the 2-second limit.
    TIMEOUT = 1
    #: The port went away (hang-up, unplug, a failed write or read): it
    #: has to be opened again.
    PORT_LOST = 2
    #: An answer without its echo or value, too short, or past 64 KiB.
    BAD_REPLY = 3
    #: At the open: the port is held by another program.
    PORT_BUSY = 4
    #: At the open: no access to the port.
    NO_PERMISSION = 5
    #: At the open: no port of that name.
    NO_SUCH_PORT = 6
    #: At the open: the name is no serial device.
    NOT_A_SERIAL_PORT = 7
    #: The unit's model could not be read when the port opened.
    MODEL_UNKNOWN = 8
    #: Anything else.
    OTHER = 9

    @property
    def word(self) -> str:
        """The kind as a row of a log writes it: "timeout", "port-lost"..."""
        return self.name.lower().replace("_", "-")

    # The word on every Python version: 3.11 made str() and format() of an
    # IntEnum the number's. A numeric format ("{:d}") still gives the code.
    def __str__(self) -> str:
        return self.word

    def __format__(self, spec: str) -> str:
        if spec and spec[-1] in "bcdoxXn":
            return format(int(self), spec)
        return format(self.word, spec)


# The system's error number that says what each kind says, as OSError's
# `errno` (and `strerror`) of the exception.
_ERRNO: Dict[FailureKind, int] = {
    FailureKind.TIMEOUT: errno.ETIMEDOUT,
    FailureKind.PORT_LOST: errno.EIO,
    FailureKind.BAD_REPLY: errno.EPROTO,
    FailureKind.PORT_BUSY: errno.EBUSY,
    FailureKind.NO_PERMISSION: errno.EACCES,
    FailureKind.NO_SUCH_PORT: errno.ENOENT,
    FailureKind.NOT_A_SERIAL_PORT: errno.ENOTTY,
}


class OpmError(OSError):
    """A call that did not give the unit's value.

    `kind` is the FailureKind, `status` the library's CallStatus of the
    call, `last_error` the monitor's last-error text the failure recorded
    (a time stamp and the message, such as "2026-Mar-07 09:05:03 Timeout
    expired"), or "" when nothing was recorded (a refusal on the host), and
    `port` the port name. As an OSError it also has `errno` and `strerror`
    (the system's number and words for the kind: ENOENT for a missing
    port, ETIMEDOUT for a time-out, ...; None for a kind without one) and
    `filename` (the port). An error raised out of an acquisition carries
    what was read before it in `readings`."""

    def __init__(self, message: str, last_error: str = "", status: CallStatus = CallStatus.FAILED,
                 port: str = "", kind: FailureKind = FailureKind.OTHER):
        text = f"{message}: {last_error}" if last_error else message
        super().__init__(text)
        self.last_error = last_error
        self.status = CallStatus(status)
        self.port = port
        self.kind = FailureKind(kind)
        self.readings: Optional[object] = None
        number = _ERRNO.get(self.kind)
        self.errno = number  # type: ignore[assignment]
        self.strerror = os.strerror(number) if number is not None else None  # type: ignore[assignment]
        self.filename = port or None
        self._message, self._text = message, text

    def __str__(self) -> str:
        # The message as it is, not OSError's "[Errno 2] ...: 'port'".
        return self._text

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return _rebuild, (type(self), self._message, self.last_error, self.status, self.port, self.kind)


def _rebuild(cls: Type["OpmError"], message: str, last_error: str, status: CallStatus, port: str,
             kind: FailureKind) -> "OpmError":
    error = cls.__new__(cls)
    OpmError.__init__(error, message, last_error, status, port, kind)
    return error


class OpmTimeout(OpmError, TimeoutError):
    """The unit did not answer within the time limit (2 s unless
    Monitor(timeout=...) says otherwise): "Timeout expired"."""


class OpmPortLost(OpmError, ConnectionError):
    """The port went away (the adapter was unplugged, the unit switched
    off, the line hung up): the monitor is closed, Monitor.reopen() or a new
    Monitor opens the port again."""


class OpmNoSuchPort(OpmError, FileNotFoundError):
    """At the open: no port of that name (the adapter is not plugged in)."""


class OpmNoPermission(OpmError, PermissionError):
    """At the open: no access to the port (a Linux user outside the group
    dialout)."""


class OpmPortBusy(OpmError, BlockingIOError):
    """At the open: another program (or another monitor) holds the port."""


class OpmRefused(OpmError, ValueError):
    """Refused on the host, nothing sent to the unit: a value that is not
    valid, or one the unit's model does not support."""

    def __init__(self, message: str, port: str = ""):
        super().__init__(message, "", CallStatus.REFUSED, port, FailureKind.NONE)

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return type(self), (self._text, self.port)


_CLASSES: Dict[FailureKind, Type[OpmError]] = {
    FailureKind.TIMEOUT: OpmTimeout,
    FailureKind.PORT_LOST: OpmPortLost,
    FailureKind.NO_SUCH_PORT: OpmNoSuchPort,
    FailureKind.NO_PERMISSION: OpmNoPermission,
    FailureKind.PORT_BUSY: OpmPortBusy,
}


def error_class(kind: FailureKind) -> Type[OpmError]:
    """The exception a failure of this kind raises."""
    return _CLASSES.get(kind, OpmError)
