"""The serial ports a unit may be on, and what each one is, from sysfs.

Nothing is opened: everything comes from the kernel's sysfs and the
/dev/serial/by-id links, so listing never disturbs a port in use.
"""
import os
import re
from typing import List, NamedTuple, Optional

__all__ = ["PortInfo", "list_ports"]


class PortInfo(NamedTuple):
    """One candidate port. Fields that do not apply (a built-in UART has no
    USB identity) or that sysfs does not give are None."""

    #: The device path, such as "/dev/ttyUSB0".
    device: str
    #: Its /dev/serial/by-id/ name, which stays the same when the adapter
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


# Names the kernel gives USB serial adapters, USB modems (CDC-ACM) and
# built-in UARTs.
_CANDIDATE = re.compile(r"^(ttyUSB|ttyACM|ttyS)\d+$")


def _read(path: str) -> Optional[str]:
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read().strip()
    except OSError:
        return None


def _hex(text: Optional[str]) -> Optional[int]:
    try:
        return int(text, 16) if text else None
    except ValueError:
        return None


def _natural(name: str):
    # "ttyS10" after "ttyS2": digits compare as numbers.
    return [int(part) if part.isdigit() else part for part in re.split(r"(\d+)", name)]


def _usb_device(device_dir: str) -> Optional[str]:
    """The USB device folder (the one with idVendor) above a tty's device:
    a USB serial adapter's tty hangs below its interface, a CDC-ACM tty's
    device is the interface itself."""
    folder = device_dir
    for _ in range(3):
        if os.path.isfile(os.path.join(folder, "idVendor")):
            return folder
        folder = os.path.dirname(folder)
    return None


def list_ports(sysfs: str = "/sys", dev: str = "/dev") -> List[PortInfo]:
    """The candidate serial ports, sorted by name: USB serial adapters
    (ttyUSB*), USB CDC-ACM devices (ttyACM*), and built-in UARTs (ttyS*)
    that have hardware behind them. `sysfs` and `dev` are the roots to read,
    so a test can give a tree of its own."""
    by_id = {}
    by_id_dir = os.path.join(dev, "serial", "by-id")
    try:
        links = sorted(os.listdir(by_id_dir))
    except OSError:
        links = []
    for link in links:
        path = os.path.join(by_id_dir, link)
        by_id.setdefault(os.path.basename(os.path.realpath(path)), path)

    class_dir = os.path.join(sysfs, "class", "tty")
    try:
        names = [name for name in os.listdir(class_dir) if _CANDIDATE.match(name)]
    except OSError:
        names = []
    ports = []
    for name in sorted(names, key=_natural):
        entry = os.path.join(class_dir, name)
        device_link = os.path.join(entry, "device")
        if not os.path.exists(device_link):
            continue  # a virtual tty
        if name.startswith("ttyS") and _read(os.path.join(entry, "type")) == "0":
            continue  # a legacy port number with no UART behind it
        device_dir = os.path.realpath(device_link)
        driver_link = os.path.join(device_dir, "driver")
        driver = os.path.basename(os.path.realpath(driver_link)) if os.path.exists(driver_link) else None
        usb = _usb_device(device_dir)
        latency = _read(os.path.join(sysfs, "bus", "usb-serial", "devices", name, "latency_timer"))
        ports.append(PortInfo(
            device=os.path.join(dev, name),
            by_id=by_id.get(name),
            vid=_hex(_read(os.path.join(usb, "idVendor"))) if usb else None,
            pid=_hex(_read(os.path.join(usb, "idProduct"))) if usb else None,
            manufacturer=_read(os.path.join(usb, "manufacturer")) if usb else None,
            product=_read(os.path.join(usb, "product")) if usb else None,
            serial_number=_read(os.path.join(usb, "serial")) if usb else None,
            driver=driver,
            latency_timer_ms=int(latency) if latency and latency.isdigit() else None,
        ))
    return ports
