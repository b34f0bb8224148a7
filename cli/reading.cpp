#include "reading.h"

#include "keep_going.h"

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
    const std::string value = result ? result : "error";
    if (value == "error")
        failWithout(what);
    return value;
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

const char* statusWord(Status status)
{
    switch (status) {
    case Status::ok:
        return "ok";
    case Status::belowFloor:
        return "below-floor";
    case Status::noReading:
        return "no-reading";
    case Status::reconnected:
        return "reconnected";
    case Status::failed:
        break;
    }
    return "failed";
}

Source::Source(std::string port, bool keepGoing) : port_(std::move(port)), keepGoing_(keepGoing)
{
    try {
        identify();
    } catch (const ToolError& e) {
        unit_.reset();
        openFailure_ = e.message;
    }
}

Source::~Source() = default;

void Source::identify()
{
    unit_ = std::make_unique<Unit>(port_);
    opm::PowerMonitor& monitor = unit_->monitor();
    // A unit that cannot say its serial number or its mode fails here,
    // before a reading: a row under a wrong unit would mislead.
    identity_.serial = unit_->text(monitor.getSerial(), "serial number");
    identity_.relative = unit_->text(monitor.getMode(), "measurement mode") == "rel";
    identity_.floorDbm = monitor.powerFloorDbm();
}

std::optional<Reading> Source::reconnect()
{
    const auto attempt = std::chrono::steady_clock::now();
    ++attempts_;
    const Identity before = identity_;
    try {
        unit_.reset();  // the old port closes first
        identify();
    } catch (const ToolError&) {
        // Not back yet: no such port, held by another program, or a unit
        // that does not answer. The next attempt a second after this one:
        // the round waits for it (a stop ends the wait), so the next round
        // starts with it.
        unit_.reset();
        os::sleepUntil(attempt + std::chrono::seconds(1));
        return std::nullopt;
    }
    lost_ = false;
    char gap[128];
    std::snprintf(gap, sizeof gap, "the unit answers again: port reopened after %.1f s (%d attempt%s)",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - lostAt_).count(), attempts_,
                  attempts_ == 1 ? "" : "s");
    Reading reading;
    reading.status = Status::reconnected;
    reading.message = port_ + ": " + gap;
    if (identity_.serial != before.serial)
        reading.message += "; serial number now " + (identity_.serial.empty() ? "none" : identity_.serial) +
                           " (was " + (before.serial.empty() ? "none" : before.serial) + ")";
    if (identity_.relative != before.relative)
        reading.message += std::string("; mode now ") + (identity_.relative ? "rel" : "abs") + " (readings in " +
                           identity_.unit() + ")";
    reading.identity = identity_;
    return reading;
}

std::optional<Reading> Source::read(int average)
{
    Reading reading;
    reading.identity = identity_;
    if (!live_)
        return reading;
    if (lost_)
        return reconnect();
    if (!unit_) {
        reading.message = openFailure_;
        if (keepGoing_) {
            // Not there at the start (an adapter not yet plugged in): tried
            // again once a second, as a unit that went away is.
            lost_ = true;
            lostAt_ = std::chrono::steady_clock::now();
            attempts_ = 0;
        } else {
            live_ = false;
        }
        return reading;
    }
    double linearSum = 0.0, first = 0.0;
    for (int taken = 0; taken < average; ++taken) {
        // A stop ends a long mean at once; its round is not shown.
        if (taken > 0 && os::stopRequested())
            return std::nullopt;
        const double value = unit_->monitor().getPower();
        if (Unit::lastCallFailed()) {
            // Taken before the last-error text is asked, which is a call too.
            const opm::FailureKind kind = opm::PowerMonitor::failureKind();
            const std::string recorded = unit_->lastError();
            reading.message = port_ + ": " + recorded;
            if (!keepGoing_) {
                live_ = false;
            } else if (portLost(kind)) {
                lost_ = true;
                lostAt_ = std::chrono::steady_clock::now();
                attempts_ = 0;
            }
            return reading;
        }
        if (value == kBelowFloor || value == kNoReading) {
            // The mean of a run that dips below the floor is not known.
            reading.status = value == kBelowFloor ? Status::belowFloor : Status::noReading;
            return reading;
        }
        if (taken == 0)
            first = value;
        linearSum += std::pow(10.0, value / 10.0);
    }
    reading.status = Status::ok;
    // One reading is shown as the unit gave it, not through the logarithm.
    reading.value = average == 1 ? first : 10.0 * std::log10(linearSum / average);
    return reading;
}

std::string showReading(const Reading& reading)
{
    switch (reading.status) {
    case Status::ok:
        return fixed2(reading.value) + " " + reading.identity.unit();
    case Status::belowFloor:
        return "below the power floor (" + fixed2(reading.identity.floorDbm) + " dBm)";
    case Status::noReading:
        return "no reading (this model gives no power reading)";
    case Status::reconnected:
        return "reconnected: " + reading.message;
    case Status::failed:
        break;
    }
    return "failed: " + reading.message;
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
