/*
 * Turns what the command line says about ports, settings and units into checked values, and what a
 * unit answers into text or JSON. A port text goes through resolvePort, which may swap it for an
 * entry of the units file. Unit then opens the resulting path and checks the serial number if one
 * is expected. Each library call made through a Unit has its status checked straight after, before
 * its value is used. Bad input and failed calls leave as a ToolError carrying the exit code, so
 * the formatting functions further down deal only with values that arrived.
 */
#include "reading.h"

#include "os.h"
#include "port_name.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace opm::cli {

using nlohmann::json;

// readSetting also answers to "battery", which is not in this list.
const std::vector<std::string> kSettingNames = {"wavelength", "rate", "mode", "polarization"};

namespace {

// Decides whether a text may be looked up in the units file at all. A path with a slash fails
// here, so "/dev/ttyUSB0" never causes the file to be read, while "COM3" passes and is looked up
// first.
bool isUnitName(const std::string& text)
{
    if (text.empty())
        return false;
    // The unsigned char matters: std::isalnum is undefined for negative values, which bytes of
    // UTF-8 text can be where char is signed.
    for (unsigned char c : text)
        if (!std::isalnum(c) && c != '.' && c != '_' && c != '-')
            return false;
    return true;
}

struct NamedUnits {
    std::string file;
    std::map<std::string, GivenPort> units;
};

// The units file, read once, when a name is first looked up.
const NamedUnits& namedUnits()
{
    // A static local is initialized once even when several threads arrive together. If the lambda
    // throws on a bad line, nothing is kept and the next call reads the file again.
    static const NamedUnits named = [] {
        NamedUnits out;
        out.file = os::unitsFile();
        if (out.file.empty())
            return out;
        std::ifstream in(std::filesystem::u8path(out.file));
        if (!in)
            return out;  // no file: no names
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            const std::size_t hash = line.find('#');
            // The comment is cut before the words are split, so a line holding only a comment has
            // no first word and is skipped like a blank one. The error text below quotes the line
            // without its comment.
            if (hash != std::string::npos)
                line.resize(hash);
            std::istringstream words(line);
            std::string name, port, serial, extra;
            if (!(words >> name))
                continue;
            const std::string where = out.file + ":" + std::to_string(number) + ": ";
            // Two or three words pass. One word fails at the port, and four fail because `extra`
            // could be read; a missing serial leaves `serial` empty, which means that any unit
            // will do.
            if (!(words >> port) || (words >> serial && words >> extra))
                throw ToolError{kExitUsage, where + "a unit is NAME PORT [SERIAL], not \"" + line + "\""};
            if (!isUnitName(name))
                throw ToolError{kExitUsage, where + "\"" + name + "\" is no name (letters, digits and ._- only)"};
            // emplace leaves the first entry in place and reports false for a second one, so a
            // repeated name is an error and not a silent override.
            if (!out.units.emplace(name, GivenPort{name, port, serial}).second)
                throw ToolError{kExitUsage, where + name + " is named twice"};
        }
        return out;
    }();
    return named;
}

// The real path of a port that exists (links followed), else its text.
std::string realPath(const std::string& port)
{
    // The error_code overload does not throw. A port that is missing, or is no file system path,
    // comes back as it was given and can still be compared as text.
    std::error_code error;
    const std::filesystem::path real = std::filesystem::canonical(std::filesystem::u8path(port), error);
    return error ? port : real.u8string();
}

}  // namespace

bool jsonWanted(bool asJson, const std::string& format)
{
    if (asJson && !format.empty() && format != "json")
        throw ToolError{kExitUsage, "--json and --format " + format + ": choose one"};
    return asJson || format == "json";
}

// A name that the units file does not hold is taken as a port itself, with no serial number
// expected. `given` keeps the user's word in both cases, for messages and rows.
GivenPort resolvePort(const std::string& given)
{
    if (isUnitName(given)) {
        const NamedUnits& named = namedUnits();
        const auto it = named.units.find(given);
        if (it != named.units.end())
            return it->second;
    }
    return GivenPort{given, given, std::string()};
}

std::vector<GivenPort> resolvePorts(const std::vector<std::string>& given)
{
    std::vector<GivenPort> targets;
    std::map<std::string, std::string> seen;  // real path -> as given
    for (const std::string& text : given) {
        GivenPort target = resolvePort(text);
        const std::string real = realPath(target.port);
        // When the real path is already there, `it` points at the earlier entry, which still holds
        // the text it was first given as. The same text twice gets a shorter message than two
        // different texts for one port.
        const auto [it, fresh] = seen.emplace(real, text);
        if (!fresh) {
            if (it->second == text)
                throw ToolError{kExitUsage, shownPort(text) + ": given twice (one unit, one reader)"};
            throw ToolError{kExitUsage, shownPort(it->second) + " and " + shownPort(text) + " are one port (" + shownPort(real) +
                                            "): one unit, one reader"};
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

std::string openFailure(const std::string& port, const std::string& path, opm::FailureKind kind,
                        const std::string& text)
{
    if (kind == opm::FailureKind::notASerialPort)
        return port + ": not a serial port";
    if (kind == opm::FailureKind::portBusy) {
        std::string holders;
        // The holders are sought under the real path, since another program may have opened the
        // target of a link. The first holder opens the bracket and later ones follow a comma: "
        // (A, B", closed below only if there was one.
        for (const std::string& holder : os::holdersOf(realPath(path)))
            holders += (holders.empty() ? " (" : ", ") + holder;
        return port + ": held by another program" + (holders.empty() ? std::string() : holders + ")");
    }
    return port + ": " + text;
}

int openFailureCode(opm::FailureKind kind)
{
    return kind == opm::FailureKind::notASerialPort ? kExitUsage : kExitFailure;
}

// Returns its own argument, so that the check can sit inside the constructor's initializer list
// and throw before the port is opened.
const GivenPort& Unit::checked(const GivenPort& target)
{
    if (opm::UnitSupervisor::neverASerialPort(target.port))
        throw ToolError{kExitUsage, shownPort(target.given) + ": not a serial port"};
    return target;
}

// Members are initialized in the order the class declares them: spec_ is resolved, then checked
// while port_ is made, and only then does monitor_ open the port. Declaring monitor_ earlier would
// open a port before it was checked, and from an unset spec_.
Unit::Unit(const std::string& port)
    : spec_(resolvePort(port)), port_(shownPort(checked(spec_).given)), monitor_(spec_.port.c_str())
{
    // A port that did not open keeps why ("open: ..."): it is opened once.
    if (lastCallFailed()) {
        const opm::FailureKind kind = opm::PowerMonitor::failureKind();
        if (kind == opm::FailureKind::notASerialPort || kind == opm::FailureKind::portBusy)
            throw ToolError{openFailureCode(kind), openFailure(port_, spec_.port, kind, lastError())};
        fail("model designation");
    }
    // Only a named unit with a third word in its line gets here. The serial number is compared as
    // exact text, and an empty answer is shown as "none".
    if (!spec_.serial.empty()) {
        const std::string serial = text(monitor_.getSerial(), "serial number");
        if (serial != spec_.serial)
            throw ToolError{kExitFailure, port_ + ": serial number " + (serial.empty() ? "none" : serial) +
                                              ", expected " + spec_.serial};
    }
}

std::string Unit::lastError()
{
    // The text is in this thread's own buffer: the readers of a run copy
    // theirs side by side.
    return monitor_.getLastError();
}

// The status belongs to the calling thread's latest library call, so it must be asked before that
// thread makes another one.
bool Unit::lastCallFailed() { return opm::PowerMonitor::callStatus() == opm::CallStatus::failed; }

void Unit::fail(const std::string& what)
{
    const std::string recorded = lastError();
    if (recorded.empty())
        failWithout(what);
    throw ToolError{kExitFailure, shownPort(port_) + ": " + recorded};
}

void Unit::failWithout(const std::string& what)
{
    throw ToolError{kExitFailure, shownPort(port_) + ": the unit's answer holds no " + what};
}

// The library call is made while the arguments are evaluated, so the status read here is that of
// the call which produced `result`. The text is copied into a string before any later call.
std::string Unit::text(const char* result, const char* what)
{
    if (lastCallFailed())
        fail(what);
    if (!result)
        failWithout(what);
    return result;
}

json readSetting(Unit& unit, const std::string& name)
{
    opm::PowerMonitor& monitor = unit.monitor();
    if (name == "wavelength") {
        const int wavelength = unit.number(monitor.getWavelength(), "wavelength");
        // A call can succeed and still bring no value: 0 for the wavelength, and 'e' for the rate
        // below. Both end the command instead of being printed as a setting.
        if (wavelength == 0)
            unit.failWithout("wavelength");
        return wavelength;
    }
    if (name == "rate") {
        const char rate = unit.number(monitor.getSampleRate(), "sample rate");
        if (rate == 'e')
            unit.failWithout("sample rate");
        return std::string(1, rate);
    }
    if (name == "mode")
        return unit.text(monitor.getMode(), "measurement mode");
    if (name == "battery")
        return unit.number(monitor.getBatteryPower(), "battery level");
    // Any name not matched above is treated as polarization, so callers must pass only known
    // names. Support is asked first, to give a model without it an exit code of its own.
    if (!monitor.hasPolarization())
        throw ToolError{kExitUnsupported, "polarization: not supported by this model"};
    return unit.text(monitor.getPolarization(), "polarization");
}

// Expects the JSON that readSetting made for the same name: a number for the wavelength, otherwise
// a number or a text. Another type makes the JSON library throw.
std::string showSetting(const std::string& name, const json& value)
{
    if (name == "wavelength")
        return std::to_string(value.get<int>()) + " nm";
    if (value.is_number())
        return std::to_string(value.get<int>());
    return value.get<std::string>();
}

std::string listNm(const std::vector<int>& wavelengths)
{
    if (wavelengths.empty())
        return "none";
    std::string text;
    for (int wavelength : wavelengths)
        text += (text.empty() ? "" : ", ") + std::to_string(wavelength);
    return text + " nm";
}

std::string fixed2(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// ---- Readings ---------------------------------------------------------------

const char* statusWord(opm::RecordStatus status)
{
    // There is no default case, so a compiler can warn when a status is added and not handled
    // here.
    switch (status) {
    case opm::RecordStatus::ok:
        return "ok";
    case opm::RecordStatus::belowFloor:
        return "below-floor";
    case opm::RecordStatus::noReading:
        return "no-reading";
    case opm::RecordStatus::reconnected:
        return "reconnected";
    case opm::RecordStatus::absent:
        return "absent";
    case opm::RecordStatus::failed:
        break;
    }
    return "failed";
}

Linear parseLinear(const std::string& text)
{
    if (text.empty() || text == "dBm")
        return Linear::none;
    if (text == "mW")
        return Linear::mW;
    // Two characters look like the micro sign, U+00B5 and the Greek letter U+03BC; keyboards and
    // copied text give either, so both are taken.
    if (text == "uW" || text == "\u00b5W" || text == "\u03bcW")
        return Linear::uW;
    if (text == "W")
        return Linear::W;
    throw ToolError{kExitUsage, "--unit must be mW, uW (or \u00b5W), W or dBm, not \"" + text + "\""};
}

const char* linearName(Linear unit)
{
    return unit == Linear::mW ? "mW" : unit == Linear::uW ? "\u00b5W" : unit == Linear::W ? "W" : "dBm";
}

const char* linearKey(Linear unit)
{
    return unit == Linear::mW ? "mW" : unit == Linear::uW ? "uW" : unit == Linear::W ? "W" : "dBm";
}

double linearNumber(double dBm, Linear unit)
{
    // 0 dBm is 1 mW and every 10 dB is a factor of ten: -30 dBm gives 0.001 mW, which is 1 in uW.
    // Linear::none gives the number in mW.
    const double mW = std::pow(10.0, dBm / 10.0);
    return unit == Linear::uW ? mW * 1000.0 : unit == Linear::W ? mW / 1000.0 : mW;
}

std::string linearValue(double dBm, Linear unit)
{
    char text[32];
    // For example, -30.85 dBm in uW becomes "0.8222".
    std::snprintf(text, sizeof text, "%.4g", linearNumber(dBm, unit));
    return text;
}

std::string showReading(const opm::UnitRecord& record, Linear linear)
{
    switch (record.status) {
    case opm::RecordStatus::ok:
        // A ratio (relative mode) has no power to show in watts.
        if (linear != Linear::none && !record.relative)
            return fixed2(record.value) + " dBm (" + linearValue(record.value, linear) + " " + linearName(linear) +
                   ")";
        return fixed2(record.value) + " " + unitOf(record);
    case opm::RecordStatus::belowFloor:
        return "below the power floor (" + fixed2(record.floorDbm) + " dBm)";
    case opm::RecordStatus::noReading:
        return "no reading (this model gives no power reading)";
    case opm::RecordStatus::reconnected:
        return "reconnected: " + record.message;
    case opm::RecordStatus::absent:
        return "absent: " + record.message;
    case opm::RecordStatus::failed:
        break;
    }
    return "failed: " + record.message;
}

std::string isoTime(std::chrono::system_clock::time_point when, bool utc)
{
    using namespace std::chrono;
    const auto sinceEpoch = duration_cast<milliseconds>(when.time_since_epoch()).count();
    // Division truncates toward zero, so a time before the epoch needs one second less: -1 ms
    // gives second -1 and 999 ms, not second 0 and -1 ms.
    const std::time_t seconds = static_cast<std::time_t>(sinceEpoch / 1000 - (sinceEpoch % 1000 < 0 ? 1 : 0));
    const int millis = static_cast<int>(((sinceEpoch % 1000) + 1000) % 1000);
    std::tm fields{};
    long offset = 0;
    if (utc) {
        fields = os::utcTime(seconds);
    } else {
        const os::LocalTime local = os::localTime(seconds);
        fields = local.fields;
        offset = local.utcOffsetSeconds;
    }
    char text[48];
    std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &fields);
    n += std::snprintf(text + n, sizeof text - n, ".%03d", millis);
    if (utc) {
        std::snprintf(text + n, sizeof text - n, "Z");
    } else {
        // The sign is written separately, so the hours and minutes come from the absolute offset:
        // -12600 seconds is 210 minutes, shown as "-03:30".
        const long minutes = std::labs(offset) / 60;
        std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    }
    return text;
}

}  // namespace opm::cli
