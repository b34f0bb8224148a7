#include "reading.h"

#include "os.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace opm::cli {

using nlohmann::json;

const std::vector<std::string> kSettingNames = {"wavelength", "rate", "mode", "polarization"};

Unit::Unit(std::string port) : port_(std::move(port)), monitor_(port_.c_str())
{
    if (!monitor_.isOpen()) {
        // The constructor's record is the failed model query on the
        // closed port; a second open() records why the port is closed.
        monitor_.open();
        fail();
    }
    if (!lastError().empty())
        fail();
}

void Unit::fail(const std::string& answerWithout)
{
    const std::string recorded = lastError();
    throw ToolError{kExitFailure, port_ + ": " + (recorded.empty() ? answerWithout : recorded)};
}

std::string Unit::text(const char* result, const char* what)
{
    const std::string value = result ? result : "error";
    if (value == "error" || !lastError().empty())
        fail(std::string("the unit's answer holds no ") + what);
    return value;
}

std::vector<int> Unit::supportedWavelengths() const
{
    std::vector<int> supported;
    for (int wavelength : kKnownWavelengths)
        if (monitor_.supportsWavelength(wavelength))
            supported.push_back(wavelength);
    return supported;
}

json readSetting(Unit& unit, const std::string& name)
{
    opm::PowerMonitor& monitor = unit.monitor();
    if (name == "wavelength") {
        const int wavelength = unit.number(monitor.getWavelength());
        if (wavelength == 0)
            unit.fail("the unit's answer holds no wavelength");
        return wavelength;
    }
    if (name == "rate") {
        const char rate = unit.number(monitor.getSampleRate());
        if (rate == 'e')
            unit.fail("the unit's answer holds no sample rate");
        return std::string(1, rate);
    }
    if (name == "mode")
        return unit.text(monitor.getMode(), "measurement mode");
    if (!monitor.hasPolarization())
        throw ToolError{kExitUnsupported, "polarization: not supported by this model"};
    return unit.text(monitor.getPolarization(), "polarization");
}

std::string showSetting(const std::string& name, const json& value)
{
    if (name == "wavelength")
        return std::to_string(value.get<int>()) + " nm";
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

std::string milliwatts(double dbm)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", std::pow(10.0, dbm / 10.0));
    return text;
}

std::string localTimeWithMillis()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int millis = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    const os::LocalTime local = os::localTime(seconds);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local.fields);
    std::snprintf(text + n, sizeof text - n, ".%03d", millis);
    return text;
}

}  // namespace opm::cli
