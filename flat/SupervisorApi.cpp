// The C face of the unit supervisor (opm.h, "A unit in a long run"): a
// handle holds one UnitSupervisor and the rows it gave that the caller has
// not taken yet. The policy is the supervisor's alone; this file turns
// options and rows into C structs and shares the port-keyed functions'
// monitor of the port's name.
#include "opm/opm.h"

#include "flat/MonitorRegistry.h"
#include "monitor/MonitorContext.h"
#include "opm/UnitSupervisor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>

static_assert(OPM_ROW_OK == static_cast<int>(opm::RecordStatus::ok) &&
                  OPM_ROW_BELOW_FLOOR == static_cast<int>(opm::RecordStatus::belowFloor) &&
                  OPM_ROW_NO_READING == static_cast<int>(opm::RecordStatus::noReading) &&
                  OPM_ROW_FAILED == static_cast<int>(opm::RecordStatus::failed) &&
                  OPM_ROW_RECONNECTED == static_cast<int>(opm::RecordStatus::reconnected) &&
                  OPM_ROW_ABSENT == static_cast<int>(opm::RecordStatus::absent),
              "one value for each row status");
// No padding between the fields: the same layout for every compiler and for
// LabVIEW.
static_assert(sizeof(OpmRow) == 4 * 8 + 6 * 4 + 64 + 256, "OpmRow has no padding");
static_assert(offsetof(OpmRunOptions, expectSerial) == 3 * 8 + 4 * 4, "OpmRunOptions has no padding");

struct OpmSupervisor {
    // Held while the run registers a monitor, and by stopSupervisor(): once
    // a stop returns, the run registers nothing more (a caller may close the
    // port's monitor then and know it stays closed).
    std::mutex opening;
    bool stopped = false;  // guarded by `opening`
    std::mutex lock;  // guards rows, over
    std::condition_variable arrived;
    std::deque<opm::UnitRecord> rows;
    bool over = false;
    bool ownsMonitor = false;  // no monitor of the name was registered at the start
    std::string port;
    std::unique_ptr<opm::UnitSupervisor> supervisor;
};

namespace {

using opm::CallStatus;
using opm::PowerMonitor;
using opm::registry;

// The port-keyed functions' monitor of `port`: the registered one while it
// is open at the first open; a new one otherwise (after a lost port the old
// one goes, so the name opens the device that is there now).
PowerMonitor sharedMonitor(const std::string& port, bool firstOpen, bool& failed)
{
    opm::MonitorRegistry& monitors = registry();
    std::shared_ptr<PowerMonitor> monitor = monitors.find(port.c_str());
    if (monitor && firstOpen && monitor->isOpen()) {
        failed = false;
        return *monitor;  // a copy shares the unit, its lock and its last error
    }
    if (monitor)
        monitors.remove(port.c_str());
    bool created = false;
    monitor = monitors.obtain(port.c_str(), created);
    // A monitor made now leaves the status of its construction; one that
    // another thread made meanwhile is taken as it stands.
    failed = created ? PowerMonitor::callStatus() == CallStatus::failed : !monitor->isOpen();
    return *monitor;
}

void copyText(const std::string& text, char* into, std::size_t size)
{
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(into, text.data(), n);
    std::memset(into + n, 0, size - n);
}

void fill(OpmRow& row, const opm::UnitRecord& record)
{
    row.timeMs = std::chrono::duration_cast<std::chrono::milliseconds>(record.time.time_since_epoch()).count();
    row.tick = record.tick;
    row.value = record.status == opm::RecordStatus::ok ? record.value : 0.0;
    row.floorDbm = record.floorDbm;
    row.status = static_cast<int>(record.status);
    row.kind = static_cast<int>(record.kind);
    row.relative = record.relative ? 1 : 0;
    row.modeKnown = record.modeKnown ? 1 : 0;
    row.opening = record.opening ? 1 : 0;
    row.reserved = 0;
    copyText(record.serial, row.serial, sizeof row.serial);
    copyText(record.message, row.message, sizeof row.message);
}

bool valid(const OpmRunOptions& o)
{
    return std::isfinite(o.interval) && o.interval >= 0 && o.interval <= 86400.0 * 365 &&
           std::isfinite(o.duration) && o.duration >= 0 && o.average >= 1 && o.count >= 0;
}

std::chrono::nanoseconds nanoseconds(double seconds)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
}

}  // namespace

extern "C" {

OpmSupervisor* startSupervisor(const char* port, const OpmRunOptions* given)
{
    OpmRunOptions defaults{};
    defaults.interval = 1.0;
    defaults.average = 1;
    defaults.keepGoing = 1;
    const OpmRunOptions& o = given ? *given : defaults;
    if (!port || !valid(o) || opm::UnitSupervisor::neverASerialPort(port))
        return opm::refuse<OpmSupervisor*>(nullptr);
    try {
        auto handle = std::make_unique<OpmSupervisor>();
        handle->port = port;
        handle->ownsMonitor = !registry().find(port);
        opm::SupervisorOptions options;
        options.interval = nanoseconds(o.interval);
        options.average = o.average;
        options.count = o.count;
        options.keepGoing = o.keepGoing != 0;
        options.readSettings = o.readSettings != 0;
        options.expectSerial = o.expectSerial ? o.expectSerial : "";
        const auto first = std::chrono::steady_clock::now();
        if (o.duration > 0)
            options.until = first + nanoseconds(o.duration);
        OpmSupervisor* self = handle.get();
        auto opened = std::make_shared<std::atomic<bool>>(false);
        options.openMonitor = [self, opened](const std::string& name, bool& failed) -> std::optional<PowerMonitor> {
            const std::lock_guard<std::mutex> hold(self->opening);
            if (self->stopped)
                return std::nullopt;
            return sharedMonitor(name, !opened->exchange(true), failed);
        };
        handle->supervisor = std::make_unique<opm::UnitSupervisor>(
            handle->port, options, [self](const opm::UnitRecord& record) {
                {
                    const std::lock_guard<std::mutex> hold(self->lock);
                    if (self->over)
                        return;
                    self->rows.push_back(record);
                }
                self->arrived.notify_all();
            });
        handle->supervisor->start(first);
        opm::setCallStatus(CallStatus::ok);
        return handle.release();
    } catch (...) {
        opm::setCallFailure(opm::FailureKind::other);
        return nullptr;
    }
}

int nextSupervisorRow(OpmSupervisor* self, OpmRow* row, int waitMs)
{
    if (!self || !row)
        return -1;
    try {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
        std::unique_lock<std::mutex> hold(self->lock);
        for (;;) {
            if (!self->rows.empty()) {
                fill(*row, self->rows.front());
                self->rows.pop_front();
                return 1;
            }
            if (self->over)
                return -1;
            // The run's own end is seen by its state; short waits notice it.
            hold.unlock();
            const bool finished = self->supervisor->state().finished;
            hold.lock();
            if (finished && self->rows.empty())
                return -1;
            if (finished)
                continue;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until)
                return 0;
            self->arrived.wait_until(hold, std::min(until, now + std::chrono::milliseconds(50)));
        }
    } catch (...) {
        return -1;
    }
}

void stopSupervisor(OpmSupervisor* self)
{
    if (!self)
        return;
    {
        const std::lock_guard<std::mutex> hold(self->lock);
        self->over = true;
    }
    self->supervisor->requestStop();
    self->arrived.notify_all();
    // An open under way ends first (one exchange's limit at most).
    const std::lock_guard<std::mutex> hold(self->opening);
    self->stopped = true;
}

void freeSupervisor(OpmSupervisor* self)
{
    if (!self)
        return;
    stopSupervisor(self);
    self->supervisor->join();
    self->supervisor.reset();
    if (self->ownsMonitor)
        registry().remove(self->port.c_str());
    delete self;
}

}  // extern "C"
