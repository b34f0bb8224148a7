"""The exceptions, and the library's call status they carry."""
import enum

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
    """The kind of a failed call, as getFailureKind() reports it (the
    OPM_FAILURE_ values of opm.h); NONE for a call that did not fail."""

    NONE = 0
    #: The unit did not answer within 2 s; the port is fine.
    TIMEOUT = 1
    #: Hang-up, read or write error, device gone: close and open again.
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
    OTHER = 9


class OpmError(Exception):
    """A call that did not give the unit's value.

    `status` is the library's CallStatus of the call, `last_error` the
    monitor's last-error text the failure recorded (a time stamp and the
    message, such as "2026-Mar-07 09:05:03 Timeout expired"), or "" when
    nothing was recorded (a refusal on the host, a closed monitor),
    `port` the port name, and `kind` the library's FailureKind of the
    failure (NONE where the library reported none)."""

    def __init__(self, message: str, last_error: str = "", status: CallStatus = CallStatus.FAILED,
                 port: str = "", kind: FailureKind = FailureKind.NONE):
        super().__init__(f"{message}: {last_error}" if last_error else message)
        self.last_error = last_error
        self.status = CallStatus(status)
        self.port = port
        self.kind = FailureKind(kind)


class OpmTimeout(OpmError, TimeoutError):
    """The unit did not answer within the library's 2-second limit
    ("Timeout expired")."""


class OpmPortLost(OpmError, ConnectionError):
    """The port went away under the monitor: a hang-up, a read or write
    error, the device unplugged (FailureKind.PORT_LOST). Close the Monitor
    and open it again."""


class OpmRefused(OpmError, ValueError):
    """Refused on the host, nothing sent to the unit: a value that is not
    valid, or one the unit's model does not support."""

    def __init__(self, message: str, port: str = ""):
        super().__init__(message, "", CallStatus.REFUSED, port)
