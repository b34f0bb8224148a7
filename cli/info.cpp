// `opm info`: identity, settings and what the model supports.
#include "reading.h"

#include <opm/opm.h>

#include <cstdio>
#include <iostream>
#include <memory>

namespace opm::cli {

namespace {

using nlohmann::json;

int runInfo(const std::string& port, bool asJson, const std::string& sysRoot)
{
    Unit unit(port);
    opm::PowerMonitor& monitor = unit.monitor();

    // A text result lasts until this thread's next text call: each is copied
    // at once.
    const std::string model = unit.text(monitor.getModel(), "model designation");
    const std::string serial = unit.text(monitor.getSerial(), "serial number");
    const std::string revision = unit.text(monitor.getRevInfo(), "revision text");
    const int channel = unit.number(monitor.getChannel(), "channel");
    const int battery = unit.number(monitor.getBatteryPower(), "battery level");
    const json wavelength = readSetting(unit, "wavelength");
    const json rate = readSetting(unit, "rate");
    const json mode = readSetting(unit, "mode");
    const bool hasPolarization = monitor.hasPolarization();
    const json polarization = hasPolarization ? readSetting(unit, "polarization") : json();
    const std::vector<int> wavelengths = unit.supportedWavelengths();
    const double floor = monitor.powerFloorDbm();
    const bool hasFloor = floor != kNoReading;
    const int latencyTimer = getLatencyTimer(port.c_str(), sysRoot.c_str());

    if (asJson) {
        json out = {
            {"port", port},
            {"model", model},
            {"serial", serial},
            {"revision", revision},
            {"channel", channel == 0 ? json() : json(channel)},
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
        std::cout << out.dump(2) << "\n";
        return 0;
    }

    std::string revisionShown = revision;
    for (std::size_t at = 0; (at = revisionShown.find("\r\n", at)) != std::string::npos;)
        revisionShown.replace(at, 2, "\n                       ");
    const auto row = [](const char* label, const std::string& value) {
        std::printf("%-22s %s\n", label, value.c_str());
    };
    row("port", port);
    row("model", model);
    row("serial number", serial);
    row("revision", revisionShown);
    row("channel", channel == 0 ? "none assigned" : std::to_string(channel));
    row("battery", std::to_string(battery));
    row("wavelength", showSetting("wavelength", wavelength));
    row("sample rate", rate.get<std::string>());
    row("mode", mode.get<std::string>());
    row("polarization", hasPolarization ? polarization.get<std::string>() : "not on this model");
    row("supported wavelengths", listNm(wavelengths));
    row("power floor", hasFloor ? fixed2(floor) + " dBm" : "none: this model gives no power reading");
    if (latencyTimer >= 0)
        row("latency timer", std::to_string(latencyTimer) + " ms (of the USB serial adapter)");
    return 0;
}

}  // namespace

Command addInfo(CLI::App& app)
{
    struct Options {
        std::string port;
        bool asJson = false;
        std::string sysRoot = "/sys";
    };
    auto options = std::make_shared<Options>();
    auto* info = app.add_subcommand("info", "Identity, settings and what the model supports");
    info->add_option("PORT", options->port, "Serial port, such as /dev/ttyUSB0")->required();
    info->add_flag("--json", options->asJson, "Print JSON");
    info->add_option("--sys-root", options->sysRoot, "Where sysfs is mounted (for the adapter's latency timer)")
        ->type_name("DIR")
        ->capture_default_str();
    return {info, [options] { return runInfo(options->port, options->asJson, options->sysRoot); }};
}

}  // namespace opm::cli
