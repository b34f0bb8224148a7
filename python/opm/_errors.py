"""The exceptions, and the library's call status they carry."""
import enum

__all__ = ["CallStatus", "OpmError", "OpmTimeout", "OpmRefused"]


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


class OpmError(Exception):
    """A call that did not give the unit's value.

    `status` is the library's CallStatus of the call, `last_error` the
    monitor's last-error text the failure recorded (a time stamp and the
    message, such as "2026-Mar-07 09:05:03 Timeout expired"), or "" when
    nothing was recorded (a refusal on the host, a closed monitor), and
    `port` the port name."""

    def __init__(self, message: str, last_error: str = "", status: CallStatus = CallStatus.FAILED,
                 port: str = ""):
        super().__init__(f"{message}: {last_error}" if last_error else message)
        self.last_error = last_error
        self.status = CallStatus(status)
        self.port = port


class OpmTimeout(OpmError, TimeoutError):
    """The unit did not answer within the library's 2-second limit
    ("Timeout expired")."""


class OpmRefused(OpmError, ValueError):
    """Refused on the host, nothing sent to the unit: a value that is not
    valid, or one the unit's model does not support."""

    def __init__(self, message: str, port: str = ""):
        super().__init__(message, "", CallStatus.REFUSED, port)
