"""The serial ports a unit may be on, and what each one is.

The listing is libopm's (listPorts() of opm.h): nothing is opened, so
listing never disturbs a port in use. On Linux it comes from sysfs and the
/dev/serial/by-id links; on Windows from the system's list of COM ports in
the registry, which names the ports only.
"""
import ctypes
import json
import os
from typing import List, NamedTuple, Optional

from ._errors import CallStatus
from ._library import load_library

__all__ = ["PortInfo", "list_ports"]


class PortInfo(NamedTuple):
    """One candidate port. Fields that do not apply (a built-in UART has no
    USB identity) or that the system does not give are None."""

    #: The device path, such as "/dev/ttyUSB0" ("COM3" on Windows).
    device: str
    #: Its /dev/serial/by-id name, which stays the same when the adapter
    #: is plugged in again (USB only).
    by_id: Optional[str]
    #: USB vendor and product IDs.
    vid: Optional[int]
    pid: Optional[int]
    manufacturer: Optional[str]
    product: Optional[str]
    #: The adapter's own serial number (not the unit's).
    serial_number: Optional[str]
    #: The kernel driver, such as "ftdi_sio", "cdc_acm" or "serial8250".
    driver: Optional[str]
    #: The adapter's latency timer in ms, where the driver has one.
    latency_timer_ms: Optional[int]


def _hex(text: Optional[str]) -> Optional[int]:
    return int(text, 16) if text else None


def list_ports(sysfs: str = "/sys", dev: str = "/dev") -> List[PortInfo]:
    """The candidate serial ports, in natural order of the device name
    (ttyUSB2 before ttyUSB10): every tty with a device behind it (USB serial
    adapters, CDC-ACM devices, UARTs), less the UART nodes where no hardware
    answered. `sysfs` and `dev` are where sysfs and the device nodes are (a
    system that mounts them elsewhere, a test's own tree). On Windows: the
    COM ports the system lists, with their names only (`sysfs` and `dev`
    are not used)."""
    lib = load_library()
    size = 4096
    while True:
        buffer = ctypes.create_string_buffer(size)
        length = lib.listPorts(os.fsencode(sysfs), os.fsencode(dev), buffer, size)
        if lib.getCallStatus() != CallStatus.OK:
            raise MemoryError("listPorts: out of memory")  # nothing else fails there
        if length < size:
            break
        size = length + 1  # the list may have grown meanwhile: asked again
    return [PortInfo(device=port["device"], by_id=port["by_id"], vid=_hex(port["vid"]), pid=_hex(port["pid"]),
                     manufacturer=port["manufacturer"], product=port["product"],
                     serial_number=port["serial_number"], driver=port["driver"],
                     latency_timer_ms=port["latency_timer_ms"])
            for port in json.loads(buffer.raw[:length].decode("utf-8"))]
