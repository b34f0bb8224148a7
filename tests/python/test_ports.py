"""opm.list_ports() on a small sysfs and /dev tree built here: a USB serial
adapter, a CDC-ACM device, built-in UARTs with and without hardware."""
import os

import opm


def link(path, target):
    path.parent.mkdir(parents=True, exist_ok=True)
    os.symlink(target, path)


def files(folder, **contents):
    folder.mkdir(parents=True, exist_ok=True)
    for name, text in contents.items():
        (folder / name).write_text(text + "\n")


def build_tree(root):
    sysfs, dev = root / "sys", root / "dev"
    usb = sysfs / "devices" / "pci0000:00" / "usb1"
    # An FTDI-style adapter: the tty hangs below the USB interface.
    files(usb / "1-1", idVendor="0403", idProduct="6001", manufacturer="FTDI", product="FT232R USB UART",
          serial="A1B2C3")
    tty = usb / "1-1" / "1-1:1.0" / "ttyUSB0"
    tty.mkdir(parents=True)
    for name in ["usb-serial", "usb", "serial-base", "platform"]:
        (sysfs / "bus" / name).mkdir(parents=True, exist_ok=True)
    link(tty / "subsystem", os.path.relpath(sysfs / "bus" / "usb-serial", tty))
    files(sysfs / "bus" / "usb-serial" / "drivers" / "ftdi_sio")
    link(tty / "driver", os.path.relpath(sysfs / "bus" / "usb-serial" / "drivers" / "ftdi_sio", tty))
    files(sysfs / "bus" / "usb-serial" / "devices" / "ttyUSB0", latency_timer="1")
    # A CDC-ACM device: the tty's device is the interface; no serial string.
    files(usb / "1-2", idVendor="2341", idProduct="0043", manufacturer="Maker", product="Board")
    interface = usb / "1-2" / "1-2:1.0"
    interface.mkdir(parents=True)
    link(interface / "subsystem", os.path.relpath(sysfs / "bus" / "usb", interface))
    files(sysfs / "bus" / "usb" / "drivers" / "cdc_acm")
    link(interface / "driver", os.path.relpath(sysfs / "bus" / "usb" / "drivers" / "cdc_acm", interface))
    # Built-in UARTs: ttyS2 and ttyS10 have hardware, ttyS1 does not;
    # ttyS10 hangs below serial-base devices, as since Linux 6.5.
    uart = sysfs / "devices" / "platform" / "serial8250"
    uart.mkdir(parents=True)
    link(uart / "subsystem", os.path.relpath(sysfs / "bus" / "platform", uart))
    files(sysfs / "bus" / "platform" / "drivers" / "serial8250")
    link(uart / "driver", os.path.relpath(sysfs / "bus" / "platform" / "drivers" / "serial8250", uart))
    base_port = uart / "serial8250:0" / "serial8250:0.10"
    base_port.mkdir(parents=True)
    for folder in (base_port, base_port.parent):
        link(folder / "subsystem", os.path.relpath(sysfs / "bus" / "serial-base", folder))

    tty_class = sysfs / "class" / "tty"
    link(tty_class / "ttyUSB0" / "device", os.path.relpath(tty, tty_class / "ttyUSB0"))
    link(tty_class / "ttyACM0" / "device", os.path.relpath(interface, tty_class / "ttyACM0"))
    for name, kind, device in [("ttyS1", "0", uart), ("ttyS2", "4", uart), ("ttyS10", "4", base_port)]:
        files(tty_class / name, type=kind)
        link(tty_class / name / "device", os.path.relpath(device, tty_class / name))
    files(tty_class / "tty0")  # a virtual terminal: no device
    files(tty_class / "console")

    for name in ["ttyUSB0", "ttyACM0", "ttyS1", "ttyS2", "ttyS10", "tty0"]:
        files(dev)
        (dev / name).write_text("")
    link(dev / "serial" / "by-id" / "usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0", "../../ttyUSB0")
    return str(sysfs), str(dev)


def test_every_candidate_with_what_sysfs_says(tmp_path):
    sysfs, dev = build_tree(tmp_path)
    ports = opm.list_ports(sysfs=sysfs, dev=dev)
    assert ports == [
        opm.PortInfo(device=f"{dev}/ttyACM0", by_id=None, vid=0x2341, pid=0x0043, manufacturer="Maker",
                     product="Board", serial_number=None, driver="cdc_acm", latency_timer_ms=None),
        opm.PortInfo(device=f"{dev}/ttyS2", by_id=None, vid=None, pid=None, manufacturer=None, product=None,
                     serial_number=None, driver="serial8250", latency_timer_ms=None),
        opm.PortInfo(device=f"{dev}/ttyS10", by_id=None, vid=None, pid=None, manufacturer=None, product=None,
                     serial_number=None, driver="serial8250", latency_timer_ms=None),
        opm.PortInfo(device=f"{dev}/ttyUSB0",
                     by_id=f"{dev}/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
                     vid=0x0403, pid=0x6001, manufacturer="FTDI", product="FT232R USB UART",
                     serial_number="A1B2C3", driver="ftdi_sio", latency_timer_ms=1),
    ]


def test_a_machine_without_serial_ports(tmp_path):
    assert opm.list_ports(sysfs=str(tmp_path / "sys"), dev=str(tmp_path / "dev")) == []


def test_windows_ports_are_the_registrys_com_ports_by_name():
    from opm import ports

    registry = [(r"\Device\Serial0", "COM1"), (r"\Device\VCP0", "COM10"), (r"\Device\VCP1", "COM3")]
    listed = ports._windows_ports(lambda: registry)
    assert [p.device for p in listed] == ["COM1", "COM3", "COM10"]
    assert all(field is None for p in listed for field in p[1:])
    assert ports._windows_ports(lambda: []) == []
