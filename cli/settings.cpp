// `opm get` and `opm set`: read and change a setting.
#include "reading.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>

namespace opm::cli {

namespace {

using nlohmann::json;

int runGet(const std::string& port, const std::string& name, bool asJson)
{
    Unit unit(port);
    const json value = readSetting(unit, name);
    if (asJson)
        std::cout << json{{"port", port}, {"name", name}, {"value", value}}.dump() << "\n";
    else
        std::cout << showSetting(name, value) << "\n";
    return 0;
}

[[noreturn]] void invalidValue(const std::string& name, const std::string& value, const std::string& expected)
{
    throw ToolError{kExitUsage, name + " " + value + ": not a valid value (" + expected + ")"};
}

int runSet(const std::string& port, const std::string& name, const std::string& value)
{
    // The value is checked before the port is touched; what the model
    // supports needs the unit's model text.
    int wavelength = 0;
    if (name == "wavelength") {
        const bool digits = !value.empty() && value.size() <= 4 &&
                            std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
        wavelength = digits ? std::stoi(value) : 0;
        if (std::find(std::begin(kKnownWavelengths), std::end(kKnownWavelengths), wavelength) ==
            std::end(kKnownWavelengths))
            invalidValue(name, value, "one of 1550, 1310, 1480, 850, 980 nm");
    } else if (name == "rate") {
        if (value != "f" && value != "s")
            invalidValue(name, value, "f or s");
    } else if (name == "mode") {
        if (value != "abs" && value != "rel")
            invalidValue(name, value, "abs or rel");
    } else if (value != "p1" && value != "p2") {
        invalidValue(name, value, "p1 or p2");
    }

    Unit unit(port);
    opm::PowerMonitor& monitor = unit.monitor();
    bool done = false;
    if (name == "wavelength") {
        if (!monitor.supportsWavelength(wavelength))
            throw ToolError{kExitUnsupported, "wavelength " + value + " nm: not supported by this model (it supports " +
                                                  listNm(unit.supportedWavelengths()) + ")"};
        done = monitor.setWavelength(wavelength);
    } else if (name == "rate") {
        done = monitor.setSampleRate(value[0]);
    } else if (name == "mode") {
        done = monitor.setMode(value.c_str());
    } else {
        if (!monitor.hasPolarization())
            throw ToolError{kExitUnsupported, "polarization: not supported by this model"};
        done = monitor.setPolarization(value.c_str());
    }
    if (!done)
        unit.fail("the library refused the setting");
    std::cout << name << " set to " << value << (name == "wavelength" ? " nm" : "") << "\n";
    return 0;
}

}  // namespace

Command addGet(CLI::App& app)
{
    struct Options {
        std::string port, name;
        bool asJson = false;
    };
    auto options = std::make_shared<Options>();
    auto* get = app.add_subcommand("get", "Read a setting: wavelength, rate, mode or polarization");
    get->add_option("PORT", options->port, "Serial port")->required();
    get->add_option("NAME", options->name, "Setting")->required()->check(CLI::IsMember(kSettingNames));
    get->add_flag("--json", options->asJson, "Print JSON");
    return {get, [options] { return runGet(options->port, options->name, options->asJson); }};
}

Command addSet(CLI::App& app)
{
    struct Options {
        std::string port, name, value;
    };
    auto options = std::make_shared<Options>();
    auto* set = app.add_subcommand("set", "Change a setting: wavelength, rate, mode or polarization");
    set->add_option("PORT", options->port, "Serial port")->required();
    set->add_option("NAME", options->name, "Setting")->required()->check(CLI::IsMember(kSettingNames));
    set->add_option("VALUE", options->value, "New value: nm for wavelength, f/s, abs/rel, p1/p2")->required();
    return {set, [options] { return runSet(options->port, options->name, options->value); }};
}

}  // namespace opm::cli
