// MonitorRegistry: the library-wide map from port name to the PowerMonitor
// that the port-keyed functions drive.
//
// Keys are the port names exactly as callers pass them, compared byte by
// byte: "COM3", "com3" and "/dev/COM3" are three keys. The registry owns its
// monitors; take() hands one out of it, and the registry's destructor, which
// runs when the library is unloaded (or the process ends), closes and
// destroys every monitor still registered so that no port stays held by a
// library that is gone.
//
// Guarded, so that any function may run on any thread. A lookup holds the
// map's lock shared, only for the lookup itself: the call on the monitor
// runs outside it, on a reference of its own, so reads of different ports
// run in parallel and a monitor taken out meanwhile lives on until that
// call has returned. Creating and taking out are serialised among
// themselves by a lock of their own, held while a monitor opens its port,
// which lookups never take.
#pragma once

#include "opm/PowerMonitor.h"

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace opm {

class MonitorRegistry {
public:
    MonitorRegistry() = default;
    ~MonitorRegistry();
    MonitorRegistry(const MonitorRegistry&) = delete;
    MonitorRegistry& operator=(const MonitorRegistry&) = delete;

    // The monitor registered under `port`; null for a null or unknown name.
    // Never allocates.
    std::shared_ptr<PowerMonitor> find(const char* port) const;

    // The monitor registered under `port`, creating it (which opens the port
    // and reads the model text) when there is none; `created` tells which.
    // Throws std::bad_alloc, in which case nothing is registered. `port`
    // must not be null.
    std::shared_ptr<PowerMonitor> obtain(const char* port, bool& created);

    std::shared_ptr<PowerMonitor> obtain(const char* port)
    {
        bool created = false;
        return obtain(port, created);
    }

    // Unregisters and destroys the monitor under `port` (after a call on it
    // under way). False when there was none.
    bool remove(const char* port);

    // Unregisters the monitor under `port` and hands it over, with the lock
    // that serialises creating and taking out still held by `changes`;
    // null when there was none.
    std::shared_ptr<PowerMonitor> take(const char* port, std::unique_lock<std::mutex>& changes);

    // Closes and destroys every registered monitor.
    void clear() noexcept;

    std::size_t size() const;

private:
    using Map = std::map<std::string, std::shared_ptr<PowerMonitor>, std::less<>>;

    mutable std::shared_mutex mapLock;
    std::mutex changeLock;
    // std::less<> lets find() compare a const char* with the keys directly,
    // so a lookup needs no temporary std::string.
    Map monitors;
};

// The one registry of the loaded library.
MonitorRegistry& registry() noexcept;

}  // namespace opm
