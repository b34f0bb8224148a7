"""opm.list_ports() on the fixture tree of tests/fixtures/ports (shared with
the C++ and tool tests): USB serial adapters, a CDC-ACM device, built-in
UARTs with and without hardware, ttys without a device."""
import os
import sys

import opm

sys.path.insert(0, os.path.join(os.environ["OPM_TEST_SOURCE"], "tests"))
import port_tree  # noqa: E402


def test_every_candidate_with_what_sysfs_says(tmp_path):
    sysfs, dev = port_tree.build(str(tmp_path))
    expected = [opm.PortInfo(**{**port, "vid": int(port["vid"], 16) if port["vid"] else None,
                                "pid": int(port["pid"], 16) if port["pid"] else None})
                for port in port_tree.listing(str(tmp_path))]
    assert opm.list_ports(sysfs=sysfs, dev=dev) == expected


def test_a_listing_longer_than_the_first_buffer(tmp_path):
    # Enough adapters that the JSON text passes the 4096 bytes asked first.
    sysfs, dev = port_tree.build(str(tmp_path))
    for n in range(100, 140):
        name = f"ttyACM{n}"
        device = os.path.join(sysfs, "devices", "acm", name)
        tty = os.path.join(sysfs, "class", "tty", name)
        os.makedirs(device)
        os.makedirs(tty)
        os.symlink(os.path.join(sysfs, "bus", "usb"), os.path.join(device, "subsystem"))
        os.symlink(device, os.path.join(tty, "device"))
    ports = opm.list_ports(sysfs=sysfs, dev=dev)
    assert len(ports) == 7 + 40
    assert [p.device for p in ports][1:4] == [f"{dev}/ttyACM100", f"{dev}/ttyACM101", f"{dev}/ttyACM102"]


def test_a_machine_without_serial_ports(tmp_path):
    assert opm.list_ports(sysfs=str(tmp_path / "sys"), dev=str(tmp_path / "dev")) == []
