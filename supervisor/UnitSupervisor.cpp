// The life of one unit in a long run: open, identify, read on a schedule,
// ride out a lost port. The policy is told in include/opm/UnitSupervisor.h;
// this file is its only implementation, and every program that reads units
// for long goes through it.
//
// One thread per unit. It sleeps on a condition variable until the next
// tick (or the next attempt to open a port that is away), so a stop wakes it
// at once; during an exchange it holds no lock, so state() never waits for
// the unit.
#include <opm/UnitSupervisor.h>

#include "link/PortName.h"

#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

namespace opm {

namespace {

using Steady = std::chrono::steady_clock;
using Wall = std::chrono::system_clock;

// Attempts to open a port that is away, and absent records at interval 0.
constexpr auto kRetryEvery = std::chrono::seconds(1);
// How old the mode (and, with readSettings, wavelength and battery) may be.
constexpr auto kSettingsEvery = std::chrono::seconds(1);

bool lastCallFailed() { return PowerMonitor::callStatus() == CallStatus::failed; }

std::string copyText(const char* text) { return text ? std::string(text) : std::string(); }

std::string orNone(const std::string& text) { return text.empty() ? "none" : text; }

// What went wrong, as a record carries it.
struct Failure {
    FailureKind kind = FailureKind::other;
    std::string message;
};

}  // namespace

struct UnitSupervisor::Impl {
    Impl(const std::string& port, const SupervisorOptions& options, Sink sink)
        : port(port), options(options), sink(std::move(sink))
    {
        if (this->options.average < 1)
            this->options.average = 1;
    }

    const std::string port;
    SupervisorOptions options;
    const Sink sink;

    mutable std::mutex mutex;  // guards `stopping` and `state`
    std::condition_variable wake;
    bool stopping = false;
    UnitState state;
    std::thread thread;

    // The thread's own.
    std::optional<PowerMonitor> monitor;
    std::string serial, model, revision;
    bool relative = false, modeKnown = false;
    double floorDbm = kNoReading;
    Steady::time_point modeAt{}, settingsAt{};
    bool everConnected = false;
    bool away = false;
    Steady::time_point lostAt{}, nextAttempt{};
    int attempts = 0;
    std::string reportedAway;  // the failure of the gap already told as a record
    long long lastMillis = -1;

    // The last-error text with its time in the caller's form: the
    // library's stamp is 20 characters and a blank.
    std::string restamped(const std::string& recorded) const
    {
        constexpr std::size_t kStamp = 21;
        if (!options.timeText || recorded.size() <= kStamp || recorded[kStamp - 1] != ' ')
            return recorded;
        return options.timeText(Wall::now()) + " " + recorded.substr(kStamp);
    }

    bool stopRequested()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return stopping;
    }

    // False when a stop came first.
    bool sleepUntil(Steady::time_point until)
    {
        std::unique_lock<std::mutex> hold(mutex);
        wake.wait_until(hold, until, [this] { return stopping; });
        return !stopping;
    }

    Failure failureOfLastCall()
    {
        // The kind first: fetching the text is a call of its own.
        const FailureKind kind = PowerMonitor::failureKind();
        const std::string recorded = monitor ? copyText(monitor->getLastError()) : std::string();
        Failure failure{kind, port + ": " + restamped(recorded)};
        std::lock_guard<std::mutex> hold(mutex);
        state.lastError = recorded;
        return failure;
    }

    void publish()
    {
        std::lock_guard<std::mutex> hold(mutex);
        state.connected = monitor.has_value();
        state.serial = serial;
        state.model = model;
        state.revision = revision;
        state.modeKnown = modeKnown;
        state.relative = relative;
        state.floorDbm = floorDbm;
    }

    // Opens the port in a new monitor and reads model, serial number,
    // revision and mode. Nothing when it worked.
    std::optional<Failure> connect()
    {
        monitor.reset();  // the old port closes first
        monitor.emplace(port.c_str());
        std::optional<Failure> failure;
        // The constructor's status is its open's or its model read's.
        if (lastCallFailed() || !monitor->isOpen())
            failure = failureOfLastCall();
        std::string newModel, newSerial, newRevision;
        // Each query only while all before it worked.
        const auto text = [&](const char* (PowerMonitor::*query)(), std::string& into) {
            if (failure)
                return;
            into = copyText(((*monitor).*query)());
            if (lastCallFailed())
                failure = failureOfLastCall();
            else if (into == "error")  // the library's failure text, never a label
                into.clear();
        };
        // The serial number names the rows; model and revision only where
        // they are shown (each is an exchange of its own).
        if (options.readSettings)
            text(&PowerMonitor::getModel, newModel);
        text(&PowerMonitor::getSerial, newSerial);
        if (options.readSettings)
            text(&PowerMonitor::getRevInfo, newRevision);
        if (!failure)
            failure = readMode();
        if (!failure && options.readSettings)
            failure = readSettings(Steady::now());
        if (!failure && !options.expectSerial.empty() && newSerial != options.expectSerial)
            failure = Failure{FailureKind::other, port + ": serial number " + orNone(newSerial) + ", expected " +
                                                      options.expectSerial + ": not read"};
        if (failure) {
            monitor.reset();
            std::lock_guard<std::mutex> hold(mutex);
            ++state.openFailures;
            state.connected = false;
            return failure;
        }
        model = newModel;
        serial = newSerial;
        floorDbm = monitor->powerFloorDbm();
        revision = newRevision;
        publish();
        return std::nullopt;
    }

    std::optional<Failure> readMode()
    {
        const std::string mode = copyText(monitor->getMode());
        if (lastCallFailed())
            return failureOfLastCall();
        modeKnown = mode == "abs" || mode == "rel";
        relative = mode == "rel";
        modeAt = Steady::now();
        return std::nullopt;
    }

    std::optional<Failure> readSettings(Steady::time_point now)
    {
        const int wavelength = monitor->getWavelength();
        if (lastCallFailed())
            return failureOfLastCall();
        const int battery = monitor->getBatteryPower();
        if (lastCallFailed())
            return failureOfLastCall();
        settingsAt = now;
        std::lock_guard<std::mutex> hold(mutex);
        // 0 nm is no wavelength: the answer held no number.
        state.wavelengthNm = wavelength > 0 ? std::optional<int>(wavelength) : std::nullopt;
        state.battery = battery;
        return std::nullopt;
    }

    UnitRecord record(RecordStatus status, std::int64_t tick)
    {
        UnitRecord r;
        r.time = Wall::now();
        // No two records of a unit share a millisecond: a log's time stamps
        // name each row.
        for (int tries = 0; tries < 3; ++tries) {
            using std::chrono::milliseconds;
            const long long millis =
                std::chrono::duration_cast<milliseconds>(r.time.time_since_epoch()).count();
            if (millis > lastMillis) {
                lastMillis = millis;
                break;
            }
            std::this_thread::sleep_for(milliseconds(1));
            r.time = Wall::now();
        }
        r.tick = tick;
        r.port = port;
        r.serial = serial;
        r.status = status;
        r.relative = relative;
        r.modeKnown = modeKnown;
        r.floorDbm = floorDbm;
        return r;
    }

    UnitRecord failed(const Failure& failure, std::int64_t tick, bool opening)
    {
        UnitRecord r = record(RecordStatus::failed, tick);
        r.kind = failure.kind;
        r.message = failure.message;
        r.opening = opening;
        return r;
    }

    void goAway(Steady::time_point attempt)
    {
        monitor.reset();
        away = true;
        lostAt = attempt;
        attempts = 0;
        nextAttempt = attempt + kRetryEvery;
        publish();
    }

    // One reading (a mean of `average`), or nothing when a stop came in the
    // middle of a mean.
    std::optional<UnitRecord> read(std::int64_t tick)
    {
        const Steady::time_point now = Steady::now();
        const Steady::duration due = kSettingsEvery - options.interval / 2;
        // The mode decides what a value means, so it is asked first.
        const bool wasRelative = relative, wasKnown = modeKnown;
        std::optional<Failure> failure;
        if (now - modeAt >= due)
            failure = readMode();
        if (!failure && options.readSettings && now - settingsAt >= due)
            failure = readSettings(now);
        std::string change;
        if (!failure && (relative != wasRelative || modeKnown != wasKnown)) {
            change = port + ": mode now " + (modeKnown ? (relative ? "rel" : "abs") : "unknown") + " (readings in " +
                     (relative ? "dB" : "dBm") + ")";
            publish();
        }
        double linearSum = 0.0, first = 0.0;
        RecordStatus status = RecordStatus::ok;
        for (int taken = 0; !failure && taken < options.average; ++taken) {
            if (taken > 0 && stopRequested())
                return std::nullopt;  // a stop ends a long mean at once
            const double value = monitor->getPower();
            if (lastCallFailed()) {
                failure = failureOfLastCall();
                break;
            }
            if (value == kBelowFloor || value == kNoReading) {
                // The mean of a run that dips below the floor is not known.
                status = value == kBelowFloor ? RecordStatus::belowFloor : RecordStatus::noReading;
                break;
            }
            if (taken == 0)
                first = value;
            linearSum += std::pow(10.0, value / 10.0);
        }
        if (failure) {
            UnitRecord r = failed(*failure, tick, false);
            if (failure->kind == FailureKind::portLost || failure->kind == FailureKind::notASerialPort)
                goAway(Steady::now());
            return r;
        }
        UnitRecord r = record(status, tick);
        // One reading is given as the unit gave it, not through the logarithm.
        if (status == RecordStatus::ok)
            r.value = options.average == 1 ? first : 10.0 * std::log10(linearSum / options.average);
        r.message = change;
        return r;
    }

    // Tries to open a port that is away: a `reconnected` record when the
    // unit answers, a `failed` one when the attempt fails in a new way.
    std::optional<UnitRecord> attempt(std::int64_t tick)
    {
        const Steady::time_point at = Steady::now();
        nextAttempt = at + kRetryEvery;
        ++attempts;
        const std::string serialBefore = serial;
        const bool relativeBefore = relative;
        const std::optional<Failure> failure = connect();
        if (failure) {
            lastAway = *failure;
            if (failure->message == reportedAway)
                return std::nullopt;
            reportedAway = failure->message;
            // The first word of a gap (a port missing at the start, another
            // unit on the port) is a failure; the same again is not.
            if (failure->kind != FailureKind::other)
                return std::nullopt;
            return failed(*failure, tick, true);
        }
        away = false;
        reportedAway.clear();
        char gap[160];
        std::snprintf(gap, sizeof gap, ": the unit answers again: port reopened after %.1f s (%d attempt%s)",
                      std::chrono::duration<double>(Steady::now() - lostAt).count(), attempts,
                      attempts == 1 ? "" : "s");
        UnitRecord r = record(RecordStatus::reconnected, tick);
        r.message = port + gap;
        if (everConnected && serial != serialBefore)
            r.message += "; serial number now " + orNone(serial) + " (was " + orNone(serialBefore) + ")";
        if (everConnected && relative != relativeBefore)
            r.message += std::string("; mode now ") + (relative ? "rel" : "abs") + " (readings in " +
                         (relative ? "dB" : "dBm") + ")";
        if (!everConnected && relative)
            r.message += "; mode rel (readings in dB)";
        everConnected = true;
        return r;
    }

    Failure lastAway;

    void deliver(const UnitRecord& r)
    {
        if (sink)
            sink(r);
    }

    void run(Steady::time_point first)
    {
        const Steady::duration interval = options.interval;
        const Steady::duration awayEvery = interval.count() > 0 ? interval : Steady::duration(kRetryEvery);
        std::int64_t tick = 0, emitted = 0;
        Steady::time_point due = first;
        // The time of tick `n`, and the first tick not yet past at `now`.
        const auto tickAt = [&](std::int64_t n) { return first + n * interval; };
        const auto nextTick = [&](Steady::time_point now) {
            if (interval.count() <= 0)
                return tick + 1;
            const std::int64_t byTime = (now - first + interval - Steady::duration(1)) / interval;
            return std::max(tick + 1, byTime);
        };

        // The first open, before the first tick.
        if (const std::optional<Failure> failure = connect()) {
            const UnitRecord r = failed(*failure, tick, true);
            deliver(r);
            ++emitted;
            if (!options.keepGoing || failure->kind == FailureKind::notASerialPort)
                return;
            reportedAway = failure->message;
            lastAway = *failure;
            goAway(Steady::now());
            tick = nextTick(Steady::now());
            due = tickAt(tick);
        } else {
            everConnected = true;
        }

        while (!(options.count > 0 && emitted >= options.count)) {
            if (options.until && due >= *options.until)
                return;
            Steady::time_point wake = due;
            if (away && nextAttempt < wake)
                wake = nextAttempt;
            if (!sleepUntil(wake))
                return;
            if (away && Steady::now() >= nextAttempt) {
                if (const std::optional<UnitRecord> r = attempt(tick)) {
                    deliver(*r);
                    if (r->status == RecordStatus::reconnected && interval.count() <= 0)
                        due = Steady::now();
                    if (r->status == RecordStatus::failed) {
                        ++emitted;
                        if (!options.keepGoing)
                            return;
                    }
                }
                continue;  // the tick, if due, on the next pass
            }
            if (Steady::now() < due)
                continue;
            std::optional<UnitRecord> r;
            if (away) {
                r = record(RecordStatus::absent, tick);
                r->kind = lastAway.kind;
                r->message = lastAway.message;
            } else {
                r = read(tick);
                if (!r)
                    return;
            }
            deliver(*r);
            ++emitted;
            if (r->status == RecordStatus::failed && !options.keepGoing)
                return;
            const Steady::time_point now = Steady::now();
            if (away) {
                tick = nextTick(now);
                due = interval.count() > 0 ? tickAt(tick) : std::max(due + awayEvery, now);
            } else if (interval.count() <= 0) {
                ++tick;
                due = now;
            } else {
                tick = nextTick(now);
                due = tickAt(tick);
            }
        }
    }
};

UnitSupervisor::UnitSupervisor(const std::string& port, const SupervisorOptions& options, Sink sink)
    : impl(std::make_unique<Impl>(port, options, std::move(sink)))
{
}

UnitSupervisor::~UnitSupervisor()
{
    requestStop();
    join();
}

void UnitSupervisor::start(std::chrono::steady_clock::time_point first)
{
    Impl& self = *impl;
    impl->thread = std::thread([&self, first] {
        try {
            self.run(first);
        } catch (...) {
            // A sink that threw ends the run of this unit; nothing escapes
            // the thread.
        }
        // The monitor goes here, on this thread: the port is released
        // before join() returns.
        self.monitor.reset();
        std::lock_guard<std::mutex> hold(self.mutex);
        self.state.connected = false;
        self.state.finished = true;
    });
}

void UnitSupervisor::requestStop()
{
    {
        std::lock_guard<std::mutex> hold(impl->mutex);
        impl->stopping = true;
    }
    impl->wake.notify_all();
}

void UnitSupervisor::join()
{
    if (impl->thread.joinable())
        impl->thread.join();
}

UnitState UnitSupervisor::state() const
{
    std::lock_guard<std::mutex> hold(impl->mutex);
    return impl->state;
}

const std::string& UnitSupervisor::port() const { return impl->port; }

bool UnitSupervisor::neverASerialPort(const std::string& port)
{
    // A network address is no path: it is looked at as a name alone, and a
    // URL of any other form is never a port.
    if (looksLikeUrl(port))
        return !parseNetworkPortName(port);
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(port, error);
    if (error)
        return false;  // missing, or not ours to look at: the open says why
    switch (status.type()) {
    case std::filesystem::file_type::directory:
    case std::filesystem::file_type::regular:
    case std::filesystem::file_type::fifo:
    case std::filesystem::file_type::socket:
        return true;
    default:
        return false;
    }
}

}  // namespace opm
