// `opm ports`: candidate serial ports and what each is, found without
// opening any (ports/Ports.h).
#include "tool.h"

#include "ports/Ports.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <memory>

namespace opm::cli {

namespace {

using nlohmann::json;
using opm::ports::PortInfo;

struct PortsOptions {
    opm::ports::Roots roots;
    opm::ports::PortFilter filter;
    bool asJson = false;
};

json orNull(const std::string& text)
{
    return text.empty() ? json() : json(text);
}

json toJson(const PortInfo& port)
{
    return {
        {"device", port.device},
        {"by_id", orNull(port.byId)},
        {"vid", orNull(port.vid)},
        {"pid", orNull(port.pid)},
        {"manufacturer", orNull(port.manufacturer)},
        {"product", orNull(port.product)},
        {"serial_number", orNull(port.serialNumber)},
        {"driver", orNull(port.driver)},
        {"latency_timer_ms", port.latencyTimerMs < 0 ? json() : json(port.latencyTimerMs)},
    };
}

void show(const PortInfo& port)
{
    std::cout << port.device << "\n";
    const auto row = [](const char* label, const std::string& value) {
        if (!value.empty())
            std::cout << "    " << label << std::string(15 - std::string(label).size(), ' ') << value << "\n";
    };
    row("by-id", port.byId);
    row("USB VID:PID", port.vid.empty() ? "" : port.vid + ":" + port.pid);
    row("manufacturer", port.manufacturer);
    row("product", port.product);
    row("serial number", port.serialNumber);
    row("driver", port.driver);
    if (port.latencyTimerMs >= 0)
        row("latency timer", std::to_string(port.latencyTimerMs) + " ms" +
                                 (port.latencyTimerMs > 1 ? " (1 ms reads faster: see \"Real units on USB\")" : ""));
}

int runPorts(const PortsOptions& options)
{
    std::vector<PortInfo> kept;
    for (PortInfo& port : opm::ports::listPorts(options.roots))
        if (opm::ports::matches(port, options.filter))
            kept.push_back(std::move(port));

    if (options.asJson) {
        json list = json::array();
        for (const PortInfo& port : kept)
            list.push_back(toJson(port));
        std::cout << list.dump(2) << "\n";
    } else {
        for (const PortInfo& port : kept)
            show(port);
    }
    std::cout.flush();
    if (kept.empty() && !options.asJson)
        std::cerr << (options.filter.vid.empty() && options.filter.pid.empty() && options.filter.serialNumber.empty()
                          ? "opm: no serial ports found\n"
                          : "opm: no serial port matches\n");
    return 0;
}

}  // namespace

// A USB vendor or product ID: 1 to 4 hexadecimal digits, "0x" before them
// allowed. Anything else would match no port and pass for "none found".
const CLI::Validator kHexId(
    [](std::string& text) {
        const std::string digits = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? text.substr(2) : text;
        if (digits.empty() || digits.size() > 4 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
            return "must be a hexadecimal ID of 1 to 4 digits, such as 0403, not \"" + text + "\"";
        return std::string();
    },
    "HEX");

Command addPorts(CLI::App& app)
{
    auto options = std::make_shared<PortsOptions>();
    auto* ports = app.add_subcommand("ports", "List candidate serial ports and what each is (without opening them)");
    ports->add_flag("--json", options->asJson, "Print a JSON array");
    ports->add_option("--vid", options->filter.vid, "Only USB devices with this vendor ID (hex, such as 0403)")
        ->check(kHexId)
        ->type_name("HEX");
    ports->add_option("--pid", options->filter.pid, "Only USB devices with this product ID (hex)")
        ->check(kHexId)
        ->type_name("HEX");
    ports->add_option("--usb-serial", options->filter.serialNumber, "Only the adapter with this USB serial number")
        ->type_name("TEXT");
    ports->add_option("--sys-root", options->roots.sys, "Where sysfs is mounted")
        ->type_name("DIR")
        ->capture_default_str();
    ports->add_option("--dev-root", options->roots.dev, "Where the device nodes are")
        ->type_name("DIR")
        ->capture_default_str();
    ports->footer("For each port: the device path, its /dev/serial/by-id name (stays the same\n"
                  "when the adapter is plugged in again), the USB vendor and product IDs,\n"
                  "manufacturer and product, the adapter's serial number, the kernel driver and\n"
                  "the adapter's latency timer.");
    return {ports, [options] { return runPorts(*options); }};
}

}  // namespace opm::cli
