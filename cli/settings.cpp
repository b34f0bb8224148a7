// `opm get` and `opm set`: read and change a setting.
#include "reading.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <memory>

namespace opm::cli {

namespace {

using nlohmann::json;

// Both addGet and addSet show this footer, so a value or alias that runSet starts or stops taking
// has to change here too.
const char* const kSettingValues =
    "Settings and their values:\n"
    "  wavelength    the wavelength the unit is calibrated for, in nm:\n"
    "                1550, 1310, 1480, 850 or 980 (a model supports some of\n"
    "                them; `opm info` lists which)\n"
    "  rate          the sample rate: f fast, s slow (slower, steadier readings)\n"
    "  mode          abs: absolute power in dBm; rel: relative to the reference,\n"
    "                in dB\n"
    "  polarization  p1 or p2: the polarization setting, on models that have one\n"
    "  battery       (get only) the battery level, as the unit reports it\n"
    "Also taken: 1550nm for 1550, fast and slow for f and s, absolute and relative\n"
    "for abs and rel.\n"
    "Exit codes: 0 done, 1 the port or the unit failed (or the unit read back\n"
    "another value), 2 bad command line or value, 3 not supported by this model.";

// Opens the unit, reads one setting and prints it as a line of JSON with port, name and value, or
// as the text showSetting makes of it. Nothing is caught here: an exception from opening or
// reading goes on to the caller, and 0 is returned only once the value is printed.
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

// Never returns, so the code after a call in runSet can rely on a valid value. Callers pass the
// text as typed, not the shortened form, and the message shows what the user wrote.
[[noreturn]] void invalidValue(const std::string& name, const std::string& value, const std::string& expected)
{
    throw ToolError{kExitUsage, name + " " + value + ": not a valid value (" + expected + ")"};
}

// Shortens the typed value to its code, validates it, sends it and reads it back, in that order.
// It returns 0 only when the value read back equals the one sent.
int runSet(const std::string& port, const std::string& name, const std::string& typed)
{
    // The value is checked before the port is touched; what the model
    // supports needs the unit's model text.
    int wavelength = 0;
    std::string value = typed;
    // The words users type for the codes.
    if (name == "wavelength" && value.size() > 2 && value.compare(value.size() - 2, 2, "nm") == 0)
        value.resize(value.size() - 2);
    else if (name == "rate" && (value == "fast" || value == "slow"))
        value = value.substr(0, 1);
    else if (name == "mode" && (value == "absolute" || value == "relative"))
        value = value.substr(0, 3);
    if (name == "wavelength") {
        // At most four digits reach stoi, so it can neither throw nor overflow. "1550nm" arrives
        // here as "1550" and gives 1550; "15x0", "15500" and a bare "nm" (too short to be stripped
        // above) give 0, so 0 must stay out of kKnownWavelengths for the lookup to refuse them.
        const bool digits = !value.empty() && value.size() <= 4 &&
                            std::all_of(value.begin(), value.end(), [](unsigned char c) { return std::isdigit(c); });
        wavelength = digits ? std::stoi(value) : 0;
        if (std::find(kKnownWavelengths.begin(), kKnownWavelengths.end(), wavelength) == kKnownWavelengths.end())
            invalidValue(name, typed, "one of " + listNm({kKnownWavelengths.begin(), kKnownWavelengths.end()}));
    } else if (name == "rate") {
        if (value != "f" && value != "s")
            invalidValue(name, typed, "f or s");
    } else if (name == "mode") {
        if (value != "abs" && value != "rel")
            invalidValue(name, typed, "abs or rel");
    } else if (value != "p1" && value != "p2") {
        invalidValue(name, typed, "p1 or p2");
    }

    Unit unit(port);
    opm::PowerMonitor& monitor = unit.monitor();
    bool done = false;
    if (name == "wavelength") {
        // Asking about the model before sending gives an unsupported wavelength its own exit code
        // and a message that lists what the unit does support.
        if (!monitor.supportsWavelength(wavelength))
            throw ToolError{kExitUnsupported, "wavelength " + value + " nm: not supported by this model (it supports " +
                                                  listNm(unit.supportedWavelengths()) + ")"};
        done = monitor.setWavelength(wavelength);
    } else if (name == "rate") {
        // The value is exactly "f" or "s" by now, so its first character is the whole code.
        done = monitor.setSampleRate(value[0]);
    } else if (name == "mode") {
        done = monitor.setMode(value.c_str());
    } else {
        if (!monitor.hasPolarization())
            throw ToolError{kExitUnsupported, "polarization: not supported by this model"};
        done = monitor.setPolarization(value.c_str());
    }
    // A false result does not say why. Unit::lastCallFailed() tells the cases apart: if true,
    // unit.fail() takes over; otherwise it counts as a refused value, with the usage exit code.
    if (!done) {
        if (Unit::lastCallFailed())
            unit.fail();
        throw ToolError{kExitUsage, name + " " + value + ": refused by the library"};
    }
    // The unit acknowledges any value it was sent; only reading it back
    // shows that it took it.
    const json readBack = readSetting(unit, name);
    // The comparison is between JSON values, where the number 1550 and the text "1550" differ, so
    // a wavelength is wrapped as an int and the other settings as strings.
    const json wanted = name == "wavelength" ? json(wavelength) : json(value);
    if (readBack != wanted)
        throw ToolError{kExitFailure, unit.port() + ": " + name + " was set to " + showSetting(name, wanted) +
                                          " but the unit reads back " + showSetting(name, readBack)};
    std::cout << name << " set to " << showSetting(name, wanted) << " (read back from the unit)\n";
    return 0;
}

}  // namespace

Command addGet(CLI::App& app)
{
    struct Options {
        std::string port, name, format;
        bool asJson = false;
    };
    // CLI11 fills these fields through references when it parses, after addGet has returned. The
    // struct is therefore on the heap, and the closure's copy of the pointer keeps it alive until
    // the command runs.
    auto options = std::make_shared<Options>();
    auto* get =
        app.add_subcommand("get", "Read a setting (wavelength, rate, mode or polarization) or the battery level");
    get->add_option("PORT", options->port, "Serial port, rfc2217://HOST:PORT, socket://HOST:PORT, or a name of the units file")->required();
    // A copy is extended, so "battery" can be read but kSettingNames, which addSet checks against,
    // stays without it.
    std::vector<std::string> readable = kSettingNames;
    readable.push_back("battery");
    get->add_option("NAME", options->name, "Setting, or battery")->required()->check(CLI::IsMember(readable));
    get->add_flag("--json", options->asJson, "Print JSON (as --format json)");
    get->add_option("--format", options->format, "text or json")
        ->type_name("FORMAT")
        ->check(CLI::IsMember({"text", "json"}));
    get->footer(kSettingValues);
    return {get, [options] {
                return runGet(options->port, options->name, jsonWanted(options->asJson, options->format));
            }};
}

Command addSet(CLI::App& app)
{
    struct Options {
        std::string port, name, value;
    };
    auto options = std::make_shared<Options>();
    auto* set = app.add_subcommand("set", "Change a setting: wavelength, rate, mode or polarization");
    set->add_option("PORT", options->port, "Serial port, rfc2217://HOST:PORT, socket://HOST:PORT, or a name of the units file")->required();
    // This check guards runSet, whose last else branches treat any remaining name as polarization;
    // a name added to kSettingNames needs its own branches there.
    set->add_option("NAME", options->name, "Setting")->required()->check(CLI::IsMember(kSettingNames));
    set->add_option("VALUE", options->value, "New value: nm for wavelength, f/s (fast/slow), abs/rel, p1/p2")->required();
    set->footer(kSettingValues);
    return {set, [options] { return runSet(options->port, options->name, options->value); }};
}

}  // namespace opm::cli
