#include "reading.h"

#include "os.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace opm::cli {

using nlohmann::json;

const std::vector<std::string> kSettingNames = {"wavelength", "rate", "mode", "polarization"};

Unit::Unit(std::string port) : port_(std::move(port)), monitor_(port_.c_str())
{
    // A port that did not open keeps why ("open: ..."): it is opened once.
    if (lastCallFailed())
        fail("model designation");
}

std::string Unit::lastError()
{
    // The text is in this thread's own buffer: the readers of a run copy
    // theirs side by side.
    return monitor_.getLastError();
}

bool Unit::lastCallFailed() { return opm::PowerMonitor::callStatus() == opm::CallStatus::failed; }

void Unit::fail(const std::string& what)
{
    const std::string recorded = lastError();
    if (recorded.empty())
        failWithout(what);
    throw ToolError{kExitFailure, port_ + ": " + recorded};
}

void Unit::failWithout(const std::string& what)
{
    throw ToolError{kExitFailure, port_ + ": the unit's answer holds no " + what};
}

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

// ---- Readings ---------------------------------------------------------------

const char* statusWord(opm::RecordStatus status)
{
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

std::string showReading(const opm::UnitRecord& record)
{
    switch (record.status) {
    case opm::RecordStatus::ok:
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
        const long minutes = std::labs(offset) / 60;
        std::snprintf(text + n, sizeof text - n, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
    }
    return text;
}

}  // namespace opm::cli
