#include "flat/MonitorRegistry.h"

#include "monitor/MonitorContext.h"

#include <string_view>
#include <utility>

namespace opm {

namespace {
// A namespace-scope object rather than a function-local static: it exists
// before any exported function can run, and its destructor is registered
// with this library, so it runs on dlclose as well as at exit.
MonitorRegistry theRegistry;
}  // namespace

MonitorRegistry& registry() noexcept
{
    return theRegistry;
}

MonitorRegistry::~MonitorRegistry()
{
    clear();
}

void MonitorRegistry::Turn::wait()
{
    std::unique_lock<std::mutex> hold(lock);
    ended.wait(hold, [&] { return over; });
}

void MonitorRegistry::Turn::end() noexcept
{
    {
        const std::lock_guard<std::mutex> hold(lock);
        over = true;
    }
    ended.notify_all();
}

std::shared_ptr<PowerMonitor> MonitorRegistry::find(const char* port) const
{
    if (!port)
        return nullptr;
    const std::shared_lock<std::shared_mutex> hold(mapLock);
    const auto entry = monitors.find(std::string_view(port));
    return entry == monitors.end() ? nullptr : entry->second.monitor;
}

std::shared_ptr<PowerMonitor> MonitorRegistry::obtain(const char* port, bool& created)
{
    created = false;
    std::shared_ptr<Turn> mine;
    for (;;) {
        std::shared_ptr<Turn> theirs;
        {
            const std::unique_lock<std::shared_mutex> hold(mapLock);
            const auto entry = monitors.find(std::string_view(port));
            if (entry == monitors.end()) {
                // Should either allocation fail, the map is as it was.
                mine = std::make_shared<Turn>();
                monitors.emplace(std::string(port), Entry{nullptr, mine});
                break;
            }
            if (entry->second.monitor)
                return entry->second.monitor;
            theirs = entry->second.turn;
        }
        // Another thread builds or closes a monitor of this name: once it
        // is done, look again.
        theirs->wait();
    }

    // Built outside the map's lock (it talks to the unit). Should it run
    // out of memory, the name goes again and the registry is as it was.
    std::shared_ptr<PowerMonitor> monitor;
    try {
        monitor = std::make_shared<PowerMonitor>(port);
    } catch (...) {
        endTurn(port, mine, nullptr);
        throw;
    }
    endTurn(port, mine, monitor);
    created = true;
    return monitor;
}

bool MonitorRegistry::close(const char* port, bool& closed)
{
    closed = false;
    if (!port)
        return false;
    std::shared_ptr<PowerMonitor> monitor;
    const std::shared_ptr<Turn> mine = std::make_shared<Turn>();
    {
        const std::unique_lock<std::shared_mutex> hold(mapLock);
        const auto entry = monitors.find(std::string_view(port));
        if (entry == monitors.end() || !entry->second.monitor)
            return false;
        // No new call finds it from here on; the name stays taken until
        // the port is closed.
        monitor = std::move(entry->second.monitor);
        entry->second.turn = mine;
    }
    // The close waits for a call on the unit that is under way. The monitor
    // goes whether or not its close failed (a call still holding it lets it
    // go when it returns); the caller's status is the close's.
    closed = monitor->close();
    const CallStatus status = PowerMonitor::callStatus();
    const FailureKind kind = PowerMonitor::failureKind();
    monitor.reset();
    if (status == CallStatus::failed)
        setCallFailure(kind);
    else
        setCallStatus(status);
    endTurn(port, mine, nullptr);
    return true;
}

void MonitorRegistry::endTurn(const char* port, const std::shared_ptr<Turn>& turn,
                              const std::shared_ptr<PowerMonitor>& monitor) noexcept
{
    {
        const std::unique_lock<std::shared_mutex> hold(mapLock);
        const auto entry = monitors.find(std::string_view(port));
        if (entry != monitors.end() && entry->second.turn == turn) {
            if (monitor) {
                entry->second.monitor = monitor;
                entry->second.turn.reset();
            } else {
                monitors.erase(entry);
            }
        }
    }
    turn->end();
}

void MonitorRegistry::clear() noexcept
{
    // The monitors are destroyed outside the map's lock: the destructor of
    // each closes its port. A build or close still under way finds its name
    // gone and ends its turn all the same.
    Map gone;
    try {
        {
            const std::unique_lock<std::shared_mutex> hold(mapLock);
            gone.swap(monitors);
        }
        gone.clear();
    } catch (...) {
        // A lock that could not be taken: the monitors stay.
    }
}

std::size_t MonitorRegistry::size() const
{
    const std::shared_lock<std::shared_mutex> hold(mapLock);
    std::size_t registered = 0;
    for (const auto& entry : monitors)
        if (entry.second.monitor)
            ++registered;
    return registered;
}

}  // namespace opm
