"""The exceptions, and the library's call status and failure kind they carry."""
import enum
from typing import Optional, Type

__all__ = ["CallStatus", "FailureKind", "OpmError", "OpmTimeout", "OpmPortLost", "OpmRefused"]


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


class OpmError(OSError):
    """A call that did not give the unit's value.

    `kind` is the FailureKind (like `errno` for the system's errors),
    `status` the library's CallStatus of the call, `last_error` the
    monitor's last-error text the failure recorded (a time stamp and the
    message, such as "2026-Mar-07 09:05:03 Timeout expired"), or "" when
    nothing was recorded (a refusal on the host, a closed monitor), and
    `port` the port name. An error raised out of an acquisition carries
    what was read before it in `readings`."""

    def __init__(self, message: str, last_error: str = "", status: CallStatus = CallStatus.FAILED,
                 port: str = "", kind: FailureKind = FailureKind.OTHER):
        super().__init__(f"{message}: {last_error}" if last_error else message)
        self.last_error = last_error
        self.status = CallStatus(status)
        self.port = port
        self.kind = FailureKind(kind)
        self.readings: Optional[object] = None


class OpmTimeout(OpmError, TimeoutError):
    """The unit did not answer within the library's 2-second limit
    ("Timeout expired")."""


class OpmPortLost(OpmError, ConnectionError):
    """The port went away (the adapter was unplugged, the unit switched
    off, the line hung up): the monitor is closed, Monitor.reopen() or a new
    Monitor opens the port again."""


class OpmRefused(OpmError, ValueError):
    """Refused on the host, nothing sent to the unit: a value that is not
    valid, or one the unit's model does not support."""

    def __init__(self, message: str, port: str = ""):
        super().__init__(message, "", CallStatus.REFUSED, port, FailureKind.NONE)


def error_class(kind: FailureKind) -> Type[OpmError]:
    """The exception a failure of this kind raises."""
    if kind == FailureKind.TIMEOUT:
        return OpmTimeout
    if kind == FailureKind.PORT_LOST:
        return OpmPortLost
    return OpmError
