// `opm ports`: candidate serial ports and what each is, found without
// opening any (listPorts() of the library).
#include "os.h"
#include "port_name.h"
#include "reading.h"
#include "tool.h"

#include <opm/opm.h>
#include <opm/PowerMonitor.h>
#include <opm/UnitSupervisor.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

namespace opm::cli {

namespace {

using nlohmann::json;

struct PortsOptions {
    std::string sysRoot = "/sys", devRoot = "/dev";
    // Which ports to keep; an empty field keeps every port.
    std::string vid, pid, serialNumber;
    bool asJson = false;
    std::string format;
    bool probe = false;
    std::vector<std::string> ports;  // probed instead of the listed ones
};

const auto kindWord = opm::UnitSupervisor::kindWord;

// What a probe found on one port: the unit's model and serial number, or
// why there is none.
json probeOne(const std::string& given)
{
    const GivenPort target = resolvePort(given);
    if (opm::UnitSupervisor::neverASerialPort(target.port))
        return {{"unit", false}, {"kind", kindWord(opm::FailureKind::notASerialPort)},
                {"message", shownPort(given) + ": not a serial port"}};
    // The open does not wait for a port that another program holds: it fails
    // at once as busy. Each exchange has its 2 s.
    opm::PowerMonitor monitor(target.port.c_str());
    const auto failure = [&]() -> json {
        const opm::FailureKind kind = opm::PowerMonitor::failureKind();
        std::string text = monitor.getLastError();
        // Behind the time stamp: the cause.
        if (text.size() > 21)
            text = text.substr(21);
        return {{"unit", false}, {"kind", kindWord(kind)}, {"message", openFailure(given, target.port, kind, text)}};
    };
    if (opm::PowerMonitor::callStatus() == opm::CallStatus::failed)
        return failure();
    const std::string model = monitor.getModel();
    if (opm::PowerMonitor::callStatus() != opm::CallStatus::ok)
        return failure();
    const std::string serial = monitor.getSerial();
    if (opm::PowerMonitor::callStatus() != opm::CallStatus::ok)
        return failure();
    json found = {{"unit", true}, {"model", model}, {"serial", serial}};
    // A named unit: whether it is the one expected there.
    if (!target.serial.empty() && serial != target.serial)
        found["expected"] = target.serial;
    return found;
}

// Ports probed side by side, up to kProbes at once: the whole probe takes
// about as long as the slowest port, a few seconds at most (each further
// kProbes ports at most that again).
constexpr std::size_t kProbes = 128;

std::vector<json> probeAll(const std::vector<std::string>& ports)
{
    std::vector<json> found(ports.size());
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> probes;
    for (std::size_t n = 0; n < std::min(ports.size(), kProbes); ++n)
        probes.emplace_back([&] {
            for (std::size_t i; (i = next++) < ports.size();) {
                try {
                    found[i] = probeOne(ports[i]);
                } catch (const std::exception& e) {
                    found[i] = {{"unit", false}, {"kind", kindWord(opm::FailureKind::other)},
                                {"message", ports[i] + ": " + e.what()}};
                } catch (const ToolError& e) {
                    found[i] = {{"unit", false}, {"kind", kindWord(opm::FailureKind::other)}, {"message", e.message}};
                }
            }
        });
    for (std::thread& probe : probes)
        probe.join();
    return found;
}

std::string probeText(const json& probe)
{
    if (probe.at("unit").get<bool>())
        return probe.at("model").get<std::string>() + ", serial number " +
               (probe.at("serial").get<std::string>().empty() ? "none" : probe.at("serial").get<std::string>()) +
               (probe.contains("expected") ? " (expected " + probe.at("expected").get<std::string>() + ")" : "");
    return "none (" + probe.at("kind").get<std::string>() + "): " + probe.at("message").get<std::string>();
}

// The library's listing, as its JSON text gives it.
json listing(const std::string& sysRoot, const std::string& devRoot)
{
    // 4096 is only a first guess. A listing of 5000 characters fails the size test, the buffer
    // becomes 5001 long, and the second call passes with 5000 < 5001. It is a loop because the
    // listing may have grown again between two calls.
    std::string text(4096, '\0');
    for (;;) {
        const int length = listPorts(sysRoot.c_str(), devRoot.c_str(), text.data(), static_cast<int>(text.size()));
        // Checked before the length is used: cast to size_t, a negative length would turn into a
        // huge buffer size.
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
    // Catches empty text and a bare "0x". With at most four digits the result stays within 65535,
    // so strtol() cannot overflow.
    if (start == text.size() || text.size() - start > 4)
        return -1;
    // strtol() alone would stop at the first bad character and read "04g3" as 4, so each character
    // is tested first.
    for (std::size_t i = start; i < text.size(); ++i)
        if (!std::isxdigit(static_cast<unsigned char>(text[i])))
            return -1;
    return std::strtol(text.c_str() + start, nullptr, 16);
}

std::string field(const json& port, const char* name)
{
    // at() throws when the key is missing; a null or a number comes back as empty text, which
    // show() prints no row for.
    const json& value = port.at(name);
    return value.is_string() ? value.get<std::string>() : std::string();
}

bool sameId(const std::string& wanted, const std::string& actual)
{
    if (wanted.empty())
        return true;
    const long id = hexId(wanted);
    // Without the test for id >= 0, two unreadable IDs would both be -1 and count as equal. A port
    // that has no ID therefore fails a filter that is set.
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
    if (port.contains("probe"))
        std::cout << "    unit           " << probeText(port.at("probe")) << "\n";
    if (!port.contains("by_id"))
        return;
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
    if (!options.ports.empty() && !options.probe)
        throw ToolError{kExitUsage, "ports: PORT arguments are probed: give --probe"};
    if (options.asJson && !options.format.empty() && options.format != "json")
        throw ToolError{kExitUsage, "--json and --format " + options.format + ": choose one"};
    const bool asJson = options.asJson || options.format == "json";
    // A filter that can match nothing would pass for "no port matches".
    if (!os::portListing().usbDetails && !(options.vid.empty() && options.pid.empty() && options.serialNumber.empty()))
        throw ToolError{kExitUsage, "ports: --vid, --pid and --usb-serial select by USB details, which the "
                                    "listing of this system does not have (see opm ports --help)"};
    json kept = json::array();
    if (options.ports.empty()) {
        for (const json& port : listing(options.sysRoot, options.devRoot))
            if (matches(port, options))
                kept.push_back(port);
    } else {
        for (const std::string& port : options.ports) {
            resolvePort(port);  // a units file that cannot be read ends the command here, not in a probe
            kept.push_back({{"device", port}});
        }
    }
    if (options.probe) {
        std::vector<std::string> devices;
        for (const json& port : kept)
            devices.push_back(field(port, "device"));
        const std::vector<json> found = probeAll(devices);
        for (std::size_t i = 0; i < found.size(); ++i)
            kept[i]["probe"] = found[i];
    }

    if (asJson) {
        std::cout << kept.dump(2) << "\n";
    } else {
        for (const json& port : kept)
            show(port);
    }
    std::cout.flush();
    if (kept.empty() && !asJson)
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
        // CLI11 takes an empty string as "valid" and other text as the error. The accepted forms
        // must stay the same as in hexId(), or a filter could pass here and then match nothing.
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
    ports->add_option("PORT", options->ports, "With --probe: the ports (or names of the units file) to probe, "
                                              "in place of every port listed");
    ports->add_flag("--json", options->asJson, "Print a JSON array (as --format json)");
    ports->add_option("--format", options->format, "text or json")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "json"}));
    ports->add_flag("--probe", options->probe,
                    "Open each port and ask it for a unit's model and serial number: every port at once, "
                    "a few seconds at most; a port another program holds is reported, not waited for");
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
    ports->footer(std::string(os::portListing().help) +
                  "\nWith --probe also the unit on it: its model and serial number, or none and\n"
                  "why (no answer, held by another program, ...): the only form of opm ports\n"
                  "that opens ports, and it sends each one rdinfo.");
    return {ports, [options] { return runPorts(*options); }};
}

}  // namespace opm::cli
