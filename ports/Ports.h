// Finding serial ports by what they are, without opening them: the part of
// the library behind listPorts() and getLatencyTimer() (opm/opm.h).
//
// listPorts() names every candidate port with what the system knows about
// it: for a USB adapter its vendor and product IDs, its strings and serial
// number, the kernel driver and the adapter's latency timer. On Linux this
// comes from sysfs and /dev/serial/by-id (PortsLinux.cpp); on Windows from
// the registry's list of COM ports (PortsWindows.cpp), which fills in the
// device only. These two sources are the only ones here that call the
// system.
#pragma once

#include <string>
#include <vector>

namespace opm {
namespace ports {

struct PortInfo {
    // The path to open, such as /dev/ttyUSB0.
    std::string device;
    // Its name under /dev/serial/by-id/, which stays the same when the
    // adapter comes back under another number; empty when there is none.
    std::string byId;
    // USB vendor and product IDs as four lower-case hex digits, as udev and
    // lsusb show them; empty for a port that is not on USB.
    std::string vid;
    std::string pid;
    // The USB device's strings; empty when it has none.
    std::string manufacturer;
    std::string product;
    std::string serialNumber;
    // The kernel driver (ftdi_sio, cp210x, cdc_acm, serial8250, ...).
    std::string driver;
    // The adapter's latency timer in ms; -1 when it has none.
    int latencyTimerMs = -1;
};

// Where the system's views of devices are mounted.
struct Roots {
    std::string sys = "/sys";
    std::string dev = "/dev";
};

// Every candidate serial port, in natural order of the device path
// (ttyUSB2 before ttyUSB10). A tty counts when the kernel ties it to a
// device; a legacy UART node with no hardware behind it does not. Nothing is
// opened, so a port in use by another program is listed too.
std::vector<PortInfo> listPorts(const Roots& roots = Roots());

// The latency timer of the adapter behind `port` (a device path or a link
// to one, such as a by-id name) in ms, or -1 when it has none (not a USB
// serial adapter, no such port).
int latencyTimerMs(const std::string& port, const Roots& roots = Roots());

// The ports as the JSON text that listPorts() of opm.h hands out: an array
// of objects with "device", "by_id", "vid", "pid", "manufacturer",
// "product", "serial_number", "driver" and "latency_timer_ms", null where a
// field is empty (or -1). Texts are written as UTF-8; a byte that is not
// part of a valid UTF-8 sequence becomes U+FFFD.
std::string toJson(const std::vector<PortInfo>& ports);

// Text order with runs of digits compared as numbers.
bool naturalLess(const std::string& a, const std::string& b);

}  // namespace ports
}  // namespace opm
