// `opm info`: identity, settings and what the model supports.
#include "os.h"
#include "reading.h"

#include <opm/opm.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>

namespace opm::cli {

namespace {

using nlohmann::json;

// All items are read first and printed afterwards, as one JSON object or as rows of text, so both
// forms show the same values. A ToolError raised while `unit` is constructed is not caught here
// and ends the command before anything is printed.
int runInfo(const std::string& port, bool asJson, const std::string& sysRoot)
{
    Unit unit(port);
    opm::PowerMonitor& monitor = unit.monitor();

    // Each item is read on its own: one that fails is shown as failed, with
    // why, and the others are still shown (the exit code is 1).
    json failed = json::object();
    // Runs one reading and keeps its failure under `name`, which must be the same name that
    // `shown` is given below. The null returned for a failed item goes into the JSON as it is. An
    // error with another exit code than kExitFailure is passed on and ends the command.
    const auto read = [&](const char* name, const std::function<json()>& get) -> json {
        try {
            return get();
        } catch (const ToolError& e) {
            if (e.code != kExitFailure)
                throw;
            failed[name] = e.message;
            return json();
        }
    };
    // A text result lasts until this thread's next text call: each is copied
    // at once.
    const json model = read("model", [&] { return unit.text(monitor.getModel(), "model designation"); });
    const json serial = read("serial", [&] { return unit.text(monitor.getSerial(), "serial number"); });
    const json revision = read("revision", [&] { return unit.text(monitor.getRevInfo(), "revision text"); });
    const json channel = read("channel", [&] { return unit.number(monitor.getChannel(), "channel"); });
    const json battery = read("battery", [&] { return unit.number(monitor.getBatteryPower(), "battery level"); });
    const json wavelength = read("wavelength", [&] { return readSetting(unit, "wavelength"); });
    const json rate = read("rate", [&] { return readSetting(unit, "rate"); });
    const json mode = read("mode", [&] { return readSetting(unit, "mode"); });
    const bool hasPolarization = monitor.hasPolarization();
    // A model without polarization is not asked for it: the value is null but nothing is added to
    // `failed`, so the exit code stays 0.
    const json polarization =
        hasPolarization ? read("polarization", [&] { return readSetting(unit, "polarization"); }) : json();
    const std::vector<int> wavelengths = unit.supportedWavelengths();
    const double floor = monitor.powerFloorDbm();
    // kNoReading doubles as the mark for a model without a floor, so it must not be printed as a
    // level in dBm.
    const bool hasFloor = floor != kNoReading;
    const int latencyTimer = getLatencyTimer(unit.path().c_str(), sysRoot.c_str());

    // Failures go to standard error in both forms, which keeps the JSON on standard output
    // parseable.
    for (const auto& [name, message] : failed.items())
        std::cerr << "opm: " << message.get<std::string>() << "\n";
    const int code = failed.empty() ? 0 : kExitFailure;

    if (asJson) {
        // A null channel means either that none is assigned (0) or that the reading failed. A
        // failed one is already null, does not compare equal to 0 and is passed through.
        json out = {
            {"port", port},
            {"model", model},
            {"serial", serial},
            {"revision", revision},
            {"channel", channel == 0 ? json() : channel},
            {"battery", battery},
            {"wavelength", wavelength},
            {"rate", rate},
            {"mode", mode},
            {"polarization", polarization},
            {"supports",
             {{"wavelengths", wavelengths},
              {"power_floor_dbm", hasFloor ? json(floor) : json()},
              {"polarization", hasPolarization}}},
            {"latency_timer_ms", latencyTimer < 0 ? json() : json(latencyTimer)},
        };
        // The key is there only after a failure; it tells a null that stands for a failed reading
        // from one that stands for nothing to report.
        if (!failed.empty())
            out["failed"] = failed;
        std::cout << out.dump(2) << "\n";
        return code;
    }

    // `text` is a function so that it runs only for an item that was read: get<std::string>() or
    // get<int>() on the null of a failed item would throw.
    const auto shown = [&](const char* name, const std::function<std::string()>& text) {
        return failed.contains(name) ? "failed: " + failed[name].get<std::string>() : text();
    };
    const auto row = [](const char* label, const std::string& value) {
        std::printf("%-22s %s\n", label, value.c_str());
    };
    row("port", port);
    row("model", shown("model", [&] { return model.get<std::string>(); }));
    row("serial number", shown("serial", [&] { return serial.get<std::string>(); }));
    row("revision", shown("revision", [&] {
            std::string text = revision.get<std::string>();
            // The blanks put each further line of the revision under the first, since a value
            // starts after a label of 22 characters and one blank. The replacement holds no CR LF,
            // so searching again from `at` moves on to the next one and the loop ends.
            for (std::size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos;)
                text.replace(at, 2, "\n                       ");
            return text;
        }));
    row("channel", shown("channel", [&] {
            return channel == 0 ? std::string("none assigned") : std::to_string(channel.get<int>());
        }));
    row("battery", shown("battery", [&] { return std::to_string(battery.get<int>()); }));
    row("wavelength", shown("wavelength", [&] { return showSetting("wavelength", wavelength); }));
    row("sample rate", shown("rate", [&] { return rate.get<std::string>(); }));
    row("mode", shown("mode", [&] { return mode.get<std::string>(); }));
    row("polarization", hasPolarization ? shown("polarization", [&] { return polarization.get<std::string>(); })
                                        : "not on this model");
    row("supported wavelengths", listNm(wavelengths));
    row("power floor", hasFloor ? fixed2(floor) + " dBm" : "none: this model gives no power reading");
    if (latencyTimer >= 0)
        row("latency timer", std::to_string(latencyTimer) + " ms (of the USB serial adapter)");
    return code;
}

}  // namespace

// The callback holds the shared options, so they outlive this function: CLI11 fills them while
// parsing, and the callback reads them when the command is run.
Command addInfo(CLI::App& app)
{
    struct Options {
        std::string port;
        bool asJson = false;
        std::string format, sysRoot = "/sys";
    };
    auto options = std::make_shared<Options>();
    auto* info = app.add_subcommand("info", "Identity, settings and what the model supports");
    info->add_option("PORT", options->port,
                     std::string("Serial port, such as ") + os::portListing().examplePort +
                         ", rfc2217://HOST:PORT, socket://HOST:PORT, or a name of the units file")
        ->required();
    info->add_flag("--json", options->asJson, "Print JSON (as --format json)");
    info->add_option("--format", options->format, "text or json")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "json"}));
    // Without roots the option does not exist, and runInfo gets the default "/sys".
    if (os::portListing().roots)
        info->add_option("--sys-root", options->sysRoot, "Where sysfs is mounted (for the adapter's latency timer)")
            ->type_name("DIR")
            ->capture_default_str();
    return {info, [options] {
                return runInfo(options->port, jsonWanted(options->asJson, options->format), options->sysRoot);
            }};
}

}  // namespace opm::cli
