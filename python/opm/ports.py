"""The serial ports a unit may be on, and what each one is, from sysfs.

Nothing is opened: everything comes from the kernel's sysfs and the
/dev/serial/by-id links (on Windows, the system's list of COM ports in the
registry), so listing never disturbs a port in use.
"""
import os
import platform
import re
from typing import Callable, Iterable, List, NamedTuple, Optional, Tuple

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


def _subsystem(device_dir: str) -> str:
    return os.path.basename(os.path.realpath(os.path.join(device_dir, "subsystem")))


def _usb_device(device_dir: str) -> Optional[str]:
    """The USB device folder (with idVendor, idProduct, ...) of a tty's
    device: a USB serial adapter's port (subsystem usb-serial) hangs below
    the USB interface, a CDC-ACM tty's device (subsystem usb) is the
    interface itself; the interface's parent is the USB device."""
    subsystem = _subsystem(device_dir)
    if subsystem == "usb-serial":
        return os.path.dirname(os.path.dirname(device_dir))
    if subsystem == "usb":
        return os.path.dirname(device_dir)
    return None


def _serialcomm() -> Iterable[Tuple[str, str]]:
    """The values of HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM: (driver's
    device name, COM port name), one per port present."""
    import winreg  # Windows only

    try:
        key = winreg.OpenKey(winreg.HKEY_LOCAL_MACHINE, r"HARDWARE\DEVICEMAP\SERIALCOMM")
    except OSError:
        return []
    found = []
    with key:
        index = 0
        while True:
            try:
                name, value, _ = winreg.EnumValue(key, index)
            except OSError:
                return found
            found.append((name, value))
            index += 1


def _windows_ports(values: Callable[[], Iterable[Tuple[str, str]]]) -> List[PortInfo]:
    # The registry names the port only; none of the USB details of sysfs.
    names = sorted({str(value) for _, value in values()}, key=_natural)
    return [PortInfo(name, None, None, None, None, None, None, None, None) for name in names]


def list_ports(sysfs: str = "/sys", dev: str = "/dev") -> List[PortInfo]:
    """The candidate serial ports, sorted by name: every tty with a device
    behind it (USB serial adapters, CDC-ACM devices, UARTs), less the UART
    nodes where no hardware answered. `sysfs` and `dev` are the roots to
    read, so a test can give a tree of its own. On Windows: the COM ports
    the system lists (SERIALCOMM in the registry), with their names only."""
    if platform.system() == "Windows":
        return _windows_ports(_serialcomm)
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
        names = os.listdir(class_dir)
    except OSError:
        names = []
    ports = []
    for name in sorted(names, key=_natural):
        entry = os.path.join(class_dir, name)
        device_link = os.path.join(entry, "device")
        if not os.path.exists(device_link):
            continue  # consoles, virtual terminals: no device behind them
        # The serial core makes a node for every UART the kernel might
        # drive; type 0 says no hardware answered there.
        if _read(os.path.join(entry, "type")) == "0":
            continue
        device_dir = os.path.realpath(device_link)
        # Since Linux 6.5 a UART's tty hangs below serial-base port and
        # controller devices; the device with the driver is above them.
        for _ in range(4):
            if _subsystem(device_dir) != "serial-base":
                break
            device_dir = os.path.dirname(device_dir)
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
