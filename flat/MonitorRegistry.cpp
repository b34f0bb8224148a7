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

PowerMonitor* MonitorRegistry::find(const char* port) const noexcept
{
    if (!port)
        return nullptr;
    const auto entry = monitors.find(std::string_view(port));
    return entry == monitors.end() ? nullptr : entry->second.get();
}

PowerMonitor& MonitorRegistry::obtain(const char* port)
{
    if (PowerMonitor* existing = find(port))
        return *existing;
    // The monitor is built before the key is inserted: should the insertion
    // run out of memory, the monitor goes again (closing its port) and the
    // registry is as it was.
    auto monitor = std::make_unique<PowerMonitor>(port);
    PowerMonitor& created = *monitor;
    monitors.emplace(std::string(port), std::move(monitor));
    return created;
}

bool MonitorRegistry::remove(const char* port) noexcept
{
    if (!port)
        return false;
    const auto entry = monitors.find(std::string_view(port));
    if (entry == monitors.end())
        return false;
    monitors.erase(entry);
    return true;
}

void MonitorRegistry::clear() noexcept
{
    // The destructor of each monitor closes its port.
    monitors.clear();
}

}  // namespace opm
