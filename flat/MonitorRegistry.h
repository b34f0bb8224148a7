// MonitorRegistry: the library-wide map from port name to the PowerMonitor
// that the port-keyed functions drive.
//
// Keys are the port names exactly as callers pass them, compared byte by
// byte: "COM3", "com3" and "/dev/COM3" are three keys. The registry owns its
// monitors; close() takes one out of it, and the registry's destructor, which
// runs when the library is unloaded (or the process ends), closes and
// destroys every monitor still registered so that no port stays held by a
// library that is gone.
//
// Guarded, so that any function may run on any thread. The map's lock
// covers the map alone, never a unit's I/O: a lookup holds it shared, only
// for the lookup itself, and the call on the monitor runs outside it, on a
// reference of its own, so reads of different ports run in parallel and a
// monitor taken out meanwhile lives on until that call has returned.
// Building a monitor (opening its port, reading its model: up to a time-out
// on a silent unit) and closing one (which waits for a call on it under way)
// also run outside it. While they do, the name holds a turn in the map
// instead of a monitor: lookups find no monitor there, and another
// obtain() of that name waits for the turn to end, so one name never gets
// two monitors and a close is over before the port is opened again; other
// names never wait.
#pragma once

#include "opm/PowerMonitor.h"

#include <condition_variable>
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

    // Unregisters the monitor under `port`, closes it (after a call on it
    // under way) and lets it go; `closed` is its close()'s result, and the
    // calling thread's status is that of the close. False, with nothing
    // done, when there was none (or it is still being built or closed).
    bool close(const char* port, bool& closed);

    bool remove(const char* port)
    {
        bool closed = false;
        return close(port, closed);
    }

    // Closes and destroys every registered monitor.
    void clear() noexcept;

    // How many monitors are registered (names in a turn not counted).
    std::size_t size() const;

private:
    // A name's build or close under way; whoever waits for it sleeps until
    // end().
    class Turn {
    public:
        void wait();
        void end() noexcept;

    private:
        std::mutex lock;
        std::condition_variable ended;
        bool over = false;
    };

    struct Entry {
        std::shared_ptr<PowerMonitor> monitor;  // null while `turn` runs
        std::shared_ptr<Turn> turn;
    };

    using Map = std::map<std::string, Entry, std::less<>>;

    // Ends `turn` on `port`: the entry gets `monitor`, or goes when it is
    // null. Nothing happens to an entry that is no longer that turn's (the
    // registry was cleared meanwhile).
    void endTurn(const char* port, const std::shared_ptr<Turn>& turn,
                 const std::shared_ptr<PowerMonitor>& monitor) noexcept;

    mutable std::shared_mutex mapLock;
    // std::less<> lets find() compare a const char* with the keys directly,
    // so a lookup needs no temporary std::string.
    Map monitors;
};

// The one registry of the loaded library.
MonitorRegistry& registry() noexcept;

}  // namespace opm
