// Ports on Linux, from sysfs and /dev/serial/by-id: nothing is opened.
//
// /sys/class/tty/NAME/device leads to the device behind a tty. For a USB
// serial adapter (subsystem usb-serial) that is the port of the adapter's
// driver, whose parent is the USB interface; for a CDC-ACM device (subsystem
// usb) it is the interface itself. The interface's parent is the USB device,
// which holds idVendor, idProduct, manufacturer, product and serial. The
// latency timer is an attribute of usb-serial ports that have one.
#include "ports/Ports.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace opm {
namespace ports {

namespace {

namespace fs = std::filesystem;

// The first line of a sysfs attribute, or "" when there is none.
std::string attribute(const fs::path& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' '))
        line.pop_back();
    return line;
}

fs::path resolved(const fs::path& path)
{
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    return error ? fs::path() : real;
}

// Follows symbolic links by their text alone, so a link into a tree that
// lacks the device node still names it.
fs::path followLinks(fs::path path)
{
    for (int hop = 0; hop < 16; ++hop) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(path, error)) || error)
            break;
        const fs::path target = fs::read_symlink(path, error);
        if (error)
            break;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path.lexically_normal();
}

int latencyOf(const std::string& name, const Roots& roots)
{
    const std::string text = attribute(fs::path(roots.sys) / "bus/usb-serial/devices" / name / "latency_timer");
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); }) ||
        text.size() > 6)
        return -1;
    return std::stoi(text);
}

}  // namespace

std::vector<PortInfo> listPorts(const Roots& roots)
{
    std::vector<PortInfo> found;
    std::error_code error;

    std::vector<std::pair<fs::path, fs::path>> byId;  // link, the device it names
    for (const auto& entry : fs::directory_iterator(fs::path(roots.dev) / "serial/by-id", error))
        byId.emplace_back(entry.path(), followLinks(entry.path()));

    const fs::path classTty = fs::path(roots.sys) / "class/tty";
    for (const auto& entry : fs::directory_iterator(classTty, error)) {
        const std::string name = entry.path().filename().string();
        fs::path device = resolved(entry.path() / "device");
        // Since Linux 6.5 a UART's tty hangs below serial-base port and
        // controller devices; the device with the driver is above them.
        for (int up = 0; up < 4 && resolved(device / "subsystem").filename() == "serial-base"; ++up)
            device = device.parent_path();
        if (device.empty())
            continue;  // consoles, virtual terminals: no device behind them
        // The serial core makes a node for every UART the kernel might
        // drive; type 0 says no hardware answered there.
        if (attribute(entry.path() / "type") == "0")
            continue;

        PortInfo port;
        const fs::path devicePath = (fs::path(roots.dev) / name).lexically_normal();
        port.device = devicePath.string();
        for (const auto& [link, target] : byId)
            if (target == devicePath) {
                port.byId = link.string();
                break;
            }
        port.driver = resolved(device / "driver").filename().string();

        const std::string subsystem = resolved(device / "subsystem").filename().string();
        fs::path interface;
        if (subsystem == "usb-serial")
            interface = device.parent_path();
        else if (subsystem == "usb")
            interface = device;
        if (!interface.empty()) {
            const fs::path usbDevice = interface.parent_path();
            port.vid = attribute(usbDevice / "idVendor");
            port.pid = attribute(usbDevice / "idProduct");
            port.manufacturer = attribute(usbDevice / "manufacturer");
            port.product = attribute(usbDevice / "product");
            port.serialNumber = attribute(usbDevice / "serial");
        }
        port.latencyTimerMs = latencyOf(name, roots);
        found.push_back(std::move(port));
    }

    std::sort(found.begin(), found.end(),
              [](const PortInfo& a, const PortInfo& b) { return naturalLess(a.device, b.device); });
    return found;
}

int latencyTimerMs(const std::string& port, const Roots& roots)
{
    if (port.empty())
        return -1;
    return latencyOf(followLinks(port).filename().string(), roots);
}

}  // namespace ports
}  // namespace opm
