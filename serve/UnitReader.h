// One unit polled by a thread of its own.
//
// The thread opens the unit, reads its identity once, then takes a power
// reading every interval (back to back at interval 0) and, at most once a
// second, the mode, wavelength and battery level. Nothing that answers HTTP
// ever talks to the unit: a request copies what the thread last stored, under
// a lock that is held only while a reading is stored or copied, never during
// a serial exchange.
//
// A failure (a failed call, a port that will not open) closes the unit and
// marks it down; the thread tries again once a second with a new monitor on
// the same port name, so a unit that comes back on the same path (a
// re-plugged adapter's /dev/serial/by-id name) is picked up again.
#ifndef OPM_SERVE_UNITREADER_H
#define OPM_SERVE_UNITREADER_H

#include "serve/Readings.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace opm::serve {

// What a request sees of a unit: a copy, consistent in itself.
struct UnitSnapshot {
    int id = 0;
    std::string port;
    bool up = false;
    bool identified = false;  // model, serial, revision read since the last (re)connect
    std::string model, serial, revision;
    Mode mode = Mode::unknown;
    std::optional<int> wavelengthNm;
    std::optional<int> battery;
    std::optional<Reading> last;  // the latest reading of any kind
    std::optional<std::chrono::steady_clock::time_point> lastReadingAt;  // latest successful power reading
    std::optional<WallClock::time_point> lastReadingTime;                // the same, by the wall clock
    std::optional<double> floorDbm;         // the model's power floor, when it has one
    std::uint64_t readingsTotal = 0;        // successful power readings
    std::uint64_t failedReadingsTotal = 0;  // failed calls while the unit was open
    std::uint64_t connectFailuresTotal = 0; // failed attempts to open and identify
    std::string lastError;                  // the library's last-error text of the latest failure, until a reading comes
};

class UnitReader {
public:
    UnitReader(int id, std::string port, std::chrono::nanoseconds interval, ReadingRing::Shape ring);
    ~UnitReader();
    UnitReader(const UnitReader&) = delete;
    UnitReader& operator=(const UnitReader&) = delete;

    void start();
    // Asks the thread to end; join() waits for it (at most one exchange,
    // 2 seconds, when the unit is silent).
    void requestStop();
    void join();

    UnitSnapshot snapshot() const;
    // At most `limit` readings taken after `since` (from the oldest
    // without), oldest first, thinned to one bucket per `every` as
    // ReadingRing::after() does; `more` says whether more follow.
    std::vector<Reading> readings(std::optional<WallClock::time_point> since, WallClock::duration every,
                                  std::size_t limit, bool& more) const;
    // The length of the ring's buckets; zero when it keeps every reading.
    WallClock::duration resolution() const { return ring_.resolution(); }

    const std::string& port() const { return port_; }
    int id() const { return id_; }

private:
    struct Unit;  // the open monitor

    void run();
    bool connect(std::optional<Unit>& unit);
    bool readMode(Unit& unit);
    bool refreshSettings(Unit& unit, bool connecting);
    void failed(std::optional<Unit>& unit, bool connecting);
    void markDown(const std::string& error, bool connecting);
    bool sleepFor(std::chrono::steady_clock::duration pause);  // false when stopping

    const int id_;
    const std::string port_;
    const std::chrono::nanoseconds interval_;

    mutable std::mutex mutex_;  // guards everything below and the stop flag
    std::condition_variable wake_;
    bool stopping_ = false;
    UnitSnapshot state_;
    ReadingRing ring_;

    std::thread thread_;
};

}  // namespace opm::serve

#endif
