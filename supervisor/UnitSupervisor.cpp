// The life of one unit in a long run: open, identify, read on a schedule,
// ride out a lost port. The policy is told in include/opm/UnitSupervisor.h;
// this file is its only implementation, and every program that reads units
// for long goes through it (the tools in C++, the Python package and other
// callers through the C face in flat/SupervisorApi.cpp).
//
// One thread per unit. It sleeps on a condition variable until the next
// tick (or the end of an attempt to open a port that is away), so a stop
// wakes it at once; during an exchange it holds no lock, so state() never
// waits for the unit. While the unit is away, each attempt to open it runs
// on a short-lived thread of its own (an attempt may spend several
// exchanges' limits on a port that opens with a silent unit behind it), so
// that the unit's thread gives the absent row of every tick on time; the
// unit's thread alone calls the sink. Every step of an attempt looks at the
// stop before it talks to the unit, so a stop is over within one exchange.
//
// What a record says is decided from the call status, the failure kind and
// what a reading is (powerReading()), never from a value or a text.
#include <opm/UnitSupervisor.h>

#include "commands/PowerReading.h"
#include "link/PortName.h"
#include "monitor/MonitorContext.h"

#include <atomic>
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

std::string modeWords(bool known, bool relative)
{
    return std::string(known ? (relative ? "rel" : "abs") : "unknown") + " (readings in " + (relative ? "dB" : "dBm") +
           ")";
}

// What went wrong, as a record carries it.
struct Failure {
    Failure() = default;
    Failure(FailureKind kind, std::string message, bool anotherUnit = false, std::string serialRead = {})
        : kind(kind), message(std::move(message)), anotherUnit(anotherUnit), serialRead(std::move(serialRead))
    {
    }

    FailureKind kind = FailureKind::other;
    std::string message;     // the cause alone
    bool anotherUnit = false;  // expectSerial: the unit named `serialRead`
    std::string serialRead;
    bool stopped = false;      // a stop came in the middle: no record

    // The same failure again, by its codes: a repeat is no record of its own.
    bool sameAs(const Failure& other) const
    {
        return kind == other.kind && anotherUnit == other.anotherUnit && serialRead == other.serialRead;
    }
};

// A unit opened and identified, ready to be read.
struct Opened {
    std::optional<PowerMonitor> monitor;
    std::string model, serial, revision;
    bool relative = false, modeKnown = false;
    double floorDbm = kNoReading;
    Steady::time_point modeAt{}, settingsAt{};
    std::optional<int> wavelengthNm, battery;
    bool settingsRead = false;
};

// The failure of the calling thread's last call on `monitor`: its kind and
// its cause, without the time stamp of the last-error text.
Failure failureOf(PowerMonitor& monitor)
{
    // The kind first: the text is read from the context, which sets no status.
    const FailureKind kind = PowerMonitor::failureKind();
    const MonitorContext* context = ContextAccess::of(monitor);
    return Failure{kind == FailureKind::none ? FailureKind::other : kind,
                   context ? context->lastCauseText() : std::string()};
}

Failure stoppedFailure()
{
    Failure failure;
    failure.stopped = true;
    return failure;
}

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

    mutable std::mutex mutex;  // guards `stopping`, `state` and the attempt's result
    std::condition_variable wake;
    bool stopping = false;
    std::atomic<bool> stopFlag{false};  // the same, read between the exchanges of an attempt
    UnitState state;
    std::thread thread;

    // An attempt to open a port that is away, on its own thread.
    std::thread attemptThread;
    bool attemptRunning = false;
    std::optional<Opened> attemptOpened;
    std::optional<Failure> attemptFailure;
    bool attemptDone = false;

    // The unit thread's own.
    Opened unit;  // unit.monitor empty while away
    bool everConnected = false;
    bool away = false;
    Steady::time_point lostAt{}, nextAttempt{};
    int attempts = 0;
    std::optional<Failure> reportedAway;  // the failure of the gap already told as a record
    Failure lastAway;                    // why the port is away: the latest attempt's kind and cause
    long long lastMillis = -1;

    bool stopRequested() const { return stopFlag.load(std::memory_order_relaxed); }

    // False when a stop came first.
    bool sleepUntil(Steady::time_point until)
    {
        std::unique_lock<std::mutex> hold(mutex);
        wake.wait_until(hold, until, [this] { return stopping || attemptDone; });
        return !stopping;
    }

    void noteFailure(const Failure& failure)
    {
        std::lock_guard<std::mutex> hold(mutex);
        state.lastError = failure.message;
        state.lastKind = failure.kind;
    }

    void publish()
    {
        std::lock_guard<std::mutex> hold(mutex);
        state.connected = unit.monitor.has_value();
        state.serial = unit.serial;
        state.model = unit.model;
        state.revision = unit.revision;
        state.modeKnown = unit.modeKnown;
        state.relative = unit.relative;
        state.floorDbm = unit.floorDbm;
        if (unit.settingsRead) {
            state.wavelengthNm = unit.wavelengthNm;
            state.battery = unit.battery;
        }
    }

    std::optional<PowerMonitor> openMonitor(bool& failed) const
    {
        if (options.openMonitor)
            return options.openMonitor(port, failed);
        std::optional<PowerMonitor> monitor(std::in_place, port.c_str());
        // The constructor's status is its open's or its model read's.
        failed = lastCallFailed();
        return monitor;
    }

    // Opens the port in a new monitor and reads its model, serial number,
    // revision and mode: the unit, or why not. Runs on the unit's thread
    // (the first open) or on an attempt's; touches nothing of the unit
    // thread's own.
    std::optional<Failure> connect(Opened& into) const
    {
        bool failed = false;
        into.monitor = openMonitor(failed);
        if (!into.monitor)
            return stoppedFailure();
        PowerMonitor& monitor = *into.monitor;
        std::optional<Failure> failure;
        if (failed) {
            failure = failureOf(monitor);
        } else if (!monitor.isOpen()) {
            // A monitor found closed: its last call's outcome says why.
            const MonitorContext* context = ContextAccess::of(monitor);
            const FailureKind kind = context ? context->portFailureKind() : FailureKind::other;
            failure = Failure{kind == FailureKind::none ? FailureKind::portLost : kind,
                              context ? context->lastCauseText() : std::string()};
        }
        // Each step only while all before it worked, and only while no stop
        // came: an attempt ends within one exchange of a stop.
        const auto step = [&](auto&& query) {
            if (failure)
                return;
            if (stopRequested()) {
                failure = stoppedFailure();
                return;
            }
            query();
            if (lastCallFailed())
                failure = failureOf(monitor);
        };
        const auto text = [&](const char* (PowerMonitor::*query)(), std::string& value) {
            step([&] { value = copyText((monitor.*query)()); });
        };
        // The serial number names the rows; model and revision only where
        // they are shown (each is an exchange of its own).
        if (options.readSettings)
            text(&PowerMonitor::getModel, into.model);
        text(&PowerMonitor::getSerial, into.serial);
        if (options.readSettings)
            text(&PowerMonitor::getRevInfo, into.revision);
        std::string mode;
        text(&PowerMonitor::getMode, mode);
        if (!failure) {
            into.modeKnown = mode == "abs" || mode == "rel";
            into.relative = mode == "rel";
            into.modeAt = Steady::now();
        }
        if (options.readSettings && !failure)
            failure = readSettings(into, Steady::now());
        if (!failure && !options.expectSerial.empty() && into.serial != options.expectSerial)
            failure = Failure{FailureKind::other,
                              "serial number " + orNone(into.serial) + ", expected " + options.expectSerial +
                                  ": not read",
                              true, into.serial};
        if (failure) {
            into.monitor.reset();  // the port closes here, on the thread that tried
            return failure;
        }
        into.floorDbm = monitor.powerFloorDbm();
        return std::nullopt;
    }

    std::optional<Failure> readMode(Opened& u) const
    {
        const std::string mode = copyText(u.monitor->getMode());
        if (lastCallFailed())
            return failureOf(*u.monitor);
        u.modeKnown = mode == "abs" || mode == "rel";
        u.relative = mode == "rel";
        u.modeAt = Steady::now();
        return std::nullopt;
    }

    std::optional<Failure> readSettings(Opened& u, Steady::time_point now) const
    {
        if (stopRequested())
            return stoppedFailure();
        const int wavelength = u.monitor->getWavelength();
        if (lastCallFailed())
            return failureOf(*u.monitor);
        if (stopRequested())
            return stoppedFailure();
        const int battery = u.monitor->getBatteryPower();
        if (lastCallFailed())
            return failureOf(*u.monitor);
        u.settingsAt = now;
        // 0 nm is no wavelength: the answer held no number.
        u.wavelengthNm = wavelength > 0 ? std::optional<int>(wavelength) : std::nullopt;
        u.battery = battery;
        u.settingsRead = true;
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
        r.serial = unit.serial;
        r.status = status;
        r.relative = unit.relative;
        r.modeKnown = unit.modeKnown;
        r.floorDbm = unit.floorDbm;
        return r;
    }

    UnitRecord failed(const Failure& failure, std::int64_t tick, bool opening)
    {
        UnitRecord r = record(RecordStatus::failed, tick);
        r.kind = failure.kind;
        r.message = failure.message;
        r.opening = opening;
        // Another unit on the port: the row names the unit that answered.
        if (failure.anotherUnit)
            r.serial = failure.serialRead;
        return r;
    }

    void goAway(Steady::time_point at, const Failure& why)
    {
        unit.monitor.reset();
        away = true;
        lostAt = at;
        attempts = 0;
        nextAttempt = at + kRetryEvery;
        lastAway = why;  // the first absent rows of this gap say why, never an earlier gap's reason
        publish();
    }

    // One reading (a mean of `average`), or nothing when a stop came in the
    // middle of a mean.
    std::optional<UnitRecord> read(std::int64_t tick)
    {
        const Steady::time_point now = Steady::now();
        const Steady::duration due = kSettingsEvery - options.interval / 2;
        // The mode decides what a value means, so it is asked first.
        const bool wasRelative = unit.relative, wasKnown = unit.modeKnown;
        std::optional<Failure> failure;
        if (now - unit.modeAt >= due)
            failure = readMode(unit);
        if (!failure && options.readSettings && now - unit.settingsAt >= due)
            failure = readSettings(unit, now);
        if (failure && failure->stopped)
            return std::nullopt;
        std::string change;
        if (!failure && (unit.relative != wasRelative || unit.modeKnown != wasKnown)) {
            change = "mode now " + modeWords(unit.modeKnown, unit.relative);
            publish();
        } else if (!failure && options.readSettings && unit.settingsAt == now) {
            publish();
        }
        double linearSum = 0.0, first = 0.0;
        RecordStatus status = RecordStatus::ok;
        for (int taken = 0; !failure && taken < options.average; ++taken) {
            if (taken > 0 && stopRequested())
                return std::nullopt;  // a stop ends a long mean at once
            PowerCase which = PowerCase::noReading;
            const double value = powerReading(*unit.monitor, which);
            if (lastCallFailed()) {
                failure = failureOf(*unit.monitor);
                break;
            }
            if (which != PowerCase::value) {
                // The mean of a run that dips below the floor is not known.
                status = which == PowerCase::belowFloor ? RecordStatus::belowFloor : RecordStatus::noReading;
                break;
            }
            if (taken == 0)
                first = value;
            linearSum += std::pow(10.0, value / 10.0);
        }
        if (failure) {
            noteFailure(*failure);
            UnitRecord r = failed(*failure, tick, false);
            if (failure->kind == FailureKind::portLost || failure->kind == FailureKind::notASerialPort)
                goAway(Steady::now(), *failure);
            return r;
        }
        UnitRecord r = record(status, tick);
        // One reading is given as the unit gave it, not through the logarithm.
        if (status == RecordStatus::ok)
            r.value = options.average == 1 ? first : 10.0 * std::log10(linearSum / options.average);
        r.message = change;
        return r;
    }

    // Starts an attempt to open the port that is away, on its own thread.
    void startAttempt()
    {
        nextAttempt = Steady::now() + kRetryEvery;
        ++attempts;
        if (attemptThread.joinable())
            attemptThread.join();
        attemptRunning = true;
        attemptThread = std::thread([this] {
            Opened opened;
            std::optional<Failure> failure;
            try {
                failure = connect(opened);
            } catch (...) {
                opened.monitor.reset();
                failure = Failure{FailureKind::other, "out of memory"};
            }
            {
                std::lock_guard<std::mutex> hold(mutex);
                if (failure)
                    attemptFailure = std::move(failure);
                else
                    attemptOpened = std::move(opened);
                attemptDone = true;
            }
            wake.notify_all();
        });
    }

    // The outcome of the attempt that ended: a `reconnected` record when
    // the unit answers, a `failed` one when the attempt fails in a new way
    // that is worth a row of its own (another unit on the port).
    std::optional<UnitRecord> finishAttempt(std::int64_t tick)
    {
        std::optional<Opened> opened;
        std::optional<Failure> failure;
        {
            std::lock_guard<std::mutex> hold(mutex);
            opened = std::move(attemptOpened);
            failure = std::move(attemptFailure);
            attemptOpened.reset();
            attemptFailure.reset();
            attemptDone = false;
        }
        attemptThread.join();
        attemptRunning = false;
        if (failure) {
            if (failure->stopped)
                return std::nullopt;
            {
                std::lock_guard<std::mutex> hold(mutex);
                ++state.openFailures;
                state.connected = false;
            }
            noteFailure(*failure);
            lastAway = *failure;
            if (reportedAway && failure->sameAs(*reportedAway))
                return std::nullopt;
            reportedAway = *failure;
            // The first word of a gap (another unit on the port) is a
            // failure; the same again is not, nor is a port still away.
            if (failure->kind != FailureKind::other)
                return std::nullopt;
            return failed(*failure, tick, true);
        }
        const std::string serialBefore = unit.serial;
        const bool relativeBefore = unit.relative;
        unit = std::move(*opened);
        away = false;
        reportedAway.reset();
        lastAway = Failure{};
        publish();
        char gap[160];
        std::snprintf(gap, sizeof gap, "the unit answers again: port reopened after %.1f s (%d attempt%s)",
                      std::chrono::duration<double>(Steady::now() - lostAt).count(), attempts,
                      attempts == 1 ? "" : "s");
        UnitRecord r = record(RecordStatus::reconnected, tick);
        r.message = gap;
        if (everConnected && unit.serial != serialBefore)
            r.message += "; serial number now " + orNone(unit.serial) + " (was " + orNone(serialBefore) + ")";
        if (everConnected && unit.relative != relativeBefore)
            r.message += "; mode now " + modeWords(true, unit.relative);
        if (!everConnected && unit.relative)
            r.message += "; mode rel (readings in dB)";
        everConnected = true;
        return r;
    }

    bool attemptFinished()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return attemptDone;
    }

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
        if (const std::optional<Failure> failure = connect(unit)) {
            if (failure->stopped)
                return;
            {
                std::lock_guard<std::mutex> hold(mutex);
                ++state.openFailures;
            }
            noteFailure(*failure);
            deliver(failed(*failure, tick, true));
            ++emitted;
            if (!options.keepGoing || failure->kind == FailureKind::notASerialPort)
                return;
            reportedAway = *failure;
            goAway(Steady::now(), *failure);
            tick = nextTick(Steady::now());
            due = tickAt(tick);
        } else {
            everConnected = true;
            publish();
        }

        while (!(options.count > 0 && emitted >= options.count)) {
            if (options.until && due >= *options.until)
                return;
            if (away && !attemptRunning && Steady::now() >= nextAttempt)
                startAttempt();
            Steady::time_point wake = due;
            if (away && !attemptRunning && nextAttempt < wake)
                wake = nextAttempt;
            if (!sleepUntil(wake))
                return;
            if (away && attemptRunning && attemptFinished()) {
                if (const std::optional<UnitRecord> r = finishAttempt(tick)) {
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
                // Every tick gives its row on time, also while an attempt
                // is under way: absent, with why the port is away.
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
        // An attempt under way ends within one exchange (it sees the stop,
        // or the run's end, which stops it too).
        self.stopFlag.store(true);
        if (self.attemptThread.joinable())
            self.attemptThread.join();
        // The monitor goes here, on this thread: the port is released
        // before join() returns.
        self.unit.monitor.reset();
        self.attemptOpened.reset();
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
        impl->stopFlag.store(true);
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

const char* UnitSupervisor::kindWord(FailureKind kind)
{
    switch (kind) {
    case FailureKind::none:
        return "";
    case FailureKind::timeout:
        return "timeout";
    case FailureKind::portLost:
        return "port-lost";
    case FailureKind::badReply:
        return "bad-reply";
    case FailureKind::portBusy:
        return "port-busy";
    case FailureKind::noPermission:
        return "no-permission";
    case FailureKind::noSuchPort:
        return "no-such-port";
    case FailureKind::notASerialPort:
        return "not-a-serial-port";
    case FailureKind::modelUnknown:
        return "model-unknown";
    case FailureKind::other:
        break;
    }
    return "other";
}

}  // namespace opm
