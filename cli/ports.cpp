// `opm ports`: candidate serial ports and what each is, found without
// opening any (listPorts() of the library).
#include "os.h"
#include "tool.h"

#include <opm/opm.h>

#include <nlohmann/json.hpp>

#include <cctype>
#include <cstdlib>
#include <iostream>
#include <memory>

namespace opm::cli {

namespace {

using nlohmann::json;

struct PortsOptions {
    std::string sysRoot = "/sys", devRoot = "/dev";
    // Which ports to keep; an empty field keeps every port.
    std::string vid, pid, serialNumber;
    bool asJson = false;
};

// The library's listing, as its JSON text gives it.
json listing(const std::string& sysRoot, const std::string& devRoot)
{
    std::string text(4096, '\0');
    for (;;) {
        const int length = listPorts(sysRoot.c_str(), devRoot.c_str(), text.data(), static_cast<int>(text.size()));
        if (getCallStatus() != OPM_STATUS_OK)
            throw ToolError{kExitFailure, "ports: out of memory"};
        if (static_cast<std::size_t>(length) < text.size()) {
            text.resize(static_cast<std::size_t>(length));
            return json::parse(text);
        }
        text.assign(static_cast<std::size_t>(length) + 1, '\0');
    }
}

// A USB ID as a number, or -1 when `text` is none. "0403", "0x403" and
// "403" are the same ID.
long hexId(const std::string& text)
{
    const std::size_t start = text.rfind("0x", 0) == 0 || text.rfind("0X", 0) == 0 ? 2 : 0;
    if (start == text.size() || text.size() - start > 4)
        return -1;
    for (std::size_t i = start; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return -1;
    return std::strtol(text.c_str() + start, nullptr, 16);
}

std::string field(const json& port, const char* name)
{
    const json& value = port.at(name);
    return value.is_string() ? value.get<std::string>() : std::string();
}

bool sameId(const std::string& wanted, const std::string& actual)
{
    if (wanted.empty())
        return true;
    const long id = hexId(wanted);
    return id >= 0 && id == hexId(actual);
}

// IDs compare as hex numbers; the adapter's serial number exactly.
bool matches(const json& port, const PortsOptions& options)
{
    return sameId(options.vid, field(port, "vid")) && sameId(options.pid, field(port, "pid")) &&
           (options.serialNumber.empty() || options.serialNumber == field(port, "serial_number"));
}

void show(const json& port)
{
    std::cout << field(port, "device") << "\n";
    const auto row = [](const char* label, const std::string& value) {
        if (!value.empty())
            std::cout << "    " << label << std::string(15 - std::string(label).size(), ' ') << value << "\n";
    };
    row("by-id", field(port, "by_id"));
    const std::string vid = field(port, "vid");
    row("USB VID:PID", vid.empty() ? "" : vid + ":" + field(port, "pid"));
    row("manufacturer", field(port, "manufacturer"));
    row("product", field(port, "product"));
    row("serial number", field(port, "serial_number"));
    row("driver", field(port, "driver"));
    const json& latency = port.at("latency_timer_ms");
    if (latency.is_number()) {
        const int ms = latency.get<int>();
        row("latency timer",
            std::to_string(ms) + " ms" + (ms > 1 ? " (1 ms reads faster: see \"Real units on USB\")" : ""));
    }
}

int runPorts(const PortsOptions& options)
{
    // A filter that can match nothing would pass for "no port matches".
    if (!os::portListing().usbDetails && !(options.vid.empty() && options.pid.empty() && options.serialNumber.empty()))
        throw ToolError{kExitUsage, "ports: --vid, --pid and --usb-serial select by USB details, which the "
                                    "listing of this system does not have (see opm ports --help)"};
    json kept = json::array();
    for (const json& port : listing(options.sysRoot, options.devRoot))
        if (matches(port, options))
            kept.push_back(port);

    if (options.asJson) {
        std::cout << kept.dump(2) << "\n";
    } else {
        for (const json& port : kept)
            show(port);
    }
    std::cout.flush();
    if (kept.empty() && !options.asJson)
        std::cerr << (options.vid.empty() && options.pid.empty() && options.serialNumber.empty()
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
    ports->add_option("--vid", options->vid, "Only USB devices with this vendor ID (hex, such as 0403)")
        ->check(kHexId)
        ->type_name("HEX");
    ports->add_option("--pid", options->pid, "Only USB devices with this product ID (hex)")
        ->check(kHexId)
        ->type_name("HEX");
    ports->add_option("--usb-serial", options->serialNumber, "Only the adapter with this USB serial number")
        ->type_name("TEXT");
    if (os::portListing().roots) {
        ports->add_option("--sys-root", options->sysRoot, "Where sysfs is mounted")
            ->type_name("DIR")
            ->capture_default_str();
        ports->add_option("--dev-root", options->devRoot, "Where the device nodes are")
            ->type_name("DIR")
            ->capture_default_str();
    }
    ports->footer(os::portListing().help);
    return {ports, [options] { return runPorts(*options); }};
}

}  // namespace opm::cli
