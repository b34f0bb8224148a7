#include "flat/MonitorRegistry.h"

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

std::shared_ptr<PowerMonitor> MonitorRegistry::find(const char* port) const
{
    if (!port)
        return nullptr;
    const std::shared_lock<std::shared_mutex> hold(mapLock);
    const auto entry = monitors.find(std::string_view(port));
    return entry == monitors.end() ? nullptr : entry->second;
}

std::shared_ptr<PowerMonitor> MonitorRegistry::obtain(const char* port, bool& created)
{
    created = false;
    const std::lock_guard<std::mutex> changing(changeLock);
    if (auto existing = find(port))
        return existing;
    // The monitor is built before the key is inserted, outside the map's
    // lock (it talks to the unit): should the insertion run out of memory,
    // the monitor goes again (closing its port) and the registry is as it
    // was.
    auto monitor = std::make_shared<PowerMonitor>(port);
    std::string key(port);
    {
        const std::unique_lock<std::shared_mutex> hold(mapLock);
        monitors.emplace(std::move(key), monitor);
    }
    created = true;
    return monitor;
}

std::shared_ptr<PowerMonitor> MonitorRegistry::take(const char* port, std::unique_lock<std::mutex>& changes)
{
    changes = std::unique_lock<std::mutex>(changeLock);
    if (!port)
        return nullptr;
    const std::unique_lock<std::shared_mutex> hold(mapLock);
    const auto entry = monitors.find(std::string_view(port));
    if (entry == monitors.end())
        return nullptr;
    std::shared_ptr<PowerMonitor> monitor = std::move(entry->second);
    monitors.erase(entry);
    return monitor;
}

bool MonitorRegistry::remove(const char* port)
{
    std::unique_lock<std::mutex> changes;
    return take(port, changes) != nullptr;
}

void MonitorRegistry::clear() noexcept
{
    // The monitors are destroyed outside the map's lock: the destructor of
    // each closes its port.
    Map gone;
    try {
        const std::lock_guard<std::mutex> changing(changeLock);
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
    return monitors.size();
}

}  // namespace opm
