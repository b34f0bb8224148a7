// MonitorRegistry: the library-wide map from port name to the PowerMonitor
// that the port-keyed functions drive.
//
// Keys are the port names exactly as callers pass them, compared byte by
// byte: "COM3", "com3" and "/dev/COM3" are three keys. The registry owns its
// monitors; remove() destroys one, and the registry's destructor, which runs
// when the library is unloaded (or the process ends), closes and destroys
// every monitor still registered so that no port stays held by a library
// that is gone.
//
// Not guarded: callers serialise every call, as for the monitors themselves.
#pragma once

#include "opm/PowerMonitor.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace opm {

class MonitorRegistry {
public:
    MonitorRegistry() = default;
    ~MonitorRegistry();
    MonitorRegistry(const MonitorRegistry&) = delete;
    MonitorRegistry& operator=(const MonitorRegistry&) = delete;

    // The monitor registered under `port`; null for a null or unknown name.
    // Never allocates, never throws.
    PowerMonitor* find(const char* port) const noexcept;

    // The monitor registered under `port`, creating it (which opens the port
    // and reads the model text) when there is none. Throws std::bad_alloc,
    // in which case nothing is registered. `port` must not be null.
    PowerMonitor& obtain(const char* port);

    // Destroys and unregisters the monitor under `port`. False when there
    // was none.
    bool remove(const char* port) noexcept;

    // Closes and destroys every registered monitor.
    void clear() noexcept;

    std::size_t size() const noexcept { return monitors.size(); }

private:
    // std::less<> lets find() compare a const char* with the keys directly,
    // so a lookup needs no temporary std::string.
    std::map<std::string, std::unique_ptr<PowerMonitor>, std::less<>> monitors;
};

// The one registry of the loaded library.
MonitorRegistry& registry() noexcept;

}  // namespace opm
