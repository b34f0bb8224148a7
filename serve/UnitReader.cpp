#include "serve/UnitReader.h"

#include <opm/PowerMonitor.h>

#include <cstring>

namespace opm::serve {

namespace {

using Steady = std::chrono::steady_clock;

constexpr auto kRetryPause = std::chrono::seconds(1);
constexpr auto kSettingsEvery = std::chrono::seconds(1);

// The outcome of the calling thread's last call into the library.
bool lastCallFailed()
{
    return opm::PowerMonitor::callStatus() == opm::CallStatus::failed;
}

// The wall-clock time to the microsecond, the precision the API shows.
WallClock::time_point now()
{
    return std::chrono::time_point_cast<std::chrono::microseconds>(WallClock::now());
}

std::string copyText(const char* text) { return text ? std::string(text) : std::string(); }

}  // namespace

struct UnitReader::Unit {
    explicit Unit(const std::string& port) : monitor(port.c_str()) {}
    opm::PowerMonitor monitor;
    Steady::time_point settingsAt{};
    Steady::time_point modeAt{};
    Mode mode = Mode::unknown;
};

UnitReader::UnitReader(int id, std::string port, std::chrono::nanoseconds interval, ReadingRing::Shape ring)
    : id_(id), port_(std::move(port)), interval_(interval), ring_(ring)
{
    state_.id = id_;
    state_.port = port_;
}

UnitReader::~UnitReader()
{
    requestStop();
    join();
}

void UnitReader::start() { thread_ = std::thread([this] { run(); }); }

void UnitReader::requestStop()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
}

void UnitReader::join()
{
    if (thread_.joinable())
        thread_.join();
}

UnitSnapshot UnitReader::snapshot() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return state_;
}

std::vector<Reading> UnitReader::readings(std::optional<WallClock::time_point> since, WallClock::duration every,
                                          std::size_t limit, bool& more) const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return ring_.after(since ? *since : WallClock::time_point::min(), every, limit, &more);
}

bool UnitReader::sleepFor(Steady::duration pause)
{
    std::unique_lock<std::mutex> hold(mutex_);
    wake_.wait_for(hold, pause, [this] { return stopping_; });
    return !stopping_;
}

void UnitReader::run()
{
    std::optional<Unit> unit;
    Steady::time_point next = Steady::now();
    for (;;) {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            if (stopping_)
                break;
        }
        if (!unit) {
            if (!connect(unit)) {
                if (!sleepFor(kRetryPause))
                    break;
                continue;
            }
            next = Steady::now();
        }

        if (!refreshSettings(*unit, false)) {
            failed(unit, false);
            if (!sleepFor(kRetryPause))
                break;
            continue;
        }

        const double power = unit->monitor.getPower();
        if (lastCallFailed()) {
            failed(unit, false);
            if (!sleepFor(kRetryPause))
                break;
            continue;
        }
        Reading reading;
        reading.time = now();
        reading.mode = unit->mode;
        if (power == opm::kBelowFloor) {
            reading.kind = Kind::belowFloor;
        } else if (power == opm::kNoReading) {
            reading.kind = Kind::noReading;
        } else {
            reading.kind = Kind::value;
            reading.value = power;
        }
        {
            std::lock_guard<std::mutex> hold(mutex_);
            ring_.push(reading);
            state_.up = true;
            state_.last = reading;
            state_.lastReadingAt = Steady::now();
            state_.lastReadingTime = reading.time;
            state_.lastError.clear();  // recovered: the failure is history, its count stays
            ++state_.readingsTotal;
        }

        if (interval_.count() > 0) {
            next += interval_;
            // Behind (a slow answer): go on from now rather than in a burst.
            const Steady::time_point now = Steady::now();
            if (next < now)
                next = now;
            if (!sleepFor(next - now))
                break;
        }
    }
    // The monitor goes here, on this thread: the port is released before
    // join() returns.
    unit.reset();
}

bool UnitReader::connect(std::optional<Unit>& unit)
{
    std::string model, serial, revision;
    unit.emplace(port_);
    // The constructor's status is its open's or its model read's (a
    // port that did not open keeps why); a silent unit has cost its
    // 2 seconds once, not again below.
    bool ok = !lastCallFailed() && unit->monitor.isOpen();
    if (ok) {
        model = copyText(unit->monitor.getModel());
        ok = !lastCallFailed();
    }
    if (ok) {
        serial = copyText(unit->monitor.getSerial());
        ok = !lastCallFailed();
    }
    if (ok) {
        revision = copyText(unit->monitor.getRevInfo());
        ok = !lastCallFailed();
    }
    if (ok)
        ok = readMode(*unit);
    if (!ok) {
        const std::string error = copyText(unit->monitor.getLastError());
        unit.reset();
        std::lock_guard<std::mutex> hold(mutex_);
        markDown(error, true);
        return false;
    }
    if (!refreshSettings(*unit, true)) {
        failed(unit, true);
        return false;
    }
    // Up only once a reading comes: a unit that gives its identity and
    // then times out on every reading is not up.
    std::lock_guard<std::mutex> hold(mutex_);
    state_.identified = true;
    // "error" is the library's failure text, not a model: it never becomes
    // a label.
    state_.model = model == "error" ? std::string() : model;
    state_.serial = serial == "error" ? std::string() : serial;
    state_.revision = revision == "error" ? std::string() : revision;
    state_.mode = unit->mode;
    const double floor = unit->monitor.powerFloorDbm();
    state_.floorDbm = floor == opm::kNoReading ? std::nullopt : std::optional<double>(floor);
    return true;
}

bool UnitReader::readMode(Unit& unit)
{
    const std::string mode = copyText(unit.monitor.getMode());
    if (lastCallFailed())
        return false;
    unit.mode = mode == "abs" ? Mode::absolute : mode == "rel" ? Mode::relative : Mode::unknown;
    unit.modeAt = Steady::now();
    return true;
}

bool UnitReader::refreshSettings(Unit& unit, bool connecting)
{
    const Steady::time_point now = Steady::now();
    // Due a second after the last read, less half an interval: the passes
    // come an interval apart, give or take their wake-up, so at an interval
    // of a second or more every reading is preceded by a fresh mode, and
    // below it the mode is at most a second old.
    const Steady::duration due = kSettingsEvery - interval_ / 2;
    // The mode decides what a value means, so it is read first.
    if (!connecting && now - unit.modeAt >= due && !readMode(unit))
        return false;
    if (!connecting && now - unit.settingsAt < due)
        return true;

    const int wavelength = unit.monitor.getWavelength();
    if (lastCallFailed())
        return false;
    const int battery = unit.monitor.getBatteryPower();
    if (lastCallFailed())
        return false;
    unit.settingsAt = now;

    std::lock_guard<std::mutex> hold(mutex_);
    state_.mode = unit.mode;
    // 0 nm is no wavelength: the answer held no number.
    state_.wavelengthNm = wavelength > 0 ? std::optional<int>(wavelength) : std::nullopt;
    state_.battery = battery;
    return true;
}

void UnitReader::failed(std::optional<Unit>& unit, bool connecting)
{
    const std::string error = copyText(unit->monitor.getLastError());
    unit.reset();  // closes the port
    std::lock_guard<std::mutex> hold(mutex_);
    markDown(error, connecting);
}

// Called with mutex_ held.
void UnitReader::markDown(const std::string& error, bool connecting)
{
    Reading reading;
    reading.time = now();
    reading.kind = Kind::failed;
    ring_.push(reading);
    state_.last = reading;
    state_.up = false;
    state_.lastError = error;
    if (connecting)
        ++state_.connectFailuresTotal;
    else
        ++state_.failedReadingsTotal;
}

}  // namespace opm::serve
